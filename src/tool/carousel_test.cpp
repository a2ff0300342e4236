/*
 * Runs the picture downloads against a local web server and a scratch root, and checks both the
 * returned values and the files left on disk. The Pictures fixture scripts two good pictures and
 * one HTML page served under a .png name; the detail tests add their own JSON reply, whose icon
 * address points back at those pictures. Refused app ids are checked through the server's request
 * list, which must stay empty. The stop test uses a server that never answers, and its steps
 * depend on their order.
 */
#include "src/tool/carousel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>

#include "common/env/multi_inst.h"
#include "common/web_client/curl.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/ui/window_fixture_for_tests.h"
#include "src/wrapper/start_page_rules.h"
#include "testing/http_peers/silent_server.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/local_web_api.h"

namespace carousel {
namespace {

using testing_support::ScriptedReply;

// Where a test is not about the requests' limits: every request gets its
// answer however busy the machine is.
constexpr uint32_t kPictureRoomMs = 60000;

std::string Png() { return platform::ui::window_testing::Png(platform::ui::window_testing::kRed); }

class Pictures : public ::testing::Test {
 protected:
  // /gone.png is deliberately not scripted here, so a test can ask for a picture the server does
  // not have.
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ASSERT_TRUE(api_.ok());
    MultiInst::GetInstance().Init(u"Nuvarel");
    api_.production().Script("/good0.png", ScriptedReply::Body(Png()));
    api_.production().Script("/good1.png", ScriptedReply::Body(Png()));
    api_.production().Script("/page.png", ScriptedReply::Body("<html>not a picture</html>"));
  }
  std::string Url(const std::string& path) { return api_.production().Url(path); }

  // Declared before api_, which is built from its path; members are destroyed in reverse order, so
  // the root also outlives the server.
  testing_support::ScopedRoot root_;
  testing_support::LocalWebApi api_{root_.path()};
};

TEST_F(Pictures, TwoGoodPicturesAreShownAndAFailingOneKeepsTheBuiltIns) {
  std::vector<CarouselImage> two{{0, Url("/good0.png"), {}}, {0, Url("/good1.png"), {}}};
  DownloadCarouselImages(two, 77, "com.tide");
  const auto folder = CarouselFolder(77, "com.tide");
  ASSERT_TRUE(folder);
  EXPECT_EQ(two[0].local_file, JoinPath(*folder, u"carousel_0.png"));
  EXPECT_EQ(two[0].downloaded, 1);
  EXPECT_EQ(two[1].downloaded, 1);
  EXPECT_EQ(start_page::CarouselPicture(1, two), two[1].local_file);
  // Index 2 lies past the two entries, so the built-in picture is used.
  EXPECT_EQ(start_page::CarouselPicture(2, two), u"img/carousel_2.png");

  // Another run empties the folder first; one picture that is no image (a
  // page served with 200) and one missing file keep every built-in.
  platform::fs::WriteFileAtomic(JoinPath(*folder, u"stale.png"), "x");
  std::vector<CarouselImage> three{{0, Url("/good0.png"), {}}, {0, Url("/page.png"), {}}, {0, Url("/gone.png"), {}}};
  DownloadCarouselImages(three, 77, "com.tide");
  EXPECT_FALSE(platform::fs::Exists(JoinPath(*folder, u"stale.png")));
  EXPECT_EQ(three[0].downloaded, 1);
  EXPECT_EQ(three[1].downloaded, 0);
  EXPECT_EQ(three[2].downloaded, 0);
  EXPECT_FALSE(platform::fs::Exists(three[1].local_file));
  EXPECT_FALSE(platform::fs::Exists(three[1].local_file + u".part"));
  // Entry 0 has its flag at 1, yet it too falls back to the built-in, because one failed entry
  // rejects the whole set; index 3 is past the end. rfind with position 0 returning 0 means that
  // the name starts with the prefix.
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(start_page::CarouselPicture(i, three).rfind(u"img/carousel_", 0), 0u) << i;
  }
}

// A stop ends a picture's download in either transport: here libcurl gives
// up on a server that takes the connection and never answers, and the stop
// comes while the fallback's download waits on it.
TEST_F(Pictures, AStopEndsTheFallbacksDownload) {
  // Held by pointer so that the server can be closed in the middle of the test.
  auto silent = std::make_unique<http_peers::SilentServer>();
  ASSERT_TRUE(silent->ok());
  const std::string url = "http://" + silent->HostPort() + "/slow.png";
  std::stop_source stop;
  // The task captures stop and url by reference, which holds because done.get() below waits for it
  // before they go out of scope.
  auto done = std::async(std::launch::async, [&] {
    // As the window's download thread does.
    web_client::curl::ScopedAbortCheck abort([&stop] { return stop.stop_requested(); });
    // The 200 ms end only the libcurl attempt; the fallback then waits on the silent server until
    // the stop.
    return DownloadPicture(url, u"C:\\slow.png", 200, [&stop] { return stop.stop_requested(); });
  });
  // libcurl's connection, then the fallback's.
  EXPECT_TRUE(silent->WaitForAccepted(2, std::chrono::seconds(60)));
  // Requested only after the wait for a second connection, so that the stop meets the fallback and
  // not libcurl. That wait is an EXPECT, so the stop is still requested if it fails and the task
  // can end.
  stop.request_stop();
  // The outcome and the connection count are taken before the server closes. Closing it would also
  // end the download, and a stop that had no effect would then look like one that worked.
  const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const size_t accepted = silent->accepted();
  // A download the stop did not end fails once the server goes.
  silent.reset();
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(ended) << "the stop did not end the fallback's download";
  EXPECT_EQ(accepted, 2u) << "a stopped download was tried again";
  EXPECT_FALSE(platform::fs::Exists(u"C:\\slow.png"));
}

