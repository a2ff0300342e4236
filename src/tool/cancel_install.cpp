/*
 * Builds the cancel-mode arguments and starts the client's uninstaller with them, provided the
 * program exists.
 */
#include "src/tool/cancel_install.h"

#include <map>

#include "common/base/cmd_util.h"
#include "common/base/process_util.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"

std::u16string CancelInstallArguments() {
  return base::BuildCommandLine({{"cancel-install", "1"}, {"force-uninstall", "1"}});
}

void Uninstall() {
  const std::u16string folder = MultiInst::GetInstance().GetComponentRootPath(kComponentClient, false);
  const std::u16string uninstaller = platform::winpath::Join(folder, u"Uninstall.exe");
  // Checked first so that a missing uninstaller leaves a log line; the outcome of the start below
  // is not looked at.
  if (!platform::fs::Exists(uninstaller)) {
    LogCallSite("uninstaller not exist.")();
    return;
  }
  base::ShellExecuteAndWait(uninstaller, CancelInstallArguments(), nullptr, false, folder, true, 0);
}
