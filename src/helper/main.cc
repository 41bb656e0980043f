#include <iostream>
#include <string>
#include <vector>

#include "helper/dispatch.h"
#include "helper/platform.h"

int main(int argc, char** argv) {
  corvane::helper::UseBinaryStandardStreams();
  corvane::helper::IgnoreBrokenPipes();
  corvane::helper::RaiseOpenFilesLimit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return corvane::helper::dispatchCommand(args, std::cout, std::cerr);
}
