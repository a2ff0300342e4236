#include "src/boot/store_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"

namespace boot {
namespace {

namespace stdfs = std::filesystem;

// The databases of the databases' folder.
constexpr const char* kDatabases[] = {"Configs.db", "install_states.db", "OTable.db"};

std::string Line(const char* what, const stdfs::path& path, const std::string& why) {
  return std::string("the ") + what + " " + path.string() + " cannot be used (" + why + ")";
}

// Why the folder cannot be used; empty when it can (made when missing).
std::string FolderProblem(const stdfs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    const auto kept = platform::fs::host::SetAside(folder, platform::fs::host::CorruptSuffix());
    if (!kept) return std::string("it is no folder and cannot be set aside: ") + std::strerror(errno);
    LogCallSite("{} held no folder; it is kept as {}")(folder.string(), kept->string());
  }
  if (std::string why = platform::fs::MakeFolders(folder); !why.empty()) return why;
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return std::strerror(errno);
  return {};
}

std::string DatabaseProblem(const stdfs::path& file) {
  switch (platform::fs::host::KindAt(file)) {
    case platform::fs::EntryKind::kUnknown:
      return std::strerror(errno);
    case platform::fs::EntryKind::kRegularFile:
      return ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ? std::string() : std::strerror(errno);
    case platform::fs::EntryKind::kNone:
    case platform::fs::EntryKind::kOther:
      break;
  }
  return {};
}

stdfs::path Host(const std::u16string& win_path) {
  const auto host = platform::fs::ToHostPath(win_path);
  if (!host) return {};
  const stdfs::path normal = host->lexically_normal();
  return normal.has_filename() ? normal : normal.parent_path();
}

}  // namespace

std::string RootProblem() {
  const stdfs::path root = platform::root::RootDir();
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) return {};
  // Missing, or no folder at all (a file, a name too long to be one): the
  // installer lock, which cannot be held there, says so.
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return {};
  return Line("root folder", root, std::strerror(errno));
}

std::string StoreProblem() {
  const stdfs::path db_folder = Host(MultiInst::GetInstance().GetAppDataPath(kAppDataDb, false));
  // Too long a path fails every open of the database, whatever stands there.
  for (const char* name : kDatabases) {
    const stdfs::path file = db_folder / name;
    if (file.string().size() > platform::fs::kMaxDatabasePathBytes) {
      return Line("database", file,
                  "its path is " + std::to_string(file.string().size()) +
                      " bytes long, SQLite opens none longer than " +
                      std::to_string(platform::fs::kMaxDatabasePathBytes));
    }
  }
  const stdfs::path drive = (platform::root::RootDir() / "drive_c").lexically_normal();
  // The product's temporary folder holds the log and what the install
  // unpacks; a link there that leads nowhere left the run without either.
  std::vector<stdfs::path> folders = {drive / "Program Files", drive / "ProgramData",
                                      Host(platform::special_folders::TempPath()),
                                      Host(GetProductTempPath(kTempProduct))};
  if (const auto app_data = platform::special_folders::FolderPath(platform::special_folders::kCsidlAppData)) {
    folders.push_back(Host(*app_data));
  }
  folders.push_back(db_folder);
  for (const stdfs::path& folder : folders) {
    if (folder.empty()) continue;
    if (std::string why = FolderProblem(folder); !why.empty()) {
      return Line("folder", folder, why);
    }
  }
  for (const char* name : kDatabases) {
    const stdfs::path file = db_folder / name;
    if (std::string why = DatabaseProblem(file); !why.empty()) return Line("database", file, why);
    // Its journals are judged as it is: SQLite opens each one as it opens
    // the database, which cannot be used without them.
    for (const char* companion : platform::fs::kDatabaseCompanions) {
      const stdfs::path journal = file.string() + companion;
      if (std::string why = DatabaseProblem(journal); !why.empty()) return Line("database journal", journal, why);
    }
  }
  return {};
}

std::string InstallFolderProblem(const std::vector<std::u16string>& folders) {
  for (const std::u16string& folder : folders) {
    const stdfs::path host = Host(folder);
    if (host.empty()) continue;
    if (std::string why = platform::fs::host::FolderInTheWay(host); !why.empty()) {
      return Line("folder", host, why);
    }
  }
  return {};
}

}  // namespace boot
