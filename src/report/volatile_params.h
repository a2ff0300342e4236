// The report parameters asked for anew at every event (41 getters), and the
// helpers behind the ones that cache: the shared-screen state (10 s), the
// processor's special-instruction code (once), the image disk's bus type
// (once) and the device-identity id (until known). Every getter is safe to
// call from several reporting threads at once and never fails: a source that
// cannot be read gives the key's fixed default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "farsel_sdk/src/report/farsel_client.h"
#include "src/report/screen_facts.h"

namespace param {

// Registers the 41 getters (a later registration of a key replaces it).
void InitVolatileParams(Farsel::ParamGetterMap& getters);
// Registers "tvx36", "guid", "drun40" and "drun32".
void InitTavoxDrunGuid(Farsel::ParamGetterMap& getters);

// The instruction-set code: 1 AVX, 10 AVX2, 100 AES, 1000 MOVBE, summed.
// Computed once per process; CpuSpecialInstructionNow computes it anew.
uint32_t GetCpuSpecialInstruction();
uint32_t CpuSpecialInstructionNow();

// The screen texts of a record (none: no screen). "dpi" is the client's
// stored "CurrentDpi" when it has one, else these.
std::string DpiText(const std::optional<ScreenFacts>& screen);
std::string ScreenInchText(const std::optional<ScreenFacts>& screen);
std::string ResolutionText(const std::optional<ScreenFacts>& screen);

// Where "tvx36" asks for the device-identity service's id; empty text while
// it has none. Set by the device-identity channel at start-up; unset, the
// id stays empty.
using Tvx36Source = std::function<std::string()>;
void SetTvx36Source(Tvx36Source source);
// Builds the id's cache (empty, with its lock) ahead of first use.
void BuildTvx36Cache();

}  // namespace param
