// The peer mesh against the least its work needs, run in a network namespace of its own.
// inbound: compact votes through a session's reader thread, the inbox and the mesh's
//   poll to the delivered value, against wire::decode_frame plus SHA-256 of the same
//   frames. Goal: at least 0.67 times as fast.
// handshake: authenticate over a socket pair against the two signatures and two
//   verifications it needs. Goal: 0.95.
// session: 1 MiB frames from one session's writer to another's reader over TCP against
//   plain sends and receives of the same bytes. Goal: 0.8.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "crypto/key.h"
#include "lib/channel.h"
#include "lib/hash.h"
#include "lib/message.h"
#include "peers/mesh.h"
#include "peers/transport/handshake.h"
#include "record_fixture.h"
#include "support.h"
#include "wire/record.h"

namespace {

using namespace veloran;
using namespace veloran::peers;
using namespace std::chrono_literals;

// Both inbound benchmarks handle this many frames per iteration and multiply their item counts by
// it, so their rates compare vote for vote.
constexpr std::size_t votes_per_round = 64;

const std::string chain(128, 'c');

crypto::SharedKey make_key() {
  Result<crypto::SharedKey> key = crypto::Key::generate();
  if (!key.ok()) std::abort();
  return std::move(key).value();
}

// The keys are generated on the first call and kept for the whole process, so an address taken
// here stays the same across benchmarks. `i` must be 0, 1 or 2; nothing checks it.
const crypto::SharedKey& key(int i) {
  static const crypto::SharedKey keys[3] = {make_key(), make_key(), make_key()};
  return keys[i];
}

// Distinct compact vote frames (payloads without the length prefix).
const std::vector<std::string>& vote_frames() {
  // The fixed seed repeats the random fields from run to run, though the voter's address comes
  // from a freshly generated key. Heights run from 1 to 64, and the signature is random bytes, so
  // building the frames signs nothing.
  static const std::vector<std::string> frames = [] {
    std::mt19937_64 random(7);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < votes_per_round; ++i) {
      const json::Value vote = json::Object{
          {"kind", "prepare"}, {"height", i + 1}, {"round", 0},
          {"voter", key(1)->address()}, {"parent", std::string(128, '7')},
          {"value", bench::fixture::random_identifier(random)},
          {"signature", crypto::b64(bench::fixture::random_bytes(random, bench::signature_size))}};
      Result<std::optional<std::string>> frame = wire::encode_frame(json::Object{{"bft", vote}}, 1 << 25);
      if (!frame.ok() || !*frame) std::abort();
      out.push_back(std::move(**frame));
    }
    return out;
  }();
  return frames;
}

// The first call tries to enter the namespace and later calls reuse its outcome. `why` is declared
// first because the initializer of `entered` fills it. On false the benchmark is already marked as
// skipped and the caller must return before its timing loop.
bool in_namespace(benchmark::State& state) {
  static std::string why;
  static const bool entered = testing::enter_fresh_network(why);
  if (!entered) state.SkipWithError(("no network namespace: " + why).c_str());
  return entered;
}

platform::Ipv4 test_address() { return *platform::parse_ipv4(testing::test_host); }

