/*
 * Tests revision-guarded saves of agent profiles and owner-scoped handling of style profiles. The
 * agent profile tests save with a chosen expected revision and then check both the returned status
 * and the stored row, once with several threads racing. The style tests advance the fixture clock
 * between writes, because the listing order depends on distinct updated_at values.
 */
#include "store/repository/catalogue/profile_store.h"

#include <atomic>
#include <thread>

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::StyleProfile;

class ProfileStoreTest : public StoreTest {
 protected:
  // User and scope are fixed, so the project alone separates the keys. The revision stays at its
  // default unless a test sets it.
  model::AgentProfile NewProfile(std::string id, std::string project, std::string content) {
    model::AgentProfile p;
    p.id = std::move(id);
    p.user_id = "u1";
    p.scope = "project";
    p.project_id = std::move(project);
    p.content = std::move(content);
    // Built from p.content because the parameter has already been moved from. Deriving it from the
    // content lets a test see that both columns were written: "v1" must come with "h-v1".
    p.hash = "h-" + p.content;
    return p;
  }
  StyleProfile NewStyle(std::string id, std::string user = "u1") {
    StyleProfile s;
    s.id = std::move(id);
    s.user_id = std::move(user);
    s.name = s.id;
    s.tags_json = "[]";
    s.profile_json = "{}";
    return s;
  }
  // Reduces the listing to ids, so an order can be compared in one line; a failed read is reported
  // and gives an empty list.
  std::vector<std::string> StyleOrder(const std::string& user) {
    auto list = StyleProfiles(repo_, user);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    if (list) {
      for (const auto& s : *list) out.push_back(s.id);
    }
    return out;
  }
};

TEST_F(ProfileStoreTest, AgentProfileSavesAreGuardedByRevision) {
  // The writer stores a new profile as revision 1.
  auto first = NewProfile("p1", "proj", "v0");
  first.revision = 1;
  ASSERT_TRUE(SaveAgentProfile(repo_, &first, 0));
  TimePoint created = clock_.Now();

  // Another id under the same key is still the same profile, so expected revision 0 meets an
  // existing row and is refused.
  auto duplicate = NewProfile("p2", "proj", "other");
  auto stale_insert = SaveAgentProfile(repo_, &duplicate, 0);
  ASSERT_FALSE(stale_insert);
  EXPECT_TRUE(stale_insert.error().Is(kErrTaskStateChanged));
  EXPECT_EQ(stale_insert.error().Text(), "task state changed concurrently");

  clock_.Advance(std::chrono::minutes(1));
  // The id passed here must not matter: the save finds the row by key and hands back the stored
  // id, the next revision and the original creation time.
  auto edit = NewProfile("ignored", "proj", "v1");
  edit.updated_at = clock_.Now();
  ASSERT_TRUE(SaveAgentProfile(repo_, &edit, 1));
  EXPECT_EQ(edit.id, "p1");
  EXPECT_EQ(edit.revision, 2);
  EXPECT_EQ(edit.created_at, created);

  // Revision 1 was used up by the edit above, so a second save against it must fail and its
  // content must not show up below.
  auto stale = NewProfile("p1", "proj", "lost");
  auto st = SaveAgentProfile(repo_, &stale, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrTaskStateChanged));
  // There is no row for this project, yet expecting revision 3 must not create one; the count of 1
  // further down confirms it.
  auto never = NewProfile("p9", "elsewhere", "x");
  auto missing = SaveAgentProfile(repo_, &never, 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrTaskStateChanged));

  auto stored = repository::AgentProfile(repo_, "u1", "project", "proj", "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "p1");
  EXPECT_EQ(stored->content, "v1");
  EXPECT_EQ(stored->hash, "h-v1");
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(stored->created_at, created);
  EXPECT_EQ(stored->updated_at, clock_.Now());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_profiles"), 1);

  // A null record is refused with its own error, before any comparison of revisions.
  auto absent = SaveAgentProfile(repo_, nullptr, 0);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(kErrUnsupportedData));
}

