/*
 * Turns the argument list into Args, or into a ParseExit with a status and a text. parse_args
 * first scans the raw tokens for shapes CLI11 would let through, then has CLI11 fill the Command
 * that build() made, and last lets collect read the numbers from their texts. CLI11 stores just
 * strings and booleans here, so ranges and number formats are decided by the readers below. Checks
 * and readers report by throwing CLI11's own error types, which parse_args alone catches and turns
 * into a return value.
 */
#include "main/args.h"

#include <CLI/CLI.hpp>

#include <limits>
#include <memory>

#include "lib/error.h"

namespace veloran::app {

namespace {

constexpr std::string_view about = "Veloran • Tarnwell v10 • testnet validator";

// The decimal text of an integer from `min` to `max`: "0", or digits without a leading
// zero, with a leading "-" only when `min` is negative. No sign "+", no white space, no
// other base; a value outside the range (including one too large for 64 bits) fails.
Result<std::int64_t> read_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // Refused here are "", "-", "+5", "007" and "-0"; a single "0" passes because the leading-zero
  // test applies only to longer texts.
  const bool canonical = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
                         (digits.size() == 1 || digits.front() != '0') && !(negative && digits == "0");
  // Where the range has no negative part, a minus sign is an error of form and not of range: "-5"
  // with a minimum of 1 ends here.
  if (!canonical || (negative && min >= 0)) return fail("decimal");
  // Accumulated as a negative number: its range holds the magnitude of the minimum.
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. Division truncates
    // toward zero, which makes the bound exact: at -922337203685477580 a next digit 8 is let in
    // and gives the 64-bit minimum, while a 9 is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return fail("range");
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" without a sign gets this far, but its negation does not fit the type,
    // so it has to be refused before the sign is turned.
    if (value == std::numeric_limits<std::int64_t>::min()) return fail("range");
    value = -value;
  }
  if (value < min || value > max) return fail("range");
  return value;
}

// The unsigned counterpart of read_signed: a minus sign is just another character that is no
// digit, so "-1" fails as "decimal".
Result<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t min, std::uint64_t max) {
  const bool canonical = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
                         (text.size() == 1 || text.front() != '0');
  if (!canonical) return fail("decimal");
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keeps value * 10 + digit from wrapping: after 1844674407370955161 a digit 5 gives the 64-bit
    // maximum and passes, a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail("range");
    value = value * 10 + digit;
  }
  if (value < min || value > max) return fail("range");
  return value;
}

// The error for a numeric value the strict reader refused.
CLI::ValidationError bad_number(std::string_view option, const std::string& text, const std::string& range) {
  return CLI::ValidationError(std::string(option) + ": \"" + text + "\" is not a decimal integer " + range);
}

// Throws where read_signed returns an error, so that a bad number takes the same way out as an
// error found by CLI11. The cast keeps the value only if the caller's range fits T.
template <class T>
T signed_value(std::string_view option, const std::string& text, std::int64_t min, std::int64_t max) {
  Result<std::int64_t> value = read_signed(text, min, max);
  if (!value.ok()) {
    // An upper bound that is merely the limit of the type is left out of the message: --interval
    // reads "of at least 1", --timeout "from 1 to 600".
    const std::string range = max == std::numeric_limits<std::int64_t>::max() &&
                                      min != std::numeric_limits<std::int64_t>::min()
                                  ? "of at least " + std::to_string(min)
                                  : "from " + std::to_string(min) + " to " + std::to_string(max);
    throw bad_number(option, text, range);
  }
  return static_cast<T>(*value);
}

// As signed_value. Callers with a 16-bit T pass 65535 as the maximum, or the cast would cut off
// high bits.
template <class T>
T unsigned_value(std::string_view option, const std::string& text, std::uint64_t min, std::uint64_t max) {
  Result<std::uint64_t> value = read_unsigned(text, min, max);
  if (!value.ok()) {
    throw bad_number(option, text, "from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return static_cast<T>(*value);
}

// Help lists each option with its value name only; the requirements and conflicts are
// enforced, and the errors name them.
class Help : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* option, bool is_positional) const override {
    std::string line = CLI::Formatter::make_option(option, is_positional);
    // An option without help text would end in the padding of the help column.
    const std::size_t end = line.find_last_not_of(" \n");
    // Cuts everything after the last visible character and puts back one line break, so each
    // option still ends its line.
    if (end != std::string::npos) line.replace(end + 1, std::string::npos, "\n");
    return line;
  }

  // Replaces the whole text CLI11 puts after an option's name. An empty type name adds nothing,
  // and " ..." marks an option that takes several values.
  std::string make_option_opts(const CLI::Option* option) const override {
    const std::string type = option->get_type_name();
    if (type.empty()) return "";
    return " " + type + (option->get_expected_max() > 1 ? " ..." : "");
  }
};

