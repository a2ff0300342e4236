#include "common/base/hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "common/base/encoding.h"
#include "platform/files/fs.h"
#include "testing/scoped_root.h"

namespace base {
namespace {

using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

constexpr char kEmptyMd5[] = "D41D8CD98F00B204E9800998ECF8427E";

TEST(Md5, Rfc1321TestSuite) {
  struct {
    std::string_view message;
    std::string_view digest;
  } vectors[] = {
      {"", kEmptyMd5},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Md5Hex(v.message.data(), static_cast<int32_t>(v.message.size())), v.digest) << v.message;
    // Fed one byte at a time, the context crosses every block boundary.
    Md5 md5;
    for (char c : v.message) md5.Update(&c, 1);
    uint8_t digest[16];
    md5.Final(digest);
    EXPECT_EQ(ToHexUpper(digest, sizeof(digest)), v.digest) << v.message;
  }
  EXPECT_EQ(Md5Hex(nullptr, 0), kEmptyMd5);
  EXPECT_EQ(Md5Hex("abc", -1), kEmptyMd5);
}

TEST(FileMd5, DigestsFilesByTheirWindowsPath) {
  ScopedRoot root;
  // Larger than one read chunk and not a multiple of it.
  std::string big(65536 * 2 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  WriteHostFile(root.drive_c() / "big.bin", big);
  WriteHostFile(root.drive_c() / "empty.bin", "");
  WriteHostFile(root.drive_c() / "Abc.txt", "abc");

  struct {
    std::u16string_view path;
    std::string expected;
  } cases[] = {
      {u"C:\\big.bin", Md5Hex(big.data(), static_cast<int32_t>(big.size()))},
      {u"C:\\empty.bin", kEmptyMd5},
      {u"c:\\ABC.TXT", "900150983CD24FB0D6963F7D28E17F72"},  // found without case
      {u"C:\\missing.bin", "null"},
      {u"Q:\\no-such-drive.bin", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileMd5Hex(c.path), c.expected) << WideToUtf8(c.path);
  }
}

TEST(FileMd5, ReadErrorEndsTheDigest) {
  ScopedRoot root;
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\folder"));
  // A folder is refused at the open; /proc/self/mem opens fine and then
  // fails to read (EIO at address 0): a loop that waits for end of file
  // alone never returns from it.
  EXPECT_LT(platform::fs::Open(u"C:\\folder", O_RDONLY), 0);
  const int fd = platform::fs::Open(u"Z:\\proc\\self\\mem", O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  for (std::u16string_view path : {u"C:\\folder", u"Z:\\proc\\self\\mem"}) {
    EXPECT_EQ(FileMd5Hex(path), "null") << WideToUtf8(path);
  }
}

}  // namespace
}  // namespace base
