#include "src/impl/download_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "common/deployment/deployment_settings.h"
#include "common/ipc/ipc_query.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "common/web_client/winhttp.h"
#include "platform/access/who_may_change.h"
#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"
#include "platform/files/winpath.h"
#include "src/global_config.h"
#include "src/impl/download_attempts.h"
#include "src/impl/download_probe.h"
#include "src/impl/install_ipc_messages.h"
#include "src/impl/install_stage.h"
#include "src/impl/verified_archive.h"
#include "teemo/teemo.h"

namespace {

constexpr int32_t kClientType = 1;
constexpr int32_t kDownloadStageState = 1;  // "state" of the installer_stage events
constexpr int32_t kErrorDownload = 2;
constexpr int32_t kErrorMd5 = 7;
constexpr int32_t kMaxConnections = 100;
constexpr uint64_t kStopQueryTimeoutMs = 5000;

int64_t MsSince(int64_t start_ns) { return (InstallImpl::SteadyNowNs() - start_ns) / 1'000'000; }

bool SameHex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An archive as one descriptor shows it: the digest of the bytes read
// from that descriptor, its size, and its identity from before the hash.
// What is remembered as checked is then the file that was hashed, as it
// was hashed, whatever comes to stand at its path.
struct CheckedArchive {
  platform::UniqueFd fd;
  std::string md5;  // upper-case hex; "null" when not read whole
  std::optional<uint64_t> size;
  std::optional<verified_archive::FileIdentity> before_hash;

  bool Matches(const data::Component& component) const {
    return !md5.empty() && SameHex(md5, component.md5) && size == component.size;
  }
};

// `fd` with the digest read from it; without a descriptor, one open of the
// archive (only a regular file, never a link, never waited on) read back
// whole. The downloader hashed the bytes as it wrote them, not the file, and
// no identity from before that hash can stay, since its own writes move it:
// its digest stands for the file only where no other user may have written
// into it meanwhile (verified_archive::OnlyTheUserMayChange). There the
// identity the file has now that the download closed it takes the place of
// the one before the hash; anywhere else the archive has none, is not
// remembered as checked, and the install stage hashes the file itself.
CheckedArchive CheckArchive(const std::u16string& path, platform::UniqueFd fd = {}, std::string md5 = {}) {
  CheckedArchive checked{std::move(fd), std::move(md5), std::nullopt, std::nullopt};
  if (!checked.fd.valid()) {
    checked.fd = platform::UniqueFd(platform::fs::Open(path, O_RDONLY));
    if (checked.fd.valid()) checked.before_hash = verified_archive::IdentityBeforeHash(checked.fd.get());
    checked.md5 = checked.fd.valid() ? base::DescriptorMd5Hex(checked.fd.get()) : "null";
  } else if (verified_archive::OnlyTheUserMayChange(path, checked.fd.get(), ::geteuid())) {
    checked.before_hash = verified_archive::IdentityBeforeHash(checked.fd.get());
  }
  struct stat st {};
  if (checked.fd.valid() && ::fstat(checked.fd.get(), &st) == 0) checked.size = static_cast<uint64_t>(st.st_size);
  return checked;
}

// A file found where an archive is kept that is not the run's user's alone
// (root's alone in a run as root: looked at without opening it, it has no
// other name either, since whoever may write where that name stands may
// write it) is set aside unread (or removed), with one line: true when it
// was. What another user may write, the run would read (and for root,
// unpack and start) as the archive, or write the download into. Only the
// latest such copy of a name is kept.
bool SetAsideUnlessUsersAlone(const std::u16string& path) {
  using platform::access::Kind;
  const auto host = platform::fs::ToHostPath(path);
  const platform::access::Answer answer =
      host ? platform::access::JudgeAt(AT_FDCWD, host->c_str(), ::geteuid(), Kind::kSoleFile)
           : platform::access::Answer{platform::access::Answer::Fault::kCannotLookAt};
  if (answer) return false;
  const std::string why =
      host ? platform::access::WhyNot(answer, host->string(), Kind::kSoleFile) : std::string("cannot look at it");
  const auto kept = platform::fs::SetAsideKeepingOne(path);
  if (!kept) platform::fs::Remove(path);
  LogCallSite("{} is not {} alone ({}): {}")(
      PeerText(base::WideToUtf8(path)), ::geteuid() == 0 ? "root's" : "the user's", why,
      kept ? "kept unread as " + PeerText(base::WideToUtf8(*kept)) : std::string("removed"));
  return true;
}

}  // namespace

