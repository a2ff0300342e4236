#include "src/install_directory.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "src/boot/stop_signals.h"
#include "src/global_config.h"
#include "src/tool/app_info_fetcher.h"

namespace {

std::u16string DefaultFolder(char16_t letter, std::u16string_view leaf) {
  return std::u16string(1, letter) + u":\\Program Files\\Corvane\\" + std::u16string(leaf);
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A JSON number as bytes; false for negative, fractional-overflowing or
// non-finite values.
bool ToBytes(const nlohmann::json& value, uint64_t* bytes) {
  if (value.is_number_unsigned()) {
    *bytes = value.get<uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) return false;
    *bytes = static_cast<uint64_t>(v);
    return true;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return false;
    *bytes = static_cast<uint64_t>(v);
    return true;
  }
  return false;
}

}  // namespace

std::u16string DefaultInstallDirectory(char16_t letter) { return DefaultFolder(letter, u"Nuvarel"); }

std::u16string DefaultDataDirectory(char16_t letter) { return DefaultFolder(letter, u"NuvarelData"); }

std::u16string DefaultComponentDirectory(char16_t letter) { return DefaultDataDirectory(letter) + u"\\Component"; }

uint64_t ReadDiskSpaceRequired(std::string_view app_info_text) {
  try {
    const auto reply = nlohmann::json::parse(app_info_text);
    if (!reply.is_object()) return kDefaultDiskSpaceRequired;
    const auto apps = reply.find("apps");
    if (apps == reply.end() || !(apps->is_array() || apps->is_object()) || apps->empty()) {
      return kDefaultDiskSpaceRequired;
    }
    const nlohmann::json& first = *apps->begin();
    if (!first.is_object()) return kDefaultDiskSpaceRequired;
    const auto ext = first.find("ext_info");
    if (ext == first.end() || !ext->is_string()) return kDefaultDiskSpaceRequired;
    const auto ext_info = nlohmann::json::parse(ext->get<std::string>());
    if (!ext_info.is_object()) return kDefaultDiskSpaceRequired;
    const auto required = ext_info.find("disk_space_required");
    uint64_t bytes = 0;
    if (required == ext_info.end() || !ToBytes(*required, &bytes)) return kDefaultDiskSpaceRequired;
    return bytes;
  } catch (const std::exception&) {
    return kDefaultDiskSpaceRequired;
  }
}

std::u16string NormalizeDirectory(std::u16string_view text) {
  std::u16string path(text);
  std::replace(path.begin(), path.end(), u'/', u'\\');
  if (!path.empty()) path = platform::winpath::Normalize(path);
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  if (!path.empty() && path.back() == u':') path.push_back(u'\\');
  return path;
}

namespace {

// A folder, or a link that leads to one (an existing file never is). In a
// run as root a link never comes here: WhyRootMayNotUseFolders refuses it.
bool IsFolderOrLinkToFolder(std::u16string_view text) {
  if (platform::fs::IsDirectory(text)) return true;
  if (!platform::fs::IsSymlink(text)) return false;
  const auto host = platform::fs::ToHostPath(text);
  std::error_code ec;
  return host && std::filesystem::is_directory(*host, ec);
}

// Creates the folder with its missing parents. When that fails, or `refuse`
// then refuses the folder made, the folders this call made are removed again
// (deepest first, each only while empty), so a refused path leaves nothing
// behind. Works on the host path: a path of thousands of parts costs one
// walk up and one walk back, not a mapping of every prefix.
bool CreateDirectoriesOrUndo(std::u16string_view text, const std::function<bool()>& refuse) {
  const auto host = platform::fs::ToHostPath(text);
  if (!host) return false;
  std::vector<std::string> missing;  // deepest first
  struct stat st {};
  for (std::filesystem::path at = host->lexically_normal(); at.has_relative_path() && ::lstat(at.c_str(), &st) != 0;
       at = at.parent_path()) {
    missing.push_back(at.string());
  }
  if (platform::fs::CreateDirectories(text) && platform::fs::IsDirectory(text) && !refuse()) return true;
  for (const auto& folder : missing) ::rmdir(folder.c_str());  // fails, harmlessly, where nothing was made
  return false;
}

}  // namespace

bool IsUsableDirectory(std::u16string_view text, std::string* refused) {
  if (text.empty()) return false;
  if (text.size() >= 2 && IsAsciiLetter(text[0]) && text[1] == u':') {
    if (text.size() < 3 || (text[2] != u'\\' && text[2] != u'/')) return false;
  } else {
    const auto kind = platform::winpath::Classify(text);
    if (kind != platform::winpath::Kind::kUnc && kind != platform::winpath::Kind::kDevice) return false;
  }
  // Judged before anything is made: root makes no folder where another
  // user's link would lead it or in a folder of another user's.
  const auto others_may_change = [&] {
    std::string why = WhyRootMayNotUseFolders({std::u16string(text)});
    if (refused) *refused = why;
    return !why.empty();
  };
  if (others_may_change()) return false;
  if (platform::fs::Exists(text)) return IsFolderOrLinkToFolder(text);
  // What root made is judged too: its umask may have let others write.
  return CreateDirectoriesOrUndo(text, others_may_change);
}

std::string WhyRootMayNotUseFolders(const std::vector<std::u16string>& folders) {
  for (const std::u16string& folder : folders) {
    const auto host = platform::fs::ToHostPath(folder);
    if (!host) continue;  // no folder at all: refused as such
    const std::string why = platform::fs::WhyRootMayNotWriteIn(*host, platform::fs::RootWrites::kItsOwnFolder);
    if (!why.empty()) return "the folder " + base::WideToUtf8(folder) + " cannot be used by a run as root: " + why;
  }
  return {};
}

