/*
 * Runs the listener program as a child process and turns the lines it prints into JSON values. The
 * constructor consumes the first line as the sign of readiness, so Next and Take start at the
 * first message.
 */
#include "testing/sdk_listener.h"

namespace testing_support {

SdkListener::SdkListener(std::optional<std::string> only)
    : child_(StartTestChild(only ? std::vector<std::string>{"--only", *only} : std::vector<std::string>{},
                            std::filesystem::path(NUVAREL_BIN_DIR) / "sdk_listener")) {
  ready_ = child_ && child_->ReadLine() == "ready";
}

std::optional<nlohmann::json> SdkListener::Next(std::chrono::milliseconds timeout) {
  if (!ready_) return std::nullopt;
  const std::optional<std::string> line = child_->ReadLine(timeout);
  if (!line) return std::nullopt;
  // With exceptions off, text that is not JSON gives a discarded value, not nullopt, and Take
  // counts it.
  return nlohmann::json::parse(*line, nullptr, false);
}

std::vector<nlohmann::json> SdkListener::Take(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<nlohmann::json> out;
  while (out.size() < count) {
    // All the waits share one timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto next = Next(left);
    if (!next) break;
    out.push_back(std::move(*next));
  }
  return out;
}

}  // namespace testing_support
