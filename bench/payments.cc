// Batches of binary transfers and the payment cache. A batch's cost must be its
// signatures: executing 128 transfers with a cold cache may take little more than
// verifying their 128 signatures side by side on the worker pool. And a transfer seen
// before (selection, proposal, preview and acceptance all decode it again) must cost a
// lookup, not a verification.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hash.h"
#include "lib/hex.h"
#include "lib/json/value.h"
#include "lib/worker_pool.h"
#include "protocol/payments/transfer.h"
#include "protocol/state.h"

namespace {

using veloran::json::Array;
using veloran::json::Object;
using veloran::json::Value;
using veloran::protocol::State;

constexpr std::size_t transfers = 128;
constexpr std::size_t senders = 16;  // each signs transfers / senders nonces

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what);
  std::abort();
}

std::string big_endian(std::uint64_t n) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  return bytes;
}

struct Fixture {
  State state;                                          // "ZT-mesh-v9", senders funded, payment cache empty
  Value batch;                                          // {"batch": [128 binary transfers]}
  std::vector<std::string> keys, messages, signatures;  // raw, per transfer
};

const Fixture& fixture() {
  static const Fixture built = [] {
    Fixture f;
    f.state.protocol = veloran::protocol::Generation::v9;
    f.state.chain = veloran::sha3_512_hex("bench chain");
    const std::string recipient = veloran::sha3_512_hex("bench recipient");
    std::vector<veloran::crypto::SharedKey> keys(senders);
    // A key signs one message at a time, so the work is spread by sender.
    f.keys.resize(transfers);
    f.messages.resize(transfers);
    f.signatures.resize(transfers);
    veloran::Status made = veloran::WorkerPool::shared().run(senders, [&](std::size_t s) -> veloran::Status {
      VL_ASSIGN(keys[s], veloran::crypto::Key::generate());
      for (std::size_t n = 0; n < transfers / senders; ++n) {
        const std::size_t i = n * senders + s;
        const std::string record = *veloran::from_hex(f.state.chain) + *veloran::from_hex(recipient) + big_endian(1) +
                                   big_endian(n + 1) + keys[s]->public_key();
        f.messages[i] = std::string(veloran::protocol::payments::payment_tag) + '\0' + record;
        VL_ASSIGN(f.signatures[i], keys[s]->sign(f.messages[i]));
        f.keys[i] = keys[s]->public_key();
      }
      return {};
    });
    if (!made.ok()) die("signing");
    Array items;
    for (std::size_t i = 0; i < transfers; ++i) {
      const std::string record = f.messages[i].substr(veloran::protocol::payments::payment_tag.size() + 1);
      items.push_back(Object{{"payment", veloran::crypto::b64(record + f.signatures[i])}});
    }
    f.batch = Object{{"batch", std::move(items)}};
    for (const auto& key : keys) {
      f.state.accounts.set(key->address(), veloran::protocol::Account{.balance = 1000, .nonce = 0, .granted = false});
    }
    return f;
  }();
  return built;
}

void batch_ours(benchmark::State& run) {
  const Fixture& f = fixture();
  for (auto _ : run) {
    State cold = f.state;
    cold.payment_cache = veloran::protocol::SharedCache<veloran::protocol::payments::PaymentCache>();
    auto after = State::execute(std::move(cold), f.batch);
    if (!after.ok()) die("batch refused");
    benchmark::DoNotOptimize(after);
  }
}

void batch_baseline(benchmark::State& run) {
  const Fixture& f = fixture();
  for (auto _ : run) {
    veloran::Status verified = veloran::WorkerPool::shared().run(
        transfers, [&](std::size_t i) { return veloran::crypto::verify(f.keys[i], f.messages[i], f.signatures[i]); });
    if (!verified.ok()) die("signature refused");
  }
}

const Value& one_transfer() { return (*fixture().batch.find("batch")->as_array())[0]; }

void cached_ours(benchmark::State& run) {
  const State state = fixture().state;
  if (!state.decode_transfer(one_transfer()).ok()) die("transfer refused");
  for (auto _ : run) {
    auto payment = state.decode_transfer(one_transfer());
    benchmark::DoNotOptimize(payment);
  }
}

void cached_baseline(benchmark::State& run) {
  State state = fixture().state;
  for (auto _ : run) {
    state.payment_cache = veloran::protocol::SharedCache<veloran::protocol::payments::PaymentCache>();
    auto payment = state.decode_transfer(one_transfer());
    if (!payment.ok()) die("transfer refused");
    benchmark::DoNotOptimize(payment);
  }
}

}  // namespace

// Wall time: the pool's work happens off the calling thread.
BENCHMARK(batch_ours)->Name("batch128/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(batch_baseline)->Name("batch128/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cached_ours)->Name("cachedpay/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(cached_baseline)->Name("cachedpay/baseline")->Unit(benchmark::kMicrosecond);