bool IsWebAddress(std::string_view url) {
  const auto starts = [url](std::string_view prefix) {
    return url.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), url.begin(), [](char p, char c) {
             return p == std::tolower(static_cast<unsigned char>(c));
           });
  };
  return starts("http://") || starts("https://");
}

void SendStopDownloadQuery(std::optional<uint64_t> channel_id) {
  QueryStopDownload query;
  query.channel_id = channel_id;
  // The answer is not looked at; the query only waits for it.
  ipc::IpcQuerier::QueryCore(ipc::InstallerDownloader, kQueryStopDownload, nlohmann::json(query), kStopQueryTimeoutMs,
                             /*global=*/true, /*handle_self_ipc=*/false);
}

int32_t DownloadThreadCount(unsigned hardware_threads) {
  return static_cast<int32_t>(std::clamp<unsigned>(hardware_threads, 1, kMaxConnections));
}

DownloadStage::Options DownloadStage::DefaultOptions() {
  Options options;
  const GlobalConfig& config = GlobalConfig::GetInstance();
  options.download_folder = config.component_directory;
  if (config.download_floor_window.count() > 0) options.floor_window = config.download_floor_window;
  return options;
}

DownloadStage::DownloadStage(DownloadJob& job, Options options) : job_(job), options_(std::move(options)) {
  if (!options_.stall_sleeper)
    options_.stall_sleeper = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.stop_query) options_.stop_query = SendStopDownloadQuery;
  if (!options_.fallback_get) {
    // A stop of the job ends the fallback's transfer too.
    // So does the speed floor of the downloader's transfers.
    options_.fallback_get = [&job, floor = options_.floor_bytes_per_second, window = options_.floor_window](
                                const std::string& url, const std::u16string& path,
                                std::function<void(double)> progress) {
      return web_client::winhttp::Get(
          url, path, std::move(progress),
          {std::chrono::milliseconds(0), [&job] { return job.GetControlState() == ControlState::kStopped; }, floor,
           window});
    };
  }
  if (options_.hardware_threads == 0) options_.hardware_threads = std::thread::hardware_concurrency();
  if (options_.stall_shared == nullptr) options_.stall_shared = &SpeedBasedRetryStrategy::ProcessShared();
  if (options_.throttle == nullptr) options_.throttle = &ProgressThrottle::Process();
}

InstErrorCode DownloadStage::Run() {
  NotifyDownloadBegin();
  const InstErrorCode result = DownloadStageImpl();
  // A failure is the job's result; a success is only the stage's, not the
  // run's (the install stage follows, unless the run downloads alone), and
  // leaves a stop recorded meanwhile standing.
  if (result != kInstSuccess) GlobalConfig::GetInstance().SetRunResult(result);
  nuvarel_report::ReportDownloadComplete(result, static_cast<uint64_t>(MsSince(job_.DownloadStartTimeNs().load())));
  if (result != kInstSuccess) {
    job_.DeleteProductKeys();
    if (result == kInstCancelled) {
      job_.NotifyCancel();
    } else {
      job_.NotifyError(result, "Install::DownloadStage");
    }
    return result;
  }
  LogCallSite("download success")();
  NotifyDownloadComplete();
  return kInstSuccess;
}

void DownloadStage::NotifyDownloadBegin() {
  job_.SetStage(InstallStage::DownloadBegin);
  job_.ReportAppState("INIT", 0, {}, {}, {});
  job_.DownloadStartTimeNs() = InstallImpl::SteadyNowNs();
  nuvarel_report::Params params;
  nuvarel_report::FillCommonParams(params);
  nuvarel_report::Reporter::GetInstance()->Report("installer_request_start", params);
}

