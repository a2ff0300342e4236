/*
 * Splits, normalizes, joins and compares Windows paths purely as text, without asking a file
 * system. The work rests on RootNameLength, which measures the part naming a drive, share or
 * device; what follows it is cut at separators, '\' and '/' alike. Classify tells apart the ways a
 * path can start, and Normalize and Join choose their rules by it. Equal and IsWithin normalize
 * both sides first, so "." parts or doubled separators make no difference.
 */
#include "platform/files/winpath.h"

#include "platform/machine/text.h"

namespace platform::winpath {
namespace {

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool HasDriveLetter(std::u16string_view p) { return p.size() >= 2 && IsLetter(p[0]) && p[1] == u':'; }

bool IsDevicePrefixed(std::u16string_view p) {
  return p.size() >= 4 && IsSeparator(p[0]) && IsSeparator(p[1]) && (p[2] == u'?' || p[2] == u'.') && IsSeparator(p[3]);
}

// Length of the component starting at i (up to the next separator).
size_t ComponentEnd(std::u16string_view p, size_t i) {
  while (i < p.size() && !IsSeparator(p[i])) ++i;
  return i;
}

// Length of the root name within p.
size_t RootNameLength(std::u16string_view p) {
  // Device prefixes go first, since they also begin with two separators and would otherwise be
  // measured as a server and share. For "\\?\C:\a" the result is 6, for "\\?\UNC\srv\share\x" it
  // is 17.
  if (IsDevicePrefixed(p)) {
    size_t i = 4;
    std::u16string_view rest = p.substr(4);
    if (HasDriveLetter(rest)) return 6;
    if (rest.size() >= 3 && text::EqualsIgnoreCase(rest.substr(0, 3), u"UNC") &&
        (rest.size() == 3 || IsSeparator(rest[3]))) {
      // \\?\UNC\server\share
      i = 4 + 3;
      if (i < p.size()) ++i;
      i = ComponentEnd(p, i);                        // server
      if (i < p.size()) i = ComponentEnd(p, i + 1);  // share
      return i;
    }
    return ComponentEnd(p, 4);  // \\.\pipe, \\?\Volume{...}
  }
  if (HasDriveLetter(p)) return 2;
  // "\\srv\share\x" gives 11, the server and share together. A third separator means there is no
  // server name, and the length is 0.
  if (p.size() >= 3 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2])) {
    size_t i = ComponentEnd(p, 2);                 // server
    if (i < p.size()) i = ComponentEnd(p, i + 1);  // share
    return i;
  }
  return 0;
}

// Turns '/' into '\' and upper-cases a drive letter; the case of server, share and device names is
// kept.
std::u16string CanonicalRootName(std::u16string_view name) {
  std::u16string out;
  out.reserve(name.size());
  for (char16_t c : name) out.push_back(IsSeparator(c) ? u'\\' : c);
  // Upper-case a drive letter, with or without a device prefix.
  if (out.size() >= 2 && out[1] == u':' && IsLetter(out[0])) out[0] = static_cast<char16_t>(out[0] & ~0x20);
  // Six characters ending in a colon are a device prefix plus drive, as in "\\?\c:". Clearing bit
  // 0x20 upper-cases an ASCII letter.
  if (out.size() == 6 && out[5] == u':' && IsLetter(out[4])) out[4] = static_cast<char16_t>(out[4] & ~0x20);
  return out;
}

}  // namespace

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

Kind Classify(std::u16string_view p) {
  if (IsDevicePrefixed(p)) return Kind::kDevice;
  // "C:\a" is absolute, while "C:a" and a bare "C:" depend on the drive's current folder.
  if (HasDriveLetter(p)) return (p.size() >= 3 && IsSeparator(p[2])) ? Kind::kAbsolute : Kind::kDriveRelative;
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) return Kind::kUnc;
  if (!p.empty() && IsSeparator(p[0])) return Kind::kRootRelative;
  return Kind::kRelative;
}

bool IsAbsolute(std::u16string_view p) {
  const Kind k = Classify(p);
  return k == Kind::kAbsolute || k == Kind::kUnc || k == Kind::kDevice;
}