void inbound_ours(benchmark::State& state) {
  if (!in_namespace(state)) return;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "veloran-bench-mesh";
  std::filesystem::create_directories(dir);
  // Port 0 lets the kernel choose a free port, which the client then reads from listen_port().
  auto mesh = std::move(*Mesh::create(dir, chain, key(0), std::string(testing::test_host) + ":0", {}, std::nullopt));
  // Key 1, the voter in each frame, is among these addresses, and the last argument equals the
  // votes' `parent`. Change them together with vote_frames().
  mesh->set_active({key(0)->address(), key(1)->address()}, 0, true, std::string(128, '7'));
  platform::Socket client = std::move(*platform::Socket::tcp());
  if (!client.connect({test_address(), mesh->listen_port()}, 5000ms, nullptr).ok()) std::abort();
  (void)client.set_timeouts(10000ms, 10000ms);
  // The client's side runs on another thread so that this one can keep polling the mesh until the
  // handshake ends. Deliveries polled meanwhile are dropped, since no vote has been sent yet.
  auto handshake = std::async(std::launch::async, [&] {
    transport::SocketStream stream(client);
    return transport::authenticate(stream, chain, *key(1), true, std::nullopt, false, Clock::system(), 10s);
  });
  while (handshake.wait_for(1ms) != std::future_status::ready) (void)mesh->poll(64);
  if (!handshake.get().ok()) std::abort();
  // All 64 packets are joined in advance, so a round costs the client a single write_all call.
  std::string batch;
  for (const std::string& frame : vote_frames()) batch += *transport::packet(frame);

  std::mutex mutex;
  std::condition_variable wake;
  int rounds = 0;
  bool stop = false;
  std::thread writer([&] {
    int done = 0;
    while (true) {
      std::unique_lock<std::mutex> hold(mutex);
      // Comparing counters means a wake-up sent before this wait is not lost: with `rounds` at 3
      // and `done` at 2 the predicate already holds and the thread goes straight on to write.
      wake.wait(hold, [&] { return stop || rounds > done; });
      if (stop) return;
      ++done;
      // The lock is released before writing, so a write that blocks cannot hold up the benchmark
      // thread when it takes the mutex.
      hold.unlock();
      if (!client.write_all(batch).ok()) std::abort();
    }
  });
  for (auto _ : state) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      ++rounds;
    }
    wake.notify_one();
    std::size_t votes = 0;
    // One poll may bring fewer than 64 deliveries, so the count carries over between polls. A
    // delivery without a "bft" member adds nothing.
    while (votes < votes_per_round) {
      for (const Delivery& delivered : mesh->poll(64)) votes += delivered.second.find("bft") != nullptr;
    }
  }
  {
    // The writer must see `stop` and be joined before the mutex, the socket and the batch it
    // refers to go out of scope. The mesh is then destroyed before its directory is removed.
    const std::lock_guard<std::mutex> hold(mutex);
    stop = true;
  }
  wake.notify_one();
  writer.join();
  mesh.reset();
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * votes_per_round));
}

void inbound_baseline(benchmark::State& state) {
  const std::vector<std::string>& frames = vote_frames();
  for (auto _ : state) {
    for (const std::string& frame : frames) {
      // The size limit is the same one the frames were encoded with in vote_frames().
      Result<std::optional<wire::Layout>> outline = wire::frame_layout(frame, 1 << 25);
      Result<json::Value> value = wire::decode_frame(frame, **outline);
      benchmark::DoNotOptimize(sha256(frame));
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * votes_per_round));
}

// The accepting side runs on one helper thread for the whole benchmark, so that thread
// start-up is not counted as handshake work.
void handshake_ours(benchmark::State& state) {
  // Capacity 1 is enough because each iteration hands over one socket and waits for its result
  // before the next begins.
  auto [to_helper, helper_sockets] = make_channel<platform::Socket>(1);
  auto [helper_results, results] = make_channel<bool>(1);
  std::thread helper([&, sockets = std::move(helper_sockets), done = std::move(helper_results)]() mutable {
    while (std::optional<platform::Socket> socket = sockets.receive_for(std::chrono::hours(1))) {
      transport::SocketStream stream(*socket);
      done.try_send(
          transport::authenticate(stream, chain, *key(1), false, std::nullopt, false, Clock::system(), 10s).ok());
    }
  });
  for (auto _ : state) {
    auto sockets = std::move(*platform::Socket::stream_pair());
    to_helper.try_send(std::move(sockets.second));
    transport::SocketStream stream(sockets.first);
    // This side names the address it expects, key 1's, while the helper passes no expected
    // address.
    Result<std::string> peer =
        transport::authenticate(stream, chain, *key(0), true, key(1)->address(), false, Clock::system(), 10s);
    // Waiting for the helper's result makes the iteration cover both sides. An error here, no
    // answer within 10 s, or a failure on the helper's side each ends the run.
    const std::optional<bool> other = results.receive_for(std::chrono::seconds(10));
    if (!peer.ok() || !other || !*other) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  // Closing the channel ends the helper's receive loop; without it, join could wait out the
  // one-hour receive timeout.
  to_helper.close();
  helper.join();
}

void handshake_baseline(benchmark::State& state) {
  // The statement is built once outside the loop, so only the signing and verifying are timed, one
  // side after the other.
  const std::string statement = message("peer-hello", json::Array{std::string(3887, 'h'), std::string(3887, 'g')});
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      Result<std::string> signature = key(side)->sign(statement);
      if (!signature.ok() || !crypto::verify(key(side)->public_key(), statement, *signature).ok()) std::abort();
    }
  }
}

