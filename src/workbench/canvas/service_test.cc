/*
 * Runs the canvas service against a test repository and checks both what its calls answer and
 * which rows they leave behind. One fixture builds the service on a host whose locks, canvas limit
 * and activity log the tests can reach; a second adds a canvas and two resources for drawings. A
 * typical test saves a document based on revision N, expects N + 1, moves the clock by hand and
 * then reads the result back through the service, the repository or plain SQL. Order matters
 * within a test, because a later save must name the revision the previous one produced.
 */
#include "workbench/canvas/service.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <mutex>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/platform/service.h"
#include "store/platformstore/repository_ports.h"
#include "store/repository/canvas/canvas_history.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/projects/canvas_links.h"
#include "store/repository/projects/units.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/test_refusal.h"

namespace zolvex::canvas {
namespace {

using std::chrono::minutes;

// Fixture for user "u1" and, in the helpers, canvas "z1". The host callbacks capture `this`, so a
// test can change a field such as the canvas limit after SetUp and the service sees it on its next
// call.
class ServiceTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Expected timestamps are offsets from this instant. Adding or removing a clock advance in a
    // test shifts the literal times checked later in it.
    clock_.Set(FromUnixSeconds(1767225600));  // 2026-01-01
    HostConfig config;
    config.repo = repo_;
    // Runs the given work while holding the mutex, so storage sections from several threads take
    // turns. The mutex is not recursive: work passed in here must not ask for the storage lock
    // again.
    config.lock_storage = [this](const std::function<Status()>& fn) {
      std::lock_guard lock(storage_mu_);
      return fn();
    };
    // The policy is read from the repository passed in, so a caller working inside a transaction
    // can hand over its own view. The canvas count is then overridden, which makes that one limit
    // independent of stored settings.
    config.resource_policy =
        [this](const repository::Repository& r) -> Result<platform::RuntimeResourcePolicy> {
      auto reader = platformstore::NewRepositorySettingsReader(r);
      ZX_ASSIGN_OR_RETURN(auto setting, platform::RuntimePolicyWithRepo(reader.get(), false));
      setting.resource.zadavu_count = canvas_count_limit_;
      return setting.resource;
    };
    // Takes its own mutex rather than the storage one, so activity can be recorded from inside a
    // storage section without locking the same non-recursive mutex twice.
    config.record_activity = [this](std::string_view, std::string_view kind, int count) {
      std::lock_guard lock(storage_mu_internal_);
      activity_[std::string(kind)] += count;
    };
    config.quota = ResourceQuotaChecker();
    svc_ = Service::New(repo_, ConfigHost(std::move(config)), AssetLibraryChecks());
  }

  // The revision inside `doc` is the one the edit was based on, not the one it will get: a
  // document carrying 1 is accepted while revision 1 is stored and leaves revision 2.
  Result<UserDataSummary> Save(std::string_view doc) {
    return svc_.UpsertUserZadavuProject("u1", doc);
  }
  // A document at `revision` with one text node holding `content`.
  static std::string Doc(int64_t revision, std::string_view content, std::string extra = "") {
    // Neither `content` nor `extra` is escaped, so `content` must hold no bare quote or backslash.
    // `extra` lands after the nodes array and has to start with a comma, as in `,"folderId":"f1"`.
    // Doubled braces are literal braces to fmt.
    return fmt::format(
        R"({{"id":"z1","title":"Board","revision":{},"nodes":[{{"id":"n1","type":"text","metadata":{{"content":"{}"}}}}]{}}})",
        revision, content, extra);
  }
  int64_t Revision() { return Count("SELECT revision FROM zadavu_projects WHERE id = 'z1'"); }
  // Counts snapshots of every canvas in the store, not just "z1", so it is exact for one canvas
  // only in tests that save a single one.
  int64_t Snapshots() { return Count("SELECT COUNT(*) FROM zadavu_snapshots"); }
  // Gives the payload as it lies in the row, which differs from what the service returns: the row
  // text has no revision member and may keep an untrimmed id. An absent row reads as an empty
  // string.
  std::string Stored() {
    auto row = repository::ZadavuProjectForUser(repo_, "u1", "z1");
    return row ? row->payload_json : "";
  }

  // Two locks, one per callback: the first guards storage sections, the second guards `activity_`.
  // The tests read `activity_` without a lock, which holds as long as no saving thread is still
  // running.
  std::mutex storage_mu_, storage_mu_internal_;
  std::map<std::string, int> activity_;
  int64_t canvas_count_limit_ = 1000;
  // Declared last so that it is destroyed first. The host it was built with points back at the
  // mutexes, the map and the limit above, which therefore have to outlive it.
  Service svc_;
};

