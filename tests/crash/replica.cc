// The replica durability tests' child: opens a node profile of the replica tests'
// network on their simulated clock, commits a certified record or admits an operation,
// and exits. It is a program of its own, started by exec, so that it begins with no
// thread running (a forked copy of the test program would inherit a worker pool that
// is busy elsewhere).
//
// Usage: replica_crash_child <profile dir> commit|enqueue <file holding the JSON value>
//
// VELORAN_CRASH_POINT, when set, makes it stop at that point's first hit. Exits with 0
// when the commit or admission succeeded, 1 when it was refused, 3 on a broken set-up.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/json/reader.h"
#include "platform/files.h"
#include "profile/profile.h"
#include "replica/fixture.h"

namespace {

using namespace veloran;

[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "replica crash child: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  if (argc != 4) stop("usage: replica_crash_child <profile dir> commit|enqueue <file holding the JSON value>");
  const std::string dir = argv[1];
  const std::string action = argv[2];
  std::ifstream file(argv[3]);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) stop("cannot read " + std::string(argv[3]));
  Result<json::Value> value = Unique::read(text.str());
  if (!value.ok()) stop("value: " + value.error().message());

  SimulatedClock time{replica::testing::genesis_time + 100};
  replica::testing::Hub hub;
  // The chain the profile was made for: the tests' keys, and so their genesis, are
  // generated anew in every process.
  Result<std::string> chain = platform::read_file(dir + "/initialized", 128);
  if (!chain.ok()) stop("chain: " + chain.error().message());
  Result<profile::Profile> opened = profile::Profile::open(dir, *chain);
  if (!opened.ok()) stop("open: " + opened.error().message());
  Result<replica::Node> node =
      replica::Node::open(*std::move(opened), replica::testing::test_settings(), time.clock(), hub.connect());
  if (!node.ok()) stop("node: " + node.error().message());
  if (action == "commit") {
    Result<protocol::State> next = node->state.accept(*value, time.clock().now());
    const bool committed = next.ok() && node->commit(*std::move(next), *std::move(value)).ok();
    _exit(committed ? 0 : 1);  // no stdio flush on the way out: the commit line must be out already
  }
  if (action == "enqueue") _exit(node->enqueue(*value).ok() ? 0 : 1);
  stop("unknown action " + action);
}
