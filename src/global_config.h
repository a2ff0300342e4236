// The run's configuration: the per-build install configuration read from the
// install source, the run's control flags, the command-line options, the
// install folders and the values other parts of the installer keep here while
// the run goes on. One object per process (GlobalConfig::GetInstance).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/disk_util.h"
#include "platform/files/resources.h"
#include "platform/process/option_parser.h"
#include "src/impl/inst_error_code.h"

// The per-build install configuration. Every field may be absent; the
// constructor gives the defaults below. Copying copies field by field, an
// absent field making the target's absent.
struct InstallConfig {
  std::optional<uint64_t> channel_id = 2100100046;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<int32_t> client_type = -1;
  std::optional<std::string> nuvarel_main_version = std::string("1.0.0.0");
  std::optional<int32_t> ctrl_code = 0;
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<int32_t> auto_start_market = 1;
  std::optional<int32_t> create_desktop_link = 1;
  std::optional<int32_t> create_start_menu_link = 1;
  // Set only by the option "auto-authorize"; never read from or written to
  // JSON.
  std::optional<int32_t> auto_authorize = 0;
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int32_t> install_mode = 0;
  std::optional<int32_t> pullup_type = 1;
  std::optional<int32_t> app_pullup_type = 0;
  std::optional<int32_t> install_priority = 0;
  // Any JSON value, null included, stored unchanged.
  std::optional<nlohmann::json> report_info;
  std::optional<std::string> recommend_id;
  std::optional<std::string> pkgname;
};

// Sets the field of every key the document holds (null included). A value of
// the wrong kind throws the JSON library's type_error 302 ("type must be
// string, but is number" and the like); the fields read before it keep their
// new values. A document that is not an object changes nothing. Numbers for
// integer fields may be floating (truncated toward zero, saturated at the
// type's limits); the four link and switch fields and "ctrl_code" also take
// true (1) and false (0).
void from_json(const nlohmann::json& j, InstallConfig& config);
// The 21 keys of the fields that hold a value ("auto_authorize" has none).
void to_json(nlohmann::json& j, const InstallConfig& config);

// The run's control flags, seeded from "ctrl_code".
struct ControlFlags {
  enum Bit : uint32_t {
    kIsRequestEnvtest = 0,   // an environment check is requested with the install
    kIsRelateEngine = 1,     // the target of the run is the engine itself
    kIsShowProgress = 2,     // the installer shows the app's install progress
    kUninstallOnCancel = 3,  // a cancelled or failed install runs the uninstaller
  };

  uint32_t bits = 0;

  bool Test(Bit bit) const { return (bits >> bit) & 1u; }
  void Set(Bit bit, bool on) {
    if (on) {
      bits |= 1u << bit;
    } else {
      bits &= ~(1u << bit);
    }
  }
  bool is_request_envtest() const { return Test(kIsRequestEnvtest); }
  bool is_relate_engine() const { return Test(kIsRelateEngine); }
  bool is_show_progress() const { return Test(kIsShowProgress); }
  bool uninstall_on_cancel() const { return Test(kUninstallOnCancel); }
};

// One picture of the carousel on the installing card.
struct CarouselImage {
  int32_t downloaded = 0;
  std::string url;
  std::u16string local_file;
};

// Where the install source comes from when no saved task is resumed; tests
// replace the parts of the running program.
struct InstallSourceOrigin {
  // Full path of the installer (Windows form); empty: this executable.
  std::u16string executable_path;
  // Module whose resource 109 is read; nullopt: this executable.
  std::optional<platform::resources::ModuleHandle> module;
};

class GlobalConfig {
 public:
  // The one configuration of the process, built on the first call with the
  // process's command line.
  static GlobalConfig& GetInstance();

  // Registers the 32 options and reads the process's command line.
  GlobalConfig();
  // The same with a given argument vector (the program first).
  explicit GlobalConfig(const std::vector<std::u16string>& args);
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // Applies the install source, the options and the folders; writes the
  // channel id and the install source for a machine without the engine.
  // Called once by start-up, after the log and the product environment.
  void Init();
  // False when a resumed task was asked for but not found.
  bool InitInstallConfig();
  // The install-source chain: the web API's source for the token in the
  // installer's file name, resource 109, the built-in text.
  void ReadInstallConfig();
  // Copies the given options into the configuration.
  void ParseCmd();
  // The install, data and component folders and the drive they are on.
  void InitDefaultDirectory();
  // Asks for the app's details once (the first call of the run) and lists
  // the candidate drives, best first, against the space the install needs.
  void RefreshDiskInfoList();
  // Whether the app's details are still to be asked for (never asked yet).
  bool NeedsAppInfo() const { return !app_info_requested && app_info_text.empty(); }
  // Takes the answer of the one request for the app's details (empty when
  // none came): the text and the space the install needs.
  void ApplyAppInfo(std::string text);
  // Lists the candidate drives again, from the local disks only.
  void RereadDiskInfoList();
  // The rule-based drive for the install (the requested folder's drive when
  // it is a candidate); reports "installer_disk_confirm".
  char16_t GetSuitableDisk();
  // The user's folder in normal form when it is usable, else the fallback.
  std::u16string ApplyUserDirectory(std::u16string_view folder, std::u16string_view fallback);
  void ParseRecommendId();

