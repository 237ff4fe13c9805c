/*
 * Parses and rewrites the key file as a plain list of lines. A rewrite has three steps: split the
 * file, let UpdateAuthSection or RemoveAuthAPIKey build a new list, and pass that to
 * WriteKeyFileLines. Reading and editing use the same header and key tests, so they agree on which
 * lines hold a key. No state is kept between calls and no lock is taken, so callers have to keep
 * concurrent rewrites apart.
 */
#include "auth/key_file.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/utf8.h"

namespace pelorvane::auth {

namespace {

bool isHeader(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// A non-header line holding "=" whose text before the first "=" is name.
bool isKeyLine(std::string_view trimmed, std::string_view name) {
  // A header such as [a=b] holds an equals sign too, so it is ruled out first.
  if (isHeader(trimmed)) return false;
  const size_t eq = trimmed.find('=');
  // The whole name must match, case included, so an apikey_protected line is not taken for an
  // apikey line.
  return eq != std::string_view::npos && utf8::TrimSpace(trimmed.substr(0, eq)) == name;
}

// Expects a line that isKeyLine accepted. Only the first equals sign splits, so the padding of a
// base64 value such as YWI= stays in the value.
std::string_view valueOf(std::string_view trimmed) {
  return utf8::TrimSpace(trimmed.substr(trimmed.find('=') + 1));
}

}  // namespace

Result<std::vector<std::string>> SplitKeyFileLines(std::string_view text) {
  std::vector<std::string> lines;
  // A line feed at the very end adds no empty line: "a\r\nb\n" gives a and b, while "a\n\n" gives
  // a and one empty line.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxKeyFileLineBytes) return Fail(Error::New("auth: conf.ini line too long"));
    lines.emplace_back(line);
  }
  return lines;
}

Result<std::vector<std::string>> ReadKeyFileLines(const std::filesystem::path& path) {
  auto text = ReadFileBounded(path, kMaxKeyFileBytes);
  if (!text) return Fail(text.error());
  return SplitKeyFileLines(*text);
}

std::optional<std::string> ReadAuthAPIKey(const std::vector<std::string>& lines,
                                          const platform::DataProtection& protection) {
  bool inAuth = false;
  std::optional<std::string> clear;
  for (const auto& line : lines) {
    const std::string_view t = utf8::TrimSpace(line);
    if (isHeader(t)) {
      inAuth = t == "[auth]";
      continue;
    }
    if (!inAuth) continue;
    if (isKeyLine(t, kProtectedKeyName)) {
      auto blob = Base64Decode(valueOf(t));
      if (!blob) return std::nullopt;
      auto key = protection.Unprotect(*blob);
      if (!key || key->empty()) return std::nullopt;
      return key->view().ToString();
    }
    // The clear-text value is only remembered while the scan goes on, because a protected line
    // further down, even in a later auth section, outranks it.
    if (!clear && isKeyLine(t, kClearKeyName)) clear = std::string(valueOf(t));
  }
  if (clear && !clear->empty()) return clear;
  return std::nullopt;
}

// newLine has to come before any other protected line, since ReadAuthAPIKey stops at the first.
// Protected lines after it may stay, as they are not reached.
std::vector<std::string> UpdateAuthSection(const std::vector<std::string>& lines, const std::string& newLine) {
  std::vector<std::string> out;
  // At most three lines are added: an empty one, the header and newLine.
  out.reserve(lines.size() + 3);
  int authSections = 0;
  bool inAuth = false;
  bool placed = false;
  for (const auto& line : lines) {
    const std::string_view t = utf8::TrimSpace(line);
    if (isHeader(t)) {
      // The first auth section ends here without a protected line, so newLine becomes its last
      // line.
      if (inAuth && authSections == 1 && !placed) {
        out.push_back(newLine);
        placed = true;
      }
      inAuth = t == "[auth]";
      if (inAuth) ++authSections;
      out.push_back(line);
      continue;
    }
    if (inAuth && isKeyLine(t, kClearKeyName)) continue;
    if (inAuth && authSections == 1 && !placed && isKeyLine(t, kProtectedKeyName)) {
      out.push_back(newLine);
      placed = true;
      continue;
    }
    out.push_back(line);
  }
  if (inAuth && authSections == 1 && !placed) out.push_back(newLine);
  if (authSections == 0) {
    // An empty file, or one that already ends in an empty line, gets no further separator.
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.emplace_back("[auth]");
    out.push_back(newLine);
  }
  return out;
}

std::optional<std::vector<std::string>> RemoveAuthAPIKey(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  bool inAuth = false;
  bool dropped = false;
  for (const auto& line : lines) {
    const std::string_view t = utf8::TrimSpace(line);
    if (isHeader(t)) {
      inAuth = t == "[auth]";
    } else if (inAuth && (isKeyLine(t, kClearKeyName) || isKeyLine(t, kProtectedKeyName))) {
      dropped = true;
      continue;
    }
    out.push_back(line);
  }
  if (!dropped) return std::nullopt;
  return out;
}

Result<std::string> ProtectedKeyLine(std::string_view key, const platform::DataProtection& protection) {
  auto blob = protection.Protect(key);
  if (!blob) return Fail(blob.error());
  return std::string(kProtectedKeyName) + " = " + Base64Encode(*blob);
}

Status WriteKeyFileLines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  // A bare file name has an empty parent path; the current folder stands in for it.
  if (Status st = MkdirAll(path.parent_path().empty() ? "." : path.parent_path(), 0755); !st) return st;
  Status st = WriteFileAtomic(path, text, 0600);
  SecureWipe(text);
  return st;
}

}  // namespace pelorvane::auth
