/*
 * Builds a complete test network in one new directory. Cheap limits on the member count come
 * first, then the directory, the keys and the genesis document. The protocol state derived from
 * that document must be accepted before any profile is written, and all profiles share that state
 * and the same canonical text. The directory is made early, so a later failure leaves it behind
 * and a retry needs another one.
 */
#include "profile/bootstrap.h"

#include <cstring>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/limits.h"
#include "lib/message.h"
#include "platform/files.h"
#include "platform/random.h"
#include "profile/directory.h"
#include "profile/profile.h"
#include "protocol/state.h"

namespace veloran::profile {

namespace {

constexpr std::string_view test_network_mark = "ZT-testnet:";
constexpr std::size_t network_name_bytes = 64;

// The key pairs of one founder, held until the profiles are written; the genesis carries only
// their public halves.
struct Member {
  crypto::SharedKey owner;
  crypto::SharedKey identity;
};

json::Value founder(const std::string& owner_key, const std::string& validator_key) {
  return json::Object{{"owner", owner_key}, {"stake", test_network_stake}, {"validator", validator_key}};
}

json::Value genesis_document(const std::string& network, std::uint64_t time, const std::string& faucet,
                             json::Array founders) {
  return json::Object{
      {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
      {"faucet", faucet},
      {"founders", std::move(founders)},
      {"network", network},
      {"protocol", "ZT-mesh-v2"},
      {"reserve", test_network_reserve},
      {"time", time},
  };
}

// The canonical length of the genesis of `count` members, from documents of one and two
// members with keys of the real text length: every founder element has the same length,
// so the text grows by the same amount with each member.
std::uint64_t genesis_length(std::uint64_t count, std::uint64_t time) {
  const std::string key(crypto::public_key_text_size, 'A');
  // Two hex digits per byte, the same length as the text from network_name.
  const std::string network(2 * network_name_bytes, '0');
  const std::uint64_t one = canonical(genesis_document(network, time, key, {founder(key, key)})).size();
  const std::uint64_t two = canonical(genesis_document(network, time, key, {founder(key, key), founder(key, key)})).size();
  // For three members this is one + 2 * (two - one). The count must be at least 1, or the
  // subtraction would wrap.
  return one + (count - 1) * (two - one);
}

Result<std::string> network_name() {
  std::string bytes(network_name_bytes, '\0');
  VL_TRY(platform::fill_random(bytes.data(), bytes.size()));
  // The mark overwrites the first 11 random bytes and leaves 53 random ones, so the name is
  // recognisable yet differs between networks.
  std::memcpy(bytes.data(), test_network_mark.data(), test_network_mark.size());
  return to_hex(bytes);
}

}  // namespace

Result<std::string> bootstrap(const std::string& dir, std::uint64_t count) {
  if (count == 0) return fail("empty committee");
  // Dividing the room left beside the reserve avoids count * stake, which could wrap around 64
  // bits for a huge count and pass the limit.
  if (count > (max_number - test_network_reserve) / test_network_stake) return fail("supply");
  const std::uint64_t time = now();
  if (genesis_length(count, time) > max_genesis) return fail("oversize");
  VL_TRY(private_dir(dir, false));

  VL_ASSIGN(const crypto::SharedKey funding, crypto::Key::generate());
  std::vector<Member> members;
  json::Array founders;
  members.reserve(count);
  founders.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    VL_ASSIGN(crypto::SharedKey owner, crypto::Key::generate());
    VL_ASSIGN(crypto::SharedKey identity, crypto::Key::generate());
    // The order of founders matches that of members, so profile "0" belongs to the first founder.
    founders.push_back(founder(crypto::b64(owner->public_key()), crypto::b64(identity->public_key())));
    members.push_back({std::move(owner), std::move(identity)});
  }
  VL_ASSIGN(const std::string network, network_name());
  const json::Value genesis = genesis_document(network, time, crypto::b64(funding->public_key()), std::move(founders));
  VL_ASSIGN(const protocol::State state, protocol::State::from_genesis(genesis));
  const std::string text = canonical(genesis);

  for (std::uint64_t i = 0; i < count; ++i) {
    const Member& member = members[i];
    VL_TRY(create_node(dir + "/" + std::to_string(i), state, text, *member.owner, member.identity,
                       i == 0 ? funding.get() : nullptr));
  }
  // The bundle comes last, so these files appear only once every member's profile has been made.
  VL_TRY(platform::create_new(dir + "/network.public", text));
  VL_TRY(platform::create_new(dir + "/network.id", state.chain));
  return state.chain;
}

}  // namespace veloran::profile
