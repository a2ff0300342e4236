/*
 * Checks the skin archive on small zips built in memory: lookup by name, refusal of unreadable
 * bytes, extraction to disk, and the process-wide handle that start-up's settings lead to. The
 * first three tests open their own archive from a fresh zip. The last one goes through
 * PaintManager, whose state outlives a test, so it depends on no archive having been handed over
 * earlier in the same process.
 */
#include <gtest/gtest.h>

#include "platform/files/fs.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/ui.h"
#include "platform/ui/zip_for_tests.h"
#include "testing/scoped_root.h"

namespace platform::ui {
namespace {

using testing_zip::MakeZip;
using testing_zip::Span;

const std::string kSkinXml = R"(<Window size="464,220">
  <VerticalLayout name="root" bkimage="img/bkg.png">
    <Button name="close_btn" width="16" height="16" normalimage="img/Close.png"/>
  </VerticalLayout>
</Window>)";

std::string SkinZip() {
  // Beside the ordinary items there is a folder entry and a second img/bkg.png in another case, so
  // that lookups and the name list have both to deal with.
  return MakeZip({{"box.xml", kSkinXml},
                  {"img/", ""},
                  {"img/bkg.png", "background bytes"},
                  {"img/Close.png", "close bytes"},
                  {"IMG/bkg.png", "a second item differing only in case"}});
}

TEST(SkinArchiveTest, ItemsAreFoundByNameWithoutRegardToCase) {
  const std::string zip = SkinZip();
  std::string error;
  auto archive = SkinArchive::Open(Span(zip), {}, &error);
  ASSERT_TRUE(archive) << error;
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: not found
  } cases[] = {
      {"img/bkg.png", "background bytes"},
      {"IMG/BKG.PNG", "background bytes"},  // the first of two case twins wins
      {"img\\close.png", "close bytes"},    // Windows-form separator
      {"img/close.png", "close bytes"},
      {"Box.XML", kSkinXml.c_str()},
      {"img/", nullptr},  // folders are not items
      {"img/none.png", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string* bytes = archive->Find(c.name);
    if (!c.bytes) {
      EXPECT_EQ(bytes, nullptr);
    } else {
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(*bytes, c.bytes);
    }
  }
  // Five entries leave three names: the folder and the later case twin are dropped, while archive
  // order and the stored spelling (img/Close.png) stay.
  EXPECT_EQ(archive->ItemNames(), (std::vector<std::string>{"box.xml", "img/bkg.png", "img/Close.png"}));
}

TEST(SkinArchiveTest, UnreadableBytesGiveAnErrorAndNoArchive) {
  const std::string zip = SkinZip();
  // Half a zip still begins like one, but its central directory, which stands at the end, is lost.
  const struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a zip", "just some text that is not an archive at all"},
      {"cut short", zip.substr(0, zip.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(SkinArchive::Open(Span(c.bytes), {}, &error), nullptr);
    EXPECT_NE(error, "");
  }
}

TEST(SkinArchiveTest, ExtractionWritesTheItemIntoAFile) {
  testing_support::ScopedRoot root;
  const std::string zip = SkinZip();
  auto archive = SkinArchive::Open(Span(zip));
  ASSERT_TRUE(archive);
  ASSERT_TRUE(fs::CreateDirectories(u"C:\\res\\img"));
  // The old content is 24 bytes and the item 11, so leftovers would show if the file were
  // overwritten without being truncated.
  testing_support::WriteHostFile(root.drive_c() / "res/img/logo.png", "an older, longer picture");

  EXPECT_TRUE(archive->ExtractTo("IMG/CLOSE.PNG", u"C:\\res\\img\\logo.png"));
  EXPECT_EQ(testing_support::ReadHostFile(root.drive_c() / "res/img/logo.png"), "close bytes");

  EXPECT_FALSE(archive->ExtractTo("img/none.png", u"C:\\res\\img\\none.png"));
  // A name that is not found must not leave an empty file behind.
  EXPECT_FALSE(fs::Exists(u"C:\\res\\img\\none.png"));
  EXPECT_FALSE(archive->ExtractTo("img/bkg.png", u"C:\\missing\\bkg.png"));  // no such folder
}

TEST(SkinArchiveTest, TheProcessHandleIsTheArchiveStartUpHandedOver) {
  // Holds only while nothing in this process has set an archive, so it has to come before the
  // first SetResourceZip.
  EXPECT_EQ(ResourceZipHandle(), nullptr);  // nothing handed over yet

  // Static because PaintManager keeps only a span: the bytes must still be there after the test
  // returns.
  static const std::string zip = SkinZip();
  PaintManager::SetResourceZip(Span(zip));
  auto handle = ResourceZipHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle, ResourceZipHandle());  // opened once
  // The demonstration path: a skin read from the in-memory zip, its
  // controls found by name.
  std::string error;
  auto skin = LoadSkin(*handle, "box.xml", &error);
  ASSERT_TRUE(skin) << error;
  EXPECT_EQ(skin->window.size, (Size{464, 220}));
  ASSERT_NE(skin->Find<Button>("close_btn"), nullptr);
  EXPECT_EQ(skin->Find<Button>("close_btn")->normal_image(), "img/Close.png");
  EXPECT_TRUE(skin->warnings.empty());  // both images are in the archive

  EXPECT_EQ(LoadSkin(*handle, "other.xml", &error), nullptr);
  EXPECT_NE(error.find("other.xml"), std::string::npos);

  // Handing over other bytes must replace the opened archive: the handle turns null here instead
  // of still giving the earlier skin.
  static const std::string garbage = "not a zip";
  PaintManager::SetResourceZip(Span(garbage));
  EXPECT_EQ(ResourceZipHandle(), nullptr);
}

}  // namespace
}  // namespace platform::ui
