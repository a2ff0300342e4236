// The reg command: reg.exe's QUERY, ADD and DELETE with its syntax and
// output layout, over the emulated registry of the current root
// (NUVAREL_ROOT). Arguments are UTF-8.
//
//   reg query KEY [/v NAME | /ve] [/s]
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//
// KEY starts with HKLM, HKCU, HKCR or their long names (any case).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace reg_tool {

// Runs one command; answers the exit code (0 success, 1 failure). Questions
// ("overwrite (Yes/No)?") are read from `in` when /f is not given.
int RunReg(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace reg_tool
