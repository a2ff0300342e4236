// The waits for the locks of the files that processes share: in the
// kernel's queue, bounded by their limit and the host's stop, and not
// waited again once given up.
#include "farsel_sdk/src/report/utils/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <utility>

#include "farsel_sdk/src/report/farsel_client.h"
#include "testing/scoped_root.h"
#include "testing/thread_syscall.h"
#include "testing/wait_until.h"

namespace {

using namespace std::chrono_literals;

// A test's bound for a call that must return; never reached when it passes.
constexpr auto kDeadline = 60s;

std::atomic<int> g_asked{0};
std::atomic<bool> g_stop{false};
// The host's stop: counts how often it is asked.
bool AskedForStop(std::chrono::milliseconds) {
  ++g_asked;
  return g_stop.load();
}

class SdkFileLock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asked = 0;
    g_stop = false;
    previous_ = Farsel::SetFileLockPause(&AskedForStop);
  }
  void TearDown() override { Farsel::SetFileLockPause(previous_); }

  // Two opens of one file: each is another holder to the other, as another
  // process's open is.
  int Open(const std::string& name) {
    const int fd = ::open((root_.path() / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }

  // A holder's descriptor, let go at the end of its scope at the latest.
  class Holder {
   public:
    explicit Holder(int fd) : fd_(fd) {}
    ~Holder() { LetGo(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    int fd() const { return fd_; }
    void LetGo() {
      if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

   private:
    int fd_;
  };

  // What a LockWithin on its own thread saw.
  struct Outcome {
    bool locked = false;
    int error = 0;
    bool mask_kept = false;     // the thread's signal mask as before
    bool tick_pending = false;  // a timer signal left for a later call
  };
  // A LockWithin under way. Should a check fail while it still waits, the
  // holder lets go when it goes out of scope, so the test ends within its
  // bound instead of at the wait's own limit.
  struct Waiting {
    std::future<Outcome> outcome;
    Holder* holder;
    ~Waiting() {
      if (outcome.valid() && outcome.wait_for(0s) != std::future_status::ready) holder->LetGo();
    }
  };
  Waiting Lock(int fd, std::chrono::milliseconds limit, std::promise<pid_t>& waiting, Holder& holder) {
    return {std::async(std::launch::async,
                       [=, &waiting] {
                         waiting.set_value(testing_support::ThreadId());
                         sigset_t before, after, pending;
                         pthread_sigmask(SIG_SETMASK, nullptr, &before);
                         Outcome outcome;
                         outcome.locked = utils::LockWithin(fd, LOCK_EX, "the test's lock", limit);
                         outcome.error = errno;
                         pthread_sigmask(SIG_SETMASK, nullptr, &after);
                         sigpending(&pending);
                         outcome.mask_kept = true;
                         for (int s = 1; s < SIGRTMAX; ++s) {
                           outcome.mask_kept &= sigismember(&before, s) == sigismember(&after, s);
                           outcome.tick_pending |= s >= SIGRTMIN && sigismember(&pending, s) == 1;
                         }
                         return outcome;
                       }),
            &holder};
  }

  // Waits until the thread is blocked in flock; false when that cannot be
  // seen here or it never is.
  static bool SeenInTheQueue(pid_t tid) {
    return testing_support::WaitUntil([&] { return testing_support::BlockedIn(tid, {SYS_flock}).value_or(true); },
                                      kDeadline) &&
           testing_support::BlockedIn(tid, {SYS_flock}).value_or(false);
  }

  testing_support::ScopedRoot root_;
  Farsel::FileLockPause previous_ = nullptr;
};

// A lock another holder lets go is had at once: the wait sits in the
// kernel's queue (a blocking flock), not in pauses between tries.
TEST_F(SdkFileLock, AWaitIsInTheKernelsQueueAndHasTheLockWhenItIsLetGo) {
  Holder holder(Open("shared.lock"));
  const int waiter = Open("shared.lock");
  ASSERT_EQ(flock(holder.fd(), LOCK_EX), 0);
  std::promise<pid_t> tid;
  auto locked = Lock(waiter, 10min, tid, holder);
  EXPECT_TRUE(SeenInTheQueue(tid.get_future().get())) << "the wait is not in the kernel's queue";
  holder.LetGo();
  ASSERT_EQ(locked.outcome.wait_for(kDeadline), std::future_status::ready) << "the lock let go was not had";
  const Outcome outcome = locked.outcome.get();
  EXPECT_TRUE(outcome.locked) << std::strerror(outcome.error);
  EXPECT_TRUE(outcome.mask_kept);
  EXPECT_FALSE(outcome.tick_pending);
  ::close(waiter);
}

// A wait ends at its limit or at the host's stop while the lock is still
// held, and leaves the thread's signals as they were. Until the file is
// found free again, a later wait for it only tries: a holder that keeps the
// lock costs the process one wait. Once it is free, a holder is waited for
// again.
TEST_F(SdkFileLock, AWaitGivenUpIsNotWaitedAgainUntilTheLockIsFree) {
  enum class End { kLimit, kStop };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"the limit passes", End::kLimit}, {"the stop during the wait", End::kStop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_stop = false;
    const std::string file = std::string(c.name) + ".lock";
    Holder holder(Open(file));
    const int waiter = Open(file);
    ASSERT_EQ(flock(holder.fd(), LOCK_EX), 0);

    std::promise<pid_t> first_tid;
    auto first = Lock(waiter, c.end == End::kLimit ? 200ms : 10min, first_tid, holder);
    const pid_t tid = first_tid.get_future().get();
    if (c.end == End::kStop) {
      EXPECT_TRUE(SeenInTheQueue(tid));
      g_stop = true;
    }
    ASSERT_EQ(first.outcome.wait_for(kDeadline), std::future_status::ready) << "the wait did not end";
    Outcome outcome = first.outcome.get();
    EXPECT_FALSE(outcome.locked);
    EXPECT_EQ(outcome.error, EWOULDBLOCK);
    EXPECT_TRUE(outcome.mask_kept);
    EXPECT_FALSE(outcome.tick_pending);

    // Held still: only tried, the host not even asked.
    g_stop = false;
    const int asked = g_asked.load();
    std::promise<pid_t> again_tid;
    auto again = Lock(waiter, 10min, again_tid, holder);
    ASSERT_EQ(again.outcome.wait_for(kDeadline), std::future_status::ready) << "the lock given up was waited for again";
    outcome = again.outcome.get();
    EXPECT_FALSE(outcome.locked);
    EXPECT_EQ(outcome.error, EWOULDBLOCK);
    EXPECT_EQ(g_asked.load(), asked) << "a wait began";

    // Free once: had, and the next holder is waited for again.
    ASSERT_EQ(flock(holder.fd(), LOCK_UN), 0);
    EXPECT_TRUE(utils::LockWithin(waiter, LOCK_EX, file, 10min));
    ASSERT_EQ(flock(waiter, LOCK_UN), 0);
    ASSERT_EQ(flock(holder.fd(), LOCK_EX), 0);
    std::promise<pid_t> later_tid;
    auto later = Lock(waiter, 10min, later_tid, holder);
    EXPECT_TRUE(SeenInTheQueue(later_tid.get_future().get())) << "the later holder was not waited for";
    holder.LetGo();
    ASSERT_EQ(later.outcome.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(later.outcome.get().locked);
    ::close(waiter);
  }
}

// The file whose wait was given up goes, and a new one is made at its path
// with the same inode number (the file system hands the freed one out
// again): it is another file, and a holder of it is waited for.
TEST_F(SdkFileLock, ANewFileWithTheGivenUpOnesInodeIsWaitedFor) {
  const std::string file = "recreated.lock";
  ino_t inode = 0;
  {
    Holder holder(Open(file));
    const int waiter = Open(file);
    ASSERT_EQ(flock(holder.fd(), LOCK_EX), 0);
    std::promise<pid_t> tid;
    auto given_up = Lock(waiter, 200ms, tid, holder);
    ASSERT_EQ(given_up.outcome.wait_for(kDeadline), std::future_status::ready);
    ASSERT_EQ(given_up.outcome.get().error, EWOULDBLOCK);
    struct stat st {};
    ASSERT_EQ(::fstat(waiter, &st), 0);
    inode = st.st_ino;
    ::close(waiter);
  }
  // The freed inode number goes to one of the next files made; another
  // process may take it first, which this test cannot make again.
  ASSERT_EQ(::unlink((root_.path() / file).c_str()), 0);
  int made = -1;
  for (int tries = 0; tries < 1000 && made < 0; ++tries) {
    const std::string candidate = "candidate-" + std::to_string(tries);
    const int fd = Open(candidate);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (st.st_ino == inode) {
      ASSERT_EQ(::rename((root_.path() / candidate).c_str(), (root_.path() / file).c_str()), 0);
      made = fd;
    } else {
      ::close(fd);
    }
  }
  if (made < 0) GTEST_SKIP() << "no new file got the inode number " << inode << " again";
  Holder holder(made);
  const int waiter = Open(file);
  ASSERT_EQ(flock(holder.fd(), LOCK_EX), 0);
  std::promise<pid_t> tid;
  auto waited = Lock(waiter, 10min, tid, holder);
  EXPECT_TRUE(SeenInTheQueue(tid.get_future().get())) << "the new file was taken for the one given up";
  holder.LetGo();
  ASSERT_EQ(waited.outcome.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(waited.outcome.get().locked);
  ::close(waiter);
}

std::atomic<int> g_program_ticks{0};
void ProgramsHandler(int) { ++g_program_ticks; }

// The program sets a handler of its own for the timer's signal after the
// SDK's first wait, one that lets a blocking call go on (SA_RESTART): its
// handler stays and gets no tick, and a later wait still ends at its limit
// while the lock is held, in pauses between tries.
TEST_F(SdkFileLock, AHandlerTheProgramSetsAfterAWaitWinsAndTheWaitKeepsItsBound) {
  const int number = SIGRTMAX - 4;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(number, nullptr, &before), 0);
  const auto wait_within_limit = [&](const std::string& file) {
    Holder holder(Open(file));
    const int waiter = Open(file);
    EXPECT_EQ(flock(holder.fd(), LOCK_EX), 0);
    std::promise<pid_t> tid;
    auto waited = Lock(waiter, 200ms, tid, holder);
    const bool ended = waited.outcome.wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the wait lost its bound";
    if (ended) {
      EXPECT_EQ(waited.outcome.get().error, EWOULDBLOCK);
    }
    ::close(waiter);
  };
  wait_within_limit("first.lock");
  struct sigaction sdks {};
  ASSERT_EQ(::sigaction(number, nullptr, &sdks), 0);
  ASSERT_NE(sdks.sa_handler, SIG_DFL) << "the first wait set no handler of the SDK's";

  struct sigaction programs {};
  programs.sa_handler = &ProgramsHandler;
  sigemptyset(&programs.sa_mask);
  programs.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(number, &programs, nullptr), 0);
  wait_within_limit("later.lock");
  struct sigaction after {};
  ASSERT_EQ(::sigaction(number, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, &ProgramsHandler) << "the program's handler was replaced";
  EXPECT_EQ(g_program_ticks.load(), 0) << "the wait's timer ticked into the program's handler";
}

}  // namespace
