// Registration of the engine's shell context menus: on Windows 11 (10.0
// build 22000 and later) the client's context-menu program with "/i", on
// Windows 10 and later the shell extension through the system's
// registration helper, each waited for at most a limit; then the AI
// assistant's extension when it is there, waited for without limit. What
// they register is theirs; the Windows version comes from the platform
// (machine.json pins it).
#pragma once

#include <chrono>
#include <string>

inline constexpr std::chrono::milliseconds kContextMenuProgramWait{5000};

// The three programs' files, in the client's program folder (created).
std::u16string GetWin11ContextMenuAppPath();
std::u16string GetContextMenuExtPath();
std::u16string GetAiAssistantContextMenuPath();

// True when every waited program that ran was started and ended with exit
// code 0 within the wait; one still running at the limit counts as failed.
bool RegisterContextMenus(std::chrono::milliseconds wait = kContextMenuProgramWait);
