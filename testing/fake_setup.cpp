/*
 * Locates the built setup program and generates a script that launches it.
 */
#include "testing/fake_setup.h"

namespace testing_support {

std::filesystem::path FakeSetupPath() { return std::filesystem::path(NUVAREL_BIN_DIR) / "fake_setup"; }

std::string FakeSetupStub() {
  // exec keeps the shell's pid, so signals reach the program itself.
  return "#!/bin/sh\nFAKE_SETUP_SELF=\"$0\" exec '" + FakeSetupPath().string() + "' \"$@\"\n";
}

}  // namespace testing_support
