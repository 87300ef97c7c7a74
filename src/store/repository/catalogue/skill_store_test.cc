/*
 * Runs the skill repository functions against a test store and checks both what they return and
 * what they leave in the tables. A test builds records with the fixture's helpers, inserts them
 * directly through Create, calls the function under test and reads back through the list, a lookup
 * or plain SQL. Time comes from the fixture clock, which moves only when a test advances it, so
 * equal times are as deliberate as different ones. The tests of the popular list also compare its
 * order with one worked out in memory and inspect the statements SQLite ran.
 */
#include "store/repository/catalogue/skill_store.h"

#include <sqlite3.h>

#include <algorithm>

#include "store/model/workspace_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::UserSkillState;

class SkillStoreTest : public StoreTest {
 protected:
  // The name is set to the id, so a search for part of an id finds the skill by its name. The
  // workspace source keeps the skill out of the built-in reconciliation. Times stay unset here;
  // tests that need an age set them or advance the clock between inserts.
  model::Skill NewSkill(std::string id, std::string owner, bool is_private = false) {
    model::Skill s;
    s.id = std::move(id);
    s.owner_id = std::move(owner);
    s.name = s.id;
    s.is_private = is_private;
    s.status = model::kSkillStatusActive;
    s.source = model::kSkillSourceWorkspace;
    return s;
  }
  // Takes a copy, so the caller's record does not show what Create fills in. A failed ASSERT
  // leaves only this helper, and the test goes on.
  void AddSkill(model::Skill s) {
    auto st = Create(repo_, s);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The id is put together before the two strings are moved from; after the moves they could no
  // longer be relied on. Flags keep their defaults, so a test sets just the one it is about.
  UserSkillState NewState(std::string user, std::string skill) {
    UserSkillState st;
    st.id = user + ":" + skill;
    st.user_id = std::move(user);
    st.skill_id = std::move(skill);
    return st;
  }
  void AddState(UserSkillState st) { ASSERT_TRUE(Create(repo_, st)); }
  // By default the ids come back sorted, which suits tests of membership. Pass false to keep the
  // order of the query. A failed query is reported and gives an empty list.
  std::vector<std::string> List(SkillListFilter f, bool sorted = true) {
    auto page = Skills(repo_, f);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> ids;
    if (page) {
      for (const auto& s : page->skills) ids.push_back(s.id);
    }
    if (sorted) std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Reads the row without the status condition that Skill() applies, so retired rows can be
  // checked too.
  model::Skill Stored(const std::string& id) {
    auto s = sqldb::Query<model::Skill>().Where("id", id).First(repo_.conn());
    EXPECT_TRUE(s) << id;
    return s ? *s : model::Skill{};
  }
};

// For u1, "mine" takes owned, added and installed skills, private or not, while a like alone is
// not enough. "favorites" drops the liked skill that is private and belongs to u2. An unknown
// scope behaves like the empty one.
TEST_F(SkillStoreTest, ScopesDecideWhichSkillsAUserSees) {
  AddSkill(NewSkill("own-private", "u1", true));
  AddSkill(NewSkill("public", "u2"));
  AddSkill(NewSkill("added-private", "u2", true));
  AddSkill(NewSkill("installed-private", "u2", true));
  AddSkill(NewSkill("liked-private", "u2", true));
  AddSkill(NewSkill("liked-public", "u2"));
  model::Skill retired = NewSkill("retired", "u1");
  retired.status = model::kSkillStatusRetired;
  AddSkill(retired);
  auto added = NewState("u1", "added-private");
  added.added = true;
  AddState(added);
  // Here added stays false: an installed version on its own is enough for "mine".
  auto installed = NewState("u1", "installed-private");
  installed.installed_version_id = "v1";
  AddState(installed);
  for (const char* id : {"liked-private", "liked-public"}) {
    auto liked = NewState("u1", id);
    liked.liked = true;
    AddState(liked);
  }
  // A state of u2 must not bring this skill into the lists of u1.
  auto others = NewState("u2", "public");
  others.added = true;
  AddState(others);

  struct Case {
    const char* scope;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"mine", {"added-private", "installed-private", "own-private"}},
      {"created", {"own-private"}},
      {"favorites", {"liked-public"}},
      {"", {"liked-public", "public"}},
      {"anything", {"liked-public", "public"}},
  };
  // The limit of -1 is needed because the default limit of 0 returns no rows. The expected ids are
  // written in sorted order, as List returns them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(List({.user_id = "u1", .scope = c.scope, .limit = -1}), c.ids);
  }
}

