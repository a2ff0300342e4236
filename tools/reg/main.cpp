#include <iostream>
#include <string>
#include <vector>

#include "tools/reg/reg_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return reg_tool::RunReg(args, std::cin, std::cout, std::cerr);
}
