/*
 * Pins the exact bytes that get hashed, the digest over them, the text form of that digest, and
 * the clock in whole seconds. The tests build on each other: message() is compared byte by byte,
 * digest() is compared with known values for two such messages, and identifier() must then accept
 * what digest() returns.
 */
#include "lib/message.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "lib/json/value.h"

namespace veloran {
namespace {

using namespace std::string_literals;
using json::Array;
using json::Object;
using json::Value;

TEST(Message, LaysOutPrefixDomainZeroByteAndCanonicalJson) {
  struct Case {
    const char* name;
    std::string domain;
    Value value;
    std::string expected;
  };
  // The s suffix keeps the bytes after \0, where a plain literal would end the expected string.
  // The third row shows one letter treated in two ways: raw bytes C3 A9 in the domain, an ASCII
  // escape in the JSON.
  const std::vector<Case> cases = {
      {"block over {a:1}", "block", Object{{"a", 1}}, "ZT/mesh/1/block\0{\"a\":1}"s},
      {"empty domain", "", Array{}, "ZT/mesh/1/\0[]"s},
      {"domain bytes unescaped", "r\xC3\xA9", Value("\xC3\xA9"), "ZT/mesh/1/r\xC3\xA9\0\"\\u00e9\""s},
      {"canonical body", "tx", Object{{"b", Array{1, -2}}, {"a", nullptr}}, "ZT/mesh/1/tx\0{\"a\":null,\"b\":[1,-2]}"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(c.domain, c.value), c.expected) << c.name;
    EXPECT_EQ(message_prefix(c.domain) + canonical(c.value), c.expected) << c.name;
  }
  // 15 bytes of prefix and domain, one zero byte and the 7 bytes of {"a":1} make 23.
  EXPECT_EQ(message("block", Object{{"a", 1}}).size(), 23u);
}

// The inner object is built in both orders too, so sorting only the outermost members would not
// pass.
TEST(Message, MemberOrderOfConstructionDoesNotMatter) {
  Object forward;
  forward.set("a", 1);
  forward.set("b", Object{{"y", true}, {"x", "z"}});
  Object backward;
  backward.set("b", Object{{"x", "z"}, {"y", true}});
  backward.set("a", 1);
  EXPECT_EQ(message("genesis", forward), message("genesis", backward));
  EXPECT_EQ(digest("genesis", forward), digest("genesis", backward));
}

TEST(Digest, IsSha3Of512OfTheMessage) {
  // Known answers computed independently of this code base.
  EXPECT_EQ(digest("block", Object{{"a", 1}}),
            "95ac109b6a18d428fbd51da19dab94aa26ce3c51093dd4e787dbff712d0605cd"
            "6fc0e69e8cf8072f9d79b79dc16c5c79c16400908b747f1f12ef2b72d926d32b");
  EXPECT_EQ(digest("", Array{}),
            "17f14825a1dfb1f48667877995094f70c959fd14cc42ebcec67316da1074e9c6"
            "ea6231bf9b6243803f94e65650776e27c5590f434f22c911986973f502089f4c");
}

// Ties the two functions together: a change to the digest's length or letter case that
// identifier() does not follow fails here.
TEST(Digest, AlwaysPassesIdentifier) {
  const std::vector<Value> values = {nullptr, true, 0, -1, "", "\xF0\x9F\x98\x80", Array{Object{}},
                                     Object{{"k", Array{1, 2, 3}}}};
  for (const Value& value : values) {
    for (const char* domain : {"", "tx", "vote-v10"}) {
      const std::string d = digest(domain, value);
      EXPECT_TRUE(identifier(d).ok()) << domain << " " << d;
    }
  }
}

TEST(Identifier, AcceptsExactly128LowercaseHexBytes) {
  const std::string zeros(128, '0');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Most refused rows keep the length at 128, so only the check of the characters can catch them.
  // The two-byte character follows 126 zeros: 128 bytes but 127 characters. "\0"s adds a real zero
  // byte; without the suffix nothing would be appended and the row would only repeat the 127 case.
  const std::vector<Case> cases = {
      {"128 zeros", zeros, true},
      {"all digits and letters", std::string(64, '9') + std::string(64, 'a'), true},
      {"f at the end", zeros.substr(1) + "f", true},
      {"empty", "", false},
      {"127 characters", zeros.substr(1), false},
      {"129 characters", zeros + "0", false},
      {"uppercase A among 127 digits", "A" + zeros.substr(1), false},
      {"uppercase F at the end", zeros.substr(1) + "F", false},
      {"g", zeros.substr(1) + "g", false},
      {"zero byte", zeros.substr(1) + "\0"s, false},
      {"multi-byte character within 128 bytes", zeros.substr(2) + "\xC3\xA9", false},
      {"space", " " + zeros.substr(1), false},
  };
  for (const Case& c : cases) {
    const Status status = identifier(c.text);
    EXPECT_EQ(status.ok(), c.ok) << c.name;
    if (!status.ok()) {
      EXPECT_EQ(status.error().reason(), "identifier") << c.name;
    }
  }
}

// The two readings of time() bracket now(), so the test holds even when a second ends between the
// calls.
TEST(Now, CountsWholeSecondsSinceTheEpoch) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const std::uint64_t t = now();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(before, t);
  EXPECT_LE(t, after + 1) << "time() may read a coarser clock that lags a tick";
}

}  // namespace
}  // namespace veloran
