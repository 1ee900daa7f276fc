/*
 * Prepares a node for running and looks after it while it runs. connect turns the installation's
 * files and the arguments into settings, an opened profile and a Client; tick then refreshes the
 * status files, watches for stop files and carries at most one owner operation to its
 * confirmation. A true from tick means the run is over. update works at intervals of status_every,
 * carry_operation on each tick that update did not end. Between ticks submitted, sent_id, scanned
 * and carried remember how far the operation has come.
 */
#include "main/client.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "lib/json/canonical.h"
#include "lib/message.h"
#include "main/bundle.h"
#include "main/status_file.h"
#include "main/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "profile/directory.h"
#include "protocol/payments/signed_action.h"
#include "protocol/values.h"
#include "replica/pool.h"

namespace veloran::app {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view stop_word = "STOP";


std::string join(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

// Whether `inner` is `outer` or lies below it, by whole path components: "/a/bc" is
// not inside "/a/b".
bool inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compares names only and resolves no links, so both paths must already be real paths, as
  // connect makes them. "/a/b/c" against "/a/b" matches "/", "a" and "b" and is inside; equal
  // paths count as inside too.
  auto in = inner.begin();
  for (const std::filesystem::path& component : outer) {
    if (component.empty()) continue;  // the empty name after a trailing "/"
    if (in == inner.end() || *in != component) return false;
    ++in;
  }
  return true;
}

// Turns whole coins into ledger units. Without an amount the minimum is taken, which passes the
// last test exactly.
Result<std::uint64_t> stake_units(const std::optional<std::int64_t>& amount) {
  const std::int64_t coins = amount.value_or(static_cast<std::int64_t>(min_join_coins));
  // Must come before the cast, which would turn a negative number into a huge positive one.
  if (coins < 0) return fail("amount");
  std::uint64_t units = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(coins), coin, &units)) return fail("amount");
  if (units < min_join_coins * coin) return fail("minimum 100000");
  return units;
}

// --rejoin becomes "join", the word that check_operation and carry_operation work with. The parser
// admits at most one of the three flags, so the order of the tests does not matter.
std::optional<std::string> operation_of(const Args& args) {
  if (args.exit) return "exit";
  if (args.withdraw) return "withdraw";
  if (args.rejoin) return "join";
  return std::nullopt;
}

// First start: a network folder and a fresh profile with two new keys, owner first.
Status create_profile(const std::string& network_folder, const std::string& node_dir, const json::Value& genesis) {
  VL_TRY(profile::private_dir(network_folder, true));
  VL_ASSIGN(const crypto::SharedKey owner, crypto::Key::generate());
  VL_ASSIGN(const crypto::SharedKey identity, crypto::Key::generate());
  return profile::create_node(node_dir, genesis, *owner, identity, nullptr);
}

// Stop files. A file that cannot be examined or read counts as absent.

bool holds_stop(const std::string& path, const platform::FileStatus& status) {
  // The size is compared before anything is read, so a large file costs nothing. It must match
  // exactly: "STOP" with a line break after it has five bytes and does not count.
  if (status.type != platform::FileType::regular || status.size != stop_word.size()) return false;
  const Result<std::string> content = platform::read_file(path, stop_word.size());
  return content.ok() && *content == stop_word;
}

// The wallet's: a regular file holding exactly "STOP".
bool wallet_stop_asked(const std::string& path) {
  const Result<platform::FileStatus> status = platform::file_status(path);
  return status.ok() && holds_stop(path, *status);
}

// The service's: as the wallet's, and written since the start and within the last
// 180 seconds (a time in the future does not count).
bool stop_request_asked(const std::string& path, std::uint64_t started, std::uint64_t now) {
  const Result<platform::FileStatus> status = platform::file_status(path);
  // A negative time is refused before the cast to unsigned, where it would look like a far future.
  if (!status.ok() || status->modified < 0) return false;
  const auto modified = static_cast<std::uint64_t>(status->modified);
  // The test for a future time stands before the subtraction, which would otherwise wrap. With a
  // limit of 180, a start at 1000 and now at 1300, a file from 1150 counts, one from 1100 is too
  // old and one from 990 precedes the start.
  if (modified < started || modified > now || now - modified > stop_request_age) return false;
  return holds_stop(path, *status);
}

// The data directory's: anything of that name (links followed) modified since the start.
bool data_stop_asked(const std::string& path, std::uint64_t started) {
  // Neither content nor type matters here, and the file is left in place; its time alone keeps it
  // from stopping a run that starts later.
  const Result<platform::FileStatus> status = platform::file_status(path, true);
  return status.ok() && status->modified >= 0 && static_cast<std::uint64_t>(status->modified) >= started;
}

