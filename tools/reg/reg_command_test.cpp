#include "tools/reg/reg_command.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/text.h"
#include "platform/store/registry.h"
#include "testing/damaged_database.h"
#include "testing/scoped_root.h"
#include "testing/wait_until.h"

extern char** environ;

namespace reg_tool {
namespace {

namespace reg = platform::registry;
using testing_support::ScopedRoot;

struct Result {
  int code;
  std::string out;
  std::string err;
};

Result RunCommand(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = RunReg(args, in, out, err);
  return {code, out.str(), err.str()};
}

// Runs the built reg program with args; its wait status and what it wrote
// to the descriptor `captured` (1 or 2).
std::pair<int, std::string> RunRegProgram(std::vector<std::string> args, int captured) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], captured);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string program = std::string(NUVAREL_BIN_DIR) + "/reg";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) {
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = -1;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return {-1, "reg did not run"};
  return {status, output};
}

TEST(RegTool, AddThenQueryInRegExeLayout) {
  ScopedRoot root;
  const std::string key = "HKLM\\SOFTWARE\\Corvane\\Nuvarel";
  const std::vector<std::vector<std::string>> adds = {
      {"add", key, "/v", "InstallPath", "/t", "REG_SZ", "/d", "C:\\Program Files\\Corvane\\Nuvarel", "/f"},
      {"add", key, "/ve", "/d", "default", "/f"},
      {"add", key, "/v", "Path", "/t", "reg_expand_sz", "/d", "%SystemRoot%\\x", "/f"},
      {"add", key, "/v", "Switch", "/t", "REG_DWORD", "/d", "0x1F", "/f"},
      {"add", key, "/v", "Version", "/t", "REG_QWORD", "/d", "5300100", "/f"},
      {"add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", "00ff10", "/f"},
      {"add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b c", "/f"},
      {"add", key, "/v", "Joined", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "x#y", "/f"},
      {"add", key + "\\Env", "/f"},
      {"add", "hkey_local_machine\\software\\corvane\\nuvarel\\Components\\Box", "/v", "n", "/d", "1", "/f"},
  };
  for (const auto& args : adds) {
    const Result r = RunCommand(args);
    EXPECT_EQ(r.code, 0) << args[3] << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
  }
  Result r = RunCommand({"query", "hklm\\software\\corvane\\nuvarel"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel\n"
            "    InstallPath    REG_SZ    C:\\Program Files\\Corvane\\Nuvarel\n"
            "    (Default)    REG_SZ    default\n"
            "    Path    REG_EXPAND_SZ    %SystemRoot%\\x\n"
            "    Switch    REG_DWORD    0x1f\n"
            "    Version    REG_QWORD    0x50df84\n"
            "    Blob    REG_BINARY    00FF10\n"
            "    List    REG_MULTI_SZ    a\\0b c\n"
            "    Joined    REG_MULTI_SZ    x\\0y\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel\\Components\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel\\Env\n");

  r = RunCommand({"query", key, "/v", "version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel\n    version    REG_QWORD    0x50df84\n\n");

  r = RunCommand({"query", key + "\\Components", "/s"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel\\Components\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel\\Components\\Box\n"
            "    n    REG_SZ    1\n\n");

  // The data is stored as Windows stores it.
  reg::Key k;
  ASSERT_EQ(reg::OpenKey(reg::Root::kLocalMachine, u"SOFTWARE\\Corvane\\Nuvarel", reg::KEY_READ, &k),
            reg::ERROR_SUCCESS);
  std::string data;
  uint32_t type = 0;
  ASSERT_EQ(k.GetValue(u"Switch", &type, &data), reg::ERROR_SUCCESS);
  EXPECT_EQ(type, reg::REG_DWORD);
  EXPECT_EQ(data, std::string("\x1F\0\0\0", 4));
  ASSERT_EQ(k.GetValue(u"List", &type, &data), reg::ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("a\0\0\0b\0 \0c\0\0\0\0\0", 14));
}

TEST(RegTool, DeleteValuesAndKeys) {
  ScopedRoot root;
  ASSERT_EQ(RunCommand({"add", "HKCU\\Software\\T\\Sub", "/v", "a", "/d", "1", "/f"}).code, 0);
  ASSERT_EQ(RunCommand({"add", "HKCU\\Software\\T", "/v", "b", "/d", "2", "/f"}).code, 0);
  ASSERT_EQ(RunCommand({"add", "HKCU\\Software\\T", "/v", "c", "/d", "3", "/f"}).code, 0);

  // Without /f the question is asked; "no" keeps everything.
  Result r = RunCommand({"delete", "HKCU\\Software\\T"}, "no\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Permanently delete the registry key HKEY_CURRENT_USER\\Software\\T (Yes/No)?"),
            std::string::npos);
  EXPECT_EQ(RunCommand({"query", "HKCU\\Software\\T", "/v", "b"}).code, 0);

  EXPECT_EQ(RunCommand({"delete", "HKCU\\Software\\T", "/v", "B"}, "yes\n").code, 0);
  EXPECT_EQ(RunCommand({"query", "HKCU\\Software\\T", "/v", "b"}).code, 1);
  EXPECT_EQ(RunCommand({"delete", "HKCU\\Software\\T", "/va", "/f"}).code, 0);
  EXPECT_EQ(RunCommand({"query", "HKCU\\Software\\T", "/v", "c"}).code, 1);
  EXPECT_EQ(RunCommand({"delete", "HKCU\\Software\\T", "/f"}).out, "The operation completed successfully.\n");
  r = RunCommand({"query", "HKCU\\Software\\T\\Sub"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\n");
}

TEST(RegTool, AListingCutShortByADamagedHiveFailsAndSaysSo) {
  ScopedRoot root;
  {
    reg::Key key;
    ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, u"SOFTWARE\\Many", reg::KEY_ALL_ACCESS, &key),
              reg::ERROR_SUCCESS);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(key.SetValue(u"v" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                 platform::text::Utf8ToUtf16(std::to_string(i)),
                             reg::REG_BINARY, std::string(100, static_cast<char>(i))),
                reg::ERROR_SUCCESS);
    }
  }
  reg::CloseHives();
  // Noise over one page in the middle of the values.
  const auto hive = reg::HiveFile(reg::Root::kLocalMachine);
  std::string bytes = testing_support::ReadHostFile(hive);
  const size_t page = 4096;
  ASSERT_GT(bytes.size(), 8 * page);
  const size_t victim = (bytes.size() / page) / 2;
  for (size_t i = victim * page; i < (victim + 1) * page; ++i) bytes[i] = static_cast<char>(i * 13 + 5);
  testing_support::WriteHostFile(hive, bytes);
  // Read-only, so that its open leaves it where it is (a hive that may be
  // written is set aside when its pages are read): the listing meets the
  // damage.
  std::filesystem::permissions(hive, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);

  for (const auto& args :
       std::vector<std::vector<std::string>>{{"query", "HKLM\\SOFTWARE\\Many"}, {"query", "HKLM\\SOFTWARE", "/s"}}) {
    const Result r = RunCommand(args);
    EXPECT_EQ(r.code, 1) << args.size() << r.out;
    EXPECT_EQ(r.err, "ERROR: The registry hive " + hive.string() +
                         " is damaged and read-only, so it is left as it is: nothing in it can be read.\n")
        << args.size();
    // The key opened and listed up to the damage.
    EXPECT_NE(r.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Many\n    va0    REG_BINARY"), std::string::npos) << r.out;
  }
}

// A damaged hive without write bits is never set aside: every command on it
// fails, and says that the hive is damaged and read-only (it said only
// "status 1016"). HKCR lives in the same hive.
TEST(RegTool, ADamagedReadOnlyHiveIsNamedAsSuch) {
  ScopedRoot root;
  const auto hive = reg::HiveFile(reg::Root::kLocalMachine);
  std::filesystem::create_directories(hive.parent_path());
  testing_support::WriteHostFile(hive, std::string(8192, '\x5a'));
  std::filesystem::permissions(hive, std::filesystem::perms::owner_read);
  const std::string said = "ERROR: The registry hive " + hive.string() +
                           " is damaged and read-only, so it is left as it is: nothing in it can be read.\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"query", "HKLM\\SOFTWARE\\Corvane"},
           {"query", "HKLM"},
           {"query", "HKCR\\.nuv", "/s"},
           {"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "1", "/f"},
           {"delete", "HKLM\\SOFTWARE\\Corvane", "/f"},
       }) {
    const Result r = RunCommand(args);
    EXPECT_EQ(r.code, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, said) << args[0] << " " << args[1];
  }
  EXPECT_EQ(testing_support::ReadHostFile(hive), std::string(8192, '\x5a'));

  // Damaged past the pages a change reads first: a change, refused because
  // the hive is read-only, names the damage as the query does (it said only
  // "Access is denied.").
  ScopedRoot second;
  ASSERT_EQ(RunCommand({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "old", "/f"}).code, 0);
  reg::CloseHives();
  const auto second_hive = reg::HiveFile(reg::Root::kLocalMachine);
  const std::string damaged = testing_support::DamageRootPage(second_hive, "vals");
  ASSERT_FALSE(damaged.empty());
  std::filesystem::permissions(second_hive, std::filesystem::perms::owner_read);
  const std::string said_of_second = "ERROR: The registry hive " + second_hive.string() +
                                     " is damaged and read-only, so it is left as it is: nothing in it can be read.\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"query", "HKLM\\SOFTWARE\\Corvane", "/v", "v"},
           {"add", "HKLM\\SOFTWARE\\Corvane", "/v", "w", "/d", "1", "/f"},
           {"delete", "HKLM\\SOFTWARE\\Corvane", "/f"},
       }) {
    const Result r = RunCommand(args);
    EXPECT_EQ(r.code, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, said_of_second) << args[0] << " " << args[1];
  }
  EXPECT_TRUE(testing_support::ReadHostFile(second_hive) == damaged);
}

