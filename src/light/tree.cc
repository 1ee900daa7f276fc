#include "light/tree.h"

#include <charconv>
#include <cstdint>

#include "lib/hash.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/message.h"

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
  // Texts that need no escaping (identifiers and digests always) go in as they are.
  Writer& string(std::string_view value) {
    separate();
    if (plain(value)) {
      text_.push_back('"');
      text_.append(value);
      text_.push_back('"');
    } else {
      text_.append(canonical(json::Value(value)));
    }
    return *this;
  }
  void clear() { text_.clear(); }
  std::string_view view() const { return text_; }

 private:
  static bool plain(std::string_view value) {
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') return false;
    }
    return true;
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

}  // namespace

Tree Tree::build(const protocol::State& state) {
  static const std::string leaf_head = message_head("account-leaf-v1");
  static const std::string node_head = message_head("account-node-v1");
  static const std::string root_head = message_head("account-root-v1");

  Tree tree;
  const std::uint64_t n = state.accounts.size();
  tree.addresses.reserve(n);
  std::vector<std::string> leaves;
  leaves.reserve(n);
  Writer body;
  for (const auto& [address, account] : state.accounts) {
    body.clear();
    body.open().number(n).number(leaves.size()).string(address);
    body.open().number(account.balance).number(account.nonce).boolean(account.granted).close().close();
    leaves.push_back(hashed(leaf_head, body));
    tree.addresses.push_back(address);
  }
  tree.levels.push_back(std::move(leaves));

  while (tree.levels.back().size() >= 2) {
    const std::uint64_t level = tree.levels.size();
    const std::vector<std::string>& below = tree.levels.back();
    std::vector<std::string> nodes;
    nodes.reserve((below.size() + 1) / 2);
    for (std::size_t j = 0; 2 * j < below.size(); ++j) {
      body.clear();
      body.open().number(n).number(level).number(j).string(below[2 * j]);
      if (2 * j + 1 < below.size()) {
        body.string(below[2 * j + 1]);
      } else {
        body.null();
      }
      body.close();
      nodes.push_back(hashed(node_head, body));
    }
    tree.levels.push_back(std::move(nodes));
  }

  body.clear();
  body.open().number(n);
  if (tree.levels.back().empty()) {
    body.null();
  } else {
    body.string(tree.levels.back().front());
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