TEST_F(ProfileStoreTest, SecondCreateFailsWhateverRevisionItsRecordCarries) {
  // Records left at their default revision: the create must still be one.
  auto first = NewProfile("p1", "proj", "first");
  ASSERT_TRUE(SaveAgentProfile(repo_, &first, 0));
  EXPECT_EQ(first.revision, 1);
  // 1 is the telling value: it equals the stored revision, so a check that used the record's own
  // revision instead of the expected one would let this create overwrite the row.
  for (int64_t carried : {0, 1, 7}) {
    SCOPED_TRACE(carried);
    auto second = NewProfile("p2", "proj", "second");
    second.revision = carried;
    auto st = SaveAgentProfile(repo_, &second, 0);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrTaskStateChanged));
  }
  auto stored = repository::AgentProfile(repo_, "u1", "project", "proj", "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "p1");
  EXPECT_EQ(stored->content, "first");
  EXPECT_EQ(stored->revision, 1);
  // The revision read back is the one to save against.
  auto edit = NewProfile("p1", "proj", "edited");
  // Saving against the stored revision 1 succeeds and moves it to 2.
  ASSERT_TRUE(SaveAgentProfile(repo_, &edit, stored->revision));
  EXPECT_EQ(edit.revision, 2);
}

TEST_F(ProfileStoreTest, ProjectsAreSeparateKeys) {
  auto a = NewProfile("pa", "proj-a", "a");
  auto b = NewProfile("pb", "proj-b", "b");
  auto none = NewProfile("pn", "", "n");
  // All three share user and scope, so each create can succeed only if the project is part of the
  // key, the empty one included.
  for (auto* p : {&a, &b, &none}) ASSERT_TRUE(SaveAgentProfile(repo_, p, 0));
  auto got = repository::AgentProfile(repo_, "u1", "project", "proj-b", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "b");
  // The same scope and project under another user is a different key, and here one without a row.
  auto other_user = repository::AgentProfile(repo_, "u2", "project", "proj-b", "");
  ASSERT_FALSE(other_user);
  EXPECT_TRUE(other_user.error().Is(kErrNotFound));
}

TEST_F(ProfileStoreTest, ConcurrentSavesOfOneRevisionLetOneWin) {
  auto base = NewProfile("p1", "proj", "v0");
  base.revision = 1;
  ASSERT_TRUE(SaveAgentProfile(repo_, &base, 0));
  std::atomic<int> wins = 0, conflicts = 0;
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it; the counters are shared
    // by reference and therefore atomic.
    writers.emplace_back([&, i] {
      auto p = NewProfile("p1", "proj", "w" + std::to_string(i));
      // Each thread expects revision 1, so whichever commits first makes that expectation stale
      // for the other three.
      auto st = SaveAgentProfile(repo_, &p, 1);
      if (st) {
        // Any other error is counted nowhere, so it would show up as a total below 4.
        ++wins;
      } else if (st.error().Is(kErrTaskStateChanged)) {
        ++conflicts;
      }
    });
  }
  // Destroying a jthread joins it, so every writer has finished before the counters are read.
  writers.clear();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(conflicts, 3);
  // One step from 1 to 2 shows that a single save reached the row.
  EXPECT_EQ(Count("SELECT revision FROM agent_profiles WHERE id = 'p1'"), 2);
}