// A change of a sound hive without write bits is refused, and says that the
// hive is read-only; reading it works.
TEST(RegTool, AChangeOfAReadOnlyHiveSaysItIsReadOnly) {
  ScopedRoot root;
  ASSERT_EQ(RunCommand({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "kept", "/f"}).code, 0);
  reg::CloseHives();
  const auto hive = reg::HiveFile(reg::Root::kLocalMachine);
  std::filesystem::permissions(hive, std::filesystem::perms::owner_read);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add", "HKLM\\SOFTWARE\\Corvane", "/v", "w", "/d", "1", "/f"},
           {"delete", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/f"},
       }) {
    const Result r = RunCommand(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "ERROR: Access is denied: the registry hive " + hive.string() + " is read-only.\n") << args[0];
  }
  const Result r = RunCommand({"query", "HKLM\\SOFTWARE\\Corvane", "/v", "v"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("v    REG_SZ    kept"), std::string::npos) << r.out;
}

// A damaged hive whose lock another program holds cannot be set aside, and
// is only read: every command on it names that hive and the held lock, as
// the installer does (a change said only "Access is denied."), and the hive
// stays as it was.
TEST(RegTool, ADamagedHiveWhoseLockIsHeldNamesTheLock) {
  ScopedRoot root;
  ASSERT_EQ(RunCommand({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "old", "/f"}).code, 0);
  reg::CloseHives();
  const auto hive = reg::HiveFile(reg::Root::kLocalMachine);
  const std::string damaged = testing_support::DamageRootPage(hive, "vals");
  ASSERT_FALSE(damaged.empty());
  const std::string lock = hive.string() + ".lock";
  const int held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string said = "ERROR: the registry hive " + hive.string() +
                           " cannot be used (it is damaged, and it cannot be set aside: its lock " + lock +
                           " is held by another program).\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "precious", "/f"},
           {"query", "HKLM\\SOFTWARE\\Corvane"},
           {"delete", "HKLM\\SOFTWARE\\Corvane", "/f"},
       }) {
    const Result r = RunCommand(args);
    EXPECT_EQ(r.code, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, said) << args[0] << " " << args[1];
  }
  ::close(held);
  EXPECT_TRUE(testing_support::ReadHostFile(hive) == damaged);
}

