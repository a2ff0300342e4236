/*
 * Gives a test a temporary directory of its own, named by NUVAREL_ROOT for as long as the object
 * lives. The machine facts are reloaded after each change to the variable or to machine.json, so
 * they do not go stale.
 */
#include "testing/scoped_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "platform/machine/machine.h"

namespace testing_support {

ScopedRoot::ScopedRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nuvarel-root-XXXXXX";
  // mkdtemp replaces the X's in place, so path_ is taken from pattern afterwards.
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
  if (const char* prev = std::getenv("NUVAREL_ROOT")) {
    // Tells a variable that was set but empty from one that was unset.
    had_previous_ = true;
    previous_ = prev;
  }
  setenv("NUVAREL_ROOT", path_.c_str(), 1);
  platform::machine::Reload();
}

ScopedRoot::~ScopedRoot() {
  if (had_previous_) {
    setenv("NUVAREL_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("NUVAREL_ROOT");
  }
  platform::machine::Reload();
  const bool keep = std::getenv("NUVAREL_KEEP_ROOT") && ::testing::Test::HasFailure();
  if (!keep) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

void ScopedRoot::WriteMachineJson(const nlohmann::json& facts) const {
  WriteHostFile(path_ / "machine.json", facts.dump(2));
  platform::machine::Reload();
}

// A file that cannot be opened reads as empty.
std::string ReadHostFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace testing_support
