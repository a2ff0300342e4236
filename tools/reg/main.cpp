#include <iostream>
#include <string>
#include <vector>

#include "platform/elevated/become_roots_user.h"
#include "tools/reg/reg_command.h"

int main(int argc, char** argv) {
  // Run through sudo in a root another user may change, it becomes that
  // user before it opens anything there: a link planted there changes
  // nothing outside the root.
  if (const std::string why = platform::become_roots_user::BecomeRootsUser(); !why.empty()) {
    std::cerr << "ERROR: " << why << ".\n";
    return 111;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return reg_tool::RunReg(args, std::cin, std::cout, std::cerr);
}