TEST(RegTool, RejectsBadCommands) {
  ScopedRoot root;
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"query", "HKU\\x"}, "ERROR: Invalid key name.\nType \"REG QUERY /?\" for usage.\n"},
      {{"query", "HKLM\\Missing"}, "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"add", "HKLM\\x", "/v", "d", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
       "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n"},
      {{"add", "HKLM\\x", "/v", "d", "/t", "REG_BINARY", "/d", "abc", "/f"},
       "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n"},
      {{"add", "HKLM\\x", "/v", "d", "/t", "REG_WHATEVER", "/f"},
       "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n"},
      {{"add", "HKLM\\x", "/v"}, "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n"},
      {{"delete", "HKLM\\x", "/v", "a", "/va"}, "ERROR: Invalid syntax.\nType \"REG DELETE /?\" for usage.\n"},
      {{"delete", "HKLM", "/f"}, "ERROR: Access is denied.\n"},
      {{"export", "HKLM\\x"}, "ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n"},
  };
  for (const auto& c : cases) {
    const Result r = RunCommand(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // Nothing was created by the refused commands.
  reg::Key key;
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, u"x", reg::KEY_READ, &key), reg::ERROR_FILE_NOT_FOUND);
}

// The built program, as people run it, sees what the installer wrote to the
// same root.
TEST(RegTool, ProgramReadsTheRootsRegistry) {
  ScopedRoot root;
  reg::Key key;
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, u"SOFTWARE\\Corvane\\Nuvarel", reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"Version", reg::REG_SZ, std::string("5\0.\0003\0\0\0", 8)), reg::ERROR_SUCCESS);
  key.Close();

  const auto [status, output] = RunRegProgram({"query", "HKLM\\SOFTWARE\\Corvane\\Nuvarel"}, 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(output, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Nuvarel\n    Version    REG_SZ    5.3\n");
}

// The entries of a folder with their kind, mode, owner and content.
std::map<std::string, std::string> FolderState(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().filename().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                                            (S_ISREG(st.st_mode) ? testing_support::ReadHostFile(entry.path()) : "");
  }
  return out;
}

