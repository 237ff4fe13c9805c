/*
 * Pins down how errors combine their messages and how errors::Is finds one error inside another.
 * Wrap, Detailed and Join build new errors around existing ones, and Is searches through these
 * layers by identity, not by text. Same is the narrower test: it does not look inside. An empty
 * Error converts to false and stands for success, which Join relies on when it drops empty
 * members.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <vector>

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
  // A new error with identical text is still a different error, so callers have to compare with
  // the shared constant.
  EXPECT_FALSE(errors::Is(detailed, Error::New("received file integrity check failed")));
  EXPECT_FALSE(detailed.Same(kind));

  const Error inner = Error::New("disk");
  Error chained = Error::Detailed(Error::Wrap(inner, "write"), "retry");
  // Wrap puts its text in front, giving "write: disk". Detailed then inserts its text after the
  // outermost message and before the cause, hence "write: retry: disk".
  EXPECT_EQ(chained.Message(), "write: retry: disk");
  EXPECT_TRUE(errors::Is(chained, inner));
}

TEST(ErrorTest, JoinOneFailurePerLine) {
  const Error a = Error::New("close a");
  const Error b = Error::Wrap(Error::New("pipe"), "close b");
  EXPECT_FALSE(errors::Join({}));
  const std::vector<Error> none{Error(), Error()};
  EXPECT_FALSE(errors::Join(none));
  const std::vector<Error> one{Error(), a, Error()};
  // With one real member Join returns that member itself, without a layer around it, so even Same
  // holds.
  EXPECT_TRUE(errors::Join(one).Same(a));
  const std::vector<Error> two{a, Error(), b};
  EXPECT_EQ(errors::Join(two).Message(), "close a\nclose b: pipe");
}

TEST(ErrorTest, JoinedErrorMatchesEitherMember) {
  const Error retryNode = Error::New("server relay node failed; retrying another admitted node");
  const Error superseded = Error::New("transport file negotiation superseded");
  const Error other = Error::New("other");
  const Error fileErr = Error::Wrap(Error::New("wire closed"), "send chunk");

  const Error joined = errors::Join(superseded, retryNode);
  EXPECT_EQ(joined.Message(),
            "transport file negotiation superseded\nserver relay node failed; retrying another admitted node");
  EXPECT_TRUE(errors::Is(joined, superseded));
  EXPECT_TRUE(errors::Is(joined, retryNode));
  EXPECT_FALSE(errors::Is(joined, other));

  // A member's own chain and a wrap around the joined error both still match.
  const Error wrapped = Error::Wrap(errors::Join(fileErr, retryNode), "attempt 3");
  EXPECT_EQ(wrapped.Message(), "attempt 3: send chunk: wire closed\nserver relay node failed; retrying another admitted node");
  EXPECT_TRUE(errors::Is(wrapped, retryNode));
  // The match has to pass through the outer wrap, the join, and then the wrap inside fileErr to
  // reach "wire closed".
  EXPECT_TRUE(errors::Is(wrapped, fileErr.Cause()));
  EXPECT_TRUE(errors::Is(errors::Join(Error::Detailed(retryNode, "node a"), other), retryNode));

  // One member alone keeps its identity.
  EXPECT_TRUE(errors::Join(Error(), retryNode).Same(retryNode));
}

}  // namespace
}  // namespace pelorvane
