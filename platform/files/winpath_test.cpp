/*
 * Pins the lexical path rules with tables of literal inputs and expected results, so no drive,
 * share or folder has to exist. A loop feeds the rows of a table to the function under test and
 * labels a failure with the row's input, narrowed from UTF-16 to char, which stays readable
 * because the rows are plain ASCII. Properties that need two paths or a repeated call, such as
 * containment and idempotence, are checked beside the tables.
 */
#include "platform/files/winpath.h"

#include <gtest/gtest.h>

namespace platform::winpath {
namespace {

struct Case {
  std::u16string_view in;
  std::u16string_view want;
};

// In "a\..\..\b" the first ".." cancels "a" and the second has nothing left to cancel, so it stays
// and gives "..\b"; below "C:\" the surplus ones are dropped. "a\..\c:" keeps a leading ".\"
// because a bare "c:" would read as a drive.
TEST(WinPath, NormalizeTable) {
  const Case cases[] = {
      {u"C:\\a\\b", u"C:\\a\\b"},
      {u"c:/a//b/", u"C:\\a\\b\\"},
      {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c"},
      {u"C:\\..\\..\\x", u"C:\\x"},  // never above the root
      {u"C:\\", u"C:\\"},
      {u"a\\..\\..\\b", u"..\\b"},  // relative paths may climb
      {u"\\\\server\\share\\x\\..\\y", u"\\\\server\\share\\y"},
      {u"\\\\?\\c:\\a\\b", u"\\\\?\\C:\\a\\b"},
      {u"C:a\\b", u"C:a\\b"},
      {u"\\a\\\\b", u"\\a\\b"},
      // A relative path never becomes a drive or a root.
      {u".\\M:.", u".\\M:."},
      {u".\\C:\\x", u".\\C:\\x"},
      {u"a\\..\\c:", u".\\c:"},
      {u"./", u".\\"},
      {u"a\\..\\", u".\\"},
      {u"a\\..", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.want) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(Normalize(c.want), c.want) << std::string(c.in.begin(), c.in.end());  // idempotent
  }
  // A relative path is never taken to lie inside a drive.
  EXPECT_FALSE(IsWithin(u".\\C:\\x", u"C:\\"));
  // Cancelling "a\.." by text alone would leave "C:\x", which does lie in the drive.
  EXPECT_FALSE(IsWithin(u"a\\..\\C:\\x", u"C:\\"));
}

// A root name does not make a path absolute: "d:x" has the root name "D:" yet still depends on
// that drive's current folder.
TEST(WinPath, ClassifyAndRoot) {
  struct {
    std::u16string_view in;
    Kind kind;
    std::u16string_view root_name;
  } cases[] = {
      {u"C:\\x", Kind::kAbsolute, u"C:"},
      {u"d:x", Kind::kDriveRelative, u"D:"},
      {u"\\x", Kind::kRootRelative, u""},
      {u"x\\y", Kind::kRelative, u""},
      {u"\\\\srv\\share\\x", Kind::kUnc, u"\\\\srv\\share"},
      {u"\\\\?\\C:\\x", Kind::kDevice, u"\\\\?\\C:"},
      {u"\\\\?\\UNC\\srv\\share\\x", Kind::kDevice, u"\\\\?\\UNC\\srv\\share"},
      {u"\\\\.\\pipe\\name", Kind::kDevice, u"\\\\.\\pipe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.in), c.kind) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(RootName(c.in), c.root_name) << std::string(c.in.begin(), c.in.end());
  }
  EXPECT_TRUE(IsAbsolute(u"\\\\srv\\share"));
  EXPECT_FALSE(IsAbsolute(u"C:x"));
}

TEST(WinPath, StripDevicePrefix) {
  EXPECT_EQ(StripDevicePrefix(u"\\\\?\\C:\\a"), u"C:\\a");
  EXPECT_EQ(StripDevicePrefix(u"\\\\?\\UNC\\srv\\share\\a"), u"\\\\srv\\share\\a");
  EXPECT_EQ(StripDevicePrefix(u"C:\\a"), u"C:\\a");
}

// A drive-relative right side is appended when its drive matches the left one in either case
// ("C:\a" + "c:x") and replaces the left side otherwise ("D:x"). "C:" + "x" gets no separator,
// since "C:\x" would be a different, absolute path.
TEST(WinPath, JoinTable) {
  struct {
    std::u16string_view a, b, want;
  } cases[] = {
      {u"C:\\a", u"b", u"C:\\a\\b"}, {u"C:\\a\\", u"b", u"C:\\a\\b"}, {u"C:\\a", u"D:\\x", u"D:\\x"},
      {u"C:\\a", u"\\x", u"C:\\x"},  {u"C:\\a", u"c:x", u"C:\\a\\x"}, {u"C:\\a", u"D:x", u"D:x"},
      {u"C:", u"x", u"C:x"},         {u"C:\\a", u"", u"C:\\a"},       {u"", u"b", u"b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.a, c.b), c.want) << std::string(c.a.begin(), c.a.end()) << " + "
                                      << std::string(c.b.begin(), c.b.end());
  }
  // The variadic overload folds from the left: "C:\Users\me" is built first, then "AppData" is
  // added.
  EXPECT_EQ(Join(u"C:\\Users", u"me", u"AppData"), u"C:\\Users\\me\\AppData");
}

// A trailing separator means an empty last component, so the parent of "C:\a\" is "C:\a" and its
// name is empty. The parent of a file directly in a share keeps the separator after the share
// name, as "C:\" does.
TEST(WinPath, ParentNameStemExtension) {
  struct {
    std::u16string_view in, parent, name, stem, ext;
  } cases[] = {
      {u"C:\\a\\b.tar.gz", u"C:\\a", u"b.tar.gz", u"b.tar", u".gz"},
      {u"C:\\a", u"C:\\", u"a", u"a", u""},
      {u"C:\\", u"C:\\", u"", u"", u""},
      {u"C:\\a\\", u"C:\\a", u"", u"", u""},
      {u"C:\\dir\\.profile", u"C:\\dir", u".profile", u".profile", u""},
      {u"x.", u"", u"x.", u"x", u"."},
      {u"\\\\srv\\share\\f.txt", u"\\\\srv\\share\\", u"f.txt", u"f", u".txt"},
  };
  for (const auto& c : cases) {
    const std::string label(c.in.begin(), c.in.end());
    EXPECT_EQ(Parent(c.in), c.parent) << label;
    EXPECT_EQ(FileName(c.in), c.name) << label;
    EXPECT_EQ(Stem(c.in), c.stem) << label;
    EXPECT_EQ(Extension(c.in), c.ext) << label;
  }
}

TEST(WinPath, CaseInsensitiveComparison) {
  EXPECT_TRUE(Equal(u"C:\\Program Files\\Corvane", u"c:/PROGRAM FILES/corvane/"));
  EXPECT_FALSE(Equal(u"C:\\a", u"C:\\ab"));
  EXPECT_TRUE(IsWithin(u"C:\\A\\b\\c", u"c:\\a"));
  EXPECT_TRUE(IsWithin(u"C:\\a", u"C:\\A\\"));
  // Containment ends at a component boundary; a shared run of characters is not enough.
  EXPECT_FALSE(IsWithin(u"C:\\ab", u"C:\\a"));
  EXPECT_TRUE(IsWithin(u"C:\\x", u"C:\\"));
  // A prefix that is or normalises to nothing holds no absolute path.
  for (const std::u16string_view prefix : {u"", u"."}) {
    for (const std::u16string_view path : {u"\\x", u"/x", u"C:\\x"}) {
      EXPECT_FALSE(IsWithin(path, prefix)) << std::string(path.begin(), path.end());
    }
  }
}

TEST(WinPath, TrailingSeparators) {
  EXPECT_EQ(WithTrailingSeparator(u"C:\\a"), u"C:\\a\\");
  EXPECT_EQ(WithTrailingSeparator(u"C:\\a\\"), u"C:\\a\\");
  EXPECT_EQ(WithoutTrailingSeparator(u"C:\\a\\\\"), u"C:\\a");
  // Without its separator this would be "C:", the drive's current folder instead of its root.
  EXPECT_EQ(WithoutTrailingSeparator(u"C:\\"), u"C:\\");
}

}  // namespace
}  // namespace platform::winpath