constexpr std::size_t mib = 1 << 20;
constexpr int frames_per_round = 16;

// A connected TCP pair on the namespace address.
std::pair<platform::Socket, platform::Socket> tcp_pair() {
  // One thread can do both ends because the kernel completes the connection against the listen
  // backlog, before accept is called. The port is known only after bind, and the loop repeats
  // accept until it yields a socket.
  platform::Socket listener = std::move(*platform::Socket::tcp());
  if (!listener.bind({test_address(), 0}).ok() || !listener.listen(1).ok()) std::abort();
  const std::uint16_t port = listener.local_address()->v4.port;
  platform::Socket dialed = std::move(*platform::Socket::tcp());
  (void)dialed.set_buffer_sizes(transport::session_buffer_bytes);
  if (!dialed.connect({test_address(), port}, 5000ms, nullptr).ok()) std::abort();
  std::optional<platform::Accepted> accepted;
  while (!accepted) accepted = std::move(*listener.accept());
  (void)dialed.set_timeouts(30000ms, 30000ms);
  (void)accepted->socket.set_timeouts(30000ms, 30000ms);
  return {std::move(dialed), std::move(accepted->socket)};
}

void session_ours(benchmark::State& state) {
  if (!in_namespace(state)) return;
  auto [out_socket, in_socket] = tcp_pair();
  const transport::Budgets budgets = transport::Budgets::create();
  const auto runtime = std::make_shared<transport::Runtime>();
  auto [out_inbox, out_unused] = transport::inbox();
  auto [in_inbox, received] = transport::inbox();
  auto sender = std::move(*transport::Session::start(std::move(out_socket), {"in", 1, {}, {}, true},
                                                     std::move(out_inbox), budgets, runtime));
  auto receiver = std::move(*transport::Session::start(std::move(in_socket), {"out", 2, {}, {}, false},
                                                       std::move(in_inbox), budgets, runtime));
  const transport::Packet frame = transport::packet(std::string(mib, 'm'));
  for (auto _ : state) {
    int got = 0;
    int sent = 0;
    // A single thread feeds and drains. If the outbox takes 5 frames and refuses the sixth, the
    // loop waits up to 1 ms for an arrival and then resumes queueing from the sixth.
    while (got < frames_per_round) {
      while (sent < frames_per_round && sender->outbox().queue(frame)) ++sent;
      if (std::optional<transport::Incoming> incoming = received.receive_for(1ms)) ++got;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames_per_round * mib));
}

void session_baseline(benchmark::State& state) {
  if (!in_namespace(state)) return;
  auto [out_socket, in_socket] = tcp_pair();
  // Each write carries 4 bytes more than the payload, but only the 1 MiB is credited below, as in
  // session_ours.
  const std::string frame(mib + 4, 'm');
  std::vector<char> buffer(mib + 4);
  for (auto _ : state) {
    // Writing needs its own thread: 16 MiB may exceed what the socket buffers hold, and a lone
    // thread would then block before it came to read. Starting the thread is part of the timed
    // iteration.
    std::thread writer([&] {
      for (int i = 0; i < frames_per_round; ++i) (void)out_socket.write_all(frame);
    });
    for (int i = 0; i < frames_per_round; ++i) {
      // A read may return only part of a frame, so reading goes on at `filled` until the buffer is
      // full.
      std::size_t filled = 0;
      while (filled < buffer.size()) filled += *in_socket.read_some(buffer.data() + filled, buffer.size() - filled);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames_per_round * mib));
}

// Wall time is used because much of the work runs on helper threads, which the library's default
// CPU time of the benchmark thread would leave out.
BENCHMARK(inbound_ours)->Name("inbound/ours")->UseRealTime();
BENCHMARK(inbound_baseline)->Name("inbound/baseline")->UseRealTime();
BENCHMARK(handshake_ours)->Name("handshake/ours")->UseRealTime();
BENCHMARK(handshake_baseline)->Name("handshake/baseline")->UseRealTime();
BENCHMARK(session_ours)->Name("session/ours")->UseRealTime();
BENCHMARK(session_baseline)->Name("session/baseline")->UseRealTime();

}  // namespace