// The texts CLI11 collects; numbers stay text until our readers take them.
struct Texts {
  // Defaults are written as texts because collect passes them through the same readers as user
  // input. issue_codes and amount start empty, which no reader accepts, so collect reads them only
  // when the option was given.
  std::string bootstrap, count = "4", node, pin, listen, advertise, api_socket, issue_codes;
  std::string interval = "600", timeout = "12", health, data, config, port = "30444", amount;
  std::vector<std::string> seed, ignore_ip;
};

// CLI11 keeps references to texts and flags, so a Command must stay at one address from build()
// until the parse is over; it is therefore handed around by unique_ptr. The two name lists serve
// check_tokens.
struct Command {
  std::unique_ptr<CLI::App> app;
  Texts texts;
  Args flags;  // the flags land here directly
  std::vector<std::string> flag_names;
  std::vector<std::string> value_names;
};

std::unique_ptr<Command> build() {
  auto command = std::make_unique<Command>();
  command->app = std::make_unique<CLI::App>(std::string(about), "veloran");
  CLI::App& app = *command->app;
  Texts& t = command->texts;
  Args& f = command->flags;
  app.set_version_flag("-V,--version", "veloran " + std::string(version_text));
  app.formatter(std::make_shared<Help>());

  // These three helpers register an option and also record its name. An option added to the app
  // directly would escape check_tokens, and so would a name with an alias, because the recorded
  // text is compared as a whole.
  const auto value = [&](const char* name, std::string& target, const char* type, const char* help = "") {
    command->value_names.emplace_back(name);
    return app.add_option(name, target, help)->type_name(type);
  };
  const auto list = [&](const char* name, std::vector<std::string>& target, const char* type) {
    command->value_names.emplace_back(name);
    return app.add_option(name, target)->type_name(type);
  };
  const auto flag = [&](const char* name, bool& target, const char* help = "") {
    command->flag_names.emplace_back(name);
    return app.add_flag(name, target, help);
  };

  // The help text lists the options in the order they are added here.
  value("--bootstrap", t.bootstrap, "BOOTSTRAP", "Initialize separate testnet profiles in a new directory, then stop");
  value("--count", t.count, "COUNT");
  CLI::Option* node = value("--node", t.node, "NODE", "Run an initialized standalone node. Requires --pin");
  CLI::Option* pin = value("--pin", t.pin, "PIN");
  value("--listen", t.listen, "LISTEN");
  list("--seed", t.seed, "SEED");
  value("--advertise", t.advertise, "ADVERTISE");
  list("--ignore-ip", t.ignore_ip, "IGNORE_IP");
  CLI::Option* api_socket = value("--api-socket", t.api_socket, "API_SOCKET");
  CLI::Option* staking_gateway = flag("--staking-gateway", f.staking_gateway);
  CLI::Option* wallet_codes =
      flag("--wallet-codes", f.wallet_codes, "Allow one-time wallet grants only on an identified test network");
  CLI::Option* issue_codes = value("--issue-codes", t.issue_codes, "ISSUE_CODES",
                                   "Create testnet codes on the distributor without opening its signing profile");
  CLI::Option* activate_staking = flag("--activate-staking", f.activate_staking,
                                       "Propose the v10 transition once all validators have compatible software");
  CLI::Option* wallet_mode = flag("--wallet-mode", f.wallet_mode);
  CLI::Option* activate = flag("--activate", f.activate);
  value("--interval", t.interval, "INTERVAL");
  value("--timeout", t.timeout, "TIMEOUT");
  CLI::Option* health = value("--health", t.health, "HEALTH");
  CLI::Option* check = flag("--check", f.check, "Verify the network bundle and both signature providers offline");
  CLI::Option* check_network = flag("--check-network", f.check_network,
                                    "Authenticate the testnet gateway with a disposable key and exit without joining");
  CLI::Option* server = flag("--server", f.server);
  value("--data", t.data, "DATA");
  value("--config", t.config, "CONFIG");
  value("--port", t.port, "PORT");
  CLI::Option* exit = flag("--exit", f.exit);
  CLI::Option* withdraw = flag("--withdraw", f.withdraw);
  CLI::Option* rejoin = flag("--rejoin", f.rejoin);
  CLI::Option* amount = value("--amount", t.amount, "AMOUNT");
  CLI::Option* bootstrap = app.get_option("--bootstrap");

  // needs works in one direction: --node demands --pin, but --pin alone is accepted. The demands
  // chain, so --wallet-codes calls for --staking-gateway, that for --node, and that for --pin.
  node->needs(pin);
  api_socket->needs(node);
  staking_gateway->needs(node);
  wallet_codes->needs(staking_gateway);
  issue_codes->needs(node);
  activate_staking->needs(activate);
  activate->needs(node);
  amount->needs(rejoin);
  // At most one owner operation; a conflict with the group is one with each member.
  const std::vector<CLI::Option*> owner = {exit, withdraw, rejoin};
  // excludes returns the option it is called on, so this chain gives --exit both partners. CLI11
  // records an exclusion on both sides, which is why --withdraw has only --rejoin left to name.
  exit->excludes(withdraw)->excludes(rejoin);
  withdraw->excludes(rejoin);
  for (CLI::Option* operation : owner) operation->excludes(server)->excludes(node);
  for (CLI::Option* other : {node, server, check, bootstrap, check_network}) wallet_mode->excludes(other);
  for (CLI::Option* operation : owner) wallet_mode->excludes(operation);
  for (CLI::Option* other : {check, bootstrap, node, server, health}) check_network->excludes(other);
  for (CLI::Option* operation : owner) check_network->excludes(operation);
  return command;
}

