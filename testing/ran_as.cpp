/*
 * Finds out as whom a program ran, by turning text in the form of a /proc status file, with
 * environment lines added, into a RanAs. The text comes from a status file, from a script that
 * saves its own state into a shared folder, or over a FIFO from a forked child that has tried to
 * change its user. These sources go through the same parser, and the ids can then be compared with
 * the wanted ones. The functions at the end search the user and group databases for accounts that
 * suit such tests.
 */
#include "testing/ran_as.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/elevated/become_roots_user.h"
#include "testing/scoped_root.h"
#include "testing/wait_until.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Lines with other keys are dropped, so a new status line in Script needs its key here too.
constexpr const char* kStatusKeys[] = {"Uid", "Gid", "Groups", "CapEff", "CapPrm", "Tty", "Fds"};

std::optional<RanAs> Parse(const std::string& text) {
  RanAs ran;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("env ")) {
      const size_t eq = line.find('=');
      // "env HOME=/root" has its first '=' at 8, so the name is the 4 characters from 4 on. Later
      // '=' signs stay in the value.
      if (eq != std::string::npos) ran.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    for (const char* wanted : kStatusKeys) {
      if (key != wanted) continue;
      // The numbers with one blank between them.
      std::istringstream values(line.substr(colon + 1));
      std::string joined;
      for (std::string v; values >> v;) joined += (joined.empty() ? "" : " ") + v;
      ran.status[key] = joined;
    }
  }
  // Uid marks a usable record. Other keys may be absent and are then just missing from the map.
  if (!ran.status.count("Uid")) return std::nullopt;
  return ran;
}

// The users other than root for whom `gid` is the primary group or who are
// listed in it.
std::set<uid_t> Members(gid_t gid) {
  std::set<uid_t> members;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid && pw->pw_uid != 0) members.insert(pw->pw_uid);
  }
  ::endpwent();
  if (const group* gr = ::getgrgid(gid)) {
    std::vector<std::string> names;
    for (char** n = gr->gr_mem; n && *n; ++n) names.emplace_back(*n);
    for (const auto& name : names) {
      // A listed name without an account is skipped, and the set counts a user once who is found
      // both ways.
      if (const passwd* pw = ::getpwnam(name.c_str()); pw && pw->pw_uid != 0) members.insert(pw->pw_uid);
    }
  }
  return members;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<RanAs> RanAsFromText(const std::string& text) { return Parse(text); }

std::optional<RanAs> StatusOf(const fs::path& status_file) { return Parse(ReadHostFile(status_file)); }

::testing::AssertionResult RanWhollyAs(const std::optional<RanAs>& ran, uid_t uid, gid_t gid) {
  if (!ran) return ::testing::AssertionFailure() << "it did not run (no record)";
  const std::string u = std::to_string(uid), g = std::to_string(gid);
  // Compared as text: for uid 1000 the Uid line must read "1000 1000 1000 1000", and a capability
  // mask must be the kernel's 16 digits, all zero.
  const std::map<std::string, std::string> want = {{"Uid", u + " " + u + " " + u + " " + u},
                                                   {"Gid", g + " " + g + " " + g + " " + g},
                                                   {"CapEff", "0000000000000000"},
                                                   {"CapPrm", "0000000000000000"}};
  std::string wrong;
  for (const auto& [key, value] : want) {
    const auto it = ran->status.find(key);
    const std::string got = it == ran->status.end() ? "(none)" : it->second;
    if (got != value) wrong += " " + key + " " + got + " (want " + value + ");";
  }
  if (!wrong.empty()) return ::testing::AssertionFailure() << "it ran as" << wrong;
  return ::testing::AssertionSuccess();
}

RanAsRecords::RanAsRecords() {
  std::string pattern = "/tmp/nuvarel-ran-as-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
  // mkdtemp has put the real name in place of the X's by now.
  folder_ = pattern;
  // Anyone may leave a record; only root may list or read them.
  fs::permissions(folder_, fs::perms(01733));
  fs::create_directories(folder_ / "bin");
  // Others may pass through the parent but not list it, so a program in here can be run by its
  // full path.
  fs::permissions(folder_ / "bin", fs::perms(0755));
}