// The first three skills match "story" through a different column each: name, description and
// author name, in differing case. The others hold the characters that LIKE patterns treat
// specially.
TEST_F(SkillStoreTest, SearchTagAndPaging) {
  model::Skill a = NewSkill("a", "u1");
  a.name = "storyboard painter";
  a.tag = "art";
  model::Skill b = NewSkill("b", "u1");
  b.description = "Writes a STORY outline";
  model::Skill c = NewSkill("c", "u1");
  c.author_name = "Storyteller";
  c.tag = "art";
  model::Skill d = NewSkill("d", "u1");
  d.name = "50_percent";
  model::Skill e = NewSkill("e", "u1");
  e.name = "500 items";
  model::Skill f = NewSkill("f", "u1");
  f.description = "takes 50% off";
  model::Skill g = NewSkill("g", "u1");
  g.author_name = "back\\slash";
  for (auto* s : {&a, &b, &c, &d, &e, &f, &g}) AddSkill(*s);

  // The user's text is matched as it is: % _ and \ are no wildcards.
  const struct {
    std::string search;
    std::vector<std::string> ids;
  } searches[] = {
      {"STORY", {"a", "b", "c"}},
      {"%", {"f"}},
      {"50%", {"f"}},
      {"0_p", {"d"}},
      {"_", {"d"}},
      {"0_", {"d"}},
      {"k\\s", {"g"}},
      {"\\", {"g"}},
      {"%%", {}},
  };
  // As a wildcard, the underscore in "0_" would also match "500 items" and "50% off", and "%%"
  // would match every skill. Taken literally, "0_" finds only "50_percent" and "%%" finds nothing.
  for (const auto& s : searches) {
    SCOPED_TRACE(s.search);
    EXPECT_EQ(List({.search = s.search, .limit = -1}), s.ids);
  }
  // Both conditions must hold: b matches the search too but has no tag.
  EXPECT_EQ(List({.search = "story", .tag = "art", .limit = -1}),
            (std::vector<std::string>{"a", "c"}));

  // The total is counted before paging, so it stays 7 for a page of two, for the one row left
  // after offset 6 and for a page of zero rows.
  auto page = Skills(repo_, {.limit = 2, .offset = 1});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->skills.size(), 2u);
  EXPECT_EQ(page->total, 7);
  auto tail = Skills(repo_, {.limit = -1, .offset = 6});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->skills.size(), 1u);
  EXPECT_EQ(tail->total, 7);
  auto none = Skills(repo_, {.limit = 0});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->skills.empty());
  EXPECT_EQ(none->total, 7);
}

// Popular adds the initial count to the number of added states: late has 2 + 4 = 6, early has 5
// and heavy 0. By weight the order is 20, 9, 1, and by age the last one inserted leads.
TEST_F(SkillStoreTest, SortOrders) {
  model::Skill early = NewSkill("early", "u1");
  early.initial_added_count = 5;
  early.sort_weight = 1;
  AddSkill(early);
  clock_.Advance(std::chrono::seconds(1));
  model::Skill late = NewSkill("late", "u1");
  late.initial_added_count = 2;
  late.sort_weight = 9;
  AddSkill(late);
  clock_.Advance(std::chrono::seconds(1));
  model::Skill heavy = NewSkill("heavy", "u1");
  heavy.sort_weight = 20;
  AddSkill(heavy);
  for (const char* user : {"u1", "u2", "u3", "u4"}) {
    auto st = NewState(user, "late");
    st.added = true;
    AddState(st);
  }
  // A like is no added state, so early keeps its 5.
  auto liked_only = NewState("u5", "early");
  liked_only.liked = true;
  AddState(liked_only);

  EXPECT_EQ(List({.sort = "new", .limit = -1}, false),
            (std::vector<std::string>{"heavy", "late", "early"}));
  EXPECT_EQ(List({.sort = "popular", .limit = -1}, false),
            (std::vector<std::string>{"late", "early", "heavy"}));
  EXPECT_EQ(List({.sort = "", .limit = -1}, false),
            (std::vector<std::string>{"heavy", "late", "early"}));
  // One skill a page: "late" comes after "early" by its initial count alone
  // and first once its added states count.
  for (const char* sort : {"new", "popular", ""}) {
    SCOPED_TRACE(sort);
    std::vector<std::string> paged;
    // Offset 3 lies past the last of the three skills and must add nothing.
    for (int offset = 0; offset < 4; ++offset) {
      for (const std::string& id : List({.sort = sort, .limit = 1, .offset = offset}, false)) {
        paged.push_back(id);
      }
    }
    EXPECT_EQ(paged, List({.sort = sort, .limit = -1}, false));
  }
}

