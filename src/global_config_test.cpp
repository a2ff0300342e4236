/*
 * Checks how the installer's configuration is read, merged, overridden and recorded. JSON text is
 * first read into InstallConfig and merged by MergeInstallSource without any surroundings; later
 * tests build a GlobalConfig from a made-up command line and take it through InitInstallConfig,
 * ParseCmd and ParseRecommendId in that order, or through Init, which shows the effects of all
 * three. The fixture gives those tests a root folder of their own, a MultiInst set up for the
 * product and a started log. Log() stops the logger before it reads the file, so it comes after
 * the calls whose lines a test looks for. The rest covers the checks for an installed engine, the
 * list of options and the rule for the run's result.
 */
#include "src/global_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ios>
#include <limits>
#include <memory>
#include <vector>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"
#include "platform/store/registry.h"
#include "src/impl/inst_error_code.h"
#include "src/tool/auto_continue_install.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

using nlohmann::json;

using testing_support::kProductKey;
using testing_support::kRunKey;

// Reads the install source from the source tree, where NUVAREL_SOURCE_DIR is a macro the build has
// to define. Tests compare this text with what InitInstallConfig took from the program's own
// resource, in one place byte for byte, so the file and the embedded copy have to be the same.
std::string TestResource() {
  return testing_support::ReadHostFile(std::filesystem::path(NUVAREL_SOURCE_DIR) / "src/testdata/install_source.json");
}

