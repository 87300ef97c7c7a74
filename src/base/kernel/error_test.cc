/*
 * Checks the text, identity, detail and errno lookups of nested errors, and that the macros carry
 * an error out of a function unchanged. The tests share one sentinel and find it again by node,
 * not by text.
 */
#include "base/kernel/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/kernel/context.h"

namespace zolvex {
namespace {

const Error kErrSentinel = Error::New("sentinel");

struct Detail {
  int value;
};

TEST(ErrorTest, WrapTextsJoinWithColonAndKeepIdentity) {
  Error e = Error::Wrap("load task", Error::Wrap("query", kErrSentinel));
  EXPECT_EQ(e.Text(), "load task: query: sentinel");
  EXPECT_TRUE(e.Is(kErrSentinel));
  EXPECT_FALSE(e.Is(Error::New("sentinel")));  // same text, other identity
  EXPECT_EQ(e.Cause()->Text(), "query: sentinel");
}

TEST(ErrorTest, JoinReachesEveryCause) {
  Error e = Error::Join({Error::New("a"), Error::Wrap("b", kErrSentinel)});
  EXPECT_EQ(e.Text(), "a\nb: sentinel");
  EXPECT_TRUE(e.Is(kErrSentinel));
  EXPECT_EQ(e.Cause(), nullptr);
}

TEST(ErrorTest, DetailsAndErrnoAreFoundThroughTheChain) {
  Error inner = Error::FromErrno(ENOSPC, "write");
  // WithDetail copies the Error behind the pointer, so the new link does not depend on `inner`
  // staying alive.
  Error detailed = Error::WithDetail(Detail{7}, "outer", Error::TextMode::kContext, &inner);
  Error e = Error::Wrap("save", detailed);
  ASSERT_NE(e.As<Detail>(), nullptr);
  EXPECT_EQ(e.As<Detail>()->value, 7);
  EXPECT_EQ(e.FindErrno(), ENOSPC);
  EXPECT_TRUE(e.HasErrno(ENOSPC));
  EXPECT_EQ(e.As<int>(), nullptr);
  // rfind from position 0 tests for a prefix; the rest is system text that can differ between
  // platforms.
  EXPECT_EQ(e.Text().rfind("save: outer: write: ", 0), 0u);
}

TEST(ErrorTest, DeepChainsKeepIdentityAndText) {
  Error e = kErrSentinel;
  // Empty contexts add no text, so 1000 wraps still read "sentinel".
  for (int i = 0; i < 1000; ++i) e = Error::Wrap("", e);
  EXPECT_TRUE(e.Is(kErrSentinel));
  EXPECT_EQ(e.Text(), "sentinel");
}

TEST(ErrorTest, MacrosPropagate) {
  auto inner = [](bool fail) -> Result<int> {
    if (fail) return Fail(kErrSentinel);
    return 5;
  };
  auto outer = [&](bool fail) -> Result<int> {
    // The macro expands to several statements, which leaves v in scope for the next line.
    ZX_ASSIGN_OR_RETURN(int v, inner(fail));
    return v * 2;
  };
  EXPECT_EQ(*outer(false), 10);
  EXPECT_TRUE(outer(true).error().Is(kErrSentinel));
}

}  // namespace
}  // namespace zolvex
