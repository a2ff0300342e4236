// The installer update policy against a local web API, the newer
// installer's download into its MD5 folder, the refusal of server text that
// would become a path, and the installer's icon written as an .ico file.
#include "src/impl/installer_update.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/base/module_version.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/resources.h"
#include "src/global_config.h"
#include "src/impl/web_api_test_fixture.h"

namespace {

using nlohmann::json;
using testing_support::ScriptedReply;
using testing_support::WebApiServer;

// The path under which the policy tests script their replies; it has to match what
// InstallerPolicyUrl appends to the host.
const std::string kPolicyPath = "/pc_wuk/dider_get_downloader_policy";

// Limits for libcurl where a test is not about them: its transfers get
// their answers however busy the machine is, so the fallback never runs
// unasked.
web_api::RequestControl RoomyUpdateControl() {
  web_api::RequestControl control;
  // In milliseconds, so one minute each, far above what a local server needs.
  control.post_limits = {60000, 60000};
  control.download_limits = {60000, web_api::kDownloadLimits.total_ms};
  return control;
}

class InstallerUpdate : public install_test::WebApiTest {};

// Sends one request per case through the whole path of post, parse and log, then checks the
// recorded requests and the log once for all cases.
TEST_F(InstallerUpdate, PolicyAnswers) {
  // This text is JSON itself but has to travel as a plain string; the report_data check below
  // would fail if it were embedded as an object.
  GlobalConfig::GetInstance().install_source_text = R"({"app_id":"com.x.y"})";
  // The MD5 "AB" is no valid digest and is still expected back: reading the policy does not check
  // its form, GetLatestInstaller does.
  const std::string good_data =
      R"({"need_update":1,"policy_id":3,"supply_id":4,"download_url":"https://h/i.exe","md5":"AB"})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<InstallerUpdateInfo> expected;
    std::string logged;  // empty: no failure line
  };
  // The conversions of ReadInt32 are traced here: true gives 1, 3.9 gives 3, -2.5 gives -2, and
  // 1e300 and the largest 64-bit unsigned number both give 2147483647. The smallest 32-bit value
  // is written as -2147483647 - 1 because 2147483648 does not fit an int.
  const std::vector<Case> cases = {
      {"success", 200, R"({"msg":"SUCCESS","data":)" + good_data + R"(,"other":1})",
       InstallerUpdateInfo{1, 3, 4, "https://h/i.exe", "AB"}, ""},
      {"floating numbers and booleans", 200,
       R"({"msg":"SUCCESS","data":{"need_update":true,"policy_id":3.9,"supply_id":-2.5,"download_url":"u","md5":"m"}})",
       InstallerUpdateInfo{1, 3, -2, "u", "m"}, ""},
      {"numbers beyond 32 bits saturate", 200,
       R"({"msg":"SUCCESS","data":{"need_update":1e300,"policy_id":-1e300,"supply_id":18446744073709551615,"download_url":"u","md5":"m"}})",
       InstallerUpdateInfo{2147483647, -2147483647 - 1, 2147483647, "u", "m"}, ""},
      {"no update", 200,
       R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":0,"supply_id":0,"download_url":"","md5":""}})",
       InstallerUpdateInfo{}, ""},
      {"msg in lower case", 200, R"({"msg":"success","data":)" + good_data + "}", std::nullopt, ""},
      {"supply_id missing", 200,
       R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":3,"download_url":"u","md5":"m"}})", std::nullopt,
       "json parse fail, message: [json.exception.out_of_range.403] key 'supply_id' not found"},
      {"md5 a number", 200,
       R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":3,"supply_id":4,"download_url":"u","md5":5}})",
       std::nullopt, "json parse fail, message: [json.exception.type_error.302] type must be string, but is number"},
      {"not json", 200, "<html>", std::nullopt, "json parse fail, message: [json.exception.parse_error"},
      {"error status", 502, R"({"msg":"SUCCESS","data":)" + good_data + "}", std::nullopt,
       "http request fail, error_code: 0, http_code: 502"},
  };
  for (const auto& c : cases) {
    // The scripted reply stands for repeated requests, so in the 502 case both transports get the
    // same answer.
    production_->Script(kPolicyPath, ScriptedReply::Body(c.body, c.status));
    EXPECT_EQ(GetInstallerUpdateInfo(RoomyUpdateControl()), c.expected) << c.name;
  }
  const auto requests = production_->Requests();
  // Nine cases make ten requests. A reply that does not parse was still delivered, so it is not
  // asked for again; only the 502 is.
  ASSERT_EQ(requests.size(), cases.size() + 1) << "the error status is asked again over the fallback";
  const json body = json::parse(requests[0].body);
  // Parsing and dumping again gives the same bytes only if the body was sent compact and with
  // sorted keys.
  EXPECT_EQ(requests[0].body, body.dump());
  // A search from the end limited to position 0 can match at the start only, so this tests a
  // prefix.
  EXPECT_EQ(requests[0].body.rfind(R"({"enableNewPolicy":true,"env_info":{)", 0), 0u);
  EXPECT_EQ(body["report_data"], R"({"app_id":"com.x.y"})");
  EXPECT_EQ(body["version"], base::GetModuleVersion());
  EXPECT_TRUE(body["env_info"].is_object());
  // With the three members checked above and enableNewPolicy in the prefix, four means that
  // nothing else is sent.
  EXPECT_EQ(body.size(), 4u);

