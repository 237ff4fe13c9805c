// Helpers shared by the files of the folder store.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pelorvane::folder::store_internal {

// A text in double quotes with backslash escapes (non-printable characters
// and invalid bytes escaped), for paths in messages.
std::string quote(std::string_view s);
// Lexical clean by '/' rules: repeated '/' collapse, "." goes, a name
// followed by ".." cancels out, a leading "/" stays and ".." right after it
// vanishes; "" becomes ".".
std::string cleanSlash(std::string_view p);
// A native name's directory part ("." when none) and last component ("."
// for the root itself).
std::pair<std::string, std::string> splitNative(std::string_view native);
// A redirection of the platform (a link, a mount, a replaced directory)
// becomes errLinkOrReplaced; other errors pass.
Error mapped(const Error& err);
// unlinkat for the file an install displaced (tests inject failures).
extern int (*unlinkDisplaced)(int dirFd, const char* name, int flags);

}  // namespace pelorvane::folder::store_internal
