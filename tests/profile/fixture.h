// Shared pieces of the profile tests: a genesis of test keys and a profile made from it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/base64.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "profile/profile.h"
#include "support/keys.h"
#include "support/private_home.h"

namespace veloran::profile::fixture {

// Key roles: 0 owner, 1 identity, 2 funding (the faucet); 3 is some other key.
inline const crypto::Key& key(std::size_t i) { return *veloran::testing::test_key(i); }
inline std::string text_of(std::size_t i) { return crypto::b64(key(i).public_key()); }

// One founder (owner 0, validator 1) and faucet 2.
inline json::Value genesis() {
  return json::Object{
      {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
      {"faucet", text_of(2)},
      {"founders", json::Array{json::Object{{"owner", text_of(0)}, {"stake", 100000000000}, {"validator", text_of(1)}}}},
      {"network", std::string(128, 'a')},
      {"protocol", "ZT-mesh-v2"},
      {"reserve", 0},
      {"time", 1700000000},
  };
}

inline std::string chain() { return digest("genesis", genesis()); }

// Makes a profile of genesis() at `dir`, with the funding key when asked; stops the
// test on failure.
inline void make(const std::string& dir, bool with_funding = true) {
  veloran::testing::private_home();
  const Status made = create_node(dir, genesis(), key(0), veloran::testing::test_key(1), with_funding ? &key(2) : nullptr);
  ASSERT_TRUE(made.ok()) << made.error().render();
}

}  // namespace veloran::profile::fixture