  const std::string log = Log();
  EXPECT_NE(log.find("self update req: " + requests[0].body), std::string::npos);
  EXPECT_NE(log.find("self update body: " + cases[0].body), std::string::npos);
  for (const auto& c : cases) {
    // An empty text is found in every log, so a search for it would prove nothing.
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    }
  }
}

// libcurl gives up at its total limit; the fallback transport waits longer
// and its reply is used. The two are told apart by their User-Agent.
TEST_F(InstallerUpdate, AFailedLibcurlRequestFallsBack) {
  const std::string reply =
      R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":3,"supply_id":4,"download_url":"https://h/i","md5":"x"}})";
  // The answer comes after three seconds while libcurl is given one, so libcurl cannot be the
  // transport that delivers it.
  production_->Script(kPolicyPath, ScriptedReply::Delayed(reply, std::chrono::milliseconds(3000)));
  web_api::RequestControl control;
  control.post_limits = {1000, 1000};
  const auto info = GetInstallerUpdateInfo(control);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->supply_id, 4);
  // On a loaded machine libcurl may give up before its request is through;
  // the reply always comes over the fallback.
  const auto requests = production_->Requests();
  ASSERT_GE(requests.size(), 1u);
  ASSERT_LE(requests.size(), 2u);
  // The fallback sends last, so the last request carries its User-Agent. When libcurl's request
  // arrived too, it is the first and must carry another one.
  EXPECT_EQ(requests.back().Header("User-Agent"), "nuvarel_install");
  if (requests.size() == 2) {
    EXPECT_NE(requests.front().Header("User-Agent"), "nuvarel_install");
  }
  // The logged body is the one the fallback received, since libcurl had given up before any reply
  // was sent.
  EXPECT_NE(Log().find("self update body: " + reply), std::string::npos);
}

// With the api_debug_mode value set, the same call has to reach the test host and leave the
// production server without a request.
TEST_F(InstallerUpdate, ApiDebugModeAsksTheTestHost) {
  // Written before the call because the URL is asked for anew inside each GetInstallerUpdateInfo.
  ASSERT_TRUE(
      base::RegWriteQword(HKEY_CURRENT_USER, MultiInst::GetInstance().GetComponentKey(0), u"api_debug_mode", 1));
  test_host_->Script(
      kPolicyPath,
      ScriptedReply::Body(
          R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":0,"supply_id":0,"download_url":"","md5":""}})"));
  // A record with need_update 0 is still a value: the optional tells whether the policy was read,
  // not whether there is an update.
  EXPECT_TRUE(GetInstallerUpdateInfo(RoomyUpdateControl()));
  EXPECT_TRUE(production_->Requests().empty());
  EXPECT_EQ(test_host_->Requests().size(), 1u);
  Log();
}

class NewerInstaller : public install_test::WebApiTest {
 protected:
  // Builds the target path independently of the code under test. Widening character by character
  // is enough because a digest is ASCII, and the letter case is kept as given.
  std::u16string Expected(const std::string& md5) {
    return JoinPath(GetProductTempPath(kTempProduct),
                    u"install_update\\" + std::u16string(md5.begin(), md5.end()) + u"\\NuvarelInstaller.exe");
  }
  static std::string Upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // Not a real program: these tests compare bytes and digests and never start the file. At 4115
  // bytes it differs clearly from the short wrong bodies used below.
  const std::string installer_ = std::string("MZ newer installer ") + std::string(4096, 'x');
};

