// Ignore rules of a synced folder: glob lines compiled once into regular
// expressions; the last rule that matches a path decides.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/regex.h"

namespace pelorvane::folder {

class BasicFilesystem;

struct IgnoredEntry {
  std::string RelPath;      // "rel_path"
  bool IsDir = false;       // "is_dir"
  std::string MatchedRule;  // "matched_rule"
};

std::string IgnoredEntryToJSON(const IgnoredEntry& e);

// The 28 default lines, in order.
extern const std::vector<std::string> kDefaultIgnoreLines;

struct rule {
  std::string raw;
  std::optional<Regex> re;        // ends in "(?:/|$)": the entry itself
  std::optional<Regex> ancestor;  // same, ending in "/": some ancestor directory of the path
  bool negate = false;
  bool dirOnly = false;

  bool matchesEntry(std::string_view path, bool isDir) const;
  // One search over the whole path: a match followed by "/" is a match of
  // the prefix that ends there.
  bool matchesAncestor(std::string_view path) const;
};

Result<rule> compileRule(std::string_view line);

struct IgnoreReportResult {
  std::vector<IgnoredEntry> entries;
  Error err;  // the walk's error; entries holds what came before it
};

class Matcher {
 public:
  // Not ignored / ignored; never changed after it is built, so any number of
  // threads may match at once.
  bool Match(std::string_view relPath, bool isDir) const;
  IgnoreReportResult IgnoreReport(const BasicFilesystem& fs) const;
  const std::vector<rule>& rules() const { return rules_; }

 private:
  friend Result<Matcher> NewMatcher(const std::vector<std::string>& lines);
  std::vector<rule> rules_;
};

Result<Matcher> NewMatcher(const std::vector<std::string>& lines);
// The default lines followed by extra.
Result<Matcher> NewDefaultMatcher(const std::vector<std::string>& extra = {});

}  // namespace pelorvane::folder
