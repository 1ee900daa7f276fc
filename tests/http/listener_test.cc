// The private API's transport over a real local socket: forwarding and replies,
// permissions and peers, bounds, parking without a deadline, the deadline of a request
// that trickles in, and the health probe.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "main/child.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace veloran::http {
namespace {

using namespace std::chrono_literals;

// Plays the run loop: drives the listener on its own thread and answers every forwarded
// request with `answer`.
class Loop {
 public:
  using Answer = std::function<void(Request&)>;
  Loop(Listener& listener, Answer answer) : thread_([this, &listener, answer = std::move(answer)] {
    while (!stop_) {
      std::optional<Request> request = listener.receive_for(20ms).value();
      if (!request) continue;
      ++seen_;
      answer(*request);
    }
  }) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    stop_ = true;
    thread_.join();
  }
  int seen() const { return seen_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

void reply(Request& request, std::uint16_t status, std::string body, Kind kind = Kind::json) {
  request.reply.try_send(Response{status, kind, std::move(body)});
}

// Sends the bytes and reads until the server closes the connection. The reading goes
// on while the bytes are written, so an answer sent before the whole request (a
// refusal) is seen.
std::string round_trip(const std::string& path, std::string_view bytes) {
  Result<platform::Socket> socket = platform::Socket::connect_local(path, 15s);
  if (!socket.ok()) return "connect: " + socket.error().message();
  platform::Socket writer = socket->duplicate().value();
  std::thread writing([&] { (void)writer.write_all(bytes); });
  std::string answer;
  char buffer[4096];
  while (true) {
    Result<std::size_t> got = socket->read_some(buffer, sizeof buffer);
    if (!got.ok() || *got == 0) break;
    answer.append(buffer, *got);
  }
  writer.shutdown();
  writing.join();
  return answer;
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(Listener, ForwardsRequestsAndDeliversReplies) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  Listener listener = listen(path).value();
  struct Seen {
    std::string path, client;
    std::optional<std::string> body;
    bool binary;
  };
  std::vector<Seen> seen;
  std::mutex mutex;
  Loop loop(listener, [&](Request& request) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      seen.push_back({request.path, request.client, request.body, request.binary});
    }
    if (request.path == "/empty") return reply(request, 204, "");
    if (request.path == "/frame") return reply(request, 200, std::string("ZT8R\0\1", 6), Kind::binary);
    reply(request, 200, R"({"ok":true})");
  });
  const std::string read = round_trip(path, get("/api/network?x=1"));
  EXPECT_EQ(status_line(read), "HTTP/1.1 200 OK");
  EXPECT_NE(read.find("Content-Type: application/json\r\n"), std::string::npos) << read;
  EXPECT_EQ(body_of(read), R"({"ok":true})");
  const std::string frame = round_trip(path, get("/frame", "Accept: application/json, application/octet-stream\r\n"));
  EXPECT_NE(frame.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << frame;
  EXPECT_EQ(body_of(frame), std::string("ZT8R\0\1", 6));
  const std::string empty = round_trip(path, get("/empty"));
  EXPECT_EQ(status_line(empty), "HTTP/1.1 204 No Content");
  EXPECT_EQ(empty.find("Content-Type"), std::string::npos) << empty;
  EXPECT_EQ(status_line(round_trip(path, post("/api/transfer", "abc"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(round_trip(path, post("/api/claim", ""))), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(round_trip(path, get("/api/light/a%2Fb"))), "HTTP/1.1 200 OK");

  const std::lock_guard<std::mutex> hold(mutex);
  ASSERT_EQ(seen.size(), 6u);
  const std::string me = std::to_string(::geteuid()) + ":" + std::to_string(::getpid());
  EXPECT_EQ(seen[0].path, "/api/network") << "the query is not part of the path";
  EXPECT_EQ(seen[0].client, me);
  EXPECT_FALSE(seen[0].body) << "no body: a read";
  EXPECT_FALSE(seen[0].binary);
  EXPECT_TRUE(seen[1].binary);
  EXPECT_EQ(seen[3].body, "abc");
  EXPECT_EQ(seen[4].body, "") << "an empty body is still a write";
  EXPECT_EQ(seen[5].path, "/api/light/a%2Fb") << "kept as sent";
}

TEST(Listener, SocketAndFolderArePrivate) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api/node.sock");
  {
    Listener listener = listen(path).value();
    const platform::FileStatus socket = *platform::file_status(path);
    EXPECT_EQ(socket.mode, 0600u);
    EXPECT_EQ(socket.owner, platform::current_user());
    const platform::FileStatus folder = *platform::file_status(dir.file("api"));
    EXPECT_EQ(folder.mode, 0700u) << "a missing folder is made private";
    const Result<Listener> second = listen(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "socket in use");
    EXPECT_EQ(second.error().causes(), std::vector<std::string>{path});
  }
  EXPECT_FALSE(*platform::exists(path)) << "removed at stop";

  ASSERT_EQ(::chmod(dir.file("api").c_str(), 0777), 0);
  Result<Listener> open_folder = listen(path);
  ASSERT_FALSE(open_folder.ok());
  EXPECT_EQ(open_folder.error().message(), "directory");
  EXPECT_EQ(open_folder.error().causes(),
            std::vector<std::string>{dir.file("api") + ": mode 0777 lets others write to it"});
  ASSERT_EQ(::chmod(dir.file("api").c_str(), 0700), 0);

  Result<Listener> long_path = listen(dir.file("api/") + std::string(120, 's'));
  ASSERT_FALSE(long_path.ok());
  EXPECT_EQ(long_path.error().message(), "socket path too long");
  EXPECT_EQ(long_path.error().causes(), std::vector<std::string>{dir.file("api/") + std::string(120, 's')});

  ASSERT_TRUE(platform::create_new(dir.file("api/file"), "keep").ok());
  Result<Listener> on_file = listen(dir.file("api/file"));
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().message(), "not our socket");
  EXPECT_EQ(on_file.error().causes(), std::vector<std::string>{dir.file("api/file")});
  EXPECT_EQ(*platform::read_file(dir.file("api/file"), 10), "keep");
}

TEST(Listener, ReplacesOnlyAStaleSocketAndRemovesOnlyItsOwn) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  {  // a socket left by a process that died: bound, never listening
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  std::optional<Listener> listener(listen(path).value());
  {
    Loop loop(*listener, [](Request& request) { reply(request, 204, ""); });
    EXPECT_TRUE(health(path).ok()) << "the stale socket was replaced";
  }
  // Someone else's file now holds the name: the stopping listener leaves it.
  ASSERT_EQ(::rename(path.c_str(), dir.file("moved").c_str()), 0);
  ASSERT_TRUE(platform::create_new(path, "other").ok());
  listener.reset();
  EXPECT_EQ(*platform::read_file(path, 10), "other");
}

TEST(Listener, BoundsRequestsAndBodies) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  Listener listener = listen(path).value();
  std::atomic<std::size_t> largest{0};
  Loop loop(listener, [&](Request& request) {
    largest = std::max(largest.load(), request.body ? request.body->size() : 0);
    reply(request, 200, "{}");
  });
  EXPECT_EQ(status_line(round_trip(path, post("/api/action", std::string(300001, 'a')))), "HTTP/1.1 200 OK")
      << "the API answers its own oversize";
  EXPECT_EQ(largest.load(), 300001u);
  EXPECT_EQ(status_line(round_trip(path, post("/api/action", std::string(max_body + 1, 'a')))).substr(0, 12),
            "HTTP/1.1 413");
  const std::string declared = "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 99999999999\r\n\r\n";
  EXPECT_EQ(status_line(round_trip(path, declared)).substr(0, 12), "HTTP/1.1 413") << "refused before the body";
  std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 80; ++i) chunked += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(round_trip(path, chunked), "") << "a chunked body is cut off where it passes the bound";
  const std::string long_head = get("/x", "X-Long: " + std::string(max_head, 'h') + "\r\n");
  const std::string refused = status_line(round_trip(path, long_head));
  EXPECT_TRUE(refused.substr(0, 12) == "HTTP/1.1 431" || refused.substr(0, 12) == "HTTP/1.1 414") << refused;
  EXPECT_EQ(largest.load(), 300001u) << "nothing oversize reached the run loop";
}

