/*
 * Hands each log line to one process-wide sink, or to standard error while none is set. The same
 * mutex covers replacing and calling the sink, so a sink must not log itself.
 */
#include "platform/ui/core/log.h"

#include <cstdio>
#include <mutex>

#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

struct Sink {
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
};

Sink& Get() {
  static Sink sink;
  return sink;
}

}  // namespace

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(Get().mutex);
  Get().sink = std::move(sink);
}

void Log(std::string_view line) {
  std::lock_guard lock(Get().mutex);
  if (Get().sink) {
    Get().sink(line);
  } else {
    std::fprintf(stderr, "[ui] %.*s\n", static_cast<int>(line.size()), line.data());
  }
}

}  // namespace platform::ui