// The node's part in the network: its name in "wallet-status.json" and its console label.
struct Role {
  std::string_view name;
  std::string_view label;
};

Role role_of(const protocol::State& state, const std::string& identity) {
  if (state.validators.contains(identity)) return {"active", "В составе"};
  if (state.candidates.contains(identity)) return {"pending", "Залог принят, ожидаю активации"};
  return {"observer", "Наблюдатель"};
}

// A fresh temporary name per write: "<folder>/.<stem>-<process>-<random>.tmp".
Result<std::string> temporary_name(const std::string& folder, std::string_view stem, std::uint64_t process) {
  std::uint64_t random = 0;
  VL_TRY(platform::fill_random(reinterpret_cast<char*>(&random), sizeof random));
  return join(folder, "." + std::string(stem) + "-" + std::to_string(process) + "-" + std::to_string(random) + ".tmp");
}

Status write_into(const std::string& folder, std::string_view stem, std::string_view name, std::uint64_t process,
                  const json::Value& value) {
  VL_ASSIGN(const std::string temporary, temporary_name(folder, stem, process));
  return write_status(temporary, join(folder, name), value);
}

// Whether the ledger lets this node's owner ask for the operation now; the refusal
// otherwise.
Status check_operation(const protocol::State& state, const std::string& operation, const std::string& identity,
                       const std::string& owner, std::uint64_t balance, std::uint64_t amount, std::uint64_t now) {
  // Validators and candidates are looked up by the node's identity, exiting deposits by the
  // owner's address.
  const protocol::Validator* validator = state.validators.find(identity);
  const protocol::admission::Candidate* candidate = state.candidates.find(identity);
  const protocol::Exiting* exiting = state.exiting.find(owner);
  if (operation == "exit") {
    const bool ours = validator != nullptr && validator->owner == owner;
    // An active validator may leave only while others keep some weight: with a total of 300 and a
    // stake of 100 it may, with 100 and 100 it is the last one and may not.
    const bool others_remain = ours && state.weight() > validator->stake;
    // A deposit not yet active can be taken back as well, but only once staking is enabled. Either
    // condition is enough for "exit".
    const bool own_deposit = state.staking_enabled() && candidate != nullptr && candidate->owner == owner;
    if (!others_remain && !own_deposit) return fail("Для этого залога используйте кошелёк владельца");
    return {};
  }
  if (operation == "withdraw") {
    // Having no exiting deposit gives the same refusal as one still locked; at the very moment of
    // `until` the withdrawal is allowed.
    if (exiting == nullptr || now < exiting->until) return fail("locked");
    return {};
  }
  // What remains is "join". It is refused while the identity is active or waiting, then while an
  // older deposit is still exiting, and last if the balance is below the amount; an equal balance
  // suffices.
  if (validator != nullptr || candidate != nullptr) return fail("Заявка на активацию уже подана или валидатор активен");
  if (exiting != nullptr) return fail("Сначала получите разблокированный залог через WITHDRAW");
  if (balance < amount) return fail("Недостаточно ZT для повторного входа");
  return {};
}

}  // namespace

// A file that does not exist gives an empty list, while one that cannot be read is an error.
Result<std::vector<std::string>> lines(const std::string& path) {
  VL_ASSIGN(const bool present, platform::exists(path));
  if (!present) return std::vector<std::string>{};
  VL_ASSIGN(const std::string bytes, platform::read_file(path, max_configuration));
  if (bytes.size() > max_configuration) return fail("configuration");
  std::string_view text = bytes;
  while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  std::vector<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // The line is trimmed first, so an indented "#" also starts a comment. A "#" further along
    // stays part of the entry.
    if (!line.empty() && !line.starts_with('#')) found.emplace_back(line);
    // The last line may lack a line break. Without this exit end + 1 would wrap to 0, nothing
    // would be removed and the loop would never finish.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return found;
}

