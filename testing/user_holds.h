// Another user's hold on lock files, for the tests of what a run as root
// takes: a process of that user opens each file as far as the user may and
// locks it every way the layer's locks are taken (an exclusive flock, and an
// open file description's lock: exclusive where the user may write the file,
// shared where the user may only read it), and holds them until the object
// goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace testing_support {

class UserHolds {
 public:
  UserHolds(uid_t user, const std::vector<std::filesystem::path>& files);
  ~UserHolds();
  UserHolds(const UserHolds&) = delete;
  UserHolds& operator=(const UserHolds&) = delete;

  // False when the process could not be started or could not become the user.
  bool ok() const { return ok_; }
  // The files the user holds, in the order given.
  const std::vector<std::filesystem::path>& held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;  // closing it lets the holder go
  bool ok_ = false;
  std::vector<std::filesystem::path> held_;
};

}  // namespace testing_support
