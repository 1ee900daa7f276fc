/*
 * Runs a set of node processes and judges them by their standard output and the SQLite files they
 * leave behind. Output passes from read, stop, finish or alive into take, which cuts it into
 * lines, and on to take_line, which checks each line and updates the current Life, the member's
 * printed height and the agreed_ map shared by the nodes. Stopping or finishing a process also
 * adds its signed messages to signatures_. check_ledgers relies on both maps being filled, so it
 * belongs at the end of a scenario.
 */
#include "network/network.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/sqlite.h"
#include "network/cluster.h"
#include "peers/support.h"
#include "platform/files.h"
#include "wire/record.h"

namespace veloran::app::network {

namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::commit_line;
using testing::Finished;

// Group 2 is the height a life starts from. The whole line has to match, so trailing text is
// refused.
const std::regex banner_line("Veloran Ostrel · Tarnwell v10 · ZT-mesh-v([1-9]|10) · блок ([0-9]+) · [0-9a-f]{16}");
const std::regex console_line(
    "(В составе|Залог принят, ожидаю активации|Наблюдатель) · блок [0-9]+ · связей [0-9]+ · на общей вершине "
    "[0-9]+ · голос COMMIT .+");
// An owner operation: the exit's question before the banner, then what the client says
// of the operation.
constexpr std::string_view exit_question = "Залог будет заблокирован на 14 суток. Для выхода введите EXIT.";
constexpr std::string_view operation_lines[] = {"Заявка отправлена узлам.", "Операция владельца подтверждена."};
// The order matters: take_line expects these lines one by one straight after a client's banner,
// using Life::owner_lines as the index.
constexpr std::string_view owner_lines[] = {
    "Для внесения залога или привязки откройте вкладку «Валидатор» в кошельке.",
    "При длительной неактивности залог может уменьшиться. Для временной остановки нажмите Ctrl+C.",
};

}  // namespace

std::pair<int, std::string> request(const std::string& socket_path, const std::string& route,
                                    const std::optional<std::string>& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, and the copy below stops one byte short of the array, so the path stays terminated.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  // The limit applies to each recv, not to the whole reply. When it runs out, recv fails and the
  // loop below ends with what has arrived so far.
  const timeval patience{90, 0};  // a parked payment is answered within 70 s
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string reply;
  // A failed connection leaves the reply empty, which comes back as status 0 with an empty body.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        body ? "POST " + route + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body->size()) + "\r\n\r\n" + *body
             : "GET " + route + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
      // Without MSG_NOSIGNAL, a node that closed its end would raise SIGPIPE and end the test
      // process. A failed send only stops the sending, so a reply already on its way is still
      // read.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    // The reply is read until the node closes the connection, not by its length, which is why both
    // requests ask for Connection: close.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {0, reply};
  // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200. The
  // body starts after the four characters of the blank line.
  return {std::stoi(reply.substr(9, 3)), reply.substr(head_end + 4)};
}

std::string big_endian(std::uint64_t value) {
  std::string bytes(8, '\0');
  // Filled from the last byte backwards: 258 becomes six zero bytes, then 1, then 2.
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
  return bytes;
}

std::string Wallet::claim(const std::string& chain) const {
  // The chain is signed but not sent, so the claim verifies only for a receiver that puts the same
  // chain into the signed bytes. The zero byte is built as a string of length one because a
  // literal "\0" would append nothing.
  const std::string signed_bytes = "ZT/pilot/claim/v1" + std::string(1, '\0') + *from_hex(chain) + key->public_key();
  return key->public_key() + *key->sign(signed_bytes);
}

std::string Wallet::transfer_to(const std::string& chain, const std::string& recipient, std::uint64_t amount,
                                std::uint64_t nonce) const {
  const std::string record =
      *from_hex(chain) + *from_hex(recipient) + big_endian(amount) + big_endian(nonce) + key->public_key();
  // The prefix and its zero byte are covered by the signature but are not part of the posted
  // bytes, which are the record followed by the signature.
  return record + *key->sign("ZT/tx/v3" + std::string(1, '\0') + record);
}

