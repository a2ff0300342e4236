/*
 * Serves profile values from one in-memory map that Get fills from the file's text on a miss and
 * Set changes. Flush reads each file's present text again and edits the cached values into it, so
 * lines for other keys written there since the first read survive.
 */
#include "farsel_sdk/src/report/utils/ini_cache.h"

#include "farsel_sdk/src/report/utils/ini_file.h"

namespace {

// The Windows profile reader fills a buffer of 259 characters, its last one
// the terminating zero.
constexpr size_t kMaxValueLength = 258;

// A value of 300 characters comes back with 258, or with 257 when the 258th is the first half of a
// surrogate pair.
std::u16string CutValue(std::u16string value) {
  if (value.size() <= kMaxValueLength) return value;
  value.resize(kMaxValueLength);
  // Never leave half of a surrogate pair at the end.
  if (value.back() >= 0xD800 && value.back() <= 0xDBFF) value.pop_back();
  return value;
}

}  // namespace

FarselIniCache& FarselIniCache::GetInstance() {
  static FarselIniCache* const cache = new FarselIniCache();
  return *cache;
}

std::u16string FarselIniCache::Get(const std::u16string& file, const std::u16string& section, const std::u16string& key,
                                   const std::u16string& default_value) {
  const std::lock_guard lock(mutex_);
  Keys& keys = files_[file][section];
  if (const auto it = keys.find(key); it != keys.end()) return it->second;
  const auto stored = utils::ini::FindValue(utils::ini::ReadFileText(file), section, key);
  // The default is cached like a stored value, so the next Flush writes it into the file too.
  return keys[key] = CutValue(stored ? *stored : default_value);
}

void FarselIniCache::Set(const std::u16string& file, const std::u16string& section, const std::u16string& key,
                         const std::u16string& value) {
  const std::lock_guard lock(mutex_);
  files_[file][section][key] = value;
}

void FarselIniCache::Flush() {
  const std::lock_guard lock(mutex_);
  for (const auto& [file, sections] : files_) {
    if (file.empty()) continue;
    std::u16string text = utils::ini::ReadFileText(file);
    for (const auto& [section, keys] : sections) {
      for (const auto& [key, value] : keys) text = utils::ini::SetValue(text, section, key, value);
    }
    utils::ini::WriteFileText(file, text);
  }
}
