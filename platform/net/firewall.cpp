#include "platform/net/firewall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/lock_file.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"
#include "platform/process/lock_wait.h"

namespace platform::firewall {
namespace {

constexpr size_t kMaxStoreBytes = 4u << 20;

std::filesystem::path StoreDir() { return root::RootDir() / "firewall"; }

bool EnsureStoreDir() {
  const auto dir = StoreDir();
  // Made and judged for this process by the one maker of folders.
  return fs::MakeFoldersTelling(dir);
}

// How long an operation waits for another's hold on the store's lock, as
// long as for an IPC channel's.
constexpr std::chrono::milliseconds kStoreLockWait{10000};

// Holds the store's lock for one operation. As root in a store folder of
// root's alone the lock file is root's alone too (one that is not, an older
// root's 0644, is replaced: a lock file another user can open is one they
// can hold while every run of root's waits); the wait is bounded, named
// after about a second and ended by the process stop, as every lock wait of
// the layer is.
class StoreLock {
 public:
  explicit StoreLock(int operation) {
    if (!EnsureStoreDir()) return;
    const auto path = StoreDir() / "rules.lock";
    fd_ = fs::host::OpenLockFile(path, O_RDONLY, ::geteuid() == 0 ? 0644 : 0600);
    if (fd_ >= 0 && WaitForFileLock(fd_, operation, path.string(), kStoreLockWait) != FileLockWait::kTaken) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool ReadWhole(int fd, std::string* out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxStoreBytes) return false;
  }
}

bool RuleFromJson(const nlohmann::json& j, RuleData* r) {
  if (!j.is_object()) return false;
  auto text = [&](const char* key, std::u16string* out, bool required) {
    auto it = j.find(key);
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    *out = text::Utf8ToUtf16(it->get<std::string>());
    return true;
  };
  auto number = [&](const char* key, int32_t* out) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) return false;
    const auto v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
  };
  auto flag = [&](const char* key, bool* out) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_boolean()) return false;
    *out = it->get<bool>();
    return true;
  };
  if (!text("name", &r->name, true)) return false;
  if (auto it = j.find("application_name"); it != j.end()) {
    if (!it->is_string()) return false;
    r->application_name = text::Utf8ToUtf16(it->get<std::string>());
  }
  return text("description", &r->description, false) && text("grouping", &r->grouping, false) &&
         number("action", &r->action) && number("direction", &r->direction) && number("protocol", &r->protocol) &&
         number("profiles", &r->profiles) && flag("enabled", &r->enabled) && flag("locked", &r->locked);
}

nlohmann::json RuleToJson(const RuleData& r) {
  nlohmann::json j = {{"name", text::Utf16ToUtf8(r.name)},
                      {"action", r.action},
                      {"direction", r.direction},
                      {"protocol", r.protocol},
                      {"profiles", r.profiles},
                      {"enabled", r.enabled}};
  if (r.application_name) j["application_name"] = text::Utf16ToUtf8(*r.application_name);
  if (!r.description.empty()) j["description"] = text::Utf16ToUtf8(r.description);
  if (!r.grouping.empty()) j["grouping"] = text::Utf16ToUtf8(r.grouping);
  if (r.locked) j["locked"] = true;
  return j;
}

