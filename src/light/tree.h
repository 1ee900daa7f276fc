// The account tree of one head: a hash tree over every account of the ledger state, in
// byte order of the account identifier, whose root the validators sign so that a wallet
// holding no ledger can check one account against their signatures.
//
// Digests (each `digest` of a domain and a JSON value), with n the number of accounts:
//   leaf i:           "account-leaf-v1" over [n, i, identifier, [balance, nonce, flag]]
//   node j of level L: "account-node-v1" over [n, L, j, left, right], right null for an
//                     odd last element (never copied up)
//   root:             "account-root-v1" over [n, top], top null when n = 0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/state.h"

namespace veloran::light {

struct Tree {
  // The tree of the state's accounts. The digests are worked out on the shared worker
  // pool (the calling thread takes part), so the state's accounts must not change
  // meanwhile.
  static Tree build(const protocol::State& state);

  // The bytes a validator signs as its vote for `root` at the state's head: the signing
  // message under "wallet-state-v1" of [chain, height, tip, epoch, root, reserve, voter].
  static std::string statement(std::string_view root, const protocol::State& state, std::string_view voter);

  // The digests that, with leaf `index`, rebuild the root: one per level below the top
  // where the node has a sibling, lowest level first.
  std::vector<std::string> siblings(std::size_t index) const;

  std::vector<std::string> addresses;            // leaf order
  std::vector<std::vector<std::string>> levels;  // level 0: the leaves; the last holds at most one
  std::string root;

  friend bool operator==(const Tree&, const Tree&) = default;
};

}  // namespace veloran::light
