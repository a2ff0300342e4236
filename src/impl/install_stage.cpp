#include "src/impl/install_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/env/settings_switch.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "common/sqlite/oem_table.h"
#include "platform/access/who_may_change.h"
#include "platform/files/archive.h"
#include "platform/files/fs.h"
#include "platform/files/resources.h"
#include "platform/files/tree_walk.h"
#include "platform/files/winpath.h"
#include "platform/process/process.h"
#include "platform/system/disks.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/registration.h"
#include "src/impl/running_setup.h"
#include "src/impl/verified_archive.h"

namespace {

constexpr size_t kMaxComponentNameLength = 64;
constexpr int kUnzipAttempts = 3;
// The archive library's resource: id 103 of type "CUSTOM".
constexpr uint16_t kArchiveLibraryResource = 103;

// The client's files that must be there once its archive is unpacked.
constexpr const char16_t* kClientFiles[] = {u"NuvarelLauncher.exe", u"Uninstall.exe", u"resources/icon/apk.ico"};

std::atomic<uint64_t>& ArchiveHashes() {
  static std::atomic<uint64_t> count{0};
  return count;
}

void ReportFailure(int32_t code, int32_t detail, std::string message, std::string message_1 = {}) {
  ErrorEvent event;
  event.error_code = code;
  event.detail_code_0 = detail;
  event.error_message = std::move(message);
  event.error_message_1 = std::move(message_1);
  nuvarel_report::ReportError(event);
}

std::u16string StagingFolder(std::string_view name) {
  return platform::winpath::Join(GlobalConfig::GetInstance().data_directory, u"Component", base::Utf8ToWide(name));
}

// MD5 texts compared without regard to case.
bool SameDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The staged tree the setup program is started from and reads, judged for
// the run's user with the one judgement: the staging folder, then every
// entry below it (a link is passed: it stays inside the tree, whose entries
// are judged themselves, and its folder is the user's alone). Empty when
// nobody else may change any of it; otherwise one line naming the first
// entry someone else may change and who.
std::string StagedTreeNotUsersAlone(const std::u16string& staging) {
  using platform::access::Kind;
  const uid_t user = ::geteuid();
  const auto host = platform::fs::ToHostPath(staging);
  if (!host) return base::WideToUtf8(staging) + ": no host path";
  const platform::access::Answer top = platform::access::JudgeAt(AT_FDCWD, host->c_str(), user, Kind::kFolder);
  if (!top) return host->string() + ": " + platform::access::WhyNot(top, host->string(), Kind::kFolder);
  std::string why;
  const bool walked = platform::tree_walk::Walk(staging, true, [&](const platform::tree_walk::Entry& entry) {
    if (!entry.directory && !entry.regular) return true;
    const Kind kind = entry.directory ? Kind::kFolder : Kind::kFile;
    const std::string name = base::WideToUtf8(entry.name);
    const platform::access::Answer answer = platform::access::JudgeAt(entry.parent_fd, name.c_str(), user, kind);
    if (answer) return true;
    const auto shown = platform::fs::ToHostPath(entry.path);
    const std::string text = shown ? shown->string() : base::WideToUtf8(entry.path);
    why = text + ": " + platform::access::WhyNot(answer, text, kind);
    return false;
  });
  if (why.empty() && !walked) why = host->string() + ": cannot walk the folder";
  return why;
}

int32_t SinceMs(int64_t start_ns) { return static_cast<int32_t>((InstallImpl::SteadyNowNs() - start_ns) / 1000000); }

}  // namespace

