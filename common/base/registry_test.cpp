/*
 * Checks the registry helpers against hives in a ScopedRoot that each test creates before its
 * first registry call. Values of unusual type or size are planted through the platform layer and
 * read back through the helpers; what the string writer stores is also examined as raw bytes.
 * Together the tests fix when a reader falls back to the caller's default, which hive each helper
 * touches, and what deletion does with keys or values that are not there.
 */
#include "common/base/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base/encoding.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace base {
namespace {

namespace reg = platform::registry;
using testing_support::ScopedRoot;

using testing_support::kProductKey;

// Goes around RegWriteString, which stores only REG_SZ with its zero, so that tests can plant any
// type and byte count. It returns void because ASSERT_EQ needs that; a failed assertion leaves
// this function but not the calling test.
void SetRaw(RegRoot root, std::u16string_view sub_key, std::u16string_view name, uint32_t type, std::string_view data) {
  reg::Key key;
  ASSERT_EQ(reg::CreateKey(root, sub_key, reg::KEY_ALL_ACCESS, &key), reg::ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(name, type, data), reg::ERROR_SUCCESS);
}

TEST(RegHelpers, ReadStringValidityTable) {
  ScopedRoot root;
  // The data strings give their length because they contain zeros. "OddSize" shows the rounding: 7
  // bytes give a buffer of 3 units, or 6 bytes, so the second query no longer fits and the default
  // is returned. "OnlyZero" is a valid empty text, while "NoData" and "OneByte" are below the two
  // bytes a terminator needs.
  struct {
    std::u16string_view name;
    uint32_t type;
    std::string data;
    std::u16string_view expected;
  } cases[] = {
      {u"Terminated", reg::REG_SZ, std::string("a\0b\0c\0\0\0", 8), u"abc"},
      {u"NoTerminator", reg::REG_SZ, std::string("a\0b\0c\0", 6), u"DEFAULT_VALUE"},
      {u"OddSize", reg::REG_SZ, std::string("a\0b\0\0\0\0", 7), u"DEFAULT_VALUE"},
      {u"OneByte", reg::REG_SZ, std::string("\0", 1), u"DEFAULT_VALUE"},
      {u"OnlyZero", reg::REG_SZ, std::string("\0\0", 2), u""},
      {u"NoData", reg::REG_SZ, "", u"DEFAULT_VALUE"},
      {u"InnerZero", reg::REG_SZ, std::string("a\0\0\0b\0\0\0", 8), u"a"},
      {u"Expand", reg::REG_EXPAND_SZ, std::string("%\0T\0%\0\0\0", 8), u"%T%"},
      {u"Binary", reg::REG_BINARY, std::string("a\0\0\0", 4), u"DEFAULT_VALUE"},
      {u"Qword", reg::REG_QWORD, std::string(8, '\0'), u"DEFAULT_VALUE"},
      {u"Missing", 0, "", u"DEFAULT_VALUE"},
  };
  for (const auto& c : cases) {
    // "Missing" stays in the table for the reading loop but is never stored.
    if (c.name != u"Missing") SetRaw(HKEY_CURRENT_USER, kProductKey, c.name, c.type, c.data);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kProductKey, c.name, u"DEFAULT_VALUE"), c.expected)
        << WideToUtf8(c.name);
  }
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"SOFTWARE\\Missing", u"x", u"1.0.0.0"), u"1.0.0.0");
  // Other hives are not consulted.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Terminated", u"-"), u"-");
}

TEST(RegHelpers, QwordReadsOnlyQwords) {
  ScopedRoot root;
  SetRaw(HKEY_LOCAL_MACHINE, kProductKey, u"Dword", reg::REG_DWORD, std::string("\x01\0\0\0", 4));
  // Two bytes under REG_QWORD are accepted: the rest of the zero-filled buffer supplies the high
  // bytes, and 02 01 read with the low byte first is 0x0102.
  SetRaw(HKEY_LOCAL_MACHINE, kProductKey, u"Short", reg::REG_QWORD, "\x02\x01");
  // Nine bytes do not fit the 8-byte buffer, so the query fails and the value counts as absent.
  SetRaw(HKEY_LOCAL_MACHINE, kProductKey, u"Long", reg::REG_QWORD, std::string(9, '\x01'));
  SetRaw(HKEY_LOCAL_MACHINE, kProductKey, u"Text", reg::REG_SZ, std::string("1\0\0\0", 4));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"Big", 0xFEDCBA9876543210ull));
  struct {
    std::u16string_view name;
    uint64_t expected;
    bool is_qword;
  } cases[] = {
      {u"Dword", 0, false},  // a switch stored as REG_DWORD 1 is off
      {u"Short", 0x0102, true},
      {u"Long", 0, false},
      {u"Text", 0, false},
      {u"Big", 0xFEDCBA9876543210ull, true},
      {u"BIG", 0xFEDCBA9876543210ull, true},
      {u"Missing", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, c.name, 0), c.expected) << WideToUtf8(c.name);
    // RegReadQword gives 0 both for a stored zero and for its default here, so RegHasQword is
    // checked beside it to tell whether a number was really read.
    EXPECT_EQ(RegHasQword(kProductKey, c.name), c.is_qword) << WideToUtf8(c.name);
  }
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"Missing", ~0ull), ~0ull);
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kProductKey, u"Big", 7), 7u);  // HKCU has none
}

