/*
 * Works out what an installer window should show and do for a notice, without touching any window.
 * PlanInstallNotice goes by the engine's stage and PlanAppInstallNotice by the app's action text;
 * each fills a fresh NoticePlan from the notice and the caller's input and returns it, keeping no
 * state between calls. Both share one progress bar: the engine's download covers it from 0 up to
 * progress_factor, and the app's download covers the rest.
 */
#include "src/wrapper/install_notice_plan.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/base/encoding.h"

namespace {

using base::Utf8ToWide;
using base::WideToUtf8;

// The position is the component type, so the empty entries at 7 to 11 hold places: removing one
// would move 璞引擎 away from 12.
constexpr const char* kComponentNames[] = {
    "Other", "拾贝匣组件", "虚拟化组件", "Android子系统", "汀语小程序组件", "云游戏组件", "Kovo小程序组件", "", "",
    "",      "",           "",           "璞引擎",        "AI知识库",       "Quelbrin",
};

// "{:.2f}% 正在下载{}，请稍候..."
std::u16string DownloadText(double value, const std::u16string& name) {
  // The text is formatted as UTF-8, so the name is converted on the way in and the whole result on
  // the way out.
  return Utf8ToWide(fmt::format("{:.2f}% 正在下载{}，请稍候...", value, WideToUtf8(name)));
}

// The bar's value of a percentage: truncated, kept within the bar.
int BarValue(double value) {
  // Written as a negation so that NaN also gives 0; converting NaN to int would be undefined.
  if (!(value > 0)) return 0;
  // The upper bound is tested before the cast, so no value too large for an int reaches it. 99.99
  // gives 99: the bar is full only from 100 on.
  return value >= 100 ? 100 : static_cast<int>(value);
}

// A percent text as a fraction of 1; 0 for a text that is no finite
// number (the client sends numbers).
double ParseFraction(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "0.5" gives 0.5, while "0.5x" and an empty text give 0.
  // from_chars also reads "inf" and "nan", hence the isfinite test. The range is not checked here.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

PlannedBox Box(std::string card, std::u16string title, std::u16string content, std::u16string confirm) {
  return PlannedBox{std::move(card), std::move(title), std::move(content), std::move(confirm), true};
}

std::u16string FailedTitle(const NoticePlanInput& in) {
  return Utf8ToWide(fmt::format("{}安装失败", WideToUtf8(in.display_name)));
}

}  // namespace

std::u16string ComponentDisplayName(int32_t type) {
  // Types below 0 or above 14 get an empty name instead of reading outside the table.
  if (type < 0 || type >= static_cast<int32_t>(std::size(kComponentNames))) return u"";
  return Utf8ToWide(kComponentNames[type]);
}

// install_ui 1 is tested first and so wins over the network codes: exit code 6 gives the network
// text only with another install_ui. The code is shown in brackets in each text.
std::u16string FailureText(int32_t install_ui, int32_t exit_code) {
  if (install_ui == 1) return Utf8ToWide(fmt::format("安装失败，请重新尝试下载[{}]", exit_code));
  if (exit_code == 1 || exit_code == 2 || exit_code == 6) {
    return Utf8ToWide(fmt::format("网络下载失败，请检查网络后重新安装[{}]", exit_code));
  }
  return Utf8ToWide(fmt::format("安装失败，请重试[{}]", exit_code));
}

NoticePlan PlanInstallNotice(const InstallNotice& notice, const NoticePlanInput& in) {
  NoticePlan plan;
  // A notice without a type is named as type 1, 拾贝匣组件.
  const std::u16string component = ComponentDisplayName(notice.component_type.value_or(1));
  switch (notice.stage) {
    case InstallStage::Downloading: {
      // Scaled to the engine's share of the bar: 50 percent with a factor of 0.5 gives 25, so the
      // label says 25.00% and the bar stands at 25.
      const double p = notice.percent.value_or(0) * in.progress_factor;
      plan.label = DownloadText(p, component);
      plan.bar = BarValue(p);
      break;
    }
    case InstallStage::InstallBegin:
      plan.lock_close = true;
      break;
    case InstallStage::Installing:
      plan.label =
          notice.component_type
              ? Utf8ToWide(fmt::format("正在{}{}，请稍候...", WideToUtf8(in.install_verb), WideToUtf8(component)))
              : u"正在准备所需环境";
      // Holds the bar at the end of the engine's share, where the app's download picks it up.
      plan.bar = BarValue(in.progress_factor * 100);
      break;
    case InstallStage::InstallEnd:
      plan.lock_close = false;
      break;
    case InstallStage::Complete:
      plan.lock_close = false;
      plan.follow_up = NoticeFollowUp::kInstallComplete;
      break;
    case InstallStage::EnvironmentCheckPassed:
      plan.env_check_result = true;
      plan.app_install_running = true;
      plan.follow_up = NoticeFollowUp::kStartApp;
      break;
    case InstallStage::EnvironmentCheckCancelled:
      plan.env_check_result = true;
      // An engine that was there before this run is kept and the user gets a box; otherwise the
      // rollback flag alone decides on the uninstall, and no box is shown.
      if (in.engine_installed_at_start) {
        plan.box = Box("check_env_cancel_card", u"已为你取消安装", u"期待您再次回来", u"完成");
      } else if (in.roll_back_flag) {
        plan.uninstall = true;
      }
      plan.follow_up = NoticeFollowUp::kExit;
      break;
    case InstallStage::EnvironmentCheckTimeout:
    case InstallStage::EnvironmentCheckFailed:
      plan.env_check_result = true;
      // Timeout and failure share this branch; the stage number in the log tells them apart.
      plan.log_lines.push_back(fmt::format("OnCheckEnviromentFailed: code:{}", static_cast<int32_t>(notice.stage)));
      plan.box = Box("check_env_failed_card", notice.detail ? Utf8ToWide(*notice.detail) : u"环境检测不支持",
                     u"当前设备无法运行软件，期待您再次回来", u"取消安装");
      if (in.RollBack()) {
        plan.log_lines.push_back("this time is new install. check env user canceled. do uninstall");
        plan.uninstall = true;
      }
      plan.follow_up = NoticeFollowUp::kExit;
      break;
    case InstallStage::InstallerAlreadyRunning: {
      const bool dune = in.sdk_product == "DuneMgr";
      plan.box =
          PlannedBox{"existing_install_card", dune ? u"提示" : u"下载提示",
                     dune ? u"检测到拾贝匣引擎已在运行中，请稍候" : u"检测到有另一安装进程运行中。", u"确认", false};
      plan.follow_up = NoticeFollowUp::kExit;
      break;
    }
    case InstallStage::HandedOverToUpdater:
      plan.follow_up = NoticeFollowUp::kExit;
      break;
    case InstallStage::Error:
    case InstallStage::Cancelled:
      plan.lock_close = false;
      plan.label = FailureText(in.install_ui, in.exit_code);
      plan.label_failure = true;
      // The failure label is set in either case, but only a rollback adds the box, the uninstall
      // and the exit.
      if (in.RollBack()) {
        plan.box = Box("install_failed_card", FailedTitle(in), u"请重新安装", u"取消安装");
        plan.uninstall = true;
        plan.follow_up = NoticeFollowUp::kExit;
      }
      break;
    default:  // Start, DownloadBegin, DownloadComplete
      break;
  }
  return plan;
}

NoticePlan PlanAppInstallNotice(const AppInstallNotice& notice, const NoticePlanInput& in) {
  NoticePlan plan;
  // Notices about other packages leave the plan at its defaults.
  if (notice.pkgname != in.app_id) return plan;
  // Without engineProgress the name stays empty, and the labels simply leave it out.
  const std::u16string app_name = notice.engineProgress ? in.display_name : u"";
  const std::string& action = notice.action;
  // A start notice counts as a failure only with this code; with another code or none it matches
  // no branch below and changes nothing.
  const bool start_failed = action == "app_download_start" && notice.code == 50000003;
  if (action == "app_downloading") {
    plan.app_install_running = true;
    const double p = ParseFraction(notice.percent);
    plan.lock_close = p > 0.9;
    // Maps the app's fraction onto the rest of the bar: with a factor of 0.5, a fraction of 0.5
    // gives 25 + 50 = 75. An unreadable percent counts as 0 and shows 50, the start of the app's
    // share.
    const double value = (1 - in.progress_factor) * p * 100 + in.progress_factor * 100;
    plan.label = DownloadText(value, app_name);
    plan.bar = BarValue(value);
    plan.log_lines.push_back(fmt::format("app download progress: {}", value));
  } else if (action == "app_download_complete") {
    plan.lock_close = true;
    plan.label = in.app_type == 1 ? u"正在启动虚拟化组件，请稍候..." : DownloadText(100, app_name);
    plan.app_install_running = true;
    if (in.install_ui == 1 && notice.engine_name == "RADez") {
      plan.bar = 100;
      plan.sdk_end_install = true;
    }
  } else if (action == "app_download_error" || action == "app_install_error" || start_failed) {
    const int32_t code = notice.code.value_or(0);
    plan.lock_close = false;
    plan.app_install_running = false;
    plan.log_lines.push_back(fmt::format("app install error. state: {} code: {}", action, code));
    const std::u16string failed_content = Utf8ToWide(fmt::format("请重新安装，错误码{}", code));
    // The rollback comes first and hides the texts for particular codes. Without it, a failed
    // start gets no box, as its code matches neither of the two below; the exit follows in every
    // case.
    if (in.RollBack()) {
      plan.box = Box("install_app_failed_card", FailedTitle(in), failed_content, u"取消安装");
      plan.uninstall = true;
    } else if (code == 50000005) {
      plan.box =
          Box("install_app_failed_card", u"环境检测不支持", u"当前设备无法运行软件，期待您再次回来", u"取消安装");
    } else if (code == 50000001) {
      plan.box = Box("install_app_failed_card", u"软件下架",
                     Utf8ToWide(fmt::format("{}系统维护中，暂不支持使用，敬请谅解", WideToUtf8(in.display_name))),
                     u"取消安装");
    } else if (!start_failed) {
      plan.box = Box("install_app_failed_card", FailedTitle(in), failed_content, u"取消安装");
    }
    plan.follow_up = NoticeFollowUp::kExit;
  } else if (action == "app_install_start" || action == "app_installing") {
    plan.lock_close = true;
    plan.app_install_running = true;
    plan.log_lines.push_back(fmt::format("app install state: {}, set progress max", action));
    plan.label = Utf8ToWide(fmt::format("正在{}{}，请稍候...", WideToUtf8(in.install_verb), WideToUtf8(app_name)));
    plan.bar = 100;
  } else if (action == "app_install_complete") {
    plan.lock_close = false;
    plan.app_install_running = false;
    plan.log_lines.push_back("app install complete");
    plan.follow_up = NoticeFollowUp::kLaunchAndExit;
  } else if (action == "app_download_pause" || action == "app_download_removed") {
    // A pause or removal ends the run only while an install is under way, which the caller has to
    // pass in; before that it is just logged.
    if (in.app_install_running) {
      plan.lock_close = false;
      plan.app_install_running = false;
      plan.log_lines.push_back(fmt::format("error happended. close. {}", action));
      plan.follow_up = NoticeFollowUp::kCloseWithCode1;
    } else {
      plan.log_lines.push_back(fmt::format("not start install yet. ignore app ctrl msg state {}", action));
    }
  }
  return plan;
}
