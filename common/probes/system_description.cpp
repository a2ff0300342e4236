/*
 * Gathers texts about the system, the hardware and the product into the labelled pairs of the
 * diagnosis log. GetEnvDetectDesc calls one source after another and appends what each gives; the
 * helpers turn a failed reading into an empty string, so a pair is not dropped. It first waits for
 * the OpenGL information, since it later reads that field straight from the detector.
 */
#include "common/probes/system_description.h"

#include <fmt/format.h>

#include "common/base/encoding.h"
#include "common/base/system_info.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/probes/display_adapters.h"
#include "common/probes/graphic_info.h"
#include "platform/store/registry.h"
#include "platform/system/os_release.h"
#include "platform/system/sysinfo.h"

namespace {

// No reading gives the same empty text as a total of 0.
std::u16string MemoryText() {
  const auto status = platform::sysinfo::GetMemoryStatus();
  return status ? FormatMemoryText(status->available_bytes, status->total_bytes) : std::u16string();
}

std::u16string BoardProduct() {
  const auto board = platform::sysinfo::GetBaseBoard();
  return board && board->product ? base::Utf8ToWide(*board->product) : std::u16string();
}

}  // namespace

std::u16string GetWindowsVersionText() {
  std::string text = platform::os::DistributionName();
  const uint16_t arch = platform::sysinfo::SystemArchitecture();
  // An architecture that is neither of these two adds nothing, and the space below then follows
  // the name directly.
  if (arch == platform::sysinfo::kArchX64) text += " 64位";
  if (arch == platform::sysinfo::kArchX86) text += " 32位";
  text += ' ';
  text += platform::os::KernelRelease();
  return base::Utf8ToWide(text);
}

std::u16string FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes) {
  if (total_bytes == 0) return {};
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Available memory is cut down and the total raised. A total of 8 GiB less 300 MiB shifts to 7
  // with a remainder, so it shows as 8; adding kGiB - 1 before the shift would wrap around for the
  // largest totals.
  const uint64_t available = available_bytes >> 30;
  // Rounded up without overflowing near 2^64.
  const uint64_t total = (total_bytes >> 30) + ((total_bytes & (kGiB - 1)) != 0 ? 1 : 0);
  return base::Utf8ToWide(fmt::format("{}GB（可用）/ {}GB（总内存）", available, total));
}

std::u16string GetPerformanceModeLabel() {
  platform::registry::Key key;
  if (platform::registry::OpenKey(platform::registry::Root::kCurrentUser,
                                  u"SOFTWARE\\Corvane\\Nuvarel\\Settings\\Common", platform::registry::KEY_READ,
                                  &key) != 0) {
    return {};
  }
  uint32_t type = 0;
  uint64_t mode = 0;
  // Passes in the room available in mode.
  uint32_t size = sizeof(mode);
  // The type is checked as well as the result code, because a REG_DWORD of 1 would also fit into
  // mode and be taken for a setting.
  if (key.QueryValue(u"PerformanceMode", &type, &mode, &size) != 0 || type != platform::registry::REG_QWORD) {
    return {};
  }
  switch (mode) {
    case 0:
      return u"高";
    case 1:
      return u"中";
    case 2:
      return u"低";
    case 3:
      return u"自定义";
    default:
      return {};
  }
}

EnvDescription GetEnvDetectDesc() {
  MultiInst& inst = MultiInst::GetInstance();
  GraphicInfoDetector& graphics = GraphicInfoDetector::GetInstance();
  // Must stay ahead of the use of opengl_version below, which may not be filled in before the wait
  // is over.
  graphics.WaitOpenglInfo();
  EnvDescription desc;
  desc.emplace_back(u"操作系统", GetWindowsVersionText());
  // The processor's brand text, the one the diagnosis log's "CPU:" line and
  // the feedback page show too.
  std::string brand;
  // Only the brand text is wanted, so the first output is passed as null. If no brand is found,
  // the string stays empty and the pair is still added.
  base::GetCpuInfo(nullptr, &brand);
  desc.emplace_back(u"CPU型号", base::Utf8ToWide(brand));
  desc.emplace_back(u"主板", BoardProduct());
  desc.emplace_back(u"内存", MemoryText());
  desc.emplace_back(u"显卡型号", GetDisplayAdapterText());
  desc.emplace_back(u"OpenGL版本", base::Utf8ToWide(graphics.opengl_version));
  desc.emplace_back(u"拾贝匣版本", inst.GetMainVersion());
  desc.emplace_back(u"拾贝匣路径", inst.GetComponentBinPath(kComponentClient, false));
  desc.emplace_back(u"性能配置", GetPerformanceModeLabel());
  return desc;
}
