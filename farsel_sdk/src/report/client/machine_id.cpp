#include "farsel_sdk/src/report/client/machine_id.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "farsel_sdk/src/report/machine_id/seq_id_generator.h"
#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/files.h"

namespace Farsel {

namespace {

bool ParseHexId(std::string_view text, MachineIdBytes* id) {
  if (text.size() != 32) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 16; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*id)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool ReadId(int fd, MachineIdBytes* id) {
  char text[33] = {};
  const ssize_t n = pread(fd, text, 33, 0);
  return n == 32 && ParseHexId(std::string_view(text, 32), id);
}

void WriteId(int fd, const MachineIdBytes& id) {
  const std::string text = FormatMachineId(id);
  if (ftruncate(fd, 0) != 0) return;
  (void)!pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

MachineIdShare::MachineIdShare(const std::string& path, const MachineIdGenerator& generate) {
  if (!path.empty()) fd_ = utils::OpenRegularFileSettingAside(path, O_RDWR | O_CREAT, 0600);
  if (fd_ < 0) {
    id_ = generate();
    generated_ = true;
    return;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    // No other process of the executable holds the id: generate it afresh
    // (what a previous set of processes left may be stale).
    id_ = generate();
    generated_ = true;
    WriteId(fd_, id_);
    // flock converts by dropping the lock first; a process slipping in then
    // generates the same id again, which does no harm.
    utils::LockWithin(fd_, LOCK_SH, path);
    return;
  }
  // Another process holds the id or is generating it: wait for it. Its lock
  // goes with it if it dies, so this never waits for a dead process; one
  // that keeps generating (stopped, hung) is waited for a second only, and
  // named, and the id is then generated here, as below (it is the
  // machine's, so the same).
  if (!utils::LockWithin(fd_, LOCK_SH, path)) {
    close(fd_);
    fd_ = -1;
    id_ = generate();
    generated_ = true;
    return;
  }
  if (ReadId(fd_, &id_)) return;
  // The generating process died before writing: generate our own. Nothing is
  // written, as other processes may be reading under their shared locks.
  id_ = generate();
  generated_ = true;
}

MachineIdShare::~MachineIdShare() {
  if (fd_ >= 0) close(fd_);
}

std::string MachineIdSharePath() {
  const std::string exe = utils::ExePath();
  uint64_t hash = 14695981039346656037ull;  // FNV-1a of the executable's path
  for (const unsigned char c : exe) hash = (hash ^ c) * 1099511628211ull;
  const size_t slash = exe.rfind('/');
  const std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  char suffix[17];
  snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(hash));
  const std::string file = "farsel_machine_id_" + name + "_" + suffix;
  if (const char* runtime = utils::EnvironmentPlace("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/" + file;
  }
  const std::string data = utils::XdgBaseFolder("XDG_DATA_HOME", ".local/share");
  if (data.empty()) return {};
  const std::string folder = data + "/Corvane/farsel";
  if (!utils::MakeHostFolders(folder)) return {};
  return folder + "/" + file;
}

MachineIdBytes GenerateMachineId() {
  ZVMacID::MachineId id{};
  ZVMacID::CSeqIDGenerator().Generate(id);
  MachineIdBytes bytes{};
  std::copy(id.begin(), id.end(), bytes.begin());
  return bytes;
}

std::string FormatMachineId(const MachineIdBytes& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const uint8_t byte : id) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

}  // namespace Farsel
