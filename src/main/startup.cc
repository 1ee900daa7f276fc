/*
 * Turns the command line into one action and an exit status. `program` starts the signal watcher,
 * parses the arguments and hands them to `run`, which takes the first mode that matches. One-shot
 * modes return from there, while the client and the explicit node directory both end in
 * `run_node`. Errors travel up as results, and `program` prints them.
 */
#include "main/startup.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "http/listener.h"
#include "lib/message.h"
#include "main/bundle.h"
#include "main/gateway_check.h"
#include "main/run.h"
#include "main/text.h"
#include "platform/executable.h"
#include "profile/bootstrap.h"
#include "profile/profile.h"
#include "protocol/state.h"
#include "replica/staking.h"

namespace veloran::app {

namespace {

void print_line(std::string_view text) { print(std::string(text) + "\n"); }

// Returns the exit status, so `program` can return the call directly.
int report(const Error& error) {
  const std::string text = error.render() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}


// The owner confirms leaving by typing EXIT; anything else (also an empty input) means
// no.
Result<bool> exit_confirmed() {
  // The comparison is exact after trimming, so "exit" in small letters is a no.
  std::fputs("Залог будет заблокирован на 14 суток. Для выхода введите EXIT.\n", stdout);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  // End of input is not an error here: the line stays empty and counts as a no. Only a broken
  // stream fails.
  if (std::cin.bad()) return fail("standard input");
  return trim(line) == "EXIT";
}

}  // namespace

Result<std::string> install_dir(const Args& args) {
  if (args.config) return *args.config;
  VL_ASSIGN(const std::string program, platform::executable_path());
  const std::filesystem::path folder = std::filesystem::path(program).parent_path();
  // A bare file name without a folder has an empty parent path.
  if (folder.empty()) return fail("install dir");
  return folder.string();
}

replica::Settings settings_from(const Args& args) {
  replica::Settings settings;
  settings.listen = args.listen ? *args.listen : "0.0.0.0:" + std::to_string(args.port);
  settings.seeds = args.seed;
  settings.ignore_ip = args.ignore_ip;
  settings.advertise = args.advertise;
  settings.timeout = std::chrono::seconds(args.timeout);
  settings.interval = static_cast<std::uint64_t>(args.interval);
  settings.staking_gateway = args.staking_gateway;
  settings.wallet_codes = args.wallet_codes;
  settings.activate_staking = args.activate_staking;
  settings.activate = args.activate;
  return settings;
}

// The order of the tests decides when several modes are given: health comes first, and the modes
// above the install directory lookup work without one.
Status run(const Args& args, platform::SignalWatcher& signals, Clock clock) {
  if (args.health) return http::health(*args.health);
  if (args.bootstrap) {
    VL_ASSIGN(const std::string chain, profile::bootstrap(*args.bootstrap, args.count));
    print_line(chain);
    return {};
  }
  if (args.issue_codes) {
    if (!args.node) return fail("node");
    if (!args.pin) return fail("pin");
    return replica::staking::issue_codes(*args.node, *args.pin, *args.issue_codes);
  }
  VL_ASSIGN(const std::string install, install_dir(args));
  if (args.check_network) {
    VL_ASSIGN(const std::string line, gateway_check(install, protocol::public_test_network_chain, gateway_endpoints));
    print_line(line);
    return {};
  }
  if (args.check) {
    VL_ASSIGN(const std::string line, offline_check(install));
    print_line(line);
    return {};
  }
  // Asked before a profile is opened, so a no ends the program with success and nothing started.
  if (args.exit) {
    VL_ASSIGN(const bool confirmed, exit_confirmed());
    if (!confirmed) return {};
  }
  replica::Settings settings = settings_from(args);
  if (!args.node) {
    // `settings` goes in by reference and must be moved only afterwards, since connect completes
    // it. The clock is copied here because the node needs it too.
    VL_ASSIGN(Connection connection, Client::connect(install, args, settings, clock));
    return run_node(std::move(connection.profile), std::move(settings), std::move(connection.client), args, signals,
                    std::move(clock));
  }
  if (!args.pin) return fail("missing pin");
  // The pin is checked before the node directory is touched.
  VL_TRY(identifier(*args.pin));
  VL_ASSIGN(profile::Profile opened, profile::Profile::open(*args.node, *args.pin));
  // Without a client the loop makes no client ticks and the banner leaves out the owner's lines.
  return run_node(std::move(opened), std::move(settings), std::nullopt, args, signals, std::move(clock));
}

// The watcher is owned here and so outlives the whole run, which only borrows it.
int program(int argc, char** argv, const std::function<Clock()>& clock) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  Result<std::unique_ptr<platform::SignalWatcher>> watcher = platform::SignalWatcher::start();
  if (!watcher.ok()) return report(watcher.error());

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::variant<Args, ParseExit> parsed = parse_args(arguments);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    write(stdout, exit->out);
    write(stderr, exit->err);
    return exit->status;
  }
  const Status result = run(std::get<Args>(parsed), **watcher, clock());
  if (!result.ok()) return report(result.error());
  return 0;
}

}  // namespace veloran::app
