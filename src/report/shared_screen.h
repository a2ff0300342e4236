// Whether the desktop is being shown remotely, for the report parameter
// "is_shared_screen": a remote session (an SSH login, an XRDP session) or a
// running remote-control program. The answer is kept for 10 seconds, so
// events close together take one process snapshot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace param {

// Executable names that mark a shared screen, compared without ASCII case:
// the Windows programs by their file names, and their Linux counterparts.
inline constexpr std::array<std::u16string_view, 18> kRemoteControlProcesses = {
    u"mstsc.exe",      u"rdpclip.exe",   u"rdpinit.exe",
    u"TeamViewer.exe", u"AnyDesk.exe",   u"vncserver.exe",
    u"ultravnc.exe",   u"splashtop.exe", u"chrome_remote_desktop_host.exe",
    u"ostrivoapp.exe", u"ZVRemote.exe",  u"TeamViewer",
    u"teamviewerd",    u"anydesk",       u"x11vnc",
    u"Xvnc",           u"xrdp",          u"chrome-remote-desktop-host"};

// Environment variables that only a remote session sets.
inline constexpr std::array<const char*, 4> kRemoteSessionVariables = {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY",
                                                                       "XRDP_SESSION"};

class SharedScreenDetector {
 public:
  struct Sources {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool()> remote_session;
    // The executable names of the running processes; empty when no snapshot
    // can be taken.
    std::function<std::vector<std::u16string>()> process_names;
  };

  // The machine's own sources.
  static Sources SystemSources();
  static SharedScreenDetector& GetInstance();

  explicit SharedScreenDetector(Sources sources) : sources_(std::move(sources)) {}

  // The kept answer while it is younger than 10 seconds, else a new one.
  bool IsSharedScreen();

 private:
  Sources sources_;
  std::mutex mutex_;
  bool have_ = false;
  bool kept_ = false;
  std::chrono::steady_clock::time_point taken_{};
};

// Whether the environment shows a remote session.
bool InRemoteSession();
// Whether a name is one of kRemoteControlProcesses.
bool IsRemoteControlProcess(std::u16string_view exe_name);

// param::IsSharedScreen of the process.
bool IsSharedScreen();

}  // namespace param