bool IsValidComponentName(std::string_view name) {
  if (name.empty() || name.size() > kMaxComponentNameLength || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

uint64_t ArchiveHashesForTesting() { return ArchiveHashes().load(); }

uint64_t UnpackedSizeBound(std::u16string_view staging) {
  const std::optional<platform::disks::VolumeSpace> space = platform::disks::SpaceAt(staging);
  return space ? space->free_bytes : ~0ull;
}

std::vector<std::string> SetupArguments(int32_t component_type, bool engine_target, bool auto_start_market) {
  std::map<std::string, std::string> options = {
      {"install", "1"},
      {"no-create-desktop-link", "1"},
      {"no-create-start-menu-link", "1"},
  };
  if (component_type == kComponentClient && engine_target) options["install-engine"] = "1";
  if (!auto_start_market) options["no-create-service"] = "";
  std::vector<std::string> args;
  for (const auto& [name, value] : options) {
    args.push_back("--" + name);
    args.push_back(value);
  }
  return args;
}

bool EnoughDiskSpace(const std::vector<SpaceNeed>& needs) {
  struct Volume {
    uint64_t free = 0;
    uint64_t need = 0;
    std::u16string folder;
  };
  std::map<uint64_t, Volume> volumes;
  for (const SpaceNeed& need : needs) {
    const std::optional<platform::disks::VolumeSpace> space = platform::disks::SpaceAt(need.folder);
    if (!space) continue;
    Volume& volume = volumes[space->volume];
    volume.free = space->free_bytes;
    volume.need += need.bytes;
    if (volume.folder.empty()) volume.folder = need.folder;
  }
  for (const auto& [id, volume] : volumes) {
    if (volume.free >= volume.need) continue;
    LogCallSite("not enough disk space at {}: {} bytes free, {} bytes needed")(base::WideToUtf8(volume.folder),
                                                                               volume.free, volume.need);
    ReportFailure(kInstDiskSpace, 0, base::WideToUtf8(volume.folder), std::to_string(volume.need));
    return false;
  }
  return true;
}

std::u16string ComponentArchivePath(std::u16string_view download_folder, std::string_view name) {
  return platform::winpath::Join(download_folder, base::Utf8ToWide(std::string(name) + ".7z"));
}

InstErrorCode Install::InstallStageImpl() {
  if (!RequestComponentInfo()) {
    LogCallSite("request compinfo fail")();
    return kInstComponentInfo;
  }
  if (!SetNuvarelRegisteryPre()) {
    LogCallSite("set pre registery fail")();
    return kInstRegistry;
  }
  LogCallSite("set pre registery success")();
  if (!ReleaseUnzipTool()) {
    LogCallSite("release 7za fail")();
    return kInstArchiveLibrary;
  }
  const InstErrorCode code = InstallComps();
  if (code != kInstSuccess) {
    LogCallSite("install comps fail {}")(static_cast<int32_t>(code));
    return code;
  }
  LogCallSite("install comps success")();
  if (!SetNuvarelRegisteryPost()) {
    LogCallSite("set post registery fail")();
    return kInstRegistry;
  }
  LogCallSite("set post registery success")();
  // Every value of the registration is stored, or the run fails with the
  // registry's code: the main version below marks the engine installed, and
  // a run that ends 0 without them is never repaired by a rerun.
  if (!RegisterMainVersion() || !SetAutoStartSwitch()) return kInstRegistry;
  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (from_oem_cache_) {
    oem::OemTable table;
    table.Delete(oem::ClientUpdateInfoKey(config.install_config.channel_id.value_or(0)));
  }
  // Process-wide: the counter is set once per process, whatever the tag.
  static oem::OemChannels channels;
  if (!channels.Count("wuk")) {
    LogCallSite("[ERROR] OemCounter could not be written")();
    ReportFailure(kInstRegistry, 0, "oem counter");
    return kInstRegistry;
  }
  // Last of all: the main version marks the engine installed, so a run
  // killed before this point is installed again by the next one.
  if (!CommitMainVersion()) {
    LogCallSite("set post registery fail")();
    return kInstRegistry;
  }
  return kInstSuccess;
}

bool InstallImpl::SetNuvarelRegisteryPre() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  MultiInst& inst = MultiInst::GetInstance();
  const bool ok = inst.SetInstallPath(config.install_directory) && inst.SetDataPath(config.data_directory) &&
                  base::RegWriteQword(HKEY_CURRENT_USER, inst.GetComponentKey(kComponentClient), u"BrandCode", 0);
  if (!ok) ReportFailure(kInstRegistry, 0, "install impl pre");
  return ok;
}

bool InstallImpl::ReleaseUnzipTool() {
  // The library stays a file of its own, as the engine's tools expect it;
  // unpacking itself goes through platform/files/archive.
  const uint32_t code = base::ExtractResourceToFile(platform::resources::CurrentModule(), kArchiveLibraryResource,
                                                    seven_zip_path_, u"CUSTOM");
  if (code == base::kErrorSuccess) return true;
  const std::string file = base::WideToUtf8(platform::winpath::FileName(seven_zip_path_));
  LogCallSite("ReleaseRC false, file path: {}, native code: {}")(file, code);
  ReportFailure(kInstArchiveLibrary, static_cast<int32_t>(code), file);
  return false;
}

InstErrorCode InstallImpl::InstallComps() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  for (size_t i = 0; i < components_.size(); ++i) {
    const data::Component& component = components_[i];
    config.SetCurrentComponent(component.name);
    component_install_start_time_ns_.store(SteadyNowNs());
    const bool valid_name = IsValidComponentName(component.name);
    const std::u16string staging = valid_name ? StagingFolder(component.name) : std::u16string();
    NotifyInstalling(i, component.type);
    LogCallSite("start install {}, {}")(component.name, component.version);
    if (component.type != kComponentBox) {
      nuvarel_report::ReportInstallerStage(3, true, component.type, 0, 0);
      InstErrorCode code = kInstExtraction;
      if (valid_name && !EnoughDiskSpace({{staging, component.size}, {config.install_directory, component.size}})) {
        // Unpacked into the staging folder, then set up into the install
        // folder: each needs at least the archive's size.
        code = kInstDiskSpace;
      } else if (valid_name) {
        code = InstallComponent(component, staging);
      } else {
        // Never a path: the name is reported, not used.
        LogCallSite("invalid component name: {}")(component.name);
        ReportFailure(kInstExtraction, 0, "invalid component name", component.name);
      }
      if (code != kInstSuccess) {
        LogCallSite("install component failed: {}, {}, err={}")(component.name, component.version,
                                                                static_cast<int32_t>(code));
      } else {
        LogCallSite("install component success: {}, {}")(component.name, component.version);
      }
      nuvarel_report::ReportInstallerStage(3, false, component.type, SinceMs(component_install_start_time_ns_.load()),
                                           code);
      // A stopped run sets up nothing more.
      if (code == kInstCancelled) return code;
      if (component.type == kComponentClient) {
        if (code != kInstSuccess) return code;
        WriteMainVersionFile();
      }
    }
    if (config.install_ui == 1 && valid_name) {
      platform::fs::Remove(ComponentArchivePath(config.component_directory, component.name));
    }
    LogCallSite("install success {}")(component.name);
  }
  config.SetCurrentComponent({});
  return kInstSuccess;
}

