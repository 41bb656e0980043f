// The main of every test binary. As in the program's own main, OpenSSL gets
// no clean-up at exit: certificate checks may still be ending on background
// threads when the tests are done, and the clean-up would free the engine's
// state under them.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