// The stored rules; nullopt when the store is unreadable or malformed. A
// missing file is an empty store, and so is what stands at its path when it
// is no regular file (a folder, FIFO or link): that is set aside, never
// opened or waited on, and the next write begins the store afresh.
std::optional<std::vector<RuleData>> Load() {
  const auto path = StoreDir() / "rules.json";
  const int fd = fs::host::OpenRegularFile(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<RuleData>{};
    if (fs::host::KindAt(path) == fs::EntryKind::kOther && fs::host::SetAsideTelling(path)) {
      return std::vector<RuleData>{};
    }
    return std::nullopt;
  }
  std::string data;
  const bool read = ReadWhole(fd, &data);
  ::close(fd);
  if (!read) return std::nullopt;
  const auto doc = nlohmann::json::parse(data, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("rules");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<RuleData> rules;
  for (const auto& item : *it) {
    RuleData r;
    if (!RuleFromJson(item, &r)) return std::nullopt;
    rules.push_back(std::move(r));
  }
  return rules;
}

bool Save(const std::vector<RuleData>& rules) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rules) list.push_back(RuleToJson(r));
  const std::string data = nlohmann::json{{"rules", list}}.dump(2) + "\n";
  // Through a temporary file and a rename, so a reader sees the old rules
  // or the new ones; a write removes what killed writes left beside the
  // store, and never opens anything someone put in the folder.
  return fs::host::WriteFileAtomic(StoreDir() / "rules.json", data);
}

std::vector<RuleData>::iterator FindRule(std::vector<RuleData>& rules, std::u16string_view name) {
  return std::find_if(rules.begin(), rules.end(),
                      [&](const RuleData& r) { return text::EqualsIgnoreCase(r.name, name); });
}

// Reads the rule of that name under a shared lock.
std::optional<RuleData> ReadRule(std::u16string_view name) {
  StoreLock lock(LOCK_SH);
  if (!lock.ok()) return std::nullopt;
  auto rules = Load();
  if (!rules) return std::nullopt;
  auto it = FindRule(*rules, name);
  if (it == rules->end()) return std::nullopt;
  return *it;
}

// Changes the stored rules under the exclusive lock; change answers whether
// to write.
bool Modify(const std::function<bool(std::vector<RuleData>&)>& change) {
  StoreLock lock(LOCK_EX);
  if (!lock.ok()) return false;
  auto rules = Load();
  if (!rules || !change(*rules)) return false;
  return Save(*rules);
}

bool WriteProperty(std::u16string_view name, const std::function<void(RuleData&)>& set) {
  return Modify([&](std::vector<RuleData>& rules) {
    auto it = FindRule(rules, name);
    if (it == rules.end() || it->locked) return false;
    set(*it);
    return true;
  });
}

}  // namespace

std::optional<Rules> Rules::Open() {
  StoreLock lock(LOCK_SH);
  if (!lock.ok() || !Load()) return std::nullopt;
  return Rules();
}

std::optional<Rule> Rules::Item(std::u16string_view name) const {
  auto rule = ReadRule(name);
  if (!rule) return std::nullopt;
  return Rule(rule->name);
}

bool Rules::Add(const RuleData& rule) {
  if (rule.name.empty()) return false;
  return Modify([&](std::vector<RuleData>& rules) {
    RuleData added = rule;
    added.locked = false;
    rules.push_back(std::move(added));
    return true;
  });
}

bool Rules::Remove(std::u16string_view name) {
  return Modify([&](std::vector<RuleData>& rules) {
    const auto before = rules.size();
    std::erase_if(rules, [&](const RuleData& r) { return text::EqualsIgnoreCase(r.name, name); });
    return rules.size() != before;
  });
}

std::vector<RuleData> Rules::List() const {
  StoreLock lock(LOCK_SH);
  if (!lock.ok()) return {};
  auto rules = Load();
  return rules ? *rules : std::vector<RuleData>{};
}

bool Rule::GetApplicationName(std::optional<std::u16string>* out) const {
  auto rule = ReadRule(name_);
  if (!rule) return false;
  *out = rule->application_name;
  return true;
}

bool Rule::GetEnabled(bool* out) const {
  auto rule = ReadRule(name_);
  if (!rule) return false;
  *out = rule->enabled;
  return true;
}

std::optional<RuleData> Rule::Read() const { return ReadRule(name_); }

bool Rule::PutApplicationName(std::u16string_view path) {
  return WriteProperty(name_, [&](RuleData& r) { r.application_name = std::u16string(path); });
}

bool Rule::PutEnabled(bool enabled) {
  return WriteProperty(name_, [&](RuleData& r) { r.enabled = enabled; });
}

}  // namespace platform::firewall