// Of all the rows here only public-1 and public-2 are both live and public, so each count must be
// 2.
TEST_F(SkillStoreTest, PublicTotalCountsLivePublicSkillsOnly) {
  AddSkill(NewSkill("public-1", "u1"));
  AddSkill(NewSkill("public-2", "u2"));
  AddSkill(NewSkill("private", "u1", true));
  model::Skill retired = NewSkill("retired", "u1");
  retired.status = model::kSkillStatusRetired;
  AddSkill(retired);
  model::Skill retired_private = NewSkill("retired-private", "u1", true);
  retired_private.status = model::kSkillStatusRetired;
  AddSkill(retired_private);
  // A row whose flag is missing, or holds anything but 0, is not a public
  // one; a row whose status is missing or odd is not a live one.
  AddSkill(NewSkill("unflagged", "u1"));
  // Set by SQL because the record's bool has no way to hold NULL.
  ASSERT_TRUE(repo_.conn().Exec("UPDATE skills SET is_private = NULL WHERE id = 'unflagged'", {}));
  // None of these equals 0 or the live status. A plain truth test would not do for the flag:
  // SQLite reads 'yes' as 0 in a boolean context, so NOT is_private would call that row public.
  for (const char* odd : {"-1", "0.5", "'yes'", "x'00'"}) {
    const std::string id = std::string("flag ") + odd;
    AddSkill(NewSkill(id, "u1"));
    // The value is written into the statement as a literal so that it keeps its own type; bound
    // from these strings, all four would arrive as text. The id is bound as usual.
    ASSERT_TRUE(repo_.conn().Exec(
        "UPDATE skills SET is_private = " + std::string(odd) + " WHERE id = ?", {id}));
    const std::string status_id = std::string("status ") + odd;
    AddSkill(NewSkill(status_id, "u1"));
    ASSERT_TRUE(repo_.conn().Exec(
        "UPDATE skills SET status = " + std::string(odd) + " WHERE id = ?", {status_id}));
  }
  AddSkill(NewSkill("unstatused", "u1"));
  ASSERT_TRUE(repo_.conn().Exec("UPDATE skills SET status = NULL WHERE id = 'unstatused'", {}));

  for (const char* sort : {"popular", "new"}) {
    SCOPED_TRACE(sort);
    // With a limit of 1 the total cannot be mistaken for the number of rows returned.
    auto page = Skills(repo_, {.sort = sort, .limit = 1});
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->total, 2);
    // A search counts on the rows it matches instead.
    auto searched = Skills(repo_, {.search = "public", .sort = sort, .limit = 1});
    ASSERT_TRUE(searched);
    EXPECT_EQ(searched->total, 2);
    EXPECT_EQ(List({.sort = sort, .limit = -1}),
              (std::vector<std::string>{"public-1", "public-2"}));
  }
}

TEST_F(SkillStoreTest, TiesComeInTableOrderOnEveryPage) {
  // Six skills equal on every sort key; the user likes them in the reverse
  // order, so an order taken from the likes would show.
  std::vector<std::string> ids;
  // Inserted as tie-5 down to tie-0, so table order is the reverse of id order and a hidden sort
  // by id would show. The clock stands still, which makes the times tie as well.
  for (int i = 0; i < 6; ++i) {
    model::Skill s = NewSkill("tie-" + std::to_string(5 - i), "u1");
    s.initial_added_count = 3;
    s.sort_weight = 7;
    AddSkill(s);
    ids.push_back(s.id);
  }
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto liked = NewState("u1", *it);
    liked.liked = true;
    AddState(liked);
  }
  for (const char* scope : {"", "mine", "created", "favorites"}) {
    // "updated" is not a known sort and stands for the fallback to the sort weight.
    for (const char* sort : {"new", "popular", "updated"}) {
      SCOPED_TRACE(std::string(scope) + " " + sort);
      const SkillListFilter whole{.user_id = "u1", .scope = scope, .sort = sort, .limit = -1};
      EXPECT_EQ(List(whole, false), ids);
      std::vector<std::string> paged;
      // Two pages, four skills and then two, so the tie group is split between them.
      for (int offset = 0; offset < 6; offset += 4) {
        SkillListFilter page = whole;
        page.limit = 4;
        page.offset = offset;
        for (const std::string& id : List(page, false)) paged.push_back(id);
      }
      EXPECT_EQ(paged, ids);
    }
  }
}

