/*
 * Checks that each channel's update list is stored as a settings row of OTable.db and read back,
 * and that a tag sets its bit in a registry value. Lists are compared both as objects and as the
 * raw row behind them. MultiInst supplies the paths and the key, and Reporter collects the failure
 * events. A failure site reports once per process, so the count of three events needs sites that
 * have not failed before.
 */
#include "common/sqlite/oem_table.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::ScopedRoot;

class OemTest : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe"); }
  std::u16string ProductKey() const { return MultiInst::GetInstance().GetComponentKey(kComponentOther); }
  ScopedRoot root_;
};

// Entries differ by index, so a lost or swapped one breaks equality: two components give c0 with
// 1000 and 1, then c1 with 1001 and 2.
data::ClientUpdateInfo List(std::optional<std::string> exp_id, size_t components) {
  data::ClientUpdateInfo info;
  info.version = "5.10.1399.1196";
  info.exp_id = std::move(exp_id);
  for (size_t i = 0; i < components; ++i) {
    info.components.push_back({1000 + i, static_cast<int32_t>(i + 1), "c" + std::to_string(i),
                               "https://h/c" + std::to_string(i) + ".7z", "md5", "1.0"});
  }
  return info;
}

TEST_F(OemTest, KeyForms) {
  EXPECT_EQ(oem::ClientUpdateInfoKey(0), "oem.channel.client_update_info.0");
  EXPECT_EQ(oem::ClientUpdateInfoKey(2100100046), "oem.channel.client_update_info.2100100046");
  // The largest id shows that the channel is printed as unsigned; a signed conversion would end
  // the key in -1.
  EXPECT_EQ(oem::ClientUpdateInfoKey(std::numeric_limits<uint64_t>::max()),
            "oem.channel.client_update_info.18446744073709551615");
  EXPECT_EQ(platform::winpath::FileName(oem::GetOTableDbPath()), u"OTable.db");
  EXPECT_TRUE(platform::winpath::Equal(platform::winpath::Parent(oem::GetOTableDbPath()),
                                       MultiInst::GetInstance().GetAppDataPath(kAppDataDb, false)));
}

TEST_F(OemTest, ListsAreSavedPerChannelAndReadBack) {
  oem::OemTable table;
  ASSERT_TRUE(table.db);
  const struct {
    uint64_t channel;
    data::ClientUpdateInfo list;
  } cases[] = {
      {0, List(std::nullopt, 0)},
      {2100100046, List("exp-1", 2)},
      {std::numeric_limits<uint64_t>::max(), List(std::nullopt, 1)},
  };
  for (const auto& c : cases) table.SetClientUpdateInfo(c.channel, c.list);
  for (const auto& c : cases) {
    EXPECT_EQ(table.GetClientUpdateInfo(c.channel), c.list) << c.channel;
    const auto row = table.Get(oem::ClientUpdateInfoKey(c.channel));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, nlohmann::json(c.list).dump());
    EXPECT_FALSE(row->encrypt);
    EXPECT_EQ(row->json_data, "");
  }
  // The exact text pins the stored format: an absent exp_id is left out rather than written as
  // null, an empty component list stays as [], and keys come out sorted.
  EXPECT_EQ(table.Get(oem::ClientUpdateInfoKey(0))->value, R"({"components":[],"version":"5.10.1399.1196"})");
  EXPECT_FALSE(table.GetClientUpdateInfo(1));

  // Deleting with the same key (as the install stage does) removes the list.
  table.Delete(oem::ClientUpdateInfoKey(2100100046));
  EXPECT_FALSE(table.GetClientUpdateInfo(2100100046));
  EXPECT_TRUE(nuvarel_report::Reporter::GetInstance()->Events().empty());
}

TEST_F(OemTest, ValueThatIsNotAListReadsAsNone) {
  oem::OemTable table;
  // In turn: no JSON, an object without components, a component without its fields, and an empty
  // text.
  const char* const values[] = {"not json", R"({"version":"1"})", R"({"version":"1","components":[{}]})", ""};
  for (const char* value : values) {
    ASSERT_TRUE(table.Set({oem::ClientUpdateInfoKey(9), value, false, ""}));
    EXPECT_FALSE(table.GetClientUpdateInfo(9)) << value;
    EXPECT_FALSE(oem::ParseClientUpdateInfo(value)) << value;
    EXPECT_TRUE(table.Get(oem::ClientUpdateInfoKey(9)));  // the row stays
  }
  EXPECT_TRUE(nuvarel_report::Reporter::GetInstance()->Events().empty());
}

