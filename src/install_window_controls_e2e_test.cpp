// The install window's own controls end to end, as a user meets them: the
// progress page's feedback link, a window that keeps answering while the
// web API hangs, a long install folder in its edit, the folder chooser and
// the disk record reported as the install starts. The built program on a
// private X server against the fake backend, driven through the pointer
// (windowed_install_fixture.h); each run saves a screenshot of every card
// and box it passes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "src/windowed_install_fixture.h"
#include "testing/test_child.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using testing_support::ScriptedReply;
using windowed_install::kInstallWindow;
using windowed_install::kMessageBox;
using windowed_install::Param;
using windowed_install::WindowedInstallTest;
namespace fs = std::filesystem;

constexpr char kFeedbackBox[] = "nuvarel_install_feedback_box";
constexpr uint64_t kOneGiB = uint64_t{1} << 30;

class InstallWindowControls : public WindowedInstallTest {
 protected:
  // Both web-API hosts answer the path so.
  void ScriptBoth(const std::string& path, const ScriptedReply& reply) {
    backend_->web_api().Script(path, reply);
    backend_->web_api_test_host().Script(path, reply);
  }
  size_t RequestsOf(const std::string& path) {
    size_t n = 0;
    for (auto* server : {&backend_->web_api(), &backend_->web_api_test_host()}) {
      for (const auto& r : server->Requests()) n += r.path == path ? 1 : 0;
    }
    return n;
  }
  // Downloads stop after their first bytes until ReleaseDownloads.
  void HoldDownloads() {
    range_server::Faults faults;
    faults.stall_after_bytes = 64 << 10;
    backend_->downloads().SetFaults(faults);
  }
  void ReleaseDownloads() {
    backend_->downloads().SetFaults({});
    backend_->downloads().ReleaseStalls();
  }
  // The run's events of that code, card and element.
  static std::vector<fake_collector::ReceivedEvent> Find(const std::vector<fake_collector::ReceivedEvent>& run,
                                                         const std::string& name) {
    std::vector<fake_collector::ReceivedEvent> out;
    const auto names = Names(run);
    for (size_t i = 0; i < run.size(); ++i) {
      if (names[i] == name) out.push_back(run[i]);
    }
    return out;
  }
  void ExpectInOrder(const std::vector<fake_collector::ReceivedEvent>& run, const std::vector<std::string>& wanted) {
    std::string missing, all;
    const auto names = Names(run);
    for (const auto& n : names) all += "\n  " + n;
    EXPECT_TRUE(InOrder(names, wanted, &missing)) << "missing in order: " << missing << "\nevents:" << all;
  }
  // The install folder the edit shows, once it is `want`.
  bool WaitForInstallFolder(int pid, const std::string& want) {
    return screen_
        ->WaitFor(
            kInstallWindow, pid, [&](const auto& w) { return w.TextOf("install_path_edit") == want; },
            windowed_install::kDeadline)
        .has_value();
  }
};

