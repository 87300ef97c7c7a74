/*
 * Drives the application service through its narrow seams: the fixed feature policy, rate windows,
 * relay keys, the settings key, text replay and appearance. Most cases build a service with Make,
 * swap one collaborator for a small fake through ServiceOptions, then check the service's answer
 * or what the fake recorded. Cases that depend on time move it with clock_.Advance, so a minute's
 * window or an hourly sweep needs no real wait. The relay mapping and task field cases call free
 * functions and need no service.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/diagnostics_glue.h"
#include "app/relay_checks.h"
#include "app/service.h"
#include "app/service_test_support.h"
#include "kernel/app_error.h"
#include "localcrypto/local_crypto.h"
#include "outbound/errors.h"

namespace zolvex::app {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A missing AppError records a test failure and yields an empty static one, so the field checks
// that follow can run without a null dereference.
const AppError& AppErr(const Error& e) {
  static const AppError none;
  const AppError* found = FindAppError(e);
  EXPECT_NE(found, nullptr) << e.Text();
  return found != nullptr ? *found : none;
}

// The base fixture supplies Make, repo_, dir_, clock_, Count and Lines, which the cases below
// share.
class BridgesTest : public testsupport::AppServiceTest {};

TEST_F(BridgesTest, LocalPlatformAnswersTheFixedSwitchesAndLimits) {
  auto svc = Make();
  auto on = svc->FeatureEnabled("shortDrama");
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(*on);
  ASSERT_TRUE(svc->RequireFeature("taskCenter"));
  // FeatureEnabled answers a flag, while RequireFeature turns a closed feature into a 403 error
  // that a caller can pass straight on.
  auto off = svc->RequireFeature("frontendModels");
  ASSERT_FALSE(off);
  EXPECT_EQ(AppErr(off.error()).status, 403);
  EXPECT_EQ(AppErr(off.error()).message, "当前工作区未开放此功能");

  auto limits = svc->PublicRuntimeLimits();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->active_task_limit, 999);
  auto tasks = svc->RuntimeConcurrencySetting();
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->worker_concurrency, 999);
  EXPECT_EQ(tasks->default_timeout_minutes, 9999);
  // The policy read through a repository handle the caller holds (here a
  // transaction's) is the same fixed policy.
  ASSERT_TRUE(repo_.Transaction([&](const repository::Repository& tx) -> Status {
    auto policy = svc->RuntimePolicyWithRepo(tx);
    // The lambda returns Status, so a failure leaves through Fail; an ASSERT macro returns void
    // and would not compile here.
    if (!policy) return Fail(policy.error());
    EXPECT_TRUE(policy->resource.unlimited);
    return Ok();
  }));
}

TEST_F(BridgesTest, RateWindowsAreTheServicesCoordinatorsOnItsClock) {
  auto svc = Make();
  // One slot per thread: each thread writes only its own index, so the vector needs no lock.
  std::vector<platform::Service*> seen(16);
  {
    // The inner scope makes the jthreads join before seen is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = &svc->PlatformDomain(); });
  }
  // Equal pointers collapse in the set, so a size of one means that all sixteen racing calls got
  // the same instance.
  EXPECT_EQ(std::set<platform::Service*>(seen.begin(), seen.end()).size(), 1u);

  const Context ctx = Context::Background();
  // With a limit of 1 per 60 seconds, the first call uses up the window and the second is refused.
  // After 20 seconds the wait left is 60 - 20 = 40, and after 40 more the same key is admitted
  // again.
  auto first = svc->AllowRequest(ctx, "u1:upload", 1, seconds(60));
  auto second = svc->AllowRequest(ctx, "u1:upload", 1, seconds(60));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  clock_.Advance(seconds(20));
  EXPECT_EQ(svc->RequestRetryAfter(ctx, "u1:upload", seconds(60)), seconds(40));
  clock_.Advance(seconds(40));
  auto again = svc->AllowRequest(ctx, "u1:upload", 1, seconds(60));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// The mapping has to keep the caller's mistakes apart from other failures: a refused address
// becomes a 400 with its message intact, while a timeout passes through unchanged.
TEST(RelayChecksTest, RefusalsOfTheCallersMakingBecomeInvalidArgument) {
  const Error refused = outbound::BadAuthRequest("自定义渠道地址无效");
  const Error mapped = MapOutboundError(refused);
  EXPECT_EQ(AppErr(mapped).status, 400);
  EXPECT_EQ(AppErr(mapped).code, 400);
  EXPECT_EQ(AppErr(mapped).reason, "invalid_argument");
  EXPECT_EQ(AppErr(mapped).message, "自定义渠道地址无效");
  // Anything else keeps its identity.
  const Error other = Error::Wrap("relay", kErrDeadlineExceeded);
  // The deadline must still be found through the wrapper, and no AppError may be attached, or a
  // timeout would be reported as a bad request.
  EXPECT_TRUE(MapOutboundError(other).Is(kErrDeadlineExceeded));
  EXPECT_EQ(FindAppError(MapOutboundError(other)), nullptr);

  // The same mapping shows in the validators: a fragment in the address and undecodable header
  // text both come back as invalid_argument.
  auto url = ValidateCustomRelayURL("https://cdn.example/v1#frag");
  ASSERT_FALSE(url);
  EXPECT_EQ(AppErr(url.error()).reason, "invalid_argument");
  EXPECT_EQ(AppErr(url.error()).message, "自定义渠道地址不允许包含片段");
  auto headers = DecodeRelayOutboundHeaders("%%% not base64 %%%");
  ASSERT_FALSE(headers);
  EXPECT_EQ(AppErr(headers.error()).status, 400);
  EXPECT_EQ(AppErr(headers.error()).reason, "invalid_argument");
}

// Both fields are read on every Lookup, so a test can change the answer after the service has been
// built around this object.
class FixedCredentials final : public ManagedCredentials {
 public:
  zolvex::Result<std::optional<ManagedCredential>> Lookup() override {
    if (fail) return Fail("managed account unreadable");
    return credential;
  }
  std::optional<ManagedCredential> credential;
  bool fail = false;
};

TEST_F(BridgesTest, RelayKeyIsLentOnlyToTheManagedOrigin) {
  auto creds = std::make_shared<FixedCredentials>();
  creds->credential =
      ManagedCredential{"managed-key", "https://api.zolvex.example/v1", "acc", "tok"};
  auto svc = Make([&](ServiceOptions& o) { o.managed_credentials = creds; });
  struct Case {
    std::string relay;
    std::string caller;
    std::string want;
  };
  // Row one: the caller's own key wins even at the managed origin. Row two: host case and an
  // explicit 443 do not change the origin, and a blank key counts as none, so the managed key is
  // lent. The last three differ in port, scheme or host, and get an empty key rather than an
  // error.
  const std::vector<Case> cases = {
      {"https://api.zolvex.example/other", "own-key", "own-key"},
      {"https://API.zolvex.example:443/x", "  ", "managed-key"},
      {"https://api.zolvex.example:8443/x", "", ""},
      {"http://api.zolvex.example/x", "", ""},
      {"https://relay.example/x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay + " [" + c.caller + "]");
    auto key = svc->ResolveCustomRelayAPIKey(c.relay, c.caller);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(*key, c.want);
  }
  // When the lookup fails, a call without a key gets the error instead of an empty key, but a call
  // that brings its own key still succeeds.
  creds->fail = true;
  EXPECT_FALSE(svc->ResolveCustomRelayAPIKey("https://api.zolvex.example/", ""));
  EXPECT_TRUE(svc->ResolveCustomRelayAPIKey("https://api.zolvex.example/", "mine"));

  // Without the managed account: the caller's key as it came, and the
  // credential lookup is a clear seam.
  auto plain = Make();
  auto key = plain->ResolveCustomRelayAPIKey("https://api.zolvex.example/", "   ");
  ASSERT_TRUE(key);
  // The three spaces come back untrimmed, unlike the blank key in the table above.
  EXPECT_EQ(*key, "   ");
  auto lookup = plain->LookupZolvexCredential();
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().Is(kErrNotAvailable));
}

TEST_F(BridgesTest, SettingsKeyIsTheDataFoldersWorkspaceKey) {
  auto svc = Make();
  auto key = svc->SettingsEncryptionKey();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->size(), 32u);
  auto again = svc->SettingsEncryptionKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  // Sealed directly with the folder's key and opened by a newly built service, so the key belongs
  // to the data folder and not to one service instance.
  auto sealed = localcrypto::Encrypt(dir_.path(), "s3cret");
  ASSERT_TRUE(sealed);
  auto opened = Make()->DecryptSettingSecret(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "s3cret");
}

// A text replay service that records what reached it.
class RecordingReplay final : public TextReplayService {
 public:
  zolvex::Result<model::TaskTextDelta> Append(std::string_view, std::string_view task_id,
                                              std::string_view delta) override {
    model::TaskTextDelta d;
    d.task_id = std::string(task_id);
    d.content = std::string(delta);
    return d;
  }
  zolvex::Result<TextReplayRead> Read(std::string_view, std::string_view, int64_t after) override {
    TextReplayRead r;
    // Echoes the offset as progress, so the test can see that the argument arrived.
    r.progress = static_cast<int>(after);
    return r;
  }
  zolvex::Result<TextReplayRead> CachedRead(const Context&, std::string_view, std::string_view,
                                            int64_t) override {
    return Fail("cache saturated");
  }
  Status Finalize(std::string_view task_id, std::string_view status) override {
    finalized = std::string(task_id) + "=" + std::string(status);
    return Ok();
  }
  Status Discard(std::string_view) override { return Ok(); }
  Status Cleanup() override {
    // fetch_add returns the count before the call, so only the first sweep fails, and that failed
    // sweep is counted too.
    if (sweeps.fetch_add(1) == 0) return Fail("database is locked");
    return Ok();
  }
  std::string finalized;
  // Atomic because the worker's sweeps raise it while the test thread polls it.
  std::atomic<int> sweeps{0};
};

TEST_F(BridgesTest, TextReplayIsBuiltOnceAndSweptHourly) {
  // These three are captured by reference in the factory and declared before svc, so they outlive
  // the service that may use them.
  std::atomic<int> built{0};
  RecordingReplay* made = nullptr;
  TaskLogWriter log;
  auto svc = Make([&](ServiceOptions& o) {
    o.text_replay = [&](const repository::Repository&, TaskLogWriter writer) {
      built.fetch_add(1);
      log = std::move(writer);
      auto r = std::make_unique<RecordingReplay>();
      // The raw pointer is taken before ownership moves to the service, and is valid only while
      // svc keeps the replay.
      made = r.get();
      return std::unique_ptr<TextReplayService>(std::move(r));
    };
  });
  std::vector<TextReplayService*> seen(16);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        auto r = svc->TextReplay();
        // A failed call stores null, which would show up as a second value in the set or as a
        // mismatch with made.
        seen[i] = r ? *r : nullptr;
      });
    }
  }
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(std::set<TextReplayService*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], made);

  TextReplayService* replay = seen[0];
  auto delta = replay->Append("u1", "t1", "你好");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->content, "你好");
  auto read = replay->Read("u1", "t1", 7);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->progress, 7);
  auto cached = replay->CachedRead(Context::Background(), "u1", "t1", 0);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().Text(), "cache saturated");
  ASSERT_TRUE(svc->FinalizeTaskTextReplay("t1", "failed"));
  EXPECT_EQ(made->finalized, "t1=failed");
  // Its task log rows are the service's.
  ASSERT_TRUE(log("u1", "", "info", "replay note", "p"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE message = 'replay note'"), 1);

  // Two starts and stops: the sweep runs at each start, then hourly; a
  // failed sweep is logged and the loop goes on.
  for (int round = 0; round < 2; ++round) {
    // Round one goes from 0 to 1 at the start and to 2 after the hour; round two goes from 2 to 3.
    // Only the very first sweep fails, hence exactly one log line at the end.
    const int before = made->sweeps.load();
    svc->StartWorker();
    ASSERT_TRUE(testsupport::Eventually([&] { return made->sweeps.load() == before + 1; }));
    if (round == 0) {
      // The cleanup loop sleeps an hour towards its next sweep; the other
      // loops of the worker wait on the clock too, for their own times.
      ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + kTextReplayCleanupPeriod));
      clock_.Advance(hours(1));
      ASSERT_TRUE(testsupport::Eventually([&] { return made->sweeps.load() == before + 2; }));
    }
    ASSERT_TRUE(svc->StopWorker(Context::Background()));
  }
  auto lines = Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "text replay cleanup failed: database is locked"), 1);
  // No sleeper is left after the last stop, so the loops have ended rather than stayed waiting on
  // the clock.
  EXPECT_EQ(clock_.Sleepers(), 0);
}

TEST_F(BridgesTest, WithoutTheAppearanceServiceOnlyAStoredDocumentKeepsResources) {
  auto svc = Make();
  auto asset = svc->OpenAppearanceAsset("logo", "");
  ASSERT_FALSE(asset);
  EXPECT_TRUE(asset.error().Is(kErrNotAvailable));
  EXPECT_EQ(svc->AppearanceIdentity(),
            std::make_pair(std::string("Zolvex"), std::string("zolvex")));
  // No settings document: nothing is referenced. A stored one this build
  // cannot interpret keeps every id.
  EXPECT_TRUE(svc->AppearanceReferencedResourceIDs({"r1", "r2"}).empty());
  model::SystemSetting row;
  row.key = "appearance";
  row.value_json = R"({"logoResourceId":"r1"})";
  ASSERT_TRUE(repository::Create(repo_, row));
  // The stored document names only r1, yet r2 is kept as well: an unreadable reference must not
  // make a resource look unused.
  EXPECT_EQ(svc->AppearanceReferencedResourceIDs({"r1", "r2"}),
            (std::set<std::string>{"r1", "r2"}));
}

// Appearance settings whose logo is one resource of the owner.
class LogoAppearance final : public Appearance {
 public:
  std::pair<std::string, std::string> Identity() override { return {"Studio", "studio"}; }
  std::set<std::string> ReferencedIDs(const std::vector<std::string>& ids) override {
    std::set<std::string> out;
    for (const std::string& id : ids) {
      if (id == logo.id) out.insert(id);
    }
    return out;
  }
  zolvex::Result<asset::ResourceStream> OpenAsset(std::string_view slot, std::string_view range,
                                                  const OwnedRangeReader& read) override {
    if (slot != "logo") return Fail(NotFound("外观资源不存在"));
    // Reads through the callback that the service passes in, naming the owner, so this fake never
    // touches storage itself.
    return read("u1", &logo, range);
  }
  // Filled in by the test after the upload, because the resource id is not known before.
  model::Resource logo;
};

TEST_F(BridgesTest, AppearanceFilesAreReadAsTheOwnersResources) {
  auto appearance = std::make_shared<LogoAppearance>();
  auto svc = Make([&](ServiceOptions& o) { o.appearance = appearance; });
  asset::BytesBody body("logo-bytes");
  asset::MediaFacts facts{"image", "logo.png", "", 10, 0, 0, 0};
  auto stored = svc->UploadLocalResourceFile("u1", facts, &body, {"logo"});
  ASSERT_TRUE(stored) << stored.error().Text();
  appearance->logo = *stored;

  // Range ends are inclusive, so bytes=0-3 of "logo-bytes" gives the four bytes "logo" with status
  // 206.
  auto stream = svc->OpenAppearanceAsset("logo", "bytes=0-3");
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ(stream->status_code, 206);
  auto bytes = asset::ReadAll(*stream->body, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "logo");
  EXPECT_EQ(svc->AppearanceReferencedResourceIDs({stored->id, "other"}),
            std::set<std::string>{stored->id});
  EXPECT_EQ(svc->AppearanceIdentity().second, "studio");
}

TEST(TaskSupportFieldsTest, FieldsComeFromTheTaskAndItsInputMetadata) {
  model::Task t;
  t.id = "t1";
  t.user_id = "u1";
  t.request_id = "req-1";
  t.project_id = "z1";
  t.client_operation_id = "op-1";
  // Two nodeId keys compete here: the one inside metadata wins and is trimmed, so the result is
  // "n1" and not "top".
  t.input_json = R"({"nodeId":"top","metadata":{"nodeId":"  n1 ","source":"canvas"}})";
  supporttrace::Fields f = TaskSupportFields(t);
  EXPECT_EQ(f.user_id, "u1");
  EXPECT_EQ(f.request_id, "req-1");
  EXPECT_EQ(f.task_id, "t1");
  EXPECT_EQ(f.zadavu_id, "z1");
  EXPECT_EQ(f.node_id, "n1");
  EXPECT_EQ(f.operation_id, "op-1");
  EXPECT_TRUE(f.session_id.empty() && f.turn_id.empty() && f.reason.empty());

  // Only the metadata object names the node; a top-level key or an
  // unreadable input names none.
  for (const char* input : {R"({"nodeId":"top"})", "not json", "", R"({"metadata":"n1"})",
                            R"({"metadata":{"nodeId":7}})"}) {
    // A numeric nodeId such as 7 is not turned into text; it counts as no name, just like
    // unreadable input.
    EXPECT_EQ(TaskTargetNodeID(input), "") << input;
  }
  // An unset operation id becomes an empty string in the fields.
  t.client_operation_id.reset();
  EXPECT_EQ(TaskSupportFields(t).operation_id, "");
}

}  // namespace
}  // namespace zolvex::app
