#include "teemo/options.h"

#include <thread>

#include <gtest/gtest.h>

namespace teemo {
namespace {

TEST(OptionsTest, DefaultsAreTheDownloadersSettings) {
  Options o;
  EXPECT_TRUE(o.redirect_url_check);
  EXPECT_FALSE(o.content_md5_check);
  EXPECT_TRUE(o.use_head_method);
  EXPECT_EQ(o.thread_num, 1);
  EXPECT_EQ(o.disk_cache_size, 20971520);
  EXPECT_EQ(o.max_speed, -1);
  EXPECT_EQ(o.min_speed, -1);
  EXPECT_EQ(o.tmp_file_expired_time, -1);
  EXPECT_EQ(o.fetch_file_info_retry, 1);
  EXPECT_EQ(o.network_conn_timeout, 3000);
  EXPECT_EQ(o.slice_max_failed_times, 3);
  EXPECT_EQ(o.hash_type, MD5);
  EXPECT_TRUE(o.hash_value.empty());
  ASSERT_NE(o.stop_event, nullptr);
  EXPECT_TRUE(o.stop_event->isSet());
  EXPECT_EQ(o.user_stop_event, nullptr);
  EXPECT_EQ(o.uncompleted_slice_save_policy, 0);
}

TEST(OptionsTest, ResultCodesKeepTheirNumbers) {
  EXPECT_EQ(SUCCESSED, 0);
  EXPECT_EQ(CANCELED, 12);
  EXPECT_EQ(CREATE_TARGET_FILE_FAILED, 20);
  EXPECT_EQ(SLICE_DOWNLOAD_FAILED, 28);
  EXPECT_EQ(NOT_CLEARLY_RESULT, 33);
  EXPECT_STREQ(GetResultString(FETCH_FILE_INFO_FAILED), "FETCH_FILE_INFO_FAILED");
}

TEST(EventTest, WaitReturnsTheFlag) {
  Event event(false);
  EXPECT_FALSE(event.wait(0));
  EXPECT_FALSE(event.wait(5));
  std::thread setter([&] { event.set(); });
  EXPECT_TRUE(event.wait(-1));  // woken by the other thread
  setter.join();
  EXPECT_TRUE(event.wait(100000));  // already set: at once
  event.reset();
  EXPECT_FALSE(event.isSet());
}

}  // namespace
}  // namespace teemo
