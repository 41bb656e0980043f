#include <iostream>
#include <string>
#include <vector>

#include "helper/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return corvane::helper::dispatchCommand(args, std::cout, std::cerr);
}
