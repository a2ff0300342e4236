#include "common/feedback/diagnosis.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "common/base/encoding.h"
#include "common/deployment/deployment_settings.h"
#include "common/env/multi_inst.h"
#include "common/feedback/diagnosis_log.h"
#include "common/feedback/log_collector.h"
#include "common/feedback/system_top.h"
#include "common/log/logger.h"
#include "common/web_client/curl.h"
#include "platform/files/archive_writer.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/files/tree_walk.h"
#include "platform/files/winpath.h"
#include "platform/system/system_log.h"

namespace diagnosis {
namespace {

constexpr std::chrono::hours kSystemLogSpan{72};

// Packing holds a large compression dictionary: one archive at a time.
// A build waiting for another's packing looks at the stop between waits on
// the turn's condition; the one packing wakes the next when it is done.
class PackTurn {
 public:
  explicit PackTurn(const std::stop_token& stop) {
    Slot& slot = TheSlot();
    std::unique_lock lock(slot.mutex);
    while (slot.busy) {
      if (DiagnosisStopped(stop)) return;
      slot.freed.wait_for(lock, std::chrono::milliseconds(100));
    }
    slot.busy = true;
    held_ = true;
  }
  ~PackTurn() {
    if (!held_) return;
    Slot& slot = TheSlot();
    {
      std::lock_guard lock(slot.mutex);
      slot.busy = false;
    }
    slot.freed.notify_one();
  }
  PackTurn(const PackTurn&) = delete;
  PackTurn& operator=(const PackTurn&) = delete;

  bool held() const { return held_; }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable freed;
    bool busy = false;
  };
  static Slot& TheSlot() {
    static Slot slot;
    return slot;
  }