// The parked request is answered from another thread while the loop goes on serving.
TEST(Listener, ParkedRequestWaitsPastTheReadTimeoutButSilenceDoesNot) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  Listener listener = listen(path).value();
  std::optional<Request> parked;
  std::mutex mutex;
  std::condition_variable taken;
  Loop loop(listener, [&](Request& request) {
    const std::lock_guard<std::mutex> hold(mutex);
    parked = std::move(request);
    taken.notify_one();
  });
  std::thread answering([&] {
    std::unique_lock<std::mutex> hold(mutex);
    taken.wait(hold, [&] { return parked.has_value(); });
    hold.unlock();
    std::this_thread::sleep_for(read_timeout + 2s);
    reply(*parked, 200, R"({"late":true})");
  });
  std::string silent;
  std::thread idle([&] { silent = round_trip(path, "GET /x HTT"); });
  const std::string answer = round_trip(path, get("/parked"));
  idle.join();
  answering.join();
  EXPECT_EQ(body_of(answer), R"({"late":true})");
  EXPECT_EQ(silent, "") << "an unfinished request is closed after the read time-out";
}

// A raw connection to the socket; -1 when it cannot be made now (the server's queue of
// connections waiting to be accepted may be full).
int dial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 30000) != 1) return false;
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Whether the server has ended the connection: its end is readable (nothing else is
// ever sent to a trickler) and the read sees the end or an error.
bool ended(int fd) {
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 0) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Sends byte number `sent` of a request line that never ends, "GET /xxxx..."; false
// when the connection no longer takes it.
bool send_next(int fd, std::size_t sent) {
  const char byte = sent < 5 ? "GET /"[sent] : 'x';
  return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
}

constexpr auto trickle_every = 100ms;

// Sends a request one byte at a time until the server ends the connection; false when
// it is still open after `bound` (a request allowed to trickle in for ever).
bool trickled_until_closed(int fd, std::chrono::seconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (std::size_t sent = 0; std::chrono::steady_clock::now() < give_up; ++sent) {
    if (ended(fd) || !send_next(fd, sent)) return true;
    std::this_thread::sleep_for(trickle_every);
  }
  return ended(fd);
}

// One reply read from a connection that stays open: the head, then Content-Length bytes.
std::string read_reply(int fd) {
  std::string answer;
  char buffer[4096];
  while (true) {
    const std::size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t length_at = answer.find("Content-Length: ");
      const std::size_t length = length_at < end ? std::stoul(answer.substr(length_at + 16)) : 0;
      if (answer.size() >= end + 4 + length) return answer;
    }
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 30000) != 1) return answer;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
}

