// The installer's toast notifications, shown through platform::toast under
// the installer's name. A toast that cannot be shown is logged and
// otherwise ignored: a run never fails for a toast.
#pragma once

#include <string_view>

// Shows a two-line toast (UTF-16 texts); true when it was shown.
bool ShowToast(std::u16string_view first_line, std::u16string_view second_line);
