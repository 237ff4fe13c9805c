// The fall-back key file of the API key: a line-oriented "conf.ini" whose
// "[auth]" section holds the key in protected form,
//   apikey_protected = <standard base64 of the protected key>
// Other sections and lines are kept, line by line, by every rewrite (each
// line then ends in a line feed). A clear-text "apikey" line in an auth
// section is read and removed, never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/protected_data.h"

namespace pelorvane::auth {

inline constexpr std::string_view kProtectedKeyName = "apikey_protected";
inline constexpr std::string_view kClearKeyName = "apikey";
// A longer line makes the whole file unreadable.
inline constexpr size_t kMaxKeyFileLineBytes = 1 << 20;
// Larger key files are not read.
inline constexpr size_t kMaxKeyFileBytes = 8 << 20;

// The file's lines: split at line feeds, a carriage return before one
// dropped. A missing file keeps ErrNotExist.
Result<std::vector<std::string>> ReadKeyFileLines(const std::filesystem::path& path);
// Splits text the same way (for tests and the fuzz target).
Result<std::vector<std::string>> SplitKeyFileLines(std::string_view text);

// The key of the auth sections (see the file's rules): the first protected
// line decides (a value that does not decode or open is no key), else the
// first clear-text line (an empty value is no key). nullopt: no key.
std::optional<std::string> ReadAuthAPIKey(const std::vector<std::string>& lines,
                                          const platform::DataProtection& protection);
// The lines with every clear-text key line of the auth sections dropped and
// newLine placed in the first auth section (in place of its first
// protected line, else before the next header or at the end), or, without
// any "[auth]", appended after an empty line as a new section.
std::vector<std::string> UpdateAuthSection(const std::vector<std::string>& lines, const std::string& newLine);
// The lines without any key line of the auth sections; nullopt when none was there.
std::optional<std::vector<std::string>> RemoveAuthAPIKey(const std::vector<std::string>& lines);
// The protected line for key.
Result<std::string> ProtectedKeyLine(std::string_view key, const platform::DataProtection& protection);

// Writes the lines, each followed by a line feed, through a new 0600
// temporary file beside path that replaces it (folders made as needed).
Status WriteKeyFileLines(const std::filesystem::path& path, const std::vector<std::string>& lines);

}  // namespace pelorvane::auth