// The default page of the public catalogue against the order worked out
// here: initial plus added count, then update time, both descending, then
// insertion order. Tie groups straddle every page edge, skills that users
// added climb past ones with higher initial counts, and private, retired
// and unflagged skills never show.
TEST_F(SkillStoreTest, PopularPagesFollowTheWholeOrderAcrossTies) {
  struct Row {
    // One expected entry. Rows are collected in insertion order, which later settles the ties.
    std::string id;
    // The popularity: the initial count, raised further down by one for each added state.
    int64_t key;
    TimePoint updated;
  };
  std::vector<Row> want;
  const TimePoint base = clock_.Now();
  // Inserted out of id order, so table order is not id order.
  for (int n = 0; n < 48; ++n) {
    // 29 and 48 share no factor, so every i from 0 to 47 comes up exactly once, starting 0, 29,
    // 10, 39.
    const int i = (n * 29) % 48;
    // Private for i = 5, 18, 31 and 44.
    model::Skill s = NewSkill("s" + std::to_string(100 + i), i % 2 ? "u1" : "u2", i % 13 == 5);
    s.initial_added_count = i % 4;
    // Three update times over four initial counts leave several skills equal on both keys, and
    // those ties must fall back to insertion order.
    s.updated_at = base + std::chrono::seconds(i % 3);
    // Creation times differ for each skill and follow neither sort key, so ordering by them by
    // mistake would be noticed.
    s.created_at = base - std::chrono::seconds(i);
    // Retired for i = 7, 18, 29 and 40; 18 is private as well.
    if (i % 11 == 7) s.status = model::kSkillStatusRetired;
    AddSkill(s);
    // Skill 20 is otherwise live and public, so only its missing flag keeps it out of the expected
    // list.
    if (i == 20) {
      ASSERT_TRUE(repo_.conn().Exec("UPDATE skills SET is_private = NULL WHERE id = ?", {s.id}));
    } else if (!s.is_private && s.status == model::kSkillStatusActive) {
      want.push_back({s.id, s.initial_added_count, s.updated_at});
    }
  }
  // Added states count whoever made them; liked or removed ones do not.
  const struct {
    int skill;
    int added_by;
  } climbers[] = {{4, 5}, {8, 3}, {9, 1}, {12, 2}, {16, 4}, {44, 3}};
  // s104 rises from 0 to 5 and leads, s116 follows with 4, and s108 reaches 3 and joins the
  // highest initial counts. s144 is private, so its three added states must not bring it onto a
  // page.
  for (const auto& c : climbers) {
    const std::string id = "s" + std::to_string(100 + c.skill);
    for (int u = 0; u < c.added_by; ++u) {
      auto st = NewState("user" + std::to_string(u), id);
      st.added = true;
      AddState(st);
    }
    // Changes nothing for s144, which has no entry in want.
    for (Row& r : want) r.key += r.id == id ? c.added_by : 0;
  }
  // Neither state has added set, so s100 stays at 0 and s101 at 1. The installed version of the
  // second one must not count as added.
  for (const char* id : {"s100", "s101"}) {
    auto liked = NewState("liker", id);
    liked.liked = true;
    AddState(liked);
    auto removed = NewState("remover", id);
    removed.installed_version_id = "v1";
    AddState(removed);
  }
  // The sort has to be stable: rows equal on count and time keep their insertion order, which is
  // the tie order the query promises.
  std::stable_sort(want.begin(), want.end(), [](const Row& a, const Row& b) {
    return a.key != b.key ? a.key > b.key : a.updated > b.updated;
  });
  std::vector<std::string> order;
  for (const Row& r : want) order.push_back(r.id);
  // Guards the test data: 40 of the 48 skills remain, since the private, retired and unflagged
  // conditions remove eight. A short list would leave few page edges to test.
  ASSERT_GT(order.size(), 30u);

  EXPECT_EQ(List({.user_id = "u1", .sort = "popular", .limit = -1}, false), order);
  // The sizes run from one skill a page to 80, more than the whole list holds.
  for (int64_t size : {1, 3, 7, 10, 80}) {
    SCOPED_TRACE(size);
    std::vector<std::string> paged;
    // The bound goes one page beyond the list, so the last request starts at or after its end.
    // With size 7 that is offset 42 of 40 skills: no rows, but still the full total.
    for (int64_t offset = 0; offset < static_cast<int64_t>(order.size()) + size; offset += size) {
      auto page =
          Skills(repo_, {.user_id = "u1", .sort = "popular", .limit = size, .offset = offset});
      ASSERT_TRUE(page) << page.error().Text();
      EXPECT_EQ(page->total, static_cast<int64_t>(order.size()));
      for (const model::Skill& s : page->skills) paged.push_back(s.id);
    }
    EXPECT_EQ(paged, order);
  }
}

