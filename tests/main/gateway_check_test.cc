// The gateway check against gateway nodes of the test's own, inside a fresh network
// namespace: nothing it dials can lie outside.
#include "main/gateway_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "lib/json/canonical.h"
#include "peers/support.h"
#include "platform/files.h"
#include "profile/fixture.h"
#include "support/keys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veloran::app {
namespace {

using namespace std::chrono_literals;
using veloran::testing::TempDir;
using veloran::testing::test_key;

// A mesh node listening at the namespace address, polled on a thread of its own as a
// gateway node would be. It keeps what it drops.
class Peer {
 public:
  // The mesh is made on the polling thread, and the constructor waits on the future until that
  // thread reports its port. Once a Peer exists, endpoint() therefore names an address that
  // already listens, and a test can dial it at once.
  Peer(crypto::SharedKey key, std::string chain) {
    std::promise<std::uint16_t> port;
    std::future<std::uint16_t> listening = port.get_future();
    thread_ = std::jthread([this, key = std::move(key), chain = std::move(chain),
                            port = std::move(port)](std::stop_token stop) mutable {
      peers::Options options;
      options.dropped = [this](const peers::Dropped& dropped) {
        // The test's thread reads this list through refused_a_handshake() while the peer is still
        // running, so both sides take lock_.
        const std::lock_guard<std::mutex> hold(lock_);
        dropped_.push_back(dropped);
      };
      // Port 0 lets the system choose a free port, so several peers can share the one host
      // address. The port chosen is read back with listen_port().
      auto created = peers::Mesh::create(folder_.path(), chain, key, std::string(peers::testing::test_host) + ":0",
                                         {}, std::nullopt, std::move(options));
      if (!created.ok()) {
        // The promise must get a value on this path too, or get() in the constructor would throw
        // for a broken promise. Zero is never a port in use, so the EXPECT_NE there turns it into
        // a readable test failure.
        port.set_value(0);
        return;
      }
      port.set_value((*created)->listen_port());
      // The stop request comes from the jthread's destructor. It is noticed after at most one poll
      // and one 5 ms sleep, and the mesh is then destroyed on this same thread.
      while (!stop.stop_requested()) {
        (void)(*created)->poll(64);
        std::this_thread::sleep_for(5ms);
      }
    });
    port_ = listening.get();
    EXPECT_NE(port_, 0) << "the peer's mesh could not be made";
  }

  std::string endpoint() const { return std::string(peers::testing::test_host) + ":" + std::to_string(port_); }
  // Whether a handshake with this peer failed.
  bool refused_a_handshake() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(dropped_.begin(), dropped_.end(), [](const peers::Dropped& d) { return d.step == "handshake"; });
  }

 private:
  TempDir folder_;
  mutable std::mutex lock_;
  std::vector<peers::Dropped> dropped_;
  std::uint16_t port_ = 0;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// An endpoint in the namespace where nothing listens (a port just released).
std::string dead_endpoint() {
  // The string is built before gone is destroyed. Its destructor joins the thread and so closes
  // the mesh, which leaves a well-formed address with no listener.
  const Peer gone(test_key(3), profile::fixture::chain());
  return gone.endpoint();
}

bool holds_check_folder(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("veloran-check-")) return true;
  }
  return false;
}

TEST(GatewayCheck, AuthenticatesTheGatewayOfTheBundle) {
  VL_FRESH_NETWORK();
  TempDir install;
  ASSERT_TRUE(platform::create_new(install.file("network.id"), profile::fixture::chain()).ok());
  ASSERT_TRUE(platform::create_new(install.file("network.public"), canonical(profile::fixture::genesis())).ok());
  // The check's temporary folder goes here, where the test can see that it is removed.
  TempDir scratch;
  // Declared after scratch, so the variable is restored before the folder it names is removed.
  const veloran::testing::ScopedEnv tmpdir("TMPDIR", scratch.path());

  const std::string pin = profile::fixture::chain();
  const std::string gateway_id = profile::fixture::key(1).address();
  // The line shows the first 16 characters of the chain and of the gateway's address. It names
  // port 30444 although the peers here listen on ports the system chose.
  const std::string passed =
      "P2P OK · сеть " + pin.substr(0, 16) + " · узел " + gateway_id.substr(0, 16) + " · TCP 30444. Залог не запрашивался.";
  const Peer gateway(test_key(1), pin);
  // Each of the two wrong peers differs from the gateway in one thing: this one has the right
  // chain and another key, the next has the right key and another chain.
  const Peer impostor(test_key(3), pin);
  const Peer other_network(test_key(1), std::string(128, 'c'));
  const std::string dead = dead_endpoint();
  const struct {
    const char* name;
    std::string first, second;
    // For a row that should pass, 20 s is a ceiling it need not reach. A silent row lasts its
    // whole wait, so those get 2500 ms.
    std::chrono::milliseconds wait;
    std::string expected;
    const Peer* refusing;  // a peer that must have seen the check's handshake fail
  } rows[] = {
      {"the gateway at the first endpoint", gateway.endpoint(), dead, 20s, passed, nullptr},
      {"the first endpoint dead, the gateway at the second", dead, gateway.endpoint(), 20s, passed, nullptr},
      {"another validator answers", impostor.endpoint(), impostor.endpoint(), 2500ms,
       std::string(gateway_silent), &impostor},
      {"the gateway's key on another network", other_network.endpoint(), other_network.endpoint(), 2500ms,
       std::string(gateway_silent), &other_network},
      {"nobody answers", dead, dead, 2500ms, std::string(gateway_silent), nullptr},
      {"the second endpoint a host name", gateway.endpoint(), "gateway.veloran.invalid:30444", 20s,
       "invalid IPv4 address", nullptr},
  };
  for (const auto& row : rows) {
    const auto started = std::chrono::steady_clock::now();
    const Result<std::string> line = gateway_check(install.path(), pin, {row.first, row.second}, row.wait);
    // Success text and error reason are compared in one column, so a row need not say which of the
    // two it expects.
    EXPECT_EQ(line.ok() ? *line : line.error().reason(), row.expected) << row.name;
    if (row.expected == gateway_silent) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, row.wait) << row.name << ": gave up early";
    }
    // Silence alone would also result if the check had never dialed, so the wrong peer must have
    // recorded a failed handshake.
    if (row.refusing != nullptr) {
      EXPECT_TRUE(row.refusing->refused_a_handshake()) << row.name << ": never dialed";
    }
    EXPECT_FALSE(holds_check_folder(scratch.path())) << row.name << ": the temporary folder is left";
  }
}

// A delivery with a null value stands for a new session. The rows show that it must carry the
// gateway's identifier, that a message from the gateway is not enough, and that its place in the
// list does not matter.
TEST(GatewayCheck, OnlyTheGatewaysNewSessionCounts) {
  const std::string gateway(128, 'a');
  const std::string other(128, 'b');
  const json::Value message = json::Object{{"head", json::Object{}}};
  const struct {
    const char* name;
    std::vector<peers::Delivery> deliveries;
    bool answered;
  } rows[] = {
      {"nothing", {}, false},
      {"another peer's session", {{other, json::Value()}}, false},
      {"a message of the gateway", {{gateway, message}}, false},
      {"the gateway's session after others", {{other, json::Value()}, {gateway, json::Value()}, {other, message}}, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(gateway_answered(row.deliveries, gateway), row.answered) << row.name;
  }
}

}  // namespace
}  // namespace veloran::app
