// The veloran program: a validator node of the test network and its one-shot modes.
// Exit status 0 on success, 1 on an error (written as "Error: ..." with its causes on
// the error stream), 2 on a command-line error.
#include <openssl/crypto.h>

#include "lib/clock.h"
#include "main/startup.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
  veloran::platform::keep_freed_memory();
  // A system configuration file could switch providers and stop key generation.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return veloran::app::program(argc, argv, veloran::Clock::system);
}
