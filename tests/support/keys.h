// Node keys for tests, generated on first use and shared by every test in the process.
#pragma once

#include <cstddef>
#include <string>

#include "crypto/key.h"

namespace veloran::testing {

// The i-th test key; distinct indices give distinct keys. Generated on the first call for
// that index (any thread), then the same key for the life of the process. Stops the
// process when generation fails, since no test could run without it.
const crypto::SharedKey& test_key(std::size_t i);

// The i-th test key's public key as the ledger holds keys: standard base64 text.
std::string key_text(std::size_t i);

}  // namespace veloran::testing