TEST_F(Pictures, AnAppIdThatIsNoPackageNameNeverBecomesAPath) {
  // Covers parent steps with both kinds of slash, a bare "..", and an empty part between two dots.
  for (const std::string id : {"../../evil", "com.tide/../../x", "com.tide\\..\\x", "..", "com..tide"}) {
    EXPECT_FALSE(CarouselFolder(1, id)) << id;
    std::vector<CarouselImage> one{{0, Url("/good0.png"), {}}};
    DownloadCarouselImages(one, 1, id);
    EXPECT_EQ(one[0].downloaded, 0) << id;
    EXPECT_TRUE(one[0].local_file.empty()) << id;
    EXPECT_FALSE(FetchAppDetail(id).fetched) << id;
  }
  // Neither the picture nor the detail was requested, so the ids were refused before any transfer
  // began.
  EXPECT_TRUE(api_.production().Requests().empty());
  EXPECT_TRUE(CarouselFolder(1, ""));  // no app: the product's own folder
}

TEST_F(Pictures, TheCarouselFolderIsRemovedOnlyInsideTheProductTemporaryFolder) {
  const auto product = JoinPath(GetMakerTempPath(false), u"Nuvarel");
  EXPECT_TRUE(InsideProductTemp(JoinPath(product, u"install-resources\\1_com.tide")));
  EXPECT_FALSE(InsideProductTemp(product));
  // NuvarelOther shares the product folder's leading characters but is a sibling, so a plain
  // prefix comparison would wrongly accept it.
  EXPECT_FALSE(InsideProductTemp(product + u"Other\\x"));
  EXPECT_FALSE(InsideProductTemp(u"C:\\Users"));
}

TEST_F(Pictures, TheSdkEngineInstallFetchesNoDetail) {
  EXPECT_FALSE(FetchAppDetail("com.vuzizeri.install.engine").fetched);
  EXPECT_FALSE(FetchAppDetail("").fetched);
  EXPECT_TRUE(api_.production().Requests().empty());
}

TEST_F(Pictures, TheDetailGivesNameTypeAndLogo) {
  // The reply carries two icon addresses; the logo must come from downloader_icon, the only one of
  // the two that points at the local server.
  api_.production().Script(
      "/pc_wuk_client/dider_get_app_detail",
      ScriptedReply::Body(R"({"code":0,"data":{"apps":{"com.tide":{"app_name":"Tide","downloader_icon":")" +
                          Url("/good0.png") + R"(","icon":"https://i/t.png","game_type":2,"pkg_name":"com.tide"}}}})"));
  // Passes 60000 ms in place of the default limit, so that a busy machine does not fail the test.
  const auto result = FetchAppDetail("com.tide", {}, kPictureRoomMs);
  ASSERT_TRUE(result.fetched);
  EXPECT_EQ(result.display_name, "Tide");
  EXPECT_EQ(result.app_type, 2);
  EXPECT_EQ(result.logo_path, JoinPath(GetProductTempPath(2), u"com.tide.png"));
  EXPECT_TRUE(platform::fs::IsRegularFile(result.logo_path));
  EXPECT_EQ(AppLogoPicture(false, "com.tide", result.logo_path), result.logo_path);
  EXPECT_EQ(AppLogoPicture(false, "com.tide", u""), u"img/sdk_wuk.png");
}

TEST_F(Pictures, ALogoThatIsNoPictureIsDropped) {
  api_.production().Script(
      "/pc_wuk_client/dider_get_app_detail",
      ScriptedReply::Body(R"({"code":0,"data":{"apps":{"com.reef":{"app_name":"Reef","downloader_icon":")" +
                          Url("/page.png") + R"(","icon":"https://i/t.png","game_type":0,"pkg_name":"com.reef"}}}})"));
  // The icon address is served as an HTML page: the transfer works but the decode fails. The
  // detail still counts as fetched, while logo_path stays empty and no file takes the logo's name.
  const auto result = FetchAppDetail("com.reef", {}, kPictureRoomMs);
  EXPECT_TRUE(result.fetched);
  EXPECT_TRUE(result.logo_path.empty());
  EXPECT_FALSE(platform::fs::Exists(JoinPath(GetProductTempPath(2), u"com.reef.png")));
}

}  // namespace
}  // namespace carousel
