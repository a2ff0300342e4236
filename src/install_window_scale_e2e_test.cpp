// The install window on a desktop whose scale leaves less room than the
// window's size, end to end: the built program on the private 1280 x 1024 X
// server with GDK_SCALE=2 (640 x 512 logical pixels for a 664 x 480 window,
// 664 x 596 with the custom install card open), driven through the pointer
// (windowed_install_fixture.h).
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/windowed_install_fixture.h"

namespace {

using windowed_install::kDeadline;
using windowed_install::kInstallWindow;
using windowed_install::kMessageBox;
using windowed_install::WindowedInstallTest;

// The screen of testing/xvfb.h.
constexpr window_driver::Box kScreen{0, 0, 1280, 1024};

::testing::AssertionResult OnTheScreen(const window_driver::ShownWindow& window) {
  const window_driver::Box& f = window.frame;
  if (f.width() > 0 && f.height() > 0 && f.left >= kScreen.left && f.top >= kScreen.top && f.right <= kScreen.right &&
      f.bottom <= kScreen.bottom) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << window.window_class << " at [" << f.left << ", " << f.top << ", " << f.right
                                       << ", " << f.bottom << "] leaves the 1280 x 1024 screen";
}

class InstallWindowScale : public WindowedInstallTest {
 protected:
  void TearDown() override {
    ::unsetenv("GDK_SCALE");
    WindowedInstallTest::TearDown();
  }
};

// At a scale of 2 every card of the window and its quit box lie inside the
// screen, so the caption and the close button are there to use: the close
// button brings the quit box, whose confirm ends the run.
TEST_F(InstallWindowScale, AtScaleTwoTheWindowAndItsBoxStayOnTheScreen) {
  StartBackend();
  ::setenv("GDK_SCALE", "2", 1);
  const int pid = StartInstaller({"--mode=0"});
  ::unsetenv("GDK_SCALE");

  const auto start = WaitForControl(pid, kInstallWindow, "expand_btn", /*enabled=*/true);
  EXPECT_TRUE(OnTheScreen(start)) << Describe(pid);
  Shot(pid, kInstallWindow, "install_start_card");

  // The custom install card makes the window taller.
  Click(pid, kInstallWindow, "expand_btn");
  const auto custom = WaitForControl(pid, kInstallWindow, "browse_btn");
  EXPECT_TRUE(OnTheScreen(custom)) << Describe(pid);
  EXPECT_GT(custom.frame.height(), start.frame.height());
  Shot(pid, kInstallWindow, "custom_install_card");

  Click(pid, kInstallWindow, "close_btn");
  const auto box = WaitForControl(pid, kMessageBox, "confirm_btn", /*enabled=*/true);
  EXPECT_TRUE(OnTheScreen(box)) << Describe(pid);
  Shot(pid, kMessageBox, "quit_install_card");
  Click(pid, kMessageBox, "confirm_btn");
  EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, kDeadline)) << "the window stayed";
  EXPECT_EQ(WaitForExit(pid), 0u) << Log();
}

}  // namespace
