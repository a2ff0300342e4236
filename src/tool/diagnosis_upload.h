// Diagnosis uploads started by the feedback actions. StartDiagnosisUpload
// names a new archive and starts a worker that builds it
// (diagnosis::GenerateZip) and uploads it under its key (Upload); at most
// one upload starts per 60 seconds, and a request inside that window is
// answered with the key of the archive already on its way. The workers are
// owned here and joined at shutdown (StopDiagnosisUploads).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

// Minimum time between two accepted uploads.
inline constexpr std::chrono::seconds kDiagnosisUploadInterval{60};
// How long shutdown lets running uploads finish before it stops them.
inline constexpr std::chrono::seconds kDiagnosisShutdownGrace{30};

// What a worker is started with.
struct DiagnosisStart {
  std::string key;              // the archive's remote path
  std::u16string archive_path;  // Windows form
};

// The diagnosis key of a new upload: answered at once; the archive is built
// and uploaded on a worker thread.
std::string StartDiagnosisUpload();

// The worker's body: builds the archive, then uploads it unless a stop (the
// worker's or the run's) was requested meanwhile. Results are only logged
// (by the diagnosis).
void DiagnosisThreadProc(const DiagnosisStart& start, std::stop_token stop);

// "nuvarel/diagnosis/<local date>/<device id>/<ticks>.7z".
std::string MakeDiagnosisKey(std::string_view ticks_text);
// Today's local date as "%Y/%m/%d".
std::string GetDatePath();
// The archive path for a ticks text: "NuvarelDiagnosis-<ticks>.7z" in the
// product's temporary folder.
std::u16string MakeDiagnosisArchivePath(std::string_view ticks_text);

// Waits up to grace for running uploads to end, then asks the rest to stop
// and joins every worker: an upload in flight is aborted, an archive being
// built is dropped at its next file or block. The run's stop
// (platform/process/process_stop.h) ends the grace at once, and it ends
// every build and upload by itself, so a stopped run waits here only for
// the workers to reach their next look at it. No upload starts afterwards.
void StopDiagnosisUploads(std::chrono::milliseconds grace = kDiagnosisShutdownGrace);

// The clocks of the uploads: wall-clock ticks (100 ns units since
// 1970-01-01 UTC) name the key and the archive and give the date; the steady
// clock measures the 60 s window, so a wall clock set back does not block
// diagnosis. Tests replace them.
struct DiagnosisClock {
  std::function<uint64_t()> ticks;
  std::function<std::chrono::steady_clock::time_point()> steady;
};
DiagnosisClock SystemDiagnosisClock();
void SetDiagnosisClock(DiagnosisClock clock);
