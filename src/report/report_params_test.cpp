// The report parameters of the installer: the static ones and the SDK
// configuration, every per-event getter with the default of an empty source,
// the sources that change them, the shared-screen cache, the instruction-set
// code and the screen texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/image_disc.h"
#include "common/env/multi_inst.h"
#include "common/probes/opengl_demo.h"
#include "common/probes/wifi_helper.h"
#include "platform/desktop/display.h"
#include "platform/store/registry.h"
#include "platform/system/sysinfo.h"
#include "src/report/shared_screen.h"
#include "src/report/static_params.h"
#include "src/report/volatile_params.h"
#include "testing/fake_wlan.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/xvfb.h"

namespace {

using testing_support::ScopedRoot;

using testing_support::kClientKey;
using testing_support::kProductKey;

// Writes the bytes unchanged under the given type, so a case can store a value of a type the
// reader does not accept. A failed ASSERT leaves only this helper: the test is marked failed, but
// its caller runs on.
void SetRaw(platform::registry::Root root, const std::u16string& key, std::u16string_view name, uint32_t type,
            std::string_view data) {
  platform::registry::Key k;
  ASSERT_EQ(platform::registry::CreateKey(root, key, platform::registry::KEY_ALL_ACCESS, &k), 0);
  ASSERT_EQ(k.SetValue(name, type, data), 0);
}

// The process's Wi-Fi record as it is at start: the next read of "wifi" asks
// the WLAN service.
void ForgetWifi() {
  WifiInfo& info = WifiInfo::GetInstance();
  // The record is one per process and outlives a test, so a name read earlier would still be
  // there. The fields are reset together under the record's own mutex, so no reader sees a
  // half-cleared record.
  std::lock_guard lock(info.mutex);
  info.Close();
  info.ssid.clear();
  info.last_refresh = 0;
}

// Gives each test its own registry and machine files. gtest builds a new fixture per test, so
// root_ exists before SetUp and is destroyed only after TearDown has returned.
class ReportParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument 1 overwrites values the developer's session already has, so that paths
    // derived from these variables stay inside the temporary root.
    setenv("XDG_DATA_HOME", (root_.path() / "xdg").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root_.path().c_str(), 1);
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\NuvarelInstaller.exe");
  }
  // The image disk's kind and the OpenGL check are worked out on threads
  // that read this root.
  void TearDown() override {
    // Both calls have to happen here and not later: root_ goes away with the fixture right after
    // TearDown, while such a thread could still be reading it.
    JoinImageDiscUpdate();
    StopOpenglDemo();
  }

  // Fills a new getter map on each call, so whatever survives between two reads lives in the
  // process-wide caches behind the getters. An unknown key gives a marker text that fails the
  // comparison instead of dereferencing end().
  std::string Read(const std::string& key) {
    Farsel::ParamGetterMap getters;
    param::InitVolatileParams(getters);
    const auto it = getters.find(key);
    if (it == getters.end()) return "<no getter>";
    return it->second();
  }

  ScopedRoot root_;
};

