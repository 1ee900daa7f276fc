/*
 * Builds the genesis document of a simulated network and turns it into a starting state under a
 * chosen protocol generation.
 */
#include "simulation/genesis.h"

#include "crypto/base64.h"
#include "lib/hash.h"

namespace veloran::simulation {

json::Value genesis_document(const crypto::Key& faucet, const std::vector<crypto::SharedKey>& owners,
                             const std::vector<crypto::SharedKey>& validators, std::uint64_t time) {
  json::Array founders;
  // Owners are matched by index, so there must be at least as many as validators; surplus ones are
  // ignored.
  for (std::size_t i = 0; i < validators.size(); ++i) {
    founders.push_back(json::Object{{"owner", crypto::b64(owners[i]->public_key())},
                                    {"validator", crypto::b64(validators[i]->public_key())},
                                    {"stake", founder_stake}});
  }
  return json::Object{{"protocol", "ZT-mesh-v2"},
                      {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
                      {"network", sha3_512_hex("simulated network")},
                      {"time", time},
                      {"reserve", 100 * founder_stake},
                      {"faucet", crypto::b64(faucet.public_key())},
                      {"founders", std::move(founders)}};
}

Result<protocol::State> genesis_state(const json::Value& document, protocol::Generation generation) {
  VL_ASSIGN(protocol::State state, protocol::State::from_genesis(document));
  // The document names ZT-mesh-v2 whatever the caller asks for, so the generation is replaced only
  // after from_genesis has read it.
  state.protocol = generation;
  return state;
}

}  // namespace veloran::simulation