// A statement a call ran on the connection, with its bound values written
// in, and the number of virtual machine steps it took, which grows with
// every row it reads.
struct Ran {
  std::string sql;
  // Stays 0 until the statement finishes and its profile event arrives.
  int steps = 0;
};

// Sets a trace on the connection, runs the call and takes the trace off again, returning the
// statements in the order they started. The callback belongs to the connection and not to the
// session object, so it stays active after the first session is released.
std::vector<Ran> StatementsOf(sqldb::Db& db, const std::function<void()>& call) {
  std::vector<Ran> ran;
  // Captures nothing, because SQLite takes a plain function pointer; the vector comes in through
  // the context argument.
  auto trace = [](unsigned event, void* out, void* p, void*) -> int {
    auto& seen = *static_cast<std::vector<Ran>*>(out);
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    if (event == SQLITE_TRACE_STMT) {
      // The last argument resets the counter, so a prepared statement that is used again reports
      // the steps of this run alone.
      sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
      // SQLite allocates this text and the caller must release it with sqlite3_free. It is null
      // when memory runs out or the text grows too long, and an empty string is recorded then.
      char* sql = sqlite3_expanded_sql(stmt);
      seen.push_back({sql ? sql : "", 0});
      sqlite3_free(sql);
    } else if (!seen.empty()) {
      // A profile event is credited to the statement that started last, which relies on statements
      // running one after another.
      seen.back().steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
    }
    return 0;
  };
  {
    // The inner block gives the session back before the call, which has to get the connection for
    // itself.
    auto session = db.Acquire();
    EXPECT_TRUE(session);
    if (!session) return ran;
    sqlite3_trace_v2(session->native(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, trace, &ran);
  }
  call();
  auto session = db.Acquire();
  EXPECT_TRUE(session);
  // The callback writes through the address of ran, so it is removed before the vector is
  // returned.
  if (session) sqlite3_trace_v2(session->native(), 0, nullptr, nullptr);
  return ran;
}

// The default page of the public catalogue and its count read indexes: the
// first skills come from a walk of the popular index, with no sort of every
// live public skill, and the count reads no live public skill, so neither
// statement takes a step more once the catalogue holds thousands more
// skills below the page. A tag or a search is matched row by row and stays
// off the popular index.
TEST_F(SkillStoreTest, PopularPageWalksTheIndexInsteadOfSortingTheCatalogue) {
  // Inserts skills from to to - 1 in one transaction. A negative key asks for the mixed batch,
  // with initial counts 0 to 3, every 50th skill private and every 70th retired; any other key
  // becomes the initial count of all of them.
  auto seed = [&](int from, int to, int64_t key, TimePoint updated) {
    ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
      for (int i = from; i < to; ++i) {
        // The first ones mix in private and retired skills, the later
        // ones are all live public skills below the page.
        model::Skill s = NewSkill("s" + std::to_string(i), "u1", key < 0 && i % 50 == 0);
        s.initial_added_count = key < 0 ? i % 4 : key;
        s.updated_at = updated;
        if (key < 0 && i % 70 == 0) s.status = model::kSkillStatusRetired;
        ZX_RETURN_IF_ERROR(Create(tx, s));
      }
      return Ok();
    }));
  };
  seed(0, 1000, -1, clock_.Now());
  // Lifts s7 from 3 to 4, so the page must combine a skill ranked by its added state with those
  // taken from the index.
  auto added = NewState("u2", "s7");
  added.added = true;
  AddState(added);
  struct Step {
    int64_t id, parent;
    std::string detail;
  };
  // Returns the plan SQLite picks for a statement. The columns of EXPLAIN QUERY PLAN are id,
  // parent, an unused one and the detail text, hence the jump from 1 to 3.
  auto plan_of = [&](const std::string& sql) {
    std::vector<Step> steps;
    auto rows = repo_.conn().QueryRows("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) {
      for (const auto& r : rows->rows) steps.push_back({r[0].AsInt(), r[1].AsInt(), r[3].AsText()});
    }
    return steps;
  };
  // Compared with the whole detail text, so both equality conditions and the covering read are
  // required. The wording is SQLite's own and the index name must match the schema.
  constexpr std::string_view kWalk =
      "SEARCH s USING COVERING INDEX idx_skills_public_popular (status=? AND is_private=?)";
  // The first page and a deep one, the 21st at eight skills a page.
  const int64_t offsets[] = {0, 160};
  auto pages = [&] {
    std::vector<std::vector<Ran>> out;
    for (int64_t offset : offsets) {
      out.push_back(StatementsOf(*db_, [&] {
        auto page =
            Skills(repo_, {.user_id = "u1", .sort = "popular", .limit = 8, .offset = offset});
        ASSERT_TRUE(page) << page.error().Text();
        EXPECT_EQ(page->skills.size(), 8u);
      }));
    }
    return out;
  };
  // Measured before the second batch goes in, as the baseline for the step counts.
  const std::vector<std::vector<Ran>> small = pages();
  // The 3000 new skills have count 0 and are an hour older, so they rank below every live public
  // skill of the first batch and the pages keep their content.
  seed(1000, 4000, 0, clock_.Now() - std::chrono::hours(1));
  const std::vector<std::vector<Ran>> large = pages();
  ASSERT_EQ(large.size(), small.size());
  for (size_t k = 0; k < large.size(); ++k) {
    SCOPED_TRACE(offsets[k]);
    const std::vector<Ran>& ran = large[k];
    ASSERT_EQ(ran.size(), 2u) << "the count, then the page";
    ASSERT_EQ(small[k].size(), 2u);
    int walks = 0;
    for (size_t i = 0; i < ran.size(); ++i) {
      const Ran& r = ran[i];
      SCOPED_TRACE(r.sql);
      // Exact equality is meant: a single extra row visited because the catalogue grew would raise
      // the count.
      EXPECT_EQ(r.steps, small[k][i].steps);
      const std::vector<Step> steps = plan_of(r.sql);
      for (const Step& step : steps) {
        // This detail would mean a full pass over the skills table.
        EXPECT_NE(step.detail, "SCAN s");
        if (step.detail.find("idx_skills_public_popular") == std::string::npos) continue;
        // The index may also appear with another detail, as in the count, and that is not a walk.
        walks += step.detail == kWalk;
        // Steps with the same parent belong to the same SELECT. A temporary B-tree there would
        // mean its rows are gathered and sorted instead of read in index order. Sorting in another
        // part of the statement is allowed.
        for (const Step& sibling : steps) {
          if (sibling.parent == step.parent) {
            EXPECT_EQ(sibling.detail.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos);
          }
        }
      }
    }
    EXPECT_EQ(walks, 1) << "the page's first skills";
  }
  // The last two filters have neither tag nor search, so their count can still use the popular
  // index although their pages sort by other keys.
  for (const SkillListFilter& f : {SkillListFilter{.tag = "drama", .sort = "popular", .limit = 8},
                                   SkillListFilter{.search = "s1", .sort = "popular", .limit = 8},
                                   SkillListFilter{.sort = "new", .limit = 8},
                                   SkillListFilter{.sort = "updated", .limit = 8}}) {
    std::vector<Ran> ran = StatementsOf(*db_, [&] { ASSERT_TRUE(Skills(repo_, f)); });
    ASSERT_EQ(ran.size(), 2u);
    const bool plain = f.tag.empty() && f.search.empty();
    for (size_t i = 0; i < ran.size(); ++i) {
      SCOPED_TRACE(ran[i].sql);
      bool uses = false;
      for (const Step& step : plan_of(ran[i].sql)) {
        uses |= step.detail.find("idx_skills_public_popular") != std::string::npos;
      }
      // Only the plain catalogue's count, the first statement, uses it.
      EXPECT_EQ(uses, plain && i == 0);
    }
  }
}