TEST(RegHelpers, WriteStringStoresTheTerminatingZero) {
  ScopedRoot root;
  // None of the path exists yet.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\A\\B\\C", u"Name", u"text\u00FC"));
  reg::Key key;
  ASSERT_EQ(reg::OpenKey(HKEY_CURRENT_USER, u"Software\\A\\B\\C", reg::KEY_READ, &key), reg::ERROR_SUCCESS);
  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(key.GetValue(u"Name", &type, &data), reg::ERROR_SUCCESS);
  EXPECT_EQ(type, reg::REG_SZ);
  // Five characters and the zero make 6 units, or 12 bytes, each with its low byte first: U+00FC
  // is stored as FC 00.
  EXPECT_EQ(data, std::string("t\0e\0x\0t\0\xFC\0\0\0", 12));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\A\\B\\C", u"name", u"-"), u"text\u00FC");

  // Text after an inner zero is not written.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\A", u"Inner", std::u16string(u"ab\0cd", 5)));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\A", u"Inner", u"-"), u"ab");

  // An empty name with an empty text writes nothing; with a text it sets
  // the key's default value.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\A", u"", u""));
  ASSERT_EQ(reg::OpenKey(HKEY_CURRENT_USER, u"Software\\A", reg::KEY_READ, &key), reg::ERROR_SUCCESS);
  // Null outputs ask only whether the value exists. This shows that the call above returned true
  // without creating an empty default value.
  EXPECT_EQ(key.GetValue(u"", nullptr, nullptr), reg::ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\A", u"", u"dflt"));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\A", u"", u"-"), u"dflt");
  // An empty text under a name is a value of just the zero.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\A", u"Blank", u""));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\A", u"Blank", u"-"), u"");
  // HKCR is HKLM\SOFTWARE\Classes.
  ASSERT_TRUE(RegWriteString(HKEY_CLASSES_ROOT, u".apk", u"", u"Nuvarel.apk"));
  // Written through one root and read through the other, with the key name in another case, to
  // show that both reach the same key.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.APK", u"", u"-"), u"Nuvarel.apk");
}

TEST(RegHelpers, DeleteValues) {
  ScopedRoot root;
  // A missing key is success, since the values are gone either way.
  EXPECT_TRUE(RegDeleteValues(u"Software\\Missing", {u"a", u"b"}));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kProductKey, u"present", 1));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kProductKey, u"kept", 2));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"present", 3));
  // A name that is not there does not turn the result false or stop the names after it, and names
  // match in any case.
  EXPECT_TRUE(RegDeleteValues(kProductKey, {u"missing", u"PRESENT"}));
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kProductKey, u"present", 0), 0u);
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kProductKey, u"kept", 0), 2u);
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"present", 0), 3u);  // only HKCU
}

TEST(RegHelpers, DeleteTreeRemovesThreeLevels) {
  // The form with a trailing backslash checks that child paths are joined without doubling the
  // separator.
  for (std::u16string_view target : {u"SOFTWARE\\Corvane\\Nuvarel", u"SOFTWARE\\Corvane\\Nuvarel\\"}) {
    ScopedRoot root;
    // Child keys force the slow path: RegDeleteTree takes the child at index 0, removes it with
    // all beneath it and asks for index 0 again, because the remaining children move up after each
    // removal.
    for (std::u16string_view sub : {u"", u"\\Env", u"\\Env\\Deep", u"\\Other"}) {
      const std::u16string key = std::u16string(kProductKey) + std::u16string(sub);
      ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, u"s", u"v"));
      ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, key, u"q", 1));
    }
    // A neighbour under the same parent, which must outlive the deletion.
    ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Sibling", u"q", 1));
    EXPECT_TRUE(RegDeleteTree(HKEY_LOCAL_MACHINE, target)) << WideToUtf8(target);
    reg::Key key;
    EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, kProductKey, reg::KEY_READ, &key), reg::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Sibling", u"q", 0), 1u);
    EXPECT_TRUE(RegDeleteTree(HKEY_LOCAL_MACHINE, kProductKey));  // already gone
  }
  ScopedRoot root;
  // An empty path would name the whole hive, so it is refused before anything is opened.
  EXPECT_FALSE(RegDeleteTree(HKEY_LOCAL_MACHINE, u""));
}

TEST(RegHelpers, ReadOnlyHiveFailsWritesAndKeepsReads) {
  ScopedRoot root;
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"q", 5));
  // The value is stored before the file becomes read-only, so there is something left to read
  // afterwards.
  ASSERT_EQ(chmod(reg::HiveFile(HKEY_LOCAL_MACHINE).c_str(), 0444), 0);
  EXPECT_FALSE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"q", 6));
  EXPECT_FALSE(RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", u"s", u"v"));
  // The key has no children, so after the first attempt fails the helper can still open it for
  // reading, finds nothing to remove beneath it, and returns the failure of its last attempt.
  EXPECT_FALSE(RegDeleteTree(HKEY_LOCAL_MACHINE, kProductKey));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"q", 0), 5u);
  EXPECT_TRUE(RegHasQword(kProductKey, u"q"));
}

}  // namespace
}  // namespace base
