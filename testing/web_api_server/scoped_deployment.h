// Points the process's deployment settings at a test's own servers: writes a
// settings file and names it in NUVAREL_DEPLOYMENT while the object lives.
// The settings are read once per process, so make it before the first
// request of the test.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace testing_support {

class ScopedDeployment {
 public:
  ScopedDeployment(const std::filesystem::path& file, const nlohmann::json& settings);
  ~ScopedDeployment();
  ScopedDeployment(const ScopedDeployment&) = delete;
  ScopedDeployment& operator=(const ScopedDeployment&) = delete;

 private:
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace testing_support
