// Which well-known security products are installed, as the sum of one code
// per product family (1, 10, 100, 1000, 10000: a decimal digit each), kept as
// the REG_QWORD "SecuritySoftwareType" under the HKEY_LOCAL_MACHINE product
// key. Only the engine's store program detects and stores; every other
// program, the installer included, reads what the store stored last.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Product-name key and code, in the order a name is tested against them.
inline constexpr std::array<std::pair<std::u16string_view, int32_t>, 5> kSecuritySoftwareTypes = {{
    {u"砚川卫士", 1},
    {u"360", 10},
    {u"金山", 100},
    {u"瑞星", 1000},
    {u"火绒", 10000},
}};

// The stored sum, read once per process and then kept; 0 while none is
// stored (read again on the next call). In the store program the first call
// also starts one detection on a detached thread, without waiting for it.
int32_t GetSecuritySoftwareType();

// Whether the executable's file name is the store program's ("NuvarelStore.exe"
// anywhere in it, letters compared without case).
bool IsStoreExecutable(std::u16string_view exe_file_name);

// The sum of the codes that the product names show: the first key found in a
// name gives its code, and each code counts once however many names show it.
int32_t SumSecurityProductCodes(const std::vector<std::u16string>& names);

// Detects now and stores the sum (also 0).
void DetectSecuritySoftware();

// Display names of the anti-virus products the system's security centre
// lists. Linux has no such centre: always empty.
std::vector<std::u16string> QueryAntiVirusProducts();

// Whether part occurs in text, ASCII letters compared without case.
bool ContainsNoCase(std::u16string_view text, std::u16string_view part);
