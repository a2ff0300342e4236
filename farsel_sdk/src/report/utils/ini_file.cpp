/*
 * Finds and replaces values in profile text held as UTF-16, and carries whole files between disk
 * and that text as UTF-8. FindValue and SetValue split and match lines with the same helpers, so
 * the line one finds is the line the other replaces. An edit is ReadFileText, SetValue for each
 * value, then WriteFileText; nothing is kept between the calls.
 */
#include "farsel_sdk/src/report/utils/ini_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/files.h"
#include "farsel_sdk/src/report/utils/log/log.h"

namespace utils::ini {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only A to Z are folded, so names that differ in the case of an accented letter are different
// names.
char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// A line break at the end adds no empty last line: "a\r\n\nb\n" gives "a", "" and "b". SetValue
// relies on this, as it ends each line with a break again and the text would otherwise grow with
// every edit.
std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The section name of a header line ("[name]"), nullopt for other lines.
std::optional<std::u16string_view> SectionName(std::u16string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != u'[') return std::nullopt;
  line.remove_prefix(1);
  const size_t close = line.find(u']');
  // Text after the bracket is ignored, and a missing bracket is forgiven: "[ App ] x" and "[App"
  // both name App.
  return Trim(close == std::u16string_view::npos ? line : line.substr(0, close));
}

// The key and value of a "key=value" line, nullopt for other lines.
std::optional<std::pair<std::u16string_view, std::u16string_view>> KeyValue(std::u16string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == u';' || line.front() == u'[') return std::nullopt;
  // The first equals sign divides the line, so "k=a=b" has the value "a=b".
  const size_t equals = line.find(u'=');
  if (equals == std::u16string_view::npos) return std::nullopt;
  std::u16string_view value = Trim(line.substr(equals + 1));
  // A lone quote is both first and last character, so the size is checked before two are taken
  // off. Blanks inside the quotes stay, since trimming came before.
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == u'"' || value.front() == u'\'')) {
    value = value.substr(1, value.size() - 2);
  }
  return std::pair(Trim(line.substr(0, equals)), value);
}

// Index of the first header line of the section, lines.size() when none.
size_t FindSection(const std::vector<std::u16string>& lines, std::u16string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto name = SectionName(lines[i]);
    if (name && SameName(*name, section)) return i;
  }
  return lines.size();
}

// Index of the line after the section that begins at header.
size_t SectionEnd(const std::vector<std::u16string>& lines, size_t header) {
  // Any header ends the section, even one that repeats its name.
  size_t end = header + 1;
  while (end < lines.size() && !SectionName(lines[end])) ++end;
  return end;
}

}  // namespace

std::optional<std::u16string> FindValue(std::u16string_view text, std::u16string_view section,
                                        std::u16string_view key) {
  // Left in place, the mark would stand before the bracket of a header on the first line and hide
  // that section.
  if (!text.empty() && text.front() == u'\xFEFF') text.remove_prefix(1);
  const std::vector<std::u16string> lines = SplitLines(text);
  const size_t header = FindSection(lines, section);
  if (header == lines.size()) return std::nullopt;
  const size_t end = SectionEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i) {
    const auto entry = KeyValue(lines[i]);
    // The entry points into the local lines, so the value is copied out before they go.
    if (entry && SameName(entry->first, key)) return std::u16string(entry->second);
  }
  return std::nullopt;
}

std::u16string SetValue(std::u16string_view text, std::u16string_view section, std::u16string_view key,
                        std::u16string_view value) {
  std::u16string bom;
  if (!text.empty() && text.front() == u'\xFEFF') {
    bom = u"\xFEFF";
    text.remove_prefix(1);
  }
  std::vector<std::u16string> lines = SplitLines(text);
  const std::u16string entry = std::u16string(key) + u"=" + std::u16string(value);
  const size_t header = FindSection(lines, section);
  if (header == lines.size()) {
    lines.push_back(u"[" + std::u16string(section) + u"]");
    lines.push_back(entry);
  } else {
    const size_t end = SectionEnd(lines, header);
    // Where a new key goes: behind the last line that is not blank. With the header at 0, "x=1" at
    // 1 and an empty line at 2, it ends as 2.
    size_t insert_at = header + 1;
    bool replaced = false;
    for (size_t i = header + 1; i < end; ++i) {
      const auto existing = KeyValue(lines[i]);
      if (existing && SameName(existing->first, key)) {
        lines[i] = entry;
        replaced = true;
        break;
      }
      if (!Trim(lines[i]).empty()) insert_at = i + 1;
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
  }
  std::u16string out = bom;
  // Lines are joined with a bare line feed, whichever ending they were read with.
  for (const auto& line : lines) {
    out += line;
    out += u'\n';
  }
  return out;
}

// A file that cannot be opened reads as empty text, so FindValue finds nothing in it and SetValue
// starts a new text.
std::u16string ReadFileText(const std::u16string& path) {
  const std::string host = WideToUtf8(path);
  const int fd = OpenRegularFile(host, O_RDONLY);
  if (fd < 0) {
    // What is no file there (a FIFO would hold the reader for good) is kept
    // aside; the next write makes the file afresh.
    if (const std::optional<std::string> kept = SetAsideOddFile(host)) {
      FARSEL_LOG(Farsel::kError) << "profile file is not a regular file: " << host << ", "
                                 << (kept->empty() ? "could not move it" : "moved to " + *kept);
    }
    return {};
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // The bytes are decoded only once all are gathered, as a character of several bytes may lie
  // across two reads.
  return Utf8ToWide(bytes);
}

bool WriteFileText(const std::u16string& path, std::u16string_view text) {
  const std::string host = WideToUtf8(path);
  // The temporary file shares the target's folder, because rename cannot cross file systems.
  // mkostemp writes the name it chose over the X's, so temp holds the real path afterwards.
  std::string temp = host + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string bytes = WideToUtf8(text);
  size_t written = 0;
  // One write may take only part of the bytes, so the loop goes on from where it stopped; a
  // failure leaves written short, which the check below sees.
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The order matters: close can still report a failed write, and the rename, which replaces the
  // old file in one step, runs only when all bytes went out. On failure the old file is untouched.
  const bool ok = close(fd) == 0 && written == bytes.size() && rename(temp.c_str(), host.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace utils::ini
