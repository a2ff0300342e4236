// What may stand where the product keeps or reads a file, other than the
// file, and a way to call code that might open it without the test hanging.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "testing/scoped_root.h"

namespace testing_support {

enum class Odd { kFolder, kFifo, kLinkToDevZero, kDanglingLink, kLinkToFile };

inline const char* Name(Odd kind) {
  switch (kind) {
    case Odd::kFolder:
      return "folder";
    case Odd::kFifo:
      return "FIFO";
    case Odd::kLinkToDevZero:
      return "link to /dev/zero";
    case Odd::kDanglingLink:
      return "dangling link";
    case Odd::kLinkToFile:
      return "link to a regular file";
  }
  return "?";
}

// Puts `kind` at `at`, in place of whatever stood there. A folder holds an
// entry, so that nothing can take it for an empty one and remove it.
inline void Make(Odd kind, const std::filesystem::path& at) {
  std::error_code ec;
  std::filesystem::remove_all(at, ec);
  std::filesystem::create_directories(at.parent_path());
  switch (kind) {
    case Odd::kFolder:
      std::filesystem::create_directories(at / "inside");
      break;
    case Odd::kFifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Odd::kLinkToDevZero:
      std::filesystem::create_symlink("/dev/zero", at);
      break;
    case Odd::kDanglingLink:
      std::filesystem::create_symlink(at.parent_path() / "nowhere", at);
      break;
    case Odd::kLinkToFile:
      WriteHostFile(at.string() + ".target", "data");
      std::filesystem::create_symlink(at.string() + ".target", at);
      break;
  }
}

inline constexpr Odd kOddKinds[] = {Odd::kFolder, Odd::kFifo, Odd::kLinkToDevZero, Odd::kDanglingLink,
                                    Odd::kLinkToFile};
// The kinds that are no regular file, not even through a link.
inline constexpr Odd kNoFileKinds[] = {Odd::kFolder, Odd::kFifo, Odd::kLinkToDevZero, Odd::kDanglingLink};

// Runs f on a thread of its own; a FIFO opened for reading (or writing)
// would hold it until a writer (or reader) comes, so after a generous bound
// both ends are opened, kept open until f is done, and the test fails
// instead of hanging.
template <typename F>
auto WithoutHanging(const std::filesystem::path& fifo, F f) {
  auto run = std::async(std::launch::async, f);
  int reader = -1;
  int writer = -1;
  if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);  // a reader waiting for data then meets the end
    ADD_FAILURE() << "the call did not end";
  }
  auto result = run.get();
  if (reader >= 0) ::close(reader);
  return result;
}

}  // namespace testing_support