// Changes `settings` in place while it goes, so after an error they may be partly filled and must
// not be used.
Result<Connection> Client::connect(const std::string& install_dir, const Args& args, replica::Settings& settings,
                                   Clock clock) {
  VL_ASSIGN(const Bundle bundle, bundled(install_dir));
  std::string data;
  if (args.data) {
    data = *args.data;
  } else {
    VL_ASSIGN(const std::string home, platform::local_app_data());
    data = join(home, "Veloran");
  }
  VL_TRY(profile::private_dir(data, true));
  VL_ASSIGN(const std::string real_data, platform::real_path(data));
  VL_ASSIGN(const std::string real_install, platform::real_path(install_dir));
  // Both paths are resolved by now, so a data folder that reaches the installation through a link
  // is refused too.
  if (inside(real_data, real_install)) return fail("profile must be outside installation");
  // Only the first 24 digits of the identifier name the folder; Profile::open below receives the
  // whole identifier.
  const std::string network_folder = join(join(data, "Fernhold"), bundle.id.substr(0, 24));
  const std::string node_dir = join(network_folder, "1");

  Client client;
  client.operation = operation_of(args);
  VL_ASSIGN(client.amount, stake_units(args.amount));
  // The mere presence of the file switches introductions off; its content is not read.
  VL_ASSIGN(const bool quiet, platform::exists(join(install_dir, "no-introductions")));
  settings.introductions = !quiet;
  VL_ASSIGN(const std::vector<std::string> peers, lines(join(install_dir, "peers.txt")));
  settings.seeds.insert(settings.seeds.end(), peers.begin(), peers.end());
  VL_ASSIGN(client.gateway, gateway_id(bundle.description));
  // An address already in the settings wins, and advertise.txt is then not even looked at. More
  // than one entry in the file is an error, since only one can be used.
  if (!settings.advertise) {
    VL_ASSIGN(const std::vector<std::string> advertised, lines(join(install_dir, "advertise.txt")));
    if (advertised.size() > 1) return fail("advertise");
    if (!advertised.empty()) settings.advertise = advertised.front();
  }

  VL_ASSIGN(const bool known, platform::exists(node_dir));
  if (!known) {
    // An owner operation signs with the stored owner key. Freshly made keys would have no deposit
    // to act on, so no profile is created for it.
    if (client.operation) return fail("missing identity");
    if (args.server) {
      // With this marker in place a server whose profile is gone fails to start and does not come
      // up under a new identity.
      VL_ASSIGN(const bool required, platform::exists(join(install_dir, "profile.required")));
      if (required) return fail("missing identity");
    }
    VL_TRY(create_profile(network_folder, node_dir, bundle.description));
  }
  VL_ASSIGN(profile::Profile opened, profile::Profile::open(node_dir, bundle.id));
  // The wallet status holds the pairing code: nobody else may even list the folder,
  // whoever made it and however it was copied here. Only once the profile opened, so
  // a refused one stays as it was.
  VL_TRY(platform::restrict_directory(opened.dir));

  client.process = platform::process_id();
  // Set to the present, so that the first tick writes the status at once.
  client.next_tick = clock.instant();
  // Left by an earlier process with this identifier, it would stop this one at once.
  VL_TRY(platform::remove_file(join(opened.dir, "wallet-stop-" + std::to_string(client.process))));
  // Stop requests written before this moment belong to an earlier run and are ignored.
  client.started = clock.now();
  if (args.server) client.stop_request = join(install_dir, "stop.request");
  client.data = std::move(data);
  client.wallet_mode = args.wallet_mode;
  client.console = platform::output_is_console();
  // Moved last, because next_tick and started above still read the clock.
  client.clock = std::move(clock);
  return Connection{std::move(opened), std::move(client)};
}

// The next update is counted from the entry into this tick, so the time update takes is part of
// the interval. Updates missed by a late tick are dropped, not made up for.
Result<bool> Client::tick(replica::Node& node) {
  const Instant entered = clock.instant();
  if (entered >= next_tick) {
    VL_ASSIGN(const bool stop, update(node));
    if (stop) return true;
    next_tick = entered + status_every;
  }
  return carry_operation(node);
}