// from_json on its own: what each kind of value does to a field.
TEST(InstallConfigJson, Kinds) {
  // A row with an error text expects from_json to throw, and its check stays null because nothing
  // is looked at after a failure. A row without one expects a normal return and then runs its
  // check.
  struct {
    const char* document;
    const char* error;  // nullptr: read without error
    std::function<void(const InstallConfig&)> check;
  } cases[] = {
      {R"({"create_desktop_link":true,"auto_start_market":false,"ctrl_code":true})", nullptr,
       [](const InstallConfig& c) {
         // The three switches are integers, yet they take JSON booleans: true becomes 1 and false
         // becomes 0. Other integer fields do not, as the client_type row below shows.
         EXPECT_EQ(c.create_desktop_link, 1);
         EXPECT_EQ(c.auto_start_market, 0);
         EXPECT_EQ(c.ctrl_code, 1);
       }},
      {R"({"client_type":true})", "type must be number, but is boolean", nullptr},
      {R"({"install_mode":"2"})", "type must be number, but is string", nullptr},
      {R"({"app_id":true})", "type must be string, but is boolean", nullptr},
      {R"({"app_id":null})", "type must be string, but is null", nullptr},
      {R"({"channel_id":null})", "type must be number, but is null", nullptr},
      {R"({"carousel_image_url":"https://img/1.png"})", "type must be array, but is string", nullptr},
      {R"({"carousel_image_url":["a",2]})", "type must be string, but is number", nullptr},
      {R"({"report_info":null})", nullptr,
       [](const InstallConfig& c) {
         // An explicit null is a value for this field: the optional is filled and holds a JSON
         // null. That differs from a missing key, which leaves the optional empty.
         ASSERT_TRUE(c.report_info.has_value());
         EXPECT_TRUE(c.report_info->is_null());
       }},
      {R"({"report_info":[1,{"a":"b"}],"pkgname":"p","recommend_id":"r"})", nullptr,
       [](const InstallConfig& c) {
         // Whatever JSON stands under report_info is kept as it is, here an array with an object
         // inside, while the two neighbours are read as plain strings.
         EXPECT_EQ(c.report_info, json::parse(R"([1,{"a":"b"}])"));
         EXPECT_EQ(c.pkgname, "p");
         EXPECT_EQ(c.recommend_id, "r");
       }},
      {R"({"channel_id":2100100046.9,"client_type":-2.7,"install_mode":1e20,"build_id":-5.5})", nullptr,
       [](const InstallConfig& c) {
         // Fractions are cut towards zero, so 2100100046.9 gives 2100100046 and -2.7 gives -2, not
         // -3. A number outside the field's range stops at the nearest end: 1e20 becomes the
         // largest int32_t, and -5.5 becomes 0 in an unsigned field.
         EXPECT_EQ(c.channel_id, 2100100046u);
         EXPECT_EQ(c.client_type, -2);
         EXPECT_EQ(c.install_mode, std::numeric_limits<int32_t>::max());
         EXPECT_EQ(c.build_id, 0u);
       }},
      {R"({"channel_id":18446744073709551615,"app_type":4294967297})", nullptr,
       [](const InstallConfig& c) {
         // Integers follow another rule than fractions. The largest 64-bit value must arrive
         // exactly, which a detour through double would not allow, and 4294967297 (2^32 + 1) wraps
         // to 1 in a 32-bit field where a fractional number would stop at the limit.
         EXPECT_EQ(c.channel_id, std::numeric_limits<uint64_t>::max());
         EXPECT_EQ(c.app_type, 1);  // the low 32 bits
       }},
      {R"([1,2])", nullptr,
       [](const InstallConfig& c) {
         // A document that is no object is not an error for from_json. It finds no members to read
         // and the defaults stay.
         EXPECT_EQ(c.channel_id, 2100100046u);
         EXPECT_EQ(c.client_type, -1);
       }},
      {R"({"unknown":true,"extra_info":{}})", nullptr,
       [](const InstallConfig& c) {
         // Keys the reader does not know are passed over whatever their type, so a source with
         // additional members can still be read.
         EXPECT_EQ(c.nuvarel_main_version, "1.0.0.0");
         EXPECT_FALSE(c.report_info.has_value());
         EXPECT_FALSE(c.pkgname.has_value());
         EXPECT_EQ(c.carousel_image_url, std::vector<std::string>());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // A new object for each row, so that a field the document does not mention shows its default
    // and not a value from the row before.
    InstallConfig config;
    try {
      from_json(json::parse(c.document), config);
      // Reached when from_json returned normally, so a row that expected an error fails here.
      EXPECT_EQ(c.error, nullptr);
      if (c.check) c.check(config);
    } catch (const json::type_error& e) {
      // Has to be an ASSERT: it leaves the test before find() below would be given a null pointer.
      ASSERT_NE(c.error, nullptr) << e.what();
      // 302 is the id the JSON library gives to a value of the wrong type.
      EXPECT_EQ(e.id, 302);
      // The library puts its own prefix with the exception's name and id before the message, so
      // the expected text is searched for and not compared as a whole.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// Writes a configuration to JSON and reads it back. An empty optional leaves its key out, so the
// number of keys tells which fields held a value.
TEST(InstallConfigJson, WriterGivesTheKeysThatHoldValues) {
  InstallConfig config;
  json defaults = config;
  EXPECT_EQ(defaults.size(), 18u);  // report_info, recommend_id and pkgname start absent
  EXPECT_FALSE(defaults.contains("auto_authorize"));
  EXPECT_EQ(defaults["carousel_image_url"], json::array());

  // Fills the optional with a JSON null and does not empty it; the writer must then give the key
  // with the value null.
  config.report_info = nullptr;
  config.recommend_id = "r1";
  config.pkgname = "com.example";
  config.app_id = "com.example";
  // Set on purpose although the writer has no key for it, which the count below shows.
  config.auto_authorize = 1;
  // Empties a field that has a default, so that its key disappears from the output.
  config.install_mode.reset();
  const json full = config;
  // 18 default keys, plus report_info, recommend_id and pkgname, minus install_mode, make 20. An
  // auto_authorize key would have made it 21.
  EXPECT_EQ(full.size(), 20u);
  EXPECT_TRUE(full["report_info"].is_null());
  EXPECT_FALSE(full.contains("install_mode"));

  // Starts from the defaults, which is why install_mode comes back as 0 and not as an empty field.
  InstallConfig back;
  from_json(full, back);
  json expected = full;
  expected["install_mode"] = 0;  // a key the text lacks keeps the reader's default
  EXPECT_EQ(json(back), expected);
}

// MergeInstallSource changes the document in place and goes through the members in key order,
// which decides what a failed merge leaves behind. With {"b":"text","c":0} and
// {"a":1,"b":{"x":1},"c":5}, "a" is added, then "b" fails because an object cannot be merged into
// a string, and "c" is never reached and stays 0. A null document becomes an empty object before
// the value is looked at, so it ends as {} even when the value is refused.
TEST(InstallSourceMerge, Table) {
  struct {
    const char* document;
    const char* value;
    const char* merged;
    bool fails;
  } cases[] = {
      // Nested objects merge member by member; the rest is replaced.
      {R"({"report_info":{"a":1,"b":2},"install_mode":0})", R"({"report_info":{"b":3,"c":4},"install_mode":2})",
       R"({"install_mode":2,"report_info":{"a":1,"b":3,"c":4}})", false},
      {R"({"app_id":"x"})", R"({"report_info":{"c":4}})", R"({"app_id":"x","report_info":{"c":4}})", false},
      // Null values are kept, not taken as deletions.
      {R"({"report_info":{"a":1},"app_id":"x"})", R"({"report_info":{"a":null},"app_id":null})",
       R"({"app_id":null,"report_info":{"a":null}})", false},
      {R"({"report_info":null})", R"({"report_info":{"a":1}})", R"({"report_info":{"a":1}})", false},
      {"null", R"({"install_mode":1})", R"({"install_mode":1})", false},
      {R"({"report_info":{"a":1}})", R"({"report_info":[1]})", R"({"report_info":[1]})", false},
      // Failures: what was merged before stays.
      {"null", "[1]", "{}", true},
      {"null", R"("text")", "{}", true},
      {R"({"a":1})", "null", R"({"a":1})", true},
      {R"({"b":"text","c":0})", R"({"a":1,"b":{"x":1},"c":5})", R"({"a":1,"b":"text","c":0})", true},
      {R"({"b":{"n":{"deep":"s"}},"z":0})", R"({"b":{"m":1,"n":{"deep":{"x":1}}},"z":9})",
       R"({"b":{"m":1,"n":{"deep":"s"}},"z":0})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document) + " + " + c.value);
    json document = json::parse(c.document);
    // Set by the handler, so that the document is compared after a failure as well as after a
    // success.
    bool failed = false;
    try {
      MergeInstallSource(document, json::parse(c.value));
    } catch (const json::exception&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.fails);
    // dump() writes no spaces and gives the keys in byte order, so the expected texts in the table
    // have to be written that way too.
    EXPECT_EQ(document.dump(), c.merged);
  }
}

// A fresh root with the product environment and the log started.
class GlobalConfigTest : public ::testing::Test {
 protected:
  // Runs after root_ has been constructed, so the folders, the product's paths and the log belong
  // to this test's root. The ASSERT ends the setup when the layout cannot be made, and the test
  // body is then not run.
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    MultiInst::GetInstance().Init(u"Nuvarel");
    // The name given here is the one Log() looks for with the extension .log, so the two have to
    // change together.
    Logger::GetInstance()->Start("global_config_test", std::ios_base::app);
  }

  // Stops the logger so that its lines are in the file before it is read. A path that cannot be
  // mapped to the host gives an empty string, in which no expected line is found.
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path =
        platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\global_config_test.log");
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  // A configuration of the plain installer (no web request; resource 109 of
  // the test program) started with these options.
  static std::unique_ptr<GlobalConfig> Config(const std::vector<std::u16string>& options) {
    std::vector<std::u16string> args{u"C:\\Downloads\\NuvarelInstaller.exe"};
    args.insert(args.end(), options.begin(), options.end());
    auto config = std::make_unique<GlobalConfig>(args);
    config->source_origin.executable_path = args[0];
    return config;
  }

  static std::u16string DataFolder() { return MultiInst::GetInstance().GetDataPath(false); }

  // Puts a continue-install task where a resumed installer looks for it. An ASSERT that fails in
  // here returns from this helper alone; the calling test goes on, with the failure recorded.
  static void WriteTask(const std::string& text) {
    const std::u16string file = ContinueInstallTaskFile(DataFolder());
    ASSERT_TRUE(platform::fs::CreateDirectories(DataFolder() + u"\\continue_install_task"));
    ASSERT_TRUE(platform::fs::WriteFileAtomic(file, text));
  }

  // An engine whose main version is `version`, with a complete client.
  static void InstallEngine(const std::u16string& version) {
    MultiInst& inst = MultiInst::GetInstance();
    ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", version));
    ASSERT_TRUE(
        base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentClient), u"Version", u"5.1.0.0"));
    const std::u16string bin = inst.GetComponentBinPath(kComponentClient, true);
    ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\NuvarelStore.exe", "MZ"));
    ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\Nuvarel.exe", "MZ"));
  }

  // As a member it is created before SetUp and lives until the test is over, so everything a test
  // writes stays within it.
  testing_support::ScopedRoot root_;
};

TEST_F(GlobalConfigTest, ResourceSourceIsParsedAndKept) {
  auto config = Config({});
  // The result does not tell whether the source could be read: a type error and an unreadable
  // source give true as well. False is what a refused resume gives.
  EXPECT_TRUE(config->InitInstallConfig());
  const json resource = json::parse(TestResource());
  EXPECT_EQ(config->install_source_text, resource.dump());  // compact, keys in byte order
  EXPECT_EQ(config->install_config.app_id, "com.example.fromresource");
  EXPECT_EQ(config->install_config.channel_id, 2100100777u);
  EXPECT_EQ(config->install_config.install_mode, 1);
  EXPECT_EQ(config->install_config.report_info, json::parse(R"({"campaign":"spring"})"));
  EXPECT_EQ(config->install_config.create_start_menu_link, 1);  // not in the source: default
  // The list of addresses in the source becomes one entry per image, and at this stage none has
  // been downloaded or given a local file.
  ASSERT_EQ(config->carousel_images.size(), 2u);
  EXPECT_EQ(config->carousel_images[1].url, "https://127.0.0.1:9/carousel-2.png");
  EXPECT_EQ(config->carousel_images[1].downloaded, 0);
  EXPECT_TRUE(config->carousel_images[1].local_file.empty());
  EXPECT_EQ(config->continue_install_count, 0);
  // Not installed: the version stays as the source gave it (here the default).
  EXPECT_EQ(config->install_config.nuvarel_main_version, "1.0.0.0");

  const std::string log = Log();
  // The source is logged twice, first exactly as read and then in the compact form after the
  // merge, so the raw text and the dump are both looked for.
  EXPECT_NE(log.find("[InitInstallConfig]: install source: " + TestResource()), std::string::npos) << log;
  EXPECT_NE(log.find("[InitInstallConfig]: install source after merge: " + resource.dump() + "\n"), std::string::npos);
}

// Reading the merged source is all or nothing. The bad client_type also discards the valid
// install_mode and ctrl_code beside it, and the list of images stays empty.
TEST_F(GlobalConfigTest, TypeErrorKeepsDefaultsAndTheTextAsRead) {
  // A bool where a number is expected: the whole configuration falls back.
  auto config = Config({u"--from-source", u"{\"client_type\":true,\"install_mode\":2,\"ctrl_code\":8}"});
  EXPECT_TRUE(config->InitInstallConfig());
  // The kept text is the resource byte for byte, without the merge and without the compact form a
  // readable source gets.
  EXPECT_EQ(config->install_source_text, TestResource());
  EXPECT_EQ(json(config->install_config), json(InstallConfig()));
  EXPECT_EQ(config->control_flags.bits, 0u);
  EXPECT_TRUE(config->carousel_images.empty());
  const std::string log = Log();
  EXPECT_NE(
      log.find("[InitInstallConfig]: from source cmd: {\"client_type\":true,\"install_mode\":2,\"ctrl_code\":8}\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[InitInstallConfig]: json to struct error\n"), std::string::npos);
}

// The command line's source goes over the resource member by member. Inside report_info,
// "campaign" turns from "spring" to null and "medium" is added, while members the option does not
// name keep the resource's values.
TEST_F(GlobalConfigTest, FromSourceMergesDeep) {
  const std::u16string from_source =
      u"{\"report_info\":{\"medium\":\"sdk\",\"campaign\":null},\"install_mode\":2,\"ctrl_code\":true}";
  auto config = Config({u"--from-source=" + from_source});
  EXPECT_TRUE(config->InitInstallConfig());
  json expected = json::parse(TestResource());
  expected["report_info"] = json::parse(R"({"campaign":null,"medium":"sdk"})");
  expected["install_mode"] = 2;
  // The kept text has the boolean as it was given. The number 1 appears in the parsed
  // configuration, from which control_flags takes its bits.
  expected["ctrl_code"] = true;
  EXPECT_EQ(config->install_source_text, expected.dump());
  EXPECT_EQ(config->install_config.report_info, expected["report_info"]);
  EXPECT_EQ(config->install_config.install_mode, 2);
  EXPECT_TRUE(config->IsSilentMode());
  EXPECT_EQ(config->control_flags.bits, 1u);

  // A from-source that is no object merges nothing.
  auto bad = Config({u"--from-source=[1]"});
  EXPECT_TRUE(bad->InitInstallConfig());
  EXPECT_EQ(bad->install_source_text, json::parse(TestResource()).dump());
  EXPECT_NE(Log().find("[InitInstallConfig]: merge install json failed. raw: [1]\n"), std::string::npos);
}

// The start request leaves the kept text as an emptied member, also when
// another member holds the same text first or the request needs escaping.
TEST_F(GlobalConfigTest, StartRequestIsEmptiedInTheKeptText) {
  // The second request has quotes and backslashes, which JSON writes with escapes, so the
  // request's plain text does not occur in the kept text.
  const std::string requests[] = {
      "nuvarel://app/open?pkg=com.example&rid=ad42",
      R"(nuvarel://app/open?title="quoted"&path=C:\x&rid=ad42)",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    // "app_id" sorts before "client_pseudo_protocol" and holds the same text.
    const json from_source = {{"app_id", request}, {"client_pseudo_protocol", request}};
    auto config = Config({u"--from-source=" + platform::text::Utf8ToUtf16(from_source.dump())});
    EXPECT_TRUE(config->InitInstallConfig());
    config->ParseRecommendId();
    // Parsed again so that each member can be checked by its name, whatever the text's escapes
    // look like.
    const json kept = json::parse(config->install_source_text);
    EXPECT_EQ(kept["client_pseudo_protocol"], "");
    EXPECT_EQ(kept["app_id"], request);
    EXPECT_EQ(kept["report_info"], json::parse(R"({"campaign":"spring"})"));
    EXPECT_EQ(config->install_config.client_pseudo_protocol, request);  // still handed to the client
    // Taken from the request's rid parameter, which stands last in both requests.
    EXPECT_EQ(config->ad_recommend_id, "ad42");
  }
  Log();
}

// The resumed task brings a source that is no JSON. It counts as null, and the command line's
// source is then merged onto that. "not json" cannot be parsed and leaves null; "[]" can be parsed
// but is no object, so the null has already turned into {} when the merge fails; an object becomes
// the whole source.
TEST_F(GlobalConfigTest, UnparsableSourceBecomesNullOrTheMerge) {
  struct {
    std::vector<std::u16string> options;
    std::string kept;
  } cases[] = {
      {{}, "null"},
      {{u"--from-source=not json"}, "null"},
      {{u"--from-source=[]"}, "{}"},
      {{u"--from-source={\"install_mode\":2}"}, R"({"install_mode":2})"},
  };
  for (const auto& c : cases) {
    // Written again for each row, because a resume that succeeds removes the task file.
    WriteTask(json({{"count", 1}, {"display_name", ""}, {"installer_param", "{not json"}, {"timestamp", 0}}).dump());
    auto options = c.options;
    options.push_back(u"--auto-continue-install=1");
    auto config = Config(options);
    EXPECT_TRUE(config->InitInstallConfig());
    EXPECT_EQ(config->install_source_text, c.kept);
  }
  EXPECT_NE(Log().find("[InitInstallConfig]: parse install json failed: "), std::string::npos);
}

// Sources nested far deeper than any configuration are refused as
// unreadable rather than taken apart recursively (which would overflow the
// stack): a command-line argument alone may hold 128 KiB.
TEST_F(GlobalConfigTest, DeeplyNestedSourcesAreRefused) {
  // 60000 brackets each way with the text around them make 120016 characters, which stays below
  // the 131072 of one argument. The brackets are balanced, so the depth is the sole reason to
  // refuse the text.
  constexpr size_t kDepth = 60000;
  const std::string deep = "{\"report_info\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  auto config = Config({u"--from-source=" + platform::text::Utf8ToUtf16(deep)});
  EXPECT_TRUE(config->InitInstallConfig());
  EXPECT_EQ(config->install_source_text, json::parse(TestResource()).dump());

  // In the task file the deep text is a string value and adds no nesting there. The task itself
  // can be read, and the refusal comes when installer_param is parsed.
  WriteTask(json({{"count", 1}, {"display_name", ""}, {"installer_param", deep}, {"timestamp", 0}}).dump());
  auto resumed = Config({u"--auto-continue-install=1"});
  EXPECT_TRUE(resumed->InitInstallConfig());
  EXPECT_EQ(resumed->install_source_text, "null");
  const std::string log = Log();
  EXPECT_NE(log.find("[InitInstallConfig]: merge install json failed. raw: " + deep + "\n"), std::string::npos);
  EXPECT_NE(log.find("[InitInstallConfig]: parse install json failed: "), std::string::npos);
}

// Goes through a resumed start for each state of the task. Counts 1 and 2 are resumed, even when
// the count is written as 2.0, and count 3 is refused. A task without a display name is treated as
// one that could not be read.
TEST_F(GlobalConfigTest, ResumeMatrix) {
  const std::string param = R"({"app_id":"com.example.resumed","install_mode":1,"ctrl_code":4})";
  struct {
    const char* what;
    std::optional<std::string> task_file;
    bool resumed;
    // The count the report must carry. It is 0 when no task could be read, which task_read below
    // relies on.
    int32_t count;
  } cases[] = {
      {"no task", std::nullopt, false, 0},
      {"count 1", json({{"count", 1}, {"display_name", ""}, {"installer_param", param}, {"timestamp", 0}}).dump(), true,
       1},
      {"count 2", json({{"count", 2.0}, {"display_name", ""}, {"installer_param", param}, {"timestamp", 0}}).dump(),
       true, 2},
      {"count 3", json({{"count", 3}, {"display_name", ""}, {"installer_param", param}, {"timestamp", 0}}).dump(),
       false, 3},
      {"no display name", json({{"count", 1}, {"installer_param", param}, {"timestamp", 0}}).dump(), false, 0},
  };
  auto* reporter = nuvarel_report::Reporter::GetInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the row before left, including a task file kept aside; otherwise the
    // single-file check below would count that one too.
    platform::fs::RemoveAll(DataFolder());
    if (c.task_file) {
      WriteTask(*c.task_file);
    }
    // Both outcomes delete this value, so each row has to write it again before its deletion can
    // be observed.
    ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"\"launcher\""));
    // The reporter is shared by the whole process, so events of earlier rows have to go before
    // this row's are counted.
    reporter->ClearEvents();

    auto config = Config({u"--auto-continue-install", u"1", u"--from", u"9"});
    EXPECT_EQ(config->InitInstallConfig(), c.resumed);
    const auto events = reporter->EventsNamed("auto_continue_install");
    const bool task_read = c.count != 0;
    // The default "none" is never written here, so getting it back means the value is gone.
    const bool run_value_left =
        base::RegReadString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"none") != u"none";
    if (c.resumed) {
      EXPECT_EQ(config->install_source_text, json::parse(param).dump());
      EXPECT_EQ(config->continue_install_count, c.count);
      EXPECT_EQ(config->install_config.app_id, "com.example.resumed");
      EXPECT_EQ(config->control_flags.bits, 4u);
      EXPECT_FALSE(platform::fs::Exists(ContinueInstallTaskFile(DataFolder())));
      EXPECT_FALSE(run_value_left);
      // The order of the events matters: the one with the count and the package name comes second.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].params.at("action"), "3");
      EXPECT_EQ(events[1].params.at("action"), "1");
      EXPECT_EQ(events[1].params.at("result"), "0");
      EXPECT_EQ(events[1].params.at("count"), std::to_string(c.count));
      EXPECT_EQ(events[1].params.at("pkgname"), "com.example.resumed");
      EXPECT_EQ(events[1].params.at("extra_code"), "0");
    } else {
      // Refused: defaults and empty text; the task is kept aside and the Run
      // value goes, so the installer is not started again at every log-on.
      EXPECT_EQ(config->install_source_text, "");
      EXPECT_EQ(config->continue_install_count, 0);
      EXPECT_EQ(json(config->install_config), json(InstallConfig()));
      EXPECT_EQ(config->control_flags.bits, 0u);
      EXPECT_FALSE(platform::fs::Exists(ContinueInstallTaskFile(DataFolder())));
      if (c.task_file) {
        const auto kept = platform::fs::ListDirectory(DataFolder() + u"\\continue_install_task");
        // The refused task is renamed within its folder. Finding one entry there, with the
        // expected beginning of the name, shows that no copy under the old name remains.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].rfind(u"task.json.corrupt-", 0), 0u);
        std::string text;
        EXPECT_TRUE(platform::fs::ReadFile(DataFolder() + u"\\continue_install_task\\" + kept[0], &text));
        // The renamed file must still have the bytes that were written, even for the task that
        // could not be read.
        EXPECT_EQ(text, *c.task_file);
      }
      EXPECT_FALSE(run_value_left);
      // A task that was read adds one event before the refusal. Taking the last event therefore
      // finds the refusal in both cases.
      ASSERT_EQ(events.size(), task_read ? 2u : 1u);
      const auto& refused = events.back().params;
      EXPECT_EQ(refused.at("action"), "5");
      EXPECT_EQ(refused.at("result"), "0");
      EXPECT_EQ(refused.at("count"), std::to_string(c.count));
      // The report has installer_param as the task held it, with its keys in the original order,
      // and not the sorted form that dump() gives.
      EXPECT_EQ(refused.at("from_source"), task_read ? param : "");
      EXPECT_EQ(refused.at("extra_code"), "0");
    }
  }
  // Read once after the loop, so the log has the lines of all rows; each line looked for comes
  // from at least one of them.
  const std::string log = Log();
  EXPECT_NE(log.find("[InitInstallConfig]: auto continue install but not find task info. abort!!\n"),
            std::string::npos);
  EXPECT_NE(log.find("[TryGetContinueInstallTaskInfo]: try get task info. parse json failed e:"), std::string::npos);
  EXPECT_NE(log.find("[RemoveContinueInstallTask]: remove continue install task file. path "), std::string::npos);
}