// The progress page's "加频道反馈" link and its icon open the feedback tip box
// for the progress page with the support group the window fetched; each
// click is reported as the progress page's.
TEST_F(InstallWindowControls, TheFeedbackLinkOpensTheTipBoxWithTheFetchedGroup) {
  const std::string link = "https://127.0.0.1/kovo/join?group=987654321";
  // The desktop's opener records what it is given.
  WriteMachine({{"shell_open", testing_support::TestChildPath().string()}});
  // Run as root, the opener starts for the login user: root itself here,
  // as in root's own session.
  ::setenv("SUDO_UID", std::to_string(::geteuid()).c_str(), 1);
  fake_backend::Options options;
  options.pad_bytes = 1 << 20;
  options.store = true;
  StartBackend(options);
  const nlohmann::json group = nlohmann::json::array({{{"kovo_number", 987654321}, {"kovo_group_link", link}}});
  const nlohmann::json recall = {{"queue", {{{"items", {{{"fieldS", {{"content", group.dump()}}}}}}}}}};
  ScriptBoth("/pcwukopen/dider_recall", ScriptedReply::Body(recall.dump()));
  HoldDownloads();
  const int pid = StartInstaller({"--mode=1"});
  WaitForControl(pid, kInstallWindow, "feedback_label", true);
  ASSERT_TRUE(backend_->downloads().WaitForStalled(1, 120000));
  Shot(pid, kInstallWindow, "installing_card");

  Click(pid, kInstallWindow, "feedback_label");
  const auto box = WaitForControl(pid, kFeedbackBox, "joinkovo_btn", true);
  EXPECT_EQ(box.TextOf("title_label"), "问题反馈或建议");
  EXPECT_EQ(box.Find("diagnosis_option")->selected, std::optional<bool>(true));
  Shot(pid, kInstallWindow, "install_feedback_tip_card");
  // Without the diagnosis: the support group's link only.
  Click(pid, kFeedbackBox, "diagnosis_option");
  ASSERT_TRUE(screen_->WaitFor(
      kFeedbackBox, pid, [](const auto& w) { return w.Find("diagnosis_option")->selected == false; },
      windowed_install::kDeadline));
  Click(pid, kFeedbackBox, "joinkovo_btn");
  ASSERT_TRUE(screen_->WaitUntilGone(kFeedbackBox, pid, windowed_install::kDeadline));
  const fs::path opened = root_.path() / "test_child_report.json";
  ASSERT_TRUE(window_driver::WaitUntil([&] { return fs::exists(opened); }, windowed_install::kDeadline));
  const auto report = nlohmann::json::parse(testing_support::ReadHostFile(opened));
  ASSERT_EQ(report["argv"].size(), 2u) << report.dump();
  EXPECT_EQ(report["argv"][1], link);

  // The icon opens the same box; closed by its close button.
  Click(pid, kInstallWindow, "feedback_icon");
  WaitForControl(pid, kFeedbackBox, "close_btn", true);
  Click(pid, kFeedbackBox, "close_btn");
  ASSERT_TRUE(screen_->WaitUntilGone(kFeedbackBox, pid, windowed_install::kDeadline));
  // The window goes on with its install.
  ReleaseDownloads();
  EXPECT_EQ(WaitForExit(pid), 0u) << Log();

  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  ExpectInOrder(runs[0],
                {"dt_imp:install_feedback_tip_card/joinkovo_btn", "dt_clck:install_feedback_tip_card/joinkovo_btn",
                 "dt_clck:installing_card/feedback_label", "dt_imp:install_feedback_tip_card/close_btn",
                 "dt_clck:install_feedback_tip_card/close_btn", "dt_clck:installing_card/feedback_icon"});
  const auto shown = Find(runs[0], "dt_imp:install_feedback_tip_card/joinkovo_btn");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(Param(shown[0], "source_card_id"), "installing_card");
  const auto joined = Find(runs[0], "dt_clck:install_feedback_tip_card/joinkovo_btn");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(Param(joined[0], "setup"), "disable");
  EXPECT_EQ(Param(joined[0], "source_card_id"), "installing_card");
}

// A web API that takes the connection and never answers: the window still
// answers the user's clicks (the space the install needs is asked for off
// the window's thread, and its disk-space timer reads the local disks only).
// Without an answer the install keeps the default need.
TEST_F(InstallWindowControls, TheWindowAnswersWhileTheWebApiHangs) {
  StartBackend();
  const ScriptedReply black_hole = ScriptedReply::Delayed("{}", std::chrono::minutes(10));
  for (const char* path : {"/pc_wuk_client/dider_get_app_detail", "/pc_wuk/dider_get_app_detail"}) {
    ScriptBoth(path, black_hole);
  }
  // An engine-only app id: the start page fetches no app detail of its own.
  // The install folder from the command line: start-up chooses the drive by
  // rule and leaves the app's details to the window.
  const int pid =
      StartInstaller({"--mode=0", "--app-id=com.vuzizeri.install.blackhole", R"(--install-directory=C:\Games)"});
  const auto start = WaitForControl(pid, kInstallWindow, "authorize_option", true);
  EXPECT_EQ(start.Find("authorize_option")->selected, std::optional<bool>(false));
  // The request hangs now (asked on the window's thread, by the disk-space
  // timer, it would hold the window).
  ASSERT_TRUE(window_driver::WaitUntil(
      [&] {
        return RequestsOf("/pc_wuk_client/dider_get_app_detail") + RequestsOf("/pc_wuk/dider_get_app_detail") > 0;
      },
      windowed_install::kDeadline));
  // A click is answered long before the hung request's time-outs (about 90 s
  // for the two transports) would free a waiting window.
  constexpr auto kAnswer = std::chrono::seconds(20);
  Click(pid, kInstallWindow, "authorize_option");
  EXPECT_TRUE(screen_->WaitFor(
      kInstallWindow, pid, [](const auto& w) { return w.Find("authorize_option")->selected == true; }, kAnswer))
      << Describe(pid);
  Click(pid, kInstallWindow, "expand_btn");
  const auto custom = screen_->WaitForControl(kInstallWindow, pid, "left_space_label", false, kAnswer);
  ASSERT_TRUE(custom) << Describe(pid);
  EXPECT_EQ(custom->TextOf("install_path_edit"), "C:\\Games");
  EXPECT_EQ(custom->TextOf("need_space_label"), "所需剩余空间20.00 GB");
  Shot(pid, kInstallWindow, "custom_install_card");
}

