/*
 * Exercises the managed connection service against real files in a temporary folder, then the free
 * functions that turn upstream answers into app errors. Most service tests seed a saved state,
 * open a service over the same folder, act on it, and compare the summary or reread the file. The
 * seeding has to come before the opening, because the service loads its state when it is created.
 * Where a remote answer matters, a fake service is scripted and its origin serves as both the
 * saved and the configured one. Time comes from a fake clock, so file names and pauses that depend
 * on it are repeatable.
 */
#include "tasks/managed/service.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/temp_dir.h"
#include "providers/providerpreset/managed_service.h"
#include "tasks/managed/errors.h"

namespace zolvex::managed {
namespace {

const std::string kHomeOrigin = providerpreset::kManagedOrigin;

// The settings hold a pointer to clock_ and the path of dir_. Services are locals of the test
// bodies, so they are destroyed before these two members; a service kept as a member would have to
// be declared after them.
class ServiceTest : public ::testing::Test {
 protected:
  Settings SettingsFor(std::string origin) {
    Settings s;
    s.data_dir = dir_.path();
    s.origin = std::move(origin);
    s.clock = &clock_;
    s.hostname = "test-host";
    s.env = FixedEnv({});
    // Code that opens a page takes its failure path here, and no test can launch a real browser.
    s.open_url = [](std::string_view) { return Fail("no browser in tests"); };
    return s;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed creation
  // is reported with its error text and yields null.
  std::unique_ptr<Service> Open(std::string origin = {}) {
    auto s = Service::New(SettingsFor(std::move(origin)));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::filesystem::path File() const { return dir_.path() / kConnectionFileName; }
  // A connected state whose key is sealed under this folder's key.
  PersistedState Connected(const std::string& origin, std::string key = "sk-live") {
    PersistedState s = DefaultState();
    s.authorization_origin = origin;
    s.provider_base_url = origin;
    s.status = kStateConnected;
    // Sealed for real, so that Resolve can open it again with the key file in this folder. A
    // literal such as enc:v1:x serves only in tests that never open the key.
    s.encrypted_api_key = *localcrypto::Encrypt(dir_.path(), key);
    s.market = "enterprise";
    s.group = "enterprise";
    s.account = Account{"42", "lin", "Lin", ""};
    s.key_name = "desk";
    s.token_id = "17";
    // With status connected, a saved key and both flags set, this is a finished connection, the
    // kind for which Start returns at once. Tests that need an unfinished one clear a flag
    // afterwards.
    s.acked = true;
    s.catalog_ok = true;
    s.balance = "available";
    s.balance_cny = "12.50";
    return s;
  }
  void Write(const PersistedState& s) { ASSERT_TRUE(SaveState(dir_.path(), s, clock_.Now())); }

  testing::TempDir dir_;
  testing::FakeClock clock_;
};

TEST_F(ServiceTest, NoFileIsDisconnectedAndWritesNothing) {
  auto s = Open();
  EXPECT_EQ(SummaryJson(s->Status()),
            R"({"state":"disconnected","balance":"unknown","hasCredential":false})");
  EXPECT_FALSE(s->HasManagedCredential());
  auto resolved = s->Resolve();
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().Is(kErrNotConnected));
  EXPECT_EQ(s->Origin(), kHomeOrigin);
  // Both calls come before the file check, so the test also shows that neither revoking nor
  // closing creates a file when there was no connection.
  s->MarkRevoked();
  s->Close();
  EXPECT_FALSE(PathExists(File()));
}

TEST_F(ServiceTest, NewRemovesWhatACrashedSaveLeftBehind) {
  Write(Connected(kHomeOrigin));
  // The content stops in the middle of a JSON key, as an interrupted write would leave it.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() / ".zolvex-connection-Xy12ab", "{\"sche"));
  auto s = Open();
  EXPECT_FALSE(PathExists(dir_.path() / ".zolvex-connection-Xy12ab"));
  // The complete state next to the leftover is still loaded, so the cleaning is limited to the
  // temporary file.
  EXPECT_EQ(s->Status().state, "connected");
}

TEST_F(ServiceTest, NewRefusesAnEmptyFolderOrABadOrigin) {
  Settings empty = SettingsFor("");
  // Two blanks instead of an empty string show that the check ignores surrounding whitespace.
  empty.data_dir = "  ";
  auto a = Service::New(empty);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "本地工作区数据目录不能为空");
  auto b = Service::New(SettingsFor("https://example.com"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "测试企业源地址只允许 preview.zolvex.localhost 或 loopback");
}

TEST_F(ServiceTest, UnusableFileStartsInStoreErrorAndIsSetAsideByTheFirstSave) {
  const std::string test_origin = "http://127.0.0.1:9";
  // Each input fails for its own reason: schema number 2, no schema number, broken JSON, port 10
  // against the configured port 9, and a provider address on another origin than the
  // authorization.
  const std::string cases[] = {
      R"({"schemaVersion":2,"status":"connected"})",
      R"({"status":"connected","encryptedApiKey":"enc:v1:x"})",
      "{not json",
      // Saved under another test origin than the configured one.
      R"({"schemaVersion":1,"status":"connected","authorizationOrigin":"http://127.0.0.1:10",)"
      R"("encryptedApiKey":"enc:v1:x"})",
      R"({"schemaVersion":1,"status":"connected","authorizationOrigin":"http://127.0.0.1:9",)"
      R"("providerBaseUrl":")" +
          kHomeOrigin + R"("})",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    // The folder is shared by all cases and the clock stands still, so the set-aside file of one
    // case would have the same name in the next and could satisfy its check by mistake.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove(e.path());
    }
    ASSERT_TRUE(WriteFileAtomic(File(), bytes));
    auto s = Open(test_origin);
    Summary got = s->Status();
    EXPECT_EQ(got.state, "store_error");
    EXPECT_EQ(got.error_reason, "读取已保存的连接失败");
    EXPECT_FALSE(got.has_credential);
    EXPECT_FALSE(s->HasManagedCredential());
    // Opening alone must leave the unreadable bytes where they are; only the save below moves
    // them.
    EXPECT_EQ(*ReadFile(File()), bytes);
    s->SetError(kStateDisconnected, "");
    // The suffix is the fake clock's time, which is why the full name can be written out here.
    const auto aside = dir_.path() / "zolvex-connection.json.bad-20260102T030405Z";
    ASSERT_TRUE(PathExists(aside));
    EXPECT_EQ(*ReadFile(aside), bytes);
    auto saved = LoadState(dir_.path());
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(saved->status, "disconnected");
    // Later saves replace the new file only.
    s->SetError(kStateDisconnected, "again");
    // The clock has not moved, so a second set-aside would have landed on this same name and
    // replaced the bytes. Finding them unchanged shows that only the first save moves the file.
    EXPECT_EQ(*ReadFile(aside), bytes);
  }
}