// The deadline runs while a request is read, however its bytes trickle in, and never
// while it waits for its reply. The bounds only stop a test of a server that would
// keep the trickler for ever.
TEST(Listener, ARequestThatTricklesInIsClosedAtItsDeadline) {
  constexpr auto deadline = 1s;
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  Listener listener = listen(path, deadline).value();
  std::mutex mutex;
  std::optional<Request> parked;
  Loop loop(listener, [&](Request& request) {
    if (request.path != "/park") return reply(request, 200, R"({"ok":true})");
    const std::lock_guard<std::mutex> hold(mutex);
    parked = std::move(request);
  });
  const int kept = dial(path);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(send_bytes(kept, "GET /park HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 6000 && loop.seen() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(loop.seen(), 1) << "the request to park never arrived";

  std::atomic<bool> trickling{true};
  bool closed = false;
  std::thread trickler([&] {
    const int fd = dial(path);
    closed = fd >= 0 && trickled_until_closed(fd, 60s);
    if (fd >= 0) ::close(fd);
    trickling = false;
  });
  int answered = 0;
  do {
    EXPECT_EQ(status_line(round_trip(path, get("/other"))), "HTTP/1.1 200 OK") << "request " << answered;
    ++answered;
    std::this_thread::sleep_for(50ms);
  } while (trickling);
  trickler.join();
  EXPECT_TRUE(closed) << "still open after 60 s of trickling";

  // Parked for longer than the deadline (the trickler's whole life), it is answered,
  // and the connection's next request is read with a deadline of its own.
  {
    const std::lock_guard<std::mutex> hold(mutex);
    ASSERT_TRUE(parked);
    reply(*parked, 200, R"({"late":true})");
  }
  EXPECT_EQ(body_of(read_reply(kept)), R"({"late":true})");
  ASSERT_TRUE(send_bytes(kept, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body_of(read_reply(kept)), R"({"ok":true})");
  EXPECT_TRUE(trickled_until_closed(kept, 60s)) << "a request after the first trickles in for ever";
  ::close(kept);
}

// Connections that each trickle a request in that never ends, on a thread of their own,
// every one opened again as soon as the server closes it (as an attacker would).
class Tricklers {
 public:
  Tricklers(const std::string& path, std::size_t count) : fds_(count, -1), sent_(count, 0) {
    thread_ = std::thread([this, path] {
      while (!stop_) {
        std::size_t open = 0;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
          if (fds_[i] >= 0 && (ended(fds_[i]) || !send_next(fds_[i], sent_[i]++))) {
            ::close(fds_[i]);
            fds_[i] = -1;
            ++closed_;
          }
          if (fds_[i] < 0) {
            fds_[i] = dial(path);
            sent_[i] = 0;
            if (fds_[i] >= 0 && !send_next(fds_[i], sent_[i]++)) continue;
          }
          if (fds_[i] >= 0) ++open;
        }
        open_ = open;
        std::this_thread::sleep_for(trickle_every);
      }
      for (const int fd : fds_) {
        if (fd >= 0) ::close(fd);
      }
    });
  }
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }

  std::size_t open() const { return open_; }
  std::size_t closed() const { return closed_; }

 private:
  std::vector<int> fds_;            // -1: not connected
  std::vector<std::size_t> sent_;   // bytes sent on each
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

// Every connection the server takes is held by a trickler that comes back as soon as
// it is closed; the program's health probe still gets in within the deadline and its
// own 5 s, as the tricklers' deadlines free the connections.
TEST(Listener, HealthAnswersWhileTricklersHoldEveryConnection) {
  constexpr auto deadline = 2s;
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  Listener listener = listen(path, deadline).value();
  Loop loop(listener, [](Request& request) { reply(request, 204, ""); });
  Tricklers tricklers(path, max_connections);
  for (int i = 0; i < 600 && tricklers.open() < max_connections; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(tricklers.open(), max_connections) << "the tricklers could not all connect";
  const auto opened = std::chrono::steady_clock::now();
  int attempts = 0;
  app::testing::Finished probe;
  do {
    ++attempts;
    probe = app::testing::run({"--health", path});
  } while (probe.status != 0 && std::chrono::steady_clock::now() < opened + deadline + 5s);
  EXPECT_EQ(probe.status, 0) << attempts << " attempts, the last: " << probe.err;
  for (int i = 0; i < 600 && tricklers.closed() == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GT(tricklers.closed(), 0u) << "it got in only where a trickler was closed";
}

TEST(Listener, DroppedOrUnansweredAtStopClosesWithoutReply) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  std::optional<Listener> listener(listen(path).value());
  std::optional<Request> kept;
  std::mutex mutex;
  std::optional<Loop> loop;
  loop.emplace(*listener, [&](Request& request) {
    if (request.path == "/drop") return;  // dropped unanswered
    const std::lock_guard<std::mutex> hold(mutex);
    kept = std::move(request);
  });
  EXPECT_EQ(round_trip(path, get("/drop")), "");
  std::string parked = "unset";
  std::thread waiter([&] { parked = round_trip(path, get("/park")); });
  while (loop->seen() < 2) std::this_thread::sleep_for(5ms);
  loop.reset();
  std::this_thread::sleep_for(50ms);
  listener.reset();  // stops with the request parked
  waiter.join();
  EXPECT_EQ(parked, "");
  EXPECT_FALSE(*platform::exists(path));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->reply.try_send(Response{})) << "nobody waits for the reply any more";
}

// Driven from the test's own thread: each reply reaches its own connection with the
// next try_receive, without a wait.
TEST(Listener, RepliesAreWrittenToTheirOwnConnectionsByTheNextTake) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  Listener listener = listen(path).value();
  std::vector<platform::Socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(platform::Socket::connect_local(path, 15s).value());
    ASSERT_TRUE(clients.back().write_all("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  }
  std::vector<Request> taken;
  for (int waits = 0; waits < 1000 && taken.size() < 3; ++waits) {
    if (std::optional<Request> request = listener.receive_for(20ms).value()) taken.push_back(std::move(*request));
  }
  ASSERT_EQ(taken.size(), 3u);
  for (auto request = taken.rbegin(); request != taken.rend(); ++request) reply(*request, 200, request->path);
  EXPECT_FALSE(listener.try_receive().value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clients[i].set_nonblocking(true).ok());
    char buffer[512];
    const Result<std::size_t> got = clients[i].read_some(buffer, sizeof buffer);
    ASSERT_TRUE(got.ok()) << i << ": no reply yet: " << got.error().message();
    EXPECT_EQ(body_of(std::string(buffer, *got)), "/" + std::to_string(i));
  }
}

// A pass's wait with a kept-alive connection idle and a request parked sleeps until
// its end: the run loop must not spin while a node is idle.
TEST(Listener, AnIdleWaitSleeps) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  Listener listener = listen(path).value();
  platform::Socket idle = platform::Socket::connect_local(path, 15s).value();
  platform::Socket parked = platform::Socket::connect_local(path, 15s).value();
  ASSERT_TRUE(idle.write_all("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  ASSERT_TRUE(parked.write_all("GET /parked HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  std::optional<Request> kept;
  for (int waits = 0; waits < 1000 && !kept; ++waits) {
    std::optional<Request> request = listener.receive_for(20ms).value();
    if (!request) continue;
    if (request->path == "/parked") kept = std::move(request);
    else reply(*request, 204, "");
  }
  ASSERT_TRUE(kept);
  EXPECT_FALSE(listener.try_receive().value());  // writes the idle one's reply
  const auto cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  constexpr auto wait = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto cpu_before = cpu();
  EXPECT_FALSE(listener.receive_for(wait).value());
  const auto used = cpu() - cpu_before;
  EXPECT_GE(std::chrono::steady_clock::now() - started, wait) << "returned before its time";
  EXPECT_LT(used, wait / 4) << "the wait ran on the processor";
}

// In a forked child: connect as `user` and ask; 0 when closed without an answer, 1 on
// an answer, 2 when the connection itself is refused.
int ask_as(std::uint32_t user, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(9);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    const char request[] = "GET /node/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::write(fd, request, sizeof request - 1) < 0) ::_exit(8);
    char buffer[64];
    ::_exit(::read(fd, buffer, sizeof buffer) > 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Listener, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api/node.sock");
  Listener listener = listen(path).value();
  Loop loop(listener, [](Request& request) { reply(request, 204, ""); });
  constexpr std::uint32_t nobody = 65534;
  EXPECT_EQ(ask_as(nobody, path), 2) << "the private folder and the 0600 socket keep it out";
  // Opened up by hand, the peer's credentials still refuse it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.file("api").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(ask_as(nobody, path), 0);
  EXPECT_EQ(loop.seen(), 0) << "nothing reached the run loop";
  EXPECT_EQ(ask_as(0, path), 1) << "root is let in";
}

TEST(Health, SucceedsOnlyOn204) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  EXPECT_FALSE(health(path).ok()) << "nothing listens";
  Listener listener = listen(path).value();
  std::atomic<std::uint16_t> status{204};
  std::string asked;
  Loop loop(listener, [&](Request& request) {
    asked = request.path;
    reply(request, status, "");
  });
  EXPECT_TRUE(health(path).ok());
  EXPECT_EQ(asked, "/node/v1/health");
  status = 503;
  const Status unhealthy = health(path);
  ASSERT_FALSE(unhealthy.ok());
  EXPECT_EQ(unhealthy.error().message(), "health: status 503");
}

}  // namespace
}  // namespace veloran::http
