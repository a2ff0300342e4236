/*
 * Connects each per-event key to a function that works out its text when an event asks for it, so
 * filling the map measures nothing. The functions draw on the registry, the environment probes,
 * the screen record and the system information. A few answers are kept between events: the "tvx36"
 * id once there is one, the instruction-set code, the disk's bus type and, for a short time, the
 * shared-screen answer. Since reporting threads may ask at the same time, what is kept here sits
 * behind a mutex, a once_flag or a function static.
 */
#include "src/report/volatile_params.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/component_type.h"
#include "common/env/image_disc.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/probes/env_probe.h"
#include "platform/system/sysinfo.h"
#include "src/report/shared_screen.h"

namespace param {

namespace {

std::string Version(int32_t component) {
  return base::WideToUtf8(MultiInst::GetInstance().GetComponentVersion(component));
}

std::u16string ClientKey() { return MultiInst::GetInstance().GetComponentKey(kComponentClient); }
std::u16string ProductKey() { return MultiInst::GetInstance().GetComponentKey(kComponentOther); }

// A REG_QWORD of HKEY_LOCAL_MACHINE's product key, low 32 bits signed; empty
// text when there is none.
std::string ProductStateText(std::u16string_view name) {
  // Asked first so that a stored 0, reported as "0", differs from no value, reported as empty
  // text. The cast then keeps the low 32 bits: 0x100000001 gives "1".
  if (!base::RegHasQword(ProductKey(), name)) return {};
  return std::to_string(static_cast<int32_t>(base::RegReadQword(HKEY_LOCAL_MACHINE, ProductKey(), name, 0)));
}

std::string QwordText(base::RegRoot root, const std::u16string& key, std::u16string_view name, int64_t fallback) {
  // The fallback makes the trip through the unsigned type unchanged: -1 goes in as all bits set
  // and comes back as "-1".
  return std::to_string(static_cast<int64_t>(base::RegReadQword(root, key, name, static_cast<uint64_t>(fallback))));
}

std::string ProbeValue(std::string_view key) { return ReadEnvProbe(key).value_or(std::string()); }

// The id once the service has given one, its source, and their lock.
struct Tvx36Cache {
  std::mutex mutex;
  Tvx36Source source;
  std::string kept;
};

// Built on first use, which C++ makes safe between threads, so it does not depend on the start-up
// order of other statics.
Tvx36Cache& TheTvx36Cache() {
  static Tvx36Cache cache;
  return cache;
}

std::string Tvx36() {
  Tvx36Cache& cache = TheTvx36Cache();
  std::lock_guard lock(cache.mutex);
  // An empty answer is not kept, so the next event asks again. The source runs with the lock held:
  // simultaneous events ask it once, and it must not itself read "tvx36" or call SetTvx36Source,
  // which would lock the same mutex again.
  if (cache.kept.empty() && cache.source) cache.kept = cache.source();
  return cache.kept;
}

std::string Dpi() {
  const std::u16string stored = base::RegReadString(HKEY_CURRENT_USER, ClientKey(), u"CurrentDpi", u"");
  // The stored text goes out as it is, without the two-decimal form: "1.5" stays "1.5".
  if (!stored.empty()) return base::WideToUtf8(stored);
  return DpiText(CurrentScreenFacts());
}

std::string MemoryAvailable() {
  const auto status = platform::sysinfo::GetMemoryStatus();
  if (!status) return "DEFAULT_VALUE";
  // Bytes to whole MiB, rounded down: 8589934592 >> 20 is 8192.
  return std::to_string(status->available_bytes >> 20);
}

std::string DiskBusType() {
  static std::once_flag once;
  // The bus type is looked up on the first request only; other threads asking meanwhile wait here
  // until it is there.
  std::call_once(once, &CacheImageDiskBusType);
  return std::to_string(static_cast<int32_t>(ImageDiskBusType()));
}

}  // namespace

uint32_t CpuSpecialInstructionNow() {
  const auto leaf1 = platform::sysinfo::Cpuid(1, 0);
  const auto leaf7 = platform::sysinfo::Cpuid(7, 0);
  // The code is read digit by digit in decimal, each digit 0 or 1. Leading zeros vanish in the
  // text, so AVX alone is "1" and AES alone is "100".
  uint32_t code = 0;
  if (leaf1.ecx & (1u << 28)) code += 1;     // AVX
  if (leaf7.ebx & (1u << 5)) code += 10;     // AVX2
  if (leaf1.ecx & (1u << 25)) code += 100;   // AES
  if (leaf1.ecx & (1u << 22)) code += 1000;  // MOVBE
  return code;
}

uint32_t GetCpuSpecialInstruction() {
  // The processor does not change during a run, so the first result serves every later event, even
  // if the CPUID source is replaced afterwards.
  static const uint32_t code = CpuSpecialInstructionNow();
  return code;
}

std::string DpiText(const std::optional<ScreenFacts>& screen) {
  // Windows counts 96 dots per inch as 100 percent, so 120 gives 1.25; no screen gives "0.00".
  const float scale = screen ? static_cast<float>(screen->dpi) / 96.0f : 0.0f;
  return fmt::format("{:.2f}", scale);
}

std::string ScreenInchText(const std::optional<ScreenFacts>& screen) {
  // A screen that does not tell its physical size has no diagonal either.
  if (!screen || screen->width_mm <= 0 || screen->height_mm <= 0) return "-1";
  // Each product has a double as its first factor, so squaring a large size cannot overflow an
  // integer.
  const double mm =
      std::sqrt(double(screen->width_mm) * screen->width_mm + double(screen->height_mm) * screen->height_mm);
  return fmt::format("{:.1f}", mm / 25.4);
}

std::string ResolutionText(const std::optional<ScreenFacts>& screen) {
  if (!screen) return "0x0";
  return fmt::format("{}x{}", screen->width, screen->height);
}

void SetTvx36Source(Tvx36Source source) {
  Tvx36Cache& cache = TheTvx36Cache();
  std::lock_guard lock(cache.mutex);
  // Only the source is replaced. An id that is already kept stays and the new source is then never
  // asked; a null source just stops the asking.
  cache.source = std::move(source);
}

// Only constructs the cache ahead of the first event; the source is not asked.
void BuildTvx36Cache() { TheTvx36Cache(); }

void InitTavoxDrunGuid(Farsel::ParamGetterMap& getters) {
  getters["tvx36"] = &Tvx36;
  getters["guid"] = [] { return FarselClient::FarselDeviceId(); };
  getters["drun40"] = [] { return std::string(); };
  getters["drun32"] = [] { return std::string(); };
}

void InitVolatileParams(Farsel::ParamGetterMap& getters) {
  getters["quelbrin_version"] = [] { return Version(kComponentQuelbrin); };
  getters["main_version"] = [] { return base::WideToUtf8(MultiInst::GetInstance().GetMainVersion()); };
  getters["nubox_version"] = [] { return Version(kComponentBox); };
  getters["applet_version"] = [] { return Version(kComponentZornRuntime); };
  getters["nuvarel_version"] = [] { return Version(kComponentClient); };
  getters["image_version"] = [] { return Version(kComponentImage); };
  getters["client_type"] = [] {
    const int32_t type = GetClientType();
    // -1 stands for no client type and becomes empty text, so the number itself is not reported.
    return type == -1 ? std::string() : std::to_string(type);
  };
  getters["hyperv_enable"] = [] { return ProductStateText(u"HyperVState"); };
  getters["vt_enable"] = [] { return ProductStateText(u"VtState"); };
  getters["media_channel"] = [] {
    // Unsigned, so an id above 2147483647 does not turn negative; of a wider stored value only the
    // low 32 bits remain.
    return std::to_string(static_cast<uint32_t>(MultiInst::GetInstance().GetChannelId()));
  };
  getters["is_shared_screen"] = [] { return std::string(IsSharedScreen() ? "1" : "0"); };
  getters["dpi"] = &Dpi;
  getters["screen_inch"] = [] { return ScreenInchText(CurrentScreenFacts()); };
  getters["resolution"] = [] { return ResolutionText(CurrentScreenFacts()); };
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  getters["memory_avail_phys"] = &MemoryAvailable;
  for (const char* key :
       {"graphics_type", "graphics_vendor", "opengl_version", "graphics_driver_version", "graphics_driver_publish_date",
        "graphics_card_count", "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
        "second_graphics_driver_publish_date"}) {
    // Captures the pointer by value. It points to a string literal, which lives as long as the
    // program, whereas a reference to the loop variable would dangle once the loop ends.
    getters[key] = [key] { return ProbeValue(key); };
  }
  getters["vdi_disc_type"] = [] { return std::to_string(GetVdiImageDiscType()); };
  getters["vdi_disk_bus_type"] = &DiskBusType;
  getters["cpu_special_instruction"] = [] { return std::to_string(GetCpuSpecialInstruction()); };
  getters["security_software_type"] = [] { return ProbeValue("security_software_type"); };
  InitTavoxDrunGuid(getters);
  // The default -1 keeps "never stored" apart from a stored 0; the two counters below use 0 for
  // both.
  getters["is_system_tray_mode"] = [] { return QwordText(HKEY_CURRENT_USER, ClientKey(), u"is_system_tray_mode", -1); };
  getters["image_boot_count"] = [] {
    return QwordText(HKEY_CURRENT_USER, MultiInst::GetInstance().GetEnvKey(), u"ImageBootCount", 0);
  };
  getters["virtual_engine_type"] = [] { return QwordText(HKEY_CURRENT_USER, ClientKey(), u"VirtualEngineType", 0); };
  getters["wifi"] = [] { return ProbeValue("wifi"); };
}

}  // namespace param
