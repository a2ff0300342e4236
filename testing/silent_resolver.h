// A name server that never answers, made the only one of this process and of
// the programs it starts: a UDP socket on port 53 of a loopback address that
// reads every query and answers none, named by a resolv.conf bound over
// /etc/resolv.conf in a mount namespace of the test's own. Every host-name
// lookup then waits out the resolver's time-outs; the resolv.conf sets them
// long (30 s a try, 5 tries), so that a lookup that nothing cuts outlasts
// any deadline a test gives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class SilentResolver {
 public:
  // Null, with the reason, when this process may not make one (it needs
  // root, for the mount and the port). Call it before starting the threads
  // that are to look names up. The resolv.conf is written into `folder`.
  static std::unique_ptr<SilentResolver> Start(const std::filesystem::path& folder, std::string* why);
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Until a query arrived (true) or the timeout passed (false).
  bool WaitForQuery(std::chrono::milliseconds timeout);
  // Until more than `seen` queries arrived (true) or the timeout passed.
  bool WaitForQueriesAfter(int seen, std::chrono::milliseconds timeout);
  // The queries that arrived so far.
  int queries();

 private:
  SilentResolver() = default;
  void Read();

  int socket_ = -1;
  int wake_[2] = {-1, -1};
  bool mounted_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int queries_ = 0;
};

}  // namespace testing_support
