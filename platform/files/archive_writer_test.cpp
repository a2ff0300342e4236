/*
 * Round-trips archives: Write7z produces them, and libarchive's reader opens them again, so the
 * checks rest on what a reader finds and not only on the returned bool. The fixture writes three
 * source files before each test, and Host turns Windows-form paths into host paths for the reader
 * and the directory scans. The tests cover replacing an existing file, members that must fail the
 * whole archive, and an empty member list.
 */
#include "platform/files/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <filesystem>
#include <map>

#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::ScopedRoot;

struct ReadBack {
  std::string format;
  std::vector<std::string> names;  // in archive order
  // Keyed by member name, so a repeated name would keep only its last data here while names lists
  // it twice.
  std::map<std::string, std::string> contents;
};

// The archive as libarchive reads it; none when it does not read as a whole.
std::optional<ReadBack> Read7z(const std::filesystem::path& path) {
  // Names come out through the thread's locale, as they went in.
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = ::uselocale(utf8);
  struct archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  archive_read_support_filter_all(a);
  std::optional<ReadBack> result;
  if (archive_read_open_filename(a, path.c_str(), 16384) == ARCHIVE_OK) {
    ReadBack back;
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      std::string name = archive_entry_pathname_utf8(entry);
      std::string data;
      char buf[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      // r is still ARCHIVE_OK at this break, so the ARCHIVE_EOF check below fails and unreadable
      // data gives no result.
      if (n < 0) break;
      back.names.push_back(name);
      back.contents[name] = data;
    }
    back.format = archive_format_name(a);
    if (r == ARCHIVE_EOF) result = back;
  }
  // The previous locale goes back before utf8 is freed, because freeing a locale that a thread
  // still uses is undefined.
  archive_read_free(a);
  ::uselocale(previous);
  ::freelocale(utf8);
  return result;
}

class ArchiveWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\in"));
    ASSERT_TRUE(platform::fs::WriteFileAtomic(u"C:\\in\\a.log", "first file\n"));
    ASSERT_TRUE(platform::fs::WriteFileAtomic(u"C:\\in\\empty.log", ""));
    // Larger than AddMember's 64 KiB buffer: 300003 bytes are four full blocks (262144) and 37859
    // more, and the "end" tail shows that the last partial block arrives.
    ASSERT_TRUE(platform::fs::WriteFileAtomic(u"C:\\in\\big.bin", std::string(300000, 'x') + "end"));
  }
  std::filesystem::path Host(std::u16string_view p) { return *platform::fs::ToHostPath(p); }
  ScopedRoot root_;
};

TEST_F(ArchiveWriter, FlatArchiveReadsBackWithNamesAndContents) {
  ASSERT_TRUE(platform::fs::WriteFileAtomic(u"C:\\out.7z", "an older archive"));
  ASSERT_TRUE(platform::archive::Write7z(
      u"C:\\out.7z",
      {{"[tag]a.log", u"C:\\in\\a.log"}, {"空.log", u"C:\\in\\empty.log"}, {"big.bin", u"C:\\in\\big.bin"}}));
  const auto back = Read7z(Host(u"C:\\out.7z"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, "7-Zip");
  // The format lists the empty file after the others.
  EXPECT_EQ(back->names, (std::vector<std::string>{"[tag]a.log", "big.bin", "空.log"}));
  EXPECT_EQ(back->contents.at("[tag]a.log"), "first file\n");
  EXPECT_EQ(back->contents.at("空.log"), "");
  EXPECT_EQ(back->contents.at("big.bin"), std::string(300000, 'x') + "end");
  // Compressed, not stored.
  EXPECT_LT(std::filesystem::file_size(Host(u"C:\\out.7z")), 10000u);
}

TEST_F(ArchiveWriter, ABadMemberLeavesNoArchiveAndNoPart) {
  std::filesystem::create_symlink(Host(u"C:\\in\\a.log"), Host(u"C:\\in") / "link.log");
  ASSERT_TRUE(platform::fs::WriteFileAtomic(u"C:\\out.7z", "an older archive"));
  // Each bad source follows a good a.log, so the failure comes when the temporary file already
  // exists and has to be unlinked.
  struct {
    const char* what;
    std::u16string source;
  } cases[] = {
      {"a link", u"C:\\in\\link.log"},
      {"a folder", u"C:\\in"},
      {"a missing file", u"C:\\in\\none.log"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(platform::archive::Write7z(u"C:\\out.7z", {{"a.log", u"C:\\in\\a.log"}, {"x", c.source}})) << c.what;
  }
  // The older archive was not replaced, and no part file is left.
  EXPECT_EQ(testing_support::ReadHostFile(Host(u"C:\\out.7z")), "an older archive");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Host(u"C:\\"))) ++entries;
  EXPECT_FALSE(platform::archive::Write7z(u"relative.7z", {}));
  size_t after = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Host(u"C:\\"))) ++after;
  EXPECT_EQ(after, entries);
  // mkstemp replaces only the trailing X's, so a leftover temporary file would still have ".part"
  // in its name.
  for (const auto& e : std::filesystem::directory_iterator(Host(u"C:\\"))) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

TEST_F(ArchiveWriter, NoMembersIsAnEmptyArchive) {
  ASSERT_TRUE(platform::archive::Write7z(u"C:\\empty.7z", {}));
  const auto back = Read7z(Host(u"C:\\empty.7z"));
  // With no members the loop in WriteTo is skipped, yet the close still writes a header, so the
  // first read reaches ARCHIVE_EOF and the result is present with no names.
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->names.empty());
}

}  // namespace