// Looks at the latest life only. A member just restarted therefore counts as 0 until its banner is
// read, while its printed field keeps the old height.
std::uint64_t Member::height() const {
  if (lives.empty()) return 0;
  const Life& life = lives.back();
  if (!life.commits.empty()) return life.commits.back().height;
  return life.banner.value_or(0);
}

Network::Network(veloran::testing::TempDir& dir, Layout layout) : layout_(std::move(layout)) {
  chain = testing::bootstrap(dir.file("net"), layout_.members);
  api_socket = dir.file("api/0.sock");
  members_.resize(layout_.members + layout_.newcomers);
  // Newcomers are numbered after the genesis members: with 4 members and 2 newcomers they are 4
  // and 5. No profile is created here, only the path where it is expected.
  for (std::size_t i = layout_.members; i < members_.size(); ++i) {
    Member& member = members_[i];
    member.index = i;
    member.client = true;
    member.data = dir.file("newcomer-" + std::to_string(i));
    member.dir = member.data + "/Fernhold/" + chain.substr(0, 24) + "/1";
    member.arguments = testing::member_arguments(i, layout_.members);
    member.arguments.insert(member.arguments.end(), {"--config", dir.file("net"), "--data", member.data});
  }
  for (std::size_t i = 0; i < layout_.members; ++i) {
    Member& member = members_[i];
    member.index = i;
    member.dir = dir.file("net/" + std::to_string(i));
    member.arguments = testing::member_arguments(i, layout_.members);
    // An empty optional equals no index, so without a client every genesis member takes the node
    // branch.
    if (layout_.client == i) {
      // Where the console client looks for the profile of this network.
      member.client = true;
      member.data = dir.file("data");
      const std::string folder = member.data + "/Fernhold/" + chain.substr(0, 24);
      EXPECT_TRUE(platform::create_directory(folder, true).ok());
      const std::string moved = folder + "/1";
      // The rename needs the parent folder to exist, hence the directory made above. Moving rather
      // than copying leaves a single profile with this member's identity.
      std::filesystem::rename(member.dir, moved);
      member.dir = moved;
      member.arguments.insert(member.arguments.end(), {"--config", dir.file("net"), "--data", member.data});
    } else {
      member.arguments.insert(member.arguments.end(), {"--node", member.dir, "--pin", chain});
      member.arguments.insert(member.arguments.end(), layout_.flags.begin(), layout_.flags.end());
    }
    // Applies in either mode, so member 0 gets the API socket even when it is the client.
    if (i == 0) {
      member.arguments.insert(member.arguments.end(), {"--api-socket", api_socket});
      member.arguments.insert(member.arguments.end(), layout_.api_flags.begin(), layout_.api_flags.end());
    }
  }
}

std::string Network::endpoint(std::size_t i) const { return testing::member_endpoint(i); }

void Network::start(Member& member, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = member.arguments;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  member.child = std::make_unique<Child>(arguments);
  // Each process needs a fresh Life: take works on the last one, and its read offset has to begin
  // at 0 for the new output.
  member.lives.emplace_back();
}

void Network::read(std::chrono::milliseconds wait) {
  for (Member& member : members_) {
    if (member.child) take(member, member.child->output(wait));
  }
  // Called once per round, after the nodes' output is taken in. The callback should not call read,
  // until or pass, as these would call it again.
  if (idle) idle();
}

Finished Network::stop(Member& member, std::optional<int> signal_number) {
  if (signal_number) member.child->send(*signal_number);
  Finished finished = member.child->wait();
  // The child is dropped first, so that read skips this member from now on. Output not yet taken
  // is then parsed, and the journal is opened once its writer is gone.
  member.child.reset();
  take(member, finished.out);
  read_journal(member);
  return finished;
}

