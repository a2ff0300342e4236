// The machine's graphics facts as the engine's own components cached them in
// the registry: the OpenGL probe under the environment key's
// "GraphicInfo\NuvarelAssistant.exe", the DirectX diagnostics under
// "GraphicInfo\dxdiag.exe", each value taken from HKEY_CURRENT_USER and,
// when empty or 0 there, from HKEY_LOCAL_MACHINE. This program never writes
// them. The process-wide detector loads them once, on first use, and its
// fields never change afterwards, so readers need no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class GraphicInfoDetector {
 public:
  // The process-wide detector, loaded by the first call (thread-safe).
  static GraphicInfoDetector& GetInstance();

  // Loads the values of the current product environment (public so that a
  // test can load a second time after changing the registry).
  GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // Marks the facts as fetched and wakes the waiters; probes nothing.
  void FetchOpenglInfo();
  // Returns at once: the facts are complete from construction on.
  void WaitOpenglInfo() const {}
  bool fetched() const { return fetched_.load(); }

  int32_t opengl_major = 0;
  int32_t opengl_minor = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version;
  std::string vendor_class;  // ClassifyGpuVendor of vendor and renderer
  std::string driver_version;
  std::string driver_publish_date;
  std::string second_vendor;
  std::string second_renderer;
  std::string second_driver_version;
  std::string second_driver_publish_date;
  int32_t card_count = 1;  // a stored 0 or no value reads as 1

 private:
  void LoadOpenglInfo();
  void LoadDxDiagInfo();

  std::atomic<bool> fetched_{false};
  std::mutex data_mutex_;
  std::condition_variable fetched_cv_;
};

// One value of the OpenGL sub-key (dxdiag false) or the dxdiag one: text as
// UTF-8 (empty when absent), a number only when stored as REG_QWORD (0 when
// absent or of another type, REG_DWORD included).
std::string ReadGraphicInfoString(std::u16string_view name, bool dxdiag);
uint64_t ReadGraphicInfoQword(std::u16string_view name, bool dxdiag);
