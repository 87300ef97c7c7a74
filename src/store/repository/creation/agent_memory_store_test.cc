/*
 * Exercises the lesson and settings operations against a store database, checking returned values
 * and the rows left behind. The fixture supplies lessons with few arguments and reads rows back
 * past the author and status filters. Tests advance the clock by hand where updated_at has to
 * differ, and refused writes are checked both for kErrNotFound and for unchanged data.
 */
#include "store/repository/creation/agent_memory_store.h"

#include <algorithm>

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::AgentLesson;
using model::AgentMemorySetting;

// Uses repo_, clock_ and Count from StoreTest. The defaults of NewLesson give an approved lesson
// without hits in category "edit", so a test spells out only what matters to it.
class AgentMemoryStoreTest : public StoreTest {
 protected:
  AgentLesson NewLesson(std::string id, std::string author, std::string status = "approved",
                        int64_t hits = 0, std::string category = "edit") {
    AgentLesson l;
    l.id = std::move(id);
    l.author_user_id = std::move(author);
    l.status = std::move(status);
    l.hits = hits;
    l.category = std::move(category);
    // Built from l.id because id has already been moved from. The topic follows the id, "t-old"
    // giving "t-old-topic", and the lookup tests rely on that.
    l.topic = l.id + "-topic";
    l.lesson = "lesson of " + l.id;
    return l;
  }
  // Takes a copy because the save needs a record it may modify. A failed assertion here leaves
  // only this helper, and the calling test goes on.
  void Add(AgentLesson l) { ASSERT_TRUE(SaveAgentLesson(repo_, l)); }
  // Adds n approved lessons of an author.
  void AddMany(const std::string& author, int n) {
    // Ids are the author followed by the index, unique within one author. Authors whose names
    // extend each other could clash: "u1" with 10 and "u11" with 0 both give "u110".
    for (int i = 0; i < n; ++i) Add(NewLesson(author + std::to_string(i), author));
  }
  // Sorts the ids so that comparisons ignore the order of the result; tests of the order collect
  // the ids themselves.
  static std::vector<std::string> IDs(const std::vector<AgentLesson>& lessons) {
    std::vector<std::string> out;
    for (const auto& l : lessons) out.push_back(l.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Looks up by id alone, whatever the author or status. A missing row fails the test but yields
  // an empty record, so the remaining checks still run.
  AgentLesson Stored(const std::string& id) {
    auto l = sqldb::Query<AgentLesson>().Where("id", id).First(repo_.conn());
    EXPECT_TRUE(l) << id;
    return l ? *l : AgentLesson{};
  }
};

TEST_F(AgentMemoryStoreTest, AgentReadsSeeOnlyTheAuthorsApprovedLessonsInOrder) {
  Add(NewLesson("low", "u1", "approved", 1));
  // Makes "tie-newer" later than "low"; both have 1 hit, so only updated_at can put it first.
  clock_.Advance(std::chrono::seconds(1));
  Add(NewLesson("high", "u1", "approved", 9));
  Add(NewLesson("tie-newer", "u1", "approved", 1, "cut"));
  // This lesson and the next two have more hits than any expected one, so a leak through the
  // status or author filter would show at the head of the list.
  Add(NewLesson("draft", "u1", "pending", 50));
  Add(NewLesson("other", "u2", "approved", 99));
  Add(NewLesson("anon", "", "approved", 99));

  // The padded author checks trimming, and the limit 0 falls back to 500.
  auto lessons = ApprovedAgentLessons(repo_, " u1 ", 0);
  ASSERT_TRUE(lessons);
  std::vector<std::string> order;
  for (const auto& l : *lessons) order.push_back(l.id);
  EXPECT_EQ(order, (std::vector<std::string>{"high", "tie-newer", "low"}));

  auto candidates = ApprovedAgentLessonCandidates(repo_, "u1", 2);
  ASSERT_TRUE(candidates);
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].id, "high");
  EXPECT_EQ((*candidates)[0].topic, "high-topic");

  auto counts = ApprovedAgentLessonCategoryCounts(repo_, "u1");
  ASSERT_TRUE(counts);
  // Collected in a map because the query promises no order of categories.
  std::map<std::string, int64_t> by_category;
  for (const auto& c : *counts) by_category[c.category] = c.count;
  EXPECT_EQ(by_category, (std::map<std::string, int64_t>{{"cut", 1}, {"edit", 2}}));

  auto cut = AgentLessonsByCategory(repo_, "u1", "cut", 10);
  ASSERT_TRUE(cut);
  EXPECT_EQ(IDs(*cut), (std::vector<std::string>{"tie-newer"}));

  // An empty author reads lessons whose author is empty, not everyone's.
  auto anonymous = ApprovedAgentLessons(repo_, "", 10);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(IDs(*anonymous), (std::vector<std::string>{"anon"}));
}