// Returns true when a stop was asked for. That is decided before anything is written, so the
// status files then keep their last content.
Result<bool> Client::update(replica::Node& node) {
  const std::string& node_dir = node.profile.dir;
  const std::uint64_t now = clock.now();
  // No code while an owner operation runs: it must not be paired away meanwhile.
  std::optional<crypto::Secret> code;
  if (!operation) {
    VL_ASSIGN(code, node.pairing_code(gateway));
  }
  if (wallet_mode) {
    // The process number in the name addresses the request to this process alone, and the file is
    // removed so that it works once.
    const std::string wallet_stop = join(node_dir, "wallet-stop-" + std::to_string(process));
    if (wallet_stop_asked(wallet_stop)) {
      VL_TRY(platform::remove_file(wallet_stop));
      return true;
    }
  }
  if (stop_request && stop_request_asked(*stop_request, started, now)) return true;
  if (data_stop_asked(join(data, "STOP"), started)) return true;

  const std::string& identity = node.profile.identity->address();
  const Role role = role_of(node.state, identity);
  const std::size_t peers = node.mesh.peers().size();
  const std::size_t ready = node.ready_peers().size();
  // Written in every mode. The code is null while there is none, which includes the whole course
  // of an owner operation.
  const json::Value wallet_status = json::Object{{"chain", node.state.chain},
                                                 {"code", code ? json::Value(code->view()) : json::Value()},
                                                 {"height", node.state.height},
                                                 {"id", identity},
                                                 {"peers", peers},
                                                 {"pid", process},
                                                 {"role", role.name},
                                                 {"synced", ready},
                                                 {"timestamp", now},
                                                 {"wallet_mode", wallet_mode}};
  VL_TRY(write_into(node_dir, "wallet", "wallet-status.json", process, wallet_status));

  json::Value local = node.local_status();
  // In wallet mode nothing is printed here, so the pairing code reaches the wallet only through
  // the status file.
  if (!wallet_mode) {
    const json::Value* vote = local.find("last_vote");
    print(std::string(role.label) + " · блок " + std::to_string(node.state.height) + " · связей " +
          std::to_string(peers) + " · на общей вершине " + std::to_string(ready) + " · голос COMMIT " +
          (vote != nullptr ? canonical(*vote) : std::string("null")) + "\n");
    show_code(code);
  }
  if (std::optional<json::Value> entry = node.state.admission_entry(identity)) {
    local.as_object()->set("pending", std::move(*entry));
  }
  VL_TRY(write_into(data, "status", "status.json", process, local));
  return false;
}

// Prints a code once, not at every update. What is remembered is a digest, so no plain copy of the
// code stays in the Client. When the code goes away the memory is cleared, and the next one is
// shown even if it is the same.
void Client::show_code(const std::optional<crypto::Secret>& code) {
  if (!code) {
    shown_code.reset();
    return;
  }
  std::string shown = digest("pair", json::Value(code->view()));
  if (shown_code == shown) return;
  // Only a person at a terminal may see it; a log file must never hold it.
  if (console) {
    print("Код привязки для вкладки «Валидатор» (10 минут, никому не передавайте): " + std::string(code->view()) +
          "\n");
  }
  shown_code = std::move(shown);
}

// Works in two stages: until something is sent it waits for a ready peer, checks and sends;
// afterwards it only watches the ledger. An owner without an account counts as balance 0 and nonce
// 0.
Result<bool> Client::carry_operation(replica::Node& node) {
  const protocol::State& state = node.state;
  const std::string& owner = node.profile.owner->address();
  const protocol::Account* account = state.accounts.find(owner);
  const std::uint64_t balance = account != nullptr ? account->balance : 0;
  const std::uint64_t nonce = account != nullptr ? account->nonce : 0;
  if (submitted) {
    // The scan must precede the nonce test. Otherwise the nonce could have risen through a block
    // not yet looked at, and an operation that went through would be reported as not applied.
    VL_TRY(scan_blocks(node));
    // submitted is the nonce before sending. Sent at 7, the action carries 8, and the wait lasts
    // while the ledger still shows 7.
    if (nonce <= *submitted) return false;
    // Another operation of the same owner may have taken the nonce while ours was
    // refused: only a block that carried ours confirms it.
    if (!carried) return fail("owner operation not applied");
    print("Операция владельца подтверждена.\n");
    return true;
  }
  if (!operation || node.ready_peers().empty()) return false;
  const std::string& identity = node.profile.identity->address();
  VL_TRY(check_operation(state, *operation, identity, owner, balance, amount, clock.now()));
  const bool join = *operation == "join";
  // Only a join takes the identity key and an amount along; "exit" and "withdraw" pass neither.
  VL_ASSIGN(const json::Value action,
            protocol::payments::signed_action(state.chain, *node.profile.owner, nonce + 1, *operation,
                                              join ? node.profile.identity.get() : nullptr,
                                              join ? std::optional<std::uint64_t>(amount) : std::nullopt,
                                              std::nullopt));
  VL_TRY(node.enqueue(action));
  // Set only after enqueue succeeded, since this value is what moves later ticks to the watching
  // stage.
  submitted = nonce;
  sent_id = replica::transaction_id(action);
  scanned = state.height;
  print("Заявка отправлена узлам.\n");
  return false;
}

// Looks at each new block once, until one holds the action sent. Sent at height 40 with the ledger
// now at 43, it reads 41, 42 and 43, stopping early on a match. A failed read leaves `scanned` on
// the last block examined.
Status Client::scan_blocks(replica::Node& node) {
  while (!carried && scanned < node.state.height) {
    VL_ASSIGN(const json::Value record, node.record(scanned + 1));
    const json::Value& action = protocol::member_or_null(protocol::member_or_null(record, "block"), "action");
    carried = replica::transaction_id(action) == sent_id;
    ++scanned;
  }
  return {};
}

}  // namespace veloran::app
