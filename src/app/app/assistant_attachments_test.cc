/*
 * Assistant attachments and native media sources are checked here against a real application with
 * stored files, a canvas and two turns of one session. The calls go through flows_->media(), first
 * validating attachments and then registering a source and revalidating it later. The fixture
 * hands out a scope that counts its "media.overview" checks in overviews_, which is how the tests
 * tell a full read from a mere look at what is already registered. A source must be registered
 * before revalidation will trust it. The last test leaves the scope out and expects registration
 * to fail without a trace.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/record.h"
#include "agents/assistantturns/store.h"
#include "agents/ops/error.h"
#include "agents/ops/ports.h"
#include "app/app/application.h"
#include "app/app/assistant_flows_test_support.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/testing/media_fixtures.h"
#include "media/mediaread/command.h"
#include "media/mediaread/records.h"

namespace zolvex::app {
namespace {

// Written into both turns and passed by the calls, since a source is trusted under the session of
// its turn; another value is refused as untrusted history.
constexpr char kSession[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";

// An error that is not an operation error comes back marked as plain with its text, so a failed
// comparison shows what really went wrong. Call it on a failed result only, as it reads the error.
std::string OpReason(const zolvex::Error& e) {
  const ops::Error* o = ops::FindOpError(e);
  return o ? o->reason : "<plain: " + e.Text() + ">";
}

class CountingScope : public ops::Authorizer {
 public:
  explicit CountingScope(int* calls) : calls_(calls) {}
  Status Allows(std::string_view op, std::string_view) const override {
    // Every operation is allowed, but this one alone is counted. The counter sits behind a pointer
    // because the method is const and because a new scope object is made for each request, while
    // the count has to run on.
    if (op == "media.overview") ++*calls_;
    return Ok();
  }
  bool Visible(std::string_view) const override { return true; }

 private:
  int* calls_;
};

// A canvas "c1" with an audio node "n1" and a picture node "n2" over stored
// files, and two turns of one session: "a1" settled, "b2" open.
class AssistantAttachmentsTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    // The callback keeps the latest request in scope_, so a test can check for which canvas and
    // permission mode the scope was built.
    flows_ = std::make_unique<testsupport::AssistantFlows>(
        *svc_, diagnostics(), repo_,
        [this](const assistantturns::ScopeRequest& r)
            -> Result<std::shared_ptr<const ops::Authorizer>> {
          scope_ = r;
          return std::make_shared<CountingScope>(&overviews_);
        });
    // Both files are stored before the canvas is written, because its nodes refer to them by the
    // ids returned here. The audio bytes are kept for computing the version in Source().
    audio_ = Store("tone.wav", "audio", "audio/wav",
                   {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}, &wav_bytes_);
    image_ = Store("dot.png", "image", "image/png",
                   {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1"}, nullptr);
    boost::json::array nodes{
        boost::json::object{{"id", "n1"}, {"type", "audio"}, {"resourceId", audio_}},
        boost::json::object{{"id", "n2"}, {"type", "image"}, {"resourceId", image_}}};
    boost::json::object doc{{"id", "c1"},
                            {"title", "素材"},
                            {"revision", 0},
                            {"nodes", nodes},
                            {"connections", boost::json::array{}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
    PutTurn("a1", "settled");
    PutTurn("b2", "open");
  }

  // Has FFmpeg write a fixture, with the output path added as the last argument, then uploads the
  // bytes for "u1". `keep` may be null. A failed upload is recorded and gives an empty id, without
  // ending the test.
  std::string Store(const std::string& name, const std::string& kind, const std::string& mime,
                    std::vector<std::string> args, std::string* keep) {
    const std::string path = (dir_.path() / name).string();
    args.push_back(path);
    EXPECT_EQ(testing::RunFFmpegForFixture(args), "");
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (keep) *keep = bytes;
    asset::BytesBody body(bytes);
    asset::MediaFacts facts{kind, name, mime, static_cast<int64_t>(bytes.size()), 0, 0, 0};
    auto stored = svc_->ResourceService().UploadLocalFile("u1", facts, &body, {name});
    EXPECT_TRUE(stored) << stored.error().Text();
    return stored ? stored->id : "";
  }

  void PutTurn(const std::string& id, const std::string& state) {
    assistantturns::Record r;
    r.turn_id = id;
    r.user_id = "u1";
    r.zadavu_id = "c1";
    r.state = state;
    r.durable_session_id = kSession;
    r.permission_mode = "zadavu";
    auto row = assistantturns::RecordToModel(clock_.Now(), r);
    ASSERT_TRUE(row);
    ASSERT_TRUE(*assistantturns::NewRepositoryStore(repo_)->Insert(nullptr, *row));
  }

  // Describes the whole one-second tone on node "n1". The version is the SHA-256 of the stored
  // bytes in hex, which later checks compare with a fresh digest of the file, so it must come from
  // the very bytes uploaded.
  mediaread::MediaSource Source() {
    mediaread::MediaSource s;
    s.zadavu_id = "c1";
    s.node_id = "n1";
    s.resource_id = audio_;
    s.version = mediaread::Sha256Hex(wav_bytes_);
    s.end_ms = 1000;
    return s;
  }

  // Declared before flows_, which is built on a reference to it; members are destroyed in reverse,
  // so the flows go first.
  std::unique_ptr<Application> svc_;
  std::unique_ptr<testsupport::AssistantFlows> flows_;
  std::string audio_, image_, wav_bytes_;
  int overviews_ = 0;
  assistantturns::ScopeRequest scope_;
};

assistantturns::Attachment Attach(std::string kind, std::string node,
                                  std::string purpose = "analysis") {
  assistantturns::Attachment a;
  // A marker that the case loop replaces with the file of the named node. A case that clears the
  // id keeps it empty, which is how the missing id is tested.
  a.resource_id = "unset";
  a.kind = std::move(kind);
  a.node_id = std::move(node);
  a.purpose = std::move(purpose);
  a.name = "a";
  return a;
}

TEST_F(AssistantAttachmentsTest, AttachmentsAreCheckedInOrderUpToTheResolvedFile) {
  // 17 fail before any is looked at: these would each fail on their own.
  std::vector<assistantturns::Attachment> many(17, Attach("document", "gone"));
  auto count = flows_->media().ValidateAssistantAttachments("u1", "c1", many);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), "一次最多添加 16 个素材");
  // Only drops the seventeenth entry, as shrinking does not use the fill value; the next lines
  // overwrite the rest. Sixteen copies of one attachment pass, so neither the full count nor a
  // duplicate is refused.
  many.resize(16, Attach("audio", "n1"));
  assistantturns::Attachment tone = Attach("audio", "n1");
  tone.resource_id = audio_;
  std::fill(many.begin(), many.end(), tone);
  EXPECT_TRUE(flows_->media().ValidateAssistantAttachments("u1", "c1", many));

  // Takes the attachment by value, lets the callback alter that copy and returns it, so each row
  // shows its one deviation inline.
  auto with = [](assistantturns::Attachment a, auto f) {
    f(a);
    return a;
  };
  // Pairs of rows mark the edges: a name of 512 characters passes and 513 fails, an end of 86400
  // passes and a start of 86400.5 fails. The tone lasts one second, so the passing row also shows
  // that a clip is not held against the real length. Equal start and end are refused, as are
  // negative and NaN times.
  struct Case {
    assistantturns::Attachment a;
    std::string message;  // empty: passes
  } cases[] = {
      {Attach("audio", "n1", "reference"), "素材信息不完整"},
      {with(Attach("audio", "n1"), [](auto& a) { a.resource_id.clear(); }), "素材信息不完整"},
      {with(Attach("audio", "n1"), [](auto& a) { a.name.assign(513, 'x'); }), "素材信息不完整"},
      {with(Attach("audio", "n1"), [](auto& a) { a.name.assign(512, 'x'); }), ""},
      {Attach("document", "n1"), "不支持的素材类型"},
      {with(Attach("audio", "n1"), [](auto& a) { a.start = 0, a.end = 86400; }), ""},
      {with(Attach("audio", "n1"), [](auto& a) { a.start = 3, a.end = 3; }),
       "片段结束时间必须晚于开始时间"},
      {with(Attach("audio", "n1"), [](auto& a) { a.end = -1; }), "素材片段时间无效"},
      {with(Attach("audio", "n1"), [](auto& a) { a.start = 86400.5; }), "素材片段时间无效"},
      {with(Attach("audio", "n1"), [](auto& a) { a.start = std::nan(""); }), "素材片段时间无效"},
      {Attach("video", "n1"), "素材类型与实际文件不一致"},
      {Attach("image", "n2"), ""},
      {Attach("audio", "n2"), "素材类型与实际文件不一致"},
  };
  for (Case& c : cases) {
    if (c.a.resource_id == "unset") c.a.resource_id = c.a.node_id == "n1" ? audio_ : image_;
    auto r = flows_->media().ValidateAssistantAttachments("u1", "c1", {c.a});
    EXPECT_EQ(r ? "" : r.error().Text(), c.message) << c.a.kind << " " << c.a.purpose;
  }
  // The reference's own refusal comes back unchanged.
  auto foreign = flows_->media().ValidateAssistantAttachments("u2", "c1", {tone});
  ASSERT_FALSE(foreign);
  // The attachment checks above answer with a plain message, while a resource of another user is
  // refused with an operation error, whose code and reason callers can read.
  EXPECT_NE(ops::FindOpError(foreign.error()), nullptr);
}

TEST_F(AssistantAttachmentsTest, ANativeSourceIsReadOnceUnderTheScopeThenOnlyRehashed) {
  const Context ctx = Context::Background();
  // Turn "a1" exists and is settled, yet nothing has been registered for it, so even a correct
  // source is refused. "b2" is the open turn that wants to use it.
  auto untrusted =
      flows_->media().RevalidateAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, Source());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(OpReason(untrusted.error()), "native_history_untrusted");
  EXPECT_EQ(ops::FindOpError(untrusted.error())->code, "permission_denied");

  {
    auto reg =
        flows_->media().RegisterAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, Source());
    ASSERT_TRUE(reg) << reg.error().Text();
  }
  EXPECT_EQ(overviews_, 1);
  EXPECT_EQ(scope_.zadavu_id, "c1");
  EXPECT_EQ(scope_.permission_mode, "zadavu");
  {
    auto reg =
        flows_->media().RegisterAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, Source());
    ASSERT_TRUE(reg) << reg.error().Text();
  }
  // Still one: the second registration found the source listed and did not go through the scope's
  // overview again.
  EXPECT_EQ(overviews_, 1);

  auto same =
      flows_->media().RevalidateAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, Source());
  ASSERT_TRUE(same) << same.error().Text();
  // Compared as JSON text, which covers the serialized fields in one go.
  EXPECT_EQ(WriteJson(mediaread::ToJson(same->source)), WriteJson(mediaread::ToJson(Source())));
  EXPECT_EQ(same->content.size(), 0u);

  // Another session, or the open turn as origin, is not trusted.
  auto other = flows_->media().RevalidateAssistantNativeSource(ctx, "u1", "b2", "a1",
                                                               "durable:other", Source());
  EXPECT_EQ(OpReason(other.error()), "native_history_untrusted");
}

TEST_F(AssistantAttachmentsTest, AVersionThatIsNotTheDigestIsStale) {
  const Context ctx = Context::Background();
  // The overview reads the file as it is; a version in upper case is
  // listed as given, and never matches the digest afterwards.
  mediaread::MediaSource upper = Source();
  // The cast to unsigned char comes first because toupper is undefined for negative char values.
  for (char& c : upper.version) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(
      flows_->media().RegisterAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, upper));
  EXPECT_EQ(overviews_, 1);
  auto again =
      flows_->media().RegisterAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, upper);
  ASSERT_FALSE(again);
  EXPECT_EQ(OpReason(again.error()), "stale_media_version");
  // The stale answer came from hashing the listed source again, not from a second overview.
  EXPECT_EQ(overviews_, 1);
  auto stale =
      flows_->media().RevalidateAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, upper);
  ASSERT_FALSE(stale);
  EXPECT_EQ(OpReason(stale.error()), "stale_media_version");
  EXPECT_EQ(ops::FindOpError(stale.error())->message, "历史素材内容已变化，请重新添加");
}

TEST_F(AssistantAttachmentsTest, OnlyAResourceOverTheLimitIsTooLarge) {
  const Context ctx = Context::Background();
  {
    auto reg =
        flows_->media().RegisterAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, Source());
    ASSERT_TRUE(reg) << reg.error().Text();
  }
  // The stored size decides before the file is opened; at the limit the
  // file is hashed (and here still matches).
  struct Case {
    int64_t size;
    std::string reason;
  } cases[] = {{268435456, ""}, {268435457, "media_too_large"}};
  for (const Case& c : cases) {
    // Alters the size in the row and leaves the small file as it is. 268435456 is 256 MiB and
    // passes; one more byte is refused, which can only come from the stored number.
    ASSERT_TRUE(db_->Exec("UPDATE resources SET size = ? WHERE id = ?", {c.size, audio_}));
    auto r =
        flows_->media().RevalidateAssistantNativeSource(ctx, "u1", "b2", "a1", kSession, Source());
    EXPECT_EQ(r ? "" : OpReason(r.error()), c.reason) << c.size;
  }
}

// A separate fixture, because the one above always supplies a scope and this test needs flows
// without it.
class AssistantScopeSeamTest : public testsupport::AppServiceTest {};

TEST_F(AssistantScopeSeamTest, RegisteringWithoutTheAssistantScopeIsNotBuilt) {
  auto svc = Make(WithoutDispatcher);
  for (const char* id : {"a1", "b2"}) {
    assistantturns::Record r;
    r.turn_id = id;
    r.user_id = "u1";
    r.zadavu_id = "c1";
    r.state = std::string(id) == "a1" ? "settled" : "open";
    r.durable_session_id = kSession;
    auto row = assistantturns::RecordToModel(clock_.Now(), r);
    ASSERT_TRUE(row);
    ASSERT_TRUE(*assistantturns::NewRepositoryStore(repo_)->Insert(nullptr, *row));
  }
  mediaread::MediaSource s;
  s.zadavu_id = "c1";
  s.resource_id = "r1";
  s.version = std::string(64, 'a');
  // No scope callback is passed, unlike in the fixture above, and that absence is what the test is
  // about.
  testsupport::AssistantFlows flows(*svc, diagnostics(), repo_);
  auto r = flows.media().RegisterAssistantNativeSource(Context::Background(), "u1", "b2", "a1",
                                                       kSession, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotBuilt)) << r.error().Text();
  // The turn store looks a source up by its JSON text. A failed registration must not leave it
  // there, or a later revalidation would find as known a source that was never read.
  EXPECT_FALSE(
      svc->Options().turns->HasNativeSource("u1", "a1", kSession, WriteJson(mediaread::ToJson(s))));
}

}  // namespace
}  // namespace zolvex::app
