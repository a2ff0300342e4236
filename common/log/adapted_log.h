// For code that hands the log one finished text.
#pragma once

#include <string_view>

// Logs fmt applied to text; the line's function name is "WriteToLogImpl".
void WriteToLogImpl(std::string_view fmt, std::string_view text);