// Gives nearly every option once and mixes the two ways to write them, "--name=value" and a value
// in the next argument. The chosen values differ from the source or lie at the edge of a type.
TEST_F(GlobalConfigTest, OptionsWinOverTheSource) {
  auto config = Config({
      u"--force-channel=18446744073709551615",
      u"--mode",
      u"2",
      u"--pullup-type=0",
      u"--show-install-tips=2",
      u"--disable-self-update=1",
      u"--full-install=0",
      u"--auto-start-market=0",
      u"--client-type=3",
      u"--create-desktop-link=0",
      u"--create-start-menu-link=0",
      u"--engine-type=5",
      u"--install-action=1",
      u"--install-ui=1",
      u"--app-install-mode=0",
      u"--auto-authorize=1",
      u"--install-by-sdk=1",
      u"--check-environment=0",
      u"--install-product-type=1",
      u"--app-id=com.example.cmd",
      u"--install-directory=D:\\Games\\Nuvarel",
      u"--from=9",
      u"--download-directory=D:\\Downloads",
      u"--pseudo-protocol=nuvarel://app/open?rid=77",
      u"--sdk-product=DuneMgr",
      u"--window-config={\"w\":1}",
      u"--use-outer-resource=2",
      u"--parent-installer-window-handle=4294967296",
      u"--window-top=-10",
      u"--window-left",
      u"20",
      u"--launch-proc-name",
      u"NuvarelInstaller.exe",
  });
  // The source sets bits 0, 2 and 3.
  config->InitInstallConfig();
  // Set by hand after InitInstallConfig, which would fill both from the source. 13 is 0b1101 and
  // 0b1110 is expected at the end, so the options change single bits and do not replace the whole
  // value.
  config->install_config.ctrl_code = 13;
  config->control_flags.bits = 13;
  // Comes after InitInstallConfig so that the options overwrite the source's values, and before
  // ParseRecommendId so that the rid is taken from the request given as an option.
  config->ParseCmd();
  config->ParseRecommendId();
  const InstallConfig& c = config->install_config;
  EXPECT_EQ(c.channel_id, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(c.install_mode, 2);
  EXPECT_EQ(c.pullup_type, 0);
  // 2 turns this switch on, so it does not have to be exactly 1.
  EXPECT_TRUE(config->show_install_tips);
  EXPECT_TRUE(config->disable_self_update);
  EXPECT_FALSE(config->full_install);
  EXPECT_EQ(c.auto_start_market, 0);
  EXPECT_EQ(c.client_type, 3);
  EXPECT_EQ(c.create_desktop_link, 0);
  EXPECT_EQ(c.create_start_menu_link, 0);
  EXPECT_EQ(config->engine_type, 5);
  EXPECT_EQ(config->install_action, 1);
  EXPECT_EQ(config->install_ui, 1);
  EXPECT_EQ(c.auto_authorize, 1);
  EXPECT_EQ(config->install_from_sdk, 1);
  // check-environment 0 clears bit 0; app-install-mode 0 leaves bit 2; bit 3 stays.
  EXPECT_EQ(config->control_flags.bits, 0b1110u);
  EXPECT_EQ(c.app_id, "com.example.cmd");
  EXPECT_EQ(config->cmd_line_install_directory, u"D:\\Games\\Nuvarel");
  EXPECT_EQ(config->from, 9);
  EXPECT_EQ(config->cmd_line_download_directory, u"D:\\Downloads");
  EXPECT_EQ(c.client_pseudo_protocol, "nuvarel://app/open?rid=77");
  EXPECT_EQ(config->ad_recommend_id, "77");
  EXPECT_EQ(config->sdk_product, "DuneMgr");
  EXPECT_EQ(config->window_config, "{\"w\":1}");
  // Here 2 turns the switch off, unlike show-install-tips above; the next test shows that 1 leaves
  // it on.
  EXPECT_FALSE(config->use_outer_resource);
  // 2^32 does not fit in 32 bits, so a narrower option type would lose the handle.
  EXPECT_EQ(config->parent_installer_window_handle, 4294967296u);
  EXPECT_EQ(config->window_top, -10);
  EXPECT_EQ(config->window_left, 20);
  // The kept text is the source's, not touched by the options.
  EXPECT_EQ(config->install_source_text, json::parse(TestResource()).dump());

  const std::string log = Log();
  // The line has both channels, the source's and the forced one, so it must be written with the
  // old value still at hand.
  EXPECT_NE(log.find("[ParseCmd]: [ForceChannel][Origin]:2100100777 [Force]: 18446744073709551615\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ParseCmd]: [PullupType]: 0 [InstallMode]: 2 [install_from_sdk]: 1\n"), std::string::npos);
}

// An option with a value that is no number ("2x") or with no value at all (the last "--mode")
// changes nothing, and the source's install_mode of 1 stays. ParseCmd writes its summary line even
// so.
TEST_F(GlobalConfigTest, NoOptionsLeaveTheSourceAndStillLog) {
  auto config = Config({u"--mode=2x", u"--app-install-mode=1", u"--use-outer-resource=1", u"--mode"});
  config->InitInstallConfig();
  config->ParseCmd();
  EXPECT_EQ(config->install_config.install_mode, 1);  // the source's
  EXPECT_TRUE(config->control_flags.is_show_progress());
  EXPECT_TRUE(config->use_outer_resource);
  // Stays empty when the option is missing, so that a position of 0 can be told from none.
  EXPECT_FALSE(config->window_top.has_value());
  EXPECT_EQ(config->from, 0);
  EXPECT_NE(Log().find("[ParseCmd]: [PullupType]: 1 [InstallMode]: 1 [install_from_sdk]: 0\n"), std::string::npos);
}

// Without an installed engine, Init records the channel and the source in the machine-wide product
// key. 8589934593 is 2^33 + 1, so the registry gets 1, while the log line has the full number.
TEST_F(GlobalConfigTest, InitRecordsChannelAndSourceWithoutEngine) {
  auto config = Config({u"--force-channel=8589934593", u"--pseudo-protocol=nuvarel://client/show?rid=r9"});
  config->Init();
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"ChannelId", 0), 1u);  // low 32 bits
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallSource", u""),
            platform::text::Utf8ToUtf16(config->install_source_text));
  EXPECT_EQ(config->ad_recommend_id, "r9");
  // Filled although no install-directory option was given.
  EXPECT_FALSE(config->install_directory.empty());
  const std::string log = Log();
  EXPECT_NE(log.find("[Init]: install version: " + GlobalConfig::GetInstallerVersion() + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[Init]: set channel id: 8589934593\n"), std::string::npos);
}

TEST_F(GlobalConfigTest, InitLogsRegistryWritesThatFailWithTheirStatus) {
  // A hive without write bits refuses every change (access denied, 5).
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", u"x", u"y"));
  const auto hive = platform::registry::HiveFile(platform::registry::Root::kLocalMachine);
  std::filesystem::permissions(hive, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  auto config = Config({u"--force-channel=7"});
  config->Init();
  EXPECT_FALSE(base::RegHasQword(kProductKey, u"ChannelId"));
  const std::string log = Log();
  // Both failures are in the log, so Init goes on to the second write after the first was refused.
  EXPECT_NE(log.find("[Init]: write ChannelId failed, status 5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Init]: write InstallSource failed, status 5\n"), std::string::npos) << log;
}

TEST_F(GlobalConfigTest, InitWithEngineWritesNothingAndTakesItsVersion) {
  InstallEngine(u"3.0.86.9");
  auto config = Config({});
  config->Init();
  EXPECT_EQ(config->install_config.nuvarel_main_version, "3.0.86.9");
  EXPECT_FALSE(base::RegHasQword(kProductKey, u"ChannelId"));
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallSource", u"none"), u"none");
  EXPECT_EQ(Log().find("set channel id"), std::string::npos);
}

// The machine-wide version is written last of an install: the user's copy
// alone (a run that ended just before that last write) is no installed
// engine, however complete its files are.
TEST_F(GlobalConfigTest, OnlyTheMachineWideVersionMarksTheEngineInstalled) {
  InstallEngine(u"3.0.86.9");
  // Shows that the engine counts as installed before the value is removed, so the false at the end
  // comes from that removal. The Check function looks at the registry anew on every call.
  ASSERT_TRUE(GlobalConfig::CheckEngineInstalled());
  platform::registry::Key product;
  ASSERT_EQ(platform::registry::OpenKey(HKEY_LOCAL_MACHINE, kProductKey, platform::registry::KEY_ALL_ACCESS, &product),
            0);
  ASSERT_EQ(product.DeleteValue(u"Version"), 0);
  ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kProductKey, u"Version", u"3.0.86.9"));
  EXPECT_EQ(MultiInst::GetInstance().GetMainVersion(), u"3.0.86.9") << "the reader still falls back on it";
  EXPECT_FALSE(GlobalConfig::CheckEngineInstalled());
}