TEST_F(ReportParamsTest, EveryGetterWithAnEmptySource) {
  // A runtime without a screen still counts as the current one, so the screen keys give their
  // defaults. With no runtime at all they would fall through to the X display of the test machine.
  platform::ui::HeadlessRuntime no_screen(std::nullopt);
  testing_support::FakeWlan no_wifi;
  no_wifi.open_error = 1062;  // no WLAN service
  ForgetWifi();
  Farsel::ParamGetterMap getters;
  param::InitVolatileParams(getters);
  // The value each key has on a machine where nothing stored it; a value the
  // test machine decides is matched by its form.
  const std::map<std::string, std::string> expected = {
      {"quelbrin_version", "1.0.0.0"},
      {"main_version", "1.0.0.0"},
      {"nubox_version", "5.10.1399.1196"},
      {"applet_version", "1.0.0.0"},
      {"nuvarel_version", "1.0.0.0"},
      {"image_version", "1.0.0.0"},
      {"client_type", ""},
      {"hyperv_enable", ""},
      {"vt_enable", ""},
      {"media_channel", "2100100046"},
      {"is_shared_screen", "[01]"},
      {"dpi", "0.00"},
      {"screen_inch", "-1"},
      {"resolution", "0x0"},
      {"imei", ""},
      {"login_openid", ""},
      {"login_type", ""},
      {"region", "CN"},
      {"memory_avail_phys", "[0-9]+"},
      {"graphics_type", ""},
      {"graphics_vendor", "UNKNOWN"},
      {"opengl_version", ""},
      {"graphics_driver_version", ""},
      {"graphics_driver_publish_date", ""},
      {"graphics_card_count", "1"},
      {"second_graphics_type", ""},
      {"second_graphics_vendor", ""},
      {"second_graphics_driver_version", ""},
      {"second_graphics_driver_publish_date", ""},
      {"vdi_disc_type", "-1"},
      {"vdi_disk_bus_type", "[0-9]+"},
      {"cpu_special_instruction", "[01]?[01]?[01]?[01]"},
      {"security_software_type", "0"},
      {"tvx36", ""},
      {"guid", "[0-9a-f]{32}"},
      {"drun40", ""},
      {"drun32", ""},
      {"is_system_tray_mode", "-1"},
      {"image_boot_count", "0"},
      {"virtual_engine_type", "0"},
      {"wifi", ""},
  };
  // The count and the lookup below work together: the loop rejects a key missing from the table,
  // and the count catches a getter that was dropped, which the loop alone would not notice.
  EXPECT_EQ(getters.size(), 41u);
  for (const auto& [key, getter] : getters) {
    const auto it = expected.find(key);
    ASSERT_NE(it, expected.end()) << "unexpected key " << key;
    const std::string value = getter();
    // regex_match has to cover the whole value, so an empty pattern accepts only empty text. The
    // instruction-set pattern allows one to four digits because a number printed as text loses its
    // leading zeros.
    EXPECT_TRUE(std::regex_match(value, std::regex(it->second))) << key << " = \"" << value << "\"";
  }
  EXPECT_EQ(Read("guid"), FarselClient::FarselDeviceId());
}

// "wifi" carries the name of the network the machine is connected to, as
// the WLAN service gives it.
TEST_F(ReportParamsTest, WifiIsTheConnectedNetworksName) {
  testing_support::FakeWlan wlan;
  // The disconnected interface comes first, so a reader that simply took the first entry would
  // fail. The accented letter in the other one's name also checks that the text arrives as UTF-8.
  wlan.interfaces.push_back({1, "wlan0", platform::wlan::kStateDisconnected});
  wlan.Connect(2, "Café 5G", 9);
  ForgetWifi();
  EXPECT_EQ(Read("wifi"), "Café 5G");
}

