// Transfers: decoding both encodings, paying, and picking the payable ones for a block.
#include "protocol/payments/transfer.h"

#include <cstdint>
#include <string>
#include <utility>

#include "crypto/base64.h"
#include "lib/hex.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/values.h"

namespace veloran::protocol {

namespace {

// The first byte is the most significant: 01 02 gives 1 * 256 + 2 = 258. Reading as unsigned char
// keeps bytes from 0x80 up from being sign-extended. Callers pass 8 bytes; with more, the leading
// ones would be shifted out.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t n = 0;
  for (unsigned char byte : bytes) n = (n << 8) | byte;
  return n;
}

}  // namespace

// Proves the sender's signature and the chain but looks at no account: balance, nonce order and
// reserved recipients are left to pay.
Result<payments::Payment> State::decode_transfer(const json::Value& operation) const {
  if (const json::Value* payment = operation.find("payment")) {
    if (operation.as_object()->size() != 1) return fail("fields");
    VL_ASSIGN(std::string_view payment_text, text(*payment));
    // Checked before hashing and decoding, so a text of the wrong length costs neither.
    if (payment_text.size() != payments::payment_text_size) return fail("size");
    const bool cached = payments::caches_payments(protocol);
    const std::size_t filed = cached ? payment_cache->hash(payment_text) : 0;
    if (cached) {
      VL_ASSIGN(std::optional<payments::Payment> seen, payment_cache->find(payment_text, filed));
      // A hit skips the chain comparison and the signature check below, which the text passed
      // before it was inserted. pay compares the chain again.
      if (seen) return *std::move(seen);
    }
    VL_ASSIGN(const std::string record, crypto::un64(payment_text, payments::payment_size));
    const std::string_view bytes = record;
    // Record layout: chain in bytes 0 to 63, recipient 64 to 127, amount 128 to 135, nonce 136 to
    // 143, then the public key, with the signature from payment_signed_size on.
    std::string record_chain = to_hex(bytes.substr(0, 64));
    if (record_chain != chain) return fail("network");
    const std::string_view key = bytes.substr(144, crypto::public_key_size);
    const std::string signed_bytes =
        std::string(payments::payment_tag) + '\0' + std::string(bytes.substr(0, payments::payment_signed_size));
    VL_TRY(crypto::verify(key, signed_bytes, bytes.substr(payments::payment_signed_size)));
    // Amount and nonce are taken as they stand, without the range checks of the JSON form; pay
    // refuses a zero in either, a nonce above max_number and an amount above the balance.
    payments::Payment decoded{.chain = std::move(record_chain),
                              .owner = crypto::b64(key),
                              .recipient = to_hex(bytes.substr(64, 64)),
                              .amount = big_endian(bytes.substr(128, 8)),
                              .nonce = big_endian(bytes.substr(136, 8))};
    // Inserted only after verification, because a later hit returns the payment without another
    // check.
    if (cached) VL_TRY(payment_cache->insert(std::string(payment_text), decoded, filed));
    return decoded;
  }

  VL_TRY(fields(operation, {"data", "signature"}));
  const json::Value& data = *operation.find("data");
  VL_TRY(fields(data, {"amount", "chain", "kind", "nonce", "owner", "recipient"}));
  if (*data.find("kind") != json::Value("transfer") || *data.find("chain") != json::Value(chain)) {
    return fail("transfer");
  }
  VL_ASSIGN(std::string_view owner, text(*data.find("owner")));
  VL_ASSIGN(std::string_view signature, text(*operation.find("signature")));
  VL_TRY(crypto::check_signature(owner, signature, message("owner", data)));
  VL_ASSIGN(std::string_view recipient, id(*data.find("recipient")));
  VL_ASSIGN(std::uint64_t amount, number(*data.find("amount"), 1, max_number));
  VL_ASSIGN(std::uint64_t nonce, number(*data.find("nonce"), 1, max_number));
  return payments::Payment{.chain = chain,
                           .owner = std::string(owner),
                           .recipient = std::string(recipient),
                           .amount = amount,
                           .nonce = nonce};
}

Status State::pay(payments::Payment payment) {
  if (payment.chain != chain) return fail("network");
  VL_ASSIGN(const KeyDigests sender, digest_key(payment.owner));
  return pay(std::move(payment), sender);
}

// The digests must be those of payment.owner, as they alone decide which account pays. The chain
// is compared here as well because run_batch calls this overload directly.
Status State::pay(payments::Payment payment, const KeyDigests& sender) {
  if (payment.chain != chain) return fail("network");
  // Both accounts are handled as copies and the sender's is written last. Paying 30 to oneself
  // from a balance of 100 would store 130 and then 70, losing 30 coins.
  if (payment.recipient == sender.address || reserved.contains(payment.recipient)) return fail("reserved recipient");
  const Account* found = accounts.find(sender.address);
  Account account = found != nullptr ? *found : Account{};
  // Zero is ruled out before the subtraction, which would wrap around. An account at nonce 4
  // accepts 5 and nothing else.
  if (payment.nonce == 0 || payment.nonce > max_number || payment.nonce - 1 != account.nonce) return fail("nonce");
  if (payment.amount == 0 || payment.amount > account.balance) return fail("insufficient");
  // Comes before either account is written, so a refused payment moves no coins and
  // select_transfers can carry on with the same state.
  VL_TRY(register_key(sender, "owner"));

  // Nothing fails from here on.
  const Account* held = accounts.find(payment.recipient);
  Account recipient = held != nullptr ? *held : Account{};
  recipient.balance += payment.amount;
  accounts.set(std::move(payment.recipient), recipient);
  account.balance -= payment.amount;
  account.nonce = payment.nonce;
  accounts.set(sender.address, account);
  return {};
}

Result<json::Value> State::select_transfers(const OrderedMap<std::string, json::Value>& pool) const {
  // Payments are tried on a copy, each seeing the effect of those before it. For a sender at nonce
  // 4, transfers 5 and 6 are both taken in that order; if 6 comes first in the pool it is skipped,
  // as there is one pass.
  State work(*this);
  const std::size_t limit = payments::transfers_per_block(protocol);
  json::Array selected;
  for (const auto& [transaction, operation] : pool) {
    if (!is_transfer(operation)) continue;
    Result<payments::Payment> payment = work.decode_transfer(operation);
    if (!payment.ok() || !work.pay(*std::move(payment)).ok()) continue;
    selected.push_back(operation);
    if (selected.size() == limit) break;
  }
  if (selected.empty()) return fail("empty payment selection");
  // A single transfer goes out bare, since run_batch refuses a batch of fewer than two.
  if (selected.size() == 1) return std::move(selected.front());
  json::Object batch;
  batch.set("batch", std::move(selected));
  return json::Value(std::move(batch));
}

}  // namespace veloran::protocol
