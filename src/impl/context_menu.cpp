#include "src/impl/context_menu.h"

#include "common/base/process_security.h"
#include "common/base/process_util.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "platform/files/fs.h"
#include "platform/system/sysinfo.h"

namespace {

std::u16string ClientBinPath() { return MultiInst::GetInstance().GetComponentBinPath(kComponentClient, true); }

// Runs the program hidden, without a working folder, and waits up to the
// limit: true when it ended with exit code 0 in time.
bool RunAndWait(std::u16string_view program, std::u16string_view parameters, std::chrono::milliseconds wait) {
  uint32_t exit_code = base::kStillActive;
  bool still_running = false;
  const uint32_t code = base::ShellExecuteAndWait(program, parameters, &exit_code, /*wait=*/true, u"",
                                                  /*show=*/false, static_cast<uint32_t>(wait.count()), &still_running);
  return code == 0 && !still_running && exit_code == 0;
}

bool IsWindows11() {
  const auto version = platform::sysinfo::GetWindowsVersion();
  // The build number travels in the low 16 bits; the high ones are flags.
  return version && version->major == 10 && (version->build & 0xFFFF) >= 22000;
}

}  // namespace

std::u16string GetWin11ContextMenuAppPath() {
  return JoinPath(JoinPath(ClientBinPath(), u"win11_context_menu"), u"DIderContextMenuApp.exe");
}

std::u16string GetContextMenuExtPath() { return JoinPath(ClientBinPath(), u"context_menu_ext.dll"); }

std::u16string GetAiAssistantContextMenuPath() {
  return JoinPath(ClientBinPath(), u"NuvarelAiAssistantContextMenu.dll");
}

bool RegisterContextMenus(std::chrono::milliseconds wait) {
  bool result = true;
  if (IsWindows11() && !RunAndWait(GetWin11ContextMenuAppPath(), u"/i", wait)) result = false;
  if (base::IsWindows10OrLater()) {
    const std::u16string parameters = u"/s \"" + GetContextMenuExtPath() + u"\"";
    if (!RunAndWait(base::kRegistrationHelperPath, parameters, wait)) result = false;
  }
  const std::u16string ai_extension = GetAiAssistantContextMenuPath();
  if (platform::fs::Exists(ai_extension)) base::RegisterDllSilently(ai_extension);
  return result;
}
