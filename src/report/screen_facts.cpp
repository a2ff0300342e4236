#include "src/report/screen_facts.h"

#include <mutex>

namespace param {

namespace {

std::mutex& ScreenMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<ScreenFacts>& Screen() {
  static std::optional<ScreenFacts> screen;
  return screen;
}

}  // namespace

std::optional<ScreenFacts> CurrentScreenFacts() {
  std::lock_guard lock(ScreenMutex());
  return Screen();
}

void PublishScreenFacts(std::optional<ScreenFacts> facts) {
  std::lock_guard lock(ScreenMutex());
  Screen() = facts;
}

}  // namespace param
