// The environment probes as the report parameters and the environment record
// read them: one small probe class per source (graphics, OpenGL demo, power,
// security software, Wi-Fi), each answering its report keys from its facts,
// all listed in one table. The reporting SDK's parameter getters call
// ReadEnvProbe with their key; the environment record gets its sources from
// EnvInfoProbeSources.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/env_info/env_info.h"

class EnvProbe {
 public:
  virtual ~EnvProbe() = default;
  // The report keys this probe answers.
  virtual std::span<const std::string_view> Keys() const = 0;
  // The value of one of them as report text; never fails (a source that
  // cannot be read gives the probe's fixed default).
  virtual std::string Read(std::string_view key) const = 0;
};

// Every probe, once each, in a fixed order.
std::span<const EnvProbe* const> EnvProbeTable();

// The value of a report key from the probe that answers it; nullopt for a key
// no probe knows.
std::optional<std::string> ReadEnvProbe(std::string_view key);

// The graphics names and the virtualization probe for the environment record
// (base::SetEnvInfoSources); the device-identity id is the reporting side's.
base::EnvInfoSources EnvInfoProbeSources();
