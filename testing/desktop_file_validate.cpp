/*
 * Runs the validator as a child process with both output streams going to one memory file, and
 * turns its words, a failed start, a timeout or a bare nonzero exit code into one text.
 */
#include "testing/desktop_file_validate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

#include "platform/process/process.h"

namespace testing_support {

std::string DesktopFileProblems(const std::filesystem::path& file) {
  const std::filesystem::path validator = "/usr/bin/desktop-file-validate";
  if (!std::filesystem::exists(validator)) return "desktop-file-validate is missing (desktop-file-utils)";
  // Unlike a pipe, a memory file does not fill up and block the child, so it can be read after the
  // child has ended.
  const int out = memfd_create("desktop-file-validate", MFD_CLOEXEC);
  if (out < 0) return "memfd_create failed";
  platform::process::SpawnOptions options;
  options.stdout_fd = out;
  options.stderr_fd = out;
  int error = 0;
  auto child = platform::process::Spawn(validator, {validator.string(), file.string()}, options, &error);
  std::string text;
  if (!child) {
    text = "desktop-file-validate did not start: errno " + std::to_string(error);
  } else {
    uint32_t code = 0;
    if (child->Wait(std::chrono::seconds(60), &code) != platform::process::WaitResult::kExited) {
      child->Kill();
      text = "desktop-file-validate did not end";
    } else {
      char buf[4096];
      ssize_t n = 0;
      // pread takes its own offset from 0, wherever the child's writes left the file position.
      for (off_t at = 0; (n = pread(out, buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
      // It answers 0 for some problems ("will be fatal in the future"), so
      // its words count, not only its exit code.
      if (code != 0 && text.empty()) text = "desktop-file-validate exited with " + std::to_string(code);
    }
  }
  close(out);
  return text;
}

}  // namespace testing_support