RanAsRecords::~RanAsRecords() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string RanAsRecords::Script(const std::string& name) const {
  // The path is pasted between single quotes in the script, so the name must not hold one.
  const std::string record = (folder_ / name).string();
  // The fixed PATH keeps the caller's environment from choosing the tools. $$ is the script's own
  // pid even inside $(...), so the status, terminal and descriptors are the script's and not those
  // of a helper. The text goes to a name ending in that pid and is then renamed, so a waiting
  // reader never finds half a record, and two runs at once do not mix their lines.
  return "#!/bin/sh\n"
         "PATH=/usr/bin:/bin\n"
         "umask 077\n"
         "r='" +
         record +
         "'\n"
         "{ grep -E '^(Uid|Gid|Groups|CapEff|CapPrm):' /proc/$$/status\n"
         "  echo \"Tty:\t$(cut -d' ' -f7 /proc/$$/stat)\"\n"
         "  echo \"Fds:\t$(ls -l /proc/$$/fd/ | sed -n 's/.* -> //p' | tr '\\n' ' ')\"\n"
         "  env | grep -E "
         "'^(HOME|USER|LOGNAME|SHELL|XDG_[A-Z_]*|DBUS_SESSION_BUS_ADDRESS|NUVAREL_ROOT|SECRET_OF_ROOT)=' |\n"
         "    sed 's/^/env /'\n"
         "} > \"$r.$$\" && mv -f \"$r.$$\" \"$r\"\n";
}

void RanAsRecords::WriteProgram(const fs::path& program, const std::string& name) const {
  WriteHostFile(program, Script(name));
  fs::permissions(program, fs::perms(0755));
}

fs::path RanAsRecords::SystemProgram(const std::string& name) const {
  const fs::path program = folder_ / "bin" / name;
  // A later call with the same name gets the program already written.
  if (!fs::exists(program)) WriteProgram(program, name);
  return program;
}

std::optional<RanAs> RanAsRecords::Wait(const std::string& name, std::chrono::milliseconds timeout) const {
  // The record appears whole, by a rename.
  if (!WaitUntil([&] { return fs::exists(folder_ / name); }, timeout)) return std::nullopt;
  return StatusOf(folder_ / name);
}

void RanAsRecords::Forget(const std::string& name) const {
  std::error_code ec;
  // A record that does not exist is no error, so this may come before the first run.
  fs::remove(folder_ / name, ec);
}