// The built reg program run as `user` with args; its wait status and what
// it wrote to its standard output and errors.
std::pair<int, std::string> RunRegProgramAs(uid_t user, std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  const std::string program = std::string(NUVAREL_BIN_DIR) + "/reg";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      ::_exit(100);
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(101);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; pid > 0 && (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) {
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = -1;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return {-1, "reg did not run"};
  return {status, output};
}

// After a run as root in a root only root may change, the registry folder
// and its hives are root's: the login user's reg reads HKLM and its own HKCU,
// and a change of either is refused with one line that says the hive is
// root's; while a run of root's has a hive open (its companions are root's
// alone), every call on that hive says so in one line. It makes nothing
// there (no lock file, no journal) and takes no lock of root's.
TEST(RegTool, TheLoginUsersRegReadsRootsHivesAndChangesNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 54321;
  ScopedRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
  ASSERT_EQ(RunCommand({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "machine", "/f"}).code, 0);
  ASSERT_EQ(RunCommand({"add", "HKCU\\SOFTWARE\\Corvane", "/v", "v", "/d", "user", "/f"}).code, 0);
  reg::CloseHives();
  const std::filesystem::path machine = reg::HiveFile(reg::Root::kLocalMachine);
  const std::filesystem::path user = reg::HiveFile(reg::Root::kCurrentUser);
  ASSERT_EQ(user.filename(), "HKCU-" + std::to_string(kUser) + ".db");
  const std::filesystem::path folder = machine.parent_path();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const struct {
    std::vector<std::string> args;
    int code;
    std::string said;  // all the output of a refused change; else a line it holds
  } kCases[] = {
      {{"query", "HKLM\\SOFTWARE\\Corvane"}, 0, "    v    REG_SZ    machine\n"},
      {{"query", "HKCU\\SOFTWARE\\Corvane", "/v", "v"}, 0, "    v    REG_SZ    user\n"},
      {{"add", "HKCU\\SOFTWARE\\Corvane", "/v", "w", "/d", "1", "/f"},
       1,
       "ERROR: Access is denied: the registry hive " + user.string() +
           " is root's, and only a run as root changes it.\n"},
      {{"delete", "HKCU\\SOFTWARE\\Corvane", "/f"},
       1,
       "ERROR: Access is denied: the registry hive " + user.string() +
           " is root's, and only a run as root changes it.\n"},
      {{"add", "HKLM\\SOFTWARE\\Corvane", "/v", "w", "/d", "1", "/f"},
       1,
       "ERROR: Access is denied: the registry hive " + machine.string() +
           " is root's, and only a run as root changes it.\n"},
  };
  for (const bool roots_run_has_it_open : {false, true}) {
    SCOPED_TRACE(roots_run_has_it_open ? "while root's run has the hives open" : "after root's runs");
    reg::Key open;
    if (roots_run_has_it_open) {
      ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, u"SOFTWARE\\Corvane", reg::KEY_ALL_ACCESS, &open),
                reg::ERROR_SUCCESS);
      ASSERT_EQ(open.SetValue(u"live", reg::REG_SZ, std::string("1\0\0\0", 4)), reg::ERROR_SUCCESS);
      ASSERT_TRUE(std::filesystem::exists(machine.string() + "-shm"));
    }
    const auto before = FolderState(folder);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      const auto [status, output] = RunRegProgramAs(kUser, c.args);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      ASSERT_NE(WEXITSTATUS(status), 100) << "could not become the user";
      if (roots_run_has_it_open && c.args[1].starts_with("HKLM")) {
        EXPECT_EQ(WEXITSTATUS(status), 1) << output;
        EXPECT_EQ(output, "ERROR: the registry hive " + machine.string() +
                              " cannot be used (a run as root has it open; it can be read once that run has "
                              "ended).\n");
        continue;
      }
      EXPECT_EQ(WEXITSTATUS(status), c.code) << output;
      if (c.code == 0) {
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
      } else {
        EXPECT_EQ(output, c.said);
      }
    }
    EXPECT_EQ(FolderState(folder), before);
    open.Close();
    reg::CloseHives();
  }
  ::unsetenv("SUDO_UID");
}

