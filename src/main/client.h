// The console client of client mode, the default way to run a node. `Client::connect`
// finds the node profile under the user's data directory (creating it on first
// start), completes the node settings from the installation's files and prepares the
// owner operation asked on the command line. Once the node runs, the run loop calls
// `Client::tick` after every node step: every 3 seconds it asks the node for the
// wallet pairing code, looks at the stop files, writes the status files and prints the
// console line (and a new pairing code, on a terminal only); on every call it carries
// the owner operation forward until the ledger has applied it.
//
// Paths: the data directory is --data, else the user's application data folder
// (platform/process.h) joined with "Veloran"; the node directory is
// <data>/Fernhold/<first 24 digits of the network identifier>/1.
//
// Errors of connect, in the order they are checked: the bundle's (main/bundle.h);
// "LOCALAPPDATA" (no data folder known); the data directory's (profile::private_dir);
// "profile must be outside installation"; "amount" (--amount negative, or beyond 64
// bits once in base units); "minimum 100000"; the system's (no-introductions);
// "configuration" (peers.txt); the gateway's; "configuration", "advertise" (two or
// more lines in advertise.txt); "missing identity" (no profile yet, and an owner
// operation asked, or --server with "profile.required" in the installation); the
// profile's creation errors; Profile::open's; the system's (closing the node
// directory to group and others, the stale stop file).
//
// Errors of tick, in the order they are checked: the pairing code's (the random
// source's); the system's
// (deleting the wallet stop file, writing a status file); the random source's; the
// stored blocks' (looking for the operation once sent); "owner operation not applied"
// (the owner's nonce moved on without a block carrying our operation); the checks'
// refusals "Для этого залога используйте кошелёк владельца", "locked", "Заявка на
// активацию уже подана или валидатор активен", "Сначала получите разблокированный
// залог через WITHDRAW", "Недостаточно ZT для повторного входа"; the signing's; the
// node's admission (replica::Node::enqueue).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "main/args.h"
#include "profile/profile.h"
#include "replica/node.h"
#include "replica/settings.h"

namespace veloran::app {

// Status files, console line and stop files are looked at this often.
inline constexpr std::chrono::seconds status_every{3};
// "stop.request" counts only when modified at most this many seconds ago.
inline constexpr std::uint64_t stop_request_age = 180;
// Largest installation text file ("peers.txt", "advertise.txt"), in bytes.
inline constexpr std::size_t max_configuration = 65535;
// The smallest stake "join" may ask for, and the one asked without --amount, in base
// units (100000 whole coins of 1000000 units each).
inline constexpr std::uint64_t coin = 1000000;
inline constexpr std::uint64_t min_join_coins = 100000;

// The lines of an installation's text file: none when it does not exist; byte-order
// marks at its start skipped; lines split at "\n" (a "\r" before it dropped), trimmed,
// and empty lines and lines starting with "#" left out. "configuration" for a file
// over 65535 bytes; the system's errors otherwise.
Result<std::vector<std::string>> lines(const std::string& path);

struct Connection;

struct Client {
  // Locates or creates the profile for the installation's network and opens it (see
  // the file comment for the errors). Changes three settings: `introductions` (true
  // unless the installation holds "no-introductions"), `seeds` (the lines of
  // "peers.txt" appended) and `advertise` (the one line of "advertise.txt", when still
  // unset). `clock` gives the client's start (stop files older than it are ignored) and
  // its monotonic time; the program passes the system's, the node's tests their own.
  static Result<Connection> connect(const std::string& install_dir, const Args& args, replica::Settings& settings,
                                    Clock clock = Clock::system());

  // One call per pass of the run loop, right after the node's step, on the node built
  // from the profile that connect returned. Gives true when the program should stop (a
  // stop file asked for it, or the owner operation was confirmed), else false; an
  // error ends the program.
  Result<bool> tick(replica::Node& node);

  std::optional<std::uint64_t> submitted;  // the owner's nonce when the operation was sent
  std::string data;                        // the data directory, as given (not resolved)
  std::string gateway;                     // identity of the network's gateway validator
  std::optional<std::string> shown_code;   // digest of the pairing code last handled
  std::optional<std::string> stop_request; // the installation's "stop.request" with --server
  Instant next_tick;                       // when the next status update is due
  std::optional<std::string> operation;    // "exit", "withdraw" or "join"
  std::uint64_t amount = 0;                // stake for "join", base units
  std::uint64_t started = 0;               // wall-clock second the client started
  bool wallet_mode = false;

  // The operation once sent: its transaction identifier, the last height whose block
  // was looked at for it, and whether one of those blocks carried it.
  std::string sent_id;
  std::uint64_t scanned = 0;
  bool carried = false;

  std::uint64_t process = 0;  // this process's identifier (names the wallet stop file)
  bool console = false;       // standard output is a terminal: the pairing code may show
  Clock clock = Clock::system();

 private:
  // The update of every 3 seconds; true when a stop file asks to stop.
  Result<bool> update(replica::Node& node);
  // The pairing code on the console, once per code and only on a terminal.
  void show_code(const std::optional<crypto::Secret>& code);
  Result<bool> carry_operation(replica::Node& node);
  // Looks at the blocks committed since the operation was sent.
  Status scan_blocks(replica::Node& node);
};

struct Connection {
  profile::Profile profile;
  Client client;
};

}  // namespace veloran::app
