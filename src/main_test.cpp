// Runs the built installer in a fresh root and reads the log it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>

#include "platform/fs.h"
#include "platform/special_folders.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

int RunInstaller(const std::vector<std::string>& args) {
  std::string command = std::string(NUVAREL_BIN_DIR) + "/NuvarelInstaller";
  for (const auto& a : args) command += " '" + a + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Installer, RunWritesItsLog) {
  ScopedRoot root;
  ASSERT_EQ(RunInstaller({"--silent=1", "--path=C:\\Program Files\\x y"}), 0);
  const auto log = platform::fs::ToHostPath(platform::special_folders::TempPath() +
                                            u"Corvane\\Nuvarel\\nuvarel_install.log");
  ASSERT_TRUE(log);
  const std::string text = ReadHostFile(*log);
  const std::string rule(65, '=');
  const std::string stamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\])";
  const std::regex whole("\n\n" + rule + "\n" + stamp + " log start\n" + stamp +
                         R"(\[Initialize\]: \[cmd\]: \S*NuvarelInstaller --silent=1 "--path=C:\\Program Files\\x y"\n)" +
                         stamp + " log end\n" + rule + "\n");
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

}  // namespace
