/*
 * Looks up resources that the build embedded in this test's own executable and compares them with
 * their source files, read at run time. No test registers anything that stays: the embedded ones
 * are in the table before main, and RegisterIconFile is called here only with files it must
 * refuse. The numbers and type names used below therefore have to match what the build embeds.
 */
#include "platform/files/resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/scoped_root.h"

namespace platform::resources {
namespace {

// A span has no operator==, so bytes are compared as a string; the explicit length keeps zero
// bytes in it.
std::string Bytes(std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

std::string SourceFile(const char* rel) {
  return testing_support::ReadHostFile(std::string(NUVAREL_SOURCE_DIR) + "/platform/files/testdata/" + rel);
}

TEST(ResourcesTest, EmbeddedResourcesAreFoundByTypeAndName) {
  struct Case {
    ResourceId name;
    ResourceId type;
    const char* file;
  };
  const Case cases[] = {
      {109, kTypeRcData, "install_source.json"},
      {102, u"ZIPRES", "skin.zip"},
      {102, u"zipres", "skin.zip"},      // text types ignore case
      {u"#102", u"ZipRes", "skin.zip"},  // "#102" names the number
      {104, u"ZIPRES", "empty.bin"},     // found, with no bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto found = Find(CurrentModule(), c.name, c.type);
    // The empty resource must pass here too: a span of size 0 is a find, nullopt is not.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Bytes(*found), SourceFile(c.file));
  }
}

TEST(ResourcesTest, MissingResourcesAreNotFound) {
  struct Case {
    ModuleHandle module;
    ResourceId name;
    ResourceId type;
  };
  // Apart from the swapped row, each changes one part of a lookup that succeeds in the test above,
  // so a key compared only in part would be noticed.
  const Case cases[] = {
      {CurrentModule(), 110, kTypeRcData},                               // no such name
      {CurrentModule(), 109, u"ZIPRES"},                                 // name exists under another type
      {CurrentModule(), u"ZIPRES", 102},                                 // type and name swapped
      {CurrentModule(), 102, u"ZIPRES2"},  {nullptr, 109, kTypeRcData},  // no module
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Find(c.module, c.name, c.type).has_value());
  }
}

TEST(ResourcesTest, IconFileBecomesGroupAndImages) {
  const std::string ico = SourceFile("two_images.ico");
  auto group = Find(CurrentModule(), 101, kTypeGroupIcon);
  ASSERT_TRUE(group.has_value());
  const std::string g = Bytes(*group);
  // Two images give 34 bytes, where the file's own directory takes 6 + 16 * 2 = 38.
  ASSERT_EQ(g.size(), 6u + 14u * 2);
  EXPECT_EQ(g.substr(0, 6), ico.substr(0, 6));  // reserved, type 1, count 2
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string entry = g.substr(6 + 14 * i, 14);
    const std::string file_entry = ico.substr(6 + 16 * i, 16);
    EXPECT_EQ(entry.substr(0, 12), file_entry.substr(0, 12));  // width .. image size
    uint16_t id = 0;
    std::memcpy(&id, entry.data() + 12, 2);
    uint32_t size = 0, offset = 0;
    std::memcpy(&size, file_entry.data() + 8, 4);
    std::memcpy(&offset, file_entry.data() + 12, 4);
    // The number itself is not checked, as it depends on the icons registered earlier; it only has
    // to lead to the right image.
    auto image = Find(CurrentModule(), id, kTypeIcon);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(Bytes(*image), ico.substr(offset, size));
  }
}

TEST(ResourcesTest, MalformedIconFilesAreRefused) {
  const std::string good = SourceFile("two_images.ico");
  // Changes one byte of a copy, so a row fails for that byte alone. Offset 4 is the low byte of
  // the count: 9 entries would need 6 + 16 * 9 = 150 bytes.
  auto with = [&](size_t at, uint8_t value) {
    std::string s = good;
    s[at] = static_cast<char>(value);
    return s;
  };
  const std::string cases[] = {
      "",
      good.substr(0, 5),
      with(2, 2),                       // type 2 is a cursor file
      with(4, 0),                       // no images
      with(4, 9),                       // more entries than the file holds
      good.substr(0, good.size() - 1),  // last image cut short
      with(6 + 12, 0xFF),               // offset beyond the file
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(RegisterIconFile(900, reinterpret_cast<const uint8_t*>(c.data()), c.size()));
  }
  // Asked once after all the cases, since a group left by any of them would still be found.
  EXPECT_FALSE(Find(CurrentModule(), 900, kTypeGroupIcon).has_value());
}

}  // namespace
}  // namespace platform::resources
