/*
 * Copies log files from the product's folders into one flat staging folder, putting a tag before
 * each name to tell where it came from. The collection steps pick the folders and tags and pass
 * them to CopyLogs or CopyLogEntry, which filter by name and hand an open descriptor to
 * CopyOpenFile. That function creates each target exclusively, so the first file to take a staged
 * name keeps it, and the order of copying decides between files of equal name. Steps report no
 * errors: a source that is missing or can't be read adds nothing. A stop request is checked
 * between entries and between blocks of a copy.
 */
#include "common/feedback/log_collector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <regex>

#include "common/base/encoding.h"
#include "common/env/multi_inst.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/files/unique_fd.h"
#include "platform/files/winpath.h"
#include "platform/process/process_stop.h"

namespace diagnosis {
namespace {

namespace tw = platform::tree_walk;

using Fd = platform::UniqueFd;

std::u16string StagedName(std::u16string_view tag, std::u16string_view name) { return fmt::format(u"{}{}", tag, name); }

// Copies an open regular file to a new file; an existing target stays as it
// is. A target left half written, also by a stop, is removed.
void CopyOpenFile(int source, std::u16string_view target, const std::stop_token& stop) {
  // O_EXCL makes the open fail if the name is taken, which is how the first copy wins. Mode 0600
  // keeps the collected logs readable by their owner alone.
  Fd out(platform::fs::Open(target, O_WRONLY | O_CREAT | O_EXCL, 0600));
  // Must return without reaching the removal at the end, which would delete the earlier file that
  // holds this name.
  if (out.get() < 0) return;
  char buf[64 * 1024];
  for (;;) {
    if (DiagnosisStopped(stop)) break;
    const ssize_t n = ::read(source, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of the source is the one way out that keeps the target. Each break below or above
    // leads to its removal.
    if (n == 0) return;
    if (n < 0) break;
    // write may take fewer bytes than asked, so the rest is sent again from buf + done. After
    // 65536 bytes read and 40000 written, the next call gets the remaining 25536.
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    // The break on a write error leaves just the inner loop; a short count here carries the
    // failure to the outer one.
    if (done < n) break;
  }
  platform::fs::Remove(target);
}

bool BeginsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Calls f with each real folder directly in root whose name is a version.
template <typename F>
void ForEachVersionFolder(std::u16string_view root, const std::stop_token& stop, F&& f) {
  // The walk does not descend, so a version folder deeper down is not found. Returning false from
  // the callback ends the walk.
  tw::Walk(root, false, [&](const tw::Entry& entry) {
    if (DiagnosisStopped(stop)) return false;
    if (entry.directory && IsVersionFolderName(base::WideToUtf8(entry.name))) f(entry);
    return true;
  });
}

// Built once, on first use. Initialising a local static is thread-safe, so diagnoses running side
// by side can share it.
const std::optional<std::regex>& VersionExpression() {
  static const std::optional<std::regex> expression = []() -> std::optional<std::regex> {
    try {
      // One group of digits and then exactly three more, each after a dot: "5.10.1399.1196" fits
      // and "5.10" does not.
      return std::regex(R"(\d+(\.\d+){3})", std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return std::nullopt;  // no name matches
    }
  }();
  return expression;
}

}  // namespace

// Covers both ways to stop, so code in this file should ask here and not look at the token alone.
bool DiagnosisStopped(const std::stop_token& stop) { return stop.stop_requested() || platform::ProcessStopRequested(); }

// CopyTempLogs sends each row through CopyLogs, so a file name added here must also pass
// IsLogFileName or it is silently skipped. Rows may share a tag as long as their file names
// differ. The size is repeated in the header's declaration and has to change with the rows.
const std::array<TempLogFile, 20> kTempLogFiles = {{
    {u"uninstall.log", u"[temp-uninstall]"},
    {u"launcher.log", u"[temp-launcher]"},
    {u"nuvarel_install.log", u"[temp-install]"},
    {u"NuvarelStore_dxdiag.log", u"[temp-dxdiag]"},
    {u"PC_WUK_SDK.log", u"[temp-PC_WUK_SDK]"},
    {u"NuvarelVfs.exe.log", u"[temp-vfs]"},
    {u"context_menu_ext.dll.log", u"[temp-win10menu]"},
    {u"DIderContextMenu.dll.log", u"[temp-win11menu]"},
    {u"silent_process.log", u"[temp-silent_process]"},
    {u"CEF_Nuvarel.log", u"[temp-cef]"},
    {u"CEF_NuvarelStore.log", u"[temp-cef]"},
    {u"CEF_NuvarelAiAssistant.log", u"[temp-cef]"},
    {u"NuvarelAiAssistant.log", u"[temp-aiassistant]"},
    {u"NuvarelAiAssistant.bak.log", u"[temp-aiassistant]"},
    {u"NuvarelAiDocSeeker.log", u"[temp-aiassistant]"},
    {u"NuvarelAiDocSeeker.bak.log", u"[temp-aiassistant]"},
    {u"knowledgebase.log", u"[temp-knowledgebase]"},
    {u"remote_opengl_server.log", u"[temp-remote_opengl]"},
    {u"AppletSdkAdapter.log", u"[temp-AppletSdkAdapter]"},
    {u"system_top.log", u"[temp]"},
}};

bool IsLogFileName(const std::string& name) {
  return EndsWith(name, ".log") || EndsWith(name, ".xlog") || BeginsWith(name, "logcatd") ||
         BeginsWith(name, "tombstone") || BeginsWith(name, "context_menu");
}

bool IsNuvarelBoxServiceLog(const std::string& name) {
  // ".log" may stand anywhere, so that numbered files such as "service.log.1" are taken as well.
  return name.find(".log") != std::string::npos || EndsWith(name, ".xml");
}

bool IsVersionFolderName(const std::string& name) {
  const auto& expression = VersionExpression();
  // regex_match needs the whole name to fit, so "1.2.3.4.5" fails even though it contains a
  // version. Without an expression every name fails.
  return expression && std::regex_match(name, *expression);
}

void CopyLogEntry(std::u16string_view tag, const tw::Entry& entry, std::u16string_view staging,
                  const NameFilter& filter, const std::stop_token& stop) {
  if (DiagnosisStopped(stop) || !filter(base::WideToUtf8(entry.name))) return;
  // The entry's path below the source is dropped, so files of the same name from different
  // subfolders compete for one target.
  const std::u16string target = JoinPath(staging, StagedName(tag, entry.name));
  if (entry.directory) {
    // Only files lying directly in the staging folder are packed: the
    // folder's content would never reach the archive.
    platform::fs::CreateDirectories(target, 0700);
    return;
  }
  // Leaves out links, pipes, devices and the like.
  if (!entry.regular) return;
  Fd source(tw::OpenForReading(entry));
  if (source.get() >= 0) CopyOpenFile(source.get(), target, stop);
}

void CopyLogsWithFilter(std::u16string_view tag, std::u16string_view source, std::u16string_view staging,
                        const NameFilter& filter, const std::stop_token& stop) {
  if (DiagnosisStopped(stop)) return;
  if (platform::fs::IsDirectory(source)) {
    // Folders go through the same filter as files, but it doesn't steer the walk: files inside a
    // folder whose name fails are still visited.
    tw::Walk(source, true, [&](const tw::Entry& entry) {
      CopyLogEntry(tag, entry, staging, filter, stop);
      return !DiagnosisStopped(stop);
    });
    return;
  }
  // A single file, opened without following a link.
  Fd fd(platform::fs::Open(source, O_RDONLY | O_NONBLOCK));
  // The type is checked on the open descriptor, so the answer holds for the very file that is
  // read. O_NONBLOCK above keeps the open from hanging on a pipe that has no writer.
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::u16string name = platform::winpath::FileName(source);
  if (name.empty() || !filter(base::WideToUtf8(name))) return;
  CopyOpenFile(fd.get(), JoinPath(staging, StagedName(tag, name)), stop);
}

void CopyLogs(std::u16string_view tag, std::u16string_view source, std::u16string_view staging,
              const std::stop_token& stop) {
  CopyLogsWithFilter(tag, source, staging, IsLogFileName, stop);
}

void CopySetupLogs(std::u16string_view staging, const std::stop_token& stop) {
  const std::u16string component = JoinPath(MultiInst::GetInstance().GetDataPath(false), u"Component");
  // Looks at folders of every depth and tries a "logs" folder in each.
  // Component\A\B\logs\nested.log is found when the walk reaches B and becomes
  // "[setup-B]nested.log"; folders without "logs" add nothing.
  tw::Walk(component, true, [&](const tw::Entry& entry) {
    if (entry.directory) {
      CopyLogs(fmt::format(u"[setup-{}]", entry.name), JoinPath(entry.path, u"logs"), staging, stop);
    }
    return !DiagnosisStopped(stop);
  });
}

void CopyProductLogs(std::u16string_view client_root, std::u16string_view staging, const std::stop_token& stop) {
  ForEachVersionFolder(client_root, stop, [&](const tw::Entry& version) {
    const std::u16string logs = JoinPath(version.path, u"logs");
    // Without a logs folder the version is skipped altogether, including its farsel_report.log.
    if (!platform::fs::IsDirectory(logs)) return;
    const std::u16string tag = fmt::format(u"[nuvarel-{}]", version.name);
    CopyLogs(tag, logs, staging, stop);
    CopyLogs(tag, JoinPath(version.path, u"farsel_report.log"), staging, stop);
  });
}

void CopyQuelbrinLogs(std::u16string_view staging, const std::stop_token& stop) {
  const std::u16string root = MultiInst::GetInstance().GetComponentRootPath(kComponentQuelbrin, false);
  ForEachVersionFolder(root, stop, [&](const tw::Entry& version) {
    const std::u16string logs = JoinPath(version.path, u"logs");
    if (platform::fs::IsDirectory(logs)) CopyLogs(fmt::format(u"[quelbrin-{}]", version.name), logs, staging, stop);
  });
}

void CopyEngineLogs(std::u16string_view client_root, std::u16string_view staging, const std::stop_token& stop) {
  // The callers below have already tested the name, and "logcatd.1" has no .log ending, so the
  // copy itself filters nothing.
  const auto any = [](const std::string&) { return true; };
  ForEachVersionFolder(client_root, stop, [&](const tw::Entry& version) {
    const std::u16string tag = fmt::format(u"[ovu-{}]", version.name);
    CopyLogs(tag, JoinPath(version.path, u"render"), staging, stop);
    // Takes files lying directly in the version folder. Unlike the product step, this one does not
    // need a logs folder there.
    tw::Walk(version.path, false, [&](const tw::Entry& entry) {
      const std::string name = base::WideToAnsi(entry.name);
      if (entry.regular && (BeginsWith(name, "ovu") || BeginsWith(name, "nuvarel_drv")) && EndsWith(name, ".log")) {
        CopyLogEntry(tag, entry, staging, any, stop);
      }
      return !DiagnosisStopped(stop);
    });
  });
  // Runs once and not per version, because this folder belongs to the product's data and not to a
  // client version.
  tw::Walk(MultiInst::GetInstance().GetDataAppPath(), false, [&](const tw::Entry& entry) {
    if (entry.regular && entry.name.starts_with(u"logcatd")) CopyLogEntry(u"[ovu_android]", entry, staging, any, stop);
    return !DiagnosisStopped(stop);
  });
}

void CopyTempLogs(std::u16string_view staging, const std::stop_token& stop) {
  const std::u16string temp = GetProductTempPath(kTempProduct);
  for (const auto& row : kTempLogFiles) {
    if (DiagnosisStopped(stop)) return;
    // A row whose file doesn't exist copies nothing, so the list can name files that few machines
    // have.
    CopyLogs(row.tag, JoinPath(temp, row.file), staging, stop);
  }
}

std::u16string GetNuvarelBoxProfileDir() {
  const char* profile = std::getenv("USERPROFILE");
  // getenv returns null for an unset variable, which must not reach the conversion; the fallback
  // is then empty.
  const std::u16string fallback = profile ? base::Utf8ToWide(profile) : std::u16string();
  return JoinPath(base::GetSpecialFolderOr(platform::special_folders::kCsidlProfile, fallback), u".NuvarelBox");
}

}  // namespace diagnosis
