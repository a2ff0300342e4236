#include "common/tavox_drun/tavox_sdk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/deployment/deployment_settings.h"
#include "platform/access/who_may_change.h"

namespace tavox_drun {

namespace {

using InitFn = int32_t (*)(const char* app_key, int32_t zero, const char* empty1, const char* params_json,
                           const char* empty2, uint8_t flag);
using IdFn = int32_t (*)(const char* app_key, uint8_t* buffer, int32_t size);

std::mutex g_module_mutex;
void* g_module = nullptr;  // guarded by g_module_mutex; never unloaded

void* Module() {
  std::lock_guard lock(g_module_mutex);
  return g_module;
}

}  // namespace

std::pair<void*, int> LoadTavoxDll(const std::optional<std::string>& dir) {
  std::lock_guard lock(g_module_mutex);
  if (g_module) return {g_module, kTavoxOk};
  // No folder, or the empty text that once meant "beside the executable":
  // nothing is loaded from anywhere but the configured folder.
  if (!dir || dir->empty() || dir->front() != '/') return {nullptr, kTavoxNoFolder};

  // The folder, the way to it and the file are root's or this user's alone
  // (platform::access): nobody else can have put code there.
  using platform::access::Kind;
  const platform::access::Answer folder = platform::access::JudgePath(dir->c_str(), ::geteuid(), Kind::kFolder);
  if (folder.fault == platform::access::Answer::Fault::kCannotLookAt) return {nullptr, kTavoxNoFile};
  if (!folder) return {nullptr, kTavoxUntrustedFile};

  const std::string path = *dir + (dir->back() == '/' ? "" : "/") + kTavoxLibraryName;
  // Never waited on: a FIFO there is refused by the check below.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {nullptr, errno == ELOOP ? kTavoxUntrustedFile : kTavoxNoFile};
  if (!platform::access::JudgeOpen(fd, ::geteuid(), Kind::kFile)) {
    close(fd);
    return {nullptr, kTavoxUntrustedFile};
  }
  // Load the very file that was checked, not whatever the path names by now.
  void* module = dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!module) return {nullptr, kTavoxLoadFailed};
  g_module = module;
  return {g_module, kTavoxOk};
}

std::string FlatJsonEscape(const std::string& value) {
  if (value.empty()) return value;
  bool needs = false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == '"' || c == '\\') needs = true;
  }
  if (!needs) return value;
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;  // written up to the first zero byte
    switch (c) {
      case 8:
        out += "\\b";
        break;
      case 9:
        out += "\\t";
        break;
      case 10:
        out += "\\n";
        break;
      case 12:
        out += "\\f";
        break;
      case 13:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 32) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string ToFlatJson(const std::map<std::string, std::string>& params) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += ",";
    first = false;
    out += "\"" + key + "\":\"" + FlatJsonEscape(value) + "\"";
  }
  return out + "}";
}

TavoxSdk& TavoxSdk::GetInstance() {
  static TavoxSdk& instance = *new TavoxSdk();  // never destroyed: the library may still call back
  return instance;
}

int TavoxSdk::Init(const std::map<std::string, std::string>& params, bool flag, const std::optional<std::string>& dir) {
  std::lock_guard lock(init_mutex_);
  if (ready_) return kTavoxOk;
  const auto [module, status] = LoadTavoxDll(dir);
  if (status != kTavoxOk) return status;
  auto init = reinterpret_cast<InitFn>(dlsym(module, "a1"));
  if (!init) return kTavoxNoInitExport;
  const std::string json = params.empty() ? std::string() : ToFlatJson(params);
  // The SDK's application key, never its debug key.
  const std::string app_key = deployment::Get().sdk.app_key;
  if (init(app_key.c_str(), 0, "", json.c_str(), "", flag ? 1 : 0) != 0) return kTavoxInitFailed;
  std::lock_guard id_lock(id_mutex_);
  app_key_ = app_key;
  ready_ = true;
  return kTavoxOk;
}

std::string TavoxSdk::GetId() {
  std::lock_guard lock(id_mutex_);
  void* module = Module();
  if (ready_ && id_[0] == '\0' && module) {
    if (auto get_id = reinterpret_cast<IdFn>(dlsym(module, "b"))) {
      std::array<uint8_t, 70> buffer{};
      if (get_id(app_key_.c_str(), buffer.data(), static_cast<int32_t>(buffer.size())) == 0) {
        std::memcpy(id_.data(), buffer.data(), buffer.size());
        id_.back() = '\0';  // a library that filled all 70 bytes still leaves a text
      }
    }
  }
  return std::string(id_.data(), strnlen(id_.data(), id_.size()));
}

}  // namespace tavox_drun
