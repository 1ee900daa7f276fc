// Several mesh_peer processes in network namespaces made by the test: each test makes
// its own, bounds every wait, and kills what it started.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "platform/socket.h"
#include "support.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace veloran::peers {
namespace {

using veloran::testing::test_key;
using namespace std::chrono_literals;

// A child process whose standard output is read as JSON lines.
class Process {
 public:
  // Keeps argv_ for the object's whole life, so that restart() can launch the same command again
  // with the same folder, keys and port.
  explicit Process(std::vector<std::string> argv) : argv_(std::move(argv)) { start(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(); }

  // Wires two pipes to the child, one for its input and one for its output, then forks. O_CLOEXEC
  // matters because several children live at once: a sibling that inherited this child's write end
  // would keep the output pipe open after this child died, and the reader would never see its end.
  // dup2 clears the flag on descriptors 0 and 1, so those two survive the exec.
  void start() {
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    // The argument array is built before the fork. Reader threads of other Process objects may be
    // running, and after a fork in a threaded program the child should not allocate. The pointers
    // lead into argv_, and execv needs the closing null.
    std::vector<char*> args;
    for (std::string& arg : argv_) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    const int output = from_child[0];
    // The thread gets its own copy of the descriptor and closes it when done, so kill() has only
    // input_ to close. It ends when read gives 0, which happens once no process holds the write
    // end any more.
    reader_ = std::thread([this, output] {
      std::string pending;
      char buffer[65536];
      while (true) {
        const ssize_t n = ::read(output, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one. Given two lines and the start of a
        // third, the loop takes out two events and leaves the rest in `pending` for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          Result<json::Value> event = Unique::read(pending.substr(0, end));
          // Erased before the parse result is looked at; with the `continue` first, a line that is
          // not JSON would be found again forever.
          pending.erase(0, end + 1);
          if (!event.ok()) continue;
          const std::lock_guard<std::mutex> hold(mutex_);
          events_.push_back(std::move(event).value());
        }
      }
      ::close(output);
    });
  }

  // The order is needed: the reader ends only when the child's output closes, so a join before
  // SIGKILL could block without end. waitpid collects the child, which would otherwise stay a
  // zombie.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Marks the process as gone, so that the destructor after an explicit kill() does nothing and
    // no signal goes to a number the system may have given to another process.
    pid_ = -1;
    ::close(input_);
    if (reader_.joinable()) reader_.join();
  }

  void restart() {
    kill();
    {
      // kill() has joined the old reader by now, so no late line of the dead process can land in
      // the list after it is emptied. From here on count() and sessions() tell of the new process
      // alone.
      const std::lock_guard<std::mutex> hold(mutex_);
      events_.clear();
    }
    start();
  }

  void send(const std::string& line) {
    // The newline ends the command, and text and newline go out in one write; a short write fails
    // the test.
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Returns a copy, because the reader thread may append, and so move the elements, as soon as the
  // lock is released.
  std::vector<json::Value> events() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  // The sessions of the latest "peers" event.
  json::Array sessions() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Searches from the newest event back, since each "peers" event replaces the one before. Until
    // the first one arrives the answer is an empty array, which the tests read as no sessions.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (*it->find("event") == json::Value("peers")) return *it->find("peers")->as_array();
    }
    return {};
  }
  // Compares parsed values, not text, so spacing and key order in the child's output do not
  // matter. The null check on "body" must come before the comparison, as events such as "ready"
  // need not have one.
  std::size_t count(const std::string& event, const json::Value& body) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return std::count_if(events_.begin(), events_.end(), [&](const json::Value& e) {
      return *e.find("event") == json::Value(event) && e.find("body") != nullptr && *e.find("body") == body;
    });
  }
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  // Guards events_ only, the one member shared with the reader thread; mutable so that the const
  // readers can lock it.
  mutable std::mutex mutex_;
  std::vector<json::Value> events_;
};

// The node's folder with the two halves of test_key(i) in it.
std::filesystem::path node_dir(const veloran::testing::TempDir& folder, std::size_t i) {
  const std::filesystem::path dir = folder.file("node" + std::to_string(i));
  std::filesystem::create_directories(dir);
  // Writes key0.der and key1.der, the names that node_args() passes on the command line; the two
  // functions must agree on them.
  for (int half = 0; half < 2; ++half) {
    std::ofstream file(dir / ("key" + std::to_string(half) + ".der"), std::ios::binary);
    file << test_key(i)->export_der(half)->view();
  }
  return dir;
}

std::vector<std::string> node_args(const std::filesystem::path& dir, const std::string& listen) {
  return {VELORAN_MESH_PEER, "--dir", dir.string(), "--key0", (dir / "key0.der").string(),
          "--key1", (dir / "key1.der").string(), "--chain", testing::test_chain(), "--listen", listen};
}

// The pointer leads into `sessions`, so it is good only while that array lives; null when the peer
// has no session there.
const json::Value* session_with(const json::Array& sessions, const std::string& peer) {
  for (const json::Value& s : sessions) {
    if (*s.find("id") == json::Value(peer)) return &s;
  }
  return nullptr;
}