TEST_F(SkillStoreTest, LookupCreateAndDelete) {
  model::Skill retired = NewSkill("retired", "u1");
  retired.status = model::kSkillStatusRetired;
  AddSkill(retired);
  // A retired skill gives the same error as one that does not exist.
  auto hidden = Skill(repo_, "retired");
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().Is(kErrNotFound));

  model::Skill s = NewSkill("s1", "u1");
  auto state = NewState("u1", "s1");
  ASSERT_TRUE(CreateSkill(repo_, s, state));
  EXPECT_TRUE(Skill(repo_, "s1"));
  model::Skill again = NewSkill("s2", "u1");
  auto dup_state = NewState("u1", "s1");
  // A different id leaves the pair of user and skill as the only clash, so the failure comes from
  // that unique rule and not from the primary key.
  dup_state.id = "other";
  auto dup = CreateSkill(repo_, again, dup_state);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueConstraint(&dup.error()));
  // s2 was inserted before its state failed, so finding none proves the rollback.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills WHERE id = 's2'"), 0);

  model::SkillVersion v;
  v.id = "v1";
  v.skill_id = "s1";
  ASSERT_TRUE(Create(repo_, v));
  for (const char* path : {"SKILL.md", "a.txt"}) {
    model::SkillFile f;
    f.id = std::string("f-") + path;
    f.skill_version_id = "v1";
    f.path = path;
    ASSERT_TRUE(Create(repo_, f));
  }
  // Belongs to a version of no skill here and must be the one file left after the deletion.
  model::SkillFile unrelated;
  unrelated.id = "f-other";
  unrelated.skill_version_id = "v-other";
  unrelated.path = "SKILL.md";
  ASSERT_TRUE(Create(repo_, unrelated));

  ASSERT_TRUE(DeleteSkill(repo_, "s1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills WHERE id = 's1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_files"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_skill_states"), 0);
  // Without versions: the states and the row go.
  auto st2 = NewState("u2", "retired");
  AddState(st2);
  // Deletion also works on a retired skill, which the lookup hides.
  ASSERT_TRUE(DeleteSkill(repo_, "retired"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_skill_states"), 0);
  EXPECT_TRUE(DeleteSkill(repo_, "never"));
}

TEST_F(SkillStoreTest, BuiltinReconciliationRefreshesAndRetires) {
  // A system skill without an owner. The source type varies because it decides which system skills
  // the reconciliation may retire.
  auto builtin = [&](std::string id, std::string source_type) {
    model::Skill s = NewSkill(std::move(id), "");
    s.source = model::kSkillSourceSystem;
    s.source_type = std::move(source_type);
    return s;
  };
  model::Skill kept = builtin("kept", "builtin");
  // The definition passed in later has these three fields blank or false, and the stored values
  // must survive the refresh.
  kept.current_version_id = "v-kept";
  kept.auto_update = true;
  kept.content_hash = "hash";
  AddSkill(kept);
  AddSkill(builtin("gone", ""));
  AddSkill(builtin("gone-null", "builtin"));
  // An empty and a NULL source type must both count as built-in. NULL needs SQL, as the record
  // holds a string.
  Exec("UPDATE skills SET source_type = NULL WHERE id = 'gone-null'");
  // Also a system skill, but of type "plugin", so it stays live although the list never names it.
  AddSkill(builtin("plugin-folder", "plugin"));
  AddSkill(NewSkill("user-made", "u1"));
  auto gone_state = NewState("u1", "gone");
  gone_state.added = true;
  gone_state.auto_update = true;
  AddState(gone_state);
  auto user_state = NewState("u1", "user-made");
  user_state.added = true;
  AddState(user_state);

  std::vector<model::Skill> empty;
  // An empty list is refused with an error; taken at its word, it would say that every built-in
  // had left.
  auto refused = UpsertBuiltinSkills(repo_, empty);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrBuiltinSkillsEmpty));

  model::Skill refreshed = builtin("kept", "builtin");
  refreshed.name = "new name";
  refreshed.current_version_id = "";
  refreshed.auto_update = false;
  std::vector<model::Skill> list = {refreshed, builtin("fresh", "builtin")};
  ASSERT_TRUE(UpsertBuiltinSkills(repo_, list));

  model::Skill k = Stored("kept");
  EXPECT_EQ(k.name, "new name");
  EXPECT_EQ(k.current_version_id, "v-kept");
  EXPECT_EQ(k.content_hash, "hash");
  EXPECT_TRUE(k.auto_update);
  EXPECT_EQ(Stored("fresh").status, model::kSkillStatusActive);
  for (const char* id : {"gone", "gone-null"}) EXPECT_EQ(Stored(id).status, 0) << id;
  EXPECT_EQ(Stored("plugin-folder").status, model::kSkillStatusActive);
  EXPECT_EQ(Stored("user-made").status, model::kSkillStatusActive);
  // The qualifier selects the lookup function; without it the name means the record type from the
  // using declaration.
  auto gs = repository::UserSkillState(repo_, "u1", "gone");
  // The first check is for a successful query, the second for a row.
  ASSERT_TRUE(gs && *gs);
  EXPECT_FALSE((*gs)->added);
  EXPECT_FALSE((*gs)->auto_update);
  auto us = repository::UserSkillState(repo_, "u1", "user-made");
  ASSERT_TRUE(us && *us);
  EXPECT_TRUE((*us)->added);

  // A built-in that comes back is revived with the definition's status.
  std::vector<model::Skill> back = {builtin("gone", "")};
  // The list is the complete set each time: naming only "gone" revives it and retires "kept".
  ASSERT_TRUE(UpsertBuiltinSkills(repo_, back));
  EXPECT_EQ(Stored("gone").status, model::kSkillStatusActive);
  EXPECT_EQ(Stored("kept").status, 0);
}

TEST_F(SkillStoreTest, ExternalSkillsRetireOnce) {
  model::Skill local = NewSkill("local", "u1");
  // Only the source type marks the skill as external; its source is the same as that of the GitHub
  // one, which must stay live.
  local.source_type = std::string(model::kSkillSourceLocal);
  local.auto_update = true;
  AddSkill(local);
  model::Skill github = NewSkill("github", "u1");
  github.source_type = std::string(model::kSkillSourceGithub);
  AddSkill(github);
  auto st = NewState("u1", "local");
  st.added = true;
  AddState(st);
  model::SystemSetting folder;
  folder.key = std::string(kLocalSkillsDirectoryKey);
  folder.value_json = R"("/skills")";
  ASSERT_TRUE(Create(repo_, folder));

  // With the clock moved on, any row written by a run gets a new update time.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(RetireExternalSkills(repo_));
  model::Skill l = Stored("local");
  EXPECT_EQ(l.status, 0);
  EXPECT_FALSE(l.auto_update);
  EXPECT_EQ(Stored("github").status, model::kSkillStatusActive);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings"), 0);
  auto state = repository::UserSkillState(repo_, "u1", "local");
  ASSERT_TRUE(state && *state);
  EXPECT_FALSE((*state)->added);

  // The second run finds nothing to retire. If it wrote the rows again, the advanced clock would
  // show in their update times.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(RetireExternalSkills(repo_));
  EXPECT_EQ(Stored("local").updated_at, l.updated_at);
  auto again = repository::UserSkillState(repo_, "u1", "local");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->updated_at, (*state)->updated_at);
}

