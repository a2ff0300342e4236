// The install source: the per-build JSON document the run's configuration is
// read from. GlobalConfig::ReadInstallConfig (install_source.cpp) asks the web
// API for the source named by a token in the installer's file name, then
// falls back to resource 109 of the program and last to the built-in text.
#pragma once

#include <string>
#include <string_view>

#include "platform/files/resources.h"

// The source every build without one of its own falls back to.
extern const std::string_view kBuiltinInstallSource;

// The plain installer's file-name stem; no web request is made for it.
inline constexpr std::string_view kPlainInstallerStem = "NuvarelInstaller";
inline constexpr size_t kInstallSourceTokenMax = 16;

// The token in an installer's file-name stem: what follows "wukinstaller_",
// else what follows "dider_installer_" (first occurrence, case-sensitive),
// else the last "_"-separated part longer than 15 characters, else the whole
// stem. The caller keeps at most the first 16 characters.
std::u16string GetInstallSourceToken(std::u16string_view stem);

// The bytes of resource 109 (RT_RCDATA) of the module, unchanged; empty when
// there is none.
std::string LoadInstallSourceResource(platform::resources::ModuleHandle module);