std::string DiskInfoToString(const base::DiskInfo& info) {
  const auto flag = [](bool b) { return b ? "Y" : "N"; };
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", base::WideToUtf8(info.root),
                     info.total, info.free, flag(info.system), flag(info.ssd), flag(info.usb), flag(info.enough));
}

std::string DiskInfoListToString(const std::vector<base::DiskInfo>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += " | ";
    out += DiskInfoToString(list[i]);
  }
  return out;
}

void SortDiskInfoList(std::vector<base::DiskInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const base::DiskInfo& a, const base::DiskInfo& b) {
    if (a.enough != b.enough) return a.enough;
    if (a.ssd != b.ssd) return a.ssd;
    if (a.usb != b.usb) return !a.usb;
    return a.free > b.free;
  });
}

// The run's folders.

void GlobalConfig::InitDefaultDirectory() {
  char16_t letter = u'C';
  if (install_from_sdk != 0 || !cmd_line_install_directory.empty()) {
    letter = GetSuitableDisk();
  } else {
    RefreshDiskInfoList();
    if (!disk_info_list.empty() && !disk_info_list.front().root.empty()) {
      letter = disk_info_list.front().root.front();
      selected_disk_root = disk_info_list.front().root;
    }
    LogCallSite("[DiskInfoList]: {}")(DiskInfoListToString(disk_info_list));
  }
  install_directory = DefaultInstallDirectory(letter);
  data_directory = DefaultDataDirectory(letter);
  component_directory = DefaultComponentDirectory(letter);
  if (!cmd_line_download_directory.empty()) {
    component_directory = ApplyUserDirectory(cmd_line_download_directory, component_directory);
  }
  if (!cmd_line_install_directory.empty()) {
    install_directory = ApplyUserDirectory(cmd_line_install_directory, install_directory);
  }
  LogCallSite("[Directory]: install:{} data:{} component:{}")(
      base::WideToUtf8(install_directory), base::WideToUtf8(data_directory), base::WideToUtf8(component_directory));
}

void GlobalConfig::RefreshDiskInfoList() {
  // One request per run: a web API that does not answer must not hold every
  // later refresh (the window's disk-space timer) for its time-outs again.
  if (NeedsAppInfo()) {
    const std::string app_id = install_config.app_id.value_or(std::string());
    // Made while the run starts, before a stop signal has a front end to
    // stop: a caught signal ends the request.
    ApplyAppInfo(
        RequestAppInfo(app_id, kAppInfoTimeout, &boot::StopRequested, app_info_fallback_wait).value_or(std::string()));
    // Without an app nothing was asked: an app id given later is asked for.
    if (app_id.empty()) app_info_requested = false;
  }
  RereadDiskInfoList();
}

void GlobalConfig::ApplyAppInfo(std::string text) {
  app_info_requested = true;
  app_info_text = std::move(text);
  disk_space_required = ReadDiskSpaceRequired(app_info_text);
}

void GlobalConfig::RereadDiskInfoList() {
  disk_info_list = base::GetDiskList(disk_space_required);
  SortDiskInfoList(disk_info_list);
}

char16_t GlobalConfig::GetSuitableDisk() {
  nuvarel_report::Params event;
  const auto put_choice = [&event](const base::DriveChoice& best) {
    event["disk_type"] = std::to_string(best.list);
    event["disk_id"] = base::WideToUtf8(std::u16string(1, best.letter));
    event["disk_strategy"] = std::to_string(best.strategy);
    event["disk_free_size"] = std::to_string(best.free);
  };
  char16_t letter = u'C';
  if (!cmd_line_install_directory.empty()) {
    char16_t wanted = cmd_line_install_directory.front();
    if (wanted >= u'a' && wanted <= u'z') wanted = static_cast<char16_t>(wanted - u'a' + u'A');
    const auto [best, requested] = base::FindDriveInfo(wanted);
    put_choice(best);
    event["disk_type_actual"] = std::to_string(requested.list);
    event["disk_id_actual"] = base::WideToUtf8(std::u16string(1, requested.letter));
    event["disk_free_size_actual"] = std::to_string(requested.free);
    event["cmd_line_install_directory"] = base::WideToUtf8(cmd_line_install_directory);
    LogCallSite("GetSuitableDisk expected disk:{} strategy:{} ssd_type:{} actual: disk:{} ssd_type:{} path:{}")(
        base::WideToUtf8(std::u16string(1, best.letter)), best.strategy, best.list,
        base::WideToUtf8(std::u16string(1, requested.letter)), requested.list,
        base::WideToUtf8(cmd_line_install_directory));
    letter = requested.strategy == 10 ? requested.letter : best.letter;
  } else {
    const base::DriveChoice choice = base::GetBestDrive();
    LogCallSite("GetSuitableDisk disk:{} strategy:{} ssd_type:{}")(base::WideToUtf8(std::u16string(1, choice.letter)),
                                                                   choice.strategy, choice.list);
    put_choice(choice);
    letter = choice.letter;
  }
  nuvarel_report::ReportDiskConfirm(event);
  return letter;
}

std::u16string GlobalConfig::ApplyUserDirectory(std::u16string_view folder, std::u16string_view fallback) {
  std::u16string candidate = NormalizeDirectory(folder);
  std::string refused;
  if (IsUsableDirectory(candidate, &refused)) return candidate;
  if (!refused.empty()) {
    LogCallSite("[Directory]: a run as root does not use {}, but {}: {}")(base::WideToUtf8(candidate),
                                                                          base::WideToUtf8(fallback), refused);
  }
  return std::u16string(fallback);
}
