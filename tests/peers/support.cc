#include "support.h"

#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>


namespace veloran::peers::testing {

namespace {

bool configure_loopback(std::string& why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // Adds the flag to those just read, so the interface's other flags stay as they are.
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // An alias label keeps 127.0.0.1 and adds the test address beside it.
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  address->sin_family = AF_INET;
  ::inet_pton(AF_INET, test_host, &address->sin_addr);
  ok = ok && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
  auto* mask = reinterpret_cast<sockaddr_in*>(&alias.ifr_netmask);
  mask->sin_family = AF_INET;
  ::inet_pton(AF_INET, "255.255.255.0", &mask->sin_addr);
  ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &alias) == 0;
  // Once one ioctl fails the later ones are skipped, so errno still tells of that failure; it is
  // read before close, which may overwrite it.
  if (!ok) why = std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool enter_fresh_network(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  return configure_loopback(why);
}

bool eventually(const std::function<bool()>& step, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Tried before the clock is read, so `step` runs at least once even with a limit of zero.
    if (step()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string test_chain() { return std::string(128, 'c'); }

}  // namespace veloran::peers::testing
