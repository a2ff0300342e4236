#include "teemo/slice_manager.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "testing/scoped_root.h"

namespace teemo {
namespace {

using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

std::string ReadPrefix(const std::filesystem::path& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

constexpr char kUrl[] = "http://127.0.0.1:1/files/engine.7z";
constexpr char kEngineTarget[] = "C:\\dl\\engine.7z";

class SliceManagerTest : public ::testing::Test {
 protected:
  SliceManagerTest() {
    options_.url = kUrl;
    options_.target_file_path = kEngineTarget;
  }
  std::filesystem::path Host(const std::string& name) const { return root_.drive_c() / "dl" / name; }
  std::shared_ptr<SliceManager> Fresh(int64_t size, bool ranges = true, const std::string& redirect = "") {
    auto m = std::make_shared<SliceManager>(&options_, redirect);
    m->setFileSize(size);
    EXPECT_EQ(m->makeSlices(ranges), SUCCESSED);
    return m;
  }
  // Saves `bytes` of a slice by writing them straight through.
  static void Save(Slice& slice, int64_t bytes) {
    const std::string data(static_cast<size_t>(bytes), 's');
    ASSERT_TRUE(slice.onNewData(data.data(), bytes));
  }

  ScopedRoot root_;
  Options options_;
};

TEST_F(SliceManagerTest, PlanAtTheSingleSliceBoundary) {
  struct Case {
    int64_t size;
    bool ranges;
    std::vector<std::pair<int64_t, int64_t>> slices;  // begin, end
  } cases[] = {
      {15728640, true, {{0, 15728639}}},
      {15728641, true, {{0, 10485759}, {10485760, 15728640}}},
      {26214400, true, {{0, 10485759}, {10485760, 20971519}, {20971520, 26214399}}},
      {20971520, true, {{0, 10485759}, {10485760, 20971519}}},
      {1, true, {{0, 0}}},
      {15728641, false, {{0, -1}}},
      {-1, true, {{0, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.ranges ? " with ranges" : " without ranges"));
    auto m = Fresh(c.size, c.ranges);
    ASSERT_EQ(m->slices().size(), c.slices.size());
    for (size_t i = 0; i < c.slices.size(); ++i) {
      const Slice& s = *m->slices()[i];
      EXPECT_EQ(s.begin(), c.slices[i].first);
      EXPECT_EQ(s.end(), c.slices[i].second);
      EXPECT_EQ(s.index(), c.slices[i].second == -1 ? 0 : static_cast<int>(i) + 1);
      EXPECT_EQ(s.capacity(), 0);
      EXPECT_EQ(s.status(), SliceStatus::Unfetched);
    }
    // The temporary file is made at its final size (0 while unknown).
    EXPECT_EQ(std::filesystem::file_size(Host("engine.7z.teemo")),
              static_cast<uintmax_t>(std::max<int64_t>(c.size, 0)));
    EXPECT_EQ(m->tmpFilePath(), std::string(kEngineTarget) + ".teemo");
    EXPECT_EQ(m->indexFilePath(), std::string(kEngineTarget) + ".efdindex");
    m->clearSlices();
  }
}

TEST_F(SliceManagerTest, IndexIsWrittenInItsExactFormatAndResumes) {
  auto m = Fresh(26214400, true, "http://127.0.0.1:1/cdn/engine.7z");
  m->setContentMd5("abc==");
  Save(*m->slices()[0], 10485760);  // complete
  Save(*m->slices()[1], 1000);
  ASSERT_TRUE(m->updateIndexFile());
  const std::string raw = ReadHostFile(Host("engine.7z.efdindex"));
  ASSERT_GT(raw.size(), kIndexMagicSize);
  EXPECT_EQ(raw.substr(0, 29), "TEEMO:EASY-FILE-DOWNLOAD(2.0)");
  const auto json = nlohmann::json::parse(raw.substr(29));
  const int64_t time = json.at("update_time").get<int64_t>();
  const std::string expected =
      "{\"content_md5\":\"abc==\",\"file_size\":26214400,"
      "\"redirect_url\":\"http://127.0.0.1:1/cdn/engine.7z\",\"slices\":["
      "{\"begin\":0,\"capacity\":10485760,\"end\":10485759,\"index\":1},"
      "{\"begin\":10485760,\"capacity\":1000,\"end\":20971519,\"index\":2},"
      "{\"begin\":20971520,\"capacity\":0,\"end\":26214399,\"index\":3}],"
      "\"target_tmp_file_path\":\"C:\\\\dl\\\\engine.7z.teemo\",\"update_time\":" +
      std::to_string(time) + ",\"url\":\"http://127.0.0.1:1/files/engine.7z\"}";
  EXPECT_EQ(raw.substr(29), expected);
  m->clearSlices();
  m->releaseTargetFile();

  auto again = std::make_shared<SliceManager>(&options_, "http://127.0.0.1:1/cdn/engine.7z");
  ASSERT_EQ(again->loadExistSlice(26214400, "abc=="), SUCCESSED);
  ASSERT_EQ(again->slices().size(), 3u);
  EXPECT_EQ(again->fileSize(), 26214400);
  EXPECT_EQ(again->slices()[0]->status(), SliceStatus::Completed);
  EXPECT_EQ(again->slices()[1]->status(), SliceStatus::Unfetched);
  EXPECT_EQ(again->slices()[1]->capacity(), 1000);
  EXPECT_EQ(again->totalDownloaded(), 10485760 + 1000);
  ASSERT_NE(again->targetFile(), nullptr);
  EXPECT_TRUE(again->targetFile()->isOpen());
  again->clearSlices();
}

// Each case edits a valid index (or its temporary file); none may be used.
TEST_F(SliceManagerTest, IndexFixturesThatMustNotResume) {
  const int64_t size = 20971520;
  const std::string other_file = "C:\\dl\\other.bin";
  struct Case {
    const char* name;
    std::function<void(std::string& magic, nlohmann::json& body)> edit;
    Result expected;
  } cases[] = {
      {"magic", [](std::string& magic, nlohmann::json&) { magic[0] = 'X'; }, INVALID_INDEX_FORMAT},
      {"short file",
       [](std::string& magic, nlohmann::json& body) {
         magic.resize(10);
         body = nullptr;
       },
       INVALID_INDEX_FORMAT},
      {"not json", [](std::string&, nlohmann::json& body) { body = "{broken"; }, INVALID_INDEX_FORMAT},
      {"missing url", [](std::string&, nlohmann::json& body) { body.erase("url"); }, INVALID_INDEX_FORMAT},
      {"missing file_size", [](std::string&, nlohmann::json& body) { body.erase("file_size"); }, INVALID_INDEX_FORMAT},
      {"file_size as text", [](std::string&, nlohmann::json& body) { body["file_size"] = "20971520"; },
       INVALID_INDEX_FORMAT},
      {"other url", [](std::string&, nlohmann::json& body) { body["url"] = "http://127.0.0.1:1/files/engine.7Z"; },
       URL_DIFFERENT},
      {"other redirect", [](std::string&, nlohmann::json& body) { body["redirect_url"] = "http://x/"; },
       REDIRECT_URL_DIFFERENT},
      {"other size", [](std::string&, nlohmann::json& body) { body["file_size"] = 20971521; }, TMP_FILE_EXPIRED},
      {"other temp file", [&](std::string&, nlohmann::json& body) { body["target_tmp_file_path"] = other_file; },
       INVALID_INDEX_FORMAT},
      {"empty temp file name", [](std::string&, nlohmann::json& body) { body["target_tmp_file_path"] = ""; },
       TMP_FILE_CANNOT_RW},
      {"empty slice list", [](std::string&, nlohmann::json& body) { body["slices"] = nlohmann::json::array(); },
       INVALID_INDEX_FORMAT},
      {"no slice list", [](std::string&, nlohmann::json& body) { body.erase("slices"); }, INVALID_INDEX_FORMAT},
      {"slice without capacity", [](std::string&, nlohmann::json& body) { body["slices"][0].erase("capacity"); },
       INVALID_INDEX_FORMAT},
      {"gap between slices", [](std::string&, nlohmann::json& body) { body["slices"][1]["begin"] = 10485761; },
       INVALID_INDEX_FORMAT},
      {"slice past the end", [](std::string&, nlohmann::json& body) { body["slices"][1]["end"] = 20971520; },
       INVALID_INDEX_FORMAT},
      {"capacity above the slice", [](std::string&, nlohmann::json& body) { body["slices"][0]["capacity"] = 10485761; },
       INVALID_INDEX_FORMAT},
      {"negative capacity", [](std::string&, nlohmann::json& body) { body["slices"][0]["capacity"] = -1; },
       INVALID_INDEX_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Fresh(size);
    Save(*m->slices()[0], 5000);
    ASSERT_TRUE(m->updateIndexFile());
    m->clearSlices();
    m->releaseTargetFile();
    // A file that an edited index may point at: right size, readable and
    // writable, and it must stay as it is.
    WriteHostFile(Host("other.bin"), "other");
    std::filesystem::resize_file(Host("other.bin"), static_cast<uintmax_t>(size));

    const std::string raw = ReadHostFile(Host("engine.7z.efdindex"));
    std::string magic = raw.substr(0, 29);
    nlohmann::json body = nlohmann::json::parse(raw.substr(29));
    c.edit(magic, body);
    std::string text = magic;
    if (body.is_string())
      text += body.get<std::string>();
    else if (!body.is_null())
      text += body.dump();
    WriteHostFile(Host("engine.7z.efdindex"), text);

    auto loader = std::make_shared<SliceManager>(&options_, "");
    EXPECT_EQ(loader->loadExistSlice(size, ""), c.expected);
    EXPECT_TRUE(loader->slices().empty());
    EXPECT_EQ(loader->targetFile(), nullptr);
    // A fresh plan restarts from the first byte in the target's own file.
    loader->setFileSize(size);
    ASSERT_EQ(loader->makeSlices(true), SUCCESSED);
    EXPECT_EQ(loader->targetFile()->path(), std::string(kEngineTarget) + ".teemo");
    EXPECT_EQ(loader->totalDownloaded(), 0);
    loader->clearSlices();
    EXPECT_EQ(ReadPrefix(Host("other.bin"), 5), "other");
    EXPECT_EQ(std::filesystem::file_size(Host("other.bin")), static_cast<uintmax_t>(size));
  }
}

TEST_F(SliceManagerTest, IndexChecksAgainstTheTemporaryFile) {
  auto m = Fresh(1000);
  ASSERT_TRUE(m->updateIndexFile());
  m->clearSlices();
  m->releaseTargetFile();
  auto loader = [&] { return std::make_shared<SliceManager>(&options_, ""); };
  // No index at all.
  options_.target_file_path = "C:\\dl\\none.7z";
  EXPECT_EQ(loader()->loadExistSlice(1000, ""), OPEN_INDEX_FILE_FAILED);
  options_.target_file_path = kEngineTarget;
  // The temporary file changed size.
  std::filesystem::resize_file(Host("engine.7z.teemo"), 999);
  EXPECT_EQ(loader()->loadExistSlice(1000, ""), TMP_FILE_SIZE_ERROR);
  // The temporary file is gone.
  std::filesystem::remove(Host("engine.7z.teemo"));
  EXPECT_EQ(loader()->loadExistSlice(1000, ""), TMP_FILE_CANNOT_RW);
  // An unknown size never resumes: the file is 0 bytes, not -1.
  auto unknown = Fresh(-1);
  ASSERT_TRUE(unknown->updateIndexFile());
  unknown->clearSlices();
  unknown->releaseTargetFile();
  EXPECT_EQ(loader()->loadExistSlice(-1, ""), TMP_FILE_SIZE_ERROR);
}

// A fresh plan takes the temporary file over. The index of the download it
// replaced must not be usable afterwards: a later run of that download
// would count bytes that the fresh plan has overwritten in the meantime.
TEST_F(SliceManagerTest, FreshPlanRetiresTheIndexOfTheFileItTakesOver) {
  auto first = Fresh(1000);
  Save(*first->slices()[0], 1000);
  ASSERT_TRUE(first->updateIndexFile());
  first->clearSlices();
  first->releaseTargetFile();

  // The same target from another address: planned afresh, and the process
  // ends before this run writes an index of its own.
  options_.url = "http://127.0.0.1:1/mirror/engine.7z";
  auto other = std::make_shared<SliceManager>(&options_, "");
  EXPECT_EQ(other->loadExistSlice(1000, ""), URL_DIFFERENT);
  other->setFileSize(1000);
  ASSERT_EQ(other->makeSlices(true), SUCCESSED);
  ASSERT_EQ(other->targetFile()->write(0, "other", 5), 5);
  other->clearSlices();
  other->releaseTargetFile();

  options_.url = kUrl;
  auto again = std::make_shared<SliceManager>(&options_, "");
  EXPECT_NE(again->loadExistSlice(1000, ""), SUCCESSED);
  EXPECT_EQ(again->totalDownloaded(), 0);
  again->clearSlices();
}

// A temporary file or an index that another user may change, found in a
// shared sticky folder (outside the root, as /tmp is: below the root a run
// as root makes and enters no folder others may write), is never resumed:
// root's download would go on in that user's file and hand it over as its
// result. Each is set aside, untouched, and the fresh plan writes a file of
// the run's user's alone.
TEST_F(SliceManagerTest, AnotherUsersTemporaryFileOrIndexIsNeverResumed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;  // nobody
  const struct {
    const char* name;
    const char* file;  // the entry made another's
    uid_t owner;
    mode_t mode;
  } kCases[] = {
      {"the user's temporary file, anyone may write", "engine.7z.teemo", kUser, 0666},
      {"the user's temporary file, its own", "engine.7z.teemo", kUser, 0644},
      {"root's temporary file, anyone may write", "engine.7z.teemo", 0, 0666},
      {"the user's index", "engine.7z.efdindex", kUser, 0644},
  };
  std::string shared_folder = "/tmp/nuvarel-shared-XXXXXX";
  ASSERT_NE(::mkdtemp(shared_folder.data()), nullptr);
  const std::filesystem::path shared(shared_folder);
  const auto At = [&](const std::string& name) { return shared / name; };
  std::string target = "Z:" + shared_folder + "/engine.7z";
  std::replace(target.begin(), target.end(), '/', '\\');
  options_.target_file_path = target;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    auto first = Fresh(1000);
    Save(*first->slices()[0], 500);
    ASSERT_TRUE(first->updateIndexFile());
    first->clearSlices();
    first->releaseTargetFile();
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::filesystem::path others = At(c.file);
    ASSERT_EQ(::chown(others.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(others.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(others.c_str(), &before), 0);
    const std::string content = ReadHostFile(others);

    auto again = std::make_shared<SliceManager>(&options_, "");
    EXPECT_NE(again->loadExistSlice(1000, ""), SUCCESSED);
    EXPECT_EQ(again->totalDownloaded(), 0);
    again->setFileSize(1000);
    ASSERT_EQ(again->makeSlices(true), SUCCESSED);
    ASSERT_EQ(again->targetFile()->write(0, "fresh", 5), 5);
    again->clearSlices();
    again->releaseTargetFile();
    // The temporary file now is root's alone, a file of its own.
    const std::filesystem::path temporary = At("engine.7z.teemo");
    struct stat now {};
    ASSERT_EQ(::lstat(temporary.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(now.st_mode & 07777, 0644u);
    EXPECT_NE(now.st_ino, before.st_ino);
    // What the user left is kept aside as it was.
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_ino == before.st_ino) {
        kept = entry.path().filename().string().starts_with(std::string(c.file) + ".corrupt-") &&
               ReadHostFile(entry.path()) == content;
      }
    }
    EXPECT_TRUE(kept);
    for (const auto& entry : std::filesystem::directory_iterator(shared)) std::filesystem::remove_all(entry.path());
  }
  std::filesystem::remove_all(shared);
}

// Under any umask the downloader makes its files with the modes it sets, so
// that the next run finds them its own and resumes, not downloads again.
TEST_F(SliceManagerTest, ItsOwnFilesResumeUnderAnyUmask) {
  for (const mode_t mask : {mode_t{002}, mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const mode_t was = ::umask(mask);
    auto first = Fresh(1000);
    Save(*first->slices()[0], 500);
    const bool written = first->updateIndexFile();
    first->clearSlices();
    first->releaseTargetFile();
    auto again = std::make_shared<SliceManager>(&options_, "");
    const Result resumed = again->loadExistSlice(1000, "");
    ::umask(was);
    ASSERT_TRUE(written);
    EXPECT_EQ(resumed, SUCCESSED);
    EXPECT_EQ(again->totalDownloaded(), 500);
    again->clearSlices();
    again->releaseTargetFile();
    std::filesystem::remove_all(Host(""));
  }
}

// The index never counts bytes that could not be made durable.
TEST_F(SliceManagerTest, NoIndexWhenTheDataCannotBeSynced) {
  auto m = Fresh(1000);
  Save(*m->slices()[0], 500);
  m->targetFile()->close();
  EXPECT_FALSE(m->updateIndexFile());
  EXPECT_FALSE(std::filesystem::exists(Host("engine.7z.efdindex")));
  m->clearSlices();
}

TEST_F(SliceManagerTest, ExpiredIndexIsNotUsed) {
  auto m = Fresh(1000);
  ASSERT_TRUE(m->updateIndexFile());
  m->clearSlices();
  m->releaseTargetFile();
  const std::string raw = ReadHostFile(Host("engine.7z.efdindex"));
  auto body = nlohmann::json::parse(raw.substr(29));
  body["update_time"] = body["update_time"].get<int64_t>() - 3600;
  WriteHostFile(Host("engine.7z.efdindex"), raw.substr(0, 29) + body.dump());
  options_.tmp_file_expired_time = 60;
  EXPECT_EQ(std::make_shared<SliceManager>(&options_, "")->loadExistSlice(1000, ""), TMP_FILE_EXPIRED);
  options_.tmp_file_expired_time = -1;
  auto loader = std::make_shared<SliceManager>(&options_, "");
  EXPECT_EQ(loader->loadExistSlice(1000, ""), SUCCESSED);
  loader->clearSlices();
}

// The content identity of the run that saved the bytes against the one of
// the run that finds them. An index written before identities were kept
// (no "content_id"), or a run that has none, goes by the other rules.
TEST_F(SliceManagerTest, IndexOfAnotherContentIdentityIsNotResumed) {
  struct Case {
    const char* name;
    const char* saved_by;  // the identity of the run that wrote the index
    std::function<void(nlohmann::json& body)> edit;
    const char* found_by;  // the identity of the run that finds it
    Result expected;
  } cases[] = {
      {"same identity", "0F343B0931126A20F133D67C2B018A3B", nullptr, "0F343B0931126A20F133D67C2B018A3B", SUCCESSED},
      {"another identity", "0F343B0931126A20F133D67C2B018A3B", nullptr, "6A1D7B8F0C2E4F3A9B5D1E7C3A8F2B4D",
       TMP_FILE_EXPIRED},
      {"an index from before identities", "", nullptr, "6A1D7B8F0C2E4F3A9B5D1E7C3A8F2B4D", SUCCESSED},
      {"a run without one", "0F343B0931126A20F133D67C2B018A3B", nullptr, "", SUCCESSED},
      {"an empty identity in the index", "x", [](nlohmann::json& body) { body["content_id"] = ""; }, "y", SUCCESSED},
      {"an identity that is no text", "x", [](nlohmann::json& body) { body["content_id"] = 7; }, "x",
       INVALID_INDEX_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.content_id = c.saved_by;
    auto m = Fresh(1000);
    Save(*m->slices()[0], 400);
    ASSERT_TRUE(m->updateIndexFile());
    m->clearSlices();
    m->releaseTargetFile();
    const std::string raw = ReadHostFile(Host("engine.7z.efdindex"));
    nlohmann::json body = nlohmann::json::parse(raw.substr(29));
    // Written only when the run had one.
    EXPECT_EQ(body.contains("content_id"), *c.saved_by != '\0');
    if (c.edit) {
      c.edit(body);
      WriteHostFile(Host("engine.7z.efdindex"), raw.substr(0, 29) + body.dump());
    }

    options_.content_id = c.found_by;
    auto loader = std::make_shared<SliceManager>(&options_, "");
    EXPECT_EQ(loader->loadExistSlice(1000, ""), c.expected);
    EXPECT_EQ(loader->totalDownloaded(), c.expected == SUCCESSED ? 400 : 0);
    loader->clearSlices();
    loader->releaseTargetFile();
  }
}

// A writer of the index killed between its temporary sibling and the
// rename leaves "<index>.tmp<number>"; opening the index removes them, and
// so does removing it at the end of the download. Other names stay.
TEST_F(SliceManagerTest, LeftoversOfKilledIndexWritersAreRemoved) {
  const std::vector<std::string> leftovers = {"engine.7z.efdindex.tmp1", "engine.7z.efdindex.tmp4093387712"};
  const std::vector<std::string> others = {"engine.7z.efdindex.tmp", "engine.7z.efdindex.tmpx1",
                                           "other.7z.efdindex.tmp12", "engine.7z.teemo.tmp12"};
  auto plant = [&] {
    for (const auto& name : leftovers) WriteHostFile(Host(name), "TEEMO:EASY-FILE-DOWNLOAD(2.0){");
    for (const auto& name : others) WriteHostFile(Host(name), "kept");
  };
  auto check = [&] {
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(Host(name))) << name;
    for (const auto& name : others) EXPECT_EQ(ReadHostFile(Host(name)), "kept") << name;
  };
  {
    SCOPED_TRACE("opening the index");
    auto m = Fresh(1000);
    Save(*m->slices()[0], 400);
    ASSERT_TRUE(m->updateIndexFile());
    m->clearSlices();
    m->releaseTargetFile();
    plant();
    auto loader = std::make_shared<SliceManager>(&options_, "");
    EXPECT_EQ(loader->loadExistSlice(1000, ""), SUCCESSED);
    check();
    loader->clearSlices();
    loader->releaseTargetFile();
  }
  {
    SCOPED_TRACE("no index to open");
    std::filesystem::remove(Host("engine.7z.efdindex"));
    plant();
    auto loader = std::make_shared<SliceManager>(&options_, "");
    EXPECT_EQ(loader->loadExistSlice(1000, ""), OPEN_INDEX_FILE_FAILED);
    check();
  }
  {
    SCOPED_TRACE("the finished download removes its index");
    auto m = Fresh(1000);
    Save(*m->slices()[0], 1000);
    plant();
    EXPECT_EQ(m->finish(true, nullptr), SUCCESSED);
    EXPECT_FALSE(std::filesystem::exists(Host("engine.7z.efdindex")));
    check();
    m->clearSlices();
  }
}

TEST_F(SliceManagerTest, CompletionCheckAndFinish) {
  // Incomplete: the run keeps the temporary file and rewrites the index.
  auto m = Fresh(20971520);
  Save(*m->slices()[0], 10485760);
  EXPECT_EQ(m->checkAllSliceCompleted(false), SLICE_DOWNLOAD_FAILED);
  EXPECT_EQ(m->finish(true, nullptr), SLICE_DOWNLOAD_FAILED);
  EXPECT_TRUE(std::filesystem::exists(Host("engine.7z.teemo")));
  EXPECT_FALSE(std::filesystem::exists(Host("engine.7z")));
  auto index = nlohmann::json::parse(ReadHostFile(Host("engine.7z.efdindex")).substr(29));
  EXPECT_EQ(index["slices"][0]["capacity"], 10485760);
  EXPECT_EQ(index["slices"][1]["capacity"], 0);
  m->clearSlices();
  m->releaseTargetFile();

  // Resumed with everything saved: the file is renamed, the index deleted.
  auto resumed = std::make_shared<SliceManager>(&options_, "");
  ASSERT_EQ(resumed->loadExistSlice(20971520, ""), SUCCESSED);
  Save(*resumed->slices()[1], 10485760);
  EXPECT_EQ(resumed->checkAllSliceCompleted(false), SUCCESSED);
  WriteHostFile(Host("engine.7z"), "an older target");
  EXPECT_EQ(resumed->finish(false, nullptr), SUCCESSED);
  EXPECT_EQ(std::filesystem::file_size(Host("engine.7z")), 20971520u);
  EXPECT_FALSE(std::filesystem::exists(Host("engine.7z.teemo")));
  EXPECT_FALSE(std::filesystem::exists(Host("engine.7z.efdindex")));
  resumed->clearSlices();

  // Unknown size: never confirmed.
  auto unknown = Fresh(-1);
  Save(*unknown->slices()[0], 10);
  EXPECT_EQ(unknown->finish(true, nullptr), NOT_CLEARLY_RESULT);
  unknown->clearSlices();
}

TEST_F(SliceManagerTest, DigestStepOfTheCompletionCheck) {
  struct Case {
    int hash_type;
    std::string hash_value;
    Result expected;
  } cases[] = {
      {MD5, "", SUCCESSED},                                  // nothing asked: no digest
      {MD5, "0F343B0931126A20F133D67C2B018A3B", SUCCESSED},  // 1024 zero bytes, case ignored
      {MD5, "00000000000000000000000000000000", HASH_VERIFY_NOT_PASS},
      {CRC32, "efb5af2e", SUCCESSED},
      {SHA256, "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef", SUCCESSED},
      {7, "whatever", CALCULATE_HASH_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash_value);
    options_.hash_type = c.hash_type;
    options_.hash_value = c.hash_value;
    options_.stop_event->reset();
    auto m = Fresh(1024);
    m->slices()[0]->onNewData(std::string(1024, '\0').data(), 1024);
    EXPECT_EQ(m->checkAllSliceCompleted(true), c.expected);
    EXPECT_EQ(m->checkAllSliceCompleted(false), SUCCESSED);
    m->clearSlices();
  }
}

// Buffers of ended slices serve the next slices of the run (the smallest
// one large enough), as long as the kept ones stay within the disk cache.
TEST_F(SliceManagerTest, BuffersOfEndedSlicesAreReused) {
  options_.disk_cache_size = 10 << 20;
  auto m = std::make_shared<SliceManager>(&options_, "");
  int64_t capacity = -1;
  EXPECT_EQ(m->takeBuffer(0, &capacity), nullptr);
  EXPECT_EQ(capacity, 0);
  auto big = m->takeBuffer(4 << 20, &capacity);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(capacity, 4 << 20);
  auto small = m->takeBuffer(1 << 20, &capacity);
  ASSERT_NE(small, nullptr);
  const char* big_block = big.get();
  const char* small_block = small.get();
  m->returnBuffer(std::move(big), 4 << 20);
  m->returnBuffer(std::move(small), 1 << 20);
  // The smallest that fits; a larger request gets a new block.
  auto taken = m->takeBuffer(1000, &capacity);
  EXPECT_EQ(taken.get(), small_block);
  EXPECT_EQ(capacity, 1 << 20);
  auto larger = m->takeBuffer(5 << 20, &capacity);
  ASSERT_NE(larger, nullptr);
  EXPECT_NE(larger.get(), big_block);
  EXPECT_EQ(capacity, 5 << 20);
  taken = m->takeBuffer(2 << 20, &capacity);
  EXPECT_EQ(taken.get(), big_block);
  EXPECT_EQ(capacity, 4 << 20);
  // 4 + 5 MiB are kept; 2 MiB more would pass the 10 MiB cache and are
  // freed, so the smallest kept block is the 4 MiB one.
  m->returnBuffer(std::move(taken), 4 << 20);
  m->returnBuffer(std::move(larger), 5 << 20);
  m->returnBuffer(AllocateSliceBuffer(2 << 20), 2 << 20);
  taken = m->takeBuffer(1, &capacity);
  EXPECT_EQ(taken.get(), big_block);
  EXPECT_EQ(capacity, 4 << 20);
}

// A freed buffer gives its pages back to the system, also after the
// allocator has been asked for and given back blocks of that size (after
// which malloc would keep them in its heaps, so that a run's peak memory
// depended on which threads had freed what).
TEST_F(SliceManagerTest, FreedBuffersLeaveTheProcess) {
  for (int i = 0; i < 2; ++i) delete[] new char[8 << 20];
  options_.disk_cache_size = 1 << 20;  // nothing of 4 MiB is kept
  auto m = std::make_shared<SliceManager>(&options_, "");
  int64_t capacity = 0;
  SliceBuffer buffer = m->takeBuffer(4 << 20, &capacity);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(capacity, 4 << 20);
  std::memset(buffer.get(), 1, 4 << 20);
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  const uintptr_t first =
      reinterpret_cast<uintptr_t>(buffer.get()) / static_cast<uintptr_t>(page) * static_cast<uintptr_t>(page);
  const size_t length = static_cast<size_t>(4 << 20) - static_cast<size_t>(page);
  std::vector<unsigned char> resident(length / static_cast<size_t>(page) + 1);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(first + static_cast<uintptr_t>(page)), length, resident.data()), 0);
  m->returnBuffer(std::move(buffer), 4 << 20);
  errno = 0;
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(first + static_cast<uintptr_t>(page)), length, resident.data()), -1);
  EXPECT_EQ(errno, ENOMEM);  // no longer mapped
}

}  // namespace
}  // namespace teemo
