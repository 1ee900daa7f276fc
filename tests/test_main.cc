// Every test program starts like the node program: libcrypto must not read a system
// configuration file, which could enable other providers and change key formats.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