TEST_F(ServiceTest, SavedOriginBindsTheStateToWhereItWasMade) {
  const std::string test_origin = "http://127.0.0.1:9";
  // A sealed key and no origin fields: the default origin, even while a
  // test origin is configured.
  PersistedState key_only = DefaultState();
  key_only.status = kStateConnected;
  key_only.encrypted_api_key = "enc:v1:x";
  EXPECT_EQ(*SavedOrigin(test_origin, key_only), kHomeOrigin);
  // A device without origin fields whose page lies on the configured
  // origin.
  PersistedState device = DefaultState();
  device.status = kStatePending;
  device.device = PersistedDevice{"d", "u", test_origin + "/desktop-auth", "", 5, ""};
  EXPECT_EQ(*SavedOrigin(test_origin, device), test_origin);
  // The page now lies on port 11, which does not match the configured port 9. The mismatch is an
  // error and does not fall back to either origin.
  device.device->verification_uri = "http://127.0.0.1:11/desktop-auth";
  EXPECT_TRUE(SavedOrigin(test_origin, device).error().Is(kErrSaveConnection));
  // A state with neither key nor device has nothing to bind it, so the configured origin applies.
  EXPECT_EQ(*SavedOrigin(test_origin, DefaultState()), test_origin);

  Write(key_only);
  auto s = Open(test_origin);
  // The two origins differ on purpose here: Origin follows the saved key, ConfiguredOrigin follows
  // the settings.
  EXPECT_EQ(s->Origin(), kHomeOrigin);
  EXPECT_EQ(s->ConfiguredOrigin(), test_origin);
  // The wallet page follows the configured origin.
  EXPECT_EQ(s->Status().wallet_url, test_origin + "/console/topup");
  EXPECT_TRUE(s->HasManagedCredential());
}