void DownloadStage::NotifyDownloadComplete() {
  job_.SetStage(InstallStage::DownloadComplete);
  job_.ReportAppState("complete", 0, {}, {}, {});
}

InstErrorCode DownloadStage::DownloadStageImpl() {
  if (!job_.RequestComponentInfo()) {
    // A stop ends the request unanswered: the run was cancelled, it did not
    // fail.
    if (job_.GetControlState() == ControlState::kStopped) return kInstCancelled;
    LogCallSite("request compinfo fail")();
    return kInstComponentInfo;
  }
  nuvarel_report::Params params;
  nuvarel_report::FillCommonParams(params);
  nuvarel_report::Reporter::GetInstance()->Report("installer_download_start", params);
  LogCallSite("request compinfo success")();

  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (config.install_action == 0 && !config.sdk_product.empty()) {
    options_.stop_query(config.install_config.channel_id);
  }
  if (CheckComponentCache()) return kInstSuccess;
  const InstErrorCode result = Download();
  LogCallSite("download result {}")(static_cast<int32_t>(result));
  return result;
}

bool DownloadStage::CheckComponentCache() {
  bool all_present = true;
  for (const data::Component& component : job_.Components()) {
    if (!IsValidComponentName(component.name)) {
      all_present = false;
      continue;
    }
    const std::u16string path = ComponentArchivePath(options_.download_folder, component.name);
    if (!platform::fs::IsRegularFile(path)) {
      all_present = false;
      continue;
    }
    // Another user could write what the run unpacks and starts: it is
    // kept for a look, unread, and downloaded again.
    if (SetAsideUnlessUsersAlone(path)) {
      all_present = false;
      continue;
    }
    const CheckedArchive checked = CheckArchive(path);
    if (checked.Matches(component)) {
      verified_archive::Remember(path, checked.md5, checked.fd.get(), checked.before_hash);
      LogCallSite("{} already download md5 {}")(PeerText(base::WideToUtf8(platform::winpath::FileName(path))),
                                                checked.md5);
    } else {
      platform::fs::Remove(path);
      all_present = false;
    }
  }
  return all_present;
}

namespace {
// The downloader's temporary file beside the archive it becomes.
constexpr char16_t kDownloaderTempSuffix[] = u".teemo";

// The error event of a component refused before any transfer: its address,
// why, and its name.
void ReportRefusedComponent(const data::Component& component, int32_t detail_code, const char* why) {
  ErrorEvent event;
  event.error_code = kErrorDownload;
  event.detail_code_0 = detail_code;
  event.error_message = component.url;
  event.error_message_1 = why;
  event.error_message_2 = component.name;
  nuvarel_report::ReportError(event);
}

// What stands at the archive's path or at the downloader's temporary file
// and is no regular file (a folder, FIFO or link) is kept aside, as the
// downloader keeps an odd resume index: left there, it would fail every
// download of the archive. A temporary file another user owns or may write
// is set aside too: the downloader would go on writing the archive into that
// user's file.
void SetAsideOddDownloadFiles(const std::u16string& path) {
  const std::u16string temporary = path + kDownloaderTempSuffix;
  if (platform::fs::KindAt(temporary) == platform::fs::EntryKind::kRegularFile) SetAsideUnlessUsersAlone(temporary);
  for (const std::u16string& name : {path, temporary}) {
    if (platform::fs::KindAt(name) != platform::fs::EntryKind::kOther) continue;
    if (const auto kept = platform::fs::SetAsideKeepingOne(name)) {
      LogCallSite("no file at {}, kept as {}")(PeerText(base::WideToUtf8(name)), PeerText(base::WideToUtf8(*kept)));
    } else {
      const int error = errno;
      LogCallSite("no file at {}, and it could not be kept aside: {}")(PeerText(base::WideToUtf8(name)), error);
    }
  }
}
}  // namespace

