/*
 * Checks the profile text functions on literal texts, then the cache over real files. The cache
 * tests share the one process-wide cache, which never drops a value, so each uses file names of
 * its own: a path used twice would meet values cached before. A Flush also goes over the files
 * that earlier tests cached in the same process.
 */
#include "farsel_sdk/src/report/utils/ini_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/ini_file.h"
#include "testing/scoped_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

std::u16string Wide(const fs::path& path) { return utils::Utf8ToWide(path.string()); }

// The text begins with a byte order mark and has one section name twice, in different case, so a
// lookup must step over the mark and stop at the second header.
TEST(SdkIniFile, ReadsLikeTheProfileFunctions) {
  const std::u16string text =
      u"\xFEFF; comment\r\n"
      u"[Other]\r\n"
      u"logid=99\r\n"
      u"  [ NuvarelInstaller ]  \r\n"
      u"  LogId =  7  \r\n"
      u"quoted=\"a b\"\r\n"
      u"single='x'\r\n"
      u"halfquoted=\"a\r\n"
      u"empty=\r\n"
      u"logid=8\r\n"
      u"[nuvarelinstaller]\r\n"
      u"later=1\r\n";
  const struct {
    std::u16string section;
    std::u16string key;
    std::optional<std::u16string> value;
  } cases[] = {
      {u"NuvarelInstaller", u"logid", u"7"},  // names match without case, first key counts
      {u"nuvarelinstaller", u"LOGID", u"7"},           {u"Other", u"logid", u"99"},
      {u"NuvarelInstaller", u"quoted", u"a b"},        {u"NuvarelInstaller", u"single", u"x"},
      {u"NuvarelInstaller", u"halfquoted", u"\"a"},    {u"NuvarelInstaller", u"empty", u""},
      {u"NuvarelInstaller", u"later", std::nullopt},  // the first section of the name counts
      {u"NuvarelInstaller", u"missing", std::nullopt}, {u"Missing", u"logid", std::nullopt},
      {u"Other", u"; comment", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::ini::FindValue(text, c.section, c.key), c.value)
        << utils::WideToUtf8(c.section) << "/" << utils::WideToUtf8(c.key);
  }
}

TEST(SdkIniFile, SetsValuesInPlace) {
  const std::u16string text = u"; keep me\n[A]\nx=1\n\n[B]\ny=2\n";
  // The replaced line takes the caller's spelling of the key (X), while the header keeps its own
  // ([A]).
  EXPECT_EQ(utils::ini::SetValue(text, u"a", u"X", u"5"), u"; keep me\n[A]\nX=5\n\n[B]\ny=2\n");
  // A new key goes after the section's last line that is not blank, so the empty line before [B]
  // stays in place.
  EXPECT_EQ(utils::ini::SetValue(text, u"A", u"z", u"3"), u"; keep me\n[A]\nx=1\nz=3\n\n[B]\ny=2\n");
  EXPECT_EQ(utils::ini::SetValue(text, u"C", u"k", u"v"), u"; keep me\n[A]\nx=1\n\n[B]\ny=2\n[C]\nk=v\n");
  EXPECT_EQ(utils::ini::SetValue(u"", u"S", u"k", u"v"), u"[S]\nk=v\n");
}

TEST(SdkIniCache, ReadsOnceAndIgnoresLaterFileChanges) {
  ScopedRoot root;
  const fs::path file = root.path() / "counter.ini";
  WriteHostFile(file, "[app]\nlogid=41\n");
  FarselIniCache& cache = FarselIniCache::GetInstance();
  EXPECT_EQ(cache.Get(Wide(file), u"app", u"logid", u"0"), u"41");
  WriteHostFile(file, "[app]\nlogid=1000\n");  // another process writes
  EXPECT_EQ(cache.Get(Wide(file), u"app", u"logid", u"0"), u"41");
  // A key not asked for before misses the cache and reads the file again, which has no such key.
  EXPECT_EQ(cache.Get(Wide(file), u"app", u"other", u"dflt"), u"dflt");
  fs::remove(file);
  // With the file gone, only the cached value can give this answer.
  EXPECT_EQ(cache.Get(Wide(file), u"app", u"logid", u"0"), u"41");
}

TEST(SdkIniCache, CutsLongValuesTo258Characters) {
  ScopedRoot root;
  const fs::path file = root.path() / "long.ini";
  WriteHostFile(file, "[s]\nk=" + std::string(300, 'v') + "\n");
  FarselIniCache& cache = FarselIniCache::GetInstance();
  EXPECT_EQ(cache.Get(Wide(file), u"s", u"k", u""), std::u16string(258, u'v'));
  // The default is cut as well: 259 characters become 258.
  EXPECT_EQ(cache.Get(Wide(file), u"s", u"missing", std::u16string(259, u'd')), std::u16string(258, u'd'));
}

TEST(SdkIniCache, FlushWritesEveryValueAndKeepsTheRestOfTheFile) {
  ScopedRoot root;
  const fs::path file = root.path() / "app.ini";
  const fs::path fresh = root.path() / "fresh.ini";
  WriteHostFile(file, "; notes\n[NuvarelInstaller]\nlogid=1\nother=keep\n");
  FarselIniCache& cache = FarselIniCache::GetInstance();
  {
    // The lock is recursive, so Get, Set and Flush can take it again on this thread.
    auto lock = cache.Lock();  // read, change and write as one step
    const std::u16string value = cache.Get(Wide(file), u"NuvarelInstaller", u"logid", u"0");
    // The digits are joined as text: 1 becomes 11, not 2.
    cache.Set(Wide(file), u"NuvarelInstaller", u"logid", value + u"1");
    cache.Set(Wide(fresh), u"sec", u"k", u"\u00E9");
    cache.Flush();
  }
  EXPECT_EQ(ReadHostFile(file), "; notes\n[NuvarelInstaller]\nlogid=11\nother=keep\n");
  EXPECT_EQ(ReadHostFile(fresh), "[sec]\nk=\xC3\xA9\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);  // no temporary left

  // A file whose folder is missing is not written; the cache keeps the value.
  const fs::path nowhere = root.path() / "missing" / "x.ini";
  // The temporary file is made next to its target, so without the folder WriteFileText fails at
  // once, and Flush ignores its result.
  cache.Set(Wide(nowhere), u"s", u"k", u"v");
  cache.Flush();
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_EQ(cache.Get(Wide(nowhere), u"s", u"k", u""), u"v");
}

}  // namespace
