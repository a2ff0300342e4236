// Memory of a slice's buffer: a mapping of its own, given back to the
// system when the buffer is freed.
//
// Slice buffers are a few MiB each (the disk cache shared among the running
// slices). From malloc, a block of that size is mapped only until the first
// such block is freed: malloc then raises its mapping threshold above that
// size, later buffers come from its heaps, and their pages stay with the
// process after the download, one set per heap a thread happened to use. A
// mapping of their own keeps the peak of a run at one set of buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace teemo {

struct UnmapBuffer {
  size_t length = 0;
  void operator()(char* data) const;
};

using SliceBuffer = std::unique_ptr<char[], UnmapBuffer>;

// A buffer of size bytes (rounded up to whole pages); null when size is not
// positive or no memory can be had.
SliceBuffer AllocateSliceBuffer(int64_t size);

}  // namespace teemo
