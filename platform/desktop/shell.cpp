#include "platform/desktop/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/desktop/desktop_entry.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"
#include "platform/process/cmdline.h"

namespace platform::shell {
namespace {

constexpr uint64_t kMaxLinkBytes = 64 * 1024;

std::optional<std::string> HostPathOf(std::u16string_view win_path) {
  if (!winpath::IsAbsolute(win_path)) return std::nullopt;
  auto host = fs::ToHostPath(win_path);
  if (!host) return std::nullopt;
  return host->string();
}

// Whole regular file; a FIFO or device at the path is refused without
// blocking on it.
std::optional<std::string> ReadRegularFile(std::u16string_view win_path, uint64_t max_bytes) {
  const int fd = fs::Open(win_path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_bytes) {
    std::string data;
    char buf[8192];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || data.size() + static_cast<size_t>(n) > max_bytes) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

std::filesystem::path NoticeFile() { return root::RootDir() / "shell" / "association_changes"; }

}  // namespace

bool SaveLink(std::u16string_view link_path, const Link& link) {
  const auto program = HostPathOf(link.target);
  if (!program || !winpath::IsAbsolute(link_path) || winpath::FileName(link_path).empty()) return false;
  desktop_entry::DesktopEntry entry;
  entry.name = text::Utf16ToUtf8(winpath::Stem(winpath::FileName(link_path)));
  entry.comment = text::Utf16ToUtf8(link.description);
  if (!link.icon.empty()) {
    auto icon = HostPathOf(link.icon);
    if (!icon) return false;
    entry.icon = *icon;
  }
  entry.exec.push_back(*program);
  // The splitter takes its first argument as the program, with rules of its
  // own; a stand-in program keeps the arguments under the argument rules.
  const auto args = cmdline::SplitWindowsCommandLine(u"p " + std::u16string(link.arguments));
  for (size_t i = 1; i < args.size(); ++i) entry.exec.push_back(text::Utf16ToUtf8(args[i]));
  return fs::WriteFileAtomic(link_path, desktop_entry::Format(entry), 0755);
}

std::optional<Link> LoadLink(std::u16string_view link_path) {
  const auto data = ReadRegularFile(link_path, kMaxLinkBytes);
  if (!data) return std::nullopt;
  const auto entry = desktop_entry::Parse(*data);
  if (!entry) return std::nullopt;
  Link link;
  const std::string& program = entry->exec.front();
  link.target = program.front() == '/' ? fs::ToWindowsPath(program) : text::Utf8ToUtf16(program);
  std::vector<std::u16string> args;
  for (size_t i = 1; i < entry->exec.size(); ++i) args.push_back(text::Utf8ToUtf16(entry->exec[i]));
  link.arguments = cmdline::JoinCommandLine(args);
  link.description = text::Utf8ToUtf16(entry->comment);
  if (!entry->icon.empty()) {
    link.icon = entry->icon.front() == '/' ? fs::ToWindowsPath(entry->icon) : text::Utf8ToUtf16(entry->icon);
  }
  return link;
}

void NotifyAssociationChanged() {
  const auto file = NoticeFile();
  fs::MakeFoldersTelling(file.parent_path());
  // One line a notice, appended in one write: processes sending at once never
  // lose a count.
  // What stands there other than a regular file (a folder, FIFO or link) is
  // never written to or waited on: it is set aside and the count begun afresh.
  int fd = fs::host::OpenRegularFile(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0 && fs::host::KindAt(file) == fs::EntryKind::kOther && fs::host::SetAsideTelling(file)) {
    fd = fs::host::OpenRegularFile(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (fd < 0) return;
  static constexpr char kLine[] = "association changed\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, kLine, sizeof kLine - 1);
  ::close(fd);
}

uint64_t AssociationChangeCount() {
  // Only a regular file is counted; a FIFO there is never waited on.
  const int fd = fs::host::OpenRegularFile(NoticeFile(), O_RDONLY);
  if (fd < 0) return 0;
  uint64_t count = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += static_cast<uint64_t>(std::count(buf, buf + n, '\n'));
  }
  ::close(fd);
  return count;
}

}  // namespace platform::shell