TEST_F(OemTest, FailuresNameAndCopyTheOemDatabase) {
  // An OTable.db that is no database: the set-up failure is reported, then
  // the file is kept aside and a fresh one works.
  const std::u16string path = oem::GetOTableDbPath();
  const auto host = platform::fs::ToHostPath(path);
  ASSERT_TRUE(host);
  // Without SQLite's header the set-up fails as not a database, a verdict that leads Initialize to
  // MoveAside and a second Open.
  testing_support::WriteHostFile(*host, std::string(2048, 'o'));
  {
    oem::OemTable table;
    EXPECT_TRUE(table.db);
    table.SetClientUpdateInfo(7, List(std::nullopt, 1));
    EXPECT_EQ(table.GetClientUpdateInfo(7), List(std::nullopt, 1));
  }
  // A table of another shape: the save and the read fail.
  std::filesystem::remove(*host);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(host->c_str(), &raw), SQLITE_OK);
  // The row is needed for the read to fail: SELECT * accepts any shape, and only unpacking a found
  // row asks for the value at column 2, which this table of columns 0 and 1 lacks.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE configs(id INTEGER PRIMARY KEY, key TEXT);"
                         "INSERT INTO configs(key) VALUES('oem.channel.client_update_info.7')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  oem::OemTable table;
  table.SetClientUpdateInfo(7, List(std::nullopt, 1));
  EXPECT_FALSE(table.GetClientUpdateInfo(7));

  const auto events = nuvarel_report::Reporter::GetInstance()->EventsNamed("operate_database");
  ASSERT_EQ(events.size(), 3u);  // set-up, write, read
  // The report copies the file before it is moved aside, so the set-up event finds OTable.db in
  // place too.
  for (const auto& e : events) {
    EXPECT_EQ(e.params.at("extra_detail"), "db file copy success: OTable.db.") << e.params.at("scene");
    EXPECT_EQ(e.params.at("extra_code"), "1");
  }
  EXPECT_EQ(events[0].params.at("scene"), "1");
  EXPECT_EQ(events[1].params.at("scene"), "2");
  EXPECT_EQ(events[2].params.at("scene"), "7");

  const std::u16string logs =
      platform::winpath::Join(MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false), u"logs");
  EXPECT_TRUE(platform::fs::IsRegularFile(platform::winpath::Join(logs, u"OTable.db.log")));
  EXPECT_FALSE(platform::fs::Exists(platform::winpath::Join(logs, u"Configs.db.log")));
  EXPECT_FALSE(platform::fs::Exists(GetConfigsDbPath()));
}

TEST_F(OemTest, CounterSetsTheTagsBitOncePerProcess) {
  // The bit is ORed in: 6 with the 1 of "wuk" gives 7, and 1 stays 1 where adding would give 2. An
  // unknown tag writes nothing yet uses up the single count, so "wuk" after "nope" is ignored.
  const struct {
    std::optional<uint64_t> before;
    std::vector<std::string> tags;  // calls on one counter
    std::optional<uint64_t> after;
  } cases[] = {
      {std::nullopt, {"wuk"}, 1},
      {6, {"wuk"}, 7},
      {1, {"wuk"}, 1},
      {0x100, {"velta", "wuk"}, 0x104},  // the second call does nothing
      {std::nullopt, {"nope", "wuk"}, std::nullopt},
      {std::nullopt, {"duzedidi"}, 8},
      {2, {"ezt"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::RegDeleteTree(HKEY_LOCAL_MACHINE, ProductKey()));
    if (c.before) {
      ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), u"OemCounter", *c.before));
    }
    // The counted flag lives in the object, so each case needs a new one to count at all.
    oem::OemChannels counter;
    for (const std::string& tag : c.tags) EXPECT_TRUE(counter.Count(tag));
    EXPECT_TRUE(counter.counted);
    // Presence is checked separately because the read below falls back to 0 and would blur a
    // missing value.
    EXPECT_EQ(base::RegHasQword(ProductKey(), u"OemCounter"), c.after.has_value()) << c.tags[0];
    if (c.after) {
      EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, ProductKey(), u"OemCounter", 0), *c.after);
    }
  }
}

}  // namespace
