/*
 * Reads the two bundle files of an installation, makes sure they belong together, and derives the
 * gateway's identity or a self-test from them. gateway_of and offline_check both start with
 * bundled, so neither works on a bundle whose identifier and genesis document disagree.
 */
#include "main/bundle.h"

#include "crypto/address.h"
#include "crypto/key.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "main/text.h"
#include "platform/files.h"
#include "profile/profile.h"
#include "protocol/state.h"

namespace veloran::app {

namespace {

// The network.id file is 128 digits and perhaps a line break; anything much longer is
// no identifier, whatever it holds.
constexpr std::size_t max_id_file = 4096;

}  // namespace

Result<Bundle> bundled(const std::string& install_dir) {
  VL_ASSIGN(const std::string id_file, platform::read_file(install_dir + "/network.id", max_id_file));
  if (id_file.size() > max_id_file) return fail("identifier");
  const std::string_view id = trim(id_file);
  VL_TRY(identifier(id));
  VL_ASSIGN(const std::string description_file,
            platform::read_file(install_dir + "/network.public", profile::max_genesis));
  VL_ASSIGN(json::Value description, loads(description_file, profile::max_genesis));
  VL_ASSIGN(const protocol::State state, protocol::State::from_genesis(description));
  // Ties the two files together: the chain of the state built from the description must equal the
  // text of network.id.
  if (state.chain != id) return fail("network pin");
  // id is a view into id_file, which ends with this call, so the text is copied.
  return Bundle{std::string(id), std::move(description)};
}

// A missing member or a wrong type turns into a null pointer that the later steps pass on, so
// every gap ends in the one "gateway" error.
Result<std::string> gateway_id(const json::Value& description) {
  const json::Value* founders = description.find("founders");
  const json::Array* list = founders != nullptr ? founders->as_array() : nullptr;
  const json::Value* validator = list != nullptr && !list->empty() ? list->front().find("validator") : nullptr;
  const std::string* key = validator != nullptr ? validator->as_string() : nullptr;
  if (key == nullptr) return fail("gateway");
  return crypto::identity(*key);
}

Result<std::string> gateway_of(const std::string& install_dir, std::string_view pin) {
  VL_ASSIGN(const Bundle bundle, bundled(install_dir));
  if (bundle.id != pin) return fail("unknown network");
  return gateway_id(bundle.description);
}

Result<std::string> offline_check(const std::string& install_dir) {
  VL_ASSIGN(const Bundle bundle, bundled(install_dir));
  VL_ASSIGN(const crypto::SharedKey key, crypto::Key::generate());
  VL_ASSIGN(const std::string signature, key->sign(bundle.id));
  VL_TRY(crypto::verify(key->public_key(), bundle.id, signature));
  return "Veloran Ostrel v10 OK " + bundle.id;
}

}  // namespace veloran::app
