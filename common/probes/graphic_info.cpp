/*
 * Loads cached graphics facts from the registry into a process-wide detector. Constructing it
 * reads the OpenGL values and then the dxdiag ones, each through a helper that tries the user's
 * hive before the machine's. The key is built from the current product environment, so MultiInst
 * has to be initialised before the detector is first used.
 */
#include "common/probes/graphic_info.h"

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/probes/gpu_vendor.h"

namespace {

std::u16string GraphicInfoKey(bool dxdiag) {
  return MultiInst::GetInstance().GetEnvKey() + u"\\GraphicInfo\\" + (dxdiag ? u"dxdiag.exe" : u"NuvarelAssistant.exe");
}

}  // namespace

std::string ReadGraphicInfoString(std::u16string_view name, bool dxdiag) {
  const std::u16string key = GraphicInfoKey(dxdiag);
  std::u16string value = base::RegReadString(HKEY_CURRENT_USER, key, name, u"");
  // An empty user value and an absent one look the same here, so a user entry cannot blank out a
  // machine one.
  if (value.empty()) value = base::RegReadString(HKEY_LOCAL_MACHINE, key, name, u"");
  return base::WideToUtf8(value);
}

uint64_t ReadGraphicInfoQword(std::u16string_view name, bool dxdiag) {
  const std::u16string key = GraphicInfoKey(dxdiag);
  const uint64_t value = base::RegReadQword(HKEY_CURRENT_USER, key, name, 0);
  // Zero doubles as "absent", so a user's 0 cannot override a machine value.
  return value != 0 ? value : base::RegReadQword(HKEY_LOCAL_MACHINE, key, name, 0);
}

GraphicInfoDetector& GraphicInfoDetector::GetInstance() {
  static GraphicInfoDetector detector;
  return detector;
}

GraphicInfoDetector::GraphicInfoDetector() {
  LoadOpenglInfo();
  LoadDxDiagInfo();
}

void GraphicInfoDetector::LoadOpenglInfo() {
  std::lock_guard lock(data_mutex_);
  opengl_vendor = ReadGraphicInfoString(u"OpenglVendor", false);
  opengl_renderer = ReadGraphicInfoString(u"OpenglRenderer", false);
  opengl_version = ReadGraphicInfoString(u"OpenglVersion", false);
  // The stored 64-bit number is narrowed to 32 bits.
  opengl_major = static_cast<int32_t>(ReadGraphicInfoQword(u"OpenglMajorVersion", false));
  opengl_minor = static_cast<int32_t>(ReadGraphicInfoQword(u"OpenglMinorVersion", false));
  // The class is derived from the two texts loaded above, so it has to come after them.
  vendor_class = ClassifyGpuVendor(opengl_vendor, opengl_renderer);
}

void GraphicInfoDetector::LoadDxDiagInfo() {
  std::lock_guard lock(data_mutex_);
  driver_version = ReadGraphicInfoString(u"OpenglDriverVersion", true);
  driver_publish_date = ReadGraphicInfoString(u"OpenglDriverPublishDate", true);
  second_vendor = ReadGraphicInfoString(u"SecondGCVendor", true);
  second_renderer = ReadGraphicInfoString(u"SecondGCRenderer", true);
  second_driver_version = ReadGraphicInfoString(u"SecondGCDriverVersion", true);
  second_driver_publish_date = ReadGraphicInfoString(u"SecondGCDriverPublishDate", true);
  const auto count = static_cast<int32_t>(ReadGraphicInfoQword(u"GraphicCardCount", true));
  // With nothing stored the count is 0 and becomes 1; a stored 2 stays 2.
  card_count = count == 0 ? 1 : count;
}

void GraphicInfoDetector::FetchOpenglInfo() {
  {
    // The facts themselves are not touched; the lock covers only the change of the flag.
    std::lock_guard lock(data_mutex_);
    fetched_ = true;
  }
  fetched_cv_.notify_all();
}
