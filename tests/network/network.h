// A test network of veloran processes in a network namespace of the test's own, judged
// from what they print and store: one value per height on every node, consecutive
// heights within each run and across restarts, no node signing two messages for one
// slot (its journal is read each time it is down), and ledgers that agree with each
// other and with the printed tips.
//
// Shared by the network tests; each one builds its own members and scenario on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "lib/json/value.h"
#include "main/child.h"
#include "support/temp_dir.h"

// Defined in builds under AddressSanitizer or ThreadSanitizer, whose nodes are too slow
// for the longest networks.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VL_SANITIZED 1
#endif

namespace veloran::app::network {

using Clock = std::chrono::steady_clock;

struct Commit {
  std::uint64_t height = 0;
  std::string generation, epoch, tip;  // what every node must print alike
  std::uint64_t round = 0;             // may differ between nodes
};

// One run of one node process, read line by line as its output arrives.
struct Life {
  std::optional<std::uint64_t> banner;  // the height it started from
  std::size_t owner_lines = 0;          // client mode: the lines after the banner
  std::vector<Commit> commits;
  std::size_t consoles = 0;  // client mode: status lines
  std::string role;          // client mode: the role its last status line named
  std::vector<std::string> notes;  // client mode: the owner operation's lines
  std::size_t read = 0;      // bytes of output taken so far
};

// One HTTP request over the local socket: the status code and the body of the reply,
// or status 0 when there was none. A request with a body is a POST, else a GET.
std::pair<int, std::string> request(const std::string& socket_path, const std::string& route,
                                    const std::optional<std::string>& body);
inline std::pair<int, std::string> post(const std::string& socket_path, const std::string& route,
                                        const std::string& body) {
  return request(socket_path, route, body);
}

std::string big_endian(std::uint64_t value);

// A wallet of its own: its claim of test coins and a binary transfer from it, as the
// bytes a wallet posts.
struct Wallet {
  crypto::SharedKey key = crypto::Key::generate().value();
  crypto::SharedKey payee = crypto::Key::generate().value();

  std::string claim(const std::string& chain) const;
  std::string transfer(const std::string& chain, std::uint64_t amount, std::uint64_t nonce) const {
    return transfer_to(chain, payee->address(), amount, nonce);
  }
  std::string transfer_to(const std::string& chain, const std::string& recipient, std::uint64_t amount,
                          std::uint64_t nonce) const;
};

// What the members of a network run with.
struct Layout {
  std::size_t members = 4;
  std::optional<std::size_t> client;   // the member run in client mode, if any
  std::vector<std::string> flags;      // extra options of every member in node mode
  std::vector<std::string> api_flags;  // extra options of member 0, which serves the API
  // Members outside the genesis, after the others: clients of data directories of their
  // own, whose profiles the client makes at their first start.
  std::size_t newcomers = 0;
};

// One member: its profile, its ports, and every process run on it.
struct Member {
  std::size_t index = 0;
  std::string dir;   // the profile
  std::string data;  // client mode: the data directory
  bool client = false;
  std::vector<std::string> arguments;
  std::unique_ptr<testing::Child> child;
  std::vector<Life> lives;
  std::uint64_t printed = 0;  // the last height any of its lives printed or resumed from

  std::uint64_t height() const;
};

// Called for every stored row of every member: the member, the height, the stored
// bytes and the decoded record.
using RowCheck = std::function<void(const Member&, std::uint64_t, const std::string&, const json::Value&)>;

class Network {
 public:
  // Bootstraps a fresh test network of `layout.members` profiles in `dir`.
  Network(veloran::testing::TempDir& dir, Layout layout);

  std::string chain;
  std::string api_socket;  // member 0's

  // Runs between reads while the test waits on the network (a load that keeps going).
  std::function<void()> idle;

  std::size_t size() const { return members_.size(); }
  Member& operator[](std::size_t i) { return members_[i]; }
  std::string endpoint(std::size_t i) const;

  // Starts a process of the member, with `extra` options for this run only.
  void start(Member& member, const std::vector<std::string>& extra = {});
  // Takes in what every running node printed so far and checks it line by line.
  void read(std::chrono::milliseconds wait = std::chrono::milliseconds(20));
  // Ends the member's process with the signal (none: waits for it to end) and takes in
  // the rest of its output; its journal is read while it is down.
  testing::Finished stop(Member& member, std::optional<int> signal_number);
  // Reads until the member's process ends by itself (an owner operation's run), within
  // `limit`: else it is killed and the test fails.
  testing::Finished await(Member& member, std::chrono::seconds limit);
  // Writes `input` to the member's process, closes its input and waits for it to end.
  testing::Finished finish(Member& member, std::string_view input);
  // Reads until `done` holds or `limit` passes; false on time-out or when a node ended
  // by itself.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit);
  // Reads for the given time.
  void pass(std::chrono::milliseconds time);

  std::uint64_t lowest() const;
  std::uint64_t highest(std::size_t except = SIZE_MAX) const;
  std::string heights() const;
  // A height needs at most the interval and one round lost to a dead leader; start-up
  // (building the node, the first sessions) gets a fixed allowance.
  std::chrono::seconds bound_for(std::uint64_t heights) const;

  // Kills the member at once, keeps it down for `down`, restarts it and waits until it
  // printed its banner (not lower than before) and caught up with the others.
  void kill_and_restart(Member& member, std::chrono::milliseconds down, std::uint64_t kill);

  // Every node's stored records agree with each other, and with the tips printed for
  // them; every vote a journal holds for a committed round names the committed block.
  void check_ledgers(const RowCheck& each = {});

  const std::map<std::uint64_t, Commit>& agreed() const { return agreed_; }
  std::size_t samples() const { return signatures_.size(); }
  std::size_t cross_checked() const { return cross_checked_; }

 private:
  void check_vote(const std::string& voter, std::uint64_t height, std::uint64_t round, const std::string& kind);
  bool alive(Member& member);
  void take(Member& member, const std::string& out);
  void take_line(Member& member, Life& life, const std::string& line);
  void read_journal(const Member& member);

  using Slot = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;  // signer, height, round, kind

  Layout layout_;
  std::vector<Member> members_;
  std::map<std::uint64_t, Commit> agreed_;
  std::map<Slot, std::string> signatures_;
  std::size_t cross_checked_ = 0;
};

// VELORAN_NETWORK_KILLS, else `fallback`: how many kills and restarts a run makes.
std::uint64_t kills(std::uint64_t fallback = 10);

}  // namespace veloran::app::network
