#include <iostream>
#include <string>
#include <vector>

#include "platform/root_owner.h"
#include "tools/reg/reg_command.h"

int main(int argc, char** argv) {
  // Run through sudo in another user's root, it works on the hives as that
  // user: a link planted there changes nothing outside the root.
  if (const std::string why = platform::root::TakeRootOwnersFileIdentity(); !why.empty()) {
    std::cerr << "ERROR: " << why << ".\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return reg_tool::RunReg(args, std::cin, std::cout, std::cerr);
}
