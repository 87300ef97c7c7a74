/*
 * Runs the origin rules and the address checks over tables of inputs and compares refusals by
 * their exact message, so rewording one in origin.cc breaks rows here. The origin table also
 * compares the returned string, while accepted page addresses are tested for success alone.
 * CanonicalOrigin gets its environment from a lambda, so the variables of the machine running the
 * tests do not matter.
 */
#include "tasks/managed/origin.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::managed {
namespace {

// Held as a std::string so the tables can append paths with +.
const std::string kDefaultOrigin = providerpreset::kManagedOrigin;

// One CanonicalOrigin call with its expected outcome; ok decides how want is read.
struct OriginCase {
  std::string configured;
  std::string env;
  std::string want;  // the origin, or the error's text
  bool ok;
};

TEST(CanonicalOriginTest, Table) {
  std::string upper = kDefaultOrigin;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const OriginCase cases[] = {
      {"", "", kDefaultOrigin, true},
      {"  ", "   ", kDefaultOrigin, true},
      {upper + "/", "", kDefaultOrigin, true},
      {"http://127.0.0.1:8080/", "", "http://127.0.0.1:8080", true},
      {"http://[::1]:9000", "", "http://[::1]:9000", true},
      {"https://localhost", "", "https://localhost", true},
      {std::string("http://") + providerpreset::kManagedTestHost + ":7000", "",
       std::string("http://") + providerpreset::kManagedTestHost + ":7000", true},
      {"http://127.9.8.7", "", "http://127.9.8.7", true},
      {"", "http://127.0.0.1:8080//", "http://127.0.0.1:8080", true},
      // A configured origin wins over the environment.
      {"http://localhost:1", "http://127.0.0.1:2", "http://localhost:1", true},
      {"ftp://127.0.0.1", "", "测试企业源地址只支持 HTTP 或 HTTPS", false},
      {"http://127.0.0.1/preview", "", "测试企业源地址只能是企业预览源", false},
      {"http://127.0.0.1/?a=1", "", "测试企业源地址只能是企业预览源", false},
      {"http://127.0.0.1/#top", "", "测试企业源地址只能是企业预览源", false},
      {"http://user@127.0.0.1", "", "测试企业源地址只能是企业预览源", false},
      {"127.0.0.1:8080", "", "测试企业源地址无效", false},
      {"http://other.localhost", "", "测试企业源地址只允许 preview.zolvex.localhost 或 loopback",
       false},
      {"https://example.com", "", "测试企业源地址只允许 preview.zolvex.localhost 或 loopback",
       false},
      {"http://10.0.0.1", "", "测试企业源地址只允许 preview.zolvex.localhost 或 loopback", false},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.configured + " | " + c.env);
    std::string env_value = c.env;
    // Answers to one variable name only, so a lookup under another name would get an empty text
    // and fail the row that relies on the environment.
    auto got = CanonicalOrigin(c.configured, [env_value](std::string_view name) {
      return name == "ZOLVEX_ENTERPRISE_TEST_ORIGIN" ? env_value : std::string();
    });
    if (c.ok) {
      // ASSERT leaves the test on failure, so the next line never reads a value that is not there.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(SafeTestHostTest, LoopbackForms) {
  EXPECT_TRUE(IsSafeTestHost("127.0.0.1"));
  EXPECT_TRUE(IsSafeTestHost("::1"));
  EXPECT_TRUE(IsSafeTestHost("::ffff:127.0.0.2"));
  EXPECT_TRUE(IsSafeTestHost(" LOCALHOST "));
  EXPECT_TRUE(IsSafeTestHost("Preview.Zolvex.Localhost"));
  // The test host is matched as a whole name, so a name below it is refused.
  EXPECT_FALSE(IsSafeTestHost("a.preview.zolvex.localhost"));
  EXPECT_FALSE(IsSafeTestHost("128.0.0.1"));
  EXPECT_FALSE(IsSafeTestHost("::2"));
}

// One address and the message it must be refused with. The origin is not part of the row, as each
// test uses a single one for its table.
struct CheckCase {
  std::string address;
  std::string error;  // empty: accepted
};

TEST(AddressChecksTest, VerificationPage) {
  const std::string o = "http://127.0.0.1:8080";
  const CheckCase cases[] = {
      {o + "/desktop-auth", ""},
      {"  " + o + "/desktop-auth/confirm?code=AB#x  ", ""},
      {"HTTP://127.0.0.1:8080/desktop-auth", ""},
      {o + "/desktop-authx", "授权地址不在允许的确认页"},
      {o + "/Desktop-auth", "授权地址不在允许的确认页"},
      {"http://127.0.0.1:8081/desktop-auth", "授权地址不属于当前企业源"},
      {"https://127.0.0.1:8080/desktop-auth", "授权地址不属于当前企业源"},
      {"http://u@127.0.0.1:8080/desktop-auth", "授权地址无效"},
      {"/desktop-auth", "授权地址无效"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ValidateVerificationURL(o, c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(AddressChecksTest, WalletPage) {
  const std::string o = "http://127.0.0.1:8080";
  const CheckCase cases[] = {
      {o + "/console/topup", ""},
      {o + "/console/topup?x=1", "钱包地址不在允许的充值页"},
      {o + "/console/topup/", "钱包地址不在允许的充值页"},
      {o + "/console/topup#a", "钱包地址不在允许的充值页"},
      {"http://localhost:8080/console/topup", "钱包地址不属于当前企业源"},
      {"not a url", "钱包地址无效"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ValidateWalletURL(o, c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(AddressChecksTest, CheckoutPageIsAnInvalidArgument) {
  const std::string test = "http://127.0.0.1:8080";
  // A test origin accepts both paths. The default origin accepts the launch path, and the first
  // row of the table below shows it refusing the preview path.
  EXPECT_TRUE(ValidateCheckoutURL(test, test + "/api/preview/checkout?order=1"));
  EXPECT_TRUE(ValidateCheckoutURL(test, test + "/api/payments/enterprise/topup-launch?x=y"));
  EXPECT_TRUE(ValidateCheckoutURL(kDefaultOrigin,
                                  kDefaultOrigin + "/api/payments/enterprise/topup-launch"));
  // The "#f" row has the right origin and path, so its fragment alone gets it refused.
  const CheckCase cases[] = {
      {kDefaultOrigin + "/api/preview/checkout", "支付地址不在允许的收银台路径"},
      {kDefaultOrigin + "/api/payments/enterprise/topup-launch#f", "支付地址无效"},
      {"https://evil.example/api/payments/enterprise/topup-launch", "支付地址不属于当前服务地址"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ValidateCheckoutURL(kDefaultOrigin, c.address);
    ASSERT_FALSE(got);
    // The refusal must carry an AppError that can be found in it, not just a text. The null check
    // has to end the test before the pointer is read.
    const AppError* app = FindAppError(got.error());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->reason, "invalid_argument");
    EXPECT_EQ(app->message, c.error);
  }
}

TEST(AddressChecksTest, ReturnedBase) {
  const std::string o = "http://127.0.0.1:8080";
  EXPECT_TRUE(ValidateReturnedBaseURL(o, o + "/v1"));
  // Trimming leaves exactly the origin plus "/v1", which then matches.
  EXPECT_TRUE(ValidateReturnedBaseURL(o, " " + o + "/v1/ "));
  // In turn: wrong case, no version, something after it, and another loopback host on the same
  // port.
  for (const std::string& bad :
       std::vector<std::string>{o + "/V1", o, o + "/v1/x", "http://localhost:8080/v1"}) {
    auto got = ValidateReturnedBaseURL(o, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "企业接口返回的服务地址无效");
  }
}

}  // namespace
}  // namespace zolvex::managed
