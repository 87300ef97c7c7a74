// The wallet of the managed account: the balance of the saved connection,
// the top-up configuration, the checkout and its reconciliation. Every
// balance write passes one sequence guard (balance_seq_): an answer to a
// read that began before a later balance write is dropped.
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "system/outbound/client.h"
#include "tasks/managed/client.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/json_fields.h"
#include "tasks/managed/origin.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// These bounds are laid over the caller's context, so an operation also ends early when that
// context does.
constexpr Duration kRefreshTimeout = std::chrono::seconds(15);
constexpr Duration kTopUpInfoTimeout = std::chrono::seconds(15);
constexpr Duration kCheckoutTimeout = std::chrono::seconds(20);
constexpr Duration kReconcileTimeout = std::chrono::seconds(12);

// Accepts whole digits, or digits with a point and exactly two decimals, and expects trimmed text.
// "12" ends at i = 2 and passes; "12.50" has size 5 = 2 + 3 and passes; "12.5", ".50", "-1.00" and
// "1,000.00" are refused.
bool WellFormedBalance(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return false;
  if (i == t.size()) return true;
  return t.size() == i + 3 && t[i] == '.' && t[i + 1] >= '0' && t[i + 1] <= '9' &&
         t[i + 2] >= '0' && t[i + 2] <= '9';
}

// Used for input refused before a request is sent, so a caller that gets this reason knows that no
// order was touched.
AppError Invalid(std::string message) {
  AppError e = NewAppError(400, std::move(message));
  e.code = 400;
  e.reason = "invalid_argument";
  return e;
}

// For answers that did arrive but could not be read or understood; the cause is wrapped so the
// technical detail stays attached to the user's text.
AppError BadGateway(std::string message, const Error& cause) {
  AppError e = WrapAppError(502, std::move(message), cause);
  e.code = 502;
  e.reason = "bad_gateway";
  return e;
}

// The "data" object of an envelope answer, with "success".
struct Envelope {
  bool success = false;
  json::object data;
};
// A missing or null "data" gives an empty object and not an error, while another type fails. The
// success flag is only reported here: callers must test it themselves before they use the data.
Result<Envelope> DecodeEnvelope(std::string_view body) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(body));
  Envelope env;
  ZX_RETURN_IF_ERROR(fields::Bool(o, "success", &env.success));
  if (const json::value* d = o.if_contains("data"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return Fail("data is not an object");
    env.data = d->get_object();
  }
  return env;
}

// An absent or null amount is allowed and gives an empty TopUpMoney; a value that is present must
// be an object.
Result<TopUpMoney> DecodeMoney(const json::object& o, std::string_view key) {
  TopUpMoney m;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return m;
  if (!v->is_object()) return Fail("money is not an object");
  ZX_RETURN_IF_ERROR(fields::Text(v->get_object(), "currency", &m.currency));
  ZX_RETURN_IF_ERROR(fields::Text(v->get_object(), "value", &m.value));
  return m;
}

// Closes an object it did not open: the caller must call BeginObject with the member's name just
// before, or the nesting of the output breaks.
void WriteMoney(JsonWriter& w, const TopUpMoney& m) {
  w.Text("currency", m.currency);
  w.Text("value", m.value);
  w.EndObject();
}

}  // namespace

// Gives the balance state and its amount. A quota, when present, decides the state and the text
// supplies only the amount: quota 0 with "5.00" gives zero and "0.00", while quota 500 with
// unreadable text gives available and the amount already held.
std::pair<std::string, std::string> NormalizeRemoteBalance(std::string_view remote_text,
                                                           std::optional<int64_t> quota,
                                                           std::string_view current_balance,
                                                           std::string_view current_cny) {
  const std::string text = Trim(remote_text);
  const bool good = WellFormedBalance(text);
  if (quota) {
    if (*quota <= 0) return {"zero", "0.00"};
    return {"available", good ? text : std::string(current_cny)};
  }
  // Without a quota the text decides alone: "8" or "8.00" means available. Text that is not well
  // formed, such as "0.0" or an empty string, falls through to the end and keeps the current pair,
  // so a bad answer does not wipe a known balance.
  if (text == "0.00" || text == "0") return {"zero", "0.00"};
  if (good) return {"available", text};
  return {current_balance.empty() ? std::string(kBalanceUnknown) : std::string(current_balance),
          std::string(current_cny)};
}

