#include "http/listener.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "http/deadlines.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "profile/directory.h"

namespace veloran::http {

namespace {

constexpr std::string_view busy_body = R"({"error":"busy"})";

// What the listener knows of one connected process.
struct Peer {
  bool allowed = false;
  std::string client;
};

// One request while it is read, forwarded and answered.
struct Exchange {
  std::string body;
  bool answered = false;  // a reply of the transport's own was queued
  bool forwarded = false;
  std::uint64_t token = 0;
  Receiver<Response> reply;
};

enum class Parked { suspended, ready, stopping };

}  // namespace

// The suspended connections, shared with the reply channels' wake-ups, which may run
// on any thread and outlive the server (they then find nothing to resume). A resume
// from another thread wakes the server's wait through the library's own signal.
struct Parking {
  std::mutex mutex;
  bool stopping = false;
  std::atomic<bool> resumed{false};  // a reply came since the server was last served
  std::uint64_t next = 1;
  std::map<std::uint64_t, MHD_Connection*> suspended;

  std::uint64_t token() {
    const std::lock_guard<std::mutex> hold(mutex);
    return next++;
  }

  // Suspends the connection until its reply channel wakes it, unless the reply is
  // already there (the wake-up came first) or the server stops. Suspending under the
  // lock that resume takes means no wake-up is lost in between.
  Parked suspend(std::uint64_t token, MHD_Connection* connection, const Receiver<Response>& reply) {
    const std::lock_guard<std::mutex> hold(mutex);
    if (stopping) return Parked::stopping;
    if (reply.size() != 0 || reply.closed()) return Parked::ready;
    suspended.emplace(token, connection);
    MHD_suspend_connection(connection);
    return Parked::suspended;
  }

  void resume(std::uint64_t token) {
    const std::lock_guard<std::mutex> hold(mutex);
    const auto found = suspended.find(token);
    if (found == suspended.end()) return;
    MHD_resume_connection(found->second);
    suspended.erase(found);
    resumed = true;
  }

  // The server library must not stop with a suspended connection.
  void stop() {
    const std::lock_guard<std::mutex> hold(mutex);
    stopping = true;
    for (const auto& [token, connection] : suspended) MHD_resume_connection(connection);
    suspended.clear();
  }
};

struct Listener::Server {
  Server(platform::LocalListener socket, std::chrono::milliseconds request_deadline)
      : socket(std::move(socket)), parking(std::make_shared<Parking>()), deadlines(request_deadline) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (daemon == nullptr) return;
    parking->stop();
    arrived.clear();  // their connections close without a reply
    MHD_run(daemon);  // lets the resumed connections see the stop
    MHD_quiesce_daemon(daemon);  // the listening socket stays ours to close
    MHD_stop_daemon(daemon);
  }

  platform::LocalListener socket;
  std::deque<Request> arrived;  // complete requests not yet taken, oldest first
  std::shared_ptr<Parking> parking;
  Deadlines deadlines;  // outlives the daemon, whose connections it watches
  MHD_Daemon* daemon = nullptr;
};

namespace {

const char* header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

MHD_Result queue(MHD_Connection* connection, const Response& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!reply.body.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            reply.kind == Kind::json ? "application/json" : "application/octet-stream");
  }
  const MHD_Result result = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result refuse(MHD_Connection* connection, Exchange& exchange, std::uint16_t status, std::string_view body) {
  exchange.answered = true;
  return queue(connection, Response{status, Kind::json, std::string(body)});
}

// A declared length beyond the bound (or unreadable) is refused before any body byte.
bool declared_too_long(MHD_Connection* connection) {
  const char* length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length == nullptr) return false;
  std::uint64_t value = 0;
  for (const char* c = length; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return true;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > max_body) return true;
  }
  return false;
}

const Peer* peer_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<const Peer*>(info->socket_context);
}

// Waits for the run loop's reply, or sends it when it is already there.
MHD_Result await_reply(Listener::Server& server, MHD_Connection* connection, Exchange& exchange) {
  while (true) {
    if (std::optional<Response> reply = exchange.reply.try_receive()) return queue(connection, *reply);
    if (exchange.reply.closed()) return MHD_NO;  // dropped unanswered: close the connection
    switch (server.parking->suspend(exchange.token, connection, exchange.reply)) {
      case Parked::suspended: return MHD_YES;
      case Parked::stopping: return MHD_NO;
      case Parked::ready: break;
    }
  }
}