Finished Network::await(Member& member, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (siginfo_t info{}; Clock::now() < deadline; info = {}) {
    // WNOWAIT leaves the ended process to be reaped, so that stop can still collect its status.
    // With WNOHANG the call also returns 0 while the process runs, and only a nonzero si_pid tells
    // that it ended; info is cleared each turn for that reason.
    if (::waitid(P_PID, static_cast<id_t>(member.child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      return stop(member, std::nullopt);
    }
    read();
  }
  ADD_FAILURE() << "node " << member.index << " did not end within " << limit.count() << " s";
  return stop(member, SIGKILL);
}

Finished Network::finish(Member& member, std::string_view input) {
  Finished finished = member.child->finish(input);
  member.child.reset();
  take(member, finished.out);
  read_journal(member);
  return finished;
}

bool Network::until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    read();
    for (Member& member : members_) {
      // Checked before the condition, so a node that died makes the wait fail even if done would
      // hold.
      if (member.child && !alive(member)) return false;
    }
    // Tested before the deadline, so the condition gets at least one look even with a limit of
    // zero.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
  }
}

void Network::pass(std::chrono::milliseconds time) {
  const auto end = Clock::now() + time;
  while (Clock::now() < end) read();
}

std::uint64_t Network::lowest() const {
  std::uint64_t low = UINT64_MAX;
  // Members that are down count with their last life, and one never started counts as 0 and holds
  // the result there.
  for (const Member& member : members_) low = std::min(low, member.height());
  return low;
}

std::uint64_t Network::highest(std::size_t except) const {
  std::uint64_t high = 0;
  for (const Member& member : members_) {
    if (member.index != except) high = std::max(high, member.height());
  }
  return high;
}

std::string Network::heights() const {
  std::string text;
  for (const Member& member : members_) text += " " + std::to_string(member.height());
  return text;
}

std::chrono::seconds Network::bound_for(std::uint64_t heights) const {
  // Were the interval 2 and the timeout 3, ten heights would get 30 + 10 * (2 + 6) = 110 seconds.
  return std::chrono::seconds(30 + heights * (testing::interval + 2 * testing::timeout));
}

void Network::kill_and_restart(Member& victim, std::chrono::milliseconds down, std::uint64_t kill) {
  const Finished killed = stop(victim, SIGKILL);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  // Taken after stop, so it includes lines the node printed between the last read and the kill.
  const std::uint64_t last = victim.printed;
  // Down for a while, so that the others move on and it has heights to catch up.
  pass(down);
  start(victim);
  ASSERT_TRUE(until([&] { return victim.lives.back().banner.has_value(); }, 60s))
      << "node " << victim.index << " printed no banner after kill " << kill;
  EXPECT_GE(*victim.lives.back().banner, last);
  // Two heights of slack, because the others keep committing meanwhile: with the highest at 20,
  // reaching 18 is enough.
  ASSERT_TRUE(until([&] { return victim.height() + 2 >= highest(victim.index); }, 60s))
      << "node " << victim.index << " did not catch up after kill " << kill << ":" << heights();
}

