#include "teemo/file_hash.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/scoped_root.h"

namespace teemo {
namespace {

using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

using HashFn = int (*)(const std::string&, Options*, std::string&);
using StreamHashFn = int (*)(File*, Options*, std::string&);

struct Digest {
  const char* name;
  HashFn by_path;
  StreamHashFn by_stream;
};
const Digest kDigests[] = {
    {"md5", &GetFileMD5, &GetFileMD5},
    {"crc32", &GetFileCRC32, &GetFileCRC32},
    {"sha1", &GetFileSHA1, &GetFileSHA1},
    {"sha256", &GetFileSHA256, &GetFileSHA256},
};

TEST(FileHashTest, KnownVectors) {
  ScopedRoot root;
  struct Vector {
    std::string input;
    const char* expected[4];  // md5, crc32, sha1, sha256
  } vectors[] = {
      {"",
       {"d41d8cd98f00b204e9800998ecf8427e", "00000000", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
      {"abc",
       {"900150983cd24fb0d6963f7d28e17f72", "352441c2", "a9993e364706816aba3e25717850c26c9cd0d89d",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
      {"The quick brown fox jumps over the lazy dog",
       {"9e107d9d372bb6826bd81d3542a419d6", "414fa339", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
        "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"}},
      // Many blocks, the last one partial.
      {std::string(1000000, 'a'),
       {"7707d6ae4e027c70eea2a935c2296f21", "dc25bfbc", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}},
      // A CRC below 0x10000000 keeps its leading zeros.
      {"x31", {nullptr, "001685f0", nullptr, nullptr}},
  };
  for (const Vector& v : vectors) {
    WriteHostFile(root.drive_c() / "v.bin", v.input);
    for (int d = 0; d < 4; ++d) {
      if (v.expected[d] == nullptr) continue;
      SCOPED_TRACE(std::string(kDigests[d].name) + " of " + std::to_string(v.input.size()) + " bytes");
      std::string by_path, by_stream;
      EXPECT_EQ(kDigests[d].by_path("C:\\v.bin", nullptr, by_path), SUCCESSED);
      EXPECT_EQ(by_path, v.expected[d]);
      // The stream form covers the whole file wherever the stream stands.
      File stream = OpenFile("C:\\v.bin", "rb");
      char skip[2];
      stream.read(skip, sizeof skip);
      EXPECT_EQ(kDigests[d].by_stream(&stream, nullptr, by_stream), SUCCESSED);
      EXPECT_EQ(by_stream, v.expected[d]);
      // The same by type.
      std::string by_type;
      EXPECT_EQ(GetFileHash(d, "C:\\v.bin", nullptr, by_type), SUCCESSED);
      EXPECT_EQ(by_type, v.expected[d]);
    }
  }
}

TEST(FileHashTest, StopEventInterruptsBetweenBlocks) {
  ScopedRoot root;
  Options options;  // its stop event starts set
  WriteHostFile(root.drive_c() / "empty.bin", "");
  WriteHostFile(root.drive_c() / "one.bin", std::string(kHashBlockSize, 'z'));
  for (const Digest& d : kDigests) {
    SCOPED_TRACE(d.name);
    std::string out = "old";
    // An empty file has no block, so no stop check.
    EXPECT_EQ(d.by_path("C:\\empty.bin", &options, out), SUCCESSED);
    EXPECT_NE(out, "old");
    out = "old";
    EXPECT_EQ(d.by_path("C:\\one.bin", &options, out), CANCELED);
    EXPECT_EQ(out, "old");
    File stream = OpenFile("C:\\one.bin", "rb");
    EXPECT_EQ(d.by_stream(&stream, &options, out), CANCELED);
    EXPECT_EQ(out, "old");
    EXPECT_TRUE(stream.valid());  // the caller's stream stays open
    // No file at all is a failure, never a cancel.
    EXPECT_EQ(d.by_path("C:\\missing.bin", &options, out), CALCULATE_HASH_FAILED);
    EXPECT_EQ(d.by_path("", &options, out), CALCULATE_HASH_FAILED);
    EXPECT_EQ(d.by_stream(nullptr, &options, out), CALCULATE_HASH_FAILED);
    EXPECT_EQ(out, "old");
  }
  options.stop_event->reset();
  std::string out;
  EXPECT_EQ(GetFileSHA256("C:\\one.bin", &options, out), SUCCESSED);
  EXPECT_EQ(out.size(), 64u);
}

TEST(FileHashTest, ReadErrorIsAFailureNotTheEnd) {
  ScopedRoot root;
  // A folder opens for reading but every read fails (EISDIR); hashing it
  // must not pass off the empty digest as the file's.
  std::filesystem::create_directories(root.drive_c() / "folder");
  for (const Digest& d : kDigests) {
    std::string out = "old";
    EXPECT_EQ(d.by_path("C:\\folder", nullptr, out), CALCULATE_HASH_FAILED) << d.name;
    EXPECT_EQ(out, "old");
  }
  // So does a stream opened for writing only.
  WriteHostFile(root.drive_c() / "w.bin", "data");
  File write_only = OpenFile("C:\\w.bin", "wb");
  std::string out = "old";
  EXPECT_EQ(GetFileMD5(&write_only, nullptr, out), CALCULATE_HASH_FAILED);
  EXPECT_EQ(out, "old");
}

TEST(FileHashTest, UnknownTypeFailsWithoutReading) {
  ScopedRoot root;
  WriteHostFile(root.drive_c() / "v.bin", "abc");
  std::string out = "old";
  EXPECT_EQ(GetFileHash(4, "C:\\v.bin", nullptr, out), CALCULATE_HASH_FAILED);
  EXPECT_EQ(GetFileHash(-1, "C:\\v.bin", nullptr, out), CALCULATE_HASH_FAILED);
  EXPECT_EQ(out, "old");
}

}  // namespace
}  // namespace teemo