// Makes two good saves, then a table of refused ones. A refusal must give the exact status, reason
// and message and must leave the revision, the snapshots and the stored text as they were.
TEST_F(ServiceTest, SaveRevisionRulesAndRefusals) {
  auto first = Save(Doc(0, "a"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(first->id, "z1");
  ASSERT_TRUE(first->save_audit);
  EXPECT_EQ(first->save_audit->nodes_after, 1);
  clock_.Advance(minutes(10));
  ASSERT_TRUE(Save(Doc(1, "b")));  // one snapshot of revision 1
  ASSERT_EQ(Revision(), 2);
  ASSERT_EQ(Snapshots(), 1);

  const std::string stale = "云端画布已有更新，已停止覆盖；请保留本地草稿并加载最新版本";
  struct Case {
    std::string doc;
    Refusal want;
  } cases[] = {
      {Doc(0, "c"), {409, "conflict", stale}},
      {Doc(1, "c"), {409, "conflict", stale}},
      {Doc(3, "c"), {409, "conflict", stale}},
      {R"({"id":"z1","nodes":[]})",
       {428, "invalid_argument", "缺少画布版本，请保留本地草稿后重新加载画布"}},
      {R"({"id":"z1","revision":null})",
       {428, "invalid_argument", "缺少画布版本，请保留本地草稿后重新加载画布"}},
      {R"({"id":"z1","revision":"3"})", {400, "invalid_argument", "画布版本格式错误"}},
      {R"({"id":"z1","revision":1.5})", {400, "invalid_argument", "画布版本格式错误"}},
      {R"(not json)", {400, "invalid_argument", "画布版本格式错误"}},
      {R"({"id":"z1","revision":-1})", {400, "invalid_argument", "画布版本无效"}},
      {R"({"id":"z1","revision":9007199254740991})", {400, "invalid_argument", "画布版本无效"}},
      {Doc(2, "data:image/png;base64,AAAA"),
       {400, "invalid_argument", "画布数据包含内嵌媒体，请先上传到资源存储"}},
      {R"({"id":"z1","revision":2,"title":7})", {400, "invalid_argument", "画布数据格式错误"}},
      {Doc(2, "c", R"(,"folderId":"nowhere")"), {400, "invalid_argument", "画布文件夹不存在"}},
  };
  // Kept as text, so the comparison in the loop also catches a refused save that rewrote the row
  // without moving its revision.
  const std::string before = Stored();
  for (const auto& c : cases) {
    // Ten minutes take the save past the five-minute snapshot rule. An unchanged snapshot count
    // therefore comes from the refusal and not from the rule holding a capture back.
    clock_.Advance(minutes(10));
    auto r = Save(c.doc);
    ASSERT_FALSE(r) << c.doc;
    Refusal got = RefusalOf(r.error());
    EXPECT_EQ(got.status, c.want.status) << c.doc;
    EXPECT_EQ(got.reason, c.want.reason) << c.doc;
    EXPECT_EQ(got.message, c.want.message) << c.doc;
    EXPECT_EQ(Revision(), 2) << c.doc;
    EXPECT_EQ(Snapshots(), 1) << c.doc;
    EXPECT_EQ(Stored(), before) << c.doc;
  }
  // Two saves succeeded above, so two activities are counted; the refused ones add nothing.
  EXPECT_EQ(activity_["zadavu"], 2);
}

// Follows one document through its two forms: the text kept in the row and the text handed back to
// a reader. It then checks which members a later save may change.
TEST_F(ServiceTest, StoredFormAndRowForm) {
  // Each member here tests one rule of the stored form. The +08:00 creation time becomes UTC with
  // its half second kept, the client's update time gives way to the clock, `nodes` that is no
  // array becomes an empty one, and the sent viewport is replaced by the default. Unknown members
  // stay digit for digit: the 30-digit integer and `1.0` would both change if they passed through
  // a double.
  const std::string doc =
      R"({"id":" z1 ","revision":0,"title":" T ","remoteContentHash":"h","viewport":{"x":50,"y":20,"k":2},)"
      R"("createdAt":"2025-03-01T08:00:00.5+08:00","updatedAt":"1999-01-01T00:00:00Z",)"
      R"("nodes":{},"custom":{"big":123456789012345678901234567890,"f":1.0}})";
  ASSERT_TRUE(Save(doc));
  std::string stored = Stored();
  EXPECT_EQ(
      stored,
      R"({"connections":[],"createdAt":"2025-03-01T00:00:00.5Z","custom":{"big":123456789012345678901234567890,"f":1.0},)"
      R"("id":" z1 ","nodes":[],"title":" T ","updatedAt":"2026-01-01T00:00:00Z","viewport":{"x":0,"y":0,"k":1}})");
  // Reading back trims the id and title and adds the revision, none of which the stored text
  // shows. The lookup by "z1" works although the document was sent with " z1 ".
  auto row = svc_.UserZadavuProject("u1", "z1");
  ASSERT_TRUE(row);
  auto v = boost::json::parse(*row).as_object();
  EXPECT_EQ(v.at("id"), "z1");
  EXPECT_EQ(v.at("title"), "T");
  EXPECT_EQ(v.at("revision"), 1);
  EXPECT_EQ(v.at("createdAt"), "2025-03-01T00:00:00.5Z");
  EXPECT_FALSE(v.contains("remoteContentHash"));

  // A later save keeps the stored viewport and creation time.
  clock_.Advance(minutes(1));
  ASSERT_TRUE(Save(
      R"({"id":"z1","revision":1,"viewport":{"x":9,"y":9,"k":9},"createdAt":"2020-01-01T00:00:00Z"})"));
  // Values in this map are raw JSON text, which is why the expected strings below include their
  // own quotes.
  auto members = ParseRawObject(Stored());
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)["viewport"], R"({"x":0,"y":0,"k":1})");
  EXPECT_EQ((*members)["createdAt"], R"("2025-03-01T00:00:00.5Z")");
  EXPECT_EQ((*members)["updatedAt"], R"("2026-01-01T00:01:00Z")");

  // No id: a new 32-character id.
  auto fresh = Save(R"({"revision":0})");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id.size(), 32u);
  auto summaries = svc_.UserZadavuProjectSummaries("u1");
  ASSERT_TRUE(summaries);
  EXPECT_EQ(summaries->size(), 2u);
  // An unknown user gets an empty list, not an error, so the result can be dereferenced directly.
  EXPECT_TRUE(svc_.UserZadavuProjectSummaries("nobody")->empty());
}

// The timeline in minutes: created at 0, first capture at 1, a save at 5 that captures nothing,
// and a second capture at 7. The time is measured from the last capture, not the last save: at 7
// the last save is 2 minutes old, but the last capture is 6.
TEST_F(ServiceTest, HistoryFollowsTheFiveMinuteRule) {
  ASSERT_TRUE(Save(Doc(0, "a")));
  EXPECT_EQ(Snapshots(), 0);  // a new canvas keeps nothing
  clock_.Advance(minutes(1));
  ASSERT_TRUE(Save(Doc(1, "b")));
  EXPECT_EQ(Snapshots(), 1);  // first capture: no snapshot yet
  clock_.Advance(minutes(4));
  ASSERT_TRUE(Save(Doc(2, "c")));
  EXPECT_EQ(Snapshots(), 1);  // within five minutes of the capture
  clock_.Advance(minutes(2));
  ASSERT_TRUE(Save(Doc(3, "d")));
  EXPECT_EQ(Snapshots(), 2);
  // A change of viewport, times or revision alone is no content change,
  // even for a merge.
  clock_.Advance(minutes(10));
  ASSERT_TRUE(Save(Doc(4, "d", R"(,"viewport":{"x":3},"updatedAt":"2020-01-01T00:00:00Z")")));
  EXPECT_EQ(Snapshots(), 2);
  // The first two arguments match an ordinary save; only the reason differs. With unchanged
  // content even this reason adds no snapshot, yet the save still counts and moves the revision
  // from 5 to 6.
  ASSERT_TRUE(svc_.UpsertUserCanvasProjectWithReason("u1", Doc(5, "d"), kReasonBeforeMerge));
  EXPECT_EQ(Snapshots(), 2);
  // The id is trimmed before the lookup. Snapshots come newest first, and each is labelled with
  // the revision it preserves: the save from 3 to 4 stored the old document as 3.
  auto list = svc_.ZadavuHistory("u1", " z1 ");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->current_revision, 6);
  ASSERT_EQ(list->snapshots.size(), 2u);
  EXPECT_EQ(list->snapshots[0].revision, 3);
  EXPECT_EQ(list->snapshots[0].node_count, 1);
  // Another user's canvas gets the message for a canvas that does not exist or may not be
  // accessed, so the answer does not tell the two apart.
  EXPECT_EQ(RefusalOf(svc_.ZadavuHistory("u2", "z1").error()).message, "画布不存在或无权访问");
  EXPECT_EQ(RefusalOf(svc_.ZadavuHistorySnapshot("u1", "z1", "none").error()).message,
            "历史版本不存在或已过期，请刷新历史列表");
}