  bool held_ = false;
};

// A new folder "NuvarelDiagnosis-XXXXXX" beside the archive, owner-only and
// unique to this run, so overlapping runs never clear each other's files.
std::u16string MakeStagingFolder(std::u16string_view archive_folder) {
  platform::fs::CreateDirectories(archive_folder, 0700);
  const auto host = platform::fs::ToHostPath(archive_folder);
  if (!host) return {};
  std::string templ = (*host / "NuvarelDiagnosis-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return {};
  return platform::fs::ToWindowsPath(templ);
}

void CopyExtraFile(std::u16string_view path, std::u16string_view staging, const std::stop_token& stop) {
  const int fd = platform::fs::Open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  const bool take =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < kExtraFileSizeLimit;
  ::close(fd);
  if (!take) return;
  // Stored under its own name (no tag), whatever the name.
  CopyLogsWithFilter(
      u"", path, staging, [](const std::string&) { return true; }, stop);
}

// The collection steps in order; each begins only while no stop is
// requested (and each ends early at one).
void Collect(std::u16string_view staging, const std::vector<std::u16string>& extra_files, const std::stop_token& stop) {
  auto& inst = MultiInst::GetInstance();
  const std::u16string client_root = inst.GetComponentRootPath(kComponentClient, false);
  const std::u16string system_temp = platform::special_folders::TempPath();
  const std::function<void()> steps[] = {
      [&] { LogTop(staging); },
      [&] { WriteDiagnosisLog(staging); },
      [&] { ExportEventLogs(staging, stop); },
      [&] { CopySetupLogs(staging, stop); },
      [&] { CopyProductLogs(client_root, staging, stop); },
      [&] { CopyQuelbrinLogs(staging, stop); },
      [&] { CopyEngineLogs(client_root, staging, stop); },
      [&] { CopyLogs(u"[nubox]", JoinPath(inst.GetComponentBinPath(kComponentBox, false), u"logs"), staging, stop); },
      [&] { CopyLogsWithFilter(u"[nuboxsvc]", GetNuvarelBoxProfileDir(), staging, IsNuvarelBoxServiceLog, stop); },
      [&] {
        CopyLogs(u"[image]", JoinPath(inst.GetComponentRootPath(kComponentImage, false), u"logs"), staging, stop);
      },
      [&] { CopyLogs(u"[ovu]", JoinPath(inst.GetDataAppPath(), u"logs"), staging, stop); },
      [&] { CopyTempLogs(staging, stop); },
      [&] { CopyLogs(u"[render]", JoinPath(system_temp, u"AndroidEmulator"), staging, stop); },
      [&] { CopyLogs(u"[zorn]", JoinPath(JoinPath(inst.GetDataPath(false), u"zorn_data"), u"log"), staging, stop); },
      [&] { CopyLogs(u"[cloud_sdk]", JoinPath(system_temp, u"cloud_game_sdk"), staging, stop); },
      [&] { CopyLogs(u"[context_menu]", inst.GetAppDataPath(kAppDataContextMenu, true), staging, stop); },
      [&] {
        for (const auto& path : extra_files) {
          if (DiagnosisStopped(stop)) return;
          CopyExtraFile(path, staging, stop);
        }
      },
  };
  for (const auto& step : steps) {
    if (DiagnosisStopped(stop)) return;
    step();
  }
}

}  // namespace

void ExportEventLogs(std::u16string_view staging, const std::stop_token& stop) {
  for (const char* channel : {"Application", "System"}) {
    if (DiagnosisStopped(stop)) return;
    const std::u16string out = JoinPath(staging, base::Utf8ToWide(channel) + u".log");
    uint32_t status = 0;
    switch (platform::system_log::Export(channel, kSystemLogSpan, out, &status, std::chrono::seconds(60),
                                         [&stop] { return DiagnosisStopped(stop); })) {
      case platform::system_log::ExportResult::kExported:
        break;
      case platform::system_log::ExportResult::kUnavailable:
        LogCallSite("no system journal on this machine; {} log skipped")(channel);
        break;
      case platform::system_log::ExportResult::kFailed:
        LogCallSite("journal export failed for the {} log with {}")(channel, status);
        break;
      case platform::system_log::ExportResult::kStopped:
        return;
    }
  }
}

std::vector<std::u16string> CollectStagedFiles(std::u16string_view staging) {
  std::vector<std::u16string> files;
  platform::tree_walk::Walk(staging, false, [&](const platform::tree_walk::Entry& entry) {
    if (entry.regular) files.push_back(entry.path);
    return true;
  });
  return files;
}

bool GenerateZip(std::u16string_view archive_path, const std::vector<std::u16string>& extra_files, bool flag,
                 uint64_t count, const std::stop_token& stop) {
  platform::fs::RemoveAll(archive_path);
  if (DiagnosisStopped(stop)) {
    LogCallSite("diagnosis archive {} not made: stopped")(base::WideToUtf8(archive_path));
    return false;
  }
  const std::u16string staging = MakeStagingFolder(platform::winpath::Parent(archive_path));
  if (staging.empty()) return false;
  bool packed = false;
  try {
    Collect(staging, extra_files, stop);
    if (!DiagnosisStopped(stop)) {
      std::vector<platform::archive::WriteMember> members;
      for (const auto& path : CollectStagedFiles(staging)) {
        members.push_back({base::WideToUtf8(platform::winpath::FileName(path)), path});
      }
      // A build waiting here for another's packing ends at the stop too.
      const PackTurn turn(stop);
      if (turn.held()) {
        packed = platform::archive::Write7z(archive_path, members, [&stop] { return DiagnosisStopped(stop); });
      }
    }
  } catch (...) {
    // Collection is best effort; the staging folder goes in any case.
    packed = false;
  }
  platform::fs::RemoveAll(staging);
  if (DiagnosisStopped(stop)) {
    // Whatever the stop cut short is dropped whole (the writer leaves no
    // part of an archive; one finished just as the stop came goes too).
    platform::fs::RemoveAll(archive_path);
    LogCallSite("diagnosis archive {} not made: stopped")(base::WideToUtf8(archive_path));
    return false;
  }
  return packed;
}

}  // namespace diagnosis

UploadResult Upload(std::string_view remote_path, std::u16string_view archive_path, std::string_view text,
                    std::stop_token stop) {
  UploadResult result;
  if (!platform::fs::IsRegularFile(archive_path)) return result;
  const auto& hosts = deployment::Get().diagnosis_upload;
  const std::string& host = MultiInst::GetInstance().IsApiDebugMode() ? hosts.test_host : hosts.production_host;
  // The key goes into the query as it is: the server names the archive by it.
  const std::string url = fmt::format("https://{}/upload/callback_log?remote_path={}", host, remote_path);
  const web_client::Response response = web_client::curl::UploadFile(url, archive_path, std::move(stop));
  // Only a 2xx answer means the endpoint took the archive; a redirect never reached it.
  if (response.error_code != 0 || response.http_code < 200 || response.http_code >= 300) {
    LogCallSite("upload diagnosis fail, error code [{}], http code [{}]")(response.error_code, response.http_code);
    return result;
  }
  result.success = true;
  return result;
}