InstErrorCode InstallImpl::InstallComponent(const data::Component& component, const std::u16string& staging) {
  // An archive that is there but not the one the list names is neither
  // unpacked nor set up; a missing one fails in the unpacking below.
  ComponentArchive archive;
  if (!VerifyArchive(component, &archive)) return kInstMd5;
  if (!UnzipComponent(component, staging, archive)) return kInstExtraction;
  LogCallSite("extract file success")();
  if (!CheckComponentIntegrity(component, staging)) return kInstIntegrity;
  if (const InstErrorCode setup = ExecuteSetup(component, staging); setup != kInstSuccess) return setup;
  LogCallSite("execute setup success")();
  return kInstSuccess;
}

bool InstallImpl::VerifyArchive(const data::Component& component, ComponentArchive* archive) {
  const std::u16string path = ComponentArchivePath(GlobalConfig::GetInstance().component_directory, component.name);
  // The one open of the archive: what is checked here is what is unpacked.
  archive->fd = platform::UniqueFd(platform::fs::Open(path, O_RDONLY));
  std::string md5 = "null";
  std::optional<uint64_t> size;
  struct stat st {};
  if (!archive->fd.valid()) {
    archive->error = errno;
    // Nothing there: it fails in the unpacking, with the open's reason.
    if (archive->error == ENOENT) return true;
  } else if (::fstat(archive->fd.get(), &st) != 0) {
    archive->error = errno;
    archive->fd.Reset();
  } else {
    archive->size = static_cast<uint64_t>(st.st_size);
    size = archive->size;
    // Checked by this run's download stage, and this is still that file.
    if (verified_archive::UnchangedSince(path, component.md5, archive->fd.get())) return true;
    ArchiveHashes().fetch_add(1);
    md5 = base::DescriptorMd5Hex(archive->fd.get());
  }
  if (!component.md5.empty() && SameDigest(md5, component.md5) && size == component.size) return true;
  if (size != component.size) {
    LogCallSite("archive size mismatch, not installed: {}, local size {}, expect size {}")(
        component.name, size.value_or(0), component.size);
    ReportFailure(kInstMd5, 1, component.url, md5);
    return false;
  }
  LogCallSite("archive md5 mismatch, not installed: {}, local md5 {}, expect md5 {}")(component.name, md5,
                                                                                      component.md5);
  ReportFailure(kInstMd5, 0, component.url, md5);
  return false;
}

