/*
 * Forks a child that takes on a user's ids and locks the given files, so that another process
 * holds them while this object lives. The child answers one byte per file, in order, on one pipe
 * and then blocks on the other; the destructor closes that one's write end, which ends the child
 * and its locks.
 */
#include "testing/user_holds.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testing_support {

UserHolds::UserHolds(uid_t user, const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.string());
  int told[2];
  int release[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(told[0]);
    ::close(told[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(told[0]);
    ::close(release[1]);
    // The user id goes last: without root the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      ::_exit(1);
    }
    for (const std::string& name : names) {
      int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      const bool writes = fd >= 0;
      if (fd < 0) fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct flock lock {};
      // A write lock needs a descriptor open for writing, so a file the user can only read gets a
      // read lock.
      lock.l_type = writes ? F_WRLCK : F_RDLCK;
      lock.l_whence = SEEK_SET;
      bool held = false;
      if (fd >= 0) {
        const bool flocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        held = ::fcntl(fd, F_OFD_SETLK, &lock) == 0 || flocked;
      }
      const char answer = held ? '1' : '0';
      if (::write(told[1], &answer, 1) != 1) ::_exit(2);
    }
    char ignored;
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  if (pid_ < 0) {
    ::close(told[0]);
    return;
  }
  size_t answered = 0;
  for (char answer; answered < files.size() && ::read(told[0], &answer, 1) == 1; ++answered) {
    if (answer == '1') held_.push_back(files[answered]);
  }
  ::close(told[0]);
  // True when every file was answered for, even with "0"; a child that exits early leaves the
  // count short.
  ok_ = answered == files.size();
}

UserHolds::~UserHolds() {
  if (release_fd_ >= 0) ::close(release_fd_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace testing_support
