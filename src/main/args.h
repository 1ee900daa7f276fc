// The command line: one command without subcommands, long options only.
//
// Integer values are plain decimal text (digits, a leading "-" only where the type is
// signed, no sign "+", no leading zeros, no "0x"), read by our own strict readers with
// the option's range; the defaults are decimal texts read the same way. A flag takes no
// value, and a value that looks like an option is taken for a missing value. Every
// command-line error, whatever found it, is reported with the usage text on the error
// stream and status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veloran::app {

inline constexpr std::string_view version_text = "0.5.0-testnet.10";

struct Args {
  std::optional<std::string> bootstrap;
  std::uint64_t count = 0;
  std::optional<std::string> node;
  std::optional<std::string> pin;
  std::optional<std::string> listen;
  std::vector<std::string> seed;
  std::optional<std::string> advertise;
  std::vector<std::string> ignore_ip;
  std::optional<std::string> api_socket;
  bool staking_gateway = false;
  bool wallet_codes = false;
  std::optional<std::uint16_t> issue_codes;
  bool activate_staking = false;
  bool wallet_mode = false;
  bool activate = false;
  std::int64_t interval = 0;
  std::int64_t timeout = 0;
  std::optional<std::string> health;
  bool check = false;
  bool check_network = false;
  bool server = false;
  std::optional<std::string> data;
  std::optional<std::string> config;
  std::uint16_t port = 0;
  bool exit = false;
  bool withdraw = false;
  bool rejoin = false;
  std::optional<std::int64_t> amount;
};

// How the process ends instead of running: help or version (status 0, text for
// standard output) or a command-line error (status 2, text for the error stream: the
// error's message, a line break and the usage text).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments that follow the program name.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments);

}  // namespace veloran::app