bool InstallImpl::UnzipComponent(const data::Component& component, const std::u16string& staging,
                                 const ComponentArchive& archive) {
  platform::archive::ExtractResult last{platform::archive::kBadDestination, "no host path"};
  if (!archive.fd.valid()) {
    const std::u16string path = ComponentArchivePath(GlobalConfig::GetInstance().component_directory, component.name);
    const auto host = platform::fs::ToHostPath(path);
    last = {archive.error,
            "cannot open " + (host ? host->string() : base::WideToUtf8(path)) + ": " + std::strerror(archive.error)};
  }
  for (int attempt = 0; attempt < kUnzipAttempts; ++attempt) {
    // A link at the staging folder is removed itself, never followed.
    if (platform::fs::Exists(staging) || platform::fs::IsSymlink(staging)) platform::fs::RemoveAll(staging);
    const auto host_staging = platform::fs::ToHostPath(staging);
    if (archive.fd.valid() && host_staging) {
      // What the disk can take now, the earlier attempt's files removed:
      // an archive that unpacks to more (a bomb) ends at the bound with
      // its size line, before the disk is full.
      const uint64_t bound = UnpackedSizeBound(staging);
      last = platform::archive::Extract7z(archive.fd.get(), *host_staging, bound);
      if (last.ok()) return true;
    }
    LogCallSite("extract file fail, error code: {}, error message: {}")(last.code, last.message);
  }
  // What the failed unpacking wrote goes: it may fill the disk.
  if (platform::fs::Exists(staging) || platform::fs::IsSymlink(staging)) platform::fs::RemoveAll(staging);
  ReportFailure(kInstExtraction, last.code, last.message);
  return false;
}

bool InstallImpl::CheckComponentIntegrity(const data::Component& component, const std::u16string& staging) {
  if (component.type != kComponentClient) return true;
  for (const char16_t* entry : kClientFiles) {
    const std::u16string path = platform::winpath::Join(staging, entry);
    if (!platform::fs::Exists(path)) {
      const std::string text = base::WideToUtf8(path);
      LogCallSite("{} not exist")(text);
      ReportFailure(kInstIntegrity, 0, text);
      return false;
    }
  }
  return true;
}

InstErrorCode InstallImpl::ExecuteSetup(const data::Component& component, const std::u16string& staging) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const std::u16string program = platform::winpath::Join(staging, u"Setup.exe");
  std::vector<std::string> argv = {base::WideToUtf8(program)};
  for (std::string& arg : SetupArguments(component.type, config.control_flags.is_relate_engine(),
                                         config.install_config.auto_start_market.value_or(1) != 0)) {
    argv.push_back(std::move(arg));
  }
  // What the program is and reads is the run's user's alone, or it is not
  // started: another user could put their bytes into what it installs.
  if (const std::string why = StagedTreeNotUsersAlone(staging); !why.empty()) {
    LogCallSite("setup program not started: {}")(why);
    ReportFailure(kInstSetupProgram, 0, why);
    return kInstSetupProgram;
  }
  uint32_t result = 0;
  const auto host = platform::fs::ToHostPath(program);
  int error = ENOENT;
  std::optional<platform::process::Process> child;
  if (host) child = platform::process::Spawn(*host, argv, {}, &error);
  // A stop does not interrupt the program, so it may outlive this run: it
  // is recorded while it runs, and the next run waits for it.
  std::optional<running_setup::Identity> recorded;
  if (child) recorded = running_setup::IdentityOf(child->pid());
  if (recorded && !running_setup::Record(*recorded)) {
    LogCallSite("setup program {} not recorded: {}")(child->pid(), base::WideToUtf8(running_setup::RecordPath()));
  }
  const platform::process::WaitResult waited =
      child ? child->Wait(std::nullopt, &result) : platform::process::WaitResult::kFailed;
  if (recorded && waited == platform::process::WaitResult::kExited) running_setup::Forget(*recorded);
  if (!child) {
    result = platform::process::Win32ErrorFromErrno(error);
  } else if (waited != platform::process::WaitResult::kExited) {
    result = static_cast<uint32_t>(-1);  // the wait itself failed
  } else if (platform::process::EndedByProcessStop(*child)) {
    // The stop's signal reached the program too (Ctrl-C to the terminal's
    // group, a log-out's to every process): the run was stopped, the
    // program did not fail.
    LogCallSite("setup program ended by signal {}: the run stops")(child->ExitSignal());
    return kInstCancelled;
  }
  if (result == 0) return kInstSuccess;
  ReportFailure(kInstSetupProgram, static_cast<int32_t>(result), {});
  LogCallSite("execute setup fail, code: {}")(result);
  return kInstSetupProgram;
}

