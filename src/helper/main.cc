#include <openssl/crypto.h>

#include <iostream>
#include <string>
#include <vector>

#include "helper/dispatch.h"
#include "helper/platform.h"

int main(int argc, char** argv) {
  // Certificate checks may still be running on background threads when main
  // returns; the engine's own clean-up at exit would free its state under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  corvane::helper::UseBinaryStandardStreams();
  corvane::helper::IgnoreBrokenPipes();
  corvane::helper::RaiseOpenFilesLimit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return corvane::helper::dispatchCommand(args, std::cout, std::cerr);
}
