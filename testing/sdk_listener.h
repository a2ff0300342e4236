// The SDK stand-in testing/sdk_listener for tests: started in the test's
// root, it hears client type 20001 in both namespaces; each message comes
// back as the JSON line the program prints.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_child.h"

namespace testing_support {

class SdkListener {
 public:
  // Starts the program and waits until it listens; check ready(). With
  // `only`, it listens in that namespace alone ("Global" or "Local").
  explicit SdkListener(std::optional<std::string> only = std::nullopt);
  bool ready() const { return ready_; }

  // The next message, or none when the deadline passes first.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next `count` messages (fewer when the deadline passes).
  std::vector<nlohmann::json> Take(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::optional<TestChild> child_;
  bool ready_ = false;
};

}  // namespace testing_support
