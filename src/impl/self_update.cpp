#include "src/impl/self_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/base/encoding.h"
#include "common/base/named_mutex.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "platform/ui/paint_manager.h"
#include "src/global_config.h"
#include "src/impl/installer_update.h"

namespace {

constexpr const char* kSkinItems[] = {"img/app_logo.png", "img/main_app_btn_normal.png", "img/main_app_btn_hover.png",
                                      "img/main_app_btn_disable.png"};

// The options of the user's own choices that the child gets as given.
constexpr const char16_t* kUsersRunOptions[] = {u"install-action", u"install-directory", u"download-directory",
                                                u"install-by-sdk", u"install-ui",        u"check-environment",
                                                u"auto-authorize"};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string AppIdOrEmpty(const GlobalConfig& config) { return config.install_config.app_id.value_or(std::string()); }

// The folder part of a Windows path ("\" and "/" both separate).
std::u16string FolderOf(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

}  // namespace

std::string GetInstallingFlagName() { return fmt::format("{}_{}", base::kInstallerMutexName, "is_installing"); }

std::string BuildChildInstallSource(const GlobalConfig& config) {
  std::string text = config.install_source_text;
  try {
    nlohmann::json j = config.install_config;
    if (!config.install_source_text.empty()) {
      try {
        const nlohmann::json source = ParseInstallSource(config.install_source_text);
        if (source.is_object()) {
          if (source.contains("extra_info")) j["extra_info"] = source["extra_info"];
          if (source.contains("report_info")) j["report_info"] = source["report_info"];
        }
      } catch (const nlohmann::json::exception& e) {
        LogCallSite("json parse fail, message: {}")(e.what());
      }
    }
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    LogCallSite("generate install source failed. {}")(e.what());
    text = config.install_source_text;
  }
  return text;
}

std::map<std::string, std::string> BuildChildOptions(const GlobalConfig& config, const std::string& install_source,
                                                     const std::optional<ChildHandOver>& handover) {
  std::map<std::string, std::string> options{
      {"disable-self-update", "1"},
      {"from-source", install_source},
      {"use-outer-resource", "1"},
      {"mode", config.IsSilentMode() ? "2" : "1"},
  };
  if (!config.sdk_product.empty()) options["sdk-product"] = config.sdk_product;
  // What the user chose for this run goes on to the child, so that it ends
  // as the user asked (download only, the folders named): each option only
  // when the user gave it, as this run took it.
  for (const char16_t* name : kUsersRunOptions) {
    if (!config.options.is_given(name)) continue;
    const std::string key = base::WideToUtf8(name);
    if (const auto number = config.options.try_get<int32_t>(name)) {
      options[key] = std::to_string(*number);
    } else if (const auto text = config.options.try_get<std::u16string>(name)) {
      options[key] = base::WideToUtf8(*text);
    }
  }
  // The folders the window started the install with are the user's choice
  // for this run as much as an option is (the window began from the
  // options' folders): the newer installer installs and downloads there.
  if (config.folders_from_window) {
    options["install-directory"] = base::WideToUtf8(config.install_directory);
    options["download-directory"] = base::WideToUtf8(config.component_directory);
  }
  // Our windows have no screen rectangle to hand on: only the listener's
  // id and the token go, so that only this child's signal counts.
  if (handover) {
    options["parent-installer-window-handle"] = std::to_string(handover->id);
    options["handover-token"] = handover->token;
  }
  return options;
}

std::vector<std::string> BuildChildArgv(const std::string& program, const std::map<std::string, std::string>& options) {
  std::vector<std::string> argv{program};
  for (const auto& [name, value] : options) {
    argv.push_back("--" + name);
    argv.push_back(value);
  }
  return argv;
}

void ReleaseDuiResource() {
  const std::span<const uint8_t> zip = platform::ui::PaintManager::GetResourceZip();
  if (zip.empty()) {
    LogCallSite("get zip res handle failed")();
    return;
  }
  // One pass over the archive picks up every wanted item.
  std::map<std::string, std::string> found;
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  const std::string password = platform::ui::PaintManager::GetResourceZipPassword();
  if (!password.empty()) archive_read_add_passphrase(reader, password.c_str());
  if (archive_read_open_memory(reader, zip.data(), zip.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname(entry);
      if (!name) continue;
      for (const char* item : kSkinItems) {
        if (!SameIgnoringCase(name, item) || found.count(item)) continue;
        std::string data;
        char buffer[16384];
        la_ssize_t n;
        while ((n = archive_read_data(reader, buffer, sizeof(buffer))) > 0) data.append(buffer, static_cast<size_t>(n));
        if (n == 0) found[item] = std::move(data);
      }
    }
  }
  archive_read_free(reader);

  const std::string app_id = AppIdOrEmpty(GlobalConfig::GetInstance());
  for (const char* item : kSkinItems) {
    const auto target = GetInstallerResDir(app_id, item);
    if (!target) continue;
    const auto it = found.find(item);
    if (it == found.end()) {
      LogCallSite("could not find {} in zip res")(item);
      continue;
    }
    platform::fs::CreateDirectories(FolderOf(*target));
    if (!platform::fs::WriteFileAtomic(*target, it->second)) {
      LogCallSite("release resource failed {}")(item);
      continue;
    }
    LogCallSite("success release {} to {}")(item, base::WideToUtf8(*target));
  }
}

void ReleaseResourceForSelfUpdate() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (!config.IsInstallingApp()) return;
  ReleaseDuiResource();
  const auto icon = GetInstallerResDir(AppIdOrEmpty(config), "app.ico");
  if (!icon) return;
  platform::fs::CreateDirectories(FolderOf(*icon));
  std::ostringstream out;
  ReleaseIconResource(out);
  // Through the file layer: never into a FIFO or through a link there.
  if (!platform::fs::WriteFileAtomic(*icon, out.str())) LogCallSite("release icon failed. create file failed")();
}
