#include "src/tool/diagnosis_upload.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/encoding.h"
#include "common/env/multi_inst.h"
#include "common/feedback/diagnosis.h"
#include "common/log/logger.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/process/process_stop.h"

namespace {

struct Worker {
  std::jthread thread;
  std::shared_ptr<bool> done;  // guarded by State::mutex
};

struct State {
  std::mutex mutex;
  std::condition_variable finished;
  // The clock has its own lock: the key's date is read while `mutex` is held.
  std::mutex clock_mutex;
  DiagnosisClock clock = SystemDiagnosisClock();
  // The last accepted upload: when, and its key.
  std::optional<std::chrono::steady_clock::time_point> accepted_at;
  std::string accepted_key;
  std::vector<Worker> workers;
  bool stopped = false;
};

State& GetState() {
  static State state;
  return state;
}

DiagnosisClock CurrentClock() {
  auto& state = GetState();
  std::lock_guard lock(state.clock_mutex);
  return state.clock;
}

// Joins the workers that have ended; called with the mutex held (their
// threads have left the body, so the joins return at once).
void ReapFinished(State& state) {
  std::erase_if(state.workers, [](Worker& w) {
    if (!*w.done) return false;
    w.thread.join();
    return true;
  });
}

}  // namespace

DiagnosisClock SystemDiagnosisClock() {
  return {[] {
            using Ticks = std::chrono::duration<uint64_t, std::ratio<1, 10000000>>;
            return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
          },
          [] { return std::chrono::steady_clock::now(); }};
}

void SetDiagnosisClock(DiagnosisClock clock) {
  auto& state = GetState();
  std::lock_guard lock(state.clock_mutex);
  state.clock = std::move(clock);
}

std::string GetDatePath() {
  const auto ticks = CurrentClock().ticks();
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:%Y/%m/%d}", local);
}

std::string MakeDiagnosisKey(std::string_view ticks_text) {
  return fmt::format("nuvarel/diagnosis/{}/{}/{}.7z", GetDatePath(), FarselClient::FarselDeviceId(), ticks_text);
}

std::u16string MakeDiagnosisArchivePath(std::string_view ticks_text) {
  return JoinPath(GetProductTempPath(kTempProduct),
                  base::Utf8ToWide(fmt::format("{}-{}.7z", "NuvarelDiagnosis", ticks_text)));
}

void DiagnosisThreadProc(const DiagnosisStart& start, std::stop_token stop) {
  diagnosis::GenerateZip(start.archive_path, {}, false, 0, stop);
  if (stop.stop_requested() || platform::ProcessStopRequested()) {
    LogCallSite("diagnosis {} not uploaded: the installer is closing")(start.key);
    return;
  }
  Upload(start.key, start.archive_path, "", stop);
}

std::string StartDiagnosisUpload() {
  auto& state = GetState();
  const DiagnosisClock clock = CurrentClock();
  std::lock_guard lock(state.mutex);
  const auto now = clock.steady();
  // Inside the window the archive already on its way is the one to name.
  if (state.accepted_at && now - *state.accepted_at < kDiagnosisUploadInterval) return state.accepted_key;

  const std::string ticks_text = std::to_string(clock.ticks());
  DiagnosisStart start{MakeDiagnosisKey(ticks_text), MakeDiagnosisArchivePath(ticks_text)};
  state.accepted_at = now;
  state.accepted_key = start.key;
  ReapFinished(state);
  if (state.stopped) {
    LogCallSite("diagnosis {} not started: the installer is closing")(start.key);
    return start.key;
  }
  auto done = std::make_shared<bool>(false);
  try {
    std::jthread thread([start, done](std::stop_token stop) {
      DiagnosisThreadProc(start, stop);
      auto& s = GetState();
      std::lock_guard guard(s.mutex);
      *done = true;
      s.finished.notify_all();
    });
    state.workers.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    LogCallSite("diagnosis worker could not be started: {}")(e.what());
  }
  return start.key;
}

void StopDiagnosisUploads(std::chrono::milliseconds grace) {
  auto& state = GetState();
  std::vector<Worker> workers;
  {
    // The run's stop ends the grace: a stopped run gives no upload time.
    // The callback takes the mutex, so it cannot notify between this
    // thread's look at the stop and its wait.
    platform::ScopedProcessStopCallback on_stop([&state] {
      std::lock_guard guard(state.mutex);
      state.finished.notify_all();
    });
    std::unique_lock lock(state.mutex);
    state.stopped = true;
    state.finished.wait_for(lock, grace, [&] {
      if (platform::ProcessStopRequested()) return true;
      for (const auto& w : state.workers) {
        if (!*w.done) return false;
      }
      return true;
    });
    workers.swap(state.workers);
  }
  for (auto& w : workers) w.thread.request_stop();
  for (auto& w : workers) w.thread.join();
}
