#include "core/pgrelay/pg_answers.h"

#include <gtest/gtest.h>

#include "core/pgrelay/pg_pool.h"

namespace pelorvane::core {
namespace {

TEST(PGAnswersTest, IntegersByTypeAndLength) {
  const uint8_t minus2[] = {0xff, 0xfe};
  const uint8_t big[] = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(decodePGInt(21, 1, ByteView(minus2, 2)).value(), -2);
  EXPECT_EQ(decodePGInt(20, 1, ByteView(big, 8)).value(), INT64_MAX);
  EXPECT_EQ(decodePGInt(23, 1, ByteView(big, 4)).value(), INT32_MAX);
  EXPECT_FALSE(decodePGInt(23, 1, ByteView(big, 8)));  // int4 of 8 bytes
  EXPECT_FALSE(decodePGInt(20, 0, ByteView(big, 8)));  // text form
  EXPECT_FALSE(decodePGInt(25, 1, ByteView(big, 8)));  // not an integer type
  EXPECT_FALSE(decodePGInt(21, 1, ByteView()));
}

TEST(PGAnswersTest, ServerErrorsAreOneBoundedLine) {
  std::string longText(600, 'x');
  std::string cut = std::string(510, 'a') + "\xe4\xb8\xad";  // a 3-byte character across the 512th byte
  struct Case {
    const char *severity, *primary, *code, *whole;
    std::string want;
    std::string wantCode;
  } cases[] = {
      {"ERROR", "relation \"transfer_x\" does not exist", "42P01", nullptr,
       "ERROR: relation \"transfer_x\" does not exist", "42P01"},
      {"ERROR", "two\nlines\r\n\tand\x1btabs", "23505", nullptr, "ERROR: two lines and tabs", "23505"},
      {nullptr, nullptr, "4200!", "FATAL:  terminating\n", "FATAL:  terminating", ""},
      {nullptr, nullptr, nullptr, nullptr, "database statement failed", ""},
      {"ERROR", longText.c_str(), "XX000", nullptr, "ERROR: " + std::string(505, 'x'), "XX000"},
      {nullptr, cut.c_str(), "xx000", nullptr, std::string(510, 'a'), ""},
  };
  for (const auto& c : cases) {
    Error e = pgServerError(c.severity, c.primary, c.code, c.whole);
    EXPECT_EQ(e.Own(), c.want) << c.want;
    EXPECT_LE(e.Own().size(), 512u);
    EXPECT_EQ(PGErrorCode(e), c.wantCode) << c.want;
    if (!c.wantCode.empty()) {
      EXPECT_TRUE(errors::Is(e, PGStateError(c.wantCode)));
    }
  }
}

}  // namespace
}  // namespace pelorvane::core
