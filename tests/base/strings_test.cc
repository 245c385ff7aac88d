#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace quillmarsh::base {
namespace {

TEST(StringsTest, TrimSpaceHandlesAsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x89"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");  // truncated sequence is not a space
}

TEST(StringsTest, SplitAndFields) {
  EXPECT_EQ(Split("a,,b", ",").size(), 3u);
  EXPECT_EQ(Split("", ",").size(), 1u);
  auto f = Fields("  a \t b  ");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1], "b");
}

TEST(ErrorTest, WrappingKeepsIdentity) {
  const Error sentinel = Error::Sentinel("capture is empty");
  Error wrapped = Wrap("export", Wrap("zip", sentinel));
  EXPECT_EQ(wrapped.message(), "export: zip: capture is empty");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(Error("capture is empty").Is(sentinel));
  EXPECT_FALSE(Error::Sentinel("capture is empty").Is(sentinel));
  Error custom = WrapWith("failed: paths=a; inner=" + sentinel.message(), wrapped);
  EXPECT_EQ(custom.message(), "failed: paths=a; inner=capture is empty");
  EXPECT_TRUE(custom.Is(sentinel));
}

}  // namespace
}  // namespace quillmarsh::base