// True for "-5", false for "-", "-x" and "-5a". It lets a negative --amount stand as a value.
bool is_negative_number(std::string_view token) {
  return token.size() > 1 && token.front() == '-' &&
         token.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// What CLI11 lets through: a value given to a flag ("--check=false"), and an option
// taken as the value of the option before it ("--seed --check" would set the seed
// "--check" and lose the flag).
void check_tokens(const Command& command, const std::vector<std::string>& arguments) {
  const auto named = [](const std::vector<std::string>& names, std::string_view name) {
    for (const std::string& known : names) {
      if (known == name) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view token = arguments[i];
    // Whatever follows a bare "--" is no longer an option.
    if (token == "--") return;
    if (!token.starts_with("--")) continue;
    const std::size_t equals = token.find('=');
    const std::string_view name = token.substr(0, equals);
    if (named(command.flag_names, name) && equals != std::string_view::npos) {
      throw CLI::ArgumentMismatch(std::string(name) + ": takes no value");
    }
    // Names not recorded, such as "--help" or a misspelled one, are left for CLI11 to judge.
    if (!named(command.value_names, name)) continue;
    // "--name=" gives no value either: CLI11 would take the next argument instead.
    const bool empty = equals == token.size() - 1;
    // Only a value in the next argument is examined; one attached with "=" cannot be mistaken. A
    // lone "-" is accepted as a value.
    const bool next_is_option = equals == std::string_view::npos && i + 1 < arguments.size() &&
                                arguments[i + 1].size() > 1 && arguments[i + 1].front() == '-' &&
                                !is_negative_number(arguments[i + 1]);
    if (empty || next_is_option) {
      const CLI::Option* option = command.app->get_option(std::string(name));
      throw CLI::ArgumentMismatch(std::string(name) + ": 1 required " + option->get_type_name() + " missing");
    }
  }
}

// The parser's count, not the text, decides whether an option was given.
std::optional<std::string> given(const CLI::App& app, const char* name, const std::string& text) {
  if (app.get_option(name)->count() == 0) return std::nullopt;
  return text;
}

// Runs only after a successful parse. The readers throw at the first bad number, so of several the
// one read earliest here is reported.
Args collect(const Command& command) {
  const CLI::App& app = *command.app;
  const Texts& t = command.texts;
  Args args = command.flags;
  args.bootstrap = given(app, "--bootstrap", t.bootstrap);
  args.count = unsigned_value<std::uint64_t>("--count", t.count, 0, std::numeric_limits<std::uint64_t>::max());
  args.node = given(app, "--node", t.node);
  args.pin = given(app, "--pin", t.pin);
  args.listen = given(app, "--listen", t.listen);
  args.seed = t.seed;
  args.advertise = given(app, "--advertise", t.advertise);
  args.ignore_ip = t.ignore_ip;
  args.api_socket = given(app, "--api-socket", t.api_socket);
  if (app.get_option("--issue-codes")->count() > 0) {
    args.issue_codes = unsigned_value<std::uint16_t>("--issue-codes", t.issue_codes, 0, 65535);
  }
  args.interval = signed_value<std::int64_t>("--interval", t.interval, 1, std::numeric_limits<std::int64_t>::max());
  args.timeout = signed_value<std::int64_t>("--timeout", t.timeout, 1, 600);
  args.health = given(app, "--health", t.health);
  args.data = given(app, "--data", t.data);
  args.config = given(app, "--config", t.config);
  args.port = unsigned_value<std::uint16_t>("--port", t.port, 1, 65535);
  // The full signed range is accepted here; stake_units later refuses a negative or too small
  // amount.
  if (app.get_option("--amount")->count() > 0) {
    args.amount = signed_value<std::int64_t>("--amount", t.amount, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max());
  }
  return args;
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments) {
  const std::unique_ptr<Command> command = build();
  try {
    // Comes before the parse, so "--check=false --help" is an error and does not print the help.
    check_tokens(*command, arguments);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    // The help and version requests also derive from CLI::Error, so their handlers must stay ahead
    // of the general one, or both would end with status 2.
    command->app->parse(reversed);
    return collect(*command);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, command->app->help(), ""};
  } catch (const CLI::CallForVersion& version) {
    return ParseExit{0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::Error& error) {
    // Rendered against a fresh command: the failed one may hold half-parsed state.
    return ParseExit{2, "", std::string(error.what()) + "\n" + build()->app->help()};
  }
}

}  // namespace veloran::app