TEST_F(AgentMemoryStoreTest, LimitsFallBackOutsideTheirRange) {
  // One more than the largest limit, so a result of 500 shows that the limit was applied.
  AddMany("u1", 501);
  for (int i = 0; i < 100; ++i) Add(NewLesson("d" + std::to_string(i), "u1", "draft"));
  struct Case {
    int limit;
    size_t agent;  // ApprovedAgentLessons
    size_t owner;  // UserAgentLessons
  };
  // The limit 501 shows fallback as opposed to cutting: the owner's list drops to 100 rows, while
  // 500 is still granted in full.
  const Case cases[] = {{0, 500, 100}, {-3, 500, 100},  {501, 500, 100},
                        {20, 20, 20},  {600, 500, 100}, {500, 500, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto agent = ApprovedAgentLessons(repo_, "u1", c.limit);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->size(), c.agent);
    auto owner = UserAgentLessons(repo_, "u1", "", c.limit);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->size(), c.owner);
  }
  auto drafts = UserAgentLessons(repo_, "u1", "draft", 0);
  ASSERT_TRUE(drafts);
  EXPECT_EQ(drafts->size(), 100u);
  // A blank status means no filter, so the 501 approved lessons and the 100 drafts add up to 601.
  auto count = CountAgentLessonsByAuthor(repo_, "u1", " ");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 601);
  auto draft_count = CountAgentLessonsByAuthor(repo_, "u1", "draft");
  ASSERT_TRUE(draft_count);
  EXPECT_EQ(*draft_count, 100);
}

TEST_F(AgentMemoryStoreTest, TopicAndIDLookups) {
  Add(NewLesson("t-old", "u1"));
  clock_.Advance(std::chrono::seconds(1));
  AgentLesson newer = NewLesson("t-new", "u1");
  // Gives two lessons of u1 the same topic, so that the lookup has to choose by updated_at.
  newer.topic = "t-old-topic";
  Add(newer);
  Add(NewLesson("other", "u2"));
  Add(NewLesson("draft", "u2", "pending"));

  auto topic = AgentLessonByTopic(repo_, "u1", "t-old-topic");
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->id, "t-new");
  auto missing = AgentLessonByTopic(repo_, "u2", "t-old-topic");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));

  std::vector<std::string> ids = {"t-old", "other", "draft"};
  // Without an author the ids of both users match, and "draft" drops out only because of its
  // status.
  auto any = AgentLessonsByIDs(repo_, "", ids);
  ASSERT_TRUE(any);
  EXPECT_EQ(IDs(*any), (std::vector<std::string>{"other", "t-old"}));
  auto mine = AgentLessonsByIDs(repo_, "u1", ids);
  ASSERT_TRUE(mine);
  EXPECT_EQ(IDs(*mine), (std::vector<std::string>{"t-old"}));

  auto owned = AgentLessonForUser(repo_, "u1", " t-old ");
  EXPECT_TRUE(owned);
  auto foreign = AgentLessonForUser(repo_, "u1", "other");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kErrNotFound));
}

TEST_F(AgentMemoryStoreTest, OwnerWritesNeedTheOwningAuthor) {
  Add(NewLesson("l1", "u1", "pending"));
  // Taken before the clock moves, so a refused write that still stamped updated_at would be
  // noticed below.
  TimePoint saved = clock_.Now();
  clock_.Advance(std::chrono::minutes(1));
  // The foreign author gets as far as the statement and fails because 0 rows change; the two blank
  // ones are refused before any statement runs.
  for (const char* author : {"u2", "", "  "}) {
    SCOPED_TRACE(author);
    auto set = SetAgentLessonStatus(repo_, author, "l1", "approved");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(kErrNotFound));
    auto del = DeleteAgentLesson(repo_, author, "l1");
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(kErrNotFound));
  }
  // A blank author would reach every author's lessons: refused.
  for (auto st :
       {BumpAgentLessonHits(repo_, "", {"l1"}), BumpAgentLessonInjected(repo_, " ", {"l1"}),
        TouchAgentLesson(repo_, "", "l1", clock_.Now())}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotFound));
  }
  AgentLesson untouched = Stored("l1");
  EXPECT_EQ(untouched.status, "pending");
  EXPECT_EQ(untouched.hits, 0);
  EXPECT_EQ(untouched.updated_at, saved);

  ASSERT_TRUE(SetAgentLessonStatus(repo_, " u1 ", " l1 ", "approved"));
  AgentLesson approved = Stored("l1");
  EXPECT_EQ(approved.status, "approved");
  // The clock has not moved since the write, so the times can be compared for equality.
  EXPECT_EQ(approved.updated_at, clock_.Now());
  ASSERT_TRUE(DeleteAgentLesson(repo_, "u1", "l1"));
  auto again = DeleteAgentLesson(repo_, "u1", "l1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrNotFound));
}

