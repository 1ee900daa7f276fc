// The veloran program: a validator node of the test network and its one-shot modes.
// Exit status 0 on success, 1 on an error (written as "Error: ..." with its causes on
// the error stream), 2 on a command-line error.
#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  // A system configuration file could switch providers and stop key generation.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Before any thread exists, so that every thread inherits the blocked signals.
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
  const veloran::Status result = veloran::app::run(std::get<veloran::app::Args>(parsed), **watcher);
  if (!result.ok()) return report(result.error());
  return 0;
}