// A save keeps the previous document's row form as its snapshot, byte for
// byte, and stores and returns its own; both are written from one reading
// of each document. Each pair saves a canvas of its own, through the text
// and through the decoded document.
TEST_F(ServiceTest, SnapshotIsThePreviousRowFormAndTheSaveItsOwn) {
  struct Case {
    // The `doc` helper below puts the id and revision in front of these bodies, so they begin with
    // a member and no brace.
    std::string first, second;  // without "id" and "revision"
    // Whether the second save changes content and so must leave a snapshot. The last case is
    // false: it differs only in spacing, viewport and `remoteContentHash`, none of which counts as
    // content.
    bool captured;
  };
  const Case cases[] = {
      {R"("nodes":[{"id":"n1"},{"id":"n2"}],"connections":[{"a":"n1"}])",
       R"("nodes":[{"id":"n1"}])", true},
      {R"("title" : "T",  "nodes" : [ {"id" : "n1", "s":"a  b"} ] ,)"
       "\n"
       R"("k\"ey":"\u00e9\/","viewport":{"x":7})",
       R"("title":"T","nodes":[{"id":"n1","s":"a  b"}],"k\"ey":"\u00e9\/x")", true},
      {R"("nodes":{"not":"a list"},"keep":[1,2,3],"keep":"last")",
       R"("nodes":[],"keep":"last","more":null)", true},
      {R"("nodes":[{"id":"n1"}],"viewport":{"x":1})",
       R"("nodes":[ {"id":"n1"} ],"viewport":{"x":2},"remoteContentHash":"h")", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool decoded : {false, true}) {
      // Ids run c0, c1 for the first case, c2, c3 for the second, and so on, with the text road
      // first. The check after the loops depends on this numbering.
      const std::string id = "c" + std::to_string(n++);
      auto doc = [&](int64_t revision, const std::string& body) {
        return fmt::format(R"({{"id":"{}","revision":{},{}}})", id, revision, body);
      };
      clock_.Advance(minutes(10));
      // The returned document must equal what a separate read gives, byte for byte. A caller can
      // then use the answer of a save without reading the canvas again.
      auto first = svc_.UpsertUserZadavuProjectAndPayloadWithCapture("u1", doc(0, c.first),
                                                                     kReasonAutomatic, true);
      ASSERT_TRUE(first) << first.error().Text();
      auto before = svc_.UserZadavuProject("u1", id);
      ASSERT_TRUE(before);
      EXPECT_EQ(first->document, *before) << id;

      clock_.Advance(minutes(10));
      // A Result needs some value before the branches assign it. Starting as a failure means a
      // branch that forgot to assign would be caught by the assertion below.
      Result<SaveOutcome> second = Fail(kErrNotObject);
      if (decoded) {
        auto parsed = ParseJsonObject(doc(1, c.second));
        ASSERT_TRUE(parsed);
        second = svc_.SaveDecodedCanvasDocument("u1", *parsed, kReasonAutomatic, true);
      } else {
        second = svc_.UpsertUserZadavuProjectAndPayloadWithCapture("u1", doc(1, c.second),
                                                                   kReasonAutomatic, true);
      }
      ASSERT_TRUE(second) << id << ": " << second.error().Text();
      EXPECT_EQ(second->captured, c.captured) << id;
      auto after = svc_.UserZadavuProject("u1", id);
      ASSERT_TRUE(after);
      EXPECT_EQ(second->document, *after) << id;
      EXPECT_NE(*after, *before) << id;  // revision and times moved on

      auto history = svc_.ZadavuHistory("u1", id);
      ASSERT_TRUE(history);
      // Each canvas is new and saved twice, and creating one keeps nothing, so its history holds
      // one snapshot at most.
      ASSERT_EQ(history->snapshots.size(), c.captured ? 1u : 0u) << id;
      if (!c.captured) continue;
      auto snapshot = svc_.ZadavuHistorySnapshot("u1", id, history->snapshots[0].id);
      ASSERT_TRUE(snapshot);
      // The snapshot is compared with the text read before the second save, so any reformatting,
      // reordering or late revision number in it would show. The byte count must describe that
      // same text.
      EXPECT_EQ(snapshot->payload_json, *before) << id;
      EXPECT_EQ(snapshot->payload_bytes, static_cast<int>(before->size())) << id;
      EXPECT_EQ(snapshot->revision, 1) << id;
      auto members = ParseRawObject(*before);
      ASSERT_TRUE(members);
      // The counts are taken from the row form, in which `nodes` has already been made an array.
      // In the third case the object sent as `nodes` therefore counts as 0 nodes.
      EXPECT_EQ(snapshot->node_count, RawArrayLength((*members)["nodes"])) << id;
      EXPECT_EQ(snapshot->connection_count, RawArrayLength((*members)["connections"])) << id;
    }
  }
  // The stored form of one of them, in full: the new members, the stored
  // viewport and creation time, and the server's save time.
  auto stored = repository::ZadavuProjectForUser(repo_, "u1", "c2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->payload_json,
            R"({"connections":[],"createdAt":"2026-01-01T00:50:00Z","id":"c2",)"
            R"("k\"ey":"\u00e9\/x","nodes":[{"id":"n1","s":"a  b"}],"title":"T",)"
            R"("updatedAt":"2026-01-01T01:00:00Z","viewport":{"x":0,"y":0,"k":1}})");
}

// Saves of one canvas growing and shrinking by megabytes, each stored and
// answered exactly as written: nothing of a longer document saved before
// shows in a shorter one saved after it, nor counts against its size.
TEST_F(ServiceTest, LongAndShortSavesInTurnStoreEachDocumentWhole) {
  // The document limit is cached outside the fixture and would leak into later tests. This guard
  // notes the value when it is built and puts it back when the test ends, also when an assertion
  // returns early.
  struct Restore {
    ~Restore() { (void)UpdateDocumentLimitMB(nullptr, "", saved); }
    int64_t saved = CachedDocumentLimitMB();
  } restore;
  // At 1 MB, one 900000-byte prompt fits but 900000 and 600000 together do not. If bytes of the
  // previous document counted towards the next, the second step would be refused.
  ASSERT_TRUE(svc_.UpdateZadavuDocumentLimitMB(1));
  const struct Step {
    size_t prompt;
    // Chooses the road: true hands over an already parsed document, false the text. The steps
    // switch between the two so that a change of road also falls between a long and a short
    // document.
    bool decoded;
  } steps[] = {{900000, true}, {600000, true}, {20, true},     {900000, false},
               {30, false},    {700000, true}, {700001, true}, {10, true}};
  int64_t revision = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{} bytes, decoded {}", step.prompt, step.decoded));
    clock_.Advance(minutes(1));
    // The letter changes with the revision, 'a' for the first save and 'b' for the next, so bytes
    // left over from an earlier document would stand out in the comparison.
    const std::string prompt(step.prompt, static_cast<char>('a' + revision % 26));
    const std::string doc = fmt::format(
        R"({{"id":"z1","title":"T","revision":{},"nodes":[{{"id":"n1","type":"text",)"
        R"("position":{{"x":1,"y":2}},"metadata":{{"prompt":"{}"}}}}],"connections":[]}})",
        revision, prompt);
    Result<SaveOutcome> saved = Fail(kErrNotObject);
    if (step.decoded) {
      auto parsed = ParseJsonObject(doc);
      ASSERT_TRUE(parsed);
      saved = svc_.SaveDecodedCanvasDocument("u1", *parsed, kReasonAutomatic, true);
    } else {
      saved = svc_.UpsertUserZadavuProjectAndPayloadWithCapture("u1", doc, kReasonAutomatic, true);
    }
    ASSERT_TRUE(saved) << saved.error().Text();
    ++revision;
    // Compares the whole row, not just its length. The creation time stays at 00:01, the minute of
    // the first save, while the update time follows the clock.
    EXPECT_EQ(
        Stored(),
        fmt::format(R"({{"connections":[],"createdAt":"2026-01-01T00:01:00Z",)"
                    R"("id":"z1","nodes":[{{"id":"n1","type":"text",)"
                    R"("position":{{"x":1,"y":2}},"metadata":{{"prompt":"{}"}}}}],"title":"T",)"
                    R"("updatedAt":"{}","viewport":{{"x":0,"y":0,"k":1}}}})",
                    prompt, FormatRfc3339Seconds(clock_.Now())));
    auto row = svc_.UserZadavuProject("u1", "z1");
    ASSERT_TRUE(row);
    EXPECT_EQ(saved->document, *row);
    EXPECT_EQ(Revision(), revision);
  }
}