void InstallImpl::WriteMainVersionFile() {
  const std::u16string folder = MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false);
  if (folder.empty() || !platform::fs::IsDirectory(folder)) return;
  const std::u16string path = platform::winpath::Join(folder, u"MAIN_VERSION");
  const std::string version = GlobalConfig::GetInstance().install_config.nuvarel_main_version.value_or("");
  const std::string path_text = base::WideToUtf8(path);
  const int fd = platform::fs::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    LogCallSite("[ERROR] create main_version file error: {}, {}")(path_text,
                                                                  platform::process::Win32ErrorFromErrno(errno));
    return;
  }
  const ssize_t n = ::write(fd, version.data(), version.size());
  if (n < 0 || static_cast<size_t>(n) != version.size()) {
    LogCallSite("[ERROR] write main_version file error: {}, {}")(
        path_text, platform::process::Win32ErrorFromErrno(n < 0 ? errno : ENOSPC));
  }
  ::close(fd);
}

bool InstallImpl::SetNuvarelRegisteryPost() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const int32_t client_type = config.install_config.client_type.value_or(-1);
  bool stored = true;
  if (client_type == -1) {
    for (const data::Component& c : components_) {
      if (c.type == kComponentImage) {
        stored = SetClientType(0);
        break;
      }
    }
  } else if (GetClientType() == -1) {
    stored = SetClientType(client_type);
  }
  MultiInst& inst = MultiInst::GetInstance();
  stored = stored && inst.SetExperimentId(config.GetExperimentId());
  if (!stored) {
    LogCallSite("[ERROR] ClientType or the experiment id could not be written")();
    ReportFailure(kInstRegistry, 0, "install post");
    return false;
  }
  const std::string version = config.install_config.nuvarel_main_version.value_or("");
  LogCallSite("SetMainVersion: {}")(version);
  if (version.empty() || version == "1.0.0.0") {
    ReportFailure(kInstRegistry, 0, "main version error", version);
    return false;
  }
  // The version itself is written last (CommitMainVersion).
  return true;
}

bool InstallImpl::CommitMainVersion() {
  const std::string version = GlobalConfig::GetInstance().install_config.nuvarel_main_version.value_or("");
  if (MultiInst::GetInstance().SetMainVersion(base::Utf8ToWide(version), true, retry_sleeper_)) return true;
  LogCallSite("[ERROR] SetMainVersion failed: {}")(version);
  ReportFailure(kInstRegistry, 0, "install post");
  return false;
}

bool InstallImpl::RegisterMainVersion() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (RegisterUninstallInfo(base::Utf8ToWide(config.install_config.nuvarel_main_version.value_or("")),
                            config.control_flags.is_relate_engine())) {
    return true;
  }
  LogCallSite("[ERROR] the uninstall entry or the URL protocol could not be written")();
  ReportFailure(kInstRegistry, 0, "uninstall entry");
  return false;
}

bool InstallImpl::SetAutoStartSwitch() {
  const bool on = GlobalConfig::GetInstance().install_config.auto_start_market.value_or(1) != 0;
  if (base::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetStoreSettingsKey(), u"NuvarelAutoStartSwitch",
                          on ? 1 : 0) &&
      base::SetAppStoreAutoStartSwitch(on ? 1 : 0)) {
    return true;
  }
  LogCallSite("[ERROR] the auto-start switches could not be written")();
  ReportFailure(kInstRegistry, 0, "auto start switch");
  return false;
}

void InstallImpl::DeleteProductKeys() {
  if (GlobalConfig::IsPartiallyInstalled()) return;
  const std::u16string key = MultiInst::GetInstance().GetComponentKey(kComponentOther);
  // The install that follows writes every value again and fails on a value
  // it cannot write; a key left here is named.
  for (const auto root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (!base::RegDeleteTree(root, key)) {
      LogCallSite("[ERROR] the product key could not be deleted: {}")(base::WideToUtf8(key));
    }
  }
}
