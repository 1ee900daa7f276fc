// The private API's transport over a real local socket: forwarding and replies,
// permissions and peers, bounds, parking without a deadline, and the health probe.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace veloran::http {
namespace {

using namespace std::chrono_literals;

// Plays the run loop: answers every forwarded request with `answer` on its own thread.
class Loop {
 public:
  using Answer = std::function<void(Request&)>;
  Loop(Listener& listener, Answer answer) : thread_([this, &listener, answer = std::move(answer)] {
    while (!stop_) {
      std::optional<Request> request = listener.requests().receive_for(20ms);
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
  }
  EXPECT_FALSE(*platform::exists(path)) << "removed at stop";

  ASSERT_EQ(::chmod(dir.file("api").c_str(), 0777), 0);
  Result<Listener> open_folder = listen(path);
  ASSERT_FALSE(open_folder.ok());
  EXPECT_EQ(open_folder.error().message(), "directory");
  ASSERT_EQ(::chmod(dir.file("api").c_str(), 0700), 0);

  Result<Listener> long_path = listen(dir.file("api/") + std::string(120, 's'));
  ASSERT_FALSE(long_path.ok());
  EXPECT_EQ(long_path.error().message(), "socket path too long");

  ASSERT_TRUE(platform::create_new(dir.file("api/file"), "keep").ok());
  Result<Listener> on_file = listen(dir.file("api/file"));
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().message(), "not our socket");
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

TEST(Listener, ParkedRequestWaitsPastTheReadTimeoutButSilenceDoesNot) {
  veloran::testing::TempDir dir;
  const std::string path = dir.file("api.sock");
  Listener listener = listen(path).value();
  Loop loop(listener, [](Request& request) {
    std::this_thread::sleep_for(read_timeout + 2s);
    reply(request, 200, R"({"late":true})");
  });
  std::string silent;
  std::thread idle([&] { silent = round_trip(path, "GET /x HTT"); });
  const std::string answer = round_trip(path, get("/parked"));
  idle.join();
  EXPECT_EQ(body_of(answer), R"({"late":true})");
  EXPECT_EQ(silent, "") << "an unfinished request is closed after the read time-out";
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