// Three calls with the same arguments: the first downloads, the second finds a matching file, and
// the third finds a changed one and downloads again. The request count after each step tells reuse
// from download.
TEST_F(NewerInstaller, ReusedWhileItsMd5MatchesWithoutTraffic) {
  production_->Script("/NuvarelInstaller.exe", ScriptedReply::Body(installer_));
  // The reply's MD5 in upper case names the folder as received and matches
  // the file's lower-case digest.
  const std::string md5 = Upper(WebApiServer::Md5LowerHex(installer_));
  const auto first = GetLatestInstaller(production_->Url("/NuvarelInstaller.exe"), md5, RoomyUpdateControl());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Expected(md5));
  std::string content;
  ASSERT_TRUE(platform::fs::ReadFile(*first, &content));
  EXPECT_EQ(content, installer_);
  // Answered from the disk: the count below is still one, the request of the first call.
  EXPECT_EQ(GetLatestInstaller(production_->Url("/NuvarelInstaller.exe"), md5, RoomyUpdateControl()), first);
  EXPECT_EQ(production_->Requests().size(), 1u);

  // A different file at the target is downloaded over.
  ASSERT_TRUE(platform::fs::WriteFileAtomic(*first, "stale"));
  // The same path comes back, but the second request and the restored content show that the stale
  // file was replaced.
  EXPECT_EQ(GetLatestInstaller(production_->Url("/NuvarelInstaller.exe"), md5, RoomyUpdateControl()), first);
  EXPECT_EQ(production_->Requests().size(), 2u);
  ASSERT_TRUE(platform::fs::ReadFile(*first, &content));
  EXPECT_EQ(content, installer_);

  const std::string log = Log();
  EXPECT_NE(log.find("target install md5 check success"), std::string::npos);
  // The found digest is logged before the expected one, so this prefix names what was on the disk.
  EXPECT_NE(log.find("target install md5 check failed " + WebApiServer::Md5LowerHex("stale")), std::string::npos);
}

TEST_F(NewerInstaller, AFreshDownloadIsCheckedToo) {
  production_->Script("/NuvarelInstaller.exe", ScriptedReply::Body("something else"));
  const std::string md5 = WebApiServer::Md5LowerHex(installer_);
  // The server sends the wrong body to both transports. Each transfer is complete with a 2xx
  // status, so the digest alone makes the call fail.
  EXPECT_FALSE(GetLatestInstaller(production_->Url("/NuvarelInstaller.exe"), md5, RoomyUpdateControl()));
  // The first transport's file failed its check; the fallback's did too.
  EXPECT_EQ(production_->Requests().size(), 2u);
  // The mismatching download must not stay, or a later start could pick it up under the expected
  // name.
  EXPECT_FALSE(platform::fs::Exists(Expected(md5)));

  // Both transports failing leave no path either.
  production_->Script("/NuvarelInstaller.exe", ScriptedReply::Body("gone", 404));
  EXPECT_FALSE(GetLatestInstaller(production_->Url("/NuvarelInstaller.exe"), md5, RoomyUpdateControl()));
  const std::string log = Log();
  // The found digest comes first and the expected one second, both in lower case.
  EXPECT_NE(
      log.find("downloaded installer md5 check failed " + WebApiServer::Md5LowerHex("something else") + " " + md5),
      std::string::npos);
  // Error code 0 with status 404 means that the transfer itself went through and only the status
  // made it a failure.
  EXPECT_NE(log.find("http download fail, error_code: 0, http_code: 404"), std::string::npos);
}

TEST_F(NewerInstaller, AFailedLibcurlDownloadFallsBackAndIsChecked) {
  production_->Script("/NuvarelInstaller.exe", ScriptedReply::Delayed(installer_, std::chrono::milliseconds(3000)));
  web_api::RequestControl control;
  // One second for libcurl against a reply delayed by three, as in the policy test, so the file
  // has to come over the fallback.
  control.download_limits = {1000, 1000};
  const std::string md5 = WebApiServer::Md5LowerHex(installer_);
  // A path is returned only after the digest matched, so this also shows that the fallback's file
  // was checked.
  EXPECT_EQ(GetLatestInstaller(production_->Url("/NuvarelInstaller.exe"), md5, control), Expected(md5));
  // As above: the file always comes over the fallback.
  const auto requests = production_->Requests();
  ASSERT_GE(requests.size(), 1u);
  ASSERT_LE(requests.size(), 2u);
  EXPECT_EQ(requests.back().Header("User-Agent"), "nuvarel_install");
  EXPECT_NE(Log().find("download latest installer"), std::string::npos);
}

