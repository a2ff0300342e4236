// The toolkit's log: one line at a time to the sink set with SetLogSink
// (ui.h), standard error until then.
#pragma once

#include <string_view>

namespace platform::ui {

void Log(std::string_view line);

}  // namespace platform::ui