std::string TopUpInfoJson(const TopUpInfoView& v) {
  JsonWriter w;
  w.BeginObject();
  w.Text("currency", v.currency);
  w.Bool("enableOnlineTopup", v.enable_online_topup);
  w.BeginArray("payMethods");
  for (const TopUpMethod& m : v.pay_methods) {
    w.BeginObject();
    w.Text("type", m.type);
    w.Text("name", m.name);
    // A zero minimum means that the method named none; the key is then left out and the reader has
    // the general minTopup below.
    w.IntUnlessZero("minTopup", m.min_topup);
    w.EndObject();
  }
  w.EndArray();
  w.Int("minTopup", v.min_topup);
  w.Int("maxTopup", v.max_topup);
  w.BeginArray("amountOptions");
  for (int64_t a : v.amount_options) w.Int(a);
  w.EndArray();
  w.Bool("bonusEnabled", v.bonus_enabled);
  // Unlike payMethods and amountOptions, which are written even when empty, the tiers disappear
  // when there are none, so readers must treat the key as optional.
  if (!v.bonus_tiers.empty()) {
    w.BeginArray("bonusTiers");
    for (const TopUpBonusTier& t : v.bonus_tiers) {
      w.BeginObject();
      w.Double("threshold", t.threshold);
      w.Double("bonus", t.bonus);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Bool("enableCardTopup", v.enable_card_topup);
  // The card object depends on v.card alone; TopUpInfo sets enable_card_topup from the same
  // optional, which keeps the flag and the object in step.
  if (v.card) {
    w.BeginObject("card");
    w.Text("paymentCurrency", v.card->payment_currency);
    w.Text("creditCurrency", v.card->credit_currency);
    w.Int("minAmount", v.card->min_amount);
    w.Int("maxAmount", v.card->max_amount);
    w.Text("usdCnyRate", v.card->usd_cny_rate);
    w.EndObject();
  }
  w.TextUnlessEmpty("balanceCny", v.balance_cny);
  w.EndObject();
  return w.Done();
}

std::string TopUpCheckoutJson(const TopUpCheckoutResult& r) {
  JsonWriter w;
  w.BeginObject();
  w.Text("tradeNo", r.trade_no);
  w.Text("paymentMethod", r.payment_method);
  w.TextUnlessEmpty("fxRate", r.fx_rate);
  // WriteMoney ends the object begun here, and likewise for the credit, so no EndObject stands
  // beside these calls.
  w.BeginObject("amount");
  WriteMoney(w, r.amount);
  w.BeginObject("credit");
  WriteMoney(w, r.credit);
  w.Bool("opened", r.opened);
  w.TextUnlessEmpty("openError", r.open_error);
  w.EndObject();
  return w.Done();
}

std::string TopUpReconcileJson(const TopUpReconcileResult& r) {
  JsonWriter w;
  w.BeginObject();
  w.Text("status", r.status);
  w.Bool("credited", r.credited);
  w.Bool("settled", r.settled);
  w.IntUnlessZero("retryAfter", r.retry_after);
  w.TextUnlessEmpty("message", r.message);
  w.TextUnlessEmpty("balanceCny", r.balance_cny);
  // SummaryJson already returns finished JSON, so it goes in raw; written as text it would be
  // escaped into a string.
  w.Raw("connection", SummaryJson(r.connection));
  w.EndObject();
  return w.Done();
}

// Callers take this number before they send their request and give it back with the answer. Taken
// after the answer, it would match even when a newer balance had been stored in the meantime.
uint64_t Service::CurrentBalanceSeq() const {
  std::lock_guard lock(mu_);
  return balance_seq_;
}

// Gives 0 without a stored key, and also while the unit is not yet known, so a caller must handle
// 0 before dividing by it.
int64_t Service::QuotaPerYuan() const {
  std::lock_guard lock(mu_);
  return Trim(state_.encrypted_api_key).empty() ? 0 : state_.quota_per_unit;
}

void Service::ApplyRemoteBalanceIfCurrent(uint64_t seq, std::string_view text,
                                          std::optional<int64_t> quota) {
  std::lock_guard lock(mu_);
  // Suppose a read starts at sequence 4 and a reconciliation then raises it to 5: the read comes
  // back with 4 and is dropped. The key test keeps an answer from reviving a balance after the key
  // has been removed.
  if (Trim(state_.encrypted_api_key).empty() || seq != balance_seq_) return;
  // Counts even when the values turn out equal. Of two reads that both began at 4, the first to
  // arrive therefore wins and the second is dropped.
  ++balance_seq_;
  auto [balance, cny] = NormalizeRemoteBalance(text, quota, state_.balance, state_.balance_cny);
  // Skips the file write when nothing changed, which matters because a save writes and flushes the
  // whole file.
  if (balance == state_.balance && cny == state_.balance_cny) return;
  // The result of the save that follows is ignored: a balance that could not be stored is not
  // reported to the caller, whose own answer is still valid.
  state_.balance = balance;
  state_.balance_cny = cny;
  (void)PersistStateLocked(state_);
}

// Takes no sequence number because its answer replaces what is held whenever a key is stored.
// Raising the count makes reads already under way outdated, so they cannot put back the balance
// from before the payment.
void Service::ApplyAuthoritativeBalance(std::string_view text, std::optional<int64_t> quota) {
  std::lock_guard lock(mu_);
  if (Trim(state_.encrypted_api_key).empty()) return;
  ++balance_seq_;
  auto [balance, cny] = NormalizeRemoteBalance(text, quota, state_.balance, state_.balance_cny);
  if (balance == state_.balance && cny == state_.balance_cny) return;
  state_.balance = balance;
  state_.balance_cny = cny;
  (void)PersistStateLocked(state_);
}

void Service::ApplyRemoteConnectionViewIfCurrent(uint64_t seq, const ConnectionView& view) {
  std::lock_guard lock(mu_);
  // A late answer is dropped as a whole, including its account, key name and market, and not just
  // its balance.
  if (Trim(state_.encrypted_api_key).empty() || seq != balance_seq_) return;
  ++balance_seq_;
  // Blank or missing members keep what is stored, so a partial answer cannot erase the account or
  // the key name. The unit is taken only when positive, since 0 stands for unknown.
  if (view.account && !Trim(view.account->id).empty()) state_.account = view.account;
  if (!Trim(view.key_name).empty()) state_.key_name = Trim(view.key_name);
  if (!Trim(view.market).empty()) state_.market = Trim(view.market);
  if (view.quota_per_unit > 0) state_.quota_per_unit = view.quota_per_unit;
  // Saves without comparing first, unlike the two functions above, because members other than the
  // balance may have changed as well.
  auto [balance, cny] =
      NormalizeRemoteBalance(view.balance_cny, view.quota, state_.balance, state_.balance_cny);
  state_.balance = balance;
  state_.balance_cny = cny;
  (void)PersistStateLocked(state_);
}

// Failures are returned next to the current summary and not in place of it, so the caller can go
// on showing the last known balance along with the error. Without a context the call runs under
// the service's own lifecycle_.
SummaryOutcome Service::RefreshBalance(const Context* ctx) {
  // Must come before the request and even before the key is resolved, so that a balance write
  // during either step makes this answer outdated.
  const uint64_t seq = CurrentBalanceSeq();
  auto credential = Resolve();
  if (!credential) return {Status(), MapResolveError(credential.error()).ToError()};
  const Context& base = ctx != nullptr ? *ctx : lifecycle_;
  Context call = base.WithTimeout(kRefreshTimeout);
  outbound::HttpRequest request;
  request.url = ProviderBaseURL(Origin()) + "/v1/zolvex/connection";
  // Tests the address built from the configured origin before anything is sent; a failure here is
  // a local fault and is answered 500, not as a network error.
  if (!outbound::ParseURL(request.url)) {
    AppError e = NewAppError(500, "构建余额刷新请求失败");
    e.reason = "internal";
    return {Status(), e.ToError()};
  }
  request.headers.Set("Authorization", "Bearer " + credential->api_key);
  request.headers.Set("Accept", "application/json");
  auto answer = Exchange(*http_, call, std::move(request));
  // The exchange is over and the body is held in the answer, so the derived context can be ended
  // before any of the return paths below.
  call.Cancel();
  if (!answer) {
    // An answer that broke off while its body was read becomes a 502, while a failure to reach the
    // service goes through the transport mapping with its retry text.
    if (answer.error().As<BodyReadFailure>() != nullptr) {
      return {Status(), BadGateway("读取账户余额响应失败", answer.error()).ToError()};
    }
    return {Status(), MapTransportError(answer.error(), "刷新账户余额失败，请稍后重试").ToError()};
  }
  // Redirects count as failures too, since only a status below 300 is read as a connection view.
  if (answer->head.status >= 300) {
    AppError e =
        MapUpstreamStatusError(answer->head.status, answer->body, "刷新账户余额失败，请稍后重试");
    return {Status(), e.ToError()};
  }
  ConnectionView view;
  {
    auto o = ParseJsonObject(answer->body);
    // The type needs its namespace because the member function Status hides the name inside this
    // class.
    zolvex::Status decoded = o ? Ok() : zolvex::Status(Fail(o.error()));
    if (o) {
      // The list runs all the decoders in order and the loop keeps the first failure. The view may
      // then be partly filled, so it must not be applied before the check below.
      for (auto s : {fields::Text(*o, "market", &view.market),
                     fields::AccountMember(*o, "account", &view.account),
                     fields::Text(*o, "key_name", &view.key_name),
                     fields::Text(*o, "balance_cny", &view.balance_cny),
                     fields::OptionalInt(*o, "quota", &view.quota),
                     fields::Int(*o, "quota_per_unit", &view.quota_per_unit),
                     fields::Text(*o, "catalog_etag", &view.catalog_etag)}) {
        if (!s && decoded) decoded = s;
      }
    }
    if (!decoded) return {Status(), BadGateway("账户连接信息格式无效", decoded.error()).ToError()};
  }
  ApplyRemoteConnectionViewIfCurrent(seq, view);
  {
    // The tag in the body wins and the header serves only when the body has none. It is passed on
    // even if the view was dropped as outdated, because the sequence number guards balances and
    // not the catalogue.
    std::string tag = Trim(view.catalog_etag);
    if (tag.empty()) tag = Trim(answer->head.headers.Get("X-Zolvex-Catalog-ETag"));
    NoteRemoteCatalogETag(tag);
  }
  return {Status(), std::nullopt};
}

// Reads the top-up offer, cleans it and fills gaps with defaults. The answer also carries a
// balance, which is stored under the sequence guard, so asking for the configuration can change
// the saved state.
Result<TopUpInfoView> Service::TopUpInfo(const Context* ctx) {
  const uint64_t seq = CurrentBalanceSeq();
  ZX_ASSIGN_OR_RETURN(AuthedAnswer answer, AuthedJSONRequest(ctx, kTopUpInfoTimeout, "GET",
                                                             "/zolvex/topup/info", nullptr));
  if (answer.status >= 300) {
    return Fail(
        MapUpstreamStatusError(answer.status, answer.body, "充值配置暂时不可用，请稍后重试"));
  }
  auto env = DecodeEnvelope(answer.body);
  if (!env) return Fail(BadGateway("读取充值配置失败", env.error()));
  const json::object& d = env->data;
  bool online = false, bonus_on = false, card_on = false;
  int64_t min_topup = 0, max_topup = 0;
  std::string balance_cny;
  std::optional<int64_t> quota;
  std::vector<TopUpMethod> methods;
  std::vector<int64_t> amounts;
  std::vector<TopUpBonusTier> tiers;
  std::optional<TopUpCardInfo> card;
  // Collects into locals and touches no service state, so a failure halfway leaves the saved
  // balance as it was and gives one 502 whatever member was wrong.
  auto decode = [&]() -> zolvex::Status {
    ZX_RETURN_IF_ERROR(fields::Bool(d, "enable_online_topup", &online));
    ZX_RETURN_IF_ERROR(fields::Int(d, "min_topup", &min_topup));
    ZX_RETURN_IF_ERROR(fields::Int(d, "max_topup", &max_topup));
    ZX_RETURN_IF_ERROR(fields::Bool(d, "enable_card_topup", &card_on));
    ZX_RETURN_IF_ERROR(fields::Text(d, "balance_cny", &balance_cny));
    ZX_RETURN_IF_ERROR(fields::OptionalInt(d, "quota", &quota));
    if (const json::value* pm = d.if_contains("pay_methods"); pm != nullptr && !pm->is_null()) {
      if (!pm->is_array()) return Fail("pay_methods is not a list");
      for (const json::value& m : pm->get_array()) {
        if (!m.is_object()) return Fail("pay method is not an object");
        // The members of a method must all be strings, even unused ones and those of methods
        // skipped below; one number among them fails the whole configuration. That is also why
        // min_topup is parsed from text further down.
        for (const auto& kv : m.get_object()) {
          if (!kv.value().is_string()) return Fail("pay method value is not a string");
        }
        std::string type = ToLowerAscii(Trim(StringValue(m.get_object().if_contains("type"))));
        // Methods this program does not offer are passed over without an error, so the service can
        // add new ones without breaking the page.
        if (type != "wxpay" && type != "alipay") continue;
        TopUpMethod out;
        out.type = type;
        out.name = Trim(StringValue(m.get_object().if_contains("name")));
        if (out.name.empty()) out.name = type == "wxpay" ? "微信支付" : "支付宝";
        // An absent or unreadable minimum becomes 0, which TopUpInfoJson then leaves out.
        auto min = ParseDecimalInt(Trim(StringValue(m.get_object().if_contains("min_topup"))));
        out.min_topup = min ? *min : 0;
        methods.push_back(std::move(out));
      }
    }
    if (const json::value* ao = d.if_contains("amount_options"); ao != nullptr && !ao->is_null()) {
      if (!ao->is_array()) return Fail("amount_options is not a list");
      for (const json::value& a : ao->get_array()) {
        // A JSON 50.0 is parsed as a double and refused, even though its value is whole.
        if (!a.is_int64() && !a.is_uint64()) return Fail("amount option is not an integer");
        amounts.push_back(a.to_number<int64_t>());
      }
    }
    // A bonus of the wrong type is ignored, unlike a wrong pay_methods or amount_options, which
    // fail. Inside the list the rule is strict again: a tier must be an object, though a missing
    // number in it counts as 0.
    if (const json::value* b = d.if_contains("topup_bonus"); b != nullptr && b->is_object()) {
      ZX_RETURN_IF_ERROR(fields::Bool(b->get_object(), "enabled", &bonus_on));
      if (const json::value* t = b->get_object().if_contains("tiers");
          t != nullptr && t->is_array()) {
        for (const json::value& tier : t->get_array()) {
          if (!tier.is_object()) return Fail("bonus tier is not an object");
          TopUpBonusTier out;
          out.threshold = JsonNumber(tier.get_object(), "threshold").value_or(0);
          out.bonus = JsonNumber(tier.get_object(), "bonus").value_or(0);
          tiers.push_back(out);
        }
      }
    }
    // Amount limits and currencies are decoded strictly once a card object is present; a missing
    // card or one of another type just leaves the card unavailable.
    if (const json::value* c = d.if_contains("card"); c != nullptr && c->is_object()) {
      TopUpCardInfo info;
      const json::object& co = c->get_object();
      ZX_RETURN_IF_ERROR(fields::Text(co, "payment_currency", &info.payment_currency));
      ZX_RETURN_IF_ERROR(fields::Text(co, "credit_currency", &info.credit_currency));
      ZX_RETURN_IF_ERROR(fields::Int(co, "min_amount", &info.min_amount));
      ZX_RETURN_IF_ERROR(fields::Int(co, "max_amount", &info.max_amount));
      ZX_RETURN_IF_ERROR(fields::Text(co, "usd_cny_rate", &info.usd_cny_rate));
      info.payment_currency = Trim(info.payment_currency);
      info.credit_currency = Trim(info.credit_currency);
      info.usd_cny_rate = Trim(info.usd_cny_rate);
      card = info;
    }
    return Ok();
  };
  if (auto s = decode(); !s) return Fail(BadGateway("读取充值配置失败", s.error()));
  if (!env->success) return Fail(MapUpstreamEnvelopeError(answer.body, "读取充值配置失败"));
  // Runs only after the decoding and the success flag have passed, and before Status is read
  // below, so the view can show the balance just stored.
  ApplyRemoteBalanceIfCurrent(seq, balance_cny, quota);

  TopUpInfoView v;
  // Online top-up needs at least one method that survived the filter. It has to be worked out
  // before the next line moves the list away; the bonus flag and its tiers follow the same order.
  v.enable_online_topup = online && !methods.empty();
  v.pay_methods = std::move(methods);
  // Zero and negative limits count as not given: a min_topup of 0 becomes 20 and of 5 stays 5. The
  // maximum falls back to 100000 in the same way, and an empty amount list to four preset choices.
  v.min_topup = min_topup > 0 ? min_topup : 20;
  v.max_topup = max_topup > 0 ? max_topup : 100000;
  v.amount_options = amounts.empty() ? std::vector<int64_t>{50, 100, 200, 500} : amounts;
  v.bonus_enabled = bonus_on && !tiers.empty();
  v.bonus_tiers = std::move(tiers);
  // Both the flag and the details are needed. A flag without a card object leaves card top-up off,
  // and a card object without the flag is not shown.
  if (card_on && card) v.card = card;
  v.enable_card_topup = v.card.has_value();
  // Comes from the saved state and not from this answer, so when the guard dropped an outdated
  // balance the view shows the newer one.
  v.balance_cny = Status().balance_cny;
  return v;
}

// Creates an order or resumes one, then tries to open its payment page. A page that does not open
// is not an error of this call: the order exists by then, and the caller needs its trade number to
// go on.
Result<TopUpCheckoutResult> Service::StartTopUpCheckout(const Context* ctx,
                                                        const TopUpCheckoutInput& input) {
  const std::string method = ToLowerAscii(Trim(input.payment_method));
  if (method != "wxpay" && method != "alipay" && method != "card") {
    return Fail(Invalid("请选择有效的支付方式"));
  }
  JsonWriter w;
  w.BeginObject();
  w.Text("payment_method", method);
  const std::string trade_no = Trim(input.trade_no);
  // With a trade number the request refers to an existing order, so amounts in the input are
  // neither checked nor sent. Otherwise a card order carries its dollar amount as text, and the
  // other two methods carry a positive whole number.
  if (!trade_no.empty()) {
    w.Text("trade_no", trade_no);
  } else if (method == "card") {
    const std::string usd = Trim(input.amount_usd);
    if (usd.empty()) return Fail(Invalid("请输入有效的美元充值金额"));
    w.Text("amount_usd", usd);
  } else {
    if (input.amount <= 0) return Fail(Invalid("请输入有效的人民币充值金额"));
    w.Int("amount", input.amount);
  }
  w.EndObject();
  const std::string body = w.Done();
  constexpr char kFallback[] = "创建充值订单失败，请稍后重试";
  ZX_ASSIGN_OR_RETURN(AuthedAnswer answer, AuthedJSONRequest(ctx, kCheckoutTimeout, "POST",
                                                             "/zolvex/topup/checkout", &body));
  if (answer.status >= 300) {
    return Fail(MapUpstreamStatusError(answer.status, answer.body, kFallback));
  }
  auto env = DecodeEnvelope(answer.body);
  if (!env) return Fail(BadGateway(kFallback, env.error()));
  TopUpCheckoutResult r;
  std::string url;
  auto decode = [&]() -> zolvex::Status {
    ZX_RETURN_IF_ERROR(fields::Text(env->data, "checkout_url", &url));
    ZX_RETURN_IF_ERROR(fields::Text(env->data, "trade_no", &r.trade_no));
    ZX_RETURN_IF_ERROR(fields::Text(env->data, "payment_method", &r.payment_method));
    ZX_RETURN_IF_ERROR(fields::Text(env->data, "fx_rate", &r.fx_rate));
    ZX_ASSIGN_OR_RETURN(r.amount, DecodeMoney(env->data, "amount"));
    ZX_ASSIGN_OR_RETURN(r.credit, DecodeMoney(env->data, "credit"));
    return Ok();
  };
  if (auto s = decode(); !s) return Fail(BadGateway(kFallback, s.error()));
  r.trade_no = Trim(r.trade_no);
  // A success without a trade number is refused as well, since ReconcileTopUp could not ask about
  // such an order later.
  if (!env->success || r.trade_no.empty()) {
    return Fail(MapUpstreamEnvelopeError(answer.body, kFallback));
  }
  r.payment_method = Trim(r.payment_method);
  r.fx_rate = Trim(r.fx_rate);
  // The address comes from the service's answer, so it is checked against the configured origin
  // first, and only the checked form goes to open_url_. If the check fails, the browser is not
  // started at all.
  auto checked = ValidateCheckoutURL(Origin(), url);
  if (!checked) {
    r.opened = false;
    r.open_error = "支付地址校验失败，请点击“重新打开支付页”重试";
  } else if (!open_url_(*checked)) {
    r.opened = false;
    r.open_error = "无法自动打开系统浏览器，请点击“重新打开支付页”继续付款";
  } else {
    r.opened = true;
  }
  return r;
}

// Asks the service how an order stands and stores the balance that comes with the answer. It asks
// once and does not wait; retry_after is handed on for the caller to time its next question.
Result<TopUpReconcileResult> Service::ReconcileTopUp(const Context* ctx,
                                                     std::string_view trade_no) {
  const std::string trade = Trim(trade_no);
  if (trade.empty()) return Fail(Invalid("充值订单号不能为空"));
  JsonWriter w;
  w.BeginObject();
  w.Text("trade_no", trade);
  w.EndObject();
  const std::string body = w.Done();
  constexpr char kFallback[] = "查询支付结果失败，请稍后重试";
  ZX_ASSIGN_OR_RETURN(AuthedAnswer answer, AuthedJSONRequest(ctx, kReconcileTimeout, "POST",
                                                             "/zolvex/topup/reconcile", &body));
  if (answer.status >= 300) {
    return Fail(MapUpstreamStatusError(answer.status, answer.body, kFallback));
  }
  auto env = DecodeEnvelope(answer.body);
  if (!env) return Fail(BadGateway(kFallback, env.error()));
  TopUpReconcileResult r;
  std::string balance_cny;
  std::optional<int64_t> quota;
  // Optional so that an absent value can be told from false while decoding; the two are joined
  // only when the result is filled in at the end.
  std::optional<bool> settled;
  auto decode = [&]() -> zolvex::Status {
    ZX_RETURN_IF_ERROR(fields::Text(env->data, "status", &r.status));
    ZX_RETURN_IF_ERROR(fields::Bool(env->data, "credited", &r.credited));
    if (const json::value* s = env->data.if_contains("settled"); s != nullptr && !s->is_null()) {
      if (!s->is_bool()) return Fail("settled is not a boolean");
      settled = s->get_bool();
    }
    ZX_RETURN_IF_ERROR(fields::Int(env->data, "retry_after", &r.retry_after));
    ZX_RETURN_IF_ERROR(fields::Text(env->data, "message", &r.message));
    ZX_RETURN_IF_ERROR(fields::Text(env->data, "balance_cny", &balance_cny));
    ZX_RETURN_IF_ERROR(fields::OptionalInt(env->data, "quota", &quota));
    return Ok();
  };
  if (auto s = decode(); !s) return Fail(BadGateway(kFallback, s.error()));
  if (!env->success) return Fail(MapUpstreamEnvelopeError(answer.body, kFallback));
  // Applies whether or not the order was credited. If the answer has neither a quota nor a
  // readable amount, the stored pair stays, but the sequence still moves on and reads under way
  // are dropped.
  ApplyAuthoritativeBalance(balance_cny, quota);
  // Taken after the balance was applied, so the summary and the balance_cny copied from it show
  // the new amount.
  r.connection = Status();
  r.status = Trim(r.status);
  r.message = Trim(r.message);
  // Credited implies settled, whatever the service says: credited with settled missing or false
  // gives true. When not credited, the service's own value counts, and a missing one is false.
  r.settled = r.credited ? true : settled.value_or(false);
  r.balance_cny = r.connection.balance_cny;
  return r;
}

}  // namespace zolvex::managed
