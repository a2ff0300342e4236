// The diagnosis archive and its upload. GenerateZip gathers the logs of the
// installer and of the engine's programs, the process usage report, the
// diagnosis log and the system journal into a staging folder of its own,
// packs them flat into a 7z archive and removes the staging folder; Upload
// posts the archive to the log-upload endpoint under the diagnosis key. The
// feedback actions call both, in that order, on a worker thread.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace diagnosis {

// Extra files are taken only when smaller than this.
inline constexpr uint64_t kExtraFileSizeLimit = 0x3200000;

// Builds the archive at archive_path (Windows form; whatever stood there is
// removed first). extra_files are further files stored under their own
// names; the flag and the count are accepted and not read. True when the
// archive was packed; false leaves no archive. Runs may overlap: each stages
// in its own folder, and packing is done one archive at a time.
//
// The run's stop (platform/process/process_stop.h) or `stop` ends the build
// wherever it is: it is looked at between the steps, the files and the
// blocks of each copy and of the packing, and it ends the journal program.
// A stopped build logs one line, removes its staging folder and what it had
// packed, and answers false: no archive, and no half of one.
bool GenerateZip(std::u16string_view archive_path, const std::vector<std::u16string>& extra_files = {},
                 bool flag = false, uint64_t count = 0, const std::stop_token& stop = {});

// Writes the system journal of the last 72 hours into staging: "System.log"
// and "Application.log" (the user's own journal); a log line for each that
// cannot be had. A stop ends the journal program and the export.
void ExportEventLogs(std::u16string_view staging, const std::stop_token& stop = {});

// The regular files lying directly in the staging folder, in listing order.
std::vector<std::u16string> CollectStagedFiles(std::u16string_view staging);

}  // namespace diagnosis

struct UploadResult {
  bool success = false;
  std::string message;  // always empty
};

// Posts the archive to "https://<host>/upload/callback_log?remote_path=<key>"
// (the test host when the API debug mode is on). Success only for a 2xx
// answer without a transport error; a missing archive fails without a log
// line, any other failure is logged once. The text is accepted and not read.
// A stop requested through `stop` aborts the transfer (a failure).
UploadResult Upload(std::string_view remote_path, std::u16string_view archive_path, std::string_view text = {},
                    std::stop_token stop = {});
