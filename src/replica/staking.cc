/*
 * Makes the random codes for wallet pairing and test-network vouchers, and turns them into the
 * digests that stand for them elsewhere. Both kinds of code draw on random_hex and both digests go
 * through secret_digest, which keeps its input in a wiped buffer. Issuing vouchers checks the
 * count, the profile and the folder before the first code is made, then finishes each code's file
 * and output line before starting the next.
 */
#include "replica/staking.h"

#include <algorithm>
#include <utility>

#include "lib/hash.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "platform/files.h"
#include "platform/random.h"
#include "profile/directory.h"
#include "profile/profile.h"

namespace veloran::replica::staking {

namespace {

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The hexadecimal form of `size` random bytes; the bytes are wiped.
Result<crypto::Secret> random_hex(std::size_t size) {
  // Each byte becomes two characters: 16 bytes give the 32 that follow a pairing code's prefix,
  // and voucher_bytes (24) gives the 48 that serial insists on.
  crypto::Secret bytes(size);
  VL_TRY(platform::fill_random(bytes.data(), bytes.size()));
  return crypto::Secret::adopt(to_hex(bytes.view()));
}

// The digest of a signing message assembled in a wiped buffer from its parts: the
// prefix of `domain`, then the canonical text of the value, given in pieces.
std::string secret_digest(std::string_view domain, std::initializer_list<std::string_view> value_text) {
  // The size is summed first because `put` copies without a bounds check, so a part left out of
  // the sum would run past the buffer. A fixed buffer also avoids regrowth, which could leave
  // unwiped copies of the code behind.
  std::size_t size = message_prefix(domain).size();
  for (const std::string_view part : value_text) size += part.size();
  crypto::Secret input(size);
  char* at = input.data();
  const auto put = [&](std::string_view part) { at = std::copy(part.begin(), part.end(), at); };
  put(message_prefix(domain));
  for (const std::string_view part : value_text) put(part);
  return sha3_512_hex(input.view());
}

// Capitals fail, and empty text passes, so the caller has to check the length itself.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The checks of a distributor's profile that need no key: its genesis, chain and marker.
Status check_distributor(const std::string& dir, std::string_view pin) {
  VL_ASSIGN(const std::string text, platform::read_file(join(dir, "genesis.json"), profile::max_genesis));
  VL_ASSIGN(const json::Value genesis, loads(text, profile::max_genesis));
  VL_ASSIGN(const protocol::State state, protocol::State::from_genesis(genesis));
  const Error refused("testnet distributor required");
  if (state.chain != pin || !state.testnet) return refused;
  // Only the file's type is looked at, never its content. A missing file and one of another type
  // end in the same refusal as a wrong chain.
  const Result<platform::FileStatus> funding = platform::file_status(join(dir, "funding.bin"));
  if (!funding.ok() || funding->type != platform::FileType::regular) return refused;
  VL_ASSIGN(const std::string marker, platform::read_file(join(dir, "initialized"), pin.size()));
  if (marker != pin) return refused;
  return {};
}

Status print(std::FILE* out, const crypto::Secret& line) {
  // The flush brings a failed buffered write to light now; without it a lost line would count as
  // issued.
  if (std::fwrite(line.view().data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return Error::storage("write the issued code");
  }
  return {};
}

// One code: its file made durable first, then its line.
Status issue_one(const std::string& folder, std::string_view pin, std::FILE* out) {
  VL_ASSIGN(const crypto::Secret code, random_hex(voucher_bytes));
  VL_ASSIGN(const std::string id, serial(pin, code.view()));
  // Must come before the print, so that no code is shown without its file. If the third print
  // fails, three files exist but only two lines are known to be written.
  VL_TRY(platform::create_new(join(folder, id)));
  // Three characters of prefix, 48 of code and the newline make 52. copy_n returns the position
  // after the prefix, which is where the code is copied to.
  crypto::Secret line(3 + code.size() + 1);
  std::copy(code.view().begin(), code.view().end(), std::copy_n("ZT-", 3, line.data()));
  line.data()[line.size() - 1] = '\n';
  return print(out, line);
}

}  // namespace

void Pairing::prune(const std::vector<std::string>& peers, Instant now) {
  // The binary search needs sorted peers; with unsorted ones, live offers could be dropped. An
  // offer received at second 100 expires at 135: it is kept at 134 and dropped at 135.
  std::erase_if(received_offers, [&](const auto& entry) {
    return !std::binary_search(peers.begin(), peers.end(), entry.first) || now >= entry.second.expiry;
  });
}

std::optional<std::string> owner_of(const protocol::State& state, std::string_view validator) {
  if (const protocol::Validator* found = state.validators.find(validator)) return found->owner;
  if (const protocol::admission::Candidate* found = state.candidates.find(validator)) return found->owner;
  return std::nullopt;
}

Result<std::string> string(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  const std::string* text = member != nullptr ? member->as_string() : nullptr;
  if (text == nullptr) return fail("invalid");
  return *text;
}

Result<crypto::Secret> random() { return random_hex(16); }

// The quotes make the canonical text of a JSON string by hand. Nothing is escaped, so the code
// must hold only characters that need no escaping, as hexadecimal ones do.
std::string tag(std::string_view code) { return secret_digest("pair", {"\"", code, "\""}); }

Result<std::string> serial(std::string_view chain, std::string_view code) {
  // Checked before the digest because the code is spliced between quotes unescaped; the chain name
  // may hold anything and goes through canonical instead.
  if (code.size() != code_size || !lower_hex(code)) return fail("invalid");
  const std::string chain_text = canonical(json::Value(std::string(chain)));
  return secret_digest("testnet-voucher", {"[", chain_text, ",\"", code, "\"]"});
}

Status issue_codes(const std::string& dir, std::string_view pin, std::uint16_t count, std::FILE* out) {
  if (count < 1 || count > max_codes) return fail("count");
  VL_ASSIGN(const std::string path, profile::resolve_holder(dir));
  VL_TRY(check_distributor(path, pin));
  const std::string folder = join(path, "vouchers");
  VL_TRY(profile::private_dir(folder, true));
  for (std::uint16_t i = 0; i < count; ++i) VL_TRY(issue_one(folder, pin, out));
  return {};
}

}  // namespace veloran::replica::staking
