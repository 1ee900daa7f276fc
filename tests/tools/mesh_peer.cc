// A mesh node for multi-process tests: events go out on standard output as one JSON
// object per line, commands come in on standard input, one per line.
//
//   mesh_peer --dir D --key0 FILE --key1 FILE --chain ID --listen HOST:PORT
//             [--seed HOST:PORT]... [--active ID,ID,...] [--introductions]
//
// Events: {"event":"ready","id","port"}, {"event":"session","peer"},
// {"event":"message","peer","body"}, {"event":"dropped","peer","step","reason"},
// {"event":"peers","peers":[{"id","local","remote","outbound"}]} whenever the set of
// sessions changes. Commands: "flood JSON", "send ID JSON", "active ID,ID,...", "quit".
#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "peers/mesh.h"

namespace {

using namespace veloran;

// Flushed after each line, because standard output to a pipe is block buffered and the reading
// test would wait for an event already written.
void emit(json::Object event) {
  std::fputs((canonical(json::Value(std::move(event))) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Empty parts are dropped: "a,,b" gives a and b, and an empty text gives an empty list.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Writes to standard error, so that standard output carries nothing but events.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "mesh_peer: %s\n", why.c_str());
  std::exit(1);
}

// Main compares the whole list with the previous one, so a session replaced by one with another
// address or direction counts as a change even when the peer's ID stays the same.
json::Value session_list(const peers::Mesh& mesh) {
  json::Array list;
  for (const std::string& peer : mesh.peers()) {
    const peers::transport::Session::Info& info = mesh.session(peer)->info();
    list.push_back(json::Object{{"id", peer},
                                {"local", platform::to_text(info.local)},
                                {"remote", platform::to_text(info.remote)},
                                {"outbound", info.outbound}});
  }
  return list;
}

// One command line; false to stop.
bool command(peers::Mesh& mesh, const std::string& line) {
  // Only the first space separates the verb, so JSON after it may contain spaces. A bare "active"
  // leaves rest empty and so passes an empty list.
  const std::size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "quit") return false;
  if (verb == "active") {
    mesh.set_active(split(rest, ','), 0, false, "");
  } else if (verb == "flood") {
    Result<json::Value> body = Unique::read(rest);
    // Malformed JSON ends the program with exit code 1, which a test notices sooner than a command
    // skipped in silence.
    if (!body.ok()) die("flood: " + body.error().message());
    mesh.broadcast(*body);
  } else if (verb == "send") {
    const std::size_t gap = rest.find(' ');
    Result<json::Value> body = Unique::read(rest.substr(gap + 1));
    if (!body.ok()) die("send: " + body.error().message());
    mesh.send(rest.substr(0, gap), *body);
  } else {
    die("unknown command " + verb);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before any other use of libcrypto, which would otherwise initialize itself and
  // load the system configuration.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::string dir, key0, key1, chain, listen, active;
  std::vector<std::string> seeds;
  bool introductions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the value it returns, so the loop does not read that value as an option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + arg);
      return argv[++i];
    };
    if (arg == "--dir") dir = value();
    else if (arg == "--key0") key0 = value();
    else if (arg == "--key1") key1 = value();
    else if (arg == "--chain") chain = value();
    else if (arg == "--listen") listen = value();
    else if (arg == "--seed") seeds.push_back(value());
    else if (arg == "--active") active = value();
    else if (arg == "--introductions") introductions = true;
    else die("unknown option " + arg);
  }
  Result<crypto::SharedKey> key = crypto::Key::from_der(read_file(key0), read_file(key1));
  if (!key.ok()) die("key: " + key.error().message());
  peers::Options options;
  // Set before create(), which takes the options over by move.
  options.dropped = [](const peers::Dropped& d) {
    emit({{"event", "dropped"}, {"peer", d.peer}, {"step", d.step}, {"reason", d.reason}});
  };
  Result<std::unique_ptr<peers::Mesh>> created =
      peers::Mesh::create(dir, chain, *key, listen, seeds, std::nullopt, std::move(options));
  if (!created.ok()) die("mesh: " + created.error().message());
  peers::Mesh& mesh = **created;
  if (Status configured = mesh.configure(introductions, {}); !configured.ok()) die(configured.error().message());
  if (!active.empty()) mesh.set_active(split(active, ','), 0, false, "");
  // Comes after configure() and set_active(), so a test that waits for this event finds both
  // already applied.
  emit({{"event", "ready"}, {"id", mesh.id()}, {"port", mesh.listen_port()}});

  std::string pending_input;
  // Starts as an empty list, so no "peers" event appears before the first session.
  json::Value last_sessions = json::Array{};
  while (true) {
    for (peers::Delivery& delivered : mesh.poll(64)) {
      if (delivered.second.is_null()) {
        emit({{"event", "session"}, {"peer", delivered.first}});
      } else {
        emit({{"event", "message"}, {"peer", delivered.first}, {"body", std::move(delivered.second)}});
      }
    }
    // Checked after the deliveries, so a "session" event from this pass is printed before the
    // "peers" event that follows from it.
    if (json::Value sessions = session_list(mesh); sessions != last_sessions) {
      emit({{"event", "peers"}, {"peers", sessions}});
      last_sessions = std::move(sessions);
    }
    pollfd input{0, POLLIN, 0};
    // Waits at most 5 ms for a command, so the mesh is still polled while the test is silent. A
    // timeout and an interrupted wait both go back to the mesh.
    if (::poll(&input, 1, 5) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) break;  // the test went away
    pending_input.append(buffer, static_cast<std::size_t>(n));
    // A read may end inside a command or hold several: after "flood 1\nqu" the flood runs, and
    // "qu" stays in pending_input until the rest of its line arrives.
    for (std::size_t end; (end = pending_input.find('\n')) != std::string::npos;) {
      const std::string line = pending_input.substr(0, end);
      pending_input.erase(0, end + 1);
      if (!command(mesh, line)) return 0;
    }
  }
  return 0;
}
