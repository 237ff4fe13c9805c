/*
 * Joins an argument list into one command line and splits it back; the splitter undoes the
 * backslash counts the quoter writes, so a change to one side needs its match in the other.
 */
#include "platform/command_line.h"

namespace pelorvane::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  out.push_back('"');
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      // The run itself is already copied, so n more plus one makes 2n+1: two backslashes and a
      // quote become five backslashes and a quote, which the splitter reads as 5 / 2 = 2
      // backslashes and, 5 being odd, a literal quote.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  // Doubled so that the closing quote is not read as escaped: one trailing backslash becomes two.
  out.append(slashes, '\\');
  out.push_back('"');
  return out;
}

std::string JoinWindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out.push_back(' ');
    out += QuoteWindowsArg(args[i]);
  }
  return out;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n) {
    while (i < n && blank(line[i])) i++;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          slashes++;
          i++;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            i++;
          }
          // An even count leaves the quote to toggle below.
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        i++;
        continue;
      }
      arg.push_back(line[i]);
      i++;
    }
    // Pushed even when empty, so "" survives as an argument; an unclosed quote runs to the end of
    // the line.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace pelorvane::platform
