#include "src/tool/crash_filter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/env/multi_inst.h"
#include "platform/files/fs.h"
#include "platform/files/lock_file.h"
#include "platform/process/lock_wait.h"
#include "src/global_config.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
constexpr int kMaxFrames = 8;
constexpr size_t kAlternateStackSize = 256 * 1024;

std::atomic<int> g_record_fd{-1};
// Set by the first thread that enters the handler; a second crashing thread
// does not write over its record.
std::atomic<bool> g_writing{false};
char g_version[64] = "";

// Appends text to buf at *pos, never past size - 1.
void Append(char* buf, size_t size, size_t* pos, const char* text) {
  while (*text && *pos + 1 < size) buf[(*pos)++] = *text++;
}

void AppendNumber(char* buf, size_t size, size_t* pos, unsigned long long value, unsigned base) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value && n < sizeof(digits));
  while (n && *pos + 1 < size) buf[(*pos)++] = digits[--n];
}

void AppendPointer(char* buf, size_t size, size_t* pos, uintptr_t value) {
  Append(buf, size, pos, "0x");
  AppendNumber(buf, size, pos, value, 16);
}

bool ParseHex(const char** p, const char* end, uintptr_t* value) {
  uintptr_t v = 0;
  const char* start = *p;
  while (*p < end) {
    const char c = **p;
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    v = v * 16 + digit;
    ++*p;
  }
  *value = v;
  return *p != start;
}

bool Expect(const char** p, const char* end, char c) {
  if (*p >= end || **p != c) return false;
  ++*p;
  return true;
}

// The module currently being walked in the memory map: a file is mapped in
// consecutive lines, the first one at file offset 0 giving its load address.
struct MapWalk {
  uintptr_t dev_major = 0;
  uintptr_t dev_minor = 0;
  uintptr_t inode = 0;
  uintptr_t base = 0;
  bool valid = false;
};

// One line of /proc/self/maps: "start-end perms offset major:minor inode path".
void ProcessMapLine(const char* line, size_t length, MapWalk* walk, const uintptr_t* addresses, int count,
                    ModuleOfAddress* modules) {
  const char* p = line;
  const char* end = line + length;
  uintptr_t start = 0, stop = 0, offset = 0, major = 0, minor = 0, inode = 0;
  if (!ParseHex(&p, end, &start) || !Expect(&p, end, '-') || !ParseHex(&p, end, &stop) || !Expect(&p, end, ' ')) {
    return;
  }
  while (p < end && *p != ' ') ++p;  // permissions
  if (!Expect(&p, end, ' ') || !ParseHex(&p, end, &offset) || !Expect(&p, end, ' ') || !ParseHex(&p, end, &major) ||
      !Expect(&p, end, ':') || !ParseHex(&p, end, &minor) || !Expect(&p, end, ' ')) {
    return;
  }
  while (p < end && *p >= '0' && *p <= '9') inode = inode * 10 + static_cast<uintptr_t>(*p++ - '0');
  while (p < end && *p == ' ') ++p;
  const char* path = p;
  if (inode == 0 || path >= end || *path != '/') return;  // not a mapped file

  const bool same_file = walk->valid && walk->inode == inode && walk->dev_major == major && walk->dev_minor == minor;
  if (offset == 0 || !same_file) {
    walk->dev_major = major;
    walk->dev_minor = minor;
    walk->inode = inode;
    // A file whose first mapping is not at offset 0 (rare): its load address
    // is where offset 0 would lie.
    walk->base = start - (offset <= start ? offset : 0);
    walk->valid = true;
  }
  const char* name = path;
  for (const char* q = path; q < end; ++q) {
    if (*q == '/') name = q + 1;
  }
  for (int i = 0; i < count; ++i) {
    if (addresses[i] < start || addresses[i] >= stop) continue;
    size_t n = 0;
    while (name + n < end && n + 1 < sizeof(modules[i].module)) {
      modules[i].module[n] = name[n];
      ++n;
    }
    modules[i].module[n] = '\0';
    modules[i].base = walk->base;
  }
}

uintptr_t InstructionAddress(const siginfo_t* info, const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc) {
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#endif
  }
  return info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
}