InstErrorCode DownloadStage::Download() {
  // However the stage ends: a next component's run started early and not
  // taken up (the stage ended before it) is stopped, and what it saved kept
  // for a later run.
  struct EndOfDownloads {
    DownloadStage& stage;
    ~EndOfDownloads() {
      stage.early_.reset();
      stage.early_for_ = nullptr;
      stage.streamed_.reset();
    }
  } end_of_downloads{*this};
  const std::shared_ptr<teemo::Teemo> downloader = job_.EnsureDownloader();
  if (downloader->state() == teemo::DownloadState::Stopped) {
    // Above 100 the downloader would keep its default of 1 connection.
    downloader->setThreadNum(DownloadThreadCount(options_.hardware_threads));
    // The downloader trusts the same extra authorities as every other
    // transfer of the run (a host path in the deployment settings).
    const std::string& bundle = deployment::Get().extra_ca_bundle;
    if (!bundle.empty()) downloader->options().ca_bundle_path = base::WideToUtf8(platform::fs::ToWindowsPath(bundle));
    downloader->options().min_speed = options_.floor_bytes_per_second;
    downloader->options().min_speed_window_ms = static_cast<int32_t>(options_.floor_window.count());
  }
  platform::fs::CreateDirectories(options_.download_folder);
  // Every archive still to come is made at its full size at once.
  uint64_t to_download = 0;
  for (const data::Component& component : job_.Components()) {
    if (!IsValidComponentName(component.name)) continue;
    const std::u16string path = ComponentArchivePath(options_.download_folder, component.name);
    SetAsideOddDownloadFiles(path);
    if (platform::fs::IsRegularFile(path)) continue;
    // The temporary file of an earlier run already holds its space.
    const uint64_t held = platform::fs::FileSize(path + kDownloaderTempSuffix).value_or(0);
    to_download += component.size > held ? component.size - held : 0;
  }
  if (!EnoughDiskSpace({{options_.download_folder, to_download}})) return kInstDiskSpace;
  const std::vector<data::Component>& components = job_.Components();
  for (size_t index = 0; index < components.size(); ++index) {
    const data::Component& component = components[index];
    job_.ComponentDownloadStartTimeNs() = InstallImpl::SteadyNowNs();
    job_.SetCurrentComponent(component.name);
    nuvarel_report::ReportInstallerStage(kDownloadStageState, true, component.type, 0, 0);
    LogCallSite("start download {}")(PeerText(component.name));

    if (!IsValidComponentName(component.name)) {
      // Never a path: the name is reported, not used.
      LogCallSite("invalid component name: {}")(PeerText(component.name));
      ReportRefusedComponent(component, 0, "invalid component name");
      if (component.type == kClientType) return kInstDownload;
      failed_.push_back(component.name);
      continue;
    }
    if (!IsWebAddress(component.url)) {
      // Never handed to a transport: the downloader and the fallback would
      // each refuse it only after their retries.
      LogCallSite("component {} refused: its address is not http or https: {}")(PeerText(component.name),
                                                                                PeerText(component.url));
      ReportRefusedComponent(component, teemo::INVALID_URL, "not an http or https address");
      if (component.type == kClientType) return kInstDownload;
      failed_.push_back(component.name);
      continue;
    }
    const std::u16string path = ComponentArchivePath(options_.download_folder, component.name);
    if (platform::fs::IsRegularFile(path)) {
      // It passed CheckComponentCache, which deleted every mismatching one.
      OnComponentProgress(100.0, component.size, component.type);
      job_.FinishedBytes() += component.size;
      continue;
    }

    const InstErrorCode result = DoDownload(path, component);
    if (result == kInstCancelled) return kInstCancelled;
    if (result != kInstSuccess) {
      if (component.type == kClientType) return result;
      failed_.push_back(component.name);
      continue;
    }
    // The next transfer need not wait for this archive's check: it starts
    // while the hash reads the last bytes saved.
    if (index + 1 < components.size()) StartEarly(components[index + 1]);
    // The downloader hashed the archive while it arrived, and its
    // descriptor gives the size; only an archive from the fallback transport
    // (or one the hash could not read whole) is read back.
    std::string streamed_md5;
    platform::UniqueFd streamed_fd;
    if (streamed_) {
      streamed_md5 = streamed_->wait();
      for (char& c : streamed_md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!streamed_md5.empty()) streamed_fd = platform::UniqueFd(streamed_->takeDescriptor());
      streamed_.reset();
    }
    const CheckedArchive checked = CheckArchive(path, std::move(streamed_fd), std::move(streamed_md5));
    const std::string& md5 = checked.md5;
    const std::optional<uint64_t>& real_size = checked.size;
    const bool md5_ok = !md5.empty() && SameHex(md5, component.md5);
    // The list's size is what the disk checks and the unpacking bound go
    // by: an archive of another size is not the one the list names.
    if (checked.Matches(component)) {
      verified_archive::Remember(path, md5, checked.fd.get(), checked.before_hash);
      job_.FinishedBytes() += component.size;
      nuvarel_report::ReportInstallerStage(kDownloadStageState, false, component.type,
                                           static_cast<int32_t>(MsSince(job_.ComponentDownloadStartTimeNs().load())),
                                           0);
      LogCallSite("download success {}")(PeerText(component.name));
      continue;
    }
    if (md5_ok) {
      LogCallSite("compare size fail, local size {}, expect size {}")(real_size.value_or(0), component.size);
    } else {
      LogCallSite("compare md5 fail, local md5 {}, expect md5 {}")(md5, PeerText(component.md5));
    }
    const std::optional<uint64_t>& size = real_size;
    ErrorEvent event;
    event.error_code = kErrorMd5;
    event.detail_code_0 = platform::fs::Exists(path) ? 1 : 0;
    event.detail_code_1 = size ? static_cast<int32_t>(static_cast<uint32_t>(*size)) : -1;
    event.error_message = component.url;
    event.error_message_1 = md5;
    nuvarel_report::ReportError(event);
    if (component.type == kClientType) return kInstMd5;
    // A wrong archive left here would be unpacked by the install stage.
    platform::fs::Remove(path);
    LogCallSite("archive removed, component not installed: {}")(PeerText(component.name));
    failed_.push_back(component.name);
  }
  job_.SetCurrentComponent({});
  const std::string total = std::to_string(job_.TotalBytes());
  job_.ReportAppState("active", 1.0f, total, total, std::to_string(job_.LastSpeed().load()));
  return kInstSuccess;
}

