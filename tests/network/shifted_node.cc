// The veloran program with its wall clock ahead of the system's by the number of seconds
// that the file named by VELORAN_CLOCK_AHEAD holds, read every 10 ms (a smaller number
// changes nothing, so time never goes back). For network tests whose rules count hours
// or days of block time; the veloran program itself always runs on the system's clock.
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/clock.h"
#include "main/args.h"
#include "main/startup.h"
#include "platform/signals.h"

namespace {

int report(const veloran::Error& error) {
  const std::string text = error.render() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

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
  veloran::Result<std::unique_ptr<veloran::platform::SignalWatcher>> watcher =
      veloran::platform::SignalWatcher::start();
  if (!watcher.ok()) return report(watcher.error());

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::variant<veloran::app::Args, veloran::app::ParseExit> parsed = veloran::app::parse_args(arguments);
  if (const auto* exit = std::get_if<veloran::app::ParseExit>(&parsed)) {
    write(stdout, exit->out);
    write(stderr, exit->err);
    return exit->status;
  }
  veloran::ShiftedClock shifted;
  std::atomic<bool> done = false;
  std::thread follower;
  if (const char* path = std::getenv("VELORAN_CLOCK_AHEAD")) {
    std::uint64_t seconds = 0;
    if (std::ifstream(path) >> seconds) shifted.ahead(seconds);
    // Started after the signal watcher: the thread inherits the blocked console signals.
    follower = std::thread(follow, std::string(path), std::ref(shifted), std::cref(done));
  }
  const veloran::Status result =
      veloran::app::run(std::get<veloran::app::Args>(parsed), **watcher, shifted.clock());
  // Joined before the program's exit-time cleanup.
  done = true;
  if (follower.joinable()) follower.join();
  if (!result.ok()) return report(result.error());
  return 0;
}
