/*
 * Checks the parts that join the application to its neighbours: platform limits and rate windows,
 * relay addresses and keys, the data folder's key, text replay clean-up, appearance settings and a
 * task's support fields. The fixture tests build an application with Make, some of them changing
 * its options in a lambda, and share the fixture's repository, data folder and clock. They then
 * reach a part through the service or call a free function with just what it needs. Window and
 * sweep tests move the clock by hand, so the order of advancing and checking matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/relay_checks.h"
#include "app/app/service_test_support.h"
#include "app/app/text_replay.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_platform.h"
#include "base/kernel/app_error.h"
#include "base/localcrypto/local_crypto.h"
#include "library/appearance/service.h"
#include "system/outbound/errors.h"
#include "tasks/textreplay/service.h"

namespace zolvex::app {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// On an error that holds no AppError this records a failure and returns a blank one, so the
// caller's field checks fail instead of reading through null. Otherwise the reference points to
// what was found in the error passed in, which must outlive its use.
const AppError& AppErr(const Error& e) {
  static const AppError none;
  const AppError* found = FindAppError(e);
  EXPECT_NE(found, nullptr) << e.Text();
  return found != nullptr ? *found : none;
}

class BridgesTest : public testsupport::AppServiceTest {};

TEST_F(BridgesTest, LocalPlatformAnswersTheFixedSwitchesAndLimits) {
  auto svc = Make();
  auto on = svc->Options().platform->FeatureEnabled("shortDrama");
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(*on);
  ASSERT_TRUE(svc->Options().platform->RequireFeature("taskCenter"));
  auto off = svc->Options().platform->RequireFeature("frontendModels");
  ASSERT_FALSE(off);
  EXPECT_EQ(AppErr(off.error()).status, 403);
  EXPECT_EQ(AppErr(off.error()).message, "当前工作区未开放此功能");

  auto limits = svc->Options().platform->PublicRuntimeLimits();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->active_task_limit, 999);
  auto tasks = svc->Options().platform->RuntimeConcurrencySetting();
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->worker_concurrency, 999);
  EXPECT_EQ(tasks->default_timeout_minutes, 9999);
  // The policy read through a repository handle the caller holds (here a
  // transaction's) is the same fixed policy.
  ASSERT_TRUE(repo_.Transaction([&](const repository::Repository& tx) -> Status {
    auto policy = WorkspaceRuntimePolicy(tx, svc->IsLocalMode());
    // A failed read becomes the transaction's own status, so the assertion around the transaction
    // reports it.
    if (!policy) return Fail(policy.error());
    EXPECT_TRUE(policy->resource.unlimited);
    return Ok();
  }));
}

TEST_F(BridgesTest, RateWindowsAreTheServicesCoordinatorsOnItsClock) {
  auto svc = Make();
  // Sixteen threads ask for the platform at the same time, each writing its own element, so the
  // vector needs no lock.
  std::vector<platform::Service*> seen(16);
  {
    // The inner block ends before the results are read: the jthread destructors join there, so all
    // writes are finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] { seen[i] = svc->Options().platform; });
  }
  EXPECT_EQ(std::set<platform::Service*>(seen.begin(), seen.end()).size(), 1u);

  const Context ctx = Context::Background();
  // The limit is one request in 60 seconds for this key, so the first call takes the only place
  // and the second is turned away.
  auto first = svc->Options().platform->AllowRequest(ctx, "u1:upload", 1, seconds(60));
  auto second = svc->Options().platform->AllowRequest(ctx, "u1:upload", 1, seconds(60));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  clock_.Advance(seconds(20));
  // 20 of the window's 60 seconds have passed, which leaves 40 to wait.
  EXPECT_EQ(svc->Options().platform->RequestRetryAfter(ctx, "u1:upload", seconds(60)), seconds(40));
  clock_.Advance(seconds(40));
  // The clock now stands exactly 60 seconds after the first request. The end of the window already
  // belongs to the next one, so the request passes.
  auto again = svc->Options().platform->AllowRequest(ctx, "u1:upload", 1, seconds(60));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(RelayChecksTest, RefusalsOfTheCallersMakingBecomeInvalidArgument) {
  const Error refused = outbound::BadAuthRequest("自定义渠道地址无效");
  const Error mapped = MapOutboundError(refused);
  EXPECT_EQ(AppErr(mapped).status, 400);
  EXPECT_EQ(AppErr(mapped).code, 400);
  EXPECT_EQ(AppErr(mapped).reason, "invalid_argument");
  EXPECT_EQ(AppErr(mapped).message, "自定义渠道地址无效");
  // Anything else keeps its identity.
  const Error other = Error::Wrap("relay", kErrDeadlineExceeded);
  // The deadline error is wrapped, so it must still be found through the chain, and the mapping
  // must not put an application error around it.
  EXPECT_TRUE(MapOutboundError(other).Is(kErrDeadlineExceeded));
  EXPECT_EQ(FindAppError(MapOutboundError(other)), nullptr);

  // The address is refused for its "#frag" part, and the refusal arrives already mapped to an
  // invalid argument.
  auto url = ValidateCustomRelayURL("https://cdn.example/v1#frag");
  ASSERT_FALSE(url);
  EXPECT_EQ(AppErr(url.error()).reason, "invalid_argument");
  EXPECT_EQ(AppErr(url.error()).message, "自定义渠道地址不允许包含片段");
  auto headers = DecodeRelayOutboundHeaders("%%% not base64 %%%");
  ASSERT_FALSE(headers);
  EXPECT_EQ(AppErr(headers.error()).status, 400);
  EXPECT_EQ(AppErr(headers.error()).reason, "invalid_argument");
}

TEST_F(BridgesTest, RelayKeyIsLentOnlyToTheManagedOrigin) {
  // Declared before the service, which borrows it as a raw pointer, and so destroyed after it.
  auto account = ManagedAccount("https://preview.zolvex.localhost", "managed-key");
  auto svc = Make([&](ServiceOptions& o) { o.managed = account.get(); });
  auto held = LookupManagedCredential(svc->Options().managed);
  ASSERT_TRUE(held && *held) << (held ? "none" : held.error().Text());
  EXPECT_EQ((*held)->api_key, "managed-key");
  EXPECT_EQ((*held)->base_url, "https://preview.zolvex.localhost");
  EXPECT_EQ((*held)->account_id, "acct");
  EXPECT_EQ((*held)->token_id, "tok");
  // One loan: the relay address called, the key the caller brought and the key that should be
  // used.
  struct Case {
    std::string relay;
    std::string caller;
    std::string want;
  };
  // A caller's own key wins even at the managed origin. In the second row the blanks count as no
  // key, the host matches whatever its case and 443 is the default port of https, so the managed
  // key is lent. Another port, scheme or host gets an empty key and not an error.
  const std::vector<Case> cases = {
      {"https://preview.zolvex.localhost/other", "own-key", "own-key"},
      {"https://PREVIEW.zolvex.localhost:443/x", "  ", "managed-key"},
      {"https://preview.zolvex.localhost:8443/x", "", ""},
      {"http://preview.zolvex.localhost/x", "", ""},
      {"https://relay.example/x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay + " [" + c.caller + "]");
    auto key = ResolveCustomRelayAPIKey(account.get(), c.relay, c.caller);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(*key, c.want);
  }
  // A key the folder can no longer open fails the loan, not the caller's
  // own key.
  std::filesystem::remove(dir_.path() / localcrypto::kKeyFileName);
  // With no key from the caller the saved one has to be decrypted, which fails without the key
  // file. The next call brings "mine", which is returned without opening the saved key.
  EXPECT_FALSE(ResolveCustomRelayAPIKey(account.get(), "https://preview.zolvex.localhost/", ""));
  EXPECT_TRUE(ResolveCustomRelayAPIKey(account.get(), "https://preview.zolvex.localhost/", "mine"));

  // An account without a saved connection lends nothing.
  auto none = ManagedAccount("https://preview.zolvex.localhost");
  auto unconnected = Make([&](ServiceOptions& o) { o.managed = none.get(); });
  // An account that is not connected is a success holding no credential. Having no account at all,
  // checked further down, is an error instead.
  auto nothing = LookupManagedCredential(unconnected->Options().managed);
  ASSERT_TRUE(nothing) << nothing.error().Text();
  EXPECT_FALSE(nothing->has_value());
  auto own = ResolveCustomRelayAPIKey(none.get(), "https://preview.zolvex.localhost/", "");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own, "");

  // Without the managed account: the caller's key as it came, and the
  // credential lookup is a clear seam.
  auto plain = Make();
  // The three spaces come back untouched, whereas with an account a blank key counts as none.
  auto key = ResolveCustomRelayAPIKey(nullptr, "https://preview.zolvex.localhost/", "   ");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "   ");
  auto lookup = LookupManagedCredential(plain->Options().managed);
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().Is(kErrNotBuilt));
}

TEST_F(BridgesTest, SettingsKeyIsTheDataFoldersWorkspaceKey) {
  auto key = WorkspaceKeyBytes(dir_.path(), clock_);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->size(), 32u);
  // A second call has to return the same bytes and not make a new key, or values sealed earlier
  // could no longer be opened.
  auto again = WorkspaceKeyBytes(dir_.path(), clock_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  auto sealed = localcrypto::Encrypt(dir_.path(), "s3cret");
  ASSERT_TRUE(sealed);
  // Sealed under the fixture's path and opened under the application's DataDir, so both must mean
  // the same folder. The temporary application lives until the end of this statement, past the
  // Decrypt call.
  auto opened = localcrypto::Decrypt(Make()->DataDir(), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "s3cret");
}

class TextReplayTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    // Built once the base fixture is set up, because it works over that fixture's repository; the
    // optional leaves it empty until then.
    replay_.emplace(repo_);
  }
  // A succeeded text task of u1 with one streamed delta that expires at
  // `expires`.
  void StreamedTask(const std::string& id, TimePoint expires) {
    // The delta is appended while the row is still running. Expiry and final status are then
    // written straight to the tables, so a test can choose an expiry that already lies in the
    // past.
    model::Task row;
    row.id = id;
    row.user_id = "u1";
    row.type = "text";
    row.status = std::string(model::kTaskStatusRunning);
    row.created_at = row.updated_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, row));
    ASSERT_TRUE(replay_->Append("u1", id, "你好"));
    Exec("UPDATE task_text_deltas SET expires_at = ? WHERE task_id = ?", {expires, id});
    Exec("UPDATE tasks SET status = 'succeeded' WHERE id = ?", {id});
  }
  int64_t Deltas() { return Count("SELECT COUNT(*) FROM task_text_deltas"); }

  std::optional<textreplay::Service> replay_;
};

TEST_F(TextReplayTest, TheGivenStoreIsFinalisedAndSweptHourly) {
  auto svc = Make([&](ServiceOptions& o) { o.text_replay = &*replay_; });
  auto given = svc->Generation().TextReplay();
  ASSERT_TRUE(given) << given.error().Text();
  // Compares addresses: the road must use the store it was handed, not build one of its own.
  EXPECT_EQ(*given, &*replay_);

  // A failed task's deltas fold into its draft.
  StreamedTask("t1", clock_.Now() + hours(24 * 7));
  Exec("UPDATE tasks SET status = 'failed' WHERE id = 't1'");
  ASSERT_TRUE((*given)->Finalize("t1", "failed"));
  auto read = replay_->Read("u1", "t1", 0);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->text_draft, "你好");

  // A sweep that fails is logged and the loop goes on: the table is away
  // for the first start only.
  Exec("ALTER TABLE task_text_deltas RENAME TO task_text_deltas_away");
  runtime().StartWorker();
  // The sweep runs on the worker's side, so the log is polled until its line appears.
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("text replay cleanup failed: ");
    });
  }));
  // Stopped before the table gets its name back, so the failed sweep belongs to the first start
  // and the next start finds the table in place.
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
  Exec("ALTER TABLE task_text_deltas_away RENAME TO task_text_deltas");

  // The sweep runs at each start, then hourly.
  Exec("DELETE FROM task_text_deltas");
  // Expired a second ago, so the sweep at the start removes it. The table was emptied first
  // because a delta of t1, good for seven days, would keep the count above zero.
  StreamedTask("t2", clock_.Now() - seconds(1));
  runtime().StartWorker();
  ASSERT_TRUE(testsupport::Eventually([&] { return Deltas() == 0; }));
  // Expires in 30 minutes: too late for the sweep at the start, in time for the one an hour later.
  StreamedTask("t3", clock_.Now() + std::chrono::minutes(30));
  // The cleanup loop sleeps an hour towards its next sweep; the other
  // loops of the worker wait on the clock too, for their own times.
  ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + kTextReplayCleanupPeriod));
  EXPECT_EQ(Deltas(), 1);
  // Advanced only now that the loop is asleep. Had the clock moved earlier, the loop would have
  // counted its hour from the later time and no sweep would be due. After the hour t3 is 30
  // minutes past its expiry.
  clock_.Advance(hours(1));
  ASSERT_TRUE(testsupport::Eventually([&] { return Deltas() == 0; }));
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
  // No sleeper is left once the stop has ended. A thread the stop woke
  // leaves its sleep when it next runs, which on a loaded machine may be a
  // moment after the stop returns; a sleeper that stays fails this.
  EXPECT_TRUE(testsupport::Eventually([&] { return clock_.Sleepers() == 0; }))
      << clock_.Sleepers() << " still asleep";
}

TEST_F(BridgesTest, WithoutTheAppearanceServiceOnlyAStoredDocumentKeepsResources) {
  auto svc = Make();
  // With no service to ask, the brand falls back to the built-in name and slug.
  EXPECT_EQ(AppearanceIdentity(nullptr),
            std::make_pair(std::string("Zolvex"), std::string("zolvex")));
  // No settings document: nothing is referenced. A stored one this build
  // cannot interpret keeps every id.
  EXPECT_TRUE(AppearanceReferencedResourceIDs(nullptr, repo_, {"r1", "r2"}).empty());
  model::SystemSetting row;
  row.key = "appearance";
  row.value_json = R"({"logoResourceId":"r1"})";
  ASSERT_TRUE(repository::Create(repo_, row));
  // The document names r1 alone, yet r2 is kept too: both ids that were asked about come back.
  EXPECT_EQ(AppearanceReferencedResourceIDs(nullptr, repo_, {"r1", "r2"}),
            (std::set<std::string>{"r1", "r2"}));
}

TEST_F(BridgesTest, TheAppearanceServiceNamesTheBrandAndKeepsItsResources) {
  // Declared before the application that borrows it, so it is still there when the application is
  // destroyed.
  auto appearance = appearance::NewRepositoryService(repo_, dir_.path(), &clock_);
  auto svc = Make([&](ServiceOptions& o) { o.appearance = appearance.get(); });
  asset::BytesBody body("logo-bytes");
  // The 10 equals the length of the body, "logo-bytes".
  asset::MediaFacts facts{"image", "logo.png", "", 10, 0, 0, 0};
  auto stored = svc->ResourceService().UploadLocalFile("u1", facts, &body, {"logo"});
  ASSERT_TRUE(stored) << stored.error().Text();
  // Written after the upload, because the document has to carry the id that the upload gave the
  // logo.
  model::SystemSetting row;
  row.key = "appearance";
  row.value_json =
      R"({"brandName":"Studio","brandSlug":"studio","logoResourceId":")" + stored->id + R"("})";
  ASSERT_TRUE(repository::Create(repo_, row));

  // The service can read the document, so only the id it names is kept and "other" is dropped,
  // unlike the cautious answer without the service.
  EXPECT_EQ(AppearanceReferencedResourceIDs(appearance.get(), repo_, {stored->id, "other"}),
            std::set<std::string>{stored->id});
  EXPECT_EQ(AppearanceIdentity(appearance.get()),
            std::make_pair(std::string("Studio"), std::string("studio")));
}

TEST(TaskSupportFieldsTest, FieldsComeFromTheTaskAndItsInputMetadata) {
  model::Task t;
  t.id = "t1";
  t.user_id = "u1";
  t.request_id = "req-1";
  t.project_id = "z1";
  t.client_operation_id = "op-1";
  // Two node ids compete here: the one inside metadata wins over "top" and loses its surrounding
  // blanks, giving "n1".
  t.input_json = R"({"nodeId":"top","metadata":{"nodeId":"  n1 ","source":"canvas"}})";
  supporttrace::Fields f = TaskSupportFields(t);
  EXPECT_EQ(f.user_id, "u1");
  EXPECT_EQ(f.request_id, "req-1");
  EXPECT_EQ(f.task_id, "t1");
  EXPECT_EQ(f.zadavu_id, "z1");
  EXPECT_EQ(f.node_id, "n1");
  EXPECT_EQ(f.operation_id, "op-1");
  // The task fills none of these three, so they stay empty.
  EXPECT_TRUE(f.session_id.empty() && f.turn_id.empty() && f.reason.empty());

  // Only the metadata object names the node; a top-level key or an
  // unreadable input names none.
  for (const char* input : {R"({"nodeId":"top"})", "not json", "", R"({"metadata":"n1"})",
                            R"({"metadata":{"nodeId":7}})"}) {
    // A metadata value that is a string, or a nodeId that is a number, also gives an empty id and
    // no failure.
    EXPECT_EQ(TaskTargetNodeID(input), "") << input;
  }
  // The operation id is optional on a task; without one the field is an empty string.
  t.client_operation_id.reset();
  EXPECT_EQ(TaskSupportFields(t).operation_id, "");
}

}  // namespace
}  // namespace zolvex::app
