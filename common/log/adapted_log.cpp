/*
 * Formats one text with a format chosen at run time and logs it, falling back to the bare text
 * when formatting fails.
 */
#include "common/log/adapted_log.h"

#include <fmt/format.h>

#include "common/log/logger.h"
#include "platform/process/process_info.h"

void WriteToLogImpl(std::string_view format, std::string_view text) {
  std::string message;
  try {
    message = fmt::vformat(fmt::string_view(format.data(), format.size()), fmt::make_format_args(text));
  } catch (const std::exception&) {
    message = std::string(text);
  }
  static constexpr std::source_location kHere = std::source_location::current();
  // Passed as an argument, so braces in it stay plain text.
  Logger::GetInstance()->Log("{}", kHere, platform::process_info::CurrentThreadId(), message);
}