  // Answers fixed at the first call of the process.
  static bool IsEngineInstalled();
  static bool IsFullyInstalled();
  static bool IsPartiallyInstalled();
  // The computations behind the cached answers, asked anew on each call.
  static bool CheckEngineInstalled();
  static bool CheckFullyInstalled();

  bool IsSilentMode() const;
  bool IsInstallingApp() const;
  std::string GetExperimentId() const;
  void SetExperimentId(std::string experiment_id);
  // The component the download or install stage works on (UTF-8); empty
  // outside them. Written by the install thread, read by others.
  std::string GetCurrentComponent() const;
  void SetCurrentComponent(std::string name);
  static const std::string& GetInstallerVersion();

  InstallConfig install_config;
  ControlFlags control_flags;
  int32_t continue_install_count = 0;
  int32_t from = 0;
  platform::cmdline::parser options;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  uint64_t parent_installer_window_handle = 0;
  // Given to a self-updated child by its parent ("handover-token").
  std::string handover_token;
  std::optional<int32_t> window_top;
  std::optional<int32_t> window_left;
  // The run's result, which the process exits with (an InstErrorCode); from
  // any thread.
  int32_t exit_code() const { return exit_code_.load(); }
  // Sets the run's result; the one place that does, from any thread. A stop
  // (kInstCancelled) is kept only while no result is set: the first failure,
  // or the result the job ended with (success included), stands against a
  // stop that comes after it. Any other code replaces the result set before,
  // a stop included: the job's own result wins over a stop recorded while
  // it was finishing.
  void SetRunResult(InstErrorCode code);
  // No result set, as a run starts: for tests that make several runs in one
  // process.
  void ResetRunResult();
  std::u16string component_directory;
  std::u16string install_directory;
  std::u16string data_directory;
  std::vector<base::DiskInfo> disk_info_list;
  std::u16string selected_disk_root;
  uint64_t disk_space_required = 21474836480ull;
  std::u16string cmd_line_install_directory;
  std::u16string cmd_line_download_directory;
  // The window started the install: install_directory and
  // component_directory are the folders the user saw there and picked or
  // kept, which a newer installer taking the run over goes on with.
  bool folders_from_window = false;
  bool authorized = false;
  std::vector<CarouselImage> carousel_images;
  bool desktop_link_changed = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  int32_t install_from_sdk = 0;
  bool client_launched = false;
  std::string experiment_id;      // guarded by config_mutex
  std::string current_component;  // guarded by config_mutex
  std::string install_source_text;
  std::string ad_recommend_id;
  int64_t install_start_time = 0;
  std::string window_config;
  mutable std::mutex config_mutex;
  std::string app_info_text;
  // The app's details were asked for (whatever the answer).
  bool app_info_requested = false;
  // The app-information request's time over the fallback transport (0: the
  // transport's default); only the test build of the program sets another.
  std::chrono::milliseconds app_info_fallback_wait{0};
  // The window of the download's speed floor (0: the download stage's own);
  // only the test build of the program sets one.
  std::chrono::milliseconds download_floor_window{0};
  // The install-source request's limit, to connect and in all (0: the web
  // client's); the shipped program never sets another.
  int32_t install_source_timeout_ms = 0;

  InstallSourceOrigin source_origin;

 private:
  void RegisterOptions();

  std::mutex result_mutex_;
  // Written only by SetRunResult and ResetRunResult, under result_mutex_;
  // atomic, since the window thread reads it for its notices' texts while
  // the install thread sets it.
  std::atomic<int32_t> exit_code_{0};
  bool result_set_ = false;  // guarded by result_mutex_
};

// The client's store UI library: store_ui_dll.dll in the client's program
// folder (not created).
std::u16string GetStoreUiDllPath();

// Reads an install source text as JSON; throws the JSON library's exception
// on text that is not JSON or nests deeper than 128 levels.
nlohmann::json ParseInstallSource(const std::string& text);

// Merges `value` into `document`: a null document becomes an empty object;
// both must then be objects. Each member of value, in key order, is merged
// into a member of the same name when both are objects (a null member
// becoming an empty object first), else it is set, adding or replacing; null
// values are kept. Throws the JSON library's type_error on a value that is no
// object or a nested member that is neither object nor null; the members
// merged before stay merged.
void MergeInstallSource(nlohmann::json& document, const nlohmann::json& value);
