#include "teemo/teemo.h"

#include <cctype>
#include <mutex>
#include <string_view>

#include "common/base/encoding.h"
#include "platform/files/fs.h"
#include "teemo/entry_handler.h"
#include "teemo/file_util.h"

namespace teemo {

class Teemo::Impl {
 public:
  std::shared_ptr<EntryHandler> run() const {
    std::lock_guard<std::mutex> lock(run_mutex);
    return entry;
  }

  Options options;
  // Serialises start and setThreadNum against each other.
  std::mutex start_mutex;
  mutable std::mutex run_mutex;
  std::shared_ptr<EntryHandler> entry;  // guarded by run_mutex
};

namespace {

bool IsActive(const std::shared_ptr<EntryHandler>& run) { return run && run->state() != DownloadState::Stopped; }

std::shared_future<Result> EarlyResult(Result result, ResultFunctor functor) {
  return std::async(std::launch::async,
                    [result, functor = std::move(functor)] {
                      if (functor) functor(result);
                      return result;
                    })
      .share();
}

// A url naming a scheme other than http or https is refused before anything
// is touched (libcurl refuses it too, but only once the run has begun). A
// url without a scheme is left to libcurl, which takes it as http.
bool HasAllowedScheme(std::string_view url) {
  const size_t begin = url.find_first_not_of(' ');
  if (begin == std::string_view::npos) return false;
  url.remove_prefix(begin);
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || url.find_first_of("/?#") < colon) return true;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

}  // namespace

Teemo::Teemo() : impl_(std::make_unique<Impl>()) {}

Teemo::~Teemo() {
  std::shared_ptr<EntryHandler> run;
  {
    std::lock_guard<std::mutex> lock(impl_->run_mutex);
    run.swap(impl_->entry);
  }
  // A paused run could never end: nobody is left to resume it.
  if (run && run->state() == DownloadState::Paused) run->stop();
  run.reset();  // waits for the run's task
}

Options& Teemo::options() { return impl_->options; }

Result Teemo::setThreadNum(int32_t thread_num) {
  std::lock_guard<std::mutex> lock(impl_->start_mutex);
  if (IsActive(impl_->run())) return ALREADY_DOWNLOADING;
  if (thread_num > 100) return INVALID_THREAD_NUM;
  impl_->options.thread_num = thread_num;
  return SUCCESSED;
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::string& target_file_path,
                                        ResultFunctor result_functor, ProgressFunctor progress_functor,
                                        RealtimeSpeedFunctor speed_functor) {
  std::lock_guard<std::mutex> start_lock(impl_->start_mutex);
  if (IsActive(impl_->run())) return EarlyResult(ALREADY_DOWNLOADING, std::move(result_functor));
  if (url.empty() || !HasAllowedScheme(url)) return EarlyResult(INVALID_URL, std::move(result_functor));
  std::string absolute;
  // An existing folder can never become the file: refused before any
  // traffic, as a path that names no file.
  if (!ToAbsoluteFilePath(target_file_path, absolute) || platform::fs::IsDirectory(base::Utf8ToWide(absolute))) {
    return EarlyResult(INVALID_TARGET_FILE_PATH, std::move(result_functor));
  }
  // Root writes nowhere another user may lead it (a link of theirs on the
  // way): the file cannot be made there, by this or any other transport.
  if (!WhyTargetIsNotWritten(absolute).empty())
    return EarlyResult(CREATE_TARGET_FILE_FAILED, std::move(result_functor));

  // The previous run reads the options until its task ends: let it go
  // (waiting for a run that was just stopped) before they change.
  std::shared_ptr<EntryHandler> previous;
  {
    std::lock_guard<std::mutex> lock(impl_->run_mutex);
    previous.swap(impl_->entry);
  }
  previous.reset();

  const size_t first = url.find_first_not_of(' ');
  const size_t last = url.find_last_not_of(' ');
  Options& options = impl_->options;
  options.url = first == std::string::npos ? std::string() : url.substr(first, last - first + 1);
  options.target_file_path = absolute;
  options.result_functor = std::move(result_functor);
  options.progress_functor = std::move(progress_functor);
  options.speed_functor = std::move(speed_functor);

  auto run = std::make_shared<EntryHandler>();
  std::shared_future<Result> future = run->start(&options);
  std::lock_guard<std::mutex> lock(impl_->run_mutex);
  impl_->entry = std::move(run);
  return future;
}

void Teemo::stop() {
  if (std::shared_ptr<EntryHandler> run = impl_->run()) run->stop();
}

void Teemo::pause() {
  if (std::shared_ptr<EntryHandler> run = impl_->run()) run->pause();
}

void Teemo::resume() {
  if (std::shared_ptr<EntryHandler> run = impl_->run()) run->resume();
}

DownloadState Teemo::state() const {
  std::shared_ptr<EntryHandler> run = impl_->run();
  return run ? run->state() : DownloadState::Stopped;
}

void Teemo::wait() const {
  std::shared_ptr<EntryHandler> run = impl_->run();
  if (!run) return;
  std::shared_future<Result> future = run->future();
  if (future.valid()) future.wait();
}

}  // namespace teemo
