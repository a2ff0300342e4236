#include "platform/sqlite_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/fs.h"

namespace platform::sqlite_files {

int OpenFile(const char* path, int flags, int mode) noexcept {
  const std::string_view name(path);
  if (name == "/dev/urandom" || name == "/dev/null") return ::open(path, flags, static_cast<mode_t>(mode));
  try {
    return fs::host::OpenRegularFile(path, flags, static_cast<mode_t>(mode));
  } catch (...) {
    // The path could not be copied; SQLite must not meet an exception.
    errno = ENOMEM;
    return -1;
  }
}

int OpenFolderOf(const char* file, int* fd) noexcept {
  *fd = -1;
  const char* slash = std::strrchr(file, '/');
  char folder[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    // "/name" lies in "/".
    const size_t length = slash == file ? 1 : static_cast<size_t>(slash - file);
    if (length >= sizeof folder) return SQLITE_CANTOPEN;
    std::memcpy(folder, file, length);
    folder[length] = '\0';
  }
  *fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return *fd >= 0 ? SQLITE_OK : SQLITE_CANTOPEN;
}

namespace {

// A file opened by SQLite's own file layer (the default one) as the main
// database, read-only: it shares what SQLite knows of the file in this
// process (its locks, its descriptors), and its close keeps a descriptor
// open while a connection of the process still holds a lock on the file,
// where a plain close(2) would drop every lock the process holds there.
class LayerFile {
 public:
  explicit LayerFile(const std::string& path) : vfs_(sqlite3_vfs_find(nullptr)) {
    if (vfs_ == nullptr) return;
    // The layer reads a database's name as SQLite hands it over: followed
    // by its (here: no) parameters, which end in two zero bytes.
    name_ = path + std::string(2, '\0');
    memory_.reset(new (std::nothrow) char[static_cast<size_t>(vfs_->szOsFile)]());
    if (!memory_) return;
    auto* file = reinterpret_cast<sqlite3_file*>(memory_.get());
    if (vfs_->xOpen(vfs_, name_.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, nullptr) == SQLITE_OK) {
      file_ = file;
    } else if (file->pMethods != nullptr) {
      file->pMethods->xClose(file);
    }
  }
  ~LayerFile() {
    if (file_ != nullptr) file_->pMethods->xClose(file_);
  }
  LayerFile(const LayerFile&) = delete;
  LayerFile& operator=(const LayerFile&) = delete;

  sqlite3_file* get() const { return file_; }

 private:
  sqlite3_vfs* vfs_;
  std::string name_;
  std::unique_ptr<char[]> memory_;
  sqlite3_file* file_ = nullptr;
};

}  // namespace

int CheckPages(sqlite3* db, std::string* finding) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  std::string words;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      const std::string verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      rc = verdict == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
      words = "database disk image is malformed: " + verdict;
    } else if (rc == SQLITE_DONE) {
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK && words.empty()) words = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK && finding != nullptr) *finding = words;
  return rc;
}

bool JournalIsForeign(const std::filesystem::path& database) {
  Guard();
  // The journal first: there is none beside nearly every database.
  const int fd = fs::host::OpenRegularFile(database.string() + "-journal", O_RDONLY);
  if (fd < 0) return false;
  unsigned char first = 0;
  const ssize_t read = ::pread(fd, &first, 1, 0);
  ::close(fd);
  if (read != 1 || first == 0) return false;
  const LayerFile file(database.string());
  if (file.get() == nullptr) return false;
  unsigned char header[100];
  if (file.get()->pMethods->xRead(file.get(), header, sizeof header, 0) != SQLITE_OK) return false;
  // The file format's write and read versions: 2 for a database that keeps
  // a write-ahead log.
  if (std::memcmp(header, "SQLite format 3", 16) != 0 || header[18] != 2 || header[19] != 2) return false;
  int locked = 1;
  return file.get()->pMethods->xCheckReservedLock(file.get(), &locked) == SQLITE_OK && locked == 0;
}

bool Guard() {
  static const bool guarded = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
    // A SQLite without a folder open of its own would send the folder
    // through OpenFile, which refuses it: the folder's sync is then skipped,
    // never the database.
    vfs->xSetSystemCall(vfs, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(&OpenFolderOf));
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&OpenFile)) == SQLITE_OK;
  }();
  return guarded;
}

}  // namespace platform::sqlite_files
