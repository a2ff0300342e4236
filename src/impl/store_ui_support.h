// Putting the client's store UI library (store_ui_dll.dll in the client's
// program folder) back from its backup, "nuvarel.bak" in the app-data root.
// An engine without that library counts as not fully installed; the repair
// job calls this first and fails when it answers false.
#pragma once

#include <string>

#include "common/base/retry.h"

namespace store_ui::support {

// "nuvarel.bak" in the app-data root folder (not created).
std::u16string GetStoreUiBackupPath();

// Makes sure the library's folder exists, then copies the backup over the
// library, up to three attempts with 1000 ms after each failed one. The copy
// goes to a sibling renamed into place, so a failed attempt leaves an
// existing library as it was. Without a successful copy the answer is
// whether a library is already there and can be opened for writing (it is
// neither created nor shortened): no backup and no library is a failure, not
// an empty library that would make the next run take the engine for
// complete.
bool RestoreStoreUiDll(const base::RetrySleeper& sleeper = base::SleepSteady);

// Copies `from` over `to` through a fresh sibling of `to` and a rename; the
// sibling is removed when any step fails. Windows-form paths.
bool CopyFileReplacing(const std::u16string& from, const std::u16string& to);

}  // namespace store_ui::support
