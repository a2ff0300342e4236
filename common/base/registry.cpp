#include "common/base/registry.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "common/log/logger.h"

namespace base {
namespace {

namespace reg = platform::registry;

// Names and texts are taken up to their first zero, as the system takes them.
std::u16string_view UpToZero(std::u16string_view s) {
  const size_t zero = s.find(u'\0');
  return zero == std::u16string_view::npos ? s : s.substr(0, zero);
}

// REG_SZ data is UTF-16LE and is read straight into char16_t units.
static_assert(std::endian::native == std::endian::little);

constexpr uint32_t kReadRights = reg::KEY_READ | reg::KEY_WOW64_64KEY;

// Open for writing; create the key (and missing keys above it) when it is
// not there; open once more in case another writer created it meanwhile.
// A failure gives the creation's status (why the key could not be made)
// unless the last open says more.
reg::Status OpenForWriting(RegRoot root, std::u16string_view sub_key, reg::Key* key) {
  if (reg::OpenKey(root, sub_key, reg::KEY_WRITE, key) == reg::ERROR_SUCCESS) return reg::ERROR_SUCCESS;
  const reg::Status created = reg::CreateKey(root, sub_key, reg::KEY_READ | reg::KEY_WRITE, key);
  if (created == reg::ERROR_SUCCESS) return created;
  const reg::Status again = reg::OpenKey(root, sub_key, reg::KEY_WRITE, key);
  return again == reg::ERROR_FILE_NOT_FOUND ? created : again;
}

// Gives the caller the status when it asked for it; true for success.
bool Answer(reg::Status st, reg::Status* status) {
  if (status) *status = st;
  return st == reg::ERROR_SUCCESS;
}

// Reads a REG_QWORD into *value; false for anything else.
bool ReadQword(RegRoot root, std::u16string_view sub_key, std::u16string_view name, uint64_t* value) {
  reg::Key key;
  if (reg::OpenKey(root, UpToZero(sub_key), kReadRights, &key) != reg::ERROR_SUCCESS) return false;
  unsigned char buffer[8] = {};
  uint32_t type = 0;
  uint32_t size = sizeof(buffer);
  if (key.QueryValue(UpToZero(name), &type, buffer, &size) != reg::ERROR_SUCCESS) return false;
  if (type != reg::REG_QWORD) return false;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | buffer[i];
  *value = v;
  return true;
}

// A hive, or a journal of one, set aside by the registry goes into the
// program's log (and, as without a log, onto standard error).
void LogSetAsideHive(const std::filesystem::path& damaged, const std::filesystem::path& kept, bool moved,
                     reg::SetAsideCause cause) {
  const std::string line = reg::SetAsideLine(damaged, kept, moved, cause);
  std::fprintf(stderr, "registry: %s\n", line.c_str());
  LogCallSite("registry: {}")(line);
}

// A hive that cannot be reached is named once, on standard error, by the
// start-up check (boot::Initialize), which ends the run; a later call that
// meets it (or a passing error) only logs it.
void LogUnreachableHive(const std::filesystem::path& hive, int error) {
  LogCallSite("registry hive cannot be opened: {} ({})")(hive.string(), std::strerror(error));
}

// Set during static initialisation, before anything opens a hive.
[[maybe_unused]] const bool kSetAsideHandlerSet =
    (reg::SetSetAsideHandler(&LogSetAsideHive), reg::SetUnreachableHandler(&LogUnreachableHive), true);

}  // namespace

std::u16string RegReadString(RegRoot root, std::u16string_view sub_key, std::u16string_view name,
                             std::u16string_view default_text) {
  const std::u16string fallback(default_text);
  reg::Key key;
  if (reg::OpenKey(root, UpToZero(sub_key), kReadRights, &key) != reg::ERROR_SUCCESS) return fallback;
  name = UpToZero(name);
  uint32_t type = 0;
  uint32_t size = 0;
  if (key.QueryValue(name, &type, nullptr, &size) != reg::ERROR_SUCCESS) return fallback;
  if ((type != reg::REG_SZ && type != reg::REG_EXPAND_SZ) || size < 2) return fallback;
  // An odd size is rounded down, so such a value no longer fits and fails.
  std::u16string buffer(size / 2, u'\0');
  uint32_t bytes = static_cast<uint32_t>(buffer.size() * 2);
  if (key.QueryValue(name, &type, buffer.data(), &bytes) != reg::ERROR_SUCCESS) return fallback;
  if (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ) return fallback;
  if (bytes == 0) return std::u16string();
  if (bytes % 2 != 0) return fallback;
  buffer.resize(bytes / 2);
  // Data is UTF-16LE; the host is little-endian too, so the units are
  // already in place.
  if (buffer.back() != u'\0') return fallback;  // stored without its zero
  return std::u16string(UpToZero(buffer));
}

uint64_t RegReadQword(RegRoot root, std::u16string_view sub_key, std::u16string_view name, uint64_t default_value) {
  uint64_t value = 0;
  return ReadQword(root, sub_key, name, &value) ? value : default_value;
}

bool RegWriteString(RegRoot root, std::u16string_view sub_key, std::u16string_view name, std::u16string_view text,
                    reg::Status* status) {
  reg::Key key;
  if (const reg::Status st = OpenForWriting(root, UpToZero(sub_key), &key); st != reg::ERROR_SUCCESS) {
    return Answer(st, status);
  }
  name = UpToZero(name);
  text = UpToZero(text);
  if (name.empty() && text.empty()) return Answer(reg::ERROR_SUCCESS, status);
  std::string data;
  data.reserve((text.size() + 1) * 2);
  for (const char16_t c : text) {
    data.push_back(static_cast<char>(c & 0xFF));
    data.push_back(static_cast<char>(c >> 8));
  }
  data.append(2, '\0');
  return Answer(key.SetValue(name, reg::REG_SZ, data), status);
}

bool RegWriteQword(RegRoot root, std::u16string_view sub_key, std::u16string_view name, uint64_t value,
                   reg::Status* status) {
  reg::Key key;
  if (const reg::Status st = OpenForWriting(root, UpToZero(sub_key), &key); st != reg::ERROR_SUCCESS) {
    return Answer(st, status);
  }
  std::string data(8, '\0');
  for (int i = 0; i < 8; ++i) data[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return Answer(key.SetValue(UpToZero(name), reg::REG_QWORD, data), status);
}

bool RegHasQword(std::u16string_view sub_key, std::u16string_view name) {
  uint64_t value = 0;
  return ReadQword(HKEY_LOCAL_MACHINE, sub_key, name, &value);
}

bool RegDeleteValues(std::u16string_view sub_key, const std::vector<std::u16string>& names) {
  reg::Key key;
  const reg::Status st =
      reg::OpenKey(HKEY_CURRENT_USER, UpToZero(sub_key), reg::KEY_ALL_ACCESS | reg::KEY_WOW64_64KEY, &key);
  if (st == reg::ERROR_FILE_NOT_FOUND) return true;
  if (st != reg::ERROR_SUCCESS) return false;
  bool ok = true;
  for (const auto& name : names) {
    const reg::Status rc = key.DeleteValue(UpToZero(name));
    if (rc != reg::ERROR_SUCCESS && rc != reg::ERROR_FILE_NOT_FOUND) ok = false;
  }
  return ok;
}

bool RegDeleteTree(RegRoot root, std::u16string_view sub_key) {
  sub_key = UpToZero(sub_key);
  if (sub_key.empty()) return false;
  if (reg::DeleteKey(root, sub_key) == reg::ERROR_SUCCESS) return true;
  {
    reg::Key key;
    const reg::Status st = reg::OpenKey(root, sub_key, kReadRights, &key);
    if (st == reg::ERROR_FILE_NOT_FOUND) return true;
    if (st != reg::ERROR_SUCCESS) return false;
    std::u16string prefix(sub_key);
    if (prefix.back() != u'\\') prefix += u'\\';
    std::u16string child;
    while (key.EnumKey(0, &child) == reg::ERROR_SUCCESS) {
      if (!RegDeleteTree(root, prefix + child)) break;
    }
  }
  return reg::DeleteKey(root, sub_key) == reg::ERROR_SUCCESS;
}

}  // namespace base