TEST_F(ServiceTest, ResolveOpensTheKeyOrSaysWhyNot) {
  testing::FakeManagedService fake;
  Write(Connected(fake.Origin()));
  auto s = Open(fake.Origin());
  auto c = s->Resolve();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->api_key, "sk-live");
  EXPECT_EQ(c->base_url, fake.Origin());
  EXPECT_EQ(c->account_id, "42");
  EXPECT_EQ(c->token_id, "17");
  EXPECT_EQ(c->key_name, "desk");
  EXPECT_EQ(SummaryJson(s->Status()),
            R"({"state":"connected","account":{"id":"42","username":"lin","display_name":"Lin"},)"
            R"("keyName":"desk","tokenId":"17","market":"enterprise","walletUrl":")" +
                fake.Origin() +
                R"(/console/topup","balance":"available","balanceCny":"12.50",)"
                R"("credentialRef":"zolvex","hasCredential":true})");

  // Without the key file the sealed text is still saved but can't be opened. HasManagedCredential
  // therefore stays true while Resolve fails, so a true answer does not promise a usable key.
  std::filesystem::remove(dir_.path() / localcrypto::kKeyFileName);
  EXPECT_TRUE(s->HasManagedCredential());
  auto lost = s->Resolve();
  ASSERT_FALSE(lost);
  const AppError* app = FindAppError(lost.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 500);
  EXPECT_EQ(app->code, 500);
  EXPECT_EQ(app->reason, "local_credential_failed");
  EXPECT_EQ(app->message,
            "本地算力凭据读取失败。工作区密钥文件不存在。请检查工作区数据目录并重新连接算力账号；"
            "不要删除工作区密钥");
  // A local read failure says nothing about the key's standing at the service, so the state must
  // not turn to revoked.
  EXPECT_EQ(s->Status().state, "connected");
}

TEST_F(ServiceTest, CredentialFailureDetails) {
  EXPECT_EQ(CredentialFailureDetail(Error::FromErrno(EACCES, "open")),
            "没有读取工作区密钥文件的权限");
  EXPECT_EQ(CredentialFailureDetail(localcrypto::kErrOpenFailed),
            "本地密钥解密失败，请检查工作区密钥");
  // An error that is neither a permission problem nor a failed decryption gets the general
  // wording, and its own text is not passed on.
  EXPECT_EQ(CredentialFailureDetail(Error::New("boom")), "读取工作区密钥文件失败");
}

TEST_F(ServiceTest, RevokedRefusesAndPendingServes) {
  PersistedState st = Connected(kHomeOrigin);
  st.status = kStateRevoked;
  Write(st);
  auto s = Open();
  EXPECT_TRUE(s->Resolve().error().Is(kErrConnectionInvalid));
  // The first service is destroyed before the file is rewritten, so the next one starts from the
  // new state alone.
  s.reset();
  st.status = kStatePending;
  st.catalog_ok = false;
  st.device =
      PersistedDevice{"d", "AB-CD", kHomeOrigin + "/desktop-auth", "", 5, "2026-01-02T03:19Z"};
  Write(st);
  s = Open();
  // A saved key serves requests while the connection is still pending, even though its model list
  // has not been applied.
  EXPECT_TRUE(s->Resolve());
  Summary pending = s->Status();
  EXPECT_EQ(pending.user_code, "AB-CD");
  EXPECT_EQ(pending.verification_uri, kHomeOrigin + "/desktop-auth");
  // catalog_ok is false already, but a pending connection has not failed yet. The flag appears in
  // the summary only after the status changes below, and the user code disappears with the same
  // change.
  EXPECT_FALSE(pending.catalog_failed);
  s->SetError(kStateConnectionError, "x");
  EXPECT_TRUE(s->Status().catalog_failed);
  EXPECT_TRUE(s->Status().user_code.empty());
}

