/*
 * Searches on from the end of each match, so "aa" in "aaa" counts 1.
 */
#include "testing/occurrences.h"

namespace testing_support {

size_t Occurrences(std::string_view text, std::string_view part) {
  // An empty part would match at the same place forever.
  if (part.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace testing_support