InstErrorCode DownloadStage::DoDownload(const std::u16string& path, const data::Component& component) {
  // The run started early is this component's now: its progress (and a
  // pause of it) is shown from here on.
  std::unique_ptr<ComponentDownload> download;
  if (early_for_ == &component) download = std::move(early_);
  early_.reset();
  early_for_ = nullptr;
  if (download) download->Show();
  if (job_.GetControlState() == ControlState::kPaused) job_.WaitWhilePaused();
  if (job_.GetControlState() == ControlState::kStopped) return kInstCancelled;

  const uint64_t size = component.size;
  const int32_t type = component.type;
  if (!download) download = MakeComponentDownload(path, component);
  Attempts attempts = download->Run();
  download.reset();
  const teemo::Result result = attempts.result;
  streamed_ = std::move(attempts.md5);
  if (result == teemo::CANCELED) return kInstCancelled;
  if (result == teemo::SUCCESSED) return kInstSuccess;

  ErrorEvent event;
  event.error_code = kErrorDownload;
  event.detail_code_0 = result;
  LogCallSite("curl download error, code: {} url: {}")(static_cast<int32_t>(result), PeerText(component.url));
  if (result == teemo::INVALID_URL) {
    // A redirect no transfer may follow (named in the log as it was
    // refused): the fallback would be led there too.
    nuvarel_report::ReportError(event);
    return kInstDownload;
  }
  if (result == teemo::FETCH_FILE_INFO_FAILED) {
    const ProbeOutcome probe =
        ProbeUrl(component.url, [this] { return job_.GetControlState() == ControlState::kStopped; });
    event.error_message = component.url;
    event.error_message_1 = std::to_string(probe.curl_code);
    event.error_message_2 = std::to_string(probe.http_status);
  }
  if (result == teemo::CREATE_TARGET_FILE_FAILED) {
    // A local write error is final: no fallback, and the space the
    // downloader's files took is given back.
    for (const std::u16string_view suffix : {u"", kDownloaderTempSuffix, u".efdindex"}) {
      platform::fs::Remove(path + std::u16string(suffix));
    }
    nuvarel_report::ReportError(event);
    LogCallSite("local write error, the download is not tried again: {}")(PeerText(component.name));
    return kInstDownload;
  }
  // A stop that came while the downloader failed (or during the probe)
  // ends the component here: the fallback would download after it.
  if (job_.GetControlState() == ControlState::kPaused) job_.WaitWhilePaused();
  if (job_.GetControlState() == ControlState::kStopped) return kInstCancelled;

  if (platform::fs::Exists(path) || platform::fs::IsSymlink(path)) platform::fs::RemoveAll(path);
  const web_client::Response response = options_.fallback_get(
      component.url, path, [this, size, type](double percent) { OnComponentProgress(percent, size, type); });
  if (response.TransferSucceeded()) return kInstSuccess;
  // What the failed transfer wrote is no archive.
  if (platform::fs::Exists(path) || platform::fs::IsSymlink(path)) platform::fs::RemoveAll(path);
  // A stop ended the fallback's transfer: not a download failure.
  if (job_.GetControlState() == ControlState::kStopped) return kInstCancelled;
  event.detail_code_1 = response.error_code;
  event.detail_code_2 = response.http_code;
  event.detail_code_3 = 0;
  nuvarel_report::ReportError(event);
  LogCallSite("winhttp download error, httpcode {}, errorcode {}")(response.http_code, response.error_code);
  return kInstDownload;
}

