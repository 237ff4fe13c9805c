/*
 * Wraps compiled RE2 patterns for callers that hold their text as string views. Compile turns a
 * pattern into an immutable program or an error, and the match methods run that program; both
 * submatch methods go through match and differ only in the anchoring they ask for.
 */
#include "base/regex.h"

#include <re2/re2.h>

namespace pelorvane {

Result<Regex> Regex::Compile(std::string_view pattern, const RegexOptions& opts) {
  if (pattern.size() > opts.maxPatternBytes) {
    return Failf("invalid regular expression: pattern of {} bytes exceeds {}", pattern.size(), opts.maxPatternBytes);
  }
  RE2::Options o;
  // RE2 would otherwise write a bad pattern to its own log; the reason goes into the returned
  // error instead.
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(!opts.caseInsensitive);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) {
    return Failf("invalid regular expression \"{}\": {}", pattern, re->error());
  }
  return Regex(std::move(re));
}

bool Regex::FullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Regex::PartialMatch(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<std::vector<std::string_view>> Regex::match(std::string_view text, bool anchorBoth) const {
  // RE2 puts the whole match in slot 0, so (a)(b)? has two groups and needs three slots.
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                  anchorBoth ? RE2::ANCHOR_BOTH : RE2::UNANCHORED, sub.data(), n)) {
    return std::nullopt;
  }
  std::vector<std::string_view> out;
  out.reserve(sub.size());
  // A group that took no part has null data, while one that matched empty text points into text,
  // so data() still tells them apart.
  for (const auto& s : sub) out.emplace_back(s.data() ? std::string_view(s.data(), s.size()) : std::string_view());
  return out;
}

std::optional<std::vector<std::string_view>> Regex::FindSubmatch(std::string_view text) const {
  return match(text, false);
}

std::optional<std::vector<std::string_view>> Regex::FullMatchSubmatch(std::string_view text) const {
  return match(text, true);
}

int Regex::NumGroups() const { return re_->NumberOfCapturingGroups(); }

const std::string& Regex::pattern() const { return re_->pattern(); }

}  // namespace pelorvane
