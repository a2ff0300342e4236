/*
 * Writes the settings as JSON, points the environment variable at the file, and puts the variable
 * back as it was on destruction. The file itself stays.
 */
#include "testing/web_api_server/scoped_deployment.h"

#include <stdlib.h>

#include <fstream>

namespace testing_support {

namespace {
constexpr const char* kVariable = "NUVAREL_DEPLOYMENT";
}

ScopedDeployment::ScopedDeployment(const std::filesystem::path& file, const nlohmann::json& settings) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << settings.dump(2);
  if (const char* prev = std::getenv(kVariable)) {
    had_previous_ = true;
    // Copied because setenv may invalidate the pointer from getenv.
    previous_ = prev;
  }
  setenv(kVariable, file.c_str(), 1);
}

ScopedDeployment::~ScopedDeployment() {
  if (had_previous_) {
    setenv(kVariable, previous_.c_str(), 1);
  } else {
    unsetenv(kVariable);
  }
}

}  // namespace testing_support
