// A thread that reads UTF-8 while it works with archives. libarchive turns
// names between a 7z archive's UTF-16 and the program's bytes through the
// calling thread's locale: under "C" (a silent run never sets one; only the
// window toolkit does) no name beyond ASCII converts, and the library
// answers no name at all. The archive code switches its thread to C.UTF-8
// for the call, whatever the process's locale, and back again after it.
#pragma once

#include <locale.h>

namespace platform::archive {

class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~ScopedUtf8Locale() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

  // False when the system has no C.UTF-8: the thread kept its locale.
  bool active() const { return utf8_ != static_cast<locale_t>(0); }

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace platform::archive