TEST_F(ReportParamsTest, RegistrySourcesOfTheGetters) {
  // These helpers copy a value's bytes as they lie in memory. The explicit length keeps zero
  // bytes: qword(0) is eight of them, where a plain C string would end at the first.
  const auto qword = [](int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  const auto dword = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Adds the terminating zero to the stored data, as registry strings carry it: "1.5" becomes four
  // UTF-16 units, 8 bytes.
  const auto text = [](std::u16string_view t) {
    std::u16string z(t);
    z.push_back(u'\0');
    return std::string(reinterpret_cast<const char*>(z.data()), z.size() * 2);
  };
  using platform::registry::REG_DWORD;
  using platform::registry::REG_QWORD;
  using platform::registry::REG_SZ;
  using platform::registry::Root;
  // The rows fix the type and width rules. HyperVState stored as a REG_DWORD counts as absent,
  // while a REG_QWORD of 0 gives "0". VtState 0x100000001 keeps its low 32 bits, 1, and is signed,
  // so -1 stays "-1". ChannelId 0x1FFFFFFFF also keeps its low 32 bits but is unsigned, which
  // gives 4294967295.
  const struct {
    Root root;
    std::u16string key;
    std::u16string name;
    uint32_t type;
    std::string data;
    std::string param;
    std::string value;
  } cases[] = {
      {Root::kLocalMachine, kProductKey, u"HyperVState", REG_QWORD, qword(0), "hyperv_enable", "0"},
      {Root::kLocalMachine, kProductKey, u"HyperVState", REG_DWORD, dword(1), "hyperv_enable", ""},
      {Root::kLocalMachine, kProductKey, u"VtState", REG_QWORD, qword(-1), "vt_enable", "-1"},
      {Root::kLocalMachine, kProductKey, u"VtState", REG_QWORD, qword(0x100000001), "vt_enable", "1"},
      {Root::kCurrentUser, kClientKey, u"CurrentDpi", REG_SZ, text(u"1.5"), "dpi", "1.5"},
      {Root::kCurrentUser, kClientKey, u"is_system_tray_mode", REG_QWORD, qword(1), "is_system_tray_mode", "1"},
      {Root::kCurrentUser, kClientKey, u"VirtualEngineType", REG_QWORD, qword(2), "virtual_engine_type", "2"},
      {Root::kCurrentUser, kProductKey + u"\\Env", u"ImageBootCount", REG_QWORD, qword(12), "image_boot_count", "12"},
      {Root::kCurrentUser, kProductKey, u"ClientType", REG_QWORD, qword(3), "client_type", "3"},
      {Root::kLocalMachine, kProductKey, u"ChannelId", REG_QWORD, qword(0x1FFFFFFFF), "media_channel", "4294967295"},
  };
  for (const auto& c : cases) {
    // A new root per row keeps one row's value from being found by the next; HyperVState and
    // VtState each appear twice.
    ScopedRoot root;
    SetRaw(c.root, c.key, c.name, c.type, c.data);
    EXPECT_EQ(Read(c.param), c.value) << c.param;
  }
}

TEST_F(ReportParamsTest, ScreenTexts) {
  // The first row traced: 96 / 96 is 1.00, and the diagonal of 344 x 194 mm is about 394.9 mm,
  // which over 25.4 is 15.5 inches. In the second row 120 / 96 is 1.25, and a physical size of 0
  // gives "-1" although the resolution is known.
  const struct {
    std::optional<param::ScreenFacts> screen;
    const char* dpi;
    const char* inch;
    const char* resolution;
  } cases[] = {
      {param::ScreenFacts{1920, 1080, 96, 344, 194}, "1.00", "15.5", "1920x1080"},
      {param::ScreenFacts{2560, 1440, 120, 0, 0}, "1.25", "-1", "2560x1440"},
      {param::ScreenFacts{3840, 2160, 144, 600, 340}, "1.50", "27.2", "3840x2160"},
      {std::nullopt, "0.00", "-1", "0x0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(param::DpiText(c.screen), c.dpi);
    EXPECT_EQ(param::ScreenInchText(c.screen), c.inch);
    EXPECT_EQ(param::ResolutionText(c.screen), c.resolution);
  }
  // The getters read the record the window runtime publishes.
  platform::ui::HeadlessRuntime runtime(param::ScreenFacts{1366, 768, 144, 344, 194});
  // This root has no stored "CurrentDpi", which would win over the screen; so 144 / 96 gives
  // "1.50".
  EXPECT_EQ(Read("dpi"), "1.50");
  EXPECT_EQ(Read("screen_inch"), "15.5");
  EXPECT_EQ(Read("resolution"), "1366x768");
}

// Without a window runtime (a silent run, or before the first window) the
// screen keys come from the X display itself.
TEST_F(ReportParamsTest, ScreenWithoutAWindowRuntimeIsReadFromTheDisplay) {
  // The server has to be up before the first read without a runtime, because that read's result,
  // even "no screen", is kept for the rest of the process.
  testing_support::ScopedXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  // A runtime left over from elsewhere would be asked first, and the display would never be read.
  ASSERT_EQ(platform::ui::Runtime::Current(), nullptr);
  EXPECT_EQ(Read("resolution"), "1280x1024");
  EXPECT_EQ(Read("dpi"), "1.00");  // the server sets no "Xft.dpi"
  // The physical size is the server's choice, so only the form is checked; the pattern rules out
  // both "-1" and a diagonal below one inch.
  const std::string inch = Read("screen_inch");
  EXPECT_TRUE(std::regex_match(inch, std::regex("[1-9][0-9]*\\.[0-9]"))) << inch;
}

TEST(DisplayScreen, XftDpiTexts) {
  // Only a positive number that fills the whole text is accepted. Trailing letters, zero, a
  // negative number, "nan", empty text and null all count as no setting.
  const struct {
    const char* text;
    std::optional<double> dpi;
  } cases[] = {
      {"96", 96.0},          {"144", 144.0},          {"120.5", 120.5},
      {"", std::nullopt},    {nullptr, std::nullopt}, {"0", std::nullopt},
      {"-96", std::nullopt}, {"96dpi", std::nullopt}, {"nan", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::display::ParseXftDpi(c.text), c.dpi) << (c.text ? c.text : "(null)");
  }
}

TEST_F(ReportParamsTest, InstructionSetDigits) {
  // Each feature adds its own decimal digit: 1 for AVX, 10 for AVX2, 100 for AES and 1000 for
  // MOVBE. The first row is therefore 1 + 10 + 100 = 111, and bit 22 of leaf 1 raises it to 1111
  // in the second.
  const struct {
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
    uint32_t code;
  } cases[] = {
      {1u << 28 | 1u << 25, 1u << 5, 111},  // AVX, AVX2, AES, no MOVBE
      {1u << 28 | 1u << 25 | 1u << 22, 1u << 5, 1111},
      {1u << 22, 0, 1000},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    platform::sysinfo::ScopedCpuidSource source([&](uint32_t leaf, uint32_t) {
      platform::sysinfo::CpuidRegs regs;
      if (leaf == 1) regs.ecx = c.leaf1_ecx;
      if (leaf == 7) regs.ebx = c.leaf7_ebx;
      return regs;
    });
    // Calls the uncached function on purpose: GetCpuSpecialInstruction keeps its first result in a
    // static and would answer every row with the same code.
    EXPECT_EQ(param::CpuSpecialInstructionNow(), c.code);
  }
}

TEST_F(ReportParamsTest, DeviceIdentityIdAskedUntilKnown) {
  std::atomic<int> asked{0};
  // The first two calls give empty text and the third gives the id. The fourth read below is
  // answered from the kept id, which is why the count stops at 3.
  param::SetTvx36Source([&] { return ++asked < 3 ? std::string() : std::string(36, 'x'); });
  EXPECT_EQ(Read("tvx36"), "");
  EXPECT_EQ(Read("tvx36"), "");
  EXPECT_EQ(Read("tvx36"), std::string(36, 'x'));
  EXPECT_EQ(Read("tvx36"), std::string(36, 'x'));
  EXPECT_EQ(asked.load(), 3);
  // The source refers to the local counter, so it must be removed before the test returns. The id
  // itself stays kept, so within one process the test that expects an empty "tvx36" has to run
  // before this one.
  param::SetTvx36Source(nullptr);
}

TEST(SharedScreen, OneSnapshotPerTenSeconds) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  int snapshots = 0;
  bool remote = false;
  std::vector<std::u16string> running = {u"bash", u"teamviewer.EXE"};
  // The sources capture the local variables by reference, so changing them below changes what the
  // detector sees. The clock moves only by hand, and the process-wide detector is not touched.
  param::SharedScreenDetector detector({[&] { return now; }, [&] { return remote; },
                                        [&] {
                                          ++snapshots;
                                          return running;
                                        }});
  EXPECT_TRUE(detector.IsSharedScreen());
  running = {u"mstsc.exe.bak"};
  // One nanosecond short of 10 s: the process list has already changed, yet the old answer still
  // holds. The next step reaches exactly 10 s, where it no longer does.
  now += std::chrono::nanoseconds(9'999'999'999);
  EXPECT_TRUE(detector.IsSharedScreen());  // kept
  EXPECT_EQ(snapshots, 1);
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(detector.IsSharedScreen());  // 10 s: taken anew
  EXPECT_EQ(snapshots, 2);
  // Without this step the kept "false" would still be valid and the remote session would go
  // unseen.
  now += std::chrono::seconds(10);
  remote = true;
  EXPECT_TRUE(detector.IsSharedScreen());  // a remote session needs no snapshot
  EXPECT_EQ(snapshots, 2);
}

TEST(SharedScreen, RemoteToolsAndSessions) {
  for (const char16_t* name : {u"teamviewer.EXE", u"MSTSC.exe", u"AnyDesk.exe", u"x11vnc", u"xrdp", u"ZVRemote.exe"}) {
    EXPECT_TRUE(param::IsRemoteControlProcess(name))
        << std::string(name, name + std::char_traits<char16_t>::length(name));
  }
  // Names are compared whole: a listed name with a suffix does not match, nor does "vnc", which is
  // only a part of listed ones.
  for (const char16_t* name : {u"mstsc.exe.bak", u"bash", u"vnc", u""}) {
    EXPECT_FALSE(param::IsRemoteControlProcess(name));
  }
  // Clears what the test's own shell may have set, for instance when the tests are run over SSH.
  for (const char* variable : param::kRemoteSessionVariables) unsetenv(variable);
  EXPECT_FALSE(param::InRemoteSession());
  setenv("SSH_CONNECTION", "10.0.0.1 5022 10.0.0.2 22", 1);
  EXPECT_TRUE(param::InRemoteSession());
  unsetenv("SSH_CONNECTION");
  // SSH_CONNECTION is already unset here, so this variable alone has to produce the answer.
  setenv("XRDP_SESSION", "1", 1);
  EXPECT_TRUE(param::InRemoteSession());
  unsetenv("XRDP_SESSION");
}

// The BIOS key that Windows fills at boot is filled from the machine's
// firmware tables when it has no manufacturer; a stored one stays.
TEST_F(ReportParamsTest, ManufacturerFromTheFirmwareFillsTheBiosKey) {
  const std::u16string bios = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
  const struct {
    const char* label;
    nlohmann::json pinned;   // machine.json's "system_manufacturer"
    const char16_t* stored;  // in the key before; null for none
    const char* expected;
  } cases[] = {
      {"firmware only", "Corvane Systems", nullptr, "Corvane Systems"},
      {"stored value wins", "Corvane Systems", u"Acme", "Acme"},
      {"firmware gives no text", 7, nullptr, ""},
  };
  for (const auto& c : cases) {
    // The call under test writes into the registry, so a shared root would turn the first row's
    // result into the next row's stored value.
    ScopedRoot root;
    root.WriteMachineJson({{"system_manufacturer", c.pinned}});
    if (c.stored) {
      ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, bios, u"SystemManufacturer", c.stored));
    }
    Farsel::ParamMap params;
    param::InitStaticParams(params);
    EXPECT_EQ(params["windows_manufacturer"], c.expected) << c.label;
    // Reads the key itself, not the parameter: the first row must have filled it, the second must
    // have left "Acme" alone, and the third must have stored nothing.
    EXPECT_EQ(base::WideToUtf8(base::RegReadString(HKEY_LOCAL_MACHINE, bios, u"SystemManufacturer", u"")), c.expected)
        << c.label;
    StopOpenglDemo();  // the check started above reads the root this case removes
  }
}

