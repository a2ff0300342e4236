// A process-wide cache of profile (.ini) values: file -> section -> key ->
// value, all UTF-16 and ordered by code unit. A value is read from its file
// once and then served from the cache for the rest of the process, whatever
// the file holds later; values are never dropped. Flush writes every cached
// value back to its file.
//
// One recursive lock guards everything. Get, Set and Flush take it
// themselves; a caller that must read, change and write as one step (a
// counter) holds Lock() across the calls.
#pragma once

#include <map>
#include <mutex>
#include <string>

class FarselIniCache {
 public:
  // The cache, made on first use and kept until the process ends (it is
  // never destroyed, so no thread can meet it half torn down at exit).
  static FarselIniCache& GetInstance();

  // The cached value, else the file's value (the default when the file,
  // section or key is missing), cut to 258 characters like the fixed buffer
  // of the Windows profile reader, and cached.
  std::u16string Get(const std::u16string& file, const std::u16string& section, const std::u16string& key,
                     const std::u16string& default_value);

  // Sets the cached value; the file changes at the next Flush.
  void Set(const std::u16string& file, const std::u16string& section, const std::u16string& key,
           const std::u16string& value);

  // Writes every cached value into its file (created when missing, its
  // folder is not). Failures are ignored; the cache keeps its values.
  void Flush();

  [[nodiscard]] std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mutex_); }

  FarselIniCache() = default;
  FarselIniCache(const FarselIniCache&) = delete;
  FarselIniCache& operator=(const FarselIniCache&) = delete;

 private:
  using Keys = std::map<std::u16string, std::u16string>;
  using Sections = std::map<std::u16string, Keys>;

  std::recursive_mutex mutex_;
  std::map<std::u16string, Sections> files_;
};
