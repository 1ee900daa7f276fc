#include "main/args.h"

#include <gtest/gtest.h>

#include <functional>

#include "main/help.h"

namespace veloran::app {
namespace {

using testing::help_text;

Args parsed(const std::vector<std::string>& arguments) {
  auto result = parse_args(arguments);
  if (const auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "refused: " << exit->err.substr(0, exit->err.find('\n'));
    return {};
  }
  return std::get<Args>(result);
}

TEST(Args, DefaultsAreReadLikeGivenValues) {
  const Args args = parsed({});
  EXPECT_EQ(args.count, 4u);
  EXPECT_EQ(args.interval, 600);
  EXPECT_EQ(args.timeout, 12);
  EXPECT_EQ(args.port, 30444);
  EXPECT_FALSE(args.bootstrap || args.node || args.pin || args.listen || args.advertise || args.api_socket ||
               args.issue_codes || args.health || args.data || args.config || args.amount);
  EXPECT_TRUE(args.seed.empty() && args.ignore_ip.empty());
  EXPECT_FALSE(args.staking_gateway || args.wallet_codes || args.activate_staking || args.wallet_mode ||
               args.activate || args.check || args.check_network || args.server || args.exit || args.withdraw ||
               args.rejoin);
}

TEST(Args, AcceptsTheRangesAndKeepsTheOrder) {
  const struct {
    std::vector<std::string> arguments;
    std::function<bool(const Args&)> holds;
  } rows[] = {
      {{"--timeout", "600", "--interval", "1"}, [](const Args& a) { return a.timeout == 600 && a.interval == 1; }},
      {{"--timeout=1", "--interval=9223372036854775807"},
       [](const Args& a) { return a.timeout == 1 && a.interval == INT64_MAX; }},
      {{"--port", "1"}, [](const Args& a) { return a.port == 1; }},
      {{"--port", "65535"}, [](const Args& a) { return a.port == 65535; }},
      {{"--count", "0"}, [](const Args& a) { return a.count == 0; }},
      {{"--count", "18446744073709551615"}, [](const Args& a) { return a.count == UINT64_MAX; }},
      {{"--issue-codes", "0", "--node", "n", "--pin", "p"}, [](const Args& a) { return a.issue_codes == 0; }},
      {{"--issue-codes", "65535", "--node", "n", "--pin", "p"},
       [](const Args& a) { return a.issue_codes == 65535 && a.node == "n" && a.pin == "p"; }},
      {{"--seed", "a", "--seed", "b", "--ignore-ip", "x", "--seed=c"},
       [](const Args& a) { return a.seed == std::vector<std::string>{"a", "b", "c"} && a.ignore_ip.size() == 1; }},
      {{"--pin", "p"}, [](const Args& a) { return a.pin == "p" && !a.node; }},
      {{"--rejoin"}, [](const Args& a) { return a.rejoin && !a.amount; }},
      {{"--rejoin", "--amount=-1"}, [](const Args& a) { return a.amount == -1; }},
      {{"--rejoin", "--amount", "-9223372036854775808"}, [](const Args& a) { return a.amount == INT64_MIN; }},
      {{"--pin", "-1"}, [](const Args& a) { return a.pin == "-1"; }},
      {{"--activate-staking", "--activate", "--node", "d", "--pin", "p"},
       [](const Args& a) { return a.activate_staking && a.activate; }},
      {{"--wallet-codes", "--staking-gateway", "--node", "d", "--pin", "p", "--api-socket", "s"},
       [](const Args& a) { return a.wallet_codes && a.staking_gateway && a.api_socket == "s"; }},
      {{"--check", "--exit"}, [](const Args& a) { return a.check && a.exit; }},
      {{"--wallet-mode", "--data", "d", "--config", "c"},
       [](const Args& a) { return a.wallet_mode && a.data == "d" && a.config == "c"; }},
      {{"--check-network", "--config", "c"}, [](const Args& a) { return a.check_network; }},
      {{"--bootstrap", "b", "--count", "7"}, [](const Args& a) { return a.bootstrap == "b" && a.count == 7; }},
      {{"--listen", "1.2.3.4:5", "--advertise", "h:1", "--health", "s"},
       [](const Args& a) { return a.listen == "1.2.3.4:5" && a.advertise == "h:1" && a.health == "s"; }},
      {{"--check", "--check"}, [](const Args& a) { return a.check; }},
  };
  for (const auto& row : rows) {
    const Args args = parsed(row.arguments);
    EXPECT_TRUE(row.holds(args)) << ::testing::PrintToString(row.arguments);
  }
}

TEST(Args, EveryRefusalEndsWithStatusTwoAndTheUsage) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } rows[] = {
      // What a lenient number reader would take.
      {{"--count", "0x10"}, "--count: \"0x10\" is not a decimal integer from 0 to 18446744073709551615"},
      {{"--timeout", "012"}, "--timeout: \"012\" is not a decimal integer from 1 to 600"},
      {{"--timeout", "+5"}, "--timeout: \"+5\" is not a decimal integer from 1 to 600"},
      {{"--timeout", " 5"}, "--timeout: \" 5\" is not a decimal integer from 1 to 600"},
      {{"--timeout", "5s"}, "--timeout: \"5s\" is not a decimal integer from 1 to 600"},
      {{"--timeout", "1e2"}, "--timeout: \"1e2\" is not a decimal integer from 1 to 600"},
      {{"--count", "-1"}, "--count: \"-1\" is not a decimal integer from 0 to 18446744073709551615"},
      {{"--count", "18446744073709551616"},
       "--count: \"18446744073709551616\" is not a decimal integer from 0 to 18446744073709551615"},
      {{"--interval", "9223372036854775808"},
       "--interval: \"9223372036854775808\" is not a decimal integer of at least 1"},
      {{"--rejoin", "--amount", "-9223372036854775809"},
       "--amount: \"-9223372036854775809\" is not a decimal integer from -9223372036854775808 to "
       "9223372036854775807"},
      {{"--rejoin", "--amount=-0"},
       "--amount: \"-0\" is not a decimal integer from -9223372036854775808 to 9223372036854775807"},
      // Ranges.
      {{"--timeout", "0"}, "--timeout: \"0\" is not a decimal integer from 1 to 600"},
      {{"--timeout", "601"}, "--timeout: \"601\" is not a decimal integer from 1 to 600"},
      {{"--interval", "0"}, "--interval: \"0\" is not a decimal integer of at least 1"},
      {{"--interval", "-1"}, "--interval: \"-1\" is not a decimal integer of at least 1"},
      {{"--port", "0"}, "--port: \"0\" is not a decimal integer from 1 to 65535"},
      {{"--port", "65536"}, "--port: \"65536\" is not a decimal integer from 1 to 65535"},
      {{"--issue-codes", "65536", "--node", "n", "--pin", "p"},
       "--issue-codes: \"65536\" is not a decimal integer from 0 to 65535"},
      // Values and flags.
      {{"--check=true"}, "--check: takes no value"},
      {{"--check=false"}, "--check: takes no value"},
      {{"--seed", "--check"}, "--seed: 1 required SEED missing"},
      {{"--node", "--pin", "p"}, "--node: 1 required NODE missing"},
      {{"--timeout"}, "--timeout: 1 required TIMEOUT missing"},
      {{"--amount=", "--rejoin"}, "--amount: 1 required AMOUNT missing"},
      {{"--pin", "a", "--pin", "b"}, "--pin: At Most 1 required but received 2"},
      {{"stray"}, "The following argument was not expected: stray"},
      {{"--unknown"}, "The following argument was not expected: --unknown"},
      // Requirements, one way only.
      {{"--node", "d"}, "--node requires --pin"},
      {{"--api-socket", "s"}, "--api-socket requires --node"},
      {{"--staking-gateway"}, "--staking-gateway requires --node"},
      {{"--wallet-codes", "--node", "d", "--pin", "p"}, "--wallet-codes requires --staking-gateway"},
      {{"--issue-codes", "1"}, "--issue-codes requires --node"},
      {{"--activate-staking"}, "--activate-staking requires --activate"},
      {{"--activate"}, "--activate requires --node"},
      {{"--amount", "5"}, "--amount requires --rejoin"},
      // Conflicts.
      {{"--exit", "--withdraw"}, "--exit excludes --withdraw"},
      {{"--withdraw", "--rejoin"}, "--withdraw excludes --rejoin"},
      {{"--exit", "--server"}, "--server excludes --exit"},
      {{"--rejoin", "--node", "d", "--pin", "p"}, "--node excludes --rejoin"},
      {{"--wallet-mode", "--server"}, "--wallet-mode excludes --server"},
      {{"--wallet-mode", "--withdraw"}, "--wallet-mode excludes --withdraw"},
      {{"--wallet-mode", "--bootstrap", "b"}, "--bootstrap excludes --wallet-mode"},
      {{"--check-network", "--check"}, "--check excludes --check-network"},
      {{"--check-network", "--bootstrap", "b"}, "--bootstrap excludes --check-network"},
      {{"--check-network", "--node", "d", "--pin", "p"}, "--node excludes --check-network"},
      {{"--check-network", "--exit"}, "--check-network excludes --exit"},
      {{"--health", "h", "--check-network"}, "--health excludes --check-network"},
  };
  for (const auto& row : rows) {
    auto result = parse_args(row.arguments);
    const auto* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr) << ::testing::PrintToString(row.arguments);
    EXPECT_EQ(exit->status, 2) << row.message;
    EXPECT_EQ(exit->out, "") << row.message;
    EXPECT_EQ(exit->err, row.message + "\n" + std::string(help_text));
  }
}

TEST(Args, HelpAndVersionGoToStandardOutput) {
  for (const char* asked : {"-h", "--help"}) {
    auto result = parse_args({"--timeout", "5", asked});
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, help_text);
    EXPECT_EQ(exit.err, "");
  }
  for (const char* asked : {"-V", "--version"}) {
    auto result = parse_args({asked});
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "veloran 0.5.0-testnet.10\n");
    EXPECT_EQ(exit.err, "");
  }
}

}  // namespace
}  // namespace veloran::app
