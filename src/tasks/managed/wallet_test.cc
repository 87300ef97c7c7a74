/*
 * Runs the managed service's wallet calls against a fake remote and checks what they return, store
 * and send. The fixture saves a connected state to a temporary directory and then builds the
 * service over it, so its tests share one starting key, account and balance. A test can script the
 * fake's answer under a "METHOD /path" string, call the service, and then inspect the result, the
 * service's status, the state on disk or the requests the fake recorded. URLs the service opens
 * are collected in a vector, which makes "nothing was opened" checkable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/temp_dir.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

using testing::ManagedAnswer;

// The rows fix an order of precedence. Quota 0 beats everything: text "5.00" still gives "zero"
// and "0.00". Without a quota, text "0" does the same. Otherwise an "available" balance keeps its
// own amount (3.00 stays although the text says 12.5), and "unknown" takes the trimmed text, so "
// 7 " becomes "7" with no decimals added. An empty balance turns into "unknown" and the text is
// not used.
TEST(WalletBalance, NormalisationFollowsQuotaThenText) {
  struct Case {
    std::optional<int64_t> quota;
    // The rows are filled by position, so this order matters: three inputs, then the two expected
    // results.
    std::string text, balance, cny, want_balance, want_cny;
  };
  const Case cases[] = {
      {0, "5.00", "available", "5.00", "zero", "0.00"},
      {5, "12.50", "unknown", "", "available", "12.50"},
      {5, "12.5", "available", "3.00", "available", "3.00"},
      {std::nullopt, "0", "available", "9.00", "zero", "0.00"},
      {std::nullopt, "1.5", "available", "9.00", "available", "9.00"},
      {std::nullopt, "1.5", "", "", "unknown", ""},
      {std::nullopt, " 7 ", "unknown", "", "available", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [balance, cny] = NormalizeRemoteBalance(c.text, c.quota, c.balance, c.cny);
    EXPECT_EQ(balance, c.want_balance);
    EXPECT_EQ(cny, c.want_cny);
  }
}

class WalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PersistedState st = DefaultState();
    st.authorization_origin = fake_.Origin();
    st.provider_base_url = fake_.Origin();
    st.status = kStateConnected;
    // Encrypted under the same directory that is passed as data_dir below, so the service can
    // recover the key; the top-up info test looks for it in the bearer header.
    st.encrypted_api_key = *localcrypto::Encrypt(dir_.path(), "sk-wallet");
    st.market = "enterprise";
    st.group = "enterprise";
    st.account = Account{"42", "lin", "Lin", ""};
    st.token_id = "17";
    st.acked = true;
    st.catalog_ok = true;
    st.balance = "available";
    st.balance_cny = "1.00";
    st.quota_per_unit = 500000;
    // Must come before Service::New so that the service finds this state. A failed assertion here
    // also keeps the test body from running.
    ASSERT_TRUE(SaveState(dir_.path(), st, clock_.Now()));
    Settings s;
    s.data_dir = dir_.path();
    s.origin = fake_.Origin();
    s.clock = &clock_;
    s.env = FixedEnv({});
    // Reports success without opening anything, so a test sees the service's own decision to open
    // or not.
    s.open_url = [this](std::string_view url) {
      opened_.emplace_back(url);
      return Ok();
    };
    auto made = Service::New(s);
    ASSERT_TRUE(made) << made.error().Text();
    service_ = std::move(*made);
  }
  static const AppError* App(const Error& e) { return FindAppError(e); }

  // Members are destroyed in reverse order. The service is declared last and goes first, while the
  // clock it points to and the vector its callback writes to still exist.
  testing::FakeManagedService fake_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::vector<std::string> opened_;
  std::unique_ptr<Service> service_;
};

TEST_F(WalletTest, TopUpInfoKeepsOnlyTheYuanMethods) {
  // One answer covers several defaults: the card method is dropped, " WXPAY " is trimmed and
  // lowercased, its empty name is filled in, and zero limits and an empty option list are replaced
  // by the values expected below.
  fake_.Script("GET /v1/zolvex/topup/info",
               {ManagedAnswer::Json(200, R"({"success":true,"data":{"enable_online_topup":true,)"
                                         R"("pay_methods":[{"type":"card","name":"Card"},)"
                                         R"({"type":" WXPAY ","name":""}],"min_topup":0,)"
                                         R"("max_topup":0,"amount_options":[],)"
                                         R"("topup_bonus":{"enabled":true,"tiers":[]},)"
                                         R"("balance_cny":"5.00","quota":0}})")});
  auto info = service_->TopUpInfo(nullptr);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->pay_methods.size(), 1u);
  EXPECT_EQ(info->pay_methods[0].type, "wxpay");
  EXPECT_EQ(info->pay_methods[0].name, "微信支付");
  EXPECT_TRUE(info->enable_online_topup);
  EXPECT_EQ(info->min_topup, 20);
  EXPECT_EQ(info->max_topup, 100000);
  EXPECT_EQ(info->amount_options, (std::vector<int64_t>{50, 100, 200, 500}));
  // The answer says enabled, but with an empty tier list the bonus counts as off.
  EXPECT_FALSE(info->bonus_enabled);
  EXPECT_FALSE(info->enable_card_topup);
  // Quota 0 is an empty wallet whatever the text says.
  EXPECT_EQ(info->balance_cny, "0.00");
  // The fixture started at "available", so this shows that the answer also updated the service's
  // own status.
  EXPECT_EQ(service_->Status().balance, "zero");
  const auto requests = fake_.Requests("GET /v1/zolvex/topup/info");
  ASSERT_EQ(requests.size(), 1u);
  bool bearer = false;
  for (const auto& [name, value] : requests[0].headers) {
    bearer = bearer || (name == "Authorization" && value == "Bearer sk-wallet");
  }
  EXPECT_TRUE(bearer);
}

TEST_F(WalletTest, CheckoutRefusesUnknownMethodsBeforeSending) {
  TopUpCheckoutInput in;
  in.payment_method = "paypal";
  in.amount = 50;
  auto r = service_->StartTopUpCheckout(nullptr, in);
  ASSERT_FALSE(r);
  ASSERT_NE(App(r.error()), nullptr);
  EXPECT_EQ(App(r.error())->status, 400);
  EXPECT_EQ(App(r.error())->message, "请选择有效的支付方式");
  // An empty request list proves that the 400 was produced locally and not by the remote.
  EXPECT_TRUE(fake_.Requests("POST /v1/zolvex/topup/checkout").empty());
}

TEST_F(WalletTest, CheckoutOpensOnlyThePaymentPageOfTheOrigin) {
  TopUpCheckoutInput in;
  in.payment_method = "wxpay";
  in.amount = 50;
  auto opened = service_->StartTopUpCheckout(nullptr, in);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->opened);
  EXPECT_EQ(opened->trade_no, "T-1001");
  ASSERT_EQ(opened_.size(), 1u);
  auto sent = ParseJsonObject(fake_.Requests("POST /v1/zolvex/topup/checkout")[0].body);
  EXPECT_EQ(sent->at("amount").as_int64(), 50);

  // The payment page is now on a host other than the fake's origin. The call still succeeds, but
  // reports opened as false with a message the user can act on.
  fake_.Script("POST /v1/zolvex/topup/checkout",
               {ManagedAnswer::Json(200, R"({"success":true,"data":{"checkout_url":)"
                                         R"("https://pay.example.com/api/preview/checkout",)"
                                         R"("trade_no":"T-2","payment_method":"wxpay"}})")});
  // The amount is still 50 in the input; once a trade number is set, the request must carry that
  // number and leave the amount out.
  in.trade_no = "T-2";
  auto refused = service_->StartTopUpCheckout(nullptr, in);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->opened);
  EXPECT_EQ(refused->open_error, "支付地址校验失败，请点击“重新打开支付页”重试");
  EXPECT_EQ(opened_.size(), 1u);
  auto resent = ParseJsonObject(fake_.Requests("POST /v1/zolvex/topup/checkout")[1].body);
  EXPECT_EQ(resent->if_contains("amount"), nullptr);
  EXPECT_EQ(resent->at("trade_no").as_string(), "T-2");
}

TEST_F(WalletTest, ReconcileAppliesTheBalanceAndReportsSettlement) {
  // The answer has settled false but status paid and credited true, and the result must count as
  // settled. The figures agree with the fixture's unit: 31250000 / 500000 = 62.5.
  fake_.Script("POST /v1/zolvex/topup/reconcile",
               {ManagedAnswer::Json(200, R"({"success":true,"data":{"status":"paid",)"
                                         R"("credited":true,"settled":false,"retry_after":0,)"
                                         R"("balance_cny":"62.50","quota":31250000}})")});
  auto r = service_->ReconcileTopUp(nullptr, " T-1001 ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->settled);
  EXPECT_EQ(r->balance_cny, "62.50");
  EXPECT_EQ(r->connection.balance_cny, "62.50");
  auto blank = service_->ReconcileTopUp(nullptr, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(App(blank.error())->message, "充值订单号不能为空");
}

TEST_F(WalletTest, OfTwoRefreshesStartedTogetherOnlyTheFirstAnswerIsApplied) {
  auto view = [](std::string cny) {
    return R"({"market":"enterprise","account":{"id":42},"token_id":17,"balance_cny":")" + cny +
           R"("})";
  };
  ManagedAnswer slow = ManagedAnswer::Json(200, view("30.00"));
  slow.delay = std::chrono::milliseconds(300);
  // The scripted answers are handed out in request order, so the delayed 30.00 belongs to
  // whichever request arrives first.
  fake_.Script("GET /v1/zolvex/connection", {slow, ManagedAnswer::Json(200, view("20.00"))});
  std::thread first([&] { (void)service_->RefreshBalance(nullptr); });
  // Waits, for roughly two seconds at most, until the first request is recorded. Otherwise the
  // second refresh could take the slow answer and the test would prove nothing.
  for (int i = 0; i < 1000 && fake_.Requests("GET /v1/zolvex/connection").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  SummaryOutcome second = service_->RefreshBalance(nullptr);
  // Joining before the checks lets the late 30.00 arrive, so the checks show that it overwrote
  // neither the status nor the saved file.
  first.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(service_->Status().balance_cny, "20.00");
  EXPECT_EQ(LoadState(dir_.path())->balance_cny, "20.00");
}

TEST_F(WalletTest, AnUpstream401MarksRevokedAndTheQuotaStillAnswers) {
  fake_.Script("GET /v1/zolvex/topup/info",
               {ManagedAnswer::Json(401, R"({"message":"invalid key"})")});
  auto info = service_->TopUpInfo(nullptr);
  ASSERT_FALSE(info);
  EXPECT_EQ(service_->Status().state, "revoked");
  // Revocation must not lose the conversion rate: the value equals the quota_per_unit saved by the
  // fixture.
  EXPECT_EQ(service_->QuotaPerYuan(), 500000);
}

}  // namespace
}  // namespace zolvex::managed
