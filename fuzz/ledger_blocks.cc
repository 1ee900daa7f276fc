// Feeds arbitrary JSON, as an action, a block and a pooled operation, to the ledger's
// block checks on one state of every generation. Nothing may crash, and the state
// given is never changed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hash.h"
#include "lib/json/reader.h"
#include "protocol/state.h"

namespace {

using namespace veloran;
using protocol::Generation;
using protocol::State;

[[noreturn]] void stop(const char* what) {
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::abort();
}

// Each call generates a new key pair and keeps only the public half, as base64 text. Founder and
// faucet keys therefore differ from run to run, and an input that names one of them does not carry
// over to another process.
std::string fresh_key() {
  Result<crypto::SharedKey> key = crypto::Key::generate();
  if (!key.ok()) stop("key generation");
  return crypto::b64((*key)->public_key());
}

// Five founders on a test network, one block past genesis so that the generations that
// track activity have their tracker.
std::vector<State> states() {
  json::Array founders;
  for (int i = 0; i < 5; ++i) {
    founders.push_back(json::Object{{"owner", fresh_key()}, {"validator", fresh_key()}, {"stake", 1000000000000}});
  }
  std::string network = sha3_512_hex("fuzz network");
  // Swaps the first 22 hex digits for 22 others, so the text keeps the 128 digits of a SHA3-512
  // hash.
  network.replace(0, 22, "5a542d746573746e65743a");
  const json::Value genesis = json::Object{{"protocol", "ZT-mesh-v1"},
                                           {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
                                           {"network", network},
                                           {"time", 1000000},
                                           {"reserve", 100000000000000},
                                           {"faucet", fresh_key()},
                                           {"founders", std::move(founders)}};
  Result<State> first = State::from_genesis(genesis);
  if (!first.ok()) stop("genesis");
  std::vector<State> built;
  for (int g = static_cast<int>(Generation::v1); g <= static_cast<int>(Generation::v10); ++g) {
    // Every generation starts from a copy of the same v1 genesis state, relabelled. The loop casts
    // the numbers between v1 and v10 back to the enum, so a generation added after v10 is not
    // covered until the bound moves.
    State state = *first;
    state.protocol = static_cast<Generation>(g);
    Result<protocol::Proposal> next = state.propose(json::Object{}, state.time + 1, json::Object{});
    if (!next.ok()) stop("first block");
    built.push_back(std::move(next->state));
  }
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and shared by all later inputs, so a change made by one input would
  // leak into the next; the comparison at the end of the loop guards against that.
  static const std::vector<State> generations = states();
  Result<json::Value> input = Unique::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input.ok()) return 0;
  // The same value serves as the action and as the source of its own time and activity report, so
  // one input steers all three arguments.
  const json::Value* given_time = input->find("time");
  const json::Value* report = input->find("activity");
  for (const State& state : generations) {
    const State before = state;
    // An unsigned "time" is passed on as it is, however far from the state's own: {"time": 5}
    // gives 5. A missing, negative or text time falls back to one past the state's time.
    const std::uint64_t time =
        given_time != nullptr && given_time->is_unsigned() ? *given_time->as_u64() : state.time + 1;
    (void)state.propose(*input, time, report != nullptr ? *report : json::Value(json::Object{}));
    (void)state.preview(*input, time);
    (void)state.check_queued(*input, time);
    // The results above are dropped because a refusal is as good as an acceptance here; what
    // counts is that the calls return and leave the state equal to the copy taken before them.
    if (!(state == before)) stop("a state changed");
  }
  return 0;
}
