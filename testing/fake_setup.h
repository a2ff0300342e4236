// The fake setup program (testing/fake_setup) for install tests. A component
// archive carries either the program itself as "Setup.exe" or, to stay
// small, FakeSetupStub(): a two-line script that starts the built program
// with the same arguments and names the folder it was unpacked into.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// build/bin/fake_setup.
std::filesystem::path FakeSetupPath();
// "#!/bin/sh" and an exec of FakeSetupPath() with FAKE_SETUP_SELF set to
// the script's own path.
std::string FakeSetupStub();

}  // namespace testing_support
