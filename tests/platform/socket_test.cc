/*
 * Checks that a failed bind or connect reports the call and its endpoint as the message and the
 * system's text as the reason. Two loopback sockets provoke the failures: one listens, so its port
 * is taken, and one is only bound, so a connection to it is refused. Both must stay open while the
 * rows run, because the rows use their port numbers.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace veloran::platform {
namespace {

using namespace std::chrono_literals;

const Ipv4 loopback = ipv4(127, 0, 0, 1);

// EXPECT is used because an ASSERT needs a function that returns void.
Socket bound_tcp(std::uint16_t port) {
  Result<Socket> socket = Socket::tcp();
  EXPECT_TRUE(socket.ok());
  EXPECT_TRUE(socket->bind({loopback, port}).ok());
  return std::move(socket).value();
}

// A system error of a call that takes an address names it, above the system's message.
TEST(SocketErrors, NameTheEndpointTheyConcern) {
  Socket listener = bound_tcp(0);
  ASSERT_TRUE(listener.listen(4).ok());
  // Port 0 asked the kernel for a free port, so the number has to be read back.
  const std::uint16_t taken = listener.local_address()->v4.port;
  Socket silent = bound_tcp(0);  // bound, never listening: a connect is refused at once
  const std::uint16_t refusing = silent.local_address()->v4.port;

  const struct {
    const char* name;
    std::function<Status(Socket&)> call;
    std::string concern;
    std::string reason;
  } rows[] = {
      {"bind to a port in use", [&](Socket& s) { return s.bind({loopback, taken}); },
       "bind 127.0.0.1:" + std::to_string(taken), "Address already in use"},
      {"connect to a port no one listens on",
       [&](Socket& s) { return s.connect({loopback, refusing}, 5000ms, nullptr); },
       "connect 127.0.0.1:" + std::to_string(refusing), "Connection refused"},
  };
  for (const auto& row : rows) {
    Result<Socket> socket = Socket::tcp();
    ASSERT_TRUE(socket.ok()) << row.name;
    const Status failed = row.call(*socket);
    ASSERT_FALSE(failed.ok()) << row.name;
    EXPECT_EQ(failed.error().message(), row.concern) << row.name;
    EXPECT_EQ(failed.error().reason(), row.reason) << row.name;
  }
}

}  // namespace
}  // namespace veloran::platform
