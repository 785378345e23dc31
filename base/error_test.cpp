/*
 * Follows one error through two wraps, then checks early return through the Result macros.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct ApiStatus {
  int code;
};

Result<int> Half(int x) {
  if (x % 2) return Errf("odd number {}", x);
  return x / 2;
}

Result<int> Quarter(int x) {
  VYX_ASSIGN_OR_RETURN(int h, Half(x));
  VYX_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, WrapChainsKindsAndPayloads) {
  Error root = Error::NotFound("no such file").WithPayload(ApiStatus{404});
  Error wrapped = Wrap(Wrap(root, "open {}", "a.txt"), "load");
  EXPECT_EQ(wrapped.Message(), "load: open a.txt: no such file");
  // Both wraps have kind kNone, so the kind is found on the root, two causes down.
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kCanceled));
  ASSERT_NE(wrapped.As<ApiStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<ApiStatus>()->code, 404);
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_TRUE(wrapped.Is(root));
  // Same text and kind, but a new node, so identity fails.
  EXPECT_FALSE(wrapped.Is(Error::NotFound("no such file")));
}

TEST(ErrorTest, ResultMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3, then Half(3) fails, and the second macro returns that error unchanged.
  EXPECT_EQ(Quarter(6).error().Message(), "odd number 3");
  EXPECT_EQ(Error::Canceled().Message(), "context canceled");
  EXPECT_EQ(Error::DeadlineExceeded().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace base