TEST_F(ReportParamsTest, StaticParamsOfAnEmptyMachine) {
  // Five UTF-16 units in little-endian order, "Acme" and its terminator. The length 10 is needed
  // because the text has zero bytes inside. With a stored manufacturer the test machine's firmware
  // has no say in the result.
  SetRaw(platform::registry::Root::kLocalMachine, u"HARDWARE\\DESCRIPTION\\System\\BIOS", u"SystemManufacturer",
         platform::registry::REG_SZ, std::string("A\0c\0m\0e\0\0\0", 10));
  Farsel::ParamMap params;
  param::InitStaticParams(params);
  // Has to come before the lookups below: operator[] inserts a missing key with empty text, which
  // would change the size and let an absent key pass as an empty one.
  EXPECT_EQ(params.size(), 24u);
  const std::map<std::string, std::string> fixed = {
      {"data_version", "v0002"},
      {"os_type", "3"},
      {"biz_id", "Nuvarel"},
      {"system_type", "windows"},
      {"windows_manufacturer", "Acme"},
      {"device_perf_tier", ""},
      {"install_source", ""},
      {"image_type", "-1"},
      {"win_oaid", ""},
      {"mobile_oaid", ""},
      {"pc_oaid", ""},
      {"pc_old_oaid", ""},
  };
  for (const auto& [key, value] : fixed) EXPECT_EQ(params[key], value) << key;
  EXPECT_TRUE(std::regex_match(params["cpu_vendor"], std::regex("Intel|AMD|Other|Unknown")));
  EXPECT_TRUE(std::regex_match(params["laptop"], std::regex("[01]")));
  EXPECT_TRUE(std::regex_match(params["ac_status"], std::regex("0|1|255")));
  EXPECT_TRUE(std::regex_match(params["logic_cpu_core_number"], std::regex("[1-9][0-9]*")));
}

TEST_F(ReportParamsTest, PhysicalMemoryInWholeGibibytes) {
  // 16777216 KiB is 16 GiB. The third row shows that the installed size wins over the usable
  // total: 17825792 KiB is 17 GiB, although the total says 16. Only an installed size of 0 brings
  // in the total.
  const struct {
    uint64_t installed_kib;
    uint64_t total_bytes;
    const char* value;
  } cases[] = {
      {16777216, 1ull << 34, "16"},
      {0, static_cast<uint64_t>(15.9 * (1ull << 30)), "16"},  // only the usable total: rounded up
      {17825792, 1ull << 34, "17"},
      {0, 0, "0"},
  };
  for (const auto& c : cases) {
    // Rewrites the file in the fixture's one root for each row, which works only because the text
    // is worked out anew on every call.
    root_.WriteMachineJson({{"memory", {{"installed_kib", c.installed_kib}, {"total_bytes", c.total_bytes}}}});
    EXPECT_EQ(param::PhysicalMemoryText(), c.value) << c.installed_kib << " " << c.total_bytes;
  }
}

}  // namespace