// A newer installer behind a redirect is followed to; a reply that is a
// redirect itself or a file other than the one named is the first
// transport's failure, and the fallback has its try.
TEST_F(NewerInstaller, RedirectsAreFollowedAndAWrongFileFallsBack) {
  const std::string md5 = WebApiServer::Md5LowerHex(installer_);
  // In the first case libcurl follows the redirect itself, which makes two requests without the
  // fallback. In the other two its reply is a 302 that leads nowhere or a file with another
  // digest, and the second request is the fallback's.
  const struct {
    const char* name;
    std::vector<ScriptedReply> replies;  // in order of the requests
    size_t requests;
    const char* fallback_agent;  // the last request's User-Agent, when the fallback ran
  } cases[] = {
      {"redirected", {ScriptedReply::Redirect("/real.exe", "moved")}, 2, nullptr},
      {"a redirect without a target",
       {ScriptedReply::Body("moved", 302), ScriptedReply::Body(installer_)},
       2,
       "nuvarel_install"},
      {"another file first",
       {ScriptedReply::Body("not the installer"), ScriptedReply::Body(installer_)},
       2,
       "nuvarel_install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its requests across the cases, so each case counts from here.
    const size_t before = production_->Requests().size();
    // All cases share one MD5 and so one folder. Without this, the file of the previous case would
    // match and no request would be made.
    platform::fs::RemoveAll(JoinPath(GetProductTempPath(kTempProduct), u"install_update"));
    production_->Script("/real.exe", ScriptedReply::Body(installer_));
    // The one-time replies are served first and in order; the standing redirect scripted below
    // answers only what comes after them.
    for (const auto& reply : c.replies) production_->ScriptOnce("/NuvarelInstaller.exe", reply);
    production_->Script("/NuvarelInstaller.exe", ScriptedReply::Redirect("/real.exe", "moved"));
    const auto path = GetLatestInstaller(production_->Url("/NuvarelInstaller.exe"), md5, RoomyUpdateControl());
    ASSERT_TRUE(path);
    std::string content;
    ASSERT_TRUE(platform::fs::ReadFile(*path, &content));
    EXPECT_EQ(content, installer_);
    const auto requests = production_->Requests();
    ASSERT_EQ(requests.size() - before, c.requests);
    // Null for the case in which libcurl succeeds alone, where there is no fallback request to
    // look at.
    if (c.fallback_agent) {
      EXPECT_EQ(requests.back().Header("User-Agent"), c.fallback_agent);
    }
  }
}

TEST_F(NewerInstaller, ServerTextThatWouldBeAPathOrAnotherSchemeIsRefused) {
  const std::string good_md5 = WebApiServer::Md5LowerHex(installer_);
  const std::string good_url = production_->Url("/NuvarelInstaller.exe");
  struct Case {
    const char* name;
    std::string url;
    std::string md5;
  };
  // The separator and non-hex texts have exactly 32 characters, so only the character check can
  // refuse them, while the 31 and 33 digits fail on length alone. The URL cases carry a good MD5
  // because that is checked first and would otherwise hide the URL check.
  const std::vector<Case> cases = {
      {"parent folder", good_url, "..\\..\\..\\Windows\\System32\\aaaa"},
      {"separator", good_url, "0123456789abcdef/123456789abcdef"},
      {"31 digits", good_url, good_md5.substr(1)},
      {"33 digits", good_url, good_md5 + "0"},
      {"not hex", good_url, std::string(32, 'g')},
      {"empty", good_url, ""},
      {"file url", "file:///etc/passwd", good_md5},
      {"ftp url", "ftp://127.0.0.1/i.exe", good_md5},
      {"no scheme", "127.0.0.1/i.exe", good_md5},
  };
  for (const auto& c : cases) EXPECT_FALSE(GetLatestInstaller(c.url, c.md5)) << c.name;
  // Neither a request nor a folder may result, which holds only while both checks come before the
  // folder is created and the download begins.
  EXPECT_TRUE(production_->Requests().empty());
  EXPECT_FALSE(platform::fs::Exists(JoinPath(GetProductTempPath(kTempProduct), u"install_update")));
  const std::string log = Log();
  EXPECT_NE(log.find("refused installer md5 as a folder name: ..\\..\\..\\Windows"), std::string::npos);
  EXPECT_NE(log.find("refused installer url (not http or https): file:///etc/passwd"), std::string::npos);
}

TEST(InstallerResDir, UnderTheProductTempFolderForAPackageName) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  // Ends with a separator, so the expected paths below are plain concatenations.
  const std::u16string base = JoinPath(GetProductTempPath(kTempProduct), u"installer_res\\");
  EXPECT_EQ(GetInstallerResDir("com.example.game", "app.ico"), base + u"com.example.game\\app.ico");
  EXPECT_EQ(GetInstallerResDir("", "app.ico"), base + u"app.ico");
  EXPECT_EQ(GetInstallerResDir("com.x_1.Y2", "img/app_logo.png"), base + u"com.x_1.Y2\\img/app_logo.png");
  // These break different rules of IsPackageName: "com" has one part, "com..x" an empty one,
  // "com.x." ends on a dot, "com.1x" has a part starting with a digit, and "C:.x" and "com\x.y"
  // contain characters no part may have.
  for (const char* id : {"..", "../com.x", "com.x/..", "com\\x.y", "com", "com..x", ".com.x", "com.x.", "1com.x",
                         "com.1x", "C:.x", "com.x y"}) {
    EXPECT_FALSE(GetInstallerResDir(id, "app.ico")) << id;
  }
}

