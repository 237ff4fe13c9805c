/*
 * Turns glob lines into regular expressions and decides which paths of a synced folder are left
 * out. NewMatcher trims the lines, drops blank and "#" ones and has compileRule build a rule from
 * each of the others, keeping their order because a later match overrides an earlier one. Match
 * answers for a single path, while IgnoreReport walks a filesystem and also notes the line
 * responsible.
 */
#include "folder/store/ignore.h"

#include <nlohmann/json.hpp>

#include "folder/store/basic_filesystem.h"
#include "folder/store/internal_layout.h"
#include "folder/store/store_internal.h"

namespace pelorvane::folder {

const std::vector<std::string> kDefaultIgnoreLines = {
    ".pvsync.tmp.*",  ".pvsync.part.*",  "/.pvsync/",    ".pvsync-versions/",
    ".pvsync-state/", ".git/",           ".svn/",        ".hg/",
    ".bzr/",          "CVS/",            ".DS_Store",    "._*",
    ".Spotlight-V100", ".Trashes",       ".fseventsd",   ".AppleDouble",
    ".LSOverride",    "desktop.ini",     "Thumbs.db",    "ehthumbs.db",
    "$RECYCLE.BIN/",  "System Volume Information/", ".Trash-*", "lost+found/",
    "*.swp",          "*.swo",           "*~",           ".#*",
};

std::string IgnoredEntryToJSON(const IgnoredEntry& e) {
  nlohmann::ordered_json j;
  j["rel_path"] = e.RelPath;
  j["is_dir"] = e.IsDir;
  j["matched_rule"] = e.MatchedRule;
  // The replace handler puts U+FFFD in place of invalid UTF-8, which file names may contain; the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Characters that are plain text in a glob but operators in a regular expression.
bool special(char c) {
  switch (c) {
    case '$': case '(': case ')': case '+': case '.': case '\\': case '^': case '{': case '}': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<rule> compileRule(std::string_view line) {
  rule r;
  r.raw = std::string(line);
  std::string_view p = line;
  if (!p.empty() && p.front() == '!') {
    r.negate = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    r.dirOnly = true;
    p.remove_suffix(1);
  }
  bool anchored = false;
  // The "!" and the trailing "/" are already gone here, so "build/" has no slash left and matches
  // at any depth, while "a/b" is tied to the root.
  if (!p.empty() && p.front() == '/') {
    anchored = true;
    p.remove_prefix(1);
  } else if (p.find('/') != std::string_view::npos) {
    anchored = true;
  }
  std::string body = anchored ? "^" : "(?:^|/)";
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      if (i + 2 < p.size() && p[i + 2] == '/') {
        body += "(?:.*/)?";
        i += 3;
      } else {
        body += ".*";
        i += 2;
      }
    } else if (c == '*') {
      body += "[^/]*";
      i++;
    } else if (c == '?') {
      body += "[^/]";
      i++;
    } else if (c == '[') {
      // The class is copied with its brackets, so a range such as [a-z] keeps its regular
      // expression meaning.
      size_t end = p.find(']', i + 1);
      if (end == std::string_view::npos) return Fail("unmatched '['");
      body.append(p.substr(i, end - i + 1));
      i = end + 1;
    } else if (special(c)) {
      body += '\\';
      body += c;
      i++;
    } else {
      body += c;
      i++;
    }
  }
  auto re = Regex::Compile(body + "(?:/|$)");
  if (!re) return Fail(re.error());
  auto anc = Regex::Compile(body + "/");
  if (!anc) return Fail(anc.error());
  r.re = std::move(*re);
  r.ancestor = std::move(*anc);
  return r;
}

bool rule::matchesEntry(std::string_view path, bool isDir) const {
  // For the rule "build/" the file "build/out.o" fails here, but matchesAncestor finds "build/" in
  // its path.
  if (dirOnly && !isDir) return false;
  return re->PartialMatch(path);
}

bool rule::matchesAncestor(std::string_view path) const { return ancestor->PartialMatch(path); }

Result<Matcher> NewMatcher(const std::vector<std::string>& lines) {
  Matcher m;
  for (const std::string& l : lines) {
    std::string_view line = trim(l);
    if (line.empty() || line.front() == '#') continue;
    auto r = compileRule(line);
    // One line that does not compile fails the whole matcher.
    if (!r) return Fail(Error::Wrap(r.error(), "folder.ignore: compile " + store_internal::quote(line)));
    m.rules_.push_back(std::move(*r));
  }
  return m;
}

Result<Matcher> NewDefaultMatcher(const std::vector<std::string>& extra) {
  std::vector<std::string> lines = kDefaultIgnoreLines;
  // The extra lines come last, so "!*.swp" among them overrides the default "*.swp".
  lines.insert(lines.end(), extra.begin(), extra.end());
  return NewMatcher(lines);
}

bool Matcher::Match(std::string_view relPath, bool isDir) const {
  // Tested before the rules, so no "!" line can bring the system's own names back.
  if (IsSyncInternalPath(relPath)) return true;
  if (!relPath.empty() && relPath.front() == '/') relPath.remove_prefix(1);
  if (relPath.empty()) return false;
  bool ignored = false;
  for (const rule& r : rules_) {
    // With "*.log" then "!keep.log", "keep.log" is first set to ignored and then cleared.
    if (r.matchesEntry(relPath, isDir) || r.matchesAncestor(relPath)) ignored = !r.negate;
  }
  return ignored;
}

IgnoreReportResult Matcher::IgnoreReport(const BasicFilesystem& fs) const {
  IgnoreReportResult out;
  Status st = fs.Walk([&](const std::string& rel, const FileMetadata& meta) -> Status {
    bool ignored = false;
    std::string matched;
    for (const rule& r : rules_) {
      bool entry = r.matchesEntry(rel, meta.IsDir);
      bool anc = !entry && r.matchesAncestor(rel);
      if (!entry && !anc) continue;
      ignored = !r.negate;
      if (r.negate) continue;
      // A match on the entry itself replaces the noted line, while an ancestor match only fills an
      // empty one. For "a/x.o" the lines "a/" and "*.o" report "*.o" in either order.
      if (entry || matched.empty()) matched = r.raw;
    }
    if (ignored) out.entries.push_back(IgnoredEntry{rel, meta.IsDir, matched});
    return Ok();
  });
  if (!st) out.err = st.error();
  return out;
}

}  // namespace pelorvane::folder