// Eight threads save on top of revision 1 at once. The winner makes it revision 2, and the other
// seven must then see a conflict instead of overwriting it.
TEST_F(ServiceTest, RacingSavesAtOneRevision) {
  ASSERT_TRUE(Save(Doc(0, "a")));
  clock_.Advance(minutes(10));
  std::atomic<int> wins{0}, conflicts{0};
  {
    // The threads join when this vector is destroyed at the end of the block, so the counters are
    // final before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // `i` is copied because the loop changes it while the threads run. Everything else is shared
      // by reference and outlives the join.
      threads.emplace_back([&, i] {
        auto r = Save(Doc(1, "t" + std::to_string(i)));
        if (r) {
          ++wins;
        } else if (RefusalOf(r.error()).status == 409) {
          ++conflicts;
        }
      });
    }
  }
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
  EXPECT_EQ(Revision(), 2);
  // Losing saves must not leave further snapshots of revision 1 behind.
  EXPECT_LE(Count("SELECT COUNT(*) FROM zadavu_snapshots WHERE revision = 1"), 1);
}

// Builds nine revisions, restores the fifth and checks that the restore is a new save on top of
// the ninth, not a step back in numbering.
TEST_F(ServiceTest, RestoreOntoANewerRevision) {
  // The folder has to exist first, because a save that names an unknown folder is refused.
  model::ZadavuLibraryFolder folder;
  folder.id = "f1";
  folder.user_id = "u1";
  folder.name = "F";
  ASSERT_TRUE(repository::UpsertZadavuLibraryFolder(repo_, folder));
  ASSERT_TRUE(Save(Doc(0, "v1", R"(,"projectId":"p1")")));
  // The pass with `rev` = 4 saves on top of revision 4 and so creates revision 5 with content
  // "v5". Steps of six minutes exceed the five-minute rule, so each pass keeps its predecessor and
  // a snapshot of revision 5 is there to restore.
  for (int64_t rev = 1; rev < 9; ++rev) {
    clock_.Advance(minutes(6));
    // The title here is a second `title` member after the "Board" that Doc writes. The later one
    // counts, as the restored title "Five" shows.
    std::string title = std::string(R"(,"projectId":"p1")") +
                        (rev == 4 ? R"(,"folderId":"f1","title":"Five")" : "");
    ASSERT_TRUE(Save(Doc(rev, "v" + std::to_string(rev + 1), title)));
  }
  ASSERT_EQ(Revision(), 9);
  auto list = svc_.ZadavuHistory("u1", "z1");
  ASSERT_TRUE(list);
  std::string five;
  for (const auto& s : list->snapshots) {
    if (s.revision == 5) five = s.id;
  }
  ASSERT_FALSE(five.empty());
  const int64_t snapshots = Snapshots();

  // A restore follows the same revision rules as a save: no base gives 428, an outdated base of 8
  // gives 409, and neither may write a row or a snapshot.
  auto missing = svc_.RestoreZadavuHistory("u1", "z1", five, std::nullopt);
  EXPECT_EQ(RefusalOf(missing.error()).status, 428);
  EXPECT_EQ(RefusalOf(missing.error()).message, "请先刷新画布版本再恢复");
  auto stale = svc_.RestoreZadavuHistory("u1", "z1", five, 8);
  EXPECT_EQ(RefusalOf(stale.error()).status, 409);
  EXPECT_EQ(Revision(), 9);
  EXPECT_EQ(Snapshots(), snapshots);

  // Restored at once: the time rule does not hold a restore back.
  auto restored = svc_.RestoreZadavuHistory("u1", "z1", five, 9);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->revision, 10);
  EXPECT_EQ(restored->title, "Five");
  auto doc = boost::json::parse(*svc_.UserZadavuProject("u1", "z1")).as_object();
  // Revisions 6 to 9 were saved without a folder, so "f1" can only have come from the snapshot.
  EXPECT_EQ(doc.at("folderId"), "f1");
  EXPECT_EQ(doc.at("projectId"), "p1");
  EXPECT_EQ(doc.at("nodes").as_array()[0].at("metadata").at("content"), "v5");
  // Asks for the newest snapshot alone. The document replaced by the restore, revision 9, was kept
  // first, so the restore can itself be undone.
  auto before = repository::ZadavuSnapshots(repo_, "u1", "z1", 1);
  ASSERT_TRUE(before && !before->empty());
  EXPECT_EQ((*before)[0].revision, 9);
  EXPECT_EQ((*before)[0].reason, "before_restore");
}

// A snapshot may name a folder deleted since it was taken. The content still comes back, but the
// canvas stays in the folder it is in now.
TEST_F(ServiceTest, RestoreIntoTheCurrentFolderWhenTheSnapshotsIsGone) {
  for (const char* id : {"old", "now"}) {
    model::ZadavuLibraryFolder folder;
    folder.id = id;
    folder.user_id = "u1";
    folder.name = id;
    ASSERT_TRUE(repository::UpsertZadavuLibraryFolder(repo_, folder));
  }
  ASSERT_TRUE(Save(Doc(0, "a", R"(,"folderId":"old")")));
  // No clock advance is needed here: the first capture of a canvas does not wait for the five
  // minutes.
  ASSERT_TRUE(Save(Doc(1, "b", R"(,"folderId":"now")")));
  ASSERT_TRUE(repository::TombstoneZadavuLibraryFolder(repo_, "u1", "old", clock_.Now()));
  auto list = svc_.ZadavuHistory("u1", "z1");
  ASSERT_TRUE(list && list->snapshots.size() == 1);
  auto restored = svc_.RestoreZadavuHistory("u1", "z1", list->snapshots[0].id, 2);
  ASSERT_TRUE(restored) << restored.error().Text();
  auto doc = boost::json::parse(*svc_.UserZadavuProject("u1", "z1")).as_object();
  // Only the folder falls back to the current one. The node content is "a", from the snapshot.
  EXPECT_EQ(doc.at("folderId"), "now");
  EXPECT_EQ(doc.at("nodes").as_array()[0].at("metadata").at("content"), "a");
}