TEST_F(GlobalConfigTest, FullyInstalledTable) {
  EXPECT_FALSE(GlobalConfig::CheckEngineInstalled());
  InstallEngine(u"3.0.86.9");
  ASSERT_TRUE(GlobalConfig::IsEngineInstalled());
  const std::u16string client_key = MultiInst::GetInstance().GetComponentKey(kComponentClient);
  struct {
    std::u16string version;
    std::optional<uint64_t> brand_code;
    bool dll;
    bool fully;
  } cases[] = {
      {u"3.0.86.9", std::nullopt, false, true},
      {u"3.0.87.0", std::nullopt, false, false},
      {u"3.0.86.9", 10, false, false},
      {u"2.0.0.0", 10, false, false},
      {u"3.0.87.0", 10, true, true},
      {u"5.0.0.0", std::nullopt, true, true},
      {u"3.0.86.9", 9, false, true},
      // A shorter version has 0 for its missing parts: 3.0 is 3.0.0.0.
      {u"3.0", std::nullopt, false, true},
      {u"3.1", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version.begin(), c.version.end()));
    ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", c.version));
    // Brand code and DLL are optional in a row, so what the row before wrote has to be removed
    // first; otherwise a later row would be judged by it.
    EXPECT_TRUE(base::RegDeleteValues(client_key, {u"BrandCode"}));
    if (c.brand_code) {
      ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, client_key, u"BrandCode", *c.brand_code));
    }
    platform::fs::Remove(GetStoreUiDllPath());
    if (c.dll) {
      ASSERT_TRUE(platform::fs::WriteFileAtomic(GetStoreUiDllPath(), "MZ"));
    }
    EXPECT_EQ(GlobalConfig::CheckFullyInstalled(), c.fully);
  }
  // The cached answers keep the first state of the process.
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"3.0.87.0"));
  platform::fs::Remove(GetStoreUiDllPath());
  EXPECT_TRUE(base::RegDeleteValues(client_key, {u"BrandCode"}));
  EXPECT_FALSE(GlobalConfig::IsFullyInstalled());
  EXPECT_TRUE(GlobalConfig::IsPartiallyInstalled());
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"3.0.1.0"));
  EXPECT_FALSE(GlobalConfig::IsFullyInstalled());
  EXPECT_TRUE(GlobalConfig::IsPartiallyInstalled());
  Log();
}

