// Shapes of the account tree, its digests recomputed from JSON values, and the vote
// statement.
#include "light/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "light/states.h"

namespace veloran::light {
namespace {

using json::Array;
using json::Value;
using testing::account_json;
using testing::leaf_digest;
using testing::node_digest;
using testing::root_digest;
using veloran::testing::hex_id;

std::vector<std::string> leaves_of(const protocol::State& state) {
  std::vector<std::string> leaves;
  for (const auto& [address, account] : state.accounts) {
    leaves.push_back(leaf_digest(state.accounts.size(), leaves.size(), address, account_json(account)));
  }
  return leaves;
}

TEST(Tree, NoAccountsGiveOneEmptyLevelAndANullTop) {
  const Tree tree = Tree::build(protocol::State());
  EXPECT_TRUE(tree.addresses.empty());
  EXPECT_EQ(tree.levels, std::vector<std::vector<std::string>>{{}});
  EXPECT_EQ(tree.root, root_digest(0, nullptr));
}

TEST(Tree, OneAccountIsHashedIntoTheRootDirectly) {
  protocol::State state;
  state.accounts.set(hex_id('4'), protocol::Account{7, 1, true});
  const Tree tree = Tree::build(state);
  const std::string leaf = leaf_digest(1, 0, hex_id('4'), Array{7, 1, true});
  EXPECT_EQ(tree.addresses, std::vector<std::string>{hex_id('4')});
  EXPECT_EQ(tree.levels, std::vector<std::vector<std::string>>{{leaf}});
  EXPECT_EQ(tree.root, root_digest(1, leaf));
  EXPECT_TRUE(tree.siblings(0).empty());
}

TEST(Tree, FiveAccountsHashAnOddLastNodeWithNull) {
  protocol::State state;
  testing::add_accounts(state, 5);
  const Tree tree = Tree::build(state);
  const std::vector<std::string> l = leaves_of(state);
  const std::vector<std::string> one = {node_digest(5, 1, 0, l[0], l[1]), node_digest(5, 1, 1, l[2], l[3]),
                                        node_digest(5, 1, 2, l[4], nullptr)};
  const std::vector<std::string> two = {node_digest(5, 2, 0, one[0], one[1]), node_digest(5, 2, 1, one[2], nullptr)};
  const std::vector<std::string> three = {node_digest(5, 3, 0, two[0], two[1])};
  EXPECT_EQ(tree.levels, (std::vector<std::vector<std::string>>{l, one, two, three}));
  EXPECT_EQ(tree.root, root_digest(5, three[0]));

  std::vector<std::string> sorted;
  for (const auto& [address, account] : state.accounts) sorted.push_back(address);
  EXPECT_EQ(tree.addresses, sorted);
  // The last leaf has no sibling on level 0 or 1, only on level 2.
  EXPECT_EQ(tree.siblings(4), std::vector<std::string>{two[0]});
  EXPECT_EQ(tree.siblings(2), (std::vector<std::string>{l[3], one[0], two[1]}));
}

TEST(Tree, IdentifiersThatNeedEscapingAreHashedInTheirCanonicalForm) {
  // Never an address in a real ledger, but the digest must still be that of the value.
  protocol::State state;
  state.accounts.set("quote \" and backslash \\", protocol::Account{1, 0, false});
  state.accounts.set("caf\xc3\xa9 \x7f", protocol::Account{2, 0, false});
  state.accounts.set(std::string("\x01 control"), protocol::Account{3, 0, false});
  EXPECT_EQ(Tree::build(state).levels.front(), leaves_of(state));
}

TEST(Tree, StatementBindsTheRootToTheHeadAndTheVoter) {
  protocol::State state;
  state.chain = hex_id('c');
  state.height = 9;
  state.tip = hex_id('7');
  state.epoch = 4;
  state.reserve = 123;
  EXPECT_EQ(Tree::statement(hex_id('1'), state, hex_id('2')),
            message("wallet-state-v1", Array{hex_id('c'), 9, hex_id('7'), 4, hex_id('1'), 123, hex_id('2')}));
}

}  // namespace
}  // namespace veloran::light
