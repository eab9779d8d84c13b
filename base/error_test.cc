#include "base/error.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, SuccessIsEmpty) {
  base::Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  EXPECT_TRUE(ok.Wrap("context").ok());
}

TEST(ErrorTest, IdentityNotText) {
  const base::Error sentinel = base::Error::New("connection is shut down");
  const base::Error same_text = base::Error::New("connection is shut down");
  base::Error copy = sentinel;
  EXPECT_TRUE(copy.Is(sentinel));
  EXPECT_TRUE(copy == sentinel);
  // Each New allocates its own representation, and Is compares those pointers, so equal texts do
  // not match.
  EXPECT_FALSE(same_text.Is(sentinel));
  EXPECT_FALSE(base::Error().Is(sentinel));
}

TEST(ErrorTest, SentinelKeepsIdentityAcrossCopiesAndWrapping) {
  static const base::Error sentinel = base::Error::Sentinel("EOF");
  base::Error copy = sentinel;
  EXPECT_TRUE(copy);
  EXPECT_EQ(copy.text(), "EOF");
  EXPECT_TRUE(copy == sentinel);
  // The wrapped error has a new representation whose cause is the sentinel's, and Is follows that
  // link.
  EXPECT_TRUE(copy.Wrap("read").Is(sentinel));
  EXPECT_FALSE(base::Error::New("EOF").Is(sentinel));
}

TEST(ErrorTest, WrapAddsContextAndKeepsCause) {
  const base::Error cause = base::Error::New("boom");
  base::Error wrapped = cause.Wrap("failed to register service").Wrap("serve");
  EXPECT_EQ(wrapped.text(), "serve: failed to register service: boom");
  EXPECT_TRUE(wrapped.Is(cause));
  // Is reaches the cause after two steps down the chain, whereas == looks at the outermost
  // representation alone.
  EXPECT_FALSE(wrapped == cause);
}

TEST(ErrorTest, FormatAndResult) {
  base::Error err = base::Error::Format("bad length {} > {}", 5, 4);
  EXPECT_EQ(err.text(), "bad length 5 > 4");
  EXPECT_EQ(fmt::format("{}", err), "bad length 5 > 4");

  base::Result<int> good = 7;
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value, 7);
  base::Result<int> bad = err;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error.Is(err));
}

}  // namespace