// Covers the document size limit in its three uses: the largest request body, the structured-data
// quota and the size check of a save.
TEST_F(ServiceTest, DocumentLimit) {
  // The limit cached outside the fixture changes many times below, and the first check expects 64,
  // so the old value has to be restored afterwards.
  struct Restore {
    ~Restore() { (void)UpdateDocumentLimitMB(nullptr, "", saved); }
    int64_t saved = CachedDocumentLimitMB();
  } restore;
  EXPECT_EQ(svc_.ZadavuDocumentLimitMB(), 64);
  // The body allowance is the limit plus 4 MiB: 64 + 4 = 68 MiB, or 71303168 bytes. Limits below
  // 64 are treated as 64, so 10 also gives 68. A limit of 0 is treated as 512, which gives 516
  // MiB, so the request body stays bounded even then.
  EXPECT_EQ(svc_.RequestMaxBodyBytes(), 71303168);
  // A blank user name is recorded as "owner".
  auto zero = svc_.UpdateZadavuDocumentLimitMBBy(" ", 0);
  ASSERT_TRUE(zero);
  auto row = repository::SystemSetting(repo_, kDocumentLimitKey);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value_json, "0");
  EXPECT_EQ(row->updated_by, "owner");
  EXPECT_EQ(svc_.RequestMaxBodyBytes(), 541065216);
  ASSERT_TRUE(svc_.UpdateZadavuDocumentLimitMBBy("admin", 100));
  EXPECT_EQ(svc_.RequestMaxBodyBytes(), 109051904);
  EXPECT_EQ(RequestMaxBodyBytesFor(10), 71303168);
  EXPECT_EQ(RequestMaxBodyBytesFor(512), 541065216);
  // One value past each end of the range 0 to 512. Both the stored setting and the cached value
  // must keep the 100 set before.
  for (int64_t bad : {513, -1}) {
    auto r = svc_.UpdateZadavuDocumentLimitMBBy("owner", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()).status, 400);
    EXPECT_EQ(RefusalOf(r.error()).message, "单画布容量上限必须是 0-512 MB 的整数（0 表示不限制）");
    EXPECT_EQ(repository::SystemSetting(repo_, kDocumentLimitKey)->value_json, "100");
    EXPECT_EQ(CachedDocumentLimitMB(), 100);
  }
  // A hand-edited bad value is ignored.
  Exec("UPDATE system_settings SET value_json = 'abc' WHERE key = ?", {kDocumentLimitKey});
  // The stored text no longer parses as a number, so the last good value, 100, is still returned.
  EXPECT_EQ(svc_.ZadavuDocumentLimitMB(), 100);

  // The quota policy is raised for the stored limit.
  platform::RuntimeResourcePolicy p;
  struct Case {
    const char* setting;
    int64_t quota, want;
  } cases[] = {
      {"128", 100, 192}, {"0", 100, 576}, {"32", 100, 100}, {"128", 1000, 1000}, {"0", 1000, 1000}};
  for (const auto& c : cases) {
    Exec("UPDATE system_settings SET value_json = ? WHERE key = ?", {c.setting, kDocumentLimitKey});
    p.structured_data_mb = c.quota;
    EXPECT_EQ(ApplyDocumentLimitToPolicy(&repo_, p).structured_data_mb, c.want) << c.setting;
  }

  // The size check uses the limit: 1 MiB passes, one byte more does not.
  ASSERT_TRUE(svc_.UpdateZadavuDocumentLimitMB(1));
  std::string head = R"({"revision":0,"id":"big","pad":")";
  std::string tail = R"("})";
  // The padding is whatever remains of 1048576 bytes after head and tail, so the whole document,
  // not just its text, is exactly at the limit.
  std::string fits = head + std::string(1048576 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 1048576u);
  EXPECT_TRUE(Save(fits));
  // Here the padding alone fills the limit, and the 35 bytes of JSON around it put the document
  // over.
  std::string over = R"({"revision":0,"id":"big2","pad":")" + std::string(1048576, 'x') + tail;
  auto refused = Save(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusalOf(refused.error()).message, "画布数据超过 1MB，请先把媒体文件保存到资源存储");
}

TEST_F(ServiceTest, QuotaAndUnwiredPorts) {
  // Takes effect at once, because the policy callback reads this field on each call.
  canvas_count_limit_ = 1;
  ASSERT_TRUE(Save(Doc(0, "a")));
  auto second = Save(R"({"id":"z2","revision":0})");
  ASSERT_FALSE(second);
  EXPECT_EQ(RefusalOf(second.error()).status, 403);
  EXPECT_EQ(RefusalOf(second.error()).message, "账号画布数量已达到 1 个上限");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects"), 1);
  // Saving the existing canvas adds no item.
  ASSERT_TRUE(Save(Doc(1, "b")));

  // A host with a policy but no quota checker. The save is refused with 500 instead of going
  // through unchecked.
  HostConfig no_quota;
  no_quota.repo = repo_;
  no_quota.resource_policy =
      [](const repository::Repository&) -> Result<platform::RuntimeResourcePolicy> {
    return platform::RuntimeResourcePolicy{};
  };
  auto unwired = Service::New(repo_, ConfigHost(no_quota), AssetLibraryChecks());
  // The document carries revision 2, the stored one, so the refusals here and below come from the
  // wiring and not from a conflict.
  auto r = unwired.UpsertUserZadavuProject("u1", Doc(2, "c"));
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()).status, 500);
  auto no_assets = Service::New(repo_);
  auto r2 = no_assets.UpsertUserZadavuProject("u1", Doc(2, "c"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(RefusalOf(r2.error()).message, "素材库暂不可用，请稍后重试");
  EXPECT_EQ(Revision(), 2);
}

// Needs no store: an empty configuration is enough to show that the host itself answers with the
// shared error. The next test shows the error the service gives its callers in the same situation.
TEST(ConfigHostTest, AssetDeletionWithoutADeleterIsTheSharedNotBuilt) {
  Status refused = ConfigHost(HostConfig{})->DeleteUserAssetWithResources("u1", "a1", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNotBuilt));
}

