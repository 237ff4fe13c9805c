// Regular expressions (RE2 syntax, linear time on any input). Invalid
// patterns are reported as errors, never logged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace pelorvane {

struct RegexOptions {
  bool caseInsensitive = false;
  // Largest pattern text accepted.
  size_t maxPatternBytes = 64 * 1024;
};

class Regex {
 public:
  // Fails with "invalid regular expression %q: <reason>".
  static Result<Regex> Compile(std::string_view pattern, const RegexOptions& opts = {});

  // The whole text matches.
  bool FullMatch(std::string_view text) const;
  // Some part of the text matches.
  bool PartialMatch(std::string_view text) const;

  // Captures of the first match, or nullopt without a match: element 0 is the
  // whole match, then one per group (empty view for a group that did not take
  // part). Views point into text.
  std::optional<std::vector<std::string_view>> FindSubmatch(std::string_view text) const;
  // Same for a match of the whole text.
  std::optional<std::vector<std::string_view>> FullMatchSubmatch(std::string_view text) const;

  // Number of capturing groups.
  int NumGroups() const;
  const std::string& pattern() const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::optional<std::vector<std::string_view>> match(std::string_view text, bool anchorBoth) const;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace pelorvane
