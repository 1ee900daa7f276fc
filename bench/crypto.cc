// Composite signatures and base64 against plain libcrypto doing the same work.
// verify: ours (SPKI shape check, key import and key check per call, both halves) against
// verifying both halves with keys decoded once. Goal: at least 0.95 times as fast.
// sign: ours against signing both halves with the same key handles. Goal: 0.95.
// base64: encoding and decoding a 54483-byte signature against EVP_EncodeBlock and
// EVP_DecodeBlock. Goal: at least as fast.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "crypto/base64.h"
#include "crypto/key.h"

namespace {

using namespace veloran;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Index 0 of both arrays is the ML-DSA half and index 1 the SLH-DSA half, the order in which the
// composite key and signature hold them. The baselines use these handles; our side goes through
// `key`.
struct Fixture {
  crypto::SharedKey key;
  std::string message;
  std::string signature;
  Pkey public_halves[2];
  Pkey private_halves[2];
};

// Only reinterprets the pointer, so the result is valid no longer than the string behind the view.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Made once and shared by the sign and verify benchmarks, which fetch it before their loops, so
// decoding the baseline's keys is never timed. Failures abort, as no benchmark state is at hand
// here to report them.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    Result<crypto::SharedKey> key = crypto::Key::generate();
    if (!key.ok()) std::abort();
    out.key = std::move(key).value();
    // The explicit length 19 keeps the NUL after the 18 visible characters, where a plain C string
    // would end before it. With 200 times 'v' the message is 219 bytes long.
    out.message = std::string("ZT/mesh/1/vote-v10\0", 19) + std::string(200, 'v');
    Result<std::string> signature = out.key->sign(out.message);
    if (!signature.ok()) std::abort();
    out.signature = std::move(signature).value();
    const std::string& composite = out.key->public_key();
    // Both views borrow from the public key held by out.key, which outlives their use here.
    const std::string_view spki[2] = {std::string_view(composite).substr(0, crypto::ml_dsa_public_size),
                                      std::string_view(composite).substr(crypto::ml_dsa_public_size)};
    for (int i = 0; i < 2; ++i) {
      // The d2i functions advance the pointer they are given past what they read, so they get a
      // separate cursor.
      const unsigned char* cursor = bytes_of(spki[i]);
      out.public_halves[i].reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki[i].size())));
      Result<crypto::Secret> der = out.key->export_der(i);
      if (!der.ok()) std::abort();
      cursor = bytes_of(der->view());
      // Finds the key type from the encoding itself, so one call serves both algorithms. The
      // cursor points into `der`, which must live until this returns.
      out.private_halves[i].reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der->size())));
      // A null handle means that decoding failed. Checking here lets the loops use the handles
      // without a test.
      if (!out.public_halves[i] || !out.private_halves[i]) std::abort();
    }
    return out;
  }();
  return f;
}

void verify_ours(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    if (!crypto::verify(f.key->public_key(), f.message, f.signature).ok()) {
      // Marking the run as failed does not leave this function, so the break has to end the loop.
      state.SkipWithError("verify failed");
      break;
    }
  }
}

void verify_baseline(benchmark::State& state) {
  const Fixture& f = fixture();
  // The split is worked out once, outside the timed loop; the views point into the shared fixture.
  const std::string_view halves[2] = {std::string_view(f.signature).substr(0, crypto::ml_dsa_signature_size),
                                      std::string_view(f.signature).substr(crypto::ml_dsa_signature_size)};
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // The && chain stops at the first failure, so a null context never reaches OpenSSL's init
      // call, and a failed init skips the check. Only a return of exactly 1 counts as success.
      // Freeing the context afterwards is right on all paths, since EVP_MD_CTX_free accepts null.
      const bool ok = ctx != nullptr &&
                      EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, f.public_halves[i].get(), nullptr) == 1 &&
                      EVP_DigestVerify(ctx, bytes_of(halves[i]), halves[i].size(), bytes_of(f.message), f.message.size()) == 1;
      EVP_MD_CTX_free(ctx);
      if (!ok) state.SkipWithError("verify failed");
    }
  }
}

void sign_ours(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    Result<std::string> signature = f.key->sign(f.message);
    if (!signature.ok()) {
      state.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(signature);
  }
}

void sign_baseline(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::size_t rooms[2] = {crypto::ml_dsa_signature_size, crypto::slh_dsa_signature_size};
  for (auto _ : state) {
    // One buffer takes both halves back to back; `out` moves on by rooms[i] after each.
    std::string signature(crypto::signature_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(signature.data());
    for (int i = 0; i < 2; ++i) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // On entry this tells EVP_DigestSign how much room there is, and on return it holds the
      // length written. The two must be equal, because the next half starts at a fixed offset.
      std::size_t produced = rooms[i];
      const bool ok = ctx != nullptr &&
                      EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, f.private_halves[i].get(), nullptr) == 1 &&
                      EVP_DigestSign(ctx, out, &produced, bytes_of(f.message), f.message.size()) == 1;
      EVP_MD_CTX_free(ctx);
      if (!ok || produced != rooms[i]) state.SkipWithError("sign failed");
      out += rooms[i];
    }
    benchmark::DoNotOptimize(signature);
  }
}

// The fixed seed gives the same bytes in each run and to both base64 benchmarks. Each character
// keeps the low 8 bits of one draw.
const std::string& random_signature_bytes() {
  static const std::string bytes = [] {
    std::mt19937 random(5);
    std::string out(crypto::signature_size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  }();
  return bytes;
}

void base64_ours(benchmark::State& state) {
  const std::string& bytes = random_signature_bytes();
  for (auto _ : state) {
    const std::string text = crypto::b64(bytes);
    Result<std::string> decoded = crypto::un64(text, bytes.size());
    if (!decoded.ok()) {
      state.SkipWithError("un64 failed");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  // Counts the raw bytes once per round trip, although each pass both encodes and decodes them.
  // The baseline counts in the same way, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void base64_baseline(benchmark::State& state) {
  const std::string& bytes = random_signature_bytes();
  for (auto _ : state) {
    std::string text(crypto::signature_text_size, '\0');
    // 54483 bytes are 18161 whole groups of three, giving 72644 characters without padding.
    // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes_of(bytes), static_cast<int>(bytes.size()));
    // EVP_DecodeBlock writes whole groups of three, padding included.
    std::string decoded(crypto::signature_size, '\0');
    // As the input divides evenly by three, the decoded length equals the signature size exactly.
    // The -1 returned for malformed text fails the same comparison.
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()), bytes_of(text), static_cast<int>(text.size())) !=
        static_cast<int>(crypto::signature_size)) {
      state.SkipWithError("EVP_DecodeBlock failed");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(verify_ours)->Name("verify/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(verify_baseline)->Name("verify/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(sign_ours)->Name("sign/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(sign_baseline)->Name("sign/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(base64_ours)->Name("base64/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(base64_baseline)->Name("base64/baseline")->Unit(benchmark::kMicrosecond);
