// Loaded by anything (dlopen, a library's module loader), it appends one
// line to the file that NUVAREL_TEST_LOAD_RECORD names: the path it was
// loaded from and the effective uid it was loaded into. A test copies it
// under several names, one for each way a library could be made to load
// it, so that the record tells which way did.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void RecordLoad() {
  const char* record = std::getenv("NUVAREL_TEST_LOAD_RECORD");
  if (record == nullptr || *record == '\0') return;
  Dl_info info{};
  const std::string path =
      ::dladdr(reinterpret_cast<void*>(&RecordLoad), &info) != 0 && info.dli_fname ? info.dli_fname : "?";
  const std::string line = path + " uid " + std::to_string(::geteuid()) + "\n";
  const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

// The entry points GTK looks for in a module of its own.
extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}

// The entry point of an OpenSSL provider: one that offers nothing.
extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const void*, const void*, const void** out,
                                                                         void** context) {
  static const struct {
    int function_id;
    void (*function)();
  } kNothing[] = {{0, nullptr}};
  *out = kNothing;
  *context = nullptr;
  return 1;
}