TEST_F(ProfileStoreTest, StyleProfilesListFavouritesThenRecentUse) {
  for (const char* id : {"a", "b", "c"}) {
    auto s = NewStyle(id);
    ASSERT_TRUE(CreateStyleProfile(repo_, s));
    // Without this step the rows would share one updated_at and their order would not be
    // determined.
    clock_.Advance(std::chrono::seconds(1));
  }
  auto foreign = NewStyle("x", "u2");
  ASSERT_TRUE(CreateStyleProfile(repo_, foreign));
  // No favourites yet, so the newest comes first; u2's profile is newer still but must not appear.
  EXPECT_EQ(StyleOrder("u1"), (std::vector<std::string>{"c", "b", "a"}));

  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(SetStyleProfileFavorite(repo_, "u1", "a", true));
  clock_.Advance(std::chrono::seconds(1));
  // An hour in the past, to tell the given time of use from the clock time that goes to
  // updated_at.
  TimePoint used = clock_.Now() - std::chrono::hours(1);
  ASSERT_TRUE(TouchStyleProfile(repo_, "u1", "b", used));
  // "a" leads as the only favourite, although "b" was updated after it; "b" passes "c" because the
  // touch renewed its updated_at.
  EXPECT_EQ(StyleOrder("u1"), (std::vector<std::string>{"a", "b", "c"}));
  auto b = StyleProfileForUser(repo_, "u1", "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->last_used_at, used);
  EXPECT_EQ(b->updated_at, clock_.Now());
  auto count = StyleProfileCount(repo_, "u1");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);
}

TEST_F(ProfileStoreTest, AnotherUsersStyleProfileIsNotFound) {
  auto s = NewStyle("s1", "owner");
  ASSERT_TRUE(CreateStyleProfile(repo_, s));
  TimePoint at = clock_.Now();
  // All four calls run while the list is built, before the first check. The last one uses the
  // right owner with an unknown id and must fail in the same way.
  for (auto st :
       {SetStyleProfileFavorite(repo_, "intruder", "s1", true),
        TouchStyleProfile(repo_, "intruder", "s1", at), DeleteStyleProfile(repo_, "intruder", "s1"),
        DeleteStyleProfile(repo_, "owner", "missing")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotFound));
  }
  auto read = StyleProfileForUser(repo_, "intruder", "s1");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrNotFound));
  auto edit = NewStyle("s1", "intruder");
  edit.name = "stolen";
  // The update reports success even though it matched no row, so only reading the owner's copy
  // back shows that nothing was changed.
  ASSERT_TRUE(UpdateStyleProfile(repo_, edit));
  auto stored = StyleProfileForUser(repo_, "owner", "s1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "s1");
  EXPECT_FALSE(stored->favorite);
  EXPECT_FALSE(stored->last_used_at);
}

TEST_F(ProfileStoreTest, StyleProfileUpdateWritesTheEditedColumns) {
  auto s = NewStyle("s1");
  ASSERT_TRUE(CreateStyleProfile(repo_, s));
  clock_.Advance(std::chrono::minutes(1));
  s.name = "noir";
  s.description = "high contrast";
  s.cover_url = "https://example.test/c.png";
  s.tags_json = R"(["dark"])";
  s.profile_json = R"({"palette":"mono"})";
  s.revision = 2;
  s.updated_at = clock_.Now();
  s.favorite = true;  // not an edited column
  ASSERT_TRUE(UpdateStyleProfile(repo_, s));
  auto stored = StyleProfileForUser(repo_, "u1", "s1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "noir");
  EXPECT_EQ(stored->description, "high contrast");
  EXPECT_EQ(stored->cover_url, s.cover_url);
  EXPECT_EQ(stored->tags_json, s.tags_json);
  EXPECT_EQ(stored->profile_json, s.profile_json);
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(stored->updated_at, clock_.Now());
  // The record passed in had the flag set, so a false here proves that the update skips that
  // column.
  EXPECT_FALSE(stored->favorite);

  auto missing = NewStyle("nothing");
  // Success without a row, and the count shows that the update did not insert one either.
  EXPECT_TRUE(UpdateStyleProfile(repo_, missing));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM style_profiles"), 1);
  ASSERT_TRUE(DeleteStyleProfile(repo_, "u1", "s1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM style_profiles"), 0);
}

}  // namespace
}  // namespace zolvex::repository
