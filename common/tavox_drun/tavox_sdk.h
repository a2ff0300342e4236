// Binding of the maker's optional device-identity library ("libtavox.so").
// The library is loaded only from one folder that the deployment settings
// name, never from the installer's or the executable's own folder (for a
// downloaded installer that is the user's Downloads). Before loading, the
// file is opened without following links and checked: a regular file, owned
// by root or this user and writable by neither group nor others, in a folder
// that passes the same ownership and write check; the opened file itself is
// what gets loaded. The library is never unloaded.
//
// It is used through two exports: "a1" initialises it (0 is success), "b"
// writes the device-identity id (a zero-terminated text, under 70 bytes) into
// a buffer (0 is success).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tavox_drun {

inline constexpr const char* kTavoxLibraryName = "libtavox.so";

// Status codes of TavoxSdk::Init and LoadTavoxDll.
enum TavoxStatus : int {
  kTavoxOk = 0,             // loaded or initialised (now or before)
  kTavoxNoFile = 3,         // no library file in the folder
  kTavoxLoadFailed = 4,     // the loader refused the file
  kTavoxNoInitExport = 5,   // no export "a1"
  kTavoxInitFailed = 6,     // "a1" returned non-zero
  kTavoxNoFolder = 7,       // no trusted folder configured
  kTavoxUntrustedFile = 8,  // the folder or file failed the ownership/write check, or is a link
};

// Loads the library from the folder (a host path) unless it is loaded
// already: (module handle, status).
std::pair<void*, int> LoadTavoxDll(const std::optional<std::string>& dir);

// {"key":"escaped value",...} in key order; keys are written as they are.
std::string ToFlatJson(const std::map<std::string, std::string>& params);
// The value escaping of ToFlatJson.
std::string FlatJsonEscape(const std::string& value);

class TavoxSdk {
 public:
  static TavoxSdk& GetInstance();

  // Loads the library from dir and calls "a1" with the SDK's application
  // key, the params as flat JSON (empty text for none) and the flag.
  int Init(const std::map<std::string, std::string>& params, bool flag, const std::optional<std::string>& dir);
  // Asks "b" for the id while none is held; the held id (empty until then).
  std::string GetId();

 private:
  TavoxSdk() = default;

  std::mutex init_mutex_;
  std::mutex id_mutex_;
  bool ready_ = false;  // guarded by init_mutex_ (read under id_mutex_ after it is set)
  std::string app_key_;
  std::array<char, 70> id_{};
};

}  // namespace tavox_drun
