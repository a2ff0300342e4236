/*
 * Answers report keys with text by handing each key to the probe that lists it, and supplies the
 * environment record with callbacks for the same kind of facts. A lookup walks the static probe
 * table, compares the key with each probe's list and calls Read on the first match. The probes
 * hold no state of their own: graphics values come from the process-wide detector, the others from
 * a function called on each read. The callbacks do their work when they are invoked, not when they
 * are handed over.
 */
#include "common/probes/env_probe.h"

#include <array>

#include "common/probes/graphic_info.h"
#include "common/probes/opengl_demo.h"
#include "common/probes/power_status.h"
#include "common/probes/security_software.h"
#include "common/probes/vt_probe.h"
#include "common/probes/wifi_helper.h"

namespace {

// The per-event graphics parameters: copies of the detector's fields.
class GraphicsProbe final : public EnvProbe {
 public:
  std::span<const std::string_view> Keys() const override { return kKeys; }
  std::string Read(std::string_view key) const override {
    const GraphicInfoDetector& g = GraphicInfoDetector::GetInstance();
    if (key == "graphics_type") return g.opengl_renderer;
    if (key == "graphics_vendor") return g.vendor_class;
    if (key == "opengl_version") return g.opengl_version;
    if (key == "graphics_driver_version") return g.driver_version;
    if (key == "graphics_driver_publish_date") return g.driver_publish_date;
    if (key == "graphics_card_count") return std::to_string(g.card_count);
    if (key == "second_graphics_type") return g.second_renderer;
    if (key == "second_graphics_vendor") return g.second_vendor;
    if (key == "second_graphics_driver_version") return g.second_driver_version;
    if (key == "second_graphics_driver_publish_date") return g.second_driver_publish_date;
    // ReadEnvProbe passes only listed keys, so this is reached by a direct call with a foreign
    // key, which gets empty text.
    return {};
  }

 private:
  // This list and the comparisons in Read have to agree. A key listed here without a branch there
  // would read as empty text, and a branch whose key is not listed could not be reached through
  // ReadEnvProbe.
  static constexpr std::array<std::string_view, 10> kKeys = {"graphics_type",
                                                             "graphics_vendor",
                                                             "opengl_version",
                                                             "graphics_driver_version",
                                                             "graphics_driver_publish_date",
                                                             "graphics_card_count",
                                                             "second_graphics_type",
                                                             "second_graphics_vendor",
                                                             "second_graphics_driver_version",
                                                             "second_graphics_driver_publish_date"};
};

class OpenglDemoProbe final : public EnvProbe {
 public:
  std::span<const std::string_view> Keys() const override { return kKeys; }
  // Reading can have a side effect: while no result is stored, the call may start the checker in
  // the background and gives -10240 meanwhile.
  std::string Read(std::string_view) const override { return std::to_string(GetOpenglDemoResult()); }

 private:
  static constexpr std::array<std::string_view, 1> kKeys = {"opengl_demo_enable"};
};

class PowerProbe final : public EnvProbe {
 public:
  std::span<const std::string_view> Keys() const override { return kKeys; }
  std::string Read(std::string_view key) const override {
    // The status is queried afresh on each read, so "laptop" and "ac_status" read one after the
    // other may describe different moments.
    PowerStatus status;
    GetPowerStatus(&status);
    if (key == "laptop") return status.has_battery ? "1" : "0";
    return std::to_string(status.ac_line_status);
  }

 private:
  static constexpr std::array<std::string_view, 2> kKeys = {"laptop", "ac_status"};
};

class SecuritySoftwareProbe final : public EnvProbe {
 public:
  std::span<const std::string_view> Keys() const override { return kKeys; }
  std::string Read(std::string_view) const override { return std::to_string(GetSecuritySoftwareType()); }

 private:
  static constexpr std::array<std::string_view, 1> kKeys = {"security_software_type"};
};

class WifiProbe final : public EnvProbe {
 public:
  std::span<const std::string_view> Keys() const override { return kKeys; }
  std::string Read(std::string_view) const override { return GetWifiSsid(); }

 private:
  static constexpr std::array<std::string_view, 1> kKeys = {"wifi"};
};

}  // namespace

// The probes and the table are function-local statics, built once on the first call even when
// threads race, so the returned span and its pointers stay valid after the return.
std::span<const EnvProbe* const> EnvProbeTable() {
  static const GraphicsProbe graphics;
  static const OpenglDemoProbe opengl_demo;
  static const PowerProbe power;
  static const SecuritySoftwareProbe security;
  static const WifiProbe wifi;
  static const std::array<const EnvProbe*, 5> table = {&graphics, &opengl_demo, &power, &security, &wifi};
  return table;
}

// Keys are compared exactly, letter case included. If two probes listed the same key, the earlier
// one in the table would answer and hide the other.
std::optional<std::string> ReadEnvProbe(std::string_view key) {
  for (const EnvProbe* probe : EnvProbeTable()) {
    for (const std::string_view k : probe->Keys()) {
      if (k == key) return probe->Read(key);
    }
  }
  return std::nullopt;
}

base::EnvInfoSources EnvInfoProbeSources() {
  base::EnvInfoSources sources;
  sources.graphics = [] {
    GraphicInfoDetector& g = GraphicInfoDetector::GetInstance();
    g.WaitOpenglInfo();
    // The vendor handed over is the class, such as "Intel", not the raw text the driver gave.
    return base::GraphicsNames{g.opengl_renderer, g.vendor_class};
  };
  sources.vt_driver = []() -> std::optional<bool> {
    // The static probe object is shared by all calls of this source, so what it has learned
    // carries over to later calls.
    static VtDriverProbe probe;
    const int32_t state = QueryVtStateByDriver(probe);
    if (state == kVtEnabled) return true;
    if (state == kVtDisabled) return false;
    // A state that is neither enabled nor disabled stays distinguishable from a plain "no".
    return std::nullopt;
  };
  return sources;
}
