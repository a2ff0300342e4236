/*
 * Opens, locks, reads and rewrites the text file that holds the machine id, and decides whether
 * the stored id may be used again. A caller starts with OpenProfile, gives the text from Read to
 * CheckProfile and, unless the id is kept, passes the text from FormatProfile to Write. The lock
 * taken on opening lasts until Close or the destructor, so reading, deciding and writing form one
 * step towards other processes that use these functions.
 */
#include "farsel_sdk/src/report/machine_id/profile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/files.h"
#include "farsel_sdk/src/report/utils/ini_file.h"

namespace ZVMacID {
namespace {

// The length of an id and of an MD5 hash in hexadecimal. Longer values are cut to it, so a config1
// of 40 digits counts as its first 32.
constexpr size_t kMaxValue = 32;

// A missing key and an empty value both come back as an empty string.
std::string Value(const std::u16string& text, const char16_t* key) {
  const auto value = utils::ini::FindValue(text, u"Profile", key);
  if (!value) return {};
  return utils::WideToUtf8(std::u16string_view(*value).substr(0, kMaxValue));
}

// Two empty hashes are the same, so a machine without a brand still matches a profile that stored
// none.
bool SameHash(const std::string& stored, const std::string& hash) {
  return stored.size() == hash.size() && strncasecmp(stored.c_str(), hash.c_str(), hash.size()) == 0;
}

std::optional<MachineId> ParseId(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  // Checked before the conversion because stoul takes more than digits, such as the sign in "+f",
  // and throws when it finds no number.
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  MachineId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return id;
}

}  // namespace

Profile::~Profile() { Close(); }

void Profile::Close() {
  if (fd_ >= 0) close(fd_);  // drops the lock
  fd_ = -1;
}

std::string Profile::Read() const {
  std::string text;
  char buffer[4096];
  // Keeps its own offset, as OpenProfile may have left the file position at the end. A read error
  // ends the text like the end of the file.
  off_t offset = 0;
  while (true) {
    const ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

bool Profile::Write(const std::string& text) {
  // Emptied first, or a shorter text would leave the tail of the old one behind. The lock keeps
  // other processes from reading in between.
  if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = pwrite(fd_, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return fsync(fd_) == 0;
}

ProfileOpen OpenProfile(const std::string& folder, Profile& profile) {
  std::u16string path = utils::Utf8ToWide(folder);
  if (path.empty()) {
    path = utils::GetAppDataFolder();
    if (path.empty()) return kProfileFolderFailure;
    path += u"/Corvane/farsel";
  }
  if (!utils::CreateDirectoryRecursive(path)) return kProfileFolderFailure;
  const std::string file = utils::WideToUtf8(path) + "/GlobalMgr.db";
  ProfileOpen result = kProfileExisted;
  int fd = utils::OpenRegularFileSettingAside(file, O_RDWR);
  if (fd < 0 && errno == ENOENT) {
    result = kProfileCreated;
    // Another process may make the file between the two attempts. Without O_EXCL among the flags,
    // that file is opened.
    fd = utils::OpenRegularFile(file, O_RDWR | O_CREAT, 0600);
  }
  if (fd < 0) return kProfileFileFailure;
  // Another process may be writing the file: wait for it, then read what it
  // wrote. One that keeps it locked (stopped, hung) is waited for a second
  // only, and named; the id is then made without the profile.
  if (!utils::LockWithin(fd, LOCK_EX, file)) {
    close(fd);
    return kProfileFileFailure;
  }
  // The handle is taken over only once it is locked, so an open profile is a locked one; on
  // failure the profile stays as it was.
  profile.Close();
  profile.fd_ = fd;
  // A file made by another process that was first to the lock has its
  // profile by now.
  if (result == kProfileCreated && lseek(fd, 0, SEEK_END) > 0) result = kProfileExisted;
  return result;
}

ProfileCheck CheckProfile(const std::string& text, const ProfileHashes& hashes) {
  const std::u16string profile = utils::Utf8ToWide(text);
  const std::string config1 = Value(profile, u"config1");
  const std::string config2 = Value(profile, u"config2");
  const std::string config3 = Value(profile, u"config3");
  const std::string config4 = Value(profile, u"config4");
  // A missing or unreadable config5 gives 0, the mark of the earlier kind.
  const long config5 = std::strtol(Value(profile, u"config5").c_str(), nullptr, 10);

  ProfileCheck check;
  // An empty file ends here, with neither keep nor upgrade set.
  if (config1.size() != 32) return check;
  const bool match =
      SameHash(config4, hashes.brand) && (SameHash(config2, hashes.mac) || SameHash(config3, hashes.disk));
  if (match) check.stored_id = ParseId(config1);
  // The 1 is the MAC, which is always there. Three facts now against two hashes stored rules out
  // keeping the id.
  const int available = 1 + !hashes.disk.empty() + !hashes.brand.empty();
  const int stored = !config2.empty() + !config3.empty() + !config4.empty();
  // Does not ask for a match: MAC and brand found, only a MAC hash stored, gives 2 against 1 and
  // an upgrade.
  if (config5 == 0 && !hashes.brand.empty() && (config2.empty() || config3.empty()) && available < 3 &&
      available >= stored) {
    check.upgrade = true;
    return check;
  }
  // An id that does not read as 32 hexadecimal digits is not kept either.
  check.keep = match && available <= stored && check.stored_id.has_value();
  return check;
}

std::string FormatId(const MachineId& id) {
  std::string text;
  char byte[3];
  for (const uint8_t b : id) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

std::string FormatProfile(const MachineId& id, const ProfileHashes& hashes) {
  return "[Profile]\r\nconfig1=" + FormatId(id) + "\r\nconfig2=" + hashes.mac + "\r\nconfig3=" + hashes.disk +
         "\r\nconfig4=" + hashes.brand + "\r\nconfig5=1\r\n";
}

}  // namespace ZVMacID