ElevatedStart StartElevated(const std::function<void()>& before, const std::function<std::string()>& then) {
  ElevatedStart failed;
  // The child reports through a FIFO it opens by name once it has started:
  // the process it becomes keeps no descriptor it was given from 3 up. Any
  // user may write the FIFO, only root may read it.
  std::string folder = "/tmp/nuvarel-elevated-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    failed.refused = "(the test could not make a folder)";
    return failed;
  }
  // mkdtemp makes the folder 0700; the child must still reach the FIFO by name once it is another
  // user.
  fs::permissions(folder, fs::perms(0755));
  const fs::path report = fs::path(folder) / "report";
  const auto remove_folder = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  // The umask takes bits away from mkfifo's mode: with 022, 0622 would become 0600 and the changed
  // user could not write. The chmod puts them back.
  if (::mkfifo(report.c_str(), 0622) != 0 || ::chmod(report.c_str(), 0622) != 0) {
    remove_folder();
    failed.refused = "(the test could not make a FIFO)";
    return failed;
  }
  // Open before the child starts, so that its open for writing never waits.
  const int reader = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) {
    remove_folder();
    failed.refused = "(the test could not open its FIFO)";
    return failed;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Runs after the fork, so what it does to the environment does not reach the test process.
    if (before) before();
    std::string out;
    if (const std::string why = platform::become_roots_user::BecomeRootsUser(); !why.empty()) {
      out = "refused " + why + "\n";
    } else {
      // Read after the change of user and before the attempt to go back, so that it shows the ids
      // the change left.
      out = ReadHostFile("/proc/self/status");
      for (const char* name : {"HOME", "USER", "LOGNAME", "NUVAREL_ROOT"}) {
        if (const char* value = std::getenv(name)) out += std::string("env ") + name + "=" + value + "\n";
      }
      // Asks for effective uid 0 alone; -1 leaves the real and saved uid as they are.
      if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) out += "back\n";
      if (::prctl(PR_GET_DUMPABLE) != 0) out += "dumpable\n";
      if (then) out += "then " + then() + "\n";
    }
    // _exit below skips the exit handlers and static destructors inherited from the test, which
    // belong to the parent.
    const int writer = ::open(report.c_str(), O_WRONLY | O_CLOEXEC);
    ::_exit(writer >= 0 && WriteAll(writer, out) ? 0 : 1);
  }
  if (pid < 0) {
    ::close(reader);
    remove_folder();
    failed.refused = "(the test could not fork)";
    return failed;
  }
  // Becomes readable when the child ends. If the call is not available it is -1, and the loop
  // watches the FIFO alone.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Until the child has written all and closed the FIFO, or ended without.
  std::string text;
  // True at the end of the FIFO, false when it is merely empty for now. A read before any writer
  // has opened it would also give 0, so this is called after poll has reported something.
  const auto read_all = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return n == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p[2] = {{reader, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (left <= 0 || ::poll(p, pidfd >= 0 ? 2 : 1, static_cast<int>(left)) <= 0) break;
    if ((p[0].revents & (POLLIN | POLLHUP)) != 0 && read_all()) break;
    if ((p[1].revents & POLLIN) != 0) {
      // The child may have written its last bytes just before it ended, so what is left is fetched
      // first.
      read_all();
      break;
    }
  }
  ::close(reader);
  if (pidfd >= 0) ::close(pidfd);
  ::kill(pid, SIGKILL);  // only a bound on a hang: it has ended by now
  ::waitpid(pid, nullptr, 0);
  remove_folder();
  ElevatedStart started;
  if (text.starts_with("refused ")) {
    // Takes off the 8 characters of the prefix and the final newline: "refused no user\n" has 16
    // bytes, and 16 - 9 leaves the 7 of "no user".
    started.refused = text.substr(8, text.size() - 9);
    return started;
  }
  started.self = Parse(text);
  // The newline in front makes the marker match a whole line; the status text before it supplies
  // that newline.
  started.way_back = text.find("\nback\n") != std::string::npos;
  started.dumpable = text.find("\ndumpable\n") != std::string::npos;
  if (const size_t at = text.find("\nthen "); at != std::string::npos) {
    started.then = text.substr(at + 6);
    if (!started.then.empty() && started.then.back() == '\n') started.then.pop_back();
  }
  return started;
}

std::optional<std::pair<uid_t, gid_t>> UserWithPrivateGroup(uid_t besides) {
  std::vector<std::pair<uid_t, gid_t>> users;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    // Collected before Members is called, because Members walks the same password database and
    // would move this loop's position.
    if (pw->pw_uid != 0 && pw->pw_uid != besides) users.emplace_back(pw->pw_uid, pw->pw_gid);
  }
  ::endpwent();
  for (const auto& [uid, gid] : users) {
    if (gid != 0 && Members(gid) == std::set<uid_t>{uid}) return std::make_pair(uid, gid);
  }
  return std::nullopt;
}

std::optional<gid_t> SharedGroup() {
  std::vector<gid_t> gids;
  ::setgrent();
  while (const group* gr = ::getgrent()) gids.push_back(gr->gr_gid);
  ::endgrent();
  // Members looks up groups itself, so the walk through the group database is finished first.
  for (const gid_t gid : gids) {
    if (Members(gid).size() >= 2) return gid;
  }
  return std::nullopt;
}

}  // namespace testing_support