// A long install folder of CJK names fits its edit: the text stops short of
// the browse button and ends in an ellipsis (look at the picture); the edit
// still holds the whole folder. What is drawn is checked: right of the
// edit's text area, beside the button, the screen shows the edit's
// background alone, no ink of the folder's text.
TEST_F(InstallWindowControls, ALongCjkInstallFolderStaysClearOfTheBrowseButton) {
  StartBackend();
  const std::string folder =
      "C:"
      "\\游戏与应用\\岚舟拾贝匣的安装位置\\这是一个很长很长的中文文件夹名称用来检查显示效果\\第二层同样很长的中文文件夹"
      "名称";
  const int pid = StartInstaller({"--mode=0", "--install-directory=" + folder});
  Click(pid, kInstallWindow, "expand_btn");
  const auto custom = WaitForControl(pid, kInstallWindow, "browse_btn", true);
  EXPECT_EQ(custom.TextOf("install_path_edit"), folder);
  const auto* edit = custom.Find("install_path_edit");
  const auto* browse = custom.Find("browse_btn");
  ASSERT_TRUE(edit && browse);
  // The edit's text area ends 90 px before its right end, left of the button.
  const int text_end = edit->rect.right - 90;
  EXPECT_LE(text_end, browse->rect.left);
  Shot(pid, kInstallWindow, "custom_install_card-long_folder");

  // The edit's rows (inside its border) on the screen, and the pixels there
  // that stand out from the edit's background (taken right of the text
  // area, in the top row, above any text) in the given columns.
  const int x0 = custom.client.left;
  const int y0 = custom.client.top;
  const window_driver::Box rows{x0 + edit->rect.left, y0 + edit->rect.top + 1, x0 + edit->rect.right,
                                y0 + edit->rect.bottom - 1};
  window_driver::Screen::Pixels pixels;
  const auto ink_in = [&](const std::vector<int>& columns, std::string* first) {
    const uint32_t background = pixels.At(x0 + text_end, rows.top);
    const auto stands_out = [&](uint32_t p) {
      for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((background >> shift) & 0xFF)) > 0x20) {
          return true;
        }
      }
      return false;
    };
    int ink = 0;
    for (const int x : columns) {
      for (int y = rows.top; y < rows.bottom; ++y) {
        if (!stands_out(pixels.At(x0 + x, y))) continue;
        if (ink++ == 0 && first) {
          *first = fmt::format("({}, {}) {:06x} on {:06x}", x, y - y0, pixels.At(x0 + x, y), background);
        }
      }
    }
    return ink;
  };
  // The text's own end (its last 40 columns) shows ink once the edit is drawn.
  std::vector<int> text_tail;
  for (int x = text_end - 40; x < text_end; ++x) text_tail.push_back(x);
  ASSERT_TRUE(window_driver::WaitUntil(
      [&] {
        pixels = screen_->Grab(rows);
        return !pixels.rgb.empty() && ink_in(text_tail, nullptr) > 0;
      },
      windowed_install::kDeadline))
      << "the folder's text is never drawn";
  // Right of the text area, where the button does not cover the edit
  // (between the two, and right of the button up to the edit's border):
  // background only.
  std::vector<int> beside;
  for (int x = text_end; x < edit->rect.right - 1; ++x) {
    if (x < browse->rect.left || x >= browse->rect.right) beside.push_back(x);
  }
  ASSERT_FALSE(beside.empty());
  std::string first;
  EXPECT_EQ(ink_in(beside, &first), 0) << "text drawn right of its text area, the first pixel at " << first;
}

