// Path algebra on arbitrary text: normalising is idempotent, keeps the kind
// of a path (a relative path never becomes a drive, a root or a share) and a
// path that is not absolute never lies within a drive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/files/winpath.h"

namespace {

using platform::winpath::Kind;

// Relative, root-relative and drive-relative paths each keep their kind; the
// three absolute kinds may turn into each other only by their own prefix
// rules, so they are taken together.
int KindGroup(Kind kind) {
  switch (kind) {
    case Kind::kRelative:
      return 0;
    case Kind::kRootRelative:
      return 1;
    case Kind::kDriveRelative:
      return 2;
    default:
      return 3;
  }
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wp = platform::winpath;
  // Each byte is one UTF-16 unit: separators, dots, colons, letters and
  // question marks are all one byte away.
  std::u16string path(data, data + size);
  const std::u16string once = wp::Normalize(path);
  const std::u16string twice = wp::Normalize(once);
  Check(once == twice);
  if (!once.empty()) Check(KindGroup(wp::Classify(once)) == KindGroup(wp::Classify(path)));
  if (!wp::IsAbsolute(path)) {
    Check(!wp::IsWithin(path, u"C:\\"));
    Check(!wp::IsWithin(path, u"\\\\server\\share"));
  }
  // The other helpers never fail on any text.
  (void)wp::Parent(path);
  (void)wp::FileName(path);
  (void)wp::Stem(path);
  (void)wp::Extension(path);
  (void)wp::Components(path);
  (void)wp::Join(path, once);
  (void)wp::WithoutTrailingSeparator(path);
  (void)wp::StripDevicePrefix(path);
  return 0;
}
