// Windows command lines: one string that the started program splits into its
// arguments. We spawn with an argv vector, so every command line is split here
// exactly as the Windows runtime would split it, and argument vectors are
// joined so that the split gives them back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::cmdline {

// Splits by the rules of the Windows C runtime (CommandLineToArgvW): blanks
// and tabs separate outside quotes; 2n backslashes before a quote give n
// backslashes and the quote toggles quoting; 2n+1 give n and a literal quote;
// other backslashes are literal; "" inside quotes is a literal quote. The first
// argument (the program) ends at the first blank unless quoted, and takes
// backslashes literally.
std::vector<std::u16string> SplitWindowsCommandLine(std::u16string_view command_line);

// Quotes one argument so that SplitWindowsCommandLine returns it unchanged:
// plain when it has no blank, tab or quote and is not empty; else in quotes,
// with backslashes doubled only where they precede a quote or the closing one.
std::u16string QuoteArgument(std::u16string_view arg);
// The same rule, but always in quotes (also a plain word).
std::u16string QuoteArgumentAlways(std::u16string_view arg);

// The arguments quoted and joined with blanks.
std::u16string JoinCommandLine(const std::vector<std::u16string>& args);

// This process's own command line in Windows form, rebuilt from
// /proc/self/cmdline; readable during static initialisation.
std::u16string CurrentCommandLine();
// This process's arguments as wide strings (argv[0] included).
std::vector<std::u16string> CurrentArguments();

}  // namespace platform::cmdline
