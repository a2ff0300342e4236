// The methods of a 7z archive as its own header names them: archives of
// libarchive's writer in each of its methods (headers plain and coded), the
// same given the x86 filter, and which chains the reader unpacks.
#include "platform/files/archive_methods.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/archive.h"
#include "testing/archive_fixture.h"
#include "testing/scoped_root.h"

namespace platform::archive {
namespace {

namespace fs = std::filesystem;
using testing_support::FileEntry;

// The names of every folder's chain; "none" when the header cannot be read.
std::string Methods(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "no file";
  const auto chains = FolderMethods(fd);
  ::close(fd);
  if (!chains) return "none";
  std::string names;
  for (const auto& chain : *chains) names += (names.empty() ? "" : ",") + MethodName(chain);
  return names;
}

bool CodedHeader(const fs::path& archive) {
  const std::string bytes = testing_support::ReadHostFile(archive);
  uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | static_cast<uint8_t>(bytes[12 + i]);
  return bytes.size() > 32 + offset && bytes[32 + offset] == 0x17;
}

TEST(ArchiveMethods, EachFoldersCodersAreNamedFromTheHeader) {
  testing_support::ScopedRoot root;
  std::string text;
  while (text.size() < 100000) text += "text of a program, with no byte the x86 filter changes. ";
  const struct {
    const char* method;
    const char* names;
    const char* names_of_two;  // the writer stores each file in a folder of its own
  } cases[] = {
      {"lzma2", "LZMA2", "LZMA2"}, {"lzma1", "LZMA", "LZMA"},         {"ppmd", "PPMd", "PPMd"},
      {"bzip2", "BZip2", "BZip2"}, {"deflate", "Deflate", "Deflate"}, {"store", "Copy", "Copy,Copy"},
  };
  bool coded = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Two entries with names beyond ASCII: the writer codes such a header.
    const fs::path two = root.path() / (std::string(c.method) + "-two.7z");
    ASSERT_TRUE(testing_support::Write7zAs(two, {FileEntry("目录/Ünïcødé.txt", text), FileEntry("🎮", text)}, c.method));
    EXPECT_EQ(Methods(two), c.names_of_two);
    coded = coded || CodedHeader(two);
    // One entry keeps the header plain, which the filter can be put into.
    const fs::path one = root.path() / (std::string(c.method) + ".7z");
    ASSERT_TRUE(testing_support::Write7zAs(one, {FileEntry("Setup.exe", text)}, c.method));
    ASSERT_FALSE(CodedHeader(one));
    EXPECT_EQ(Methods(one), c.names);
    if (std::string(c.method) == "store") continue;  // no folder coder to put the filter after
    ASSERT_TRUE(testing_support::AddBcjFilter(one));
    EXPECT_EQ(Methods(one), std::string(c.names) + "+BCJ");
    // What the table says the reader unpacks, it does.
    const auto result = Extract7z(one, root.path() / c.method, ~0ull);
    const int fd = ::open(one.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto unreadable = UnreadableMethod(fd);
    ::close(fd);
    EXPECT_EQ(result.ok(), !unreadable) << result.message;
    if (result.ok()) {
      EXPECT_EQ(testing_support::ReadHostFile(root.path() / c.method / "Setup.exe"), text);
    }
  }
  EXPECT_TRUE(coded) << "no case had a coded header";
}

TEST(ArchiveMethods, WhatTheReaderUnpacksAndTheNames) {
  constexpr uint64_t kLzma = 0x030101, kLzma2 = 0x21, kPpmd = 0x030401, kBcj = 0x03030103, kBcj2 = 0x0303011B,
                     kArm = 0x03030501, kDeflate = 0x040108, kBzip2 = 0x040202, kAes = 0x06F10701;
  const struct {
    CoderChain chain;
    bool unpacks;
    const char* name;
  } cases[] = {
      {{kLzma2}, true, "LZMA2"},
      {{kPpmd}, true, "PPMd"},
      {{kLzma, kBcj}, true, "LZMA+BCJ"},
      {{kLzma2, kArm}, true, "LZMA2+ARM"},
      {{kDeflate, kBcj}, true, "Deflate+BCJ"},
      {{kPpmd, kBcj}, false, "PPMd+BCJ"},
      {{kPpmd, kArm}, false, "PPMd+ARM"},
      {{kBzip2, kArm}, false, "BZip2+ARM"},
      {{kBcj, kLzma}, false, "BCJ+LZMA"},
      {{kLzma, 0x0A}, false, "LZMA+ARM64"},
      {{0x04F71101}, false, "ZSTD"},
      {{0x040109}, false, "Deflate64"},
      {{0x123456}, false, "0x123456"},
      {{kLzma, kLzma, kLzma, kBcj2}, true, "LZMA+LZMA+LZMA+BCJ2"},
      {{kBcj2, kPpmd}, false, "BCJ2+PPMd"},
      {{kAes, kLzma2}, true, "AES+LZMA2"},
      {{kLzma, kBcj, kBcj}, false, "LZMA+BCJ+BCJ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReaderUnpacks(c.chain), c.unpacks) << c.name;
    EXPECT_EQ(MethodName(c.chain), c.name);
  }
}

TEST(ArchiveMethods, WhatIsNoReadableHeaderNamesNothing) {
  testing_support::ScopedRoot root;
  const fs::path archive = root.path() / "a.7z";
  ASSERT_TRUE(
      testing_support::Write7zAs(archive, {FileEntry("a", std::string(5000, 'a')), FileEntry("b", "b")}, "lzma2"));
  const std::string whole = testing_support::ReadHostFile(archive);
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not an archive at all, but longer than a start header"},
      {"the header cut off", whole.substr(0, whole.size() - 5)},
      {"only the start header", whole.substr(0, 32)},
  };
  for (const auto& c : cases) {
    testing_support::WriteHostFile(archive, c.bytes);
    EXPECT_EQ(Methods(archive), "none") << c.label;
  }
}

}  // namespace
}  // namespace platform::archive
