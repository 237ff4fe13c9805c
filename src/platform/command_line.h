// Command lines in the Windows quoting: the form a service registration
// stores, joined from and split back into the same arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorvane::platform {

// One argument: bare when it has no blank, tab or quote (and is not empty),
// else in quotes with backslashes before a quote and at the end doubled and
// every quote escaped.
std::string QuoteWindowsArg(std::string_view arg);
// The arguments quoted and separated by one blank.
std::string JoinWindowsCommandLine(const std::vector<std::string>& args);
// The arguments of a command line: blanks and tabs separate them outside
// quotes; 2n backslashes before a quote give n and toggle quoting, 2n+1 give
// n and a literal quote; "" inside quotes is one quote; other backslashes
// are kept. Every argument, the first included, follows these rules.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

}  // namespace pelorvane::platform
