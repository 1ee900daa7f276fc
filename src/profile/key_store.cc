/*
 * Carries keys between memory and an encrypted file. Saving takes the two DER exports of each key
 * to hexadecimal, joins them into one JSON text, seals that with protect and writes the blob;
 * loading walks the same steps backwards, with checks on size and shape in between. PairReader and
 * serialise are the two ends of one text format, so a change to either has to suit the other.
 */
#include "profile/key_store.h"

#include <cstring>
#include <utility>

#include "crypto/secret.h"
#include "lib/hex.h"
#include "platform/files.h"
#include "profile/protect.h"

namespace veloran::profile {

namespace {

using crypto::Secret;

// Still hexadecimal text, not DER: `first` comes from export index 0 and `second` from index 1,
// the order in which from_der takes them back.
struct HexPair {
  Secret first;
  Secret second;
};

// Reads [["..",".."],...] with JSON white space between tokens, copying each string
// straight into a wiping buffer. The strings are hexadecimal texts, so an escape (or
// any character that is not printable ASCII) is refused here rather than decoded.
class PairReader {
 public:
  explicit PairReader(std::string_view text) : text_(text) {}

  // An empty array gives no pairs and is not an error here; load_keys compares the number. After a
  // comma another pair must follow, so [["aa","bb"],] fails at the next '['.
  Result<std::vector<HexPair>> read() {
    std::vector<HexPair> pairs;
    if (!take('[')) return malformed();
    if (!take(']')) {
      do {
        HexPair pair;
        if (!take('[') || !string(pair.first) || !take(',') || !string(pair.second) || !take(']')) {
          return malformed();
        }
        pairs.push_back(std::move(pair));
      } while (take(','));
      if (!take(']')) return malformed();
    }
    skip_space();
    // Only white space may follow the closing bracket, so text appended to a complete array is
    // refused.
    if (at_ != text_.size()) return malformed();
    return pairs;
  }

 private:
  static Error malformed() { return fail("key store JSON"); }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }

  // Moves past the character only on a match. A miss consumes white space at most, which lets
  // read() probe for ']' or ',' and carry on when it is absent.
  bool take(char expected) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != expected) return false;
    ++at_;
    return true;
  }

  // `out` is assigned only once the closing quote is found. A space inside the quotes passes here
  // and is left to the hexadecimal decoding.
  bool string(Secret& out) {
    if (!take('"')) return false;
    const std::size_t begin = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++at_;
    }
    if (at_ >= text_.size()) return false;
    out = Secret(text_.substr(begin, at_ - begin));
    ++at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

Result<Secret> hex_of_der(const crypto::Key& key, int index) {
  VL_ASSIGN(const Secret der, key.export_der(index));
  return Secret::adopt(to_hex(der.view()));
}

Result<Secret> der_of_hex(const Secret& hex) {
  VL_ASSIGN(std::string der, from_hex(hex.view()));
  return Secret::adopt(std::move(der));
}

// The compact JSON text of the pairs, built in one buffer of its final size.
Secret serialise(const std::vector<std::pair<Secret, Secret>>& pairs) {
  std::size_t size = 2 + (pairs.empty() ? 0 : pairs.size() - 1);  // brackets, commas between pairs
  // For one pair of 4 and 6 characters: 2 brackets, no comma, then 4 + 6 + 7, so 19 bytes. `put`
  // below checks no bounds, so this sum must match what it writes exactly.
  for (const auto& [first, second] : pairs) size += first.size() + second.size() + 7;  // [" "," "]
  Secret text(size);
  char* out = text.data();
  const auto put = [&out](std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  put("[");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) put(",");
    put("[\"");
    put(pairs[i].first.view());
    put("\",\"");
    put(pairs[i].second.view());
    put("\"]");
  }
  put("]");
  return text;
}

}  // namespace

// Exports, serialises and seals before touching the disk, so a failure in any of those steps
// leaves no file behind. The pointers are dereferenced unchecked and must not be null.
Status save_keys(const std::string& path, const std::vector<const crypto::Key*>& keys, bool sync_folder) {
  std::vector<std::pair<Secret, Secret>> pairs;
  pairs.reserve(keys.size());
  for (const crypto::Key* key : keys) {
    VL_ASSIGN(Secret first, hex_of_der(*key, 0));
    VL_ASSIGN(Secret second, hex_of_der(*key, 1));
    pairs.emplace_back(std::move(first), std::move(second));
  }
  const Secret text = serialise(pairs);
  VL_ASSIGN(const Secret blob, protect(text.view(), false));
  return platform::create_new(path, blob.view(), sync_folder);
}

Result<std::vector<crypto::SharedKey>> load_keys(const std::string& path, std::size_t count) {
  VL_ASSIGN(const platform::FileStatus status, platform::file_status(path));
  if (status.type != platform::FileType::regular) {
    return fail("key store").about(path + ": " + platform::why_untrusted(status, platform::FileType::regular, 0));
  }
  // Refused by its reported size before any of it is read; exactly max_key_store bytes still pass.
  if (status.size > max_key_store) {
    return fail("key store").about(path + ": length " + std::to_string(status.size) + ", over " +
                                   std::to_string(max_key_store));
  }
  VL_ASSIGN(std::string read, platform::read_file(path, max_key_store));
  const Secret file = Secret::adopt(std::move(read));
  // The file can change between the status call and the read, so the length is checked again on
  // the bytes in hand.
  if (file.size() > max_key_store) return fail("key store").about(path + ": grew while read");
  Result<Secret> unprotected = protect(file.view(), true);
  // Handled by hand rather than with VL_ASSIGN so that the path can be attached to the error.
  if (!unprotected.ok()) return std::move(unprotected).error().about(path);
  const Secret text = std::move(unprotected).value();
  VL_ASSIGN(const std::vector<HexPair> pairs, PairReader(text.view()).read());
  // Checked before any hexadecimal or DER is decoded, so a store with the wrong number of keys
  // reports that first.
  if (pairs.size() != count) return fail("key count");
  std::vector<crypto::SharedKey> keys;
  keys.reserve(pairs.size());
  for (const HexPair& pair : pairs) {
    VL_ASSIGN(const Secret first, der_of_hex(pair.first));
    VL_ASSIGN(const Secret second, der_of_hex(pair.second));
    VL_ASSIGN(crypto::SharedKey key, crypto::Key::from_der(first.view(), second.view()));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace veloran::profile
