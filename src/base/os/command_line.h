// The command line of a Windows program, made from separate arguments so that the program's
// start-up code (CommandLineToArgvW's rules, which the C and C++ runtimes share) reads back
// exactly those arguments. Plain text work, the same on every system. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace et {

// `program` quoted as the first word (a Windows path holds no '"'), then each argument, quoted
// where needed, separated by spaces.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// One argument in the form that reads back as itself.
std::string QuoteWindowsArgument(std::string_view arg);

}  // namespace et