// The icon reader of the tests: gdk-pixbuf's .ico loader.
struct LoadedIcon {
  int width = 0;
  int height = 0;
};
std::optional<LoadedIcon> ReadIconFile(const std::filesystem::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    // The caller owns the error that gdk-pixbuf sets on failure and has to free it.
    if (error) g_error_free(error);
    return std::nullopt;
  }
  // The size is read before the reference is dropped, since the pixbuf may be gone afterwards.
  LoadedIcon icon{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
  g_object_unref(pixbuf);
  return icon;
}

// Little-endian read; at + 1 must lie inside the string. The bytes go through uint8_t because a
// signed char such as 0xFE would otherwise extend its sign into the upper bits.
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
// The upper half is widened before the shift, so its top bit does not land in the sign of an int.
// The bytes 16 00 00 00, in hexadecimal, give 22.
uint32_t Le32(const std::string& s, size_t at) { return Le16(s, at) | (static_cast<uint32_t>(Le16(s, at + 2)) << 16); }

class IconRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    // Truncating starts an empty log for each test, so a line found later cannot come from an
    // earlier one.
    Logger::GetInstance()->Start("icon_test", std::ios_base::trunc);
  }
  // Stops the logger before reading the file, so a test calls this once, after the last action
  // whose log lines it needs.
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  std::string Write(const std::string& name, const std::function<void(std::ostream&)>& write) {
    const auto path = root_.path() / name;
    {
      // The inner scope closes the stream, which flushes it, before the file is read back.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      write(out);
    }
    return testing_support::ReadHostFile(path);
  }
  static size_t GroupCount() {
    namespace res = platform::resources;
    // Bytes 4 and 5 of the group header hold the number of entries, low byte first. A missing
    // group counts as 0, which the tests turn into a failure by asking for at least 3.
    const auto group = res::Find(res::CurrentModule(), 101, res::kTypeGroupIcon);
    return group ? static_cast<size_t>(group->data()[4] | (group->data()[5] << 8)) : 0;
  }
  // The image bytes of the installer's group entry i.
  static std::span<const uint8_t> GroupImage(size_t i) {
    namespace res = platform::resources;
    const auto group = res::Find(res::CurrentModule(), 101, res::kTypeGroupIcon);
    // Entries of 14 bytes follow the 6-byte header, and the last two bytes of each hold the icon's
    // id. For entry 1 these are bytes 32 and 33.
    const uint16_t id = static_cast<uint16_t>(group->data()[6 + 14 * i + 12] | (group->data()[6 + 14 * i + 13] << 8));
    // Dereferenced without a check, so i must be below GroupCount() and its icon must exist. The
    // span is a view of the resource, not a copy.
    return *res::Find(res::CurrentModule(), id, res::kTypeIcon);
  }

  // As a member it exists before SetUp starts the logger and outlives the test body.
  testing_support::ScopedRoot root_;
};

