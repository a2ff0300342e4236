/*
 * Exercises the stored disc type and the bus type against drives that each test describes itself.
 * A test lays out drives below a ScopedRoot, initialises MultiInst and reads the outcome from the
 * registry or the getters. MultiInst::Init takes effect once per process, so the case tables move
 * the image folder with SetInstallPath. The cached type and the started and closed marks also last
 * for the process, so the tests that call GetVdiImageDiscType each need a process of their own.
 */
#include "common/env/image_disc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

using nlohmann::json;
using testing_support::ScopedRoot;

using testing_support::kProductKey;

// disk, ssd and bus are what the tests vary; the other facts stay the same.
json Drive(int disk, bool ssd, uint32_t bus = 11) {
  return {{"type", "fixed"},           {"file_system", "NTFS"},      {"disk", disk}, {"ssd", ssd}, {"bus_type", bus},
          {"free_bytes", 50ull << 30}, {"total_bytes", 100ull << 30}};
}

// Adding 32 turns a capital letter into its small one, so "D" gets the folder drive_d; C gets none
// here.
void Lay(const ScopedRoot& root, const json& drives) {
  for (const auto& [letter, facts] : drives.items()) {
    if (letter != "C") std::filesystem::create_directories(root.path() / ("drive_" + std::string(1, letter[0] + 32)));
  }
  root.WriteMachineJson({{"drives", drives}});
}

uint64_t StoredType() { return base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"VDIImageDiscType", 99); }

TEST(ImageDisc, UpdateStoresWhetherTheImageDriveIsSolidState) {
  struct {
    json drives;
    std::u16string install;
    uint64_t stored;
  } cases[] = {
      {{{"C", Drive(0, true)}}, u"C:\\Program Files\\Corvane\\Nuvarel", 1},
      {{{"C", Drive(0, false)}}, u"C:\\Program Files\\Corvane\\Nuvarel", 0},
      {{{"C", Drive(0, false)}, {"D", Drive(1, true)}}, u"D:\\Nuvarel", 1},
      {{{"C", Drive(0, false)}, {"D", Drive(1, true)}}, u"d:\\Nuvarel", 1},
      {{{"C", Drive(0, true)}, {"D", Drive(1, false)}}, u"D:\\Nuvarel", 0},
      {{{"C", Drive(0, true)}}, u"\\\\server\\share\\Nuvarel", 0},
  };
  ScopedRoot init_root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  for (const auto& c : cases) {
    ScopedRoot root;
    Lay(root, c.drives);
    // The image folder lies below the install path and shares its root. D: matches the letter D in
    // either case, while the share's root name starts with a backslash, which is no drive letter
    // and gives 0.
    MultiInst::GetInstance().SetInstallPath(c.install);
    UpdateVdiImageDiscType();
    EXPECT_EQ(StoredType(), c.stored) << c.drives.dump() << " " << std::string(c.install.begin(), c.install.end());
  }
}

TEST(ImageDisc, CachedOnceStoredAndAThreadStartFailureDoesNotEscape) {
  ScopedRoot root;
  Lay(root, {{"C", Drive(0, true)}});
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");

  int attempts = 0;
  auto failing = [&](std::function<void()>) {
    ++attempts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EQ(GetVdiImageDiscType(failing), -1);
  EXPECT_EQ(GetVdiImageDiscType(failing), -1);
  EXPECT_EQ(attempts, 2);  // a failed start is tried again
  EXPECT_EQ(StoredType(), 99u);

  std::function<void()> pending;
  // Keeps the work instead of running it, so the test decides when the value appears.
  auto capturing = [&](std::function<void()> fn) {
    ++attempts;
    pending = std::move(fn);
  };
  EXPECT_EQ(GetVdiImageDiscType(capturing), -1);  // nothing stored yet
  ASSERT_TRUE(pending);
  pending();  // the update thread's work
  EXPECT_EQ(GetVdiImageDiscType(capturing), 1);
  EXPECT_EQ(attempts, 3);  // started once only

  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"VDIImageDiscType", 0));
  // The registry now says 0, but the 1 read before is answered without looking there.
  EXPECT_EQ(GetVdiImageDiscType(failing), 1);  // kept for the process
  EXPECT_EQ(attempts, 3);
}

TEST(ImageDisc, DetachedUpdateStoresTheValue) {
  ScopedRoot root;
  Lay(root, {{"C", Drive(0, false)}});
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  int32_t type = GetVdiImageDiscType();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The default starter runs a real thread, so the value appears at some later moment; the
  // deadline turns a lost update into a failure instead of an endless loop.
  while (type == -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    type = GetVdiImageDiscType();
  }
  EXPECT_EQ(type, 0);
  JoinImageDiscUpdate();  // as the program's shutdown does
}

// After the shutdown's join a late report starts no thread (nothing would
// wait for it while the process ends) and reads what an earlier run stored.
TEST(ImageDisc, NoUpdateStartsAfterTheShutdownJoin) {
  ScopedRoot root;
  Lay(root, {{"C", Drive(0, true)}});
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"VDIImageDiscType", 0));

  JoinImageDiscUpdate();
  int attempts = 0;
  auto counting = [&](std::function<void()>) { ++attempts; };
  EXPECT_EQ(GetVdiImageDiscType(counting), 0);
  EXPECT_EQ(attempts, 0);
}

TEST(ImageDisc, BusTypeOfTheImageDrive) {
  ScopedRoot init_root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  struct {
    std::u16string install;
    uint32_t bus;
  } cases[] = {
      {u"D:\\Nuvarel", 17},
      {u"C:\\Nuvarel", 7},
      {u"\\\\server\\share\\Nuvarel", 0},
      {u"Q:\\Nuvarel", 0},
  };
  // Each call replaces the bus type kept from the case before. After C: has given 7, the share
  // must bring it back to 0, as its root name is no drive; Q: gives 0 because no such drive is
  // described.
  for (const auto& c : cases) {
    ScopedRoot root;
    Lay(root, {{"C", Drive(0, false, 7)}, {"D", Drive(1, true, 17)}});
    MultiInst::GetInstance().SetInstallPath(c.install);
    CacheImageDiskBusType();
    EXPECT_EQ(ImageDiskBusType(), c.bus) << std::string(c.install.begin(), c.install.end());
  }
}

}  // namespace