TEST_F(SkillStoreTest, UserStatesAndCounters) {
  // Having no state is a successful result holding an empty optional, not an error.
  auto missing = repository::UserSkillState(repo_, "u1", "s1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto add = NewState("u1", "s1");
  add.added = true;
  add.installed_version_id = "v1";
  ASSERT_TRUE(SetUserSkillAdded(repo_, add));
  clock_.Advance(std::chrono::minutes(1));
  // Apart from the like this record differs in id and has added off and no version. None of that
  // may reach the existing row.
  auto like = NewState("u1", "s1");
  like.id = "ignored";
  like.liked = true;
  ASSERT_TRUE(SetUserSkillLiked(repo_, like));
  auto stored = repository::UserSkillState(repo_, "u1", "s1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->id, "u1:s1");
  EXPECT_TRUE((*stored)->added);
  EXPECT_TRUE((*stored)->liked);
  EXPECT_EQ((*stored)->installed_version_id, "v1");
  EXPECT_EQ((*stored)->updated_at, clock_.Now());

  // The record carries no version, so removing the skill also clears the installed one, while the
  // like stays.
  auto unadd = NewState("u1", "s1");
  unadd.added = false;
  ASSERT_TRUE(SetUserSkillAdded(repo_, unadd));
  stored = repository::UserSkillState(repo_, "u1", "s1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->added);
  EXPECT_TRUE((*stored)->liked);
  EXPECT_EQ((*stored)->installed_version_id, "");

  // There is no row for u2 yet, so the whole record goes in and the like is stored even through
  // the added call.
  auto other = NewState("u2", "s1");
  other.added = true;
  other.liked = true;
  ASSERT_TRUE(SetUserSkillAdded(repo_, other));
  // A state with every flag off still puts s2 into the counters with zeros, whereas s3 has no
  // state and is absent.
  auto third = NewState("u3", "s2");
  ASSERT_TRUE(SetUserSkillAdded(repo_, third));

  auto states = UserSkillStatesBySkillIDs(repo_, "u1", {"s1", "s2"});
  ASSERT_TRUE(states);
  EXPECT_EQ(states->size(), 1u);
  auto metrics = SkillMetricsOf(repo_, {"s1", "s2", "s3"});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->size(), 2u);
  // Only u2 still has the skill added, after u1 removed it; both like it.
  EXPECT_EQ(metrics->at("s1").added_count, 1);
  EXPECT_EQ(metrics->at("s1").like_count, 2);
  EXPECT_EQ(metrics->at("s2").added_count, 0);
  auto empty = SkillMetricsOf(repo_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto no_states = UserSkillStatesBySkillIDs(repo_, "u1", {});
  ASSERT_TRUE(no_states);
  EXPECT_TRUE(no_states->empty());
}

}  // namespace
}  // namespace zolvex::repository