TEST_F(AgentMemoryStoreTest, CountersAndTouch) {
  Add(NewLesson("l1", "u1"));
  Add(NewLesson("l2", "u1"));
  Add(NewLesson("foreign", "u2"));
  TimePoint saved = clock_.Now();
  clock_.Advance(std::chrono::minutes(1));
  // Mixes own, foreign and unknown ids: only the first two may change, and the others must not
  // make the call fail.
  std::vector<std::string> ids = {"l1", "l2", "foreign", "missing"};
  ASSERT_TRUE(BumpAgentLessonHits(repo_, "u1", ids));
  ASSERT_TRUE(BumpAgentLessonHits(repo_, "u1", {"l1"}));
  ASSERT_TRUE(BumpAgentLessonInjected(repo_, "u1", {"l2"}));
  ASSERT_TRUE(BumpAgentLessonHits(repo_, "u1", {}));
  AgentLesson l1 = Stored("l1");
  // One bump came from the list and one from the single id.
  EXPECT_EQ(l1.hits, 2);
  EXPECT_EQ(l1.injected, 0);
  // The clock is a minute past the save, so a bump that touched updated_at would show here.
  EXPECT_EQ(l1.updated_at, saved);
  EXPECT_EQ(Stored("l2").injected, 1);
  EXPECT_EQ(Stored("foreign").hits, 0);

  // Two hours ahead of the clock, which tells the time passed in from the repository's own.
  TimePoint verified = clock_.Now() + std::chrono::hours(2);
  ASSERT_TRUE(TouchAgentLesson(repo_, "u1", "l2", verified));
  ASSERT_TRUE(TouchAgentLesson(repo_, "u1", "missing", verified));
  AgentLesson l2 = Stored("l2");
  EXPECT_EQ(l2.last_verified_at, verified);
  EXPECT_EQ(l2.updated_at, verified);
}

TEST_F(AgentMemoryStoreTest, CompactionIsAllOrNothing) {
  Add(NewLesson("keep", "u1"));
  Add(NewLesson("old", "u1"));
  Add(NewLesson("foreign", "u2"));

  // The valid lesson comes first, so it has already been saved when "intruder" is refused. The
  // count of 3 afterwards shows that this save was undone and that "old" was not deleted.
  std::vector<AgentLesson> bad = {NewLesson("new1", "u1"), NewLesson("intruder", "u2")};
  auto refused = ApplyUserAgentMemoryCompact(repo_, "u1", bad, {"old"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_lessons"), 3);

  std::vector<AgentLesson> none;
  auto blank = ApplyUserAgentMemoryCompact(repo_, " ", none, {"old"});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(kErrNotFound));

  // The padded author must be accepted as u1 and stored without the blanks.
  AgentLesson rewritten = NewLesson("keep", " u1 ");
  rewritten.lesson = "rewritten";
  std::vector<AgentLesson> good = {rewritten, NewLesson("new1", "u1")};
  // "foreign" in the delete list is passed over without failing the call, and its row must
  // survive.
  ASSERT_TRUE(ApplyUserAgentMemoryCompact(repo_, "u1", good, {"old", "foreign"}));
  EXPECT_EQ(Stored("keep").lesson, "rewritten");
  EXPECT_EQ(Stored("keep").author_user_id, "u1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_lessons WHERE id = 'new1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_lessons WHERE id = 'old'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_lessons WHERE id = 'foreign'"), 1);

  // Only ids to delete: the author's lessons among them go.
  ASSERT_TRUE(ApplyUserAgentMemoryCompact(repo_, "u1", none, {"new1", "foreign"}));
  // What remains is "keep" of u1 and "foreign" of u2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_lessons"), 2);
}

TEST_F(AgentMemoryStoreTest, SettingsAndTheSchedule) {
  // The qualifier selects the function, since the using declaration above makes the plain name
  // mean the record type.
  auto missing = repository::AgentMemorySetting(repo_, "u1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));

  auto add = [&](std::string user, std::string interval, std::optional<TimePoint> last) {
    AgentMemorySetting s;
    s.user_id = std::move(user);
    s.compact_interval = std::move(interval);
    s.last_compact_at = last;
    ASSERT_TRUE(SaveAgentMemorySetting(repo_, s));
  };
  TimePoint yesterday = clock_.Now() - std::chrono::hours(24);
  add("yesterday", "daily", yesterday);
  add("never", "weekly", std::nullopt);
  add("monthly", "monthly", yesterday - std::chrono::hours(1));
  // These last three have no compaction time and would sort to the front if the interval filter
  // let them through.
  add("off", "", std::nullopt);
  add("hourly", "hourly", std::nullopt);
  add("upper", "Daily", std::nullopt);

  auto scheduled = ScheduledAgentMemorySettings(repo_, 0);
  ASSERT_TRUE(scheduled);
  std::vector<std::string> users;
  for (const auto& s : *scheduled) users.push_back(s.user_id);
  // "never" has no time, "monthly" was compacted 25 hours ago and "yesterday" 24, so the order
  // runs from the longest wait to the shortest.
  EXPECT_EQ(users, (std::vector<std::string>{"never", "monthly", "yesterday"}));
  auto first = ScheduledAgentMemorySettings(repo_, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);

  // Saving again for the same user replaces the stored setting.
  add("never", "off", std::nullopt);
  auto stored = repository::AgentMemorySetting(repo_, "never");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->compact_interval, "off");
}

}  // namespace
}  // namespace zolvex::repository
