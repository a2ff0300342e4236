// 7z archives of any shape: extraction answers a result, never writes
// outside its destination and never past its bound, and leaves no link that
// leads out. The input is an archive's bytes, or, when it starts with "L:",
// a list of entries that the harness writes into an archive itself, so that
// links, folders and modes of every kind reach the checks on disk: one entry
// a line, "<kind><mode><name>[\t<link target or file bytes>]", kind 'f'
// file, 'd' folder, 'l' symbolic link, 'h' hard link, mode a digit that
// picks one of kModes. The input's bytes also drive the entry-name checks.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files/archive.h"
#include "platform/files/archive_methods.h"
#include "platform/files/utf8_locale.h"

// A header may declare terabytes that libarchive then asks the allocator
// for; the program's allocator answers null and the archive is refused as
// damaged, so a sanitizer's allocator does the same instead of stopping (the
// thread sanitizer's too: the test tree runs this harness under it). A few
// bytes may also declare gigabytes, which a sanitizer's allocator would
// really hand out (and the fuzzer then stop on, out of memory or time): no
// single allocation is given more than 1 GiB, 64 times the extraction bound.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBound = 16u << 20;
constexpr int kModes[] = {0644, 0755, 0000, 04755, 02755, 01777, 0700, 0444, 0311, 06777};
constexpr std::string_view kNeighbour = "neighbour file";

constexpr std::string_view kWorkPrefix = "archive-fuzz-";

// Removes the folders of earlier runs whose process is gone: a run that the
// fuzzer ends on a time-out, a crash or its memory limit leaves by _exit,
// which no exit handler of the harness sees.
void RemoveDeadRunsFolders(const fs::path& temp) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kWorkPrefix)) continue;
    const std::string digits = name.substr(kWorkPrefix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

// The run's own folder, removed when the run ends; those that runs before it
// left behind are removed when it is made.
const fs::path& Work() {
  static const fs::path work = [] {
    const fs::path temp = fs::temp_directory_path();
    RemoveDeadRunsFolders(temp);
    fs::path p = temp / (std::string(kWorkPrefix) + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  // Registered after the path's destructor, so it runs before it.
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ec;
                                        fs::remove_all(Work(), ec);
                                      }) == 0;
  (void)removed_at_exit;
  return work;
}

// Writes the entries listed in `text` into a 7z archive at `path`; false
// when libarchive refused the list.
bool WriteListed(std::string_view text, const fs::path& path) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "7zip", "compression", "store") != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    return false;
  }
  int count = 0;
  while (!text.empty() && count++ < 64) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() < 3) continue;
    const char kind = line[0];
    const int mode = kModes[static_cast<unsigned char>(line[1] - '0') % std::size(kModes)];
    line.remove_prefix(2);
    const size_t tab = line.find('\t');
    const std::string name(line.substr(0, tab));
    const std::string extra(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_perm(e.get(), static_cast<mode_t>(mode));
    bool data = false;
    switch (kind) {
      case 'd':
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), extra.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), extra.c_str());
        break;
      default:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(extra.size()));
        data = !extra.empty();
        break;
    }
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) return false;
    if (data && archive_write_data(a.get(), extra.data(), extra.size()) < 0) return false;
  }
  return archive_write_close(a.get()) == ARCHIVE_OK;
}

// Whether `path` lies at or below `root` (both canonical).
bool Beneath(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Every link below `root` that leads somewhere leads inside.
void CheckLinks(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::error_code dangling;
    const fs::path target = fs::canonical(it->path(), dangling);
    if (!dangling && !Beneath(root, target)) __builtin_trap();
  }
}

// Makes the folders that the links' targets name and that do not exist (as
// the program unpacked might, later): a link that dangles now must not lead
// out once they are there.
void MakeMissingFolders(const fs::path& root) {
  std::vector<std::pair<fs::path, fs::path>> links;  // folder, target
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) links.emplace_back(it->path().parent_path(), fs::read_symlink(it->path(), ec));
  }
  for (const auto& [folder, target] : links) {
    fs::path place = folder;
    for (const fs::path& part : target) {
      if (part == "..") {
        place = place.parent_path();
      } else if (!part.empty() && part != "." && part != "/") {
        place /= part;
        if (Beneath(root, place) && !fs::exists(fs::symlink_status(place, ec))) fs::create_directory(place, ec);
      }
    }
  }
}

// What extraction left in `out` and beside it in `box`, whatever its result.
void CheckDisk(const fs::path& box, const fs::path& out) {
  // Nothing beside the destination but the neighbour, which is untouched.
  for (const auto& item : fs::directory_iterator(box)) {
    if (item.path() != out && item.path() != box / "neighbour") __builtin_trap();
  }
  struct stat st {};
  if (::lstat((box / "neighbour").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != kNeighbour.size()) {
    __builtin_trap();
  }
  {
    std::ifstream in(box / "neighbour", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text != kNeighbour) __builtin_trap();
  }
  std::error_code ec;
  const fs::path root = fs::canonical(out, ec);
  if (ec) return;  // nothing was made
  uint64_t bytes = 0;
  std::set<std::pair<dev_t, ino_t>> counted;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // No set-uid, set-gid or sticky bit; the file bytes within the bound.
    if (st.st_mode & 07000) __builtin_trap();
    if (S_ISREG(st.st_mode) && counted.insert({st.st_dev, st.st_ino}).second) bytes += st.st_size;
  }
  if (bytes > kBound) __builtin_trap();
  CheckLinks(root);
  MakeMissingFolders(root);
  CheckLinks(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto path = platform::archive::SafeEntryPath(bytes)) {
    const std::string p = "/" + *path + "/";
    if (path->empty() || path->front() == '/' || p.find("/../") != std::string::npos) __builtin_trap();
  }
  (void)platform::archive::LinkStaysInside("a/b", bytes);

  const fs::path archive = Work() / "in.7z";
  const fs::path box = Work() / "box";
  const fs::path out = box / "out";
  fs::remove_all(box);
  fs::create_directories(box);
  std::ofstream(box / "neighbour", std::ios::binary) << kNeighbour;
  if (bytes.starts_with("L:")) {
    // Names beyond ASCII reach the archive as UTF-8, as the product's
    // writer puts them there.
    const platform::archive::ScopedUtf8Locale utf8;
    if (!WriteListed(bytes.substr(2), archive)) return 0;
  } else {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  {
    // The header's own reader: its methods, which extraction asks only
    // after a failure, and its entries, which extraction checks by.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (const auto chains = platform::archive::FolderMethods(fd)) {
        for (const auto& chain : *chains) {
          if (platform::archive::MethodName(chain).empty()) __builtin_trap();
          (void)platform::archive::ReaderUnpacks(chain);
        }
      }
      // The entries, with the sizes and CRCs extraction checks the data by.
      if (const auto entries = platform::archive::HeaderEntries(fd)) {
        for (const auto& entry : *entries) {
          if (!entry.name_readable && !entry.name.empty()) __builtin_trap();
          if (!entry.has_data && entry.size != 0) __builtin_trap();
        }
      }
      ::close(fd);
    }
  }
  (void)platform::archive::Extract7z(archive, out, kBound);
  CheckDisk(box, out);
  fs::remove_all(box);
  return 0;
}
