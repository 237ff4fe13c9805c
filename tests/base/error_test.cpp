#include "base/error.h"

#include <gtest/gtest.h>

namespace pelorvane {
namespace {

TEST(ErrorTest, WrapAndDetail) {
  const Error kind = Error::New("received file integrity check failed");
  Error wrapped = Error::Wrap(kind, "attempt 2");
  EXPECT_EQ(wrapped.Message(), "attempt 2: received file integrity check failed");
  EXPECT_TRUE(errors::Is(wrapped, kind));

  Error detailed = Error::Detailed(kind, "file size does not match");
  EXPECT_EQ(detailed.Message(), "received file integrity check failed: file size does not match");
  EXPECT_TRUE(errors::Is(detailed, kind));
  EXPECT_TRUE(errors::Is(Error::Wrap(detailed, "saving"), kind));
  EXPECT_FALSE(errors::Is(detailed, Error::New("received file integrity check failed")));
  EXPECT_FALSE(detailed.Same(kind));

  const Error inner = Error::New("disk");
  Error chained = Error::Detailed(Error::Wrap(inner, "write"), "retry");
  EXPECT_EQ(chained.Message(), "write: retry: disk");
  EXPECT_TRUE(errors::Is(chained, inner));
}

}  // namespace
}  // namespace pelorvane
