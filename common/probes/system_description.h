// A short description of the machine and the installed product for a
// support engineer to read in the diagnosis log: nine (label, value) pairs
// with Chinese labels, always all nine in the same order; a source that
// cannot be read gives an empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using EnvDescription = std::vector<std::pair<std::u16string, std::u16string>>;

EnvDescription GetEnvDetectDesc();

// "<distribution> <bitness> <kernel release>": the distribution's name, " 64位"
// on x64 or " 32位" on x86 (nothing on other architectures), one space, the
// kernel release. "Debian GNU/Linux 12 (bookworm) 64位 6.1.0-18-amd64".
std::u16string GetWindowsVersionText();

// "{}GB（可用）/ {}GB（总内存）": available GiB rounded down, total GiB
// rounded up; empty when the total is 0.
std::u16string FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes);

// The label of the engine's performance setting: REG_QWORD "PerformanceMode"
// under HKCU "SOFTWARE\Corvane\Nuvarel\Settings\Common", 0 "高", 1 "中", 2 "低",
// 3 "自定义"; any other number or type, or no value, gives empty text.
std::u16string GetPerformanceModeLabel();