std::u16string StripDevicePrefix(std::u16string_view p) {
  if (!IsDevicePrefixed(p)) return std::u16string(p);
  std::u16string_view rest = p.substr(4);
  // "\\?\UNC\srv\share" becomes "\\srv\share": the two separators dropped with the prefix have to
  // be put back.
  if (rest.size() >= 4 && text::EqualsIgnoreCase(rest.substr(0, 3), u"UNC") && IsSeparator(rest[3])) {
    return u"\\\\" + std::u16string(rest.substr(4));
  }
  return std::u16string(rest);
}

std::u16string RootName(std::u16string_view p) { return CanonicalRootName(p.substr(0, RootNameLength(p))); }

std::u16string Root(std::u16string_view p) {
  const size_t n = RootNameLength(p);
  std::u16string out = CanonicalRootName(p.substr(0, n));
  if (n < p.size() && IsSeparator(p[n])) out.push_back(u'\\');
  return out;
}

std::u16string Normalize(std::u16string_view p) {
  const size_t rn = RootNameLength(p);
  std::u16string out = CanonicalRootName(p.substr(0, rn));
  const bool has_root_dir = rn < p.size() && IsSeparator(p[rn]);
  // UNC and device roots always carry their separator once anything follows.
  const Kind kind = Classify(p);
  // "\\?\C:a" has no separator after its root name, yet counts as rooted and comes out as
  // "\\?\C:\a".
  const bool rooted = has_root_dir || ((kind == Kind::kUnc || kind == Kind::kDevice) && rn < p.size());
  // "\\\x" names a share without a server: it keeps its two leading
  // separators, or it would turn into the root-relative "\x".
  if (kind == Kind::kUnc && rn == 0) out = u"\\\\";
  if (rooted) out.push_back(u'\\');
  const bool trailing = p.size() > rn && IsSeparator(p.back());

  std::vector<std::u16string_view> parts;
  size_t i = rn;
  while (i < p.size()) {
    while (i < p.size() && IsSeparator(p[i])) ++i;
    const size_t end = ComponentEnd(p, i);
    if (end == i) break;
    std::u16string_view c = p.substr(i, end - i);
    i = end;
    if (c == u".") continue;
    if (c == u"..") {
      // A ".." cancels the part before it unless that is itself a kept "..": "a\..\..\b" becomes
      // "..\b". In a rooted path a ".." with nothing left to cancel is dropped, so "C:\..\a"
      // becomes "C:\a".
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(c);
  }
  // A relative path stays relative: when its first remaining part reads as
  // a drive ("M:." after ".\M:."), or nothing remains of a path that ended
  // in a separator, a leading ".\" keeps it from naming a drive or a root.
  const bool relative = rn == 0 && !rooted;
  if (relative && ((!parts.empty() && HasDriveLetter(parts.front())) || (parts.empty() && trailing))) {
    out = u".\\";
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(u'\\');
    out.append(parts[k]);
  }
  // With no parts left, out already ends in the root's separator or in ".\", and a second one
  // would be wrong.
  if (trailing && !parts.empty()) out.push_back(u'\\');
  return out;
}

std::u16string Join(std::u16string_view a, std::u16string_view b) {
  if (b.empty()) return std::u16string(a);
  if (a.empty()) return std::u16string(b);
  const Kind kb = Classify(b);
  if (kb == Kind::kAbsolute || kb == Kind::kUnc || kb == Kind::kDevice) return std::u16string(b);
  // Only the root name of a survives: "C:\a" with "\b" gives "C:\b", and a share keeps its server
  // and share names.
  if (kb == Kind::kRootRelative) return RootName(a) + std::u16string(b);
  if (kb == Kind::kDriveRelative) {
    // "c:b" continues "C:\a" as "C:\a\b" because the drives match; "D:b" refers to another drive
    // and is returned unchanged.
    if (!text::EqualsIgnoreCase(RootName(a), RootName(b))) return std::u16string(b);
    b = b.substr(2);
  }
  std::u16string out(a);
  // A bare "C:" gets no separator, since "C:" with "b" means "C:b", and "C:\b" would be a
  // different place.
  const bool a_ends_root_name = RootNameLength(a) == a.size() && Classify(a) == Kind::kDriveRelative;
  if (!IsSeparator(out.back()) && !a_ends_root_name) out.push_back(u'\\');
  out.append(b);
  return out;
}

// Cuts one step off without going above the root: "C:\a\b" gives "C:\a", "C:\a" gives "C:\", and
// "C:\" gives itself. A relative path of one part gives an empty string, so a loop climbing
// upwards must stop on empty or on an unchanged result.
std::u16string Parent(std::u16string_view p) {
  const size_t rn = RootNameLength(p);
  size_t root_end = rn;
  if (root_end < p.size() && IsSeparator(p[root_end])) ++root_end;
  size_t end = p.size();
  // Skip the last component, then the separators before it.
  while (end > root_end && !IsSeparator(p[end - 1])) --end;
  if (end == p.size() && end > root_end) {
    // The path ends in a separator: the parent is the path without it.
    while (end > root_end && IsSeparator(p[end - 1])) --end;
    return std::u16string(p.substr(0, end));
  }
  while (end > root_end && IsSeparator(p[end - 1])) --end;
  return std::u16string(p.substr(0, end));
}

// Empty when the path ends in a separator or is only a root name. The search stops at the root
// name, so "C:a.txt" gives "a.txt".
std::u16string FileName(std::u16string_view p) {
  const size_t rn = RootNameLength(p);
  size_t start = p.size();
  while (start > rn && !IsSeparator(p[start - 1])) --start;
  return std::u16string(p.substr(start));
}

std::u16string Stem(std::u16string_view p) {
  std::u16string name = FileName(p);
  const size_t dot = name.rfind(u'.');
  // A leading dot starts a name, not an extension, so ".profile" is all stem. ".." needs its own
  // test because its last dot is at index 1. Extension applies the same conditions, so stem and
  // extension together always make up the file name.
  if (dot == std::u16string::npos || dot == 0 || name == u"..") return name;
  return name.substr(0, dot);
}

std::u16string Extension(std::u16string_view p) {
  std::u16string name = FileName(p);
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0 || name == u"..") return {};
  return name.substr(dot);
}

