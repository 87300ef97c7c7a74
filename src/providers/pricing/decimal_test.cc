/*
 * Checks Decimal mostly through its texts: D parses a literal, the test computes with it, and the
 * printed result is compared, so a single wrong digit shows. The JSON tests cover numbers on their
 * way in and out.
 */
#include "providers/pricing/decimal.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::pricing {
namespace {

// Dereferences without a check, so the text must be one that FromText accepts.
Decimal D(const char* text) { return *Decimal::FromText(text); }

TEST(DecimalTest, TextsRoundTrip) {
  // These are already in shortest form and must come back unchanged; the last has 30 digits, more
  // than 64 bits hold.
  for (const char* t : {"0", "5", "-0.25", "1.5003", "0.00004", "123456789012345678901234567890"}) {
    EXPECT_EQ(D(t).ToString(), t);
  }
  EXPECT_EQ(D("1.500").ToString(), "1.5");
  EXPECT_EQ(D("1.5e-05").ToString(), "0.000015");
  EXPECT_EQ(D("1e+16").ToString(), "10000000000000000");
  for (const char* bad : {"", "-", "1.2.3", "abc", "1e", "0x10", "1 "}) {
    EXPECT_FALSE(Decimal::FromText(bad)) << bad;
  }
  // Well formed and within the exponent bounds, but it would need 401 digits.
  EXPECT_FALSE(Decimal::FromText("1e400"));
}

TEST(DecimalTest, JsonNumbersEnterAsWritten) {
  // 18446744073709551615 is the largest unsigned 64-bit number, so it takes the path for values
  // beyond int64_t.
  auto v = ParseJson("[0.30005, 0.1, 7, 18446744073709551615, 1e400]");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  EXPECT_EQ(Decimal::FromJson(a[0])->ToString(), "0.30005");
  EXPECT_EQ(Decimal::FromJson(a[1])->ToString(), "0.1");
  EXPECT_EQ(Decimal::FromJson(a[2])->ToString(), "7");
  EXPECT_EQ(Decimal::FromJson(a[3])->ToString(), "18446744073709551615");
  EXPECT_FALSE(Decimal::FromJson(a[4]));
  EXPECT_FALSE(Decimal::FromJson(boost::json::value("1")));
}

TEST(DecimalTest, ArithmeticIsExact) {
  // 0.1 + 0.2 is 0.3, not 0.30000000000000004.
  EXPECT_EQ((D("0.1") + D("0.2")).ToString(), "0.3");
  EXPECT_EQ((D("0.30005") * 5).ToString(), "1.50025");
  EXPECT_EQ((D("0.30005") * 5).Round(4).ToString(), "1.5003");
  EXPECT_EQ(D("2").ShiftDown(6).ToString(), "0.000002");
  EXPECT_EQ((D("3") - D("3.25")).ToString(), "-0.25");
}

TEST(DecimalTest, RoundsHalfAwayFromZero) {
  // "1e-60" drops 56 places, more than Pow10 can hold, and takes the branch that yields zero. "5"
  // has no places to drop and returns unchanged.
  struct Case {
    const char* in;
    int places;
    const char* want;
  } cases[] = {{"0.12345", 4, "0.1235"},
               {"-0.12345", 4, "-0.1235"},
               {"0.12344", 4, "0.1234"},
               {"0.00004", 4, "0"},
               {"12.3456", 2, "12.35"},
               {"0.005", 2, "0.01"},
               {"5", 2, "5"},
               {"1e-60", 4, "0"}};
  for (const Case& c : cases) EXPECT_EQ(D(c.in).Round(c.places).ToString(), c.want) << c.in;
}

TEST(DecimalTest, OverflowIsSticky) {
  Decimal big = D("99999999999999999999999999999999999999");  // 38 digits
  EXPECT_TRUE(big.valid());
  // The sum is 10^38, which has 39 digits.
  EXPECT_FALSE((big + D("1")).valid());
  EXPECT_FALSE((big * 10).valid());
  // Neither the addition nor Round may make the invalid product valid again.
  EXPECT_FALSE(((big * 10) + D("1")).Round(2).valid());
  EXPECT_FALSE(Decimal::FromText("999999999999999999999999999999999999999"));
  EXPECT_EQ((big * 10).ToString(), "");
  EXPECT_TRUE((big * 10).ToJson().is_null());
}

TEST(DecimalTest, JsonOutput) {
  EXPECT_EQ(WriteJson(D("1.5003").ToJson()), "1.5003");
  EXPECT_EQ(WriteJson(D("10").ToJson()), "10");
  EXPECT_TRUE(D("10").ToJson().is_int64());
}

}  // namespace
}  // namespace zolvex::pricing