// Every node has a session with every other, and both ends name the same connection.
bool fully_connected(const std::vector<std::unique_ptr<Process>>& nodes, const std::vector<std::string>& ids) {
  // The snapshots are taken one node after another, not at one instant, so a passing mismatch is
  // possible while sessions change. Callers therefore poll this function instead of asking once.
  std::vector<json::Array> sessions;
  for (const auto& node : nodes) sessions.push_back(node->sessions());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The count must match exactly: of four nodes each must list three sessions, so a second
    // session with the same peer, making four, fails as well as a missing one.
    if (sessions[i].size() != nodes.size() - 1) return false;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (i == j) continue;
      const json::Value* mine = session_with(sessions[i], ids[j]);
      const json::Value* theirs = session_with(sessions[j], ids[i]);
      // One connection seen from both ends has the same address as "local" here and "remote"
      // there, and just one end opened it, so the "outbound" flags must differ. The loop visits
      // (i, j) and (j, i), which checks both addresses.
      if (mine == nullptr || theirs == nullptr || *mine->find("local") != *theirs->find("remote") ||
          *mine->find("outbound") == *theirs->find("outbound")) {
        return false;
      }
    }
  }
  return true;
}

TEST(MeshProcesses, FourNodesOneSessionPerPairFloodAndRejoin) {
  VL_FRESH_NETWORK();
  constexpr std::size_t n = 4;
  std::vector<std::string> ids;
  std::vector<std::string> endpoints;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back(test_key(i)->address());
    endpoints.push_back(std::string(testing::test_host) + ":" + std::to_string(31001 + i));
  }
  std::string active;
  for (const std::string& id : ids) active += (active.empty() ? "" : ",") + id;
  // Declared before `nodes`, so it is destroyed after them even when a failed ASSERT leaves the
  // test early: the processes are dead before their folders go.
  const veloran::testing::TempDir folder;
  std::vector<std::unique_ptr<Process>> nodes;
  std::vector<std::filesystem::path> dirs;
  for (std::size_t i = 0; i < n; ++i) {
    dirs.push_back(node_dir(folder, i));
    std::vector<std::string> args = node_args(dirs[i], endpoints[i]);
    // Each node gets the other three as seeds, so both ends of a pair may dial at the same time;
    // still one session per pair must remain.
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i) args.insert(args.end(), {"--seed", endpoints[j]});
    }
    args.insert(args.end(), {"--active", active});
    nodes.push_back(std::make_unique<Process>(args));
  }
  ASSERT_TRUE(testing::eventually([&] { return fully_connected(nodes, ids); }, 30s));

  const json::Value hello = json::Object{{"hello", 1}};
  nodes[0]->send("flood " + canonical(hello));
  ASSERT_TRUE(testing::eventually([&] {
    return nodes[1]->count("message", hello) == 1 && nodes[2]->count("message", hello) == 1 &&
           nodes[3]->count("message", hello) == 1;
  }));

  // A node killed without warning comes back with the same identity and port.
  nodes[2]->restart();
  // The state from before the kill cannot satisfy this, because restart() emptied node 2's events
  // and its session list has length 0 until the new process reports.
  ASSERT_TRUE(testing::eventually([&] { return fully_connected(nodes, ids); }, 30s));
  const json::Value back = json::Object{{"back", 1}};
  nodes[2]->send("flood " + canonical(back));
  const json::Value again = json::Object{{"again", 1}};
  nodes[0]->send("flood " + canonical(again));
  ASSERT_TRUE(testing::eventually([&] {
    return nodes[0]->count("message", back) == 1 && nodes[1]->count("message", back) == 1 &&
           nodes[3]->count("message", back) == 1 && nodes[2]->count("message", again) == 1;
  }));
  EXPECT_EQ(nodes[2]->count("message", hello), 0u) << "nothing of the killed process's sessions comes back";
  // The poll above succeeds on the first copy; this pause gives a second copy time to show up
  // before the count is checked again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(nodes[1]->count("message", back), 1u) << "delivered once";
  for (auto& node : nodes) node->send("quit");
  nodes.clear();
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The link text names the namespace, so for two successful reads equal text means the same
// namespace. The error_code overload keeps a failed read from throwing.
std::string own_network_namespace(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error).string();
}