TEST_F(ServiceTest, UnauthorizedAnswerMarksTheConnectionRevoked) {
  testing::FakeManagedService fake;
  fake.Script("GET /v1/zolvex/wallet",
              {testing::ManagedAnswer::Json(401, R"({"message":"token expired"})")});
  Write(Connected(fake.Origin()));
  auto s = Open(fake.Origin());
  // The request path gets the /v1 prefix on the way: /zolvex/wallet here arrives at the fake as
  // /v1/zolvex/wallet.
  auto answer =
      s->AuthedJSONRequest(nullptr, std::chrono::seconds(10), "GET", "/zolvex/wallet", nullptr);
  // An HTTP 401 counts as an answer, not as a failed request. It is the mapping call further down
  // that marks the connection revoked.
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 401);
  auto sent = fake.Requests("GET /v1/zolvex/wallet");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-live");
  AppError mapped = s->MapUpstreamStatusError(answer->status, answer->body, "查询余额失败");
  EXPECT_EQ(mapped.status, 401);
  EXPECT_EQ(mapped.reason, "unauthorized");
  EXPECT_EQ(mapped.message, "Zolvex 连接已失效，请重新连接");
  EXPECT_EQ(s->Status().state, "revoked");
  EXPECT_EQ(s->Status().error_reason, "连接已失效，请重新连接");
  EXPECT_EQ(LoadState(dir_.path())->status, "revoked");
  // The key stays saved, and is refused from now on.
  EXPECT_TRUE(s->HasManagedCredential());
  auto refused =
      s->AuthedJSONRequest(nullptr, std::chrono::seconds(10), "GET", "/zolvex/wallet", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->status, 401);
  // The count is still 1, so the second request was refused before anything was sent.
  EXPECT_EQ(fake.Requests("GET /v1/zolvex/wallet").size(), 1u);
}

TEST_F(ServiceTest, AuthedRequestFailuresAreAppErrors) {
  testing::FakeManagedService fake;
  fake.Script("POST /v1/zolvex/topup", {testing::ManagedAnswer::Stalled()});
  fake.Script("GET /v1/zolvex/big", {testing::ManagedAnswer::Json(200, std::string(2 << 20, 'x'))});
  Write(Connected(fake.Origin()));
  auto s = Open(fake.Origin());
  std::string body = R"({"amount":1})";
  // The scripted answer stalls, so the 200 ms limit must end the call. It surfaces as status 504
  // with a message of its own.
  auto late =
      s->AuthedJSONRequest(nullptr, std::chrono::milliseconds(200), "POST", "/zolvex/topup", &body);
  ASSERT_FALSE(late);
  const AppError* app = FindAppError(late.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 504);
  EXPECT_EQ(app->message, "连接充值服务超时，请稍后重试");
  auto sent = fake.Requests("POST /v1/zolvex/topup");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, body);
  fake.ReleaseStalls();
  auto big = s->AuthedJSONRequest(nullptr, std::chrono::seconds(10), "GET", "/zolvex/big", nullptr);
  ASSERT_TRUE(big);
  // The fake sends 2 << 20 = 2097152 bytes and 1 << 20 = 1048576 are kept. An oversized body is
  // cut and the call still succeeds, so callers may receive incomplete JSON.
  EXPECT_EQ(big->body.size(), size_t{1} << 20);
}

TEST_F(ServiceTest, AfterCloseReadsAnswerAndWorkIsRefused) {
  Write(Connected(kHomeOrigin));
  auto s = Open();
  {
    // The inner block releases the guard before Close, so no work is open when the service shuts
    // down.
    auto guard = s->BeginWork();
    ASSERT_TRUE(guard);
  }
  s->Close();
  EXPECT_TRUE(s->BeginWork().error().Is(kErrServiceClosed));
  // A change after Close is dropped without an error, which is why the state below is still
  // connected.
  s->SetError(kStateDisconnected, "gone");
  EXPECT_EQ(s->Status().state, "connected");
  EXPECT_TRUE(s->Resolve());
  // The fake clock does not advance here, so this returns only because the lifecycle has ended.
  EXPECT_FALSE(s->Pause(s->Lifecycle(), std::chrono::hours(1)));
  // Closing twice is allowed.
  s->Close();
}

TEST_F(ServiceTest, PauseFollowsTheClock) {
  auto s = Open();
  std::thread waiter(
      [&] { EXPECT_TRUE(s->Pause(Context::Background(), std::chrono::minutes(5))); });
  // The waiter must be asleep before the clock moves. Otherwise its five minutes would start at
  // the new time and the join would hang.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::minutes(5));
  waiter.join();
  Context ctx = Context::Background().WithCancel();
  // Bound to a caller's context, the result ends with that context. With a null pointer, as below,
  // it ends when the service closes.
  auto [bound, release] = s->BoundRequestContext(&ctx);
  EXPECT_FALSE(bound.Done());
  ctx.Cancel();
  EXPECT_TRUE(bound.Done());
  release();
  auto [own, release_own] = s->BoundRequestContext(nullptr);
  s->Close();
  EXPECT_TRUE(own.Done());
  release_own();
}

