#include "platform/files/embedded_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/process/process.h"
#include "testing/scoped_root.h"

namespace platform::embedded_file {
namespace {

using resources::ResourceId;

std::string Bytes(std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

TEST(EmbeddedFileTest, AStagedResourceHoldsItsBytesOnceAndCannotBeChanged) {
  const auto bytes = resources::Find(resources::CurrentModule(), 109, resources::kTypeRcData);
  ASSERT_TRUE(bytes);
  std::string error;
  const auto path = Stage(resources::kTypeRcData, 109, &error);
  ASSERT_TRUE(path) << error;
  EXPECT_EQ(testing_support::ReadHostFile(path->string()), Bytes(*bytes));
  // The same file for every caller.
  EXPECT_EQ(Stage(resources::kTypeRcData, 109), path);
  // Sealed: not even this process can rewrite it.
  const int fd = ::open(path->c_str(), O_WRONLY);
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "x", 1), -1);
    ::close(fd);
  }
  EXPECT_EQ(testing_support::ReadHostFile(path->string()), Bytes(*bytes));
}

TEST(EmbeddedFileTest, AChildRunsACarriedProgram) {
  // This test program carries /bin/true (platform/CMakeLists.txt); a child
  // gets none of our descriptors, so it reaches the file through us.
  std::string error;
  const auto path = Stage(kType, u"TRUE", &error);
  ASSERT_TRUE(path) << error;
  int spawn_error = 0;
  auto child = process::Spawn(*path, {"true"}, {}, &spawn_error);
  ASSERT_TRUE(child) << spawn_error;
  uint32_t code = 99;
  EXPECT_EQ(child->Wait(std::chrono::seconds(60), &code), process::WaitResult::kExited);
  EXPECT_EQ(code, 0u);
}

TEST(EmbeddedFileTest, AResourceTheProgramDoesNotCarryIsNotStaged) {
  std::string error;
  EXPECT_FALSE(Stage(kType, kGtkModule, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace platform::embedded_file