// Without a deleter the call fails with 503 and the asset stays readable. With one, the service
// passes the request on to it.
TEST_F(ServiceTest, AssetDeletionWithoutADeleterFailsAndKeepsTheAsset) {
  constexpr char kAsset[] =
      R"({"id":"a1","kind":"text","category":"role","title":"Hero","coverUrl":"","tags":[],"data":{"content":"x"}})";
  ASSERT_TRUE(svc_.UpsertUserAsset("u1", kAsset));
  Status refused = svc_.DeleteUserAsset("u1", "a1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrAssetDeletionNotAvailable));
  Refusal why = RefusalOf(refused.error());
  EXPECT_EQ(why.status, 503);
  EXPECT_EQ(why.reason, "not_available");
  EXPECT_EQ(why.message, "素材删除暂不可用：当前版本尚未接入");
  EXPECT_TRUE(svc_.UserAsset("u1", "a1"));

  // A configured deleter gets the call as asked.
  HostConfig config;
  config.repo = repo_;
  // Declared before the service that will call the deleter, because the lambda writes to it by
  // reference.
  std::vector<std::string> calls;
  config.delete_user_asset_with_resource = [&](std::string_view user, std::string_view id,
                                               const std::vector<std::string>& expected) {
    calls.push_back(std::string(user) + "/" + std::string(id) + "/" +
                    std::to_string(expected.size()));
    return Ok();
  };
  auto wired = Service::New(repo_, ConfigHost(std::move(config)), AssetLibraryChecks());
  ASSERT_TRUE(wired.DeleteUserAsset("u1", "a1", {"ready"}));
  // User, asset id and the number of expected entries, here the single "ready".
  EXPECT_EQ(calls, (std::vector<std::string>{"u1/a1/1"}));
}

TEST_F(ServiceTest, ListsAndDelete) {
  ASSERT_TRUE(Save(Doc(0, "a")));
  // Written by SQL to get a row whose payload is only spaces. The list below skips it, so one bad
  // row neither fails the listing nor appears in it.
  Exec(
      "INSERT INTO zadavu_projects (id, user_id, payload_json, revision, created_at, updated_at) "
      "VALUES ('blank', 'u1', '  ', 1, '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
  auto all = svc_.UserZadavuProjects("u1");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(*svc_.UserZadavuProjectRevision("u1", "z1"), 1);
  ASSERT_TRUE(svc_.DeleteUserZadavuProject("u1", "z1"));
  // Deleting again succeeds as well, so a client may repeat a delete whose answer it lost.
  ASSERT_TRUE(svc_.DeleteUserZadavuProject("u1", "z1"));
  EXPECT_TRUE(svc_.UserZadavuProject("u1", "z1").error().Is(repository::kErrNotFound));
}

}  // namespace
}  // namespace zolvex::canvas

namespace zolvex::canvas {
namespace {

// An empty path id asks for a new folder with a generated id; a given one creates or updates that
// folder. The creation time is fixed by the first write, and the 2020 time sent with the update is
// ignored.
TEST_F(ServiceTest, FolderUpsertRules) {
  auto fresh = svc_.UpsertUserZadavuFolder("u1", "", "{}");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->id.size(), 32u);
  EXPECT_EQ(fresh->name, "未命名文件夹");

  auto made = svc_.UpsertUserZadavuFolder(
      "u1", "f1",
      R"({"name":" A ","createdAt":"2025-03-01T08:00:00.5+08:00","coverResourceId":"  "})");
  ASSERT_TRUE(made);
  EXPECT_EQ(FormatRfc3339(made->created_at), "2025-03-01T00:00:00.5Z");
  clock_.Advance(minutes(1));
  auto again = svc_.UpsertUserZadavuFolder(
      "u1", "f1", R"({"id":"f1","name":"B","createdAt":"2020-01-01T00:00:00Z"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->created_at, made->created_at);
  EXPECT_EQ(again->name, "B");

  // The limit counts characters, not bytes: 80 of these take 240 bytes in UTF-8 and are accepted,
  // and 81 are refused.
  std::string name80, name81;
  for (int i = 0; i < 80; ++i) name80 += "夹";
  name81 = name80 + "夹";
  EXPECT_TRUE(svc_.UpsertUserZadavuFolder("u1", "f2", R"({"name":")" + name80 + "\"}"));
  struct Case {
    std::string path, body;
    Refusal want;
  } cases[] = {
      {"f3", "[1]", {400, "invalid_argument", "文件夹数据格式错误"}},
      {"f3", R"({"name":7})", {400, "invalid_argument", "文件夹数据格式错误"}},
      {std::string(81, 'x'), "{}", {400, "invalid_argument", "文件夹 ID 无效"}},
      {"f3", R"({"id":"other"})", {400, "invalid_argument", "文件夹 ID 与请求路径不一致"}},
      {"f3", R"({"id":"  "})", {400, "invalid_argument", "文件夹 ID 与请求路径不一致"}},
      {"f3", R"({"name":")" + name81 + "\"}", {400, "invalid_argument", "文件夹名称过长"}},
      {"f3", R"({"coverResourceId":"nope"})", {400, "invalid_argument", "封面资源不存在"}},
  };
  for (const auto& c : cases) {
    auto r = svc_.UpsertUserZadavuFolder("u1", c.path, c.body);
    ASSERT_FALSE(r) << c.body;
    Refusal got = RefusalOf(r.error());
    EXPECT_EQ(got.status, c.want.status) << c.body;
    EXPECT_EQ(got.message, c.want.message) << c.body;
  }
  // Looks among deleted folders too, so a refused write must not have left even a tombstone.
  EXPECT_FALSE(repository::ZadavuLibraryFolderIncludingDeleted(repo_, "u1", "f3"));
}

// Deleting a folder keeps its canvases: they move out of it. The folder's id, however, can never
// be used again.
TEST_F(ServiceTest, FolderDeleteMovesCanvasesOutAndIsFinal) {
  ASSERT_TRUE(svc_.UpsertUserZadavuFolder("u1", "f1", R"({"name":"F"})"));
  for (const char* id : {"c1", "c2", "c3"}) {
    ASSERT_TRUE(Save(fmt::format(R"({{"id":"{}","revision":0,"folderId":"f1"}})", id)));
  }
  clock_.Advance(minutes(1));
  ASSERT_TRUE(svc_.DeleteUserZadavuFolder("u1", " f1 "));
  for (const char* id : {"c1", "c2", "c3"}) {
    auto doc = boost::json::parse(*svc_.UserZadavuProject("u1", id)).as_object();
    // The move is a real write: the folder becomes an empty string, the revision goes from 1 to 2
    // and the update time follows. A client still holding revision 1 will get a conflict on its
    // next save.
    EXPECT_EQ(doc.at("folderId"), "") << id;
    EXPECT_EQ(doc.at("revision"), 2) << id;
    EXPECT_EQ(doc.at("updatedAt"), "2026-01-01T00:01:00Z") << id;
  }
  // Repeating the delete succeeds because the folder is known as deleted. An id that never existed
  // is refused below, and so is a blank one.
  ASSERT_TRUE(svc_.DeleteUserZadavuFolder("u1", "f1"));
  EXPECT_TRUE(svc_.UserZadavuFolders("u1")->empty());
  auto again = svc_.UpsertUserZadavuFolder("u1", "f1", R"({"name":"F"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(RefusalOf(again.error()).status, 409);
  EXPECT_EQ(RefusalOf(again.error()).reason, "failed_precondition");
  EXPECT_EQ(RefusalOf(again.error()).message, "文件夹已删除，不能重新导入");
  EXPECT_EQ(RefusalOf(svc_.DeleteUserZadavuFolder("u1", "none").error()).message, "文件夹不存在");
  EXPECT_EQ(RefusalOf(svc_.DeleteUserZadavuFolder("u1", " ").error()).message, "文件夹 ID 无效");
}

TEST_F(ServiceTest, FolderDeleteRollsBackOnAConcurrentSave) {
  ASSERT_TRUE(svc_.UpsertUserZadavuFolder("u1", "f1", R"({"name":"F"})"));
  ASSERT_TRUE(Save(R"({"id":"c1","revision":0,"folderId":"f1"})"));
  ASSERT_TRUE(Save(R"({"id":"c2","revision":0,"folderId":"f1"})"));
  // Another writer moves c2 on between the list and the write: simulated
  // by a row whose revision no longer matches what the delete will read.
  Exec(
      "CREATE TRIGGER bump AFTER UPDATE OF library_folder_id ON zadavu_projects "
      "WHEN NEW.id = 'c1' BEGIN UPDATE zadavu_projects SET revision = revision + 5 "
      "WHERE id = 'c2'; END");
  auto r = svc_.DeleteUserZadavuFolder("u1", "f1");
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()).status, 409);
  Exec("DROP TRIGGER bump");
  // c1 had already been moved when the clash appeared. Finding both canvases in the folder, c1 at
  // revision 1 and the folder still listed shows that the delete undoes everything or nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE library_folder_id = 'f1'"), 2);
  EXPECT_EQ(Count("SELECT revision FROM zadavu_projects WHERE id = 'c1'"), 1);
  EXPECT_EQ(svc_.UserZadavuFolders("u1")->size(), 1u);
}

}  // namespace
}  // namespace zolvex::canvas

