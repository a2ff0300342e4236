/*
 * Pins the window's plans as plain values, with no window running. Each test builds a notice and a
 * NoticePlanInput, passes them to PlanInstallNotice or PlanAppInstallNotice and compares fields of
 * the returned NoticePlan. The helpers supply a matching pair of input and notice, and a test
 * changes just the fields its case depends on. Labels and log lines are compared as whole strings,
 * so a change of wording or number format in the plans has to be repeated here.
 */
#include "src/wrapper/install_notice_plan.h"

#include <gtest/gtest.h>

namespace {

// The window of a run that shows the app's progress (factor 0.18).
NoticePlanInput AppMode() {
  // The engine state and the roll-back flag keep their false defaults, so RollBack() is false
  // until a test sets the flag.
  NoticePlanInput in;
  in.progress_factor = 0.18;
  in.display_name = u"水果消消乐";
  // Must equal the pkgname that App() sets, or the app plans would come back empty.
  in.app_id = "com.example.game";
  return in;
}

// Type and percent stay unset unless given, which is a different case from type 0 or 0 percent:
// Installing without a type gets the general text instead of a component's name.
InstallNotice PlanNotice(InstallStage stage, std::optional<int32_t> type = std::nullopt,
                         std::optional<double> percent = std::nullopt) {
  InstallNotice n(stage);
  n.component_type = type;
  n.percent = percent;
  return n;
}

// The percent here is text holding a fraction, so "0.5" is half, while PlanNotice takes a number
// from 0 to 100.
AppInstallNotice App(std::string action, std::string percent = "0", std::optional<int32_t> code = std::nullopt) {
  AppInstallNotice n;
  n.pkgname = "com.example.game";
  n.action = std::move(action);
  n.percent = std::move(percent);
  // Makes the labels name the app; the plain case below turns it off.
  n.engineProgress = true;
  n.code = code;
  return n;
}

TEST(InstallNoticePlan, ProgressTextsAndBar) {
  struct Case {
    InstallNotice notice;
    double factor;
    std::u16string label;
    int bar;
  };
  // The label shows the percent times the factor with two decimals, and the bar gets the whole
  // part: 50 * 0.18 gives 9.00% and 9, while 42.5 * 1.0 gives 42.50% and 42. Downloading without a
  // percent counts as 0. Installing fills the job's whole share, so its bar is 100 * factor: 100
  // or 18.
  const Case cases[] = {
      {PlanNotice(InstallStage::Downloading, std::nullopt, 50), 0.18, u"9.00% 正在下载拾贝匣组件，请稍候...", 9},
      {PlanNotice(InstallStage::Downloading, 3, 42.5), 1.0, u"42.50% 正在下载Android子系统，请稍候...", 42},
      {PlanNotice(InstallStage::Downloading, 12), 1.0, u"0.00% 正在下载璞引擎，请稍候...", 0},
      {PlanNotice(InstallStage::Installing), 1.0, u"正在准备所需环境", 100},
      {PlanNotice(InstallStage::Installing), 0.18, u"正在准备所需环境", 18},
      {PlanNotice(InstallStage::Installing, 2), 1.0, u"正在安装虚拟化组件，请稍候...", 100},
  };
  for (const Case& c : cases) {
    NoticePlanInput in = AppMode();
    in.progress_factor = c.factor;
    const NoticePlan plan = PlanInstallNotice(c.notice, in);
    EXPECT_EQ(plan.label, c.label);
    EXPECT_EQ(plan.bar, c.bar);
    EXPECT_FALSE(plan.label_failure);
    EXPECT_EQ(plan.follow_up, NoticeFollowUp::kNone);
  }
  EXPECT_EQ(ComponentDisplayName(99), u"");
  // lock_close is an optional, and an unset one equals neither true nor false. These comparisons
  // therefore demand an explicit lock or unlock, not merely the absence of a lock.
  EXPECT_EQ(PlanInstallNotice(PlanNotice(InstallStage::InstallBegin), AppMode()).lock_close, true);
  EXPECT_EQ(PlanInstallNotice(PlanNotice(InstallStage::InstallEnd), AppMode()).lock_close, false);
  const NoticePlan complete = PlanInstallNotice(PlanNotice(InstallStage::Complete), AppMode());
  EXPECT_EQ(complete.lock_close, false);
  EXPECT_EQ(complete.follow_up, NoticeFollowUp::kInstallComplete);
}

TEST(InstallNoticePlan, FailedRunsShowRedTextAndRollBackAFreshEngineOnlyWithTheFlag) {
  struct Case {
    int32_t install_ui;
    int32_t exit_code;
    bool engine_at_start;
    bool roll_back_flag;
    std::u16string text;
    bool rolled_back;
  };
  // The two rows with code 7 differ in the flag alone, and only the one with it set rolls back.
  // The first row has the flag but an engine that was there before the run, which must be kept.
  // Code 2 appears with both install_ui values because the text depends on that too.
  const Case cases[] = {
      {0, 2, true, true, u"网络下载失败，请检查网络后重新安装[2]", false},
      {0, 7, false, true, u"安装失败，请重试[7]", true},
      {0, 7, false, false, u"安装失败，请重试[7]", false},
      {1, 2, false, false, u"安装失败，请重新尝试下载[2]", false},
      {0, 6, true, false, u"网络下载失败，请检查网络后重新安装[6]", false},
  };
  // An error and a cancel must give the same plan for the same input.
  for (const InstallStage stage : {InstallStage::Error, InstallStage::Cancelled}) {
    for (const Case& c : cases) {
      NoticePlanInput in = AppMode();
      in.install_ui = c.install_ui;
      in.exit_code = c.exit_code;
      in.engine_installed_at_start = c.engine_at_start;
      in.roll_back_flag = c.roll_back_flag;
      const NoticePlan plan = PlanInstallNotice(PlanNotice(stage), in);
      EXPECT_EQ(plan.lock_close, false);
      EXPECT_EQ(plan.label, c.text);
      EXPECT_TRUE(plan.label_failure);
      EXPECT_EQ(plan.uninstall, c.rolled_back) << c.exit_code;
      if (c.rolled_back) {
        // The display name from the input becomes part of the title.
        EXPECT_EQ(plan.box,
                  (PlannedBox{"install_failed_card", u"水果消消乐安装失败", u"请重新安装", u"取消安装", true}));
        EXPECT_EQ(plan.follow_up, NoticeFollowUp::kExit);
      } else {
        // The window stays open with the red text.
        EXPECT_FALSE(plan.box);
        EXPECT_EQ(plan.follow_up, NoticeFollowUp::kNone);
      }
    }
  }
}

TEST(InstallNoticePlan, EnvironmentCheckResultsAndHandOvers) {
  // The two inputs differ only in whether an engine was there at the start. Both carry the flag,
  // so RollBack() is true for fresh and false for present.
  NoticePlanInput fresh = AppMode();
  fresh.roll_back_flag = true;
  NoticePlanInput present = AppMode();
  present.engine_installed_at_start = true;
  present.roll_back_flag = true;

  const NoticePlan passed = PlanInstallNotice(PlanNotice(InstallStage::EnvironmentCheckPassed), fresh);
  EXPECT_TRUE(passed.env_check_result);
  EXPECT_EQ(passed.app_install_running, true);
  EXPECT_EQ(passed.follow_up, NoticeFollowUp::kStartApp);

  // A cancel with an engine already present is answered with a box and no uninstall; after a fresh
  // install it is the reverse, an uninstall and exit without a box.
  const NoticePlan cancelled_present = PlanInstallNotice(PlanNotice(InstallStage::EnvironmentCheckCancelled), present);
  EXPECT_EQ(cancelled_present.box,
            (PlannedBox{"check_env_cancel_card", u"已为你取消安装", u"期待您再次回来", u"完成", true}));
  EXPECT_FALSE(cancelled_present.uninstall);
  const NoticePlan cancelled_fresh = PlanInstallNotice(PlanNotice(InstallStage::EnvironmentCheckCancelled), fresh);
  EXPECT_FALSE(cancelled_fresh.box);
  EXPECT_TRUE(cancelled_fresh.uninstall);
  EXPECT_EQ(cancelled_fresh.follow_up, NoticeFollowUp::kExit);

  InstallNotice failed(InstallStage::EnvironmentCheckFailed);
  // The notice's detail, given as UTF-8, takes the place of the box's title. The timeout below has
  // no detail and shows the standard title.
  failed.detail = "不支持VT";
  const NoticePlan failed_plan = PlanInstallNotice(failed, fresh);
  EXPECT_TRUE(failed_plan.env_check_result);
  EXPECT_EQ(failed_plan.box->title, u"不支持VT");
  EXPECT_TRUE(failed_plan.uninstall);
  // The order counts: the failure is logged ahead of the roll-back it leads to.
  EXPECT_EQ(failed_plan.log_lines,
            (std::vector<std::string>{"OnCheckEnviromentFailed: code:12",
                                      "this time is new install. check env user canceled. do uninstall"}));
  const NoticePlan timeout = PlanInstallNotice(PlanNotice(InstallStage::EnvironmentCheckTimeout), present);
  EXPECT_EQ(timeout.box, (PlannedBox{"check_env_failed_card", u"环境检测不支持",
                                     u"当前设备无法运行软件，期待您再次回来", u"取消安装", true}));
  EXPECT_FALSE(timeout.uninstall);
  EXPECT_EQ(timeout.follow_up, NoticeFollowUp::kExit);

  NoticePlanInput dune = AppMode();
  // The product changes the box's title; the same notice without it is titled differently.
  dune.sdk_product = "DuneMgr";
  EXPECT_EQ(PlanInstallNotice(PlanNotice(InstallStage::InstallerAlreadyRunning), dune).box,
            (PlannedBox{"existing_install_card", u"提示", u"检测到拾贝匣引擎已在运行中，请稍候", u"确认", false}));
  EXPECT_EQ(PlanInstallNotice(PlanNotice(InstallStage::InstallerAlreadyRunning), fresh).box->title, u"下载提示");
  EXPECT_EQ(PlanInstallNotice(PlanNotice(InstallStage::HandedOverToUpdater), fresh).follow_up, NoticeFollowUp::kExit);
}

TEST(AppNoticePlan, DownloadPercentAndTheCloseLock) {
  // The app's download fills what the first 18 percent leave: 18 + 0.5 * 82 = 59.
  const NoticePlan half = PlanAppInstallNotice(App("app_downloading", "0.5"), AppMode());
  EXPECT_EQ(half.label, u"59.00% 正在下载水果消消乐，请稍候...");
  EXPECT_EQ(half.bar, 59);
  EXPECT_EQ(half.lock_close, false);
  EXPECT_EQ(half.app_install_running, true);
  EXPECT_EQ(half.log_lines, std::vector<std::string>{"app download progress: 59"});
  // These two points bracket where the close lock sets in: 0.9 shows as 91.8 percent and is still
  // unlocked, 0.95 as 95.9 and is locked.
  EXPECT_EQ(PlanAppInstallNotice(App("app_downloading", "0.9"), AppMode()).lock_close, false);
  EXPECT_EQ(PlanAppInstallNotice(App("app_downloading", "0.95"), AppMode()).lock_close, true);
  // Without the engine's progress the app's name is left out; a text that
  // is no number counts as 0.
  AppInstallNotice plain = App("app_downloading", "x");
  plain.engineProgress = false;
  EXPECT_EQ(PlanAppInstallNotice(plain, AppMode()).label, u"18.00% 正在下载，请稍候...");
  // Another app's notice is ignored.
  AppInstallNotice other = App("app_install_complete");
  other.pkgname = "com.example.other";
  const NoticePlan ignored = PlanAppInstallNotice(other, AppMode());
  // EXPECT_FALSE on the optional checks that it holds no value, so the ignored notice leaves the
  // window's lock as it was.
  EXPECT_FALSE(ignored.lock_close);
  EXPECT_EQ(ignored.follow_up, NoticeFollowUp::kNone);
  EXPECT_EQ(PlanAppInstallNotice(App("app_install_complete"), AppMode()).follow_up, NoticeFollowUp::kLaunchAndExit);
}

TEST(AppNoticePlan, FailuresAndTheStartFailure) {
  NoticePlanInput fresh = AppMode();
  fresh.roll_back_flag = true;
  struct Case {
    AppInstallNotice notice;
    NoticePlanInput in;
    std::optional<PlannedBox> box;
    bool uninstall;
    NoticeFollowUp follow_up;
  };
  // The boxes in this table share the card and the button text, so the rows give only title and
  // content.
  const auto box = [](std::u16string title, std::u16string content) {
    return PlannedBox{"install_app_failed_card", std::move(title), std::move(content), u"取消安装", true};
  };
  // Code 50000005 appears twice because the roll-back decides the box: without it the environment
  // text is shown and nothing is removed, with it the general failure text with the code, plus the
  // uninstall. For app_download_start, code 7 or no code leaves the window running even when the
  // roll-back is on.
  const Case cases[] = {
      {App("app_download_error", "0", 7), AppMode(), box(u"水果消消乐安装失败", u"请重新安装，错误码7"), false,
       NoticeFollowUp::kExit},
      {App("app_install_error", "0", 50000005), AppMode(),
       box(u"环境检测不支持", u"当前设备无法运行软件，期待您再次回来"), false, NoticeFollowUp::kExit},
      {App("app_install_error", "0", 50000001), AppMode(),
       box(u"软件下架", u"水果消消乐系统维护中，暂不支持使用，敬请谅解"), false, NoticeFollowUp::kExit},
      {App("app_install_error", "0", 50000005), fresh, box(u"水果消消乐安装失败", u"请重新安装，错误码50000005"), true,
       NoticeFollowUp::kExit},
      // The start's failure: no box, but the exit; with the roll-back its box.
      {App("app_download_start", "0", 50000003), AppMode(), std::nullopt, false, NoticeFollowUp::kExit},
      {App("app_download_start", "0", 50000003), fresh, box(u"水果消消乐安装失败", u"请重新安装，错误码50000003"), true,
       NoticeFollowUp::kExit},
      {App("app_download_start", "0", 7), fresh, std::nullopt, false, NoticeFollowUp::kNone},
      {App("app_download_start"), AppMode(), std::nullopt, false, NoticeFollowUp::kNone},
  };
  for (const Case& c : cases) {
    const NoticePlan plan = PlanAppInstallNotice(c.notice, c.in);
    EXPECT_EQ(plan.box, c.box) << c.notice.action << " " << c.notice.code.value_or(0);
    EXPECT_EQ(plan.uninstall, c.uninstall);
    EXPECT_EQ(plan.follow_up, c.follow_up);
    // A plan that exits must also unlock the close and clear the running flag; the others leave
    // the lock untouched.
    if (c.follow_up == NoticeFollowUp::kExit) {
      EXPECT_EQ(plan.lock_close, false);
      EXPECT_EQ(plan.app_install_running, false);
    } else {
      EXPECT_FALSE(plan.lock_close);
    }
  }
}

TEST(AppNoticePlan, PauseClosesOnlyARunningInstall) {
  NoticePlanInput running = AppMode();
  // This flag alone separates a pause that closes the window from one that is only logged.
  running.app_install_running = true;
  const NoticePlan close = PlanAppInstallNotice(App("app_download_pause"), running);
  EXPECT_EQ(close.follow_up, NoticeFollowUp::kCloseWithCode1);
  EXPECT_EQ(close.app_install_running, false);
  EXPECT_EQ(close.log_lines, std::vector<std::string>{"error happended. close. app_download_pause"});
  const NoticePlan idle = PlanAppInstallNotice(App("app_download_removed"), AppMode());
  EXPECT_EQ(idle.follow_up, NoticeFollowUp::kNone);
  EXPECT_EQ(idle.log_lines,
            std::vector<std::string>{"not start install yet. ignore app ctrl msg state app_download_removed"});
  NoticePlanInput sdk = AppMode();
  sdk.install_ui = 1;
  AppInstallNotice radez = App("app_download_complete");
  radez.engine_name = "RADez";
  const NoticePlan done = PlanAppInstallNotice(radez, sdk);
  // The notice's percent is still "0" here: a completed download shows 100 whatever the text says.
  EXPECT_EQ(done.label, u"100.00% 正在下载水果消消乐，请稍候...");
  EXPECT_EQ(done.bar, 100);
  EXPECT_TRUE(done.sdk_end_install);
  // The following notices also lack the engine name set above, so both the app type and the engine
  // name differ from the case that ends the SDK's install.
  sdk.app_type = 1;
  EXPECT_EQ(PlanAppInstallNotice(App("app_download_complete"), sdk).label, u"正在启动虚拟化组件，请稍候...");
  EXPECT_FALSE(PlanAppInstallNotice(App("app_download_complete"), sdk).sdk_end_install);
}

}  // namespace
