/*
 * Checks the GUID text and the values kept once per process. The GUID tests use fixed bytes, a
 * failing source and fresh GUIDs; the session test forks children, since ids of different
 * processes can only be compared through separate processes.
 */
#include "farsel_sdk/src/report/farsel_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "farsel_sdk/src/report/client/guid.h"

namespace {

TEST(SdkGuid, FormatIsVersionFourUpperCase) {
  Farsel::GuidBytes bytes{};
  // Byte 6 is 0xA6 yet prints as 46, because the version digit 4 replaces its high half; byte 8,
  // 0xA8, already has the variant bits and stays A8.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(Farsel::FormatGuid(bytes), "A0A1A2A3-A4A5-46A7-A8A9-AAABACADAEAF");
  const std::string fresh = FarselClient::NewGuidString();
  EXPECT_TRUE(
      std::regex_match(fresh, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << fresh;
  EXPECT_NE(fresh, FarselClient::NewGuidString());
}

TEST(SdkGuid, FailingRandomSourceGivesEmptyText) {
  EXPECT_EQ(Farsel::NewGuidStringFrom([](uint8_t*, size_t) { return false; }), "");
}

std::string SessionIdOfChild() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string& id = FarselClient::FarselSessionId();
    (void)!write(fds[1], id.data(), id.size());
    // _exit skips the exit handlers and stream flushes inherited from the test runner.
    _exit(0);
  }
  // With the parent's write end closed, read reports end of file instead of blocking when the
  // child ends without writing.
  close(fds[1]);
  char buffer[64] = {};
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(SdkSession, OneIdPerProcess) {
  // Children ask first, so each makes its own.
  const std::string first_child = SessionIdOfChild();
  const std::string second_child = SessionIdOfChild();
  const std::string& mine = FarselClient::FarselSessionId();
  EXPECT_EQ(mine.size(), 36u);
  EXPECT_EQ(&mine, &FarselClient::FarselSessionId());
  EXPECT_EQ(FarselClient::FarselSessionId(), mine);
  EXPECT_EQ(first_child.size(), 36u);
  EXPECT_NE(first_child, second_child);
  EXPECT_NE(first_child, mine);
}

TEST(SdkSession, ProcessName) { EXPECT_EQ(FarselClient::GetProcessName(), "farsel_sdk_tests"); }

}  // namespace
