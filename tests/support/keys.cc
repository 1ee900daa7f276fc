/*
 * Keeps one process-wide map from index to key and fills an entry when it is first asked for, so
 * an index yields the same key everywhere.
 */
#include "support/keys.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "crypto/base64.h"

namespace veloran::testing {

const crypto::SharedKey& test_key(std::size_t i) {
  static std::mutex mutex;
  static std::map<std::size_t, crypto::SharedKey> keys;  // nodes stay put, so references do too
  // Held during generation too, so two threads asking for a new index cannot both make its key.
  const std::lock_guard<std::mutex> hold(mutex);
  auto [entry, fresh] = keys.try_emplace(i);
  if (fresh) {
    Result<crypto::SharedKey> key = crypto::Key::generate();
    if (!key.ok()) {
      std::fprintf(stderr, "test key %zu: %s\n", i, key.error().message().c_str());
      std::abort();
    }
    entry->second = std::move(key).value();
  }
  return entry->second;
}

std::string key_text(std::size_t i) { return crypto::b64(test_key(i)->public_key()); }

}  // namespace veloran::testing