// Three nodes, each in a namespace of its own with one veth end on a common bridge and
// a private address, find each other by their beacons alone.
TEST(MeshProcesses, LanDiscoveryWithoutSeeds) {
  VL_FRESH_NETWORK();
  // With snooping off the bridge passes multicast to every port, not just to ports where it has
  // learned of group members.
  if (!run("ip link add vl-br0 type bridge mcast_snooping 0 && ip link set vl-br0 up")) {
    GTEST_SKIP() << "no bridge can be made here";
  }
  constexpr std::size_t n = 3;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(test_key(10 + i)->address());
  std::string active;
  for (const std::string& id : ids) active += (active.empty() ? "" : ",") + id;
  const std::string hub = own_network_namespace(::getpid());
  const veloran::testing::TempDir folder;
  std::vector<std::unique_ptr<Process>> nodes;
  std::vector<std::filesystem::path> dirs;
  for (std::size_t i = 0; i < n; ++i) {
    dirs.push_back(node_dir(folder, 10 + i));
    const std::string address = "10.77.0." + std::to_string(i + 1);
    // The shell waits for eth0, which the test can add only after the namespace exists. The final
    // exec puts the node in the shell's place, so the pid held by Process is the node's own and
    // SIGKILL reaches it directly.
    std::string script = "while ! ip link show eth0 >/dev/null 2>&1; do sleep 0.02; done; "
                         "ip link set lo up && ip addr add " + address + "/24 dev eth0 && ip link set eth0 up && exec";
    for (const std::string& arg : node_args(dirs[i], address + ":30444")) script += " '" + arg + "'";
    script += " --active " + active + " --introductions";
    nodes.push_back(std::make_unique<Process>(std::vector<std::string>{"/usr/bin/unshare", "--net", "/bin/sh", "-c", script}));
    const pid_t pid = nodes.back()->pid();
    // unshare starts in the test's namespace and leaves it a moment later. Adding the veth end
    // before that would put eth0 into the hub's namespace, and the script would wait for it in
    // vain.
    ASSERT_TRUE(testing::eventually([&] { return own_network_namespace(pid) != hub; }, 5s));
    const std::string veth = "vl-veth" + std::to_string(i);
    ASSERT_TRUE(run("ip link add " + veth + " type veth peer name eth0 netns " + std::to_string(pid) +
                    " && ip link set " + veth + " master vl-br0 && ip link set " + veth + " up"));
  }
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& node : nodes) {
      if (node->sessions().size() != n - 1) return false;
    }
    return true;
  }, 20s));
  for (auto& node : nodes) node->send("quit");
  nodes.clear();
}

// One node with an active validator it never reaches: beacons go by multicast at once
// and every 10 s, and as subnet broadcasts only once discovery has been wanted for 20 s.
TEST(MeshProcesses, SubnetBroadcastWaitsTwentySeconds) {
  VL_FRESH_NETWORK();
  if (!run("ip link add vl-br0 type bridge mcast_snooping 0 && ip addr add 10.77.0.100/24 dev vl-br0 && "
           "ip link set vl-br0 up")) {
    GTEST_SKIP() << "no bridge can be made here";
  }
  // Bound to the subnet's broadcast address, the listener receives broadcasts only.
  Result<platform::Socket> listener = platform::Socket::udp();
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(listener->set_reuse_address().ok());
  ASSERT_TRUE(listener->bind({platform::ipv4(10, 77, 0, 255), 30447}).ok());
  ASSERT_TRUE(listener->set_timeouts(100ms, 100ms).ok());
  const std::string hub = own_network_namespace(::getpid());
  const veloran::testing::TempDir folder;
  const std::filesystem::path dir = node_dir(folder, 20);
  std::string script = "while ! ip link show eth0 >/dev/null 2>&1; do sleep 0.02; done; "
                       "ip link set lo up && ip addr add 10.77.0.1/24 dev eth0 && ip link set eth0 up && exec";
  for (const std::string& arg : node_args(dir, "10.77.0.1:30444")) script += " '" + arg + "'";
  // No process holds the second id, so the node keeps looking for it and discovery stays wanted
  // for the whole test.
  script += " --active " + test_key(20)->address() + "," + std::string(128, 'e') + " --introductions";
  Process node({"/usr/bin/unshare", "--net", "/bin/sh", "-c", script});
  ASSERT_TRUE(testing::eventually([&] { return own_network_namespace(node.pid()) != hub; }, 5s));
  ASSERT_TRUE(run("ip link add vl-veth0 type veth peer name eth0 netns " + std::to_string(node.pid()) +
                  " && ip link set vl-veth0 master vl-br0 && ip link set vl-veth0 up"));
  ASSERT_TRUE(testing::eventually([&] {
    for (const json::Value& event : node.events()) {
      if (*event.find("event") == json::Value("ready")) return true;
    }
    return false;
  }));
  // The clock starts when the test has seen "ready", a little after the node itself began. That is
  // why the lower bound below is 19 s and not 20 s.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> heard;
  // The listener's 100 ms timeout brings the loop back here during silence, so the 23 s bound
  // holds even when nothing arrives.
  while (std::chrono::steady_clock::now() - started < 23s && heard.empty()) {
    char buffer[256];
    Result<std::size_t> got = listener->read_some(buffer, sizeof buffer);
    // Datagrams of another size are passed over. The buffer is larger than 178 bytes, so a longer
    // datagram cannot be cut down to the expected size.
    if (got.ok() && *got == 178) {
      heard.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    }
  }
  ASSERT_EQ(heard.size(), 1u) << "no broadcast within 23 s";
  EXPECT_GE(heard[0], 19s) << "broadcast before discovery was wanted for 20 s";
  node.send("quit");
}

}  // namespace
}  // namespace veloran::peers
