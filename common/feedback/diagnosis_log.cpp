/*
 * Gathers the log's text in memory and writes it to the file in one go at the end. The engine and
 * messenger lines come from a single process snapshot, so they describe the same moment's list.
 * The sources and the previous system time sample outlive a call, each under its own lock; the
 * sample makes a later load figure cover the time between two calls.
 */
#include "common/feedback/diagnosis_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "common/base/encoding.h"
#include "common/base/system_info.h"
#include "common/env/multi_inst.h"
#include "common/feedback/process_probes.h"
#include "common/probes/display_adapters.h"
#include "common/probes/graphic_info.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"
#include "platform/process/process.h"
#include "platform/process/procfs.h"

namespace diagnosis {
namespace {

namespace procfs = platform::procfs;

constexpr size_t kMaxPathUnits = 260;

struct SourcesSlot {
  std::mutex lock;
  DiagnosisLogSources sources;
};
SourcesSlot& Sources() {
  static SourcesSlot slot;
  return slot;
}

// The previous system sample, read and replaced as one pair.
struct SystemSample {
  std::mutex lock;
  // Zeros make the first call measure from boot, since the difference is then the whole counter.
  uint64_t total = 0;
  uint64_t idle = 0;
};
SystemSample& PreviousSample() {
  static SystemSample sample;
  return sample;
}

// Keeps snapshot order. A process that ended since the snapshot fails to open and is left out, so
// the result may be empty.
std::vector<procfs::ProcDir> OpenProcessesNamed(const std::vector<procfs::Entry>& snapshot, std::u16string_view name) {
  std::vector<procfs::ProcDir> dirs;
  for (const auto& entry : snapshot) {
    if (!platform::process::ExeNameEquals(base::Utf8ToWide(entry.exe_name), name)) continue;
    if (auto dir = procfs::ProcDir::Open(entry.pid)) dirs.push_back(std::move(*dir));
  }
  return dirs;
}

std::string ProcessLine(std::u16string_view name, int32_t percent, uint64_t memory_kb) {
  return base::WideToAnsi(name) + " cpu:" + std::to_string(percent) + " private memory:" + std::to_string(memory_kb);
}

}  // namespace

void SetDiagnosisLogSources(DiagnosisLogSources sources) {
  std::lock_guard lock(Sources().lock);
  Sources().sources = std::move(sources);
}

std::vector<std::string> DisplayDeviceStrings() {
  std::vector<std::string> names;
  for (const auto& adapter : EnumDisplayAdapters()) names.push_back(base::WideToAnsi(adapter.description));
  return names;
}

int32_t SystemCpuLoad() {
  const auto times = procfs::ReadSystemTimes();
  if (!times) return -1;
  // The sum already contains the idle time. A first call with idle 750 of 1000 gives a share of
  // 0.75 and a load of 25.
  const uint64_t total = times->kernel + times->user;
  auto& previous = PreviousSample();
  std::lock_guard lock(previous.lock);
  float idle_share = 0;
  // Avoids a division by zero when no tick has passed between two calls.
  if (total != previous.total) {
    idle_share = static_cast<float>(times->idle - previous.idle) / static_cast<float>(total - previous.total);
  }
  previous.total = total;
  previous.idle = times->idle;
  return static_cast<int32_t>((1.0f - idle_share) * 100.0f);
}

void WriteDiagnosisLog(std::u16string_view folder) {
  DiagnosisLogSources sources;
  {
    // Copied out so that the callbacks, which may be slow, run without the lock.
    std::lock_guard lock(Sources().lock);
    sources = Sources().sources;
  }
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\r\n"; };

  int32_t vendor = 0;
  std::string brand;
  base::GetCpuInfo(&vendor, &brand);
  line("CPU: " + brand);
  line("windows version: " + base::GetOsVersionString());

  const auto devices = sources.display_devices ? sources.display_devices() : DisplayDeviceStrings();
  // The set drops repeated names and sorts the rest, so the order of enumeration is not kept.
  const std::set<std::string> adapters(devices.begin(), devices.end());
  line("GPU: ");
  for (const auto& adapter : adapters) line(adapter);

  auto& inst = MultiInst::GetInstance();
  line("MainVersion: " + base::WideToUtf8(inst.GetMainVersion()));
  line("NuvarelVersion: " + base::WideToUtf8(inst.GetComponentVersion(kComponentClient)));
  line("ImageVersion: " + base::WideToUtf8(inst.GetComponentVersion(kComponentImage)));
  line("NuboxVersion: " + base::WideToUtf8(inst.GetComponentVersion(kComponentBox)));
  line("GUID: " + FarselClient::FarselDeviceId());
  line("ChannelId: " + std::to_string(static_cast<uint32_t>(inst.GetChannelId())));

  line("env detect desc: ");
  EnvDescription description;
  if (sources.env_detect_desc) {
    description = sources.env_detect_desc();
  } else {
    GraphicInfoDetector::GetInstance().WaitOpenglInfo();
    description = GetEnvDetectDesc();
  }
  for (const auto& [label, value] : description) line(base::WideToAnsi(label) + ": " + base::WideToAnsi(value));

  std::set<int32_t> seen;
  // A failed snapshot counts as an empty one: the engine lines are still written, the messenger
  // lines are not.
  const auto snapshot = procfs::Snapshot().value_or(std::vector<procfs::Entry>{});
  for (const char16_t* name : kEngineProcessNames) {
    // Stays zero when no process has the name; the line then reads cpu -1 and memory 0.
    uint32_t first = 0;
    for (const auto& entry : snapshot) {
      if (platform::process::ExeNameEquals(base::Utf8ToWide(entry.exe_name), name)) {
        first = entry.pid;
        break;
      }
    }
    const int32_t percent = GetProcessCpuUsage(first);
    seen.insert(static_cast<int32_t>(first));
    uint64_t memory = 0;
    // Memory is summed over all processes of the name, while the percent is that of the first
    // alone.
    for (const auto& dir : OpenProcessesNamed(snapshot, name)) memory += GetPrivateMemoryKb(dir);
    line(ProcessLine(name, percent, memory));
  }
  for (const char16_t* name : kMessengerProcessNames) {
    for (const auto& dir : OpenProcessesNamed(snapshot, name)) {
      const auto exe = dir.ExePath();
      if (!exe) continue;
      std::u16string path = platform::fs::ToWindowsPath(*exe);
      // Cut before the search, so the folder name counts only within the first 260 UTF-16 units.
      // The match is case-sensitive.
      if (path.size() > kMaxPathUnits) path.resize(kMaxPathUnits);
      if (path.find(u"Nuvarel") == std::u16string::npos) continue;
      const int32_t percent = GetProcessCpuUsage(dir.pid());
      seen.insert(static_cast<int32_t>(dir.pid()));
      line(ProcessLine(name, percent, GetPrivateMemoryKb(dir)));
    }
  }
  // Has to follow both loops: a process not yet in the set would lose its sampler, and with it the
  // start of its next measurement.
  PruneCpuSamplers(seen);

  line("system cpu usage:" + std::to_string(SystemCpuLoad()));

  const int fd = platform::fs::Open(JoinPath(folder, u"diagnosis.log"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from what is done. An interrupted
  // call is retried; another error ends the loop silently and leaves the file short.
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace diagnosis