MHD_Result forward(Listener::Server& server, MHD_Connection* connection, const char* url, Exchange& exchange,
                   bool has_body) {
  server.deadlines.clear(connection);  // read in full: it may now wait for its reply
  const Peer* peer = peer_of(connection);
  const std::shared_ptr<Parking> parking = server.parking;
  exchange.token = parking->token();
  auto [reply, receiver] = make_channel<Response>(1, [parking, token = exchange.token] { parking->resume(token); });
  Request request;
  request.reply = std::move(reply);
  request.path = url;
  request.client = peer->client;
  if (has_body) request.body = std::move(exchange.body);
  const char* accept = header(connection, MHD_HTTP_HEADER_ACCEPT);
  request.binary = accept != nullptr && std::strstr(accept, "application/octet-stream") != nullptr;
  exchange.reply = std::move(receiver);
  exchange.forwarded = true;
  if (server.arrived.size() >= request_queue) return refuse(connection, exchange, 503, busy_body);
  server.arrived.push_back(std::move(request));
  return await_reply(server, connection, exchange);
}

MHD_Result on_request(void* context, MHD_Connection* connection, const char* url, const char* /*method*/,
                      const char* /*version*/, const char* upload, std::size_t* upload_size, void** request_context) {
  auto& server = *static_cast<Listener::Server*>(context);
  auto* exchange = static_cast<Exchange*>(*request_context);
  if (exchange == nullptr) {
    const Peer* peer = peer_of(connection);
    if (peer == nullptr || !peer->allowed) return MHD_NO;
    exchange = new Exchange;
    *request_context = exchange;
    if (declared_too_long(connection)) return refuse(connection, *exchange, 413, {});
    return MHD_YES;
  }
  if (*upload_size != 0) {
    if (!exchange->answered) {
      if (exchange->body.size() + *upload_size > max_body) {
        const MHD_Result result = refuse(connection, *exchange, 413, {});
        *upload_size = 0;
        return result;
      }
      exchange->body.append(upload, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (exchange->answered) return MHD_YES;
  if (exchange->forwarded) return await_reply(server, connection, *exchange);
  const bool has_body = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH) != nullptr ||
                        header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
  return forward(server, connection, url, *exchange, has_body);
}

void on_completed(void* context, MHD_Connection* connection, void** request_context,
                  MHD_RequestTerminationCode /*code*/) {
  delete static_cast<Exchange*>(*request_context);
  *request_context = nullptr;
  static_cast<Listener::Server*>(context)->deadlines.restart(connection);  // free for the next request
}

void on_connection(void* context, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<Listener::Server*>(context);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    // The server library closes the socket only after this notice.
    server.deadlines.forget(connection);
    delete static_cast<Peer*>(*socket_context);
    *socket_context = nullptr;
    return;
  }
  auto* peer = new Peer;
  *socket_context = peer;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  server.deadlines.add(connection, info->connect_fd);
  const Result<platform::PeerCredentials> credentials = platform::peer_credentials(info->connect_fd);
  if (!credentials.ok()) return;
  // Only this user's processes (and root's) may use the node's API.
  if (credentials->user != platform::current_user() && credentials->user != 0) return;
  peer->allowed = true;
  peer->client = std::to_string(credentials->user) + ":" + std::to_string(credentials->process);
}

// The path as sent: an encoded "/" must not become a segment boundary.
std::size_t keep_escapes(void* /*context*/, MHD_Connection* /*connection*/, char* text) { return std::strlen(text); }

}  // namespace

Result<Listener> listen(const std::string& path, std::chrono::milliseconds deadline) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  VL_TRY(profile::private_dir(folder.string(), true));
  VL_ASSIGN(platform::LocalListener socket, platform::LocalListener::open(path, 64));
  auto server = std::make_unique<Listener::Server>(std::move(socket), deadline);
  // No thread of the library's own: the caller's waits drive the server.
  server->daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
      &on_request, server.get(),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(server->socket.fd()),
      MHD_OPTION_CONNECTION_LIMIT, max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(read_timeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(max_head),
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, server.get(),
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, server.get(),
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, nullptr,
      MHD_OPTION_END);
  if (server->daemon == nullptr) return fail("http server");
  return Listener(std::move(server));
}

Listener::Listener(std::unique_ptr<Server> server) : server_(std::move(server)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::optional<Request> Listener::take() {
  if (server_->arrived.empty()) return std::nullopt;
  std::optional<Request> request(std::move(server_->arrived.front()));
  server_->arrived.pop_front();
  return request;
}

Result<std::optional<Request>> Listener::try_receive() {
  // Only replies need the server here: what arrives meanwhile is read by the next wait,
  // and an idle pass stays out of the library.
  if (server_->parking->resumed.exchange(false) && MHD_run(server_->daemon) != MHD_YES) return fail("API stopped");
  return take();
}

Result<std::optional<Request>> Listener::receive_for(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::optional<Request> request = take()) return request;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<Request>();
    const auto wait = static_cast<std::int32_t>(std::min<std::int64_t>(left.count(), std::numeric_limits<std::int32_t>::max()));
    // Waits for the socket's next event (or the library's own time-outs) and serves it.
    if (MHD_run_wait(server_->daemon, wait) != MHD_YES) return fail("API stopped");
  }
}

}  // namespace veloran::http
