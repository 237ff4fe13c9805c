/*
 * Checks the quoting of Windows command lines in both directions, as pure string work that needs
 * no Windows. One test fixes the exact quoted form, one joins argument lists and splits them
 * again, and one covers split input that the join need not produce, such as an open quote.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace pelorvane::platform {
namespace {

TEST(CommandLineTest, QuotingTable) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  // Backslashes are doubled only in front of a quote. In the row with x and y, two backslashes
  // before a quote become four, plus one for the quote itself. A trailing backslash is doubled
  // only if the argument gets quotes, as the closing quote then follows it.
  const Case cases[] = {
      {"plain", "plain"},
      {"-config", "-config"},
      {"C:\\Program Files\\Pelorvane\\Relay\\pelorvane-service.exe",
       "\"C:\\Program Files\\Pelorvane\\Relay\\pelorvane-service.exe\""},
      {"C:\\ProgramData\\Pelorvane\\Relay\\config.yaml", "C:\\ProgramData\\Pelorvane\\Relay\\config.yaml"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"trailing\\", "trailing\\"},
      {"with space\\", "\"with space\\\\\""},
      {"x \\\\\"y", "\"x \\\\\\\\\\\"y\""},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;
}

TEST(CommandLineTest, RoundTrip) {
  const std::vector<std::vector<std::string>> lines = {
      {"/opt/Pelorvane/Relay/pelorvane-service.exe", "-config", "/var/lib/Pelorvane/Relay/config.yaml", "-service"},
      {"/tmp/with blank/x.exe", "-config", "/tmp/a b/config.yaml", "-service"},
      {"a", "", "b"},
      {"quote\"inside", "\"", "\"\"", "end\\"},
      {"blank and trailing\\", "two\\\\", "blank two \\\\", "\\\"", " leading"},
      {"tab\tinside", "mixed \\\" both"},
  };
  for (const auto& args : lines) {
    const std::string line = JoinWindowsCommandLine(args);
    EXPECT_EQ(SplitWindowsCommandLine(line), args) << line;
  }
}

// Blanks alone give no argument at all, while an empty argument needs a pair of quotes to survive.
TEST(CommandLineTest, SplitRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitWindowsCommandLine(""), V{});
  EXPECT_EQ(SplitWindowsCommandLine("  \t "), V{});
  EXPECT_EQ(SplitWindowsCommandLine("  a   b\tc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitWindowsCommandLine("\"a b\"c"), (V{"a bc"}));
  EXPECT_EQ(SplitWindowsCommandLine("a\\\\\\\"b"), (V{"a\\\"b"}));   // 3 backslashes + quote
  EXPECT_EQ(SplitWindowsCommandLine("\"a\\\\\" b"), (V{"a\\", "b"}));  // 2 backslashes + quote
  EXPECT_EQ(SplitWindowsCommandLine("\"a\"\"b\""), (V{"a\"b"}));       // "" inside quotes
  EXPECT_EQ(SplitWindowsCommandLine("\"open"), (V{"open"}));
}

}  // namespace
}  // namespace pelorvane::platform