void WriteRecord(int signal, const siginfo_t* info, const void* context, int fd) {
  const uintptr_t pc = InstructionAddress(info, context);

  // The unwinder starts in this handler; the frames before the interrupted
  // instruction (the handler and the signal return trampoline) are dropped.
  void* raw[kMaxFrames + 16];
  const int captured = ::backtrace(raw, static_cast<int>(std::size(raw)));
  int first = 0;
  for (int i = 0; i < captured; ++i) {
    if (reinterpret_cast<uintptr_t>(raw[i]) == pc) {
      first = i;
      break;
    }
  }
  const int frames = captured - first < kMaxFrames ? captured - first : kMaxFrames;

  uintptr_t addresses[kMaxFrames + 1];
  addresses[0] = pc;
  for (int i = 0; i < frames; ++i) addresses[i + 1] = reinterpret_cast<uintptr_t>(raw[first + i]);
  ModuleOfAddress modules[kMaxFrames + 1];
  GetModulesOfAddresses(addresses, frames + 1, modules);

  char record[4096];
  size_t pos = 0;
  const size_t size = sizeof(record);
  Append(record, size, &pos, "version ");
  Append(record, size, &pos, g_version);
  Append(record, size, &pos, "\nsignal ");
  AppendNumber(record, size, &pos, static_cast<unsigned>(signal), 10);
  // The wall-clock time of the crash, for the report that the next start
  // sends (clock_gettime is safe in a signal handler).
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec > 0) {
    Append(record, size, &pos, "\ntime ");
    AppendNumber(record, size, &pos,
                 static_cast<unsigned long long>(now.tv_sec) * 1000ull +
                     static_cast<unsigned long long>(now.tv_nsec) / 1000000ull,
                 10);
  }
  Append(record, size, &pos, "\naddress ");
  AppendPointer(record, size, &pos, pc);
  Append(record, size, &pos, "\nmodule ");
  Append(record, size, &pos, modules[0].module);
  Append(record, size, &pos, "|");
  AppendPointer(record, size, &pos, modules[0].base);
  for (int i = 1; i <= frames; ++i) {
    Append(record, size, &pos, "\nframe ");
    Append(record, size, &pos, modules[i].module);
    Append(record, size, &pos, "|");
    AppendNumber(record, size, &pos, addresses[i] - modules[i].base, 10);
  }
  Append(record, size, &pos, "\nend\n");
  size_t done = 0;
  while (done < pos) {
    const ssize_t n = ::pwrite(fd, record + done, pos - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// An alternate signal stack for the calling thread, unless it has one
// already (a sanitizer's runtime gives each thread its own). Mapped, not
// allocated: untouched pages cost no memory. A guard page below it turns an
// overflow of the handler itself into a fault instead of silent damage.
class AlternateSignalStack {
 public:
  // The thread's new stack, installed; null when it had one or none could
  // be made.
  static AlternateSignalStack* Make() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return nullptr;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* memory = ::mmap(nullptr, kAlternateStackSize + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto* base = static_cast<char*>(memory);
    stack_t ss{};
    ss.ss_sp = base + page;
    ss.ss_size = kAlternateStackSize;
    auto* stack = new (std::nothrow) AlternateSignalStack(base, kAlternateStackSize + page);
    if (!stack || ::mprotect(base, page, PROT_NONE) != 0 || ::sigaltstack(&ss, nullptr) != 0) {
      delete stack;
      ::munmap(memory, kAlternateStackSize + page);
      return nullptr;
    }
    return stack;
  }

  // Switches the thread's alternate stack off and unmaps it; only on the
  // thread that made it, when it is about to end.
  ~AlternateSignalStack() {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
  }

  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  AlternateSignalStack(char* memory, size_t size) : memory_(memory), size_(size) {}

  char* memory_;
  size_t size_;
};

// What a thread was started with, handed through ThreadWithAlternateStack.
struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

// Every thread of the program starts here: it gets its alternate signal
// stack, runs its routine and gives the stack back when it ends (also when
// it ends by pthread_exit or cancellation, which unwind this frame).
void* ThreadWithAlternateStack(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  struct Release {
    AlternateSignalStack* stack;
    ~Release() { delete stack; }
  } release{AlternateSignalStack::Make()};
  return start.routine(start.argument);
}

// How long a start waits for the lock of its own record file, which another
// start holds only while it reads a dead process's record.
constexpr std::chrono::milliseconds kRecordLockWait{10000};

// Opens, locks and empties this process's record file. A start that scans
// the folder at the same moment may lock the new file first and remove it
// as a dead process's: then the file has no name any more and is made anew.
int OpenRecordFile(std::u16string_view folder) {
  if (!platform::fs::CreateDirectories(folder, 0700)) return -1;
  const auto host = platform::fs::ToHostPath(folder);
  if (!host) return -1;
  const std::string path = (*host / ("NuvarelInstaller-" + std::to_string(::getpid()) + ".crash")).string();
  // A lock file like every other: root's alone in a folder of root's alone
  // (one another user may open is one they may hold), waited on for a
  // bounded time and never past the stop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = platform::fs::host::OpenLockFile(path, O_RDWR);
    if (fd < 0) return -1;
    struct stat st {};
    if (platform::WaitForFileLock(fd, LOCK_EX, path, kRecordLockWait) == platform::FileLockWait::kTaken &&
        ::fstat(fd, &st) == 0 && st.st_nlink > 0 && S_ISREG(st.st_mode)) {
      if (::ftruncate(fd, 0) == 0) return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

std::u16string CrashRecordFolder() { return GetProductTempPath(kTempCrash); }

void GetModulesOfAddresses(const uintptr_t* addresses, int count, ModuleOfAddress* modules) {
  for (int i = 0; i < count; ++i) modules[i] = ModuleOfAddress{};
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // A line holds at most a path (4096) and about 100 characters before it.
  char line[4096 + 256];
  size_t length = 0;
  bool too_long = false;
  MapWalk walk;
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (!too_long) ProcessMapLine(line, length, &walk, addresses, count, modules);
        length = 0;
        too_long = false;
      } else if (length < sizeof(line)) {
        line[length++] = chunk[i];
      } else {
        too_long = true;
      }
    }
  }
  ::close(fd);
}

ModuleOfAddress GetModuleOfAddress(uintptr_t address) {
  ModuleOfAddress module;
  GetModulesOfAddresses(&address, 1, &module);
  return module;
}

void OnUnhandledException(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const int fd = g_record_fd.load(std::memory_order_relaxed);
  if (fd >= 0 && !g_writing.exchange(true)) WriteRecord(signal, info, context, fd);
  errno = saved_errno;
  // The handler was reset to the default on entry (SA_RESETHAND); the signal
  // raised again stays pending until this handler returns and then ends the
  // process. A fault re-raises by itself when its instruction runs again.
  ::raise(signal);
}

bool InstallCrashFilter(std::u16string_view folder, std::string_view version) {
  const int fd = OpenRecordFile(folder);
  if (fd < 0) return false;
  const size_t n = version.size() < sizeof(g_version) - 1 ? version.size() : sizeof(g_version) - 1;
  std::memcpy(g_version, version.data(), n);
  g_version[n] = '\0';
  const int previous = g_record_fd.exchange(fd);
  if (previous >= 0) ::close(previous);

  // The first stack capture loads the unwinder library; done here so that
  // the handler never loads anything.
  void* warm_up[1];
  ::backtrace(warm_up, 1);

  // An alternate stack for the handler on this thread too, so that it can
  // run after a stack overflow; it lives for the rest of the process. Threads
  // started later get theirs at their start (pthread_create below).
  // Held here, so that it stays reachable (the leak check sees it in use).
  static AlternateSignalStack* const alternate_stack = AlternateSignalStack::Make();
  (void)alternate_stack;

  bool ok = true;
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = OnUnhandledException;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
  }
  return ok;
}

// A sanitizer runtime intercepts pthread_create to learn of every thread
// (its leak check and its reports need them). Linked into the program itself
// (clang's static runtimes), its interceptor is only a weak pthread_create
// that ours below replaces, and the next pthread_create in the lookup order
// would be the C library's: the interceptor is called by its own name then.
// Null without a sanitizer; a shared runtime (GCC's) gives the same
// interceptor that the lookup finds.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

// The program's own pthread_create, which the C++ library's std::thread and
// every other library of the process reach too: it starts each new thread
// with an alternate signal stack, so that a stack overflow on any thread
// reaches the crash handler (without one the kernel kills the process
// silently). The sanitizer's interceptor, or else the next pthread_create in
// the lookup order, does the work.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = __interceptor_pthread_create != nullptr
                               ? &__interceptor_pthread_create
                               : reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (!next) return EAGAIN;
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (!start) return next(thread, attributes, routine, argument);
  const int result = next(thread, attributes, ThreadWithAlternateStack, start);
  if (result != 0) delete start;
  return result;
}

bool InstallCrashFilter() { return InstallCrashFilter(CrashRecordFolder(), GlobalConfig::GetInstallerVersion()); }
