#include "platform/files/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"
#include "platform/files/utf8_locale.h"

namespace platform::archive {
namespace {

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

using Fd = UniqueFd;

bool AddMember(struct archive* a, const WriteMember& member, const std::function<bool()>& stopped) {
  Fd fd(fs::Open(member.source, O_RDONLY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  if (!entry) return false;
  archive_entry_set_pathname_utf8(entry.get(), member.name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return false;
  char buf[64 * 1024];
  int64_t written = 0;
  for (;;) {
    if (stopped && stopped()) return false;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    // The header announced st_size bytes; a file that grows meanwhile is cut there.
    const int64_t take = std::min<int64_t>(n, st.st_size - written);
    if (take <= 0) break;
    if (archive_write_data(a, buf, static_cast<size_t>(take)) != take) return false;
    written += take;
  }
  // A file that shrank meanwhile would leave the entry short of its size.
  return written == st.st_size;
}

bool WriteTo(int fd, const std::vector<WriteMember>& members, const std::function<bool()>& stopped) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  if (!a) return false;
  if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "7zip", "compression", "lzma2") != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    return false;
  }
  // A stopped archive is dropped as it stands: marked failed, its end (the
  // rest of the compression and the header) is never written.
  const auto stop_here = [&] {
    if (!stopped || !stopped()) return false;
    archive_write_fail(a.get());
    return true;
  };
  for (const auto& member : members) {
    if (stop_here()) return false;
    if (!AddMember(a.get(), member, stopped)) {
      stop_here();
      return false;
    }
  }
  if (stop_here()) return false;
  // The 7z header is written at close: only then is the archive complete.
  return archive_write_close(a.get()) == ARCHIVE_OK;
}

}  // namespace

bool Write7z(std::u16string_view archive_path, const std::vector<WriteMember>& members,
             const std::function<bool()>& stopped) {
  const auto host = fs::ToHostPath(archive_path);
  if (!host) return false;
  std::string temp = host->string() + ".partXXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = false;
  {
    // Names go into the archive's UTF-16 through the thread's locale.
    const ScopedUtf8Locale utf8;
    ok = WriteTo(fd, members, stopped);
  }
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), host->c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace platform::archive
