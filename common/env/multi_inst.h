// The product environment: where every part of the engine lives. Worked out
// once at start-up from the product name, then read from every thread.
//
// Keys are registry paths relative to a hive root (used under both
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER); folders are absolute
// Windows-form paths. In the internet-cafe layout ("Netbar" set in
// HKEY_LOCAL_MACHINE) each installation has its own product key and app-data
// folder, suffixed with an MD5 of its instance folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/retry.h"
#include "common/env/component_type.h"

// Folders under the per-user app-data root.
enum AppDataKind : int32_t {
  kAppDataParent = 0,
  kAppDataRoot = 1,
  kAppDataApps = 2,
  kAppDataConfig = 3,
  kAppDataDb = 4,
  kAppDataOfflinePage = 5,
  kAppDataWebEngineCache = 6,
  kAppDataZorn = 7,
  kAppDataResources = 8,
  kAppDataContextMenu = 9,
  kAppDataCef = 10,
  kAppDataVm = 11,
  kAppDataAmsCache = 12,
};

// Folders under the product's temporary folder.
enum TempKind : int32_t {
  kTempProduct = 0,
  kTempTips = 1,
  kTempInstallResources = 2,
  kTempModeMaps = 3,
  kTempCache = 4,
  kTempBootAnimation = 5,
  kTempCaton = 6,
  kTempCrash = 7,
  kTempVm = 8,
};

inline constexpr char16_t kDefaultRegistryVersion[] = u"1.0.0.0";
inline constexpr char16_t kDefaultBoxVersion[] = u"5.10.1399.1196";

class MultiInst {
 public:
  static MultiInst& GetInstance();

  // Public so that tests can work out environments of their own; the
  // program uses the one instance.
  MultiInst() = default;
  MultiInst(const MultiInst&) = delete;
  MultiInst& operator=(const MultiInst&) = delete;

  // Works out the keys and folders once; later calls do nothing.
  void Init(std::u16string_view product);
  // The same with the running executable's path given (tests).
  void Init(std::u16string_view product, std::u16string_view exe_path);

  bool IsInternetCafe() const { return internet_cafe_; }
  const std::u16string& product_name() const { return product_name_; }

  std::u16string GetComponentKey(int32_t type) const;
  std::u16string GetEnvKey() const;
  std::u16string GetStoreSettingsKey() const;

  // Stores the folder (normal form) and writes it as HKEY_LOCAL_MACHINE
  // "InstallPath"; answers the write's result. The folder changes even when
  // the write fails.
  bool SetInstallPath(std::u16string_view path);
  std::u16string GetInstallPath(bool create) const;
  bool SetDataPath(std::u16string_view path) const;
  std::u16string GetDataPath(bool create) const;
  std::u16string GetDataAppPath() const;

  std::u16string GetComponentRootPath(int32_t type, bool create) const;
  // Empty for components without a program folder.
  std::u16string GetComponentBinPath(int32_t type, bool create) const;
  // Empty for a kind outside 0 to 12.
  std::u16string GetAppDataPath(int32_t kind, bool create) const;

  // "Version" of the component's key: HKEY_LOCAL_MACHINE, else (empty or
  // "1.0.0.0") HKEY_CURRENT_USER, else "1.0.0.0".
  std::u16string GetRegistryVersion(int32_t type) const;
  // The box's version comes from its VERSION file and is kept once read.
  std::u16string GetComponentVersion(int32_t type);

  // Product version, switches and state.
  std::u16string GetMainVersion() const;
  // Writes "Version" to HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER and answers
  // whether HKEY_LOCAL_MACHINE now holds it. `retry` makes up to three
  // attempts 500 ms apart; otherwise one.
  bool SetMainVersion(std::u16string_view version, bool retry,
                      const base::RetrySleeper& sleeper = base::SleepSteady) const;
  int32_t GetChannelId() const;
  bool IsClientComplete();
  bool IsApiDebugMode() const;
  [[nodiscard]] bool SetExperimentId(std::string_view experiment_id) const;
  // -1 when the image folder holds no disk image; else 2 when "data.vhd" is
  // there plus 1 when "system.vhd" is.
  int32_t GetImageFileState() const;

 private:
  bool inited_ = false;
  bool internet_cafe_ = false;
  std::u16string product_key_;
  std::u16string product_name_;
  std::u16string box_key_;
  std::u16string app_data_root_;

  // Written after Init (the install stage sets the install folder; the box
  // version is read on first request) while other threads read them.
  mutable std::mutex late_mutex_;
  std::u16string install_path_;
  std::u16string box_version_;
};

// Registry sub-key name of a component; empty for a number naming none.
std::u16string GetComponentRegistryName(int32_t type);
// Folder name of a component under the install folder; empty likewise.
std::u16string GetComponentFolderName(int32_t type);

// The path's lexically normal form ("/" to "\", repeated separators, "." and
// "name\.." removed) without a "\\?\" or "\\.\" prefix.
std::u16string StripDevicePrefix(std::u16string_view path);
// The folder that identifies an installation: a version folder
// ("5.10.1399.1196") and then an "Application" folder are climbed out of.
std::u16string GetInstanceFolder(std::u16string_view folder);
// The file's first bytes (at most 31, up to a zero byte, CR LF read as LF) as
// text; empty when the file cannot be read.
std::u16string ReadFileHead(std::u16string_view path);
// The system's temporary folder joined with "Corvane".
std::u16string GetMakerTempPath(bool create);
// A folder under the product's temporary folder, always created; empty for a
// kind outside 0 to 8.
std::u16string GetProductTempPath(int32_t kind);
// The path join: one "\" between the parts unless the left one ends with a
// separator; an absolute right part replaces the left one; an empty right
// part leaves the left one followed by "\".
std::u16string JoinPath(std::u16string_view left, std::u16string_view right);

namespace base {
// The special folder (CSIDL number) or the default text when the system
// reports none.
std::u16string GetSpecialFolderOr(int32_t csidl, std::u16string_view default_text);
}  // namespace base