TEST(UpstreamMappingTest, Statuses) {
  struct Case {
    int upstream;
    std::string body;
    int status;
    std::string reason;
    std::string message;
    // Whether the caller should mark the connection revoked; the free function only reports it and
    // changes no state.
    bool revoke;
  };
  // The message comes from the body, trimmed, or else from the fallback. A 403 becomes 401 with a
  // revoke only for desktop_token_required; another 403 keeps its status. 503 and 504 pass through
  // while 500 becomes 502, and 302 and 418 both end as 400.
  const Case cases[] = {
      {400, R"({"message":" bad amount "})", 400, "invalid_argument", "bad amount", false},
      {401, R"({"message":"token expired"})", 401, "unauthorized", "Zolvex 连接已失效，请重新连接",
       true},
      {403, R"({"error":"desktop_token_required"})", 401, "unauthorized",
       "当前登录凭据不支持桌面充值，请重新登录 Zolvex", true},
      {403, R"({"error":{"code":"x","message":"nope"}})", 403, "forbidden", "nope", false},
      {404, "", 404, "not_found", "fallback", false},
      {409, R"({"error":"busy"})", 409, "conflict", "busy", false},
      {503, "", 503, "unavailable", "fallback", false},
      {504, "", 504, "timeout", "fallback", false},
      {302, "", 400, "invalid_argument", "fallback", false},
      {418, "", 400, "invalid_argument", "fallback", false},
      {500, "", 502, "bad_gateway", "fallback", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    MappedUpstreamError m = MapUpstreamStatus(c.upstream, c.body, "fallback");
    EXPECT_EQ(m.error.status, c.status);
    EXPECT_EQ(m.error.code, c.status);
    EXPECT_EQ(m.error.reason, c.reason);
    EXPECT_EQ(m.error.message, c.message);
    EXPECT_EQ(m.revoke, c.revoke);
  }
  // Kept out of the table because its code, 42901, differs from its status, while the loop expects
  // the two to be equal.
  MappedUpstreamError limited = MapUpstreamStatus(429, "", "f");
  EXPECT_EQ(limited.error.code, 42901);
  EXPECT_TRUE(limited.error.retryable);
}

TEST(UpstreamMappingTest, Envelopes) {
  // An envelope carries no HTTP status, so the status is derived from the error code in the body.
  MappedUpstreamError limited =
      MapUpstreamEnvelope(R"({"success":false,"error":"rate_limited"})", "f");
  EXPECT_EQ(limited.error.status, 429);
  EXPECT_EQ(limited.error.code, 42901);
  EXPECT_TRUE(limited.error.retryable);
  EXPECT_EQ(limited.error.message, "rate_limited");
  MappedUpstreamError token = MapUpstreamEnvelope(R"({"error":{"code":"invalid_token"}})", "f");
  EXPECT_EQ(token.error.status, 401);
  EXPECT_TRUE(token.revoke);
  EXPECT_EQ(MapUpstreamEnvelope(R"({"error":"not_found","message":"m"})", "f").error.status, 404);
  // Valid JSON that is not an object gives no code and no message, which leaves status 400 and the
  // fallback text.
  MappedUpstreamError other = MapUpstreamEnvelope("[]", "f");
  EXPECT_EQ(other.error.status, 400);
  EXPECT_EQ(other.error.message, "f");
}

TEST(UpstreamMappingTest, TransportAndResolve) {
  // The deadline error is recognised inside a wrapping error too.
  EXPECT_EQ(MapTransportError(Error::Wrap("x", kErrDeadlineExceeded), "f").status, 504);
  AppError cancelled = MapTransportError(kErrCanceled, "f");
  EXPECT_EQ(cancelled.status, 400);
  EXPECT_EQ(cancelled.message, "请求已取消");
  AppError other = MapTransportError(Error::New("refused"), "f");
  EXPECT_EQ(other.status, 502);
  EXPECT_EQ(other.message, "f");
  // An unexpected failure keeps its cause, whereas the ordinary case of not being connected,
  // below, carries none.
  ASSERT_TRUE(other.cause);
  AppError none = MapResolveError(kErrNotConnected);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.message, "尚未连接 Zolvex");
  EXPECT_FALSE(none.cause);
  EXPECT_EQ(MapResolveError(Error::Wrap("x", kErrConnectionInvalid)).status, 401);
  EXPECT_EQ(MapResolveError(Error::New("odd")).message, "读取账户连接状态失败");
  AppError own = NewAppError(500, "own");
  // An error that already is an app error keeps its own message and does not get the general one.
  EXPECT_EQ(MapResolveError(own.ToError()).message, "own");
}

}  // namespace
}  // namespace zolvex::managed
