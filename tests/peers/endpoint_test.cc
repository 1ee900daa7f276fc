/*
 * Runs endpoint() over a table of texts, each with a flag for a listening address, and compares
 * the result with the normal host:port text or the error. The rows also fix which error wins when
 * a text has several faults.
 */
#include "peers/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/outcome.h"

namespace veloran::peers {
namespace {

using veloran::testing::outcome;

TEST(EndpointText, ParsesAndRefusesInOrder) {
  struct Row {
    std::string text;
    bool listening;
    std::string expected;  // "host:port" or the error
  };
  const std::vector<Row> rows = {
      {"node.example:30446", false, "node.example:30446"},
      {"Node.Example", false, "node.example:30444"},
      {"10.1.2.3:1", false, "10.1.2.3:1"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"0.0.0.0:0", false, "IPv4 endpoint"},
      {"0.0.0.0:5", false, "address"},
      {"127.0.0.1:30444", false, "address"},
      {"127.0.0.1:30444", true, "address"},
      {"224.1.2.3", false, "address"},
      {"239.255.255.255", true, "address"},
      {"255.255.255.255", false, "address"},
      {"localhost", false, "host"},
      {"LocalHost:30444", true, "host"},
      {"1.2.3", false, "host"},
      {"01.2.3.4", false, "host"},
      {"a..b", false, "IPv4 endpoint"},
      {"", false, "IPv4 endpoint"},
      {":30444", false, "IPv4 endpoint"},
      {std::string(64, 'a') + ".b", false, "IPv4 endpoint"},
      {std::string(63, 'a') + ".b", false, std::string(63, 'a') + ".b:30444"},
      {std::string(254, 'a'), false, "IPv4 endpoint"},
      {"under_score-ok", false, "under_score-ok:30444"},
      {"bad!char", false, "IPv4 endpoint"},
      {"host:", false, "port"},
      {"host:123456", false, "port"},
      {"host:12a", false, "port"},
      {"host:1:2", false, "port"},
      {"localhost:", false, "port"},
      {"host:70000", false, "number too large"},
      {"host:65535", false, "host:65535"},
  };
  for (const Row& row : rows) {
    Result<Endpoint> parsed = endpoint(row.text, row.listening);
    EXPECT_EQ(parsed.ok() ? parsed->text() : outcome(parsed), row.expected)
        << "'" << row.text << "' listening " << row.listening;
  }
}

}  // namespace
}  // namespace veloran::peers