std::unique_ptr<ComponentDownload> DownloadStage::MakeComponentDownload(const std::u16string& path,
                                                                        const data::Component& component) {
  const uint64_t size = component.size;
  const int32_t type = component.type;
  return std::make_unique<ComponentDownload>(
      job_,
      AttemptRules{options_.max_attempts, options_.slow_runs, options_.retry_pause, options_.stall_sleeper,
                   options_.stall_shared},
      path, component, [this, size, type](double percent) { OnComponentProgress(percent, size, type); });
}

void DownloadStage::StartEarly(const data::Component& component) {
  // Only what the stage would download itself: a component it refuses, or
  // whose archive is here already, is left to it.
  if (!IsValidComponentName(component.name) || !IsWebAddress(component.url)) return;
  const std::u16string path = ComponentArchivePath(options_.download_folder, component.name);
  if (platform::fs::IsRegularFile(path)) return;
  std::unique_ptr<ComponentDownload> download = MakeComponentDownload(path, component);
  if (!download->StartEarly()) return;
  early_ = std::move(download);
  early_for_ = &component;
}

void DownloadStage::OnComponentProgress(double percent, uint64_t size, int32_t type) {
  job_.SetStage(InstallStage::Downloading);
  if (!options_.throttle->Pass()) return;
  const uint64_t total = job_.TotalBytes();
  const uint64_t finished = job_.FinishedBytes().load();
  const double overall = OverallFraction(percent, size, finished, total);
  const double share = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
  const auto done = static_cast<uint64_t>(share / 100 * static_cast<double>(size) + static_cast<double>(finished));
  job_.ReportAppState("active", static_cast<float>(overall), std::to_string(done), std::to_string(total),
                      std::to_string(job_.LastSpeed().load()));
  InstallNotice notice(InstallStage::Downloading);
  notice.component_type = type;
  notice.percent = overall * 100;
  job_.PostNotice(notice);
}