TEST_F(IconRelease, TheInstallersIconGroupBecomesAnIconFile) {
  const size_t count = GroupCount();
  ASSERT_GE(count, 3u);
  const std::string file = Write("app.ico", [](std::ostream& out) { ReleaseIconResource(out); });
  ASSERT_GE(file.size(), 6u);
  // The header of an icon file: a reserved 0, the type 1 for icons, then the number of images.
  EXPECT_EQ(Le16(file, 0), 0);
  EXPECT_EQ(Le16(file, 2), 1);
  EXPECT_EQ(Le16(file, 4), count);
  // A file entry takes 16 bytes instead of 14, because a 4-byte offset replaces the 2-byte id.
  // With three images the first one starts at 54.
  size_t offset = 6 + 16 * count;
  for (size_t i = 0; i < count; ++i) {
    const auto image = GroupImage(i);
    EXPECT_EQ(Le32(file, 6 + 16 * i + 12), offset) << i;
    EXPECT_EQ(file.substr(offset, image.size()), std::string(image.begin(), image.end())) << i;
    offset += image.size();
  }
  // The last image ends the file: there is no padding and no trailing data.
  EXPECT_EQ(file.size(), offset);
  EXPECT_TRUE(ReadIconFile(root_.path() / "app.ico"));
  Log();
}

TEST_F(IconRelease, AMissingImageIsLeftOutAndNotCounted) {
  namespace res = platform::resources;
  // The installer's group with its second entry naming an icon that does
  // not exist.
  const auto group = res::Find(res::CurrentModule(), 101, res::kTypeGroupIcon);
  ASSERT_TRUE(group);
  const size_t count = GroupCount();
  ASSERT_GE(count, 3u);
  // The registration is given a pointer to these bytes; static storage keeps them valid after the
  // test body ends.
  static std::vector<uint8_t> broken;
  broken.assign(group->begin(), group->end());
  // Low byte first, 0xFE and 0xFF make the id 0xFFFE, which is the 65534 looked for in the log
  // below. The index skips the header, entry 0 and the 12 bytes before the id of entry 1.
  broken[6 + 14 + 12] = 0xFE;
  broken[6 + 14 + 13] = 0xFF;
  res::Register(res::kTypeGroupIcon, 901, broken.data(), broken.size());

  int written = -1;
  const std::string file =
      Write("app.ico", [&](std::ostream& out) { written = ReleaseIconResource(out, res::CurrentModule(), 901); });
  EXPECT_EQ(written, static_cast<int>(count - 1));
  EXPECT_EQ(Le16(file, 4), count - 1);
  // Entry k of the file is entry k (k = 0) or k + 1 of the group; the
  // images follow the directory back to back.
  const size_t images_at = 6 + 16 * (count - 1);
  // The directory has room for the written entries only: with three in the group and one left out,
  // the images start at 6 + 32 = 38.
  size_t offset = images_at;
  std::string second_line;
  for (size_t k = 0; k + 1 < count; ++k) {
    // Skips the broken entry 1 of the group: file entry 0 comes from 0, and file entry 1 from 2.
    const size_t i = k == 0 ? 0 : k + 1;
    const auto image = GroupImage(i);
    const size_t entry = 6 + 16 * k;
    // The first 8 bytes of an entry mean the same in both layouts, so they must arrive unchanged.
    EXPECT_EQ(file.substr(entry, 8), std::string(reinterpret_cast<const char*>(group->data()) + 6 + 14 * i, 8)) << k;
    EXPECT_EQ(Le32(file, entry + 8), image.size()) << k;
    EXPECT_EQ(Le32(file, entry + 12), offset) << k;
    EXPECT_EQ(file.substr(offset, image.size()), std::string(image.begin(), image.end())) << k;
    if (k == 1) {
      // The second file entry starts at 6 + 16 = 22. Position 22 shows that the left-out image
      // leaves no gap in the directory.
      second_line = "write offset 22 len 16 offset " + std::to_string(offset) + " len " + std::to_string(image.size());
    }
    offset += image.size();
  }
  EXPECT_EQ(file.size(), offset);

  // Both readers take the file: gdk-pixbuf, and the resource layer's own.
  EXPECT_TRUE(ReadIconFile(root_.path() / "app.ico"));
  EXPECT_TRUE(res::RegisterIconFile(902, reinterpret_cast<const uint8_t*>(file.data()), file.size()));

  const std::string log = Log();
  EXPECT_NE(log.find("not find icon 65534"), std::string::npos);
  EXPECT_NE(log.find(second_line), std::string::npos) << log;
  EXPECT_NE(log.find("success release icon"), std::string::npos);
}

// Without the group not even the 6-byte header is written; the file exists because Write opens it,
// but it stays empty.
TEST_F(IconRelease, NoGroupWritesNothing) {
  const std::string file = Write("none.ico", [](std::ostream& out) {
    EXPECT_EQ(ReleaseIconResource(out, platform::resources::CurrentModule(), 999), 0);
  });
  EXPECT_TRUE(file.empty());
  EXPECT_NE(Log().find("warning!. not find icon res"), std::string::npos);
}

}  // namespace
