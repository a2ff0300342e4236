// A virtual X display (Xvfb) for one test's lifetime, for tests of the
// clipboard. The clipboard tool leaves a child serving the copied text; the
// test process adopts such children (child subreaper) and reaps them when
// the display goes away.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N"; empty when Xvfb did not start within 20 s.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testing_support
