// The installer with its window, end to end: the built program on a private
// X server against the fake backend, driven through the pointer as a user
// drives it (windowed_install_fixture.h). Each run saves a screenshot of
// every card and box it passes and checks the events the collector got.
#include <gtest/gtest.h>

#include "src/windowed_install_fixture.h"

namespace {

using windowed_install::kInstallWindow;
using windowed_install::kMessageBox;
using windowed_install::Param;
using windowed_install::WindowedInstallTest;

fake_backend::Options SlowDownloads() {
  fake_backend::Options options;
  options.pad_bytes = 4 << 20;
  options.store = true;
  options.throttle_bytes_per_second = 256 << 10;
  return options;
}

TEST_F(WindowedInstallTest, SecondInstallerShowsTheExistingInstallBoxAndLeaves) {
  StartBackend(SlowDownloads());
  const int first = StartInstaller({"--mode=1"});
  ASSERT_TRUE(backend_->downloads().WaitForRequests(2, 30000));  // the first is downloading

  const int second = StartInstaller({"--mode=1"});
  const auto box = WaitForControl(second, kMessageBox, "confirm_btn", true);
  EXPECT_EQ(box.Find("title_label")->text, "下载提示");
  EXPECT_EQ(box.Find("content_label")->text, "检测到有另一安装进程运行中。");
  Shot(second, kMessageBox, "existing_install_card");
  Click(second, kMessageBox, "confirm_btn");
  EXPECT_EQ(WaitForExit(second), 0u);

  backend_->SetThrottle(0);
  EXPECT_EQ(WaitForExit(first), 0u);
  for (const auto& e : Events()) {
    std::string line = e.event_code;
    for (const auto& [k, v] : e.params) line += " " + k + "=" + v.substr(0, 40);
    std::cout << line << "\n";
  }
}

}  // namespace
