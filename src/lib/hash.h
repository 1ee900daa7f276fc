// SHA3-512, SHA3-256 (FIPS 202) and SHA-256 (FIPS 180-4) through libcrypto.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace veloran {

using Sha3Digest = std::array<unsigned char, 64>;
using Digest256 = std::array<unsigned char, 32>;

// Digest of the concatenation of the parts, without joining them first.
Sha3Digest sha3_512(std::initializer_list<std::string_view> parts);
inline Sha3Digest sha3_512(std::string_view bytes) { return sha3_512({bytes}); }

// 128 lowercase hexadecimal digits of sha3_512.
std::string sha3_512_hex(std::initializer_list<std::string_view> parts);
inline std::string sha3_512_hex(std::string_view bytes) { return sha3_512_hex({bytes}); }

// LAN beacon digests.
Digest256 sha3_256(std::initializer_list<std::string_view> parts);

// Relay fingerprints.
Digest256 sha256(std::initializer_list<std::string_view> parts);
inline Digest256 sha256(std::string_view bytes) { return sha256({bytes}); }

// sha3_512 of bytes that arrive in pieces.
class Sha3Stream {
 public:
  Sha3Stream();
  ~Sha3Stream();
  Sha3Stream(const Sha3Stream&) = delete;
  Sha3Stream& operator=(const Sha3Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far, as 128 lowercase hexadecimal digits. Call
  // once; the stream takes no more bytes afterwards.
  std::string finish_hex();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace veloran
