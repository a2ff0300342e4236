// Gathering log files into the diagnosis staging folder. Every file lands
// directly in the staging folder under its collection step's tag followed by
// its own name ("[temp-install]nuvarel_install.log"); a name that is already
// there keeps its first copy. Sources are walked without following a link
// anywhere at or below them, so a planted link cannot bring a file from
// elsewhere into an archive that leaves the machine.
//
// Every step takes the diagnosis's stop: once the run's stop
// (platform/process/process_stop.h) or the caller's token is requested, no
// further file is copied, a copy under way ends at its next block and is
// removed, and the step returns.
#pragma once

#include <array>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/files/tree_walk.h"

namespace diagnosis {

using NameFilter = std::function<bool(const std::string& utf8_name)>;

// Whether a diagnosis must end: the run's stop or `stop` requested.
bool DiagnosisStopped(const std::stop_token& stop);

struct TempLogFile {
  const char16_t* file;
  const char16_t* tag;
};
// The files taken from the product's temporary folder, in order.
extern const std::array<TempLogFile, 20> kTempLogFiles;

// Name tests on the UTF-8 file name (case-sensitive).
bool IsLogFileName(const std::string& name);
bool IsNuvarelBoxServiceLog(const std::string& name);
// Four groups of decimal digits joined by dots ("5.10.1399.1196").
bool IsVersionFolderName(const std::string& name);

// Copies the source file, or every entry of the source folder tree, whose
// name passes the filter. A missing source, or one that is a link, gives
// nothing.
void CopyLogsWithFilter(std::u16string_view tag, std::u16string_view source, std::u16string_view staging,
                        const NameFilter& filter, const std::stop_token& stop = {});
// The same with IsLogFileName.
void CopyLogs(std::u16string_view tag, std::u16string_view source, std::u16string_view staging,
              const std::stop_token& stop = {});
// One entry: a regular file is copied (never over an existing name), a folder
// becomes an empty folder of the staged name, anything else is left.
void CopyLogEntry(std::u16string_view tag, const platform::tree_walk::Entry& entry, std::u16string_view staging,
                  const NameFilter& filter, const std::stop_token& stop = {});

// The collection steps.
void CopySetupLogs(std::u16string_view staging, const std::stop_token& stop = {});
void CopyProductLogs(std::u16string_view client_root, std::u16string_view staging, const std::stop_token& stop = {});
void CopyQuelbrinLogs(std::u16string_view staging, const std::stop_token& stop = {});
void CopyEngineLogs(std::u16string_view client_root, std::u16string_view staging, const std::stop_token& stop = {});
void CopyTempLogs(std::u16string_view staging, const std::stop_token& stop = {});
std::u16string GetNuvarelBoxProfileDir();

}  // namespace diagnosis