// Leaves out the root name and empty parts, but keeps "." and ".." as they stand: "C:\a\\..\b"
// gives "a", ".." and "b".
std::vector<std::u16string> Components(std::u16string_view p) {
  std::vector<std::u16string> out;
  size_t i = RootNameLength(p);
  while (i < p.size()) {
    while (i < p.size() && IsSeparator(p[i])) ++i;
    const size_t end = ComponentEnd(p, i);
    if (end > i) out.emplace_back(p.substr(i, end - i));
    i = end;
  }
  return out;
}

std::u16string WithTrailingSeparator(std::u16string_view p) {
  std::u16string out(p);
  if (out.empty() || !IsSeparator(out.back())) out.push_back(u'\\');
  return out;
}

std::u16string WithoutTrailingSeparator(std::u16string_view p) {
  size_t root_end = RootNameLength(p);
  // The root's own separator is protected: "C:\" stays whole, as "C:" would mean the drive's
  // current folder.
  if (root_end < p.size() && IsSeparator(p[root_end])) ++root_end;
  size_t end = p.size();
  while (end > root_end && IsSeparator(p[end - 1])) --end;
  return std::u16string(p.substr(0, end));
}

bool Equal(std::u16string_view a, std::u16string_view b) {
  return text::EqualsIgnoreCase(WithoutTrailingSeparator(Normalize(a)), WithoutTrailingSeparator(Normalize(b)));
}

bool IsWithin(std::u16string_view path, std::u16string_view prefix) {
  const std::u16string p = WithoutTrailingSeparator(Normalize(path));
  const std::u16string q = WithoutTrailingSeparator(Normalize(prefix));
  // This also keeps q.back() below from being called on an empty string.
  if (q.empty()) return p.empty();  // nothing lies below an empty prefix
  if (p.size() < q.size()) return false;
  if (!text::EqualsIgnoreCase(std::u16string_view(p).substr(0, q.size()), q)) return false;
  // The match must end at a part boundary: "C:\ab" is not within "C:\a". A root prefix such as
  // "C:\" already ends in its separator, so the last test accepts "C:\a". A path is within itself.
  return p.size() == q.size() || IsSeparator(p[q.size()]) || IsSeparator(q.back());
}

}  // namespace platform::winpath
