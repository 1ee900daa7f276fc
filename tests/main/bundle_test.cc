#include "main/bundle.h"

#include <gtest/gtest.h>

#include "lib/json/canonical.h"
#include "platform/files.h"
#include "profile/fixture.h"
#include "support/temp_dir.h"

namespace veloran::app {
namespace {

using profile::fixture::chain;
using profile::fixture::genesis;
using veloran::testing::TempDir;

// An install directory holding these two files.
void install(const TempDir& dir, std::string_view id, std::string_view description) {
  ASSERT_TRUE(platform::create_new(dir.file("network.id"), id).ok());
  ASSERT_TRUE(platform::create_new(dir.file("network.public"), description).ok());
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(Bundled, ChecksTheIdentifierAgainstTheDescription) {
  const std::string description = canonical(genesis());
  const struct {
    const char* name;
    std::string id;
    std::string description;
    const char* word;
  } rows[] = {
      {"exact", chain(), description, "ok"},
      {"trailing line break", chain() + "\r\n", description, "ok"},
      {"surrounding spaces", "  " + chain() + " \t", description, "ok"},
      {"upper case", upper(chain()), description, "identifier"},
      {"one digit short", chain().substr(1), description, "identifier"},
      {"past the bound of its file", chain() + std::string(4096, ' '), description, "identifier"},
      {"another network", std::string(128, 'c'), description, "network pin"},
      {"description not strict", chain(), "{\"a\":1,\"a\":1}", "duplicate key at line 1 column 10"},
      {"description not a genesis", chain(), "{}", "fields"},
      {"description over 32 MiB", chain(), description + std::string(33554432, ' '), "oversize"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    install(dir, row.id, row.description);
    const Result<Bundle> bundle = bundled(dir.path());
    EXPECT_EQ(bundle.ok() ? "ok" : bundle.error().message(), row.word) << row.name;
    if (bundle.ok()) {
      EXPECT_EQ(bundle->id, chain()) << row.name;
      EXPECT_EQ(bundle->description, genesis()) << row.name;
    }
  }
  TempDir empty;
  const Result<Bundle> missing = bundled(empty.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + empty.file("network.id") + ": No such file or directory");
}

TEST(GatewayId, TheFirstFoundersValidator) {
  json::Value no_founders = genesis();
  no_founders.as_object()->erase("founders");
  const auto with_founders = [](json::Array founders) {
    json::Value document = genesis();
    document.as_object()->set("founders", std::move(founders));
    return document;
  };
  const struct {
    const char* name;
    json::Value description;
    std::string expected;
  } rows[] = {
      {"first founder", genesis(), profile::fixture::key(1).address()},
      {"no founders", no_founders, "gateway"},
      {"empty founders", with_founders({}), "gateway"},
      {"founder not an object", with_founders({json::Value("x")}), "gateway"},
      {"validator not text", with_founders({json::Object{{"validator", 5}}}), "gateway"},
      {"validator not a key", with_founders({json::Object{{"validator", "AAAA"}}}), "encoding"},
      {"not an object", json::Value(json::Array{}), "gateway"},
  };
  for (const auto& row : rows) {
    const Result<std::string> id = gateway_id(row.description);
    EXPECT_EQ(id.ok() ? *id : id.error().message(), row.expected) << row.name;
  }
}

TEST(GatewayOf, OnlyThePinnedNetwork) {
  TempDir dir;
  install(dir, chain(), canonical(genesis()));
  EXPECT_EQ(*gateway_of(dir.path(), chain()), profile::fixture::key(1).address());
  const Result<std::string> other = gateway_of(dir.path(), std::string(128, 'c'));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "unknown network");
  TempDir broken;
  install(broken, chain().substr(2), canonical(genesis()));
  EXPECT_EQ(gateway_of(broken.path(), chain()).error().message(), "identifier") << "the bundle is checked first";
}

TEST(OfflineCheck, SignsAndVerifiesOverTheIdentifier) {
  TempDir dir;
  install(dir, chain() + "\n", canonical(genesis()));
  const Result<std::string> line = offline_check(dir.path());
  ASSERT_TRUE(line.ok()) << line.error().render();
  EXPECT_EQ(*line, "Veloran Ostrel v10 OK " + chain());
}

}  // namespace
}  // namespace veloran::app
