// Errors that pass, caused for real: the process out of descriptors (EMFILE)
// and a folder on the way that the caller may not search (EACCES, as the
// user nobody). Code that meets one must not take what stands at a path for
// something odd.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace testing_support {

enum class PassingError { kNoDescriptors, kNoSearchPermission };

inline const char* Name(PassingError error) { return error == PassingError::kNoDescriptors ? "EMFILE" : "EACCES"; }

// Runs body with `error` in force for paths below `folder`:
//  - kNoDescriptors: the descriptor table filled (its soft limit lowered to
//    at most 1024 first) on this thread's process, emptied again after;
//  - kNoSearchPermission: `folder` made 0700 and body run on a thread whose
//    file-system identity is the user nobody (65534), for whom the kernel
//    refuses the search (this process runs as root, which no mode stops).
inline void Under(PassingError error, const std::filesystem::path& folder, const std::function<void()>& body) {
  if (error == PassingError::kNoSearchPermission) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0) << folder;
    std::thread([&] {
      // setfsuid acts on the calling thread only; the thread ends with it.
      ::setfsgid(65534);
      ::setfsuid(65534);
      body();
    }).join();
    ::chmod(folder.c_str(), st.st_mode & 07777);
    return;
  }
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  const int why = errno;
  if (why == EMFILE) body();
  for (const int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_EQ(why, EMFILE) << "the descriptor table could not be filled";
}

}  // namespace testing_support