// An empty or absent id means no app, and so does the engine's own id. That id is compared as a
// whole: "com.vuzizeri.installer" begins much like it and is still an app. A pull-up type of 2
// rules an app out, while an absent one does not.
TEST_F(GlobalConfigTest, InstallingAppTable) {
  struct {
    std::optional<std::string> app_id;
    std::optional<int32_t> app_pullup_type;
    bool installing;
  } cases[] = {
      {"", 0, false},
      {std::nullopt, 0, false},
      {"com.vuzizeri.install.engine", 0, false},
      {"com.vuzizeri.installer", 0, true},
      {"com.example", 0, true},
      {"com.example", 2, false},
      {"com.example", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto config = Config({});
    // Set directly, without InitInstallConfig, so that the resource's app_id plays no part.
    config->install_config.app_id = c.app_id;
    config->install_config.app_pullup_type = c.app_pullup_type;
    EXPECT_EQ(config->IsInstallingApp(), c.installing) << c.app_id.value_or("(absent)");
  }
  Log();
}

// Needs no fixture, because constructing the configuration is enough to register its options.
// Names and order are compared exactly, so a new option has to be entered here at its place.
TEST(GlobalConfigOptions, TheOptionsInOrder) {
  GlobalConfig config(std::vector<std::u16string>{u"prog"});
  const std::vector<std::u16string> expected = {u"force-channel",
                                                u"mode",
                                                u"pullup-type",
                                                u"show-install-tips",
                                                u"disable-self-update",
                                                u"full-install",
                                                u"auto-start-market",
                                                u"client-type",
                                                u"create-desktop-link",
                                                u"create-start-menu-link",
                                                u"engine-type",
                                                u"install-action",
                                                u"install-ui",
                                                u"app-install-mode",
                                                u"auto-authorize",
                                                u"auto-continue-install",
                                                u"install-by-sdk",
                                                u"check-environment",
                                                u"install-product-type",
                                                u"app-id",
                                                u"from-source",
                                                u"install-directory",
                                                u"from",
                                                u"download-directory",
                                                u"pseudo-protocol",
                                                u"sdk-product",
                                                u"window-config",
                                                u"use-outer-resource",
                                                u"parent-installer-window-handle",
                                                u"window-top",
                                                u"window-left",
                                                u"handover-token"};
  EXPECT_EQ(config.options.names(), expected);
  // The command line has nothing but the program's name, so a true result tells that the option
  // can be asked for with this type, not that a value was given.
  EXPECT_TRUE(config.options.try_get<uint64_t>(u"force-channel"));
  EXPECT_TRUE(config.options.try_get<uint64_t>(u"parent-installer-window-handle"));
  EXPECT_TRUE(config.options.try_get<std::u16string>(u"window-config"));
  EXPECT_TRUE(config.options.try_get<int32_t>(u"window-left"));
}

// The run's result, set in turn by the job, the front end and stops: a
// stop never replaces a result set before it, and any other result
// replaces a stop.
TEST(RunResult, AStopKeepsTheFirstResultAndAnyOtherResultReplacesAStop) {
  const struct {
    const char* name;
    // Applied from left to right, since the order decides the outcome.
    std::vector<InstErrorCode> set;
    int32_t code;
  } cases[] = {
      {"nothing set", {}, kInstSuccess},
      {"a stop", {kInstCancelled}, kInstCancelled},
      {"a second stop", {kInstCancelled, kInstCancelled}, kInstCancelled},
      {"a failure, then a stop", {kInstDownload, kInstCancelled}, kInstDownload},
      {"the job's success, then a stop", {kInstSuccess, kInstCancelled}, kInstSuccess},
      {"a stop, then the job's success", {kInstCancelled, kInstSuccess}, kInstSuccess},
      {"a stop, then the job's failure", {kInstCancelled, kInstSetupProgram}, kInstSetupProgram},
      {"the job's success, then the client's launch failure", {kInstSuccess, kInstClientLaunch}, kInstClientLaunch},
  };
  // The shared instance keeps its result between rows, so each row begins with a reset. Without
  // it, a stop would meet the result of the row before.
  GlobalConfig& config = GlobalConfig::GetInstance();
  for (const auto& c : cases) {
    config.ResetRunResult();
    for (const InstErrorCode code : c.set) config.SetRunResult(code);
    EXPECT_EQ(config.exit_code(), c.code) << c.name;
  }
}

}  // namespace
