// How often a line, or any piece of text, stands in a log.
#pragma once

#include <cstddef>
#include <string_view>

namespace testing_support {

// The times `part` stands in `text`, each counted from where the one before
// ended: a line the log holds twice counts 2. An empty part counts 0.
size_t Occurrences(std::string_view text, std::string_view part);

}  // namespace testing_support
