/*
 * Hands out slice buffers as anonymous mappings rounded up to whole pages; the deleter carries the
 * mapped length, because munmap needs it again.
 */
#include "teemo/slice_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

namespace teemo {

void UnmapBuffer::operator()(char* data) const {
  if (data != nullptr) ::munmap(data, length);
}

SliceBuffer AllocateSliceBuffer(int64_t size) {
  if (size <= 0) return SliceBuffer(nullptr, UnmapBuffer{});
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  // With 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192.
  const size_t length = (static_cast<size_t>(size) + unit - 1) / unit * unit;
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return SliceBuffer(nullptr, UnmapBuffer{});
  return SliceBuffer(static_cast<char*>(data), UnmapBuffer{length});
}

}  // namespace teemo
