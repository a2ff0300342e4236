// The per-user event counter behind the parameter "A100": the number of
// events each executable has prepared on this account, kept in the profile
// file "<app-data>/Corvane/FarselConfig/<app key>.ini", section = the
// executable's file name, key "logid".
//
// Every increment re-reads the file under a file lock ("<file>.lock", flock)
// and writes the new value before the lock is released, so processes that
// report at the same time never lose each other's counts. While no file is
// known (no application key yet) the counter counts in the process; those
// counts are added to the file's value at the first increment that has one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Farsel {

class EventCounter {
 public:
  // The counter file for an application key in the application-data folder's
  // "Corvane/<folder_name>" (created); empty for an empty key or when the
  // folder cannot be named.
  static std::u16string PathFor(const std::string& app_key, const char* folder_name);

  // The next value as decimal text: the file's value (0 when it has none or
  // is not a number) plus the counts not yet written plus one, written back
  // at once. With an empty path, the process's own count plus one.
  std::u16string Next(const std::u16string& path, const std::u16string& section);

 private:
  std::mutex mutex_;
  int64_t last_ = 0;     // the last value given, for counting without a file
  int64_t unsaved_ = 0;  // events counted without a file
};

// The leading decimal number of the text (blanks and a sign allowed), as the
// C library reads it; 0 when there is none. Saturates at the int64 range.
int64_t ParseCount(std::u16string_view text);

}  // namespace Farsel