namespace zolvex::canvas {
namespace {

// Adds what drawings depend on: the canvas "z1" that holds them and two image resources named
// after their status, one usable and one not yet ready.
class DrawingTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(Save(R"({"id":"z1","revision":0})"));
    for (auto [id, status] : {std::pair{"ready", "ready"}, std::pair{"pending", "pending"}}) {
      model::Resource r;
      r.id = id;
      r.user_id = "u1";
      r.kind = "image";
      r.status = status;
      r.endpoint = "e";
      r.bucket = "b";
      r.object_key = std::string("obj-") + id;
      ASSERT_TRUE(Create(repo_, r));
    }
  }
  // The id from the path comes second and defaults to "d1"; a drawing id inside the body must
  // agree with it.
  Result<std::string> Put(std::string_view body, std::string_view id = "d1") {
    return svc_.UpsertUserZadavuDrawing("u1", "z1", id, body);
  }
};

// Takes one drawing through creation, a repeated write, a table of refusals, two updates and
// deletion. As with canvases, the body names the revision it is based on.
TEST_F(DrawingTest, WritesRetriesAndRefusals) {
  // The page count of 7 is not taken over: the answer below says 1. The engine is not sent at all
  // and is filled in.
  const std::string first =
      R"({"revision":0,"snapshot":{"elements":[1.0]},"shapeCount":1,"pageCount":7,"previewResourceId":"ready"})";
  auto made = Put(first);
  ASSERT_TRUE(made) << made.error().Text();
  auto doc = boost::json::parse(*made).as_object();
  EXPECT_EQ(doc.at("revision"), 1);
  EXPECT_EQ(doc.at("pageCount"), 1);
  EXPECT_EQ(doc.at("engine"), "excalidraw");
  // The same write again is a retry that already landed.
  auto retry = Put(first);
  ASSERT_TRUE(retry);
  EXPECT_EQ(boost::json::parse(*retry).at("revision"), 1);
  auto read = svc_.UserZadavuDrawing("u1", "z1", " d1 ");
  ASSERT_TRUE(read);
  // Searched as text because parsing would hide the difference between `1.0` and `1`; the snapshot
  // has to come back as it was sent.
  EXPECT_NE(read->find(R"("snapshot":{"elements":[1.0]})"), std::string::npos);

  const std::string stale = "画板已有更新，已停止覆盖；请保留本地草稿并加载最新版本";
  struct Case {
    std::string id, body;
    Refusal want;
  } cases[] = {
      {"d1", "[", {400, "invalid_argument", "画板数据格式错误"}},
      {" ", R"({"revision":1})", {400, "invalid_argument", "画板 ID 无效"}},
      {"d1",
       R"({"revision":1,"drawingId":"d2"})",
       {400, "invalid_argument", "画板 ID 与请求路径不一致"}},
      {"d1",
       R"({"snapshot":{}})",
       {428, "invalid_argument", "缺少画板版本，请保留本地草稿后重新加载"}},
      {"d1", R"({"revision":-1})", {400, "invalid_argument", "画板版本无效"}},
      {"d1", R"({"revision":1,"engine":"tldraw"})", {400, "invalid_argument", "画板引擎无效"}},
      {"d1",
       R"({"revision":1,"render":{"background":"black"}})",
       {400, "invalid_argument", "画板成品背景无效"}},
      {"d1",
       R"({"revision":1,"previewResourceId":"pending"})",
       {400, "invalid_argument", "画板预览资源尚未就绪"}},
      {"d1",
       R"({"revision":1,"render":{"resourceId":"nope"}})",
       {400, "invalid_argument", "画板成品资源不存在"}},
      {"d1", R"({"revision":0})", {409, "conflict", stale}},
      {"d1", R"({"revision":4})", {409, "conflict", stale}},
      {"d9", R"({"revision":3})", {409, "conflict", stale}},
  };
  for (const auto& c : cases) {
    auto r = Put(c.body, c.id);
    ASSERT_FALSE(r) << c.body;
    Refusal got = RefusalOf(r.error());
    EXPECT_EQ(got.status, c.want.status) << c.body;
    EXPECT_EQ(got.message, c.want.message) << c.body;
  }
  EXPECT_EQ(Count("SELECT revision FROM zadavu_drawings WHERE drawing_id = 'd1'"), 1);

  auto next = Put(
      R"({"revision":1,"render":{"resourceId":"ready","pageId":" p ","width":640,"background":"white"}})");
  ASSERT_TRUE(next) << next.error().Text();
  auto nd = boost::json::parse(*next).as_object();
  EXPECT_EQ(nd.at("revision"), 2);
  EXPECT_EQ(nd.at("render").at("pageId"), "p");
  // A write without a render keeps the stored one.
  auto kept = Put(R"({"revision":2})");
  // This body sends only a revision, so the width of 640 must come from the write before it.
  ASSERT_TRUE(kept);
  EXPECT_EQ(boost::json::parse(*kept).at("render").at("width"), 640);

  ASSERT_TRUE(svc_.DeleteUserZadavuDrawing("u1", "z1", "d1"));
  ASSERT_TRUE(svc_.DeleteUserZadavuDrawing("u1", "z1", "d1"));
  // Revision 0 would create a new drawing under an unused id. This id was deleted, so it is
  // refused for good, as with folders.
  auto again = Put(R"({"revision":0})");
  ASSERT_FALSE(again);
  EXPECT_EQ(RefusalOf(again.error()).reason, "failed_precondition");
  EXPECT_EQ(RefusalOf(again.error()).message, "画板已删除，不能重新导入");
  EXPECT_EQ(RefusalOf(svc_.DeleteUserZadavuDrawing("u1", "z1", "none").error()).message,
            "画板不存在");
  EXPECT_EQ(RefusalOf(svc_.UserZadavuDrawings("u1", "zz").error()).message, "画布不存在或无权访问");
  EXPECT_EQ(RefusalOf(svc_.UserZadavuDrawings("u1", " ").error()).message, "画布 ID 无效");
  EXPECT_TRUE(svc_.UserZadavuDrawings("u1", "z1")->empty());
}

