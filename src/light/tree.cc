#include "light/tree.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "lib/hash.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "lib/worker_pool.h"

namespace veloran::light {

namespace {

// The signing message of a value is a head naming the domain followed by the value's
// canonical text; the head is that of a null value without its text.
std::string message_head(std::string_view domain) {
  std::string head = message(domain, nullptr);
  head.resize(head.size() - canonical(nullptr).size());
  return head;
}

// Canonical JSON written straight into a buffer, for the few shapes the tree hashes:
// 100 000 accounts make 200 000 digests per head, and building a JSON value for each
// would cost as much as hashing it.
class Writer {
 public:
  Writer& open() {
    separate();
    text_.push_back('[');
    return *this;
  }
  Writer& close() {
    text_.push_back(']');
    return *this;
  }
  Writer& number(std::uint64_t value) {
    separate();
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    return *this;
  }
  Writer& boolean(bool value) {
    separate();
    text_.append(value ? "true" : "false");
    return *this;
  }
  Writer& null() {
    separate();
    text_.append("null");
    return *this;
  }
  // A text: as it is when it needs no escaping (identifiers always), else in its
  // canonical form.
  Writer& string(std::string_view value) {
    if (!plain(value)) {
      separate();
      text_.append(canonical(json::Value(value)));
      return *this;
    }
    return digest(value);
  }
  // A digest of this tree: lowercase hexadecimal, never escaped.
  Writer& digest(std::string_view hex) {
    separate();
    text_.push_back('"');
    text_.append(hex);
    text_.push_back('"');
    return *this;
  }
  void clear() { text_.clear(); }
  std::string_view view() const { return text_; }

 private:
  static bool plain(std::string_view value) {
    static constexpr auto escaped = [] {
      std::array<bool, 256> table{};
      for (std::size_t byte = 0; byte < table.size(); ++byte) {
        table[byte] = byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\';
      }
      return table;
    }();
    bool any = false;  // no early exit: one load and one or per byte
    for (const char c : value) any |= escaped[static_cast<unsigned char>(c)];
    return !any;
  }
  // A comma before every element but the first of its array.
  void separate() {
    if (!text_.empty() && text_.back() != '[') text_.push_back(',');
  }

  std::string text_;
};

std::string hashed(std::string_view head, const Writer& body) {
  const Sha3Digest d = sha3_512({head, body.view()});
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The digests of `count` elements under `head`, element i's value written by
// write(i, body); spread over the shared worker pool in runs, since a large ledger makes
// one head cost hundreds of thousands of digests.
template <class Write>
std::vector<std::string> digests(std::string_view head, std::size_t count, const Write& write) {
  constexpr std::size_t run = 512;
  std::vector<std::string> out(count);
  const Status done = WorkerPool::shared().run((count + run - 1) / run, [&](std::size_t first_run) -> Status {
    Writer body;
    for (std::size_t i = first_run * run; i < std::min(count, (first_run + 1) * run); ++i) {
      body.clear();
      write(i, body);
      out[i] = hashed(head, body);
    }
    return {};
  });
  (void)done;  // the tasks cannot fail
  return out;
}

}  // namespace

Tree Tree::build(const protocol::State& state) {
  static const std::string leaf_head = message_head("account-leaf-v1");
  static const std::string node_head = message_head("account-node-v1");
  static const std::string root_head = message_head("account-root-v1");

  const std::uint64_t n = state.accounts.size();
  std::vector<const std::pair<std::string, protocol::Account>*> entries;
  entries.reserve(n);
  for (const auto& entry : state.accounts) entries.push_back(&entry);

  Tree tree;
  tree.addresses.resize(n);
  tree.levels.push_back(digests(leaf_head, n, [&](std::size_t i, Writer& body) {
    const auto& [address, account] = *entries[i];
    tree.addresses[i] = address;
    body.open().number(n).number(i).string(address);
    body.open().number(account.balance).number(account.nonce).boolean(account.granted).close().close();
  }));

  while (tree.levels.back().size() >= 2) {
    const std::uint64_t level = tree.levels.size();
    const std::vector<std::string>& below = tree.levels.back();
    std::vector<std::string> nodes = digests(node_head, (below.size() + 1) / 2, [&](std::size_t j, Writer& body) {
      body.open().number(n).number(level).number(j).digest(below[2 * j]);
      if (2 * j + 1 < below.size()) {
        body.digest(below[2 * j + 1]);
      } else {
        body.null();
      }
      body.close();
    });
    tree.levels.push_back(std::move(nodes));
  }

  Writer body;
  body.open().number(n);
  if (tree.levels.back().empty()) {
    body.null();
  } else {
    body.digest(tree.levels.back().front());
  }
  body.close();
  tree.root = hashed(root_head, body);
  return tree;
}

std::string Tree::statement(std::string_view root, const protocol::State& state, std::string_view voter) {
  return message("wallet-state-v1",
                 json::Array{state.chain, state.height, state.tip, state.epoch, root, state.reserve, voter});
}

std::vector<std::string> Tree::siblings(std::size_t index) const {
  std::vector<std::string> out;
  for (std::size_t k = 0; k + 1 < levels.size(); ++k) {
    const std::size_t sibling = (index >> k) ^ 1;
    if (sibling < levels[k].size()) out.push_back(levels[k][sibling]);
  }
  return out;
}

}  // namespace veloran::light