// Root's hive in rollback mode in the middle of a change of root's (pages of
// it already in the file, its journal hot): the login user's reg never
// serves the change, and says in one line why the hive cannot be read now.
// A journal that holds no change (its header zeroed) reads the committed
// values.
TEST(RegTool, TheLoginUsersRegNeverServesAnUnfinishedChangeOfRootsHive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 54321;
  for (const bool hot : {true, false}) {
    SCOPED_TRACE(hot ? "a hot journal" : "a journal that holds no change");
    ScopedRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
    ASSERT_EQ(RunCommand({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "old", "/f"}).code, 0);
    reg::CloseHives();
    const std::filesystem::path machine = reg::HiveFile(reg::Root::kLocalMachine);
    ASSERT_EQ(::chmod(machine.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(testing_support::QueryDatabase(machine, "PRAGMA journal_mode=DELETE"), "delete");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(machine.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    if (hot) {
      // A change too large for a cache of two pages: SQLite writes pages of
      // it into the file before the commit.
      ASSERT_EQ(sqlite3_exec(db,
                             "PRAGMA cache_size=2; BEGIN;"
                             "UPDATE vals SET data = x'6e00650077000000';"  // "new"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                             "INSERT INTO vals(key, name, folded, type, data) "
                             "SELECT 2, 'n' || i, 'n' || i, 1, x'6e00650077000000' FROM n;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    } else {
      // What a journal left in SQLite's persist mode holds after its change
      // committed: a header of zeros.
      testing_support::WriteHostFile(machine.string() + "-journal", std::string(512, '\0'));
    }
    ASSERT_GT(std::filesystem::file_size(machine.string() + "-journal"), 0u);
    const auto [status, output] = RunRegProgramAs(kUser, {"query", "HKLM\\SOFTWARE\\Corvane"});
    sqlite3_close(db);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not become the user";
    EXPECT_EQ(output.find("new"), std::string::npos) << output;
    if (hot) {
      EXPECT_EQ(WEXITSTATUS(status), 1) << output;
      EXPECT_EQ(output, "ERROR: the registry hive " + machine.string() +
                            " cannot be used (a run as root left a change of it unfinished; it can be read once a "
                            "run as root has opened it again).\n");
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << output;
      EXPECT_NE(output.find("    v    REG_SZ    old\n"), std::string::npos) << output;
    }
    ::unsetenv("SUDO_UID");
  }
}

// A change of a hive another program holds past the registry's wait (its
// write lock taken and kept) fails, and reg says the hive is held, not that
// access is denied; the value is not stored.
TEST(RegTool, AChangeOfAHiveAnotherProgramHoldsSaysItIsHeld) {
  ScopedRoot root;
  ASSERT_EQ(RunCommand({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "old", "/f"}).code, 0);
  reg::CloseHives();
  const std::filesystem::path machine = reg::HiveFile(reg::Root::kLocalMachine);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(machine.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  const auto [status, output] = RunRegProgram({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "w", "/d", "1", "/f"}, 2);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("ERROR: the registry hive " + machine.string() +
                        " is held by another program; nothing was changed.\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Access is denied"), std::string::npos) << output;
  EXPECT_EQ(RunCommand({"query", "HKLM\\SOFTWARE\\Corvane", "/v", "w"}).code, 1);
}

// A change of a hive this program opened for writing, whose write lock
// another program takes afterwards and keeps past the registry's wait,
// fails with one line saying the hive is held, for an add and a delete
// alike; nothing is changed.
TEST(RegTool, AChangeThatMeetsAnotherProgramsLockSaysTheHiveIsHeld) {
  ScopedRoot root;
  ASSERT_EQ(RunCommand({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "old", "/f"}).code, 0);
  ASSERT_FALSE(reg::HiveIsReadOnly(reg::Root::kLocalMachine));
  const std::filesystem::path machine = reg::HiveFile(reg::Root::kLocalMachine);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(machine.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  const std::vector<std::vector<std::string>> changes = {
      {"add", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/d", "new", "/f"},
      {"delete", "HKLM\\SOFTWARE\\Corvane", "/v", "v", "/f"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.front());
    const Result r = RunCommand(change);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "ERROR: the registry hive " + machine.string() + " is held by another program; nothing was changed.\n");
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const Result after = RunCommand({"query", "HKLM\\SOFTWARE\\Corvane", "/v", "v"});
  EXPECT_EQ(after.code, 0);
  EXPECT_NE(after.out.find("old"), std::string::npos) << after.out;
}

// A reg program started with args, its standard output and errors going to
// `output`; 0 when it could not be started.
pid_t StartRegProgram(std::vector<std::string> args, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string program = std::string(NUVAREL_BIN_DIR) + "/reg";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// Whether the process's main thread sleeps in a pause (a wait for a lock
// that SQLite tries again after a pause).
bool AsleepInAPause(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) &&
         (number == SYS_poll || number == SYS_ppoll || number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

// Eight programs that find one damaged hive at once: one sets it aside and
// starts the fresh hive, the others use that hive, and every value a program
// reported stored is there afterwards. The programs are held at SQLite's own
// lock on the damaged file until all of them wait there, then let go
// together.
TEST(RegTool, EightProgramsOnADamagedHiveLoseNoValueTheyStored) {
  constexpr int kPrograms = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ScopedRoot root;
    const std::filesystem::path hive = reg::HiveFile(reg::Root::kLocalMachine);
    std::filesystem::create_directories(hive.parent_path());
    const std::string garbage(8192, '\x5a');
    testing_support::WriteHostFile(hive, garbage);
    // SQLite's pending byte: no connection gets its shared lock while
    // another holds this one for writing.
    const int held = ::open(hive.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock pending {};
    pending.l_type = F_WRLCK;
    pending.l_whence = SEEK_SET;
    pending.l_start = 0x40000000;
    pending.l_len = 1;
    ASSERT_EQ(::fcntl(held, F_SETLK, &pending), 0);

    std::vector<pid_t> programs;
    for (int i = 0; i < kPrograms; ++i) {
      const pid_t pid = StartRegProgram({"add", "HKLM\\SOFTWARE\\Corvane", "/v", "p" + std::to_string(i), "/t",
                                         "REG_DWORD", "/d", std::to_string(i), "/f"},
                                        root.path() / ("output-" + std::to_string(i)));
      ASSERT_NE(pid, 0);
      programs.push_back(pid);
    }
    const bool all_wait = testing_support::WaitUntil(
        [&] { return std::all_of(programs.begin(), programs.end(), [](pid_t pid) { return AsleepInAPause(pid); }); });
    pending.l_type = F_UNLCK;
    ASSERT_EQ(::fcntl(held, F_SETLK, &pending), 0);
    ::close(held);
    EXPECT_TRUE(all_wait) << "not every program waited at the hive";

    std::vector<int> codes(kPrograms, -1);
    const bool ended = testing_support::WaitUntil(
        [&] {
          for (int i = 0; i < kPrograms; ++i) {
            int status = 0;
            if (codes[i] == -1 && ::waitpid(programs[i], &status, WNOHANG) == programs[i]) {
              codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
          }
          return std::none_of(codes.begin(), codes.end(), [](int code) { return code == -1; });
        },
        std::chrono::seconds(120));
    for (int i = 0; i < kPrograms; ++i) {
      if (codes[i] != -1) continue;
      ::kill(programs[i], SIGKILL);
      ::waitpid(programs[i], nullptr, 0);
    }
    ASSERT_TRUE(ended) << "a program did not end";

    reg::Key key;
    ASSERT_EQ(reg::OpenKey(reg::Root::kLocalMachine, u"SOFTWARE\\Corvane", reg::KEY_READ, &key), reg::ERROR_SUCCESS);
    int stored = 0;
    for (int i = 0; i < kPrograms; ++i) {
      const std::string said = testing_support::ReadHostFile(root.path() / ("output-" + std::to_string(i)));
      if (codes[i] != 0) {
        ADD_FAILURE() << "program " << i << " ended " << codes[i] << ": " << said;
        continue;
      }
      ++stored;
      std::string data;
      EXPECT_EQ(key.GetValue(u"p" + platform::text::Utf8ToUtf16(std::to_string(i)), nullptr, &data), reg::ERROR_SUCCESS)
          << "program " << i << " reported its value stored: " << said;
    }
    EXPECT_EQ(stored, kPrograms);
    key.Close();
    reg::CloseHives();
    // The damaged hive was set aside once, as it was.
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(hive.parent_path())) {
      if (entry.path().filename().string().rfind("HKLM.db.corrupt-", 0) == 0) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(testing_support::ReadHostFile(kept[0]) == garbage);
  }
}

// The built program run through sudo where another user (nobody) planted a
// link at the registry folder to a folder of the system: in the user's
// root, reg becomes that user first, so it refuses the folder, naming the
// link it does not follow, in one line;
// in a root of root's that everyone may change, it refuses the root at its
// start with one line and exit code 111. Either way nothing is written
// through the link.
TEST(RegTool, ProgramRunAsRootInAUsersRootWritesNothingThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    int exit_code;
    std::string (*said)(const std::string& root, const std::string& link_target);
  } kCases[] = {
      {"the user's root", 65534, 0700, 1,
       [](const std::string& root, const std::string& link_target) {
         return "ERROR: the registry folder " + root + "/registry cannot be used (" + root + "/registry is a link to " +
                link_target + ", which is not followed).\n";
       }},
      {"a root of root's that everyone may change", 0, 0777, 111,
       [](const std::string& root, const std::string&) {
         return "ERROR: the root " + root + " cannot be used by an elevated run: everyone may change the folder " +
                root + ".\n";
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    std::string system = "/tmp/nuvarel-system-XXXXXX";
    ASSERT_NE(mkdtemp(system.data()), nullptr);
    ASSERT_EQ(chmod(system.c_str(), 0755), 0);
    ASSERT_EQ(symlink(system.c_str(), (root.path() / "registry").c_str()), 0);
    ASSERT_EQ(lchown((root.path() / "registry").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(root.path().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(root.path().c_str(), c.mode), 0);

    const auto [status, err] = RunRegProgram({"add", "HKLM\\SOFTWARE\\X", "/v", "v", "/d", "1", "/f"}, 2);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << err;
    EXPECT_EQ(err, c.said(root.path().string(), system));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(system, ec)) << "written through the link";
    std::filesystem::remove_all(system, ec);
  }
}

}  // namespace
}  // namespace reg_tool