// The folder chooser opens where the install goes now (a name typed into it
// is that folder's), and a folder of the host's own tree (Z:) is refused
// with the advice box; the install then goes into the chosen folder, and its
// drive is reported as the install starts.
TEST_F(InstallWindowControls, TheFolderChooserStartsAtTheInstallFolderAndRefusesTheHostsTree) {
  const fs::path corvane = root_.drive_c() / "Program Files" / "Corvane";
  fs::create_directories(corvane / "Picked");
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  WriteMachine({{"drives",
                 {{"C",
                   {{"type", "fixed"},
                    {"file_system", "NTFS"},
                    {"disk", 0},
                    {"ssd", true},
                    {"free_bytes", 100 * kOneGiB},
                    {"total_bytes", 500 * kOneGiB}}}}}});
  StartBackend();
  const int pid = StartInstaller({"--mode=0"});
  Click(pid, kInstallWindow, "expand_btn");
  const auto custom = WaitForControl(pid, kInstallWindow, "browse_btn", true);
  ASSERT_EQ(custom.TextOf("install_path_edit"), "C:\\Program Files\\Corvane\\Nuvarel");

  // A bare name: the chooser resolves it in the folder it shows.
  Click(pid, kInstallWindow, "browse_btn");
  PickFolder(pid, "Picked");
  ASSERT_TRUE(WaitForInstallFolder(pid, "C:\\Program Files\\Corvane\\Picked\\Nuvarel")) << Describe(pid);
  Shot(pid, kInstallWindow, "custom_install_card-folder_chosen");

  Click(pid, kInstallWindow, "browse_btn");
  PickFolder(pid, outside);
  const auto advice = WaitForControl(pid, kMessageBox, "confirm_btn", true);
  EXPECT_EQ(advice.TextOf("title_label"), "安装建议");
  EXPECT_EQ(advice.TextOf("content_label"),
            "该目录所在的Z盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）");
  EXPECT_EQ(advice.TextOf("confirm_btn"), "确定");
  Shot(pid, kInstallWindow, "removeable_tip_card");
  Click(pid, kMessageBox, "confirm_btn");
  ASSERT_TRUE(screen_->WaitUntilGone(kMessageBox, pid, windowed_install::kDeadline));
  const auto kept = screen_->Find(kInstallWindow, pid);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->TextOf("install_path_edit"), "C:\\Program Files\\Corvane\\Picked\\Nuvarel");

  Click(pid, kInstallWindow, "authorize_option");
  Click(pid, kInstallWindow, "install_btn");
  EXPECT_EQ(WaitForExit(pid), 0u) << Log();
  EXPECT_TRUE(fs::is_directory(corvane / "Picked" / "Nuvarel" / "Application"));
  EXPECT_FALSE(fs::exists(outside / "Nuvarel"));

  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  ExpectInOrder(runs[0], {"dt_clck:custom_install_card/browse_btn", "dt_clck:custom_install_card/browse_btn",
                          "dt_imp:removeable_tip_card/confirm_btn", "dt_clck:install_start_card/install_btn",
                          "installer_stage", "install_to_disk_event", "installer_install_complete"});
  const auto disk = Find(runs[0], "install_to_disk_event");
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(Param(disk[0], "drive_letter"), "C:/");
  EXPECT_EQ(Param(disk[0], "is_ssd"), "1");
  EXPECT_EQ(Param(disk[0], "is_current_disk_content_sufficient"), "1");
  EXPECT_EQ(Param(disk[0], "is_recommended_drive_letter"), "1");  // the only candidate drive
  EXPECT_EQ(Param(disk[0], "drive_current_storage"), std::to_string(500 * kOneGiB));
  EXPECT_NE(Param(disk[0], "pkgname"), "<absent>");
}

}  // namespace
