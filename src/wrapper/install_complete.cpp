/*
 * Acts on the configuration once an install is complete: CreateLinks weighs the link switches
 * against a stored once-flag, and LaunchProtocol picks one of three launch calls and reports the
 * outcome.
 */
#include "src/wrapper/install_complete.h"

#include <string>

#include "common/env/mark_flag.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "src/global_config.h"
#include "src/impl/shortcut.h"
#include "src/tool/launch_market.h"

void CreateLinks() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const std::optional<int32_t> desktop = config.install_config.create_desktop_link;
  // An absent switch equals neither 0 nor 1, so it neither sets the flag nor creates a link.
  if (config.desktop_link_changed && desktop == 0) {
    // The user declined the desktop link for this engine, for good.
    MarkFlag(kDesktopLinkMark).Set();
  } else if (!MarkFlag(kDesktopLinkMark).Get() && desktop == 1) {
    CreateDesktopLink();
  }
  if (config.install_config.create_start_menu_link == 1) CreateStartMenuLink();
}

void LaunchProtocol() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  std::string protocol = config.install_config.client_pseudo_protocol.value_or(std::string());
  bool launched = false;
  if (!protocol.empty()) {
    launched = LaunchMarketEx(protocol, config.install_config.pullup_type.value_or(1) != 1);
  } else if (config.IsInstallingApp()) {
    // The protocol is empty here; the launch call fills in the command it used, which the report
    // below then carries.
    launched = LaunchMarketWithApp(protocol);
  } else {
    launched = LaunchMarket(protocol);
  }
  if (!launched) LogCallSite("Fail to launch market!!")();
  nuvarel_report::ReportLaunchStore(launched, protocol);
}
