// The machine id: 16 bytes that identify the computer, the reporting SDK's
// device id. Made as the MD5 digest of the primary adapter's MAC text, the
// first disk's serial, model and revision (when a disk answers) and, for
// profiles upgraded from an earlier kind, the processor brand; kept stable
// across hardware changes by the profile (profile.h), which holds the id in
// use while enough of the facts still match.
//
// The facts are read under a root folder and the profile lives in a folder,
// both given (tests use fixture trees). Generate always gives an id: without
// a profile the id is made anew, and is the same at every run since it
// depends only on the machine.
#pragma once

#include <string>

#include "farsel_sdk/src/report/machine_id/profile.h"

namespace ZVMacID {

// MD5 (RFC 1321) of the text's bytes, and its 32 lower-case hexadecimal
// digits.
MachineId Md5(std::string_view text);
std::string Md5Hex(std::string_view text);

class CSeqIDGenerator {
 public:
  // fact_root: "/" for the real machine. profile_folder: empty for the SDK's
  // folder under the user's application data.
  explicit CSeqIDGenerator(std::string fact_root = "/", std::string profile_folder = {})
      : fact_root_(std::move(fact_root)), profile_folder_(std::move(profile_folder)) {}
  virtual ~CSeqIDGenerator() = default;

  // Puts the machine id into `id`; always true.
  bool Generate(MachineId& id);

 private:
  std::string fact_root_;
  std::string profile_folder_;
};

}  // namespace ZVMacID