void Network::check_ledgers(const RowCheck& each) {
  std::map<std::uint64_t, std::string> blocks;
  for (const Member& member : members_) {
    Result<sqlite::Database> ledger = sqlite::Database::open(member.dir + "/ledger.sqlite", "");
    ASSERT_TRUE(ledger.ok()) << ledger.error().render();
    Result<sqlite::Statement> rows = ledger->prepare("SELECT h,raw FROM blocks ORDER BY h");
    ASSERT_TRUE(rows.ok());
    std::uint64_t expected = 1;
    while (*rows->step()) {
      const auto height = static_cast<std::uint64_t>(*rows->integer(0));
      // Heights must run 1, 2, 3 without a gap.
      EXPECT_EQ(height, expected++) << "node " << member.index;
      const std::string raw = *rows->blob(1);
      Result<json::Value> record = wire::decode_record(raw, std::uint64_t{1} << 32);
      ASSERT_TRUE(record.ok()) << record.error().render();
      const std::string block = canonical(*record->find("block"));
      // The first member that holds a height sets the reference for the rest. Only the block is
      // compared, not the round or the votes around it.
      const auto [kept, fresh] = blocks.emplace(height, block);
      EXPECT_TRUE(fresh || kept->second == block) << "fork at height " << height << " on node " << member.index;
      const std::uint64_t round = *record->find("round")->as_u64();
      for (const char* kind : {"prepare", "commit"}) {
        for (const auto& [voter, signature] : *record->find(kind)->as_object()) {
          check_vote(voter, height, round, kind);
        }
      }
      if (each) each(member, height, raw, *record);
    }
    // The counter is one past the last row: a ledger of heights 1 to 7 leaves 8 and must match a
    // printed height of 7. A node still running could store more than was read, so stop the
    // members first.
    EXPECT_EQ(expected - 1, member.printed) << "node " << member.index << " stored what it printed";
  }
}

// A vote of a committed round that a journal held must name the committed block, whose
// tip the nodes printed.
void Network::check_vote(const std::string& voter, std::uint64_t height, std::uint64_t round,
                         const std::string& kind) {
  // A journal is filed under the height already reached, one below the height being voted on: a
  // vote for height 8 is found under 7.
  const auto found = signatures_.find({voter, height - 1, round, kind});
  if (found == signatures_.end()) return;
  const json::Value message = *veloran::loads(found->second, found->second.size());
  const json::Value* value = message.find("value");
  // A vote whose value is missing or not a string names no block, so it is neither compared nor
  // counted.
  if (value == nullptr || !value->is_string()) return;
  ++cross_checked_;
  EXPECT_EQ(value->as_string()->substr(0, 16), agreed_.at(height).tip)
      << voter.substr(0, 16) << " signed another block for height " << height << " round " << round;
}

