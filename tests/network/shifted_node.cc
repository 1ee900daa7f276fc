// The veloran program with its wall clock ahead of the system's by the number of seconds
// that the file named by VELORAN_CLOCK_AHEAD holds, read every 10 ms (a smaller number
// changes nothing, so time never goes back). For network tests whose rules count hours
// or days of block time; the veloran program itself always runs on the system's clock.
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lib/clock.h"
#include "main/startup.h"

namespace {

// Takes the offset from the file until `done`.
void follow(const std::string& path, veloran::ShiftedClock& shifted, const std::atomic<bool>& done) {
  while (!done.load()) {
    std::uint64_t seconds = 0;
    if (std::ifstream(path) >> seconds) shifted.ahead(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  veloran::ShiftedClock shifted;
  std::atomic<bool> done = false;
  std::thread follower;
  const int status = veloran::app::program(argc, argv, [&] {
    if (const char* path = std::getenv("VELORAN_CLOCK_AHEAD")) {
      std::uint64_t seconds = 0;
      if (std::ifstream(path) >> seconds) shifted.ahead(seconds);
      // Started once the signals are blocked: the thread inherits that.
      follower = std::thread(follow, std::string(path), std::ref(shifted), std::cref(done));
    }
    return shifted.clock();
  });
  // Joined before the program's exit-time cleanup.
  done = true;
  if (follower.joinable()) follower.join();
  return status;
}
