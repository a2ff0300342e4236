/*
 * Chooses the text a run is configured from and stores it unparsed in install_source_text.
 * ReadInstallConfig reduces the executable's name to a token, and a non-empty web answer ends the
 * search there. Emptiness is the one failure signal between the steps, so malformed but non-empty
 * text still stops the fallback.
 */
#include "src/install_source.h"

#include <vector>

#include "common/base/encoding.h"
#include "common/base/process_util.h"
#include "common/log/logger.h"
#include "platform/process/process_info.h"
#include "src/global_config.h"
#include "src/web_api/get_install_source.h"

const std::string_view kBuiltinInstallSource =
    R"({"app_id":"","app_type":0,"channel_id":2102000004,"install_priority":0,)"
    R"("display_name":"岚舟拾贝匣","pullup_type":1,"app_pullup_type":0,"install_mode":0,)"
    R"("report_info":{},"extra_info":{},"oem_type":0,"oem_preinstall":0,"nuvarel_main_version":"",)"
    R"("co_tracing_info":{},"create_desktop_link":0,"auto_start_market":1,"client_pseudo_protocol":"",)"
    R"("show_tray_icon":1,"ctrl_code":0})";

namespace {

constexpr uint16_t kInstallSourceResource = 109;

// Reports the match through found because a prefix that ends the stem matches with an empty
// remainder.
std::u16string After(std::u16string_view stem, std::u16string_view prefix, bool* found) {
  const size_t at = stem.find(prefix);
  *found = at != std::u16string_view::npos;
  return *found ? std::u16string(stem.substr(at + prefix.size())) : std::u16string();
}

}  // namespace

std::u16string GetInstallSourceToken(std::u16string_view stem) {
  for (const std::u16string_view prefix :
       {std::u16string_view(u"wukinstaller_"), std::u16string_view(u"dider_installer_")}) {
    bool found = false;
    std::u16string token = After(stem, prefix, &found);
    if (found) return token;
  }
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = stem.find(u'_', start);
    // The last part is stored before the loop ends, so "a_" gives "a" and "", and an empty stem
    // gives one empty part.
    parts.push_back(stem.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    // At least 16 characters, so a part chosen here still fills kInstallSourceTokenMax after the
    // caller's cut.
    if (it->size() > 15) return std::u16string(*it);
  }
  return std::u16string(stem);
}

std::string LoadInstallSourceResource(platform::resources::ModuleHandle module) {
  const auto bytes = platform::resources::Find(module, kInstallSourceResource, platform::resources::kTypeRcData);
  if (!bytes) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void GlobalConfig::ReadInstallConfig() {
  const std::u16string path =
      source_origin.executable_path.empty() ? platform::process_info::ExecutablePath() : source_origin.executable_path;
  std::u16string token = GetInstallSourceToken(base::ExeStemOf(path));
  // Must precede the comparison below: "NuvarelInstaller (1)" has 20 characters and equals the
  // plain stem only once cut to 16.
  if (token.size() > kInstallSourceTokenMax) token.resize(kInstallSourceTokenMax);
  const std::string source_id = base::WideToUtf8(token);
  if (source_id != kPlainInstallerStem) {
    std::string text = GetInstallSource(source_id, install_source_timeout_ms);
    if (!text.empty()) {
      install_source_text = std::move(text);
      return;
    }
  }
  // Only an unset module selects the current one; a module set to null is passed on as null.
  install_source_text = LoadInstallSourceResource(source_origin.module.value_or(platform::resources::CurrentModule()));
  if (install_source_text.empty()) {
    LogCallSite("get install source from resource failed! use default")();
    install_source_text = std::string(kBuiltinInstallSource);
  }
}