// A node that ends by itself has failed: its error is on its error stream.
bool Network::alive(Member& member) {
  siginfo_t info{};
  // Still running if the call succeeds with si_pid 0. Otherwise the process is reaped below, its
  // remaining output taken in and a test failure recorded.
  if (::waitid(P_PID, static_cast<id_t>(member.child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == 0) {
    return true;
  }
  const Finished finished = member.child->wait();
  member.child.reset();
  take(member, finished.out);
  ADD_FAILURE() << "node " << member.index << " ended by itself with status " << finished.status << ": "
                << finished.err;
  return false;
}

void Network::take(Member& member, const std::string& out) {
  Life& life = member.lives.back();
  // The text is the life's whole output from its start, and life.read marks how far it was parsed.
  // With "ab\ncd", the line "ab" is taken and the offset becomes 3, while "cd" waits for its
  // newline.
  for (std::size_t end; (end = out.find('\n', life.read)) != std::string::npos; life.read = end + 1) {
    const std::string line = out.substr(life.read, end - life.read);
    take_line(member, life, line);
  }
}

void Network::take_line(Member& member, Life& life, const std::string& line) {
  std::smatch match;
  if (life.banner && member.client && life.owner_lines < std::size(owner_lines)) {
    EXPECT_EQ(line, owner_lines[life.owner_lines]) << "client line " << life.owner_lines << " after its banner";
    ++life.owner_lines;
    return;
  }
  if (life.banner && member.client && std::regex_match(line, match, console_line)) {
    ++life.consoles;
    life.role = match[1];
    return;
  }
  // The exit question counts only before the banner and the operation lines only after it. From a
  // member in node mode, either falls through to the checks below and fails.
  const bool operation_line = life.banner ? std::find(std::begin(operation_lines), std::end(operation_lines), line) !=
                                                std::end(operation_lines)
                                          : line == exit_question;
  if (member.client && operation_line) {
    life.notes.push_back(line);
    return;
  }
  if (!life.banner) {
    ASSERT_TRUE(std::regex_match(line, match, banner_line)) << "node " << member.index << " began with " << line;
    const std::uint64_t height = std::stoull(match[2]);
    // A killed node may have made its last block durable without printing it.
    EXPECT_GE(height, member.printed) << "node " << member.index << " went back";
    // After a printed height of 7, a new life may start at 7 or 8, but not at 6 or 9.
    EXPECT_LE(height, member.printed + 1) << "node " << member.index << " skipped heights";
    life.banner = height;
    member.printed = height;
    return;
  }
  ASSERT_TRUE(std::regex_match(line, match, commit_line)) << "node " << member.index << " printed " << line;
  Commit commit{std::stoull(match[3]), match[1], match[5], match[6], std::stoull(match[4])};
  EXPECT_EQ(commit.height, member.printed + 1) << "node " << member.index << " after " << member.printed;
  // Set even after a mismatch, so one gap is reported once and not again for each later line.
  member.printed = commit.height;
  // The first node to print a height sets the reference. The round is kept but left out of the
  // comparison.
  const auto [kept, fresh] = agreed_.emplace(commit.height, commit);
  EXPECT_TRUE(fresh || std::tie(kept->second.generation, kept->second.epoch, kept->second.tip) ==
                           std::tie(commit.generation, commit.epoch, commit.tip))
      << "node " << member.index << " disagrees at height " << commit.height << ": " << line;
  life.commits.push_back(std::move(commit));
}

// Each signed message of the node's checkpoint, by its slot; a slot seen before must
// hold the same message.
void Network::read_journal(const Member& member) {
  Result<sqlite::Database> journal = sqlite::Database::open(member.dir + "/rounds.sqlite", "");
  ASSERT_TRUE(journal.ok()) << journal.error().render();
  Result<sqlite::Statement> row = journal->prepare("SELECT body FROM checkpoint WHERE id=1");
  ASSERT_TRUE(row.ok() && row->row().ok());
  const std::string body = *row->blob(0);
  const Result<json::Value> checkpoint = veloran::loads(body, body.size());
  ASSERT_TRUE(checkpoint.ok());
  const std::string owner = *checkpoint->find("owner")->as_string();
  const std::uint64_t height = *checkpoint->find("height")->as_u64();
  // The pointers refer into checkpoint, which has to outlive this list.
  std::vector<std::pair<std::string, const json::Value*>> slots;
  for (const auto& [kind, message] : *checkpoint->find("signed")->as_object()) slots.emplace_back(kind, &message);
  if (const json::Value* recovery = checkpoint->find("recovery"); recovery && recovery->is_object()) {
    slots.emplace_back("recovery", recovery);
  }
  for (const auto& [kind, message] : slots) {
    const json::Value* round = message->find("round");
    // Messages without a round or a signature fill no slot and are skipped.
    if (round == nullptr || !round->as_u64() || message->find("signature") == nullptr) continue;
    json::Value unsigned_message = *message;
    // Removed from a copy, so that two messages count as the same when their content is equal,
    // whatever their signature bytes.
    unsigned_message.as_object()->erase("signature");
    const std::string text = canonical(unsigned_message);
    const auto [kept, fresh] = signatures_.emplace(Slot{owner, height, *round->as_u64(), kind}, text);
    EXPECT_TRUE(fresh || kept->second == text)
        << "node " << member.index << " signed two messages for " << kind << " at height " << height + 1
        << " round " << *round->as_u64();
  }
}

std::uint64_t kills(std::uint64_t fallback) {
  const char* text = std::getenv("VELORAN_NETWORK_KILLS");
  // A value that does not start with a number, or an empty one, gives 0 and not the fallback.
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

}  // namespace veloran::app::network