// The library page keeps the cards it read; whichever road a canvas is
// written through, the next page shows the document as it was written.
TEST_F(ServiceTest, EveryWriteOfACanvasShowsOnTheNextLibraryPage) {
  // Fetches the first library page as text, or an empty string when it does not hold exactly one
  // canvas. EXPECT is used because ASSERT returns without a value and cannot stand in a lambda
  // that returns a string.
  auto card = [&]() -> std::string {
    auto page = svc_.UserZadavuProjectsPage("u1", 1, 10, "", "", "");
    EXPECT_TRUE(page) << page.error().Text();
    if (!page || page->projects.size() != 1) return "";
    // Read twice: the second read is served from what the first kept.
    const std::string once = CanvasLibraryPageSortedJson(*page);
    auto again = svc_.UserZadavuProjectsPage("u1", 1, 10, "", "", "");
    EXPECT_TRUE(again && CanvasLibraryPageSortedJson(*again) == once);
    return once;
  };
  // The revision in the text means two things below. Saves through the service carry the revision
  // they are based on, while the two direct repository writes carry the one they produce.
  auto image = [](int64_t revision, std::string_view key, std::string_view title) {
    return fmt::format(
        R"({{"id":"z1","title":"Board","revision":{},"nodes":[{{"id":"i1","type":"image",)"
        R"("title":"{}","metadata":{{"storageKey":"{}"}}}}]}})",
        revision, title, key);
  };
  // Looks for `title` directly before `type`, which relies on the page JSON having its members in
  // sorted order.
  auto shows = [](const std::string& text, std::string_view key, std::string_view title) {
    return text.find(fmt::format(R"("storageKey":"{}")", key)) != std::string::npos &&
           text.find(fmt::format(R"("title":"{}","type":"image")", title)) != std::string::npos;
  };

  ASSERT_TRUE(Save(image(0, "s3:one", "A")));
  EXPECT_TRUE(shows(card(), "s3:one", "A"));

  // The ordinary save.
  clock_.Advance(minutes(6));
  ASSERT_TRUE(Save(image(1, "s3:two", "A")));
  EXPECT_TRUE(shows(card(), "s3:two", "A"));

  // A node's fields edited on the server.
  ASSERT_TRUE(svc_.UpdateUserZadavuNodeFields("u1", "z1", "i1", R"({"title":"B"})", Revision()));
  EXPECT_TRUE(shows(card(), "s3:two", "B"));

  // The document patch.
  DocumentPatch patch;
  // The patch carries its base revision separately, since it sends changed nodes and not a whole
  // document.
  patch.base_revision = Revision();
  patch.upsert_nodes.push_back(json::object{{"id", "i1"},
                                            {"type", "image"},
                                            {"title", "C"},
                                            {"metadata", json::object{{"storageKey", "s3:two"}}}});
  ASSERT_TRUE(svc_.PatchUserZadavuDocument("u1", "z1", patch));
  const std::string patched = card();
  EXPECT_TRUE(shows(patched, "s3:two", "C")) << patched;

  // A restore of the first document.
  auto history = svc_.ZadavuHistory("u1", "z1");
  ASSERT_TRUE(history);
  std::string first;
  // Revision 1 was kept by the second save, so its snapshot still holds the "s3:one" image with
  // title "A".
  for (const auto& snapshot : history->snapshots) {
    if (snapshot.revision == 1) first = snapshot.id;
  }
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(svc_.RestoreZadavuHistory("u1", "z1", first, Revision()));
  EXPECT_TRUE(shows(card(), "s3:one", "A"));

  // The canvas deleted and made again under its id, at its first revision.
  ASSERT_TRUE(svc_.DeleteUserZadavuProject("u1", "z1"));
  EXPECT_EQ(card(), "");
  // Unlike a folder or drawing, a deleted canvas can be created again under its id. It is back at
  // revision 1, the number the "s3:one" document once had, so cards kept by id and revision alone
  // would show the wrong image.
  ASSERT_TRUE(Save(image(0, "s3:three", "D")));
  ASSERT_EQ(Revision(), 1);
  EXPECT_TRUE(shows(card(), "s3:three", "D"));

  // Taken into a project and out of it again, at one instant: the
  // revision alone tells the rows apart.
  model::Project project;
  project.id = "p1";
  project.user_id = "u1";
  project.name = "P";
  project.type = "short-drama";
  project.status = "active";
  project.revision = 1;
  project.created_at = project.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, project));
  model::ProjectUnit unit;
  unit.id = "ch1";
  unit.project_id = "p1";
  unit.kind = "chapter";
  unit.title = "One";
  unit.status = "draft";
  unit.created_at = unit.updated_at = clock_.Now();
  const std::vector<model::ProjectUnit> units{unit};
  ASSERT_TRUE(repository::ImportProjectUnitsActive(repo_, "u1", "p1", units));
  model::ZadavuUnitLink link{"l1", "p1", "z1", "ch1", "storyboard", clock_.Now()};
  // Writes past the service, straight to the repository, so the page cannot rely on being told
  // about a change. The base passed is 1 and the document already says 2. The clock stands still,
  // so the update times do not differ.
  ASSERT_TRUE(repository::LinkZadavuUnitAtomic(repo_, "u1", "p1", Revision(),
                                               image(2, "s3:linked", "E"), link, clock_.Now()));
  EXPECT_TRUE(shows(card(), "s3:linked", "E"));
  ASSERT_TRUE(repository::UnassignZadavuFromProjectActive(
      repo_, "u1", "p1", "z1", image(3, "s3:unlinked", "E"), clock_.Now(), Revision()));
  EXPECT_TRUE(shows(card(), "s3:unlinked", "E"));

  // A service bound to the same workspace sees the same.
  ASSERT_TRUE(Save(image(Revision(), "s3:four", "D")));
  // A second service over the same repository must read the current document too, and the first
  // must still agree with it afterwards.
  auto bound = svc_.WithRepository(repo_).UserZadavuProjectsPage("u1", 1, 10, "", "", "");
  ASSERT_TRUE(bound);
  EXPECT_TRUE(shows(CanvasLibraryPageSortedJson(*bound), "s3:four", "D"));
  EXPECT_TRUE(shows(card(), "s3:four", "D"));
}

}  // namespace
}  // namespace zolvex::canvas
