/*
 * Exercises the skill version writes and reads against the fixture's store and checks the rows
 * they leave. Each test fills records in memory with the fixture helpers, hands them to the
 * repository functions and reads the outcome back through those functions, a direct query or a raw
 * count. Failing writes are judged by what stays in the tables as well as by their error. Where a
 * test compares times or relies on newest first, it advances the clock between writes.
 */
#include "store/repository/catalogue/skill_version_store.h"

#include <sqlite3.h>

#include <algorithm>

#include "store/repository/catalogue/skill_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

// The builders only fill records; nothing reaches the store until a test passes them to a
// repository call.
class SkillVersionStoreTest : public StoreTest {
 protected:
  // The name starts out equal to the id, so a test that changes it can tell from the stored name
  // whether a save took effect. The current version is left unset: a test that adds a version sets
  // it on the skill itself.
  model::Skill NewSkill(std::string id, std::string owner = "u1") {
    model::Skill s;
    s.id = std::move(id);
    s.owner_id = std::move(owner);
    s.name = s.id;
    s.status = model::kSkillStatusActive;
    s.source = model::kSkillSourceWorkspace;
    return s;
  }
  // Hash and commit are built from the label, "1.0" giving "hash-1.0" and "commit-1.0", so a
  // summary copied onto a skill shows which version it came from. The file count and byte total
  // are fixed and need not match the files a test passes along.
  model::SkillVersion NewVersion(std::string id, std::string skill, std::string label) {
    model::SkillVersion v;
    v.id = std::move(id);
    v.skill_id = std::move(skill);
    v.version_label = std::move(label);
    v.content_hash = "hash-" + v.version_label;
    v.entry_path = std::string(model::kSkillEntryPath);
    v.file_count = 2;
    v.total_bytes = 300;
    v.source_commit = "commit-" + v.version_label;
    return v;
  }
  // The id is the version and the path joined, "v1" and "b.md" giving "v1/b.md". Two equal paths
  // therefore collide on the id as well as on the path.
  std::vector<model::SkillFile> Files(const std::string& version, std::vector<std::string> paths) {
    std::vector<model::SkillFile> out;
    for (auto& p : paths) {
      model::SkillFile f;
      f.id = version + "/" + p;
      f.skill_version_id = version;
      // The path is moved out only after the id has been built from it; the list is the function's
      // own copy.
      f.path = std::move(p);
      f.size = 10;
      out.push_back(std::move(f));
    }
    return out;
  }
  // A missing row fails the test but still yields an empty skill, so the caller's comparisons run
  // on a valid object.
  model::Skill Stored(const std::string& id) {
    auto s = sqldb::Query<model::Skill>().Where("id", id).First(repo_.conn());
    EXPECT_TRUE(s) << id;
    return s ? *s : model::Skill{};
  }
  // Sorted, so the tests compare membership and not order; expected lists must be written in byte
  // order of the ids.
  static std::vector<std::string> IDs(const std::vector<model::Skill>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SkillVersionStoreTest, SkillWithPackageIsWrittenWhole) {
  auto skill = NewSkill("s1");
  auto version = NewVersion("v1", "s1", "1.0");
  // The order given is not the stored order: "SKILL.md" sorts before "b.md" because upper-case
  // letters come first in byte order. The read below thus shows sorting by path, not by insertion.
  auto files = Files("v1", {"b.md", "SKILL.md"});
  model::UserSkillState state;
  state.id = "st1";
  state.user_id = "u1";
  state.skill_id = "s1";
  state.added = true;
  ASSERT_TRUE(CreateSkillWithPackage(repo_, skill, version, files, &state));
  auto stored = SkillFiles(repo_, "v1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].path, "SKILL.md");
  // Files leaves the time unset, so this equality shows that the write filled it from the
  // repository's clock.
  EXPECT_EQ((*stored)[0].created_at, clock_.Now());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_skill_states"), 1);

  // No files and no state: neither is written.
  auto bare = NewSkill("s2");
  auto bare_version = NewVersion("v2", "s2", "1.0");
  std::vector<model::SkillFile> none;
  ASSERT_TRUE(CreateSkillWithPackage(repo_, bare, bare_version, none, nullptr));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions WHERE id = 'v2'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_files WHERE skill_version_id = 'v2'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_skill_states"), 1);

  // A repeated path in one version undoes the whole skill.
  auto broken = NewSkill("s3");
  auto broken_version = NewVersion("v3", "s3", "1.0");
  auto dup = Files("v3", {"SKILL.md", "SKILL.md"});
  // Both rows came out of Files with the id "v3/SKILL.md". Changing one leaves the repeated path
  // as the collision under test.
  dup[1].id = "other-id";
  auto st = CreateSkillWithPackage(repo_, broken, broken_version, dup, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueConstraint(&st.error()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills WHERE id = 's3'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions WHERE id = 'v3'"), 0);
}

// Fifty files with one insert counted shows that the rows share a statement; a statement for each
// file would count 50.
TEST_F(SkillVersionStoreTest, FilesOfOneVersionGoInOneStatement) {
  auto skill = NewSkill("s1");
  auto v1 = NewVersion("v1", "s1", "1.0");
  std::vector<model::SkillFile> none;
  ASSERT_TRUE(CreateSkillWithPackage(repo_, skill, v1, none, nullptr));
  auto v2 = NewVersion("v2", "s1", "2.0");
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back("f" + std::to_string(i));
  auto files = Files("v2", paths);

  sqlite3* native = nullptr;
  {
    // Only the raw handle outlives this block, so the session is not held while AddSkillVersion
    // needs the connection. SQLite traces per connection, so the count relies on the write running
    // on this same one.
    auto session = db_->Acquire();
    ASSERT_TRUE(session);
    native = session->native();
  }
  int inserts = 0;
  sqlite3_trace_v2(
      native, SQLITE_TRACE_STMT,
      [](unsigned, void* n, void* stmt, void*) -> int {
        // For this event SQLite passes the statement being started. The callback is a plain
        // function that can capture nothing, so the counter arrives through the context pointer.
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql && std::string_view(sql).starts_with("INSERT INTO \"skill_files\"")) {
          ++*static_cast<int*>(n);
        }
        return 0;
      },
      &inserts);
  // The caller points the skill at the new version; AddSkillVersion saves the record as it is
  // given.
  skill.current_version_id = "v2";
  auto st = AddSkillVersion(repo_, skill, v2, files);
  // Tracing ends before the first assertion that can leave the test, as the callback writes to a
  // local that is gone once the function returns.
  sqlite3_trace_v2(native, 0, nullptr, nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(inserts, 1);
  auto stored = SkillFiles(repo_, "v2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 50u);
  EXPECT_EQ(Stored("s1").current_version_id, "v2");
}

TEST_F(SkillVersionStoreTest, MarketVersionInstallsForAnOwnerWithAState) {
  auto with_state = NewSkill("market", "owner");
  with_state.source_type = std::string(model::kSkillSourceMarket);
  with_state.source_ref = "market/ref";
  model::UserSkillState state;
  state.id = "st";
  state.user_id = "owner";
  state.skill_id = "market";
  auto v1 = NewVersion("v1", "market", "1");
  std::vector<model::SkillFile> none;
  ASSERT_TRUE(CreateSkillWithPackage(repo_, with_state, v1, none, &state));
  // With the clock moved, the state's updated_at can equal the present time below only if the
  // second write touched it.
  clock_.Advance(std::chrono::minutes(1));
  auto v2 = NewVersion("v2", "market", "2");
  auto files = Files("v2", {"SKILL.md"});
  with_state.current_version_id = "v2";
  ASSERT_TRUE(AddMarketSkillVersion(repo_, with_state, v2, files));
  auto installed = repository::UserSkillState(repo_, "owner", "market");
  ASSERT_TRUE(installed && *installed);
  EXPECT_EQ((*installed)->installed_version_id, "v2");
  EXPECT_TRUE((*installed)->added);
  EXPECT_EQ((*installed)->updated_at, clock_.Now());

  auto found = MarketSkill(repo_, "owner", "market/ref");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "market");
  // No match is a successful result holding nothing, so the outer and the inner value are checked
  // apart.
  auto other_owner = MarketSkill(repo_, "someone", "market/ref");
  ASSERT_TRUE(other_owner);
  EXPECT_FALSE(*other_owner);

  auto stateless = NewSkill("lonely", "owner2");
  auto lv1 = NewVersion("lv1", "lonely", "1");
  // This skill has no row yet. The save that follows the version insert creates it, which is why
  // one skill is counted below.
  ASSERT_TRUE(AddMarketSkillVersion(repo_, stateless, lv1, none));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions WHERE id = 'lv1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills WHERE id = 'lonely'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_skill_states WHERE skill_id = 'lonely'"), 0);

  // A repeated version id undoes the skill save too.
  stateless.name = "changed";
  auto again = AddMarketSkillVersion(repo_, stateless, lv1, none);
  ASSERT_FALSE(again);
  EXPECT_EQ(Stored("lonely").name, "lonely");
}

TEST_F(SkillVersionStoreTest, SwitchPointsTheSkillAtAnOlderVersion) {
  auto skill = NewSkill("s1", "u1");
  auto v1 = NewVersion("v1", "s1", "1.0");
  std::vector<model::SkillFile> none;
  model::UserSkillState state;
  state.id = "st";
  state.user_id = "u1";
  state.skill_id = "s1";
  ASSERT_TRUE(CreateSkillWithPackage(repo_, skill, v1, none, &state));
  auto v2 = NewVersion("v2", "s1", "2.0");
  // Making v2 current first means the later switch to v1 has a visible effect, and a refused
  // switch has a value to preserve.
  skill.current_version_id = "v2";
  ASSERT_TRUE(AddSkillVersion(repo_, skill, v2, none));
  auto foreign_skill = NewSkill("s2", "u2");
  auto fv = NewVersion("fv", "s2", "9");
  ASSERT_TRUE(CreateSkillWithPackage(repo_, foreign_skill, fv, none, nullptr));

  struct Case {
    const char* user;
    const char* version;
  };
  // In turn: a version of another skill, a user who does not own s1, and a version with no row.
  // All three give the same not-found error and leave v2 current.
  for (const Case& c : {Case{"u1", "fv"}, Case{"u2", "v1"}, Case{"u1", "missing"}}) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.version);
    auto st = SwitchSkillVersion(repo_, c.user, "s1", c.version, "i", "n", "d", "https://x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotFound));
    EXPECT_EQ(Stored("s1").current_version_id, "v2");
  }

  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(SwitchSkillVersion(repo_, "u1", "s1", "v1", "old instruction", "old name",
                                 "old description", "https://example.test/skill.md"));
  model::Skill s = Stored("s1");
  EXPECT_EQ(s.current_version_id, "v1");
  EXPECT_EQ(s.version_label, "1.0");
  EXPECT_EQ(s.content_hash, "hash-1.0");
  EXPECT_EQ(s.source_commit, "commit-1.0");
  EXPECT_EQ(s.file_count, 2);
  EXPECT_EQ(s.total_bytes, 300);
  EXPECT_EQ(s.instruction, "old instruction");
  EXPECT_EQ(s.name, "old name");
  EXPECT_EQ(s.description, "old description");
  EXPECT_EQ(s.source_url, "https://example.test/skill.md");
  // The one address passed to the switch fills both fields.
  EXPECT_EQ(s.markdown_url, s.source_url);
  EXPECT_EQ(s.updated_at, clock_.Now());
  auto installed = repository::UserSkillState(repo_, "u1", "s1");
  ASSERT_TRUE(installed && *installed);
  EXPECT_EQ((*installed)->installed_version_id, "v1");
  EXPECT_TRUE((*installed)->added);

  // A retired skill can still be switched by its owner.
  Exec("UPDATE skills SET status = 0 WHERE id = 's1'");
  EXPECT_TRUE(SwitchSkillVersion(repo_, "u1", "s1", "v2", "i", "n", "d", ""));
}

TEST_F(SkillVersionStoreTest, VersionReads) {
  auto skill = NewSkill("s1");
  auto v1 = NewVersion("v1", "s1", "1");
  std::vector<model::SkillFile> none;
  ASSERT_TRUE(CreateSkillWithPackage(repo_, skill, v1, none, nullptr));
  // The second between the writes gives the versions different times, so newest first has a single
  // right answer.
  clock_.Advance(std::chrono::seconds(1));
  auto v2 = NewVersion("v2", "s1", "2");
  ASSERT_TRUE(AddSkillVersion(repo_, skill, v2, none));

  auto list = SkillVersions(repo_, "s1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "v2");
  auto one = repository::SkillVersion(repo_, "v1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->version_label, "1");
  auto missing = repository::SkillVersion(repo_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
  // An id without a row is left out of the list and is no error, unlike the single read above.
  auto by_ids = SkillVersionsByIDs(repo_, {"v2", "nope"});
  ASSERT_TRUE(by_ids);
  EXPECT_EQ(by_ids->size(), 1u);
  auto empty = SkillVersionsByIDs(repo_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SkillVersionStoreTest, RepairAndUpdateLists) {
  // A failed assertion in here leaves only the lambda, not the test; the id would then be absent
  // from the lists compared below.
  auto add = [&](std::string id, int status, int source, std::string source_type,
                 std::string current, bool auto_update) {
    model::Skill s = NewSkill(std::move(id));
    s.status = status;
    s.source = source;
    s.source_type = std::move(source_type);
    s.current_version_id = std::move(current);
    s.auto_update = auto_update;
    ASSERT_TRUE(Create(repo_, s));
  };
  add("unpackaged", 1, 1, "markdown", "", false);
  add("packaged", 1, 1, "zip", "v", false);
  add("system", 1, 3, "builtin", "v", false);
  add("retired-unpackaged", 0, 1, "", "", false);
  add("null-type", 0, 1, "", "v", false);
  // The helper takes the type as a string, so a NULL has to be set afterwards in SQL.
  Exec("UPDATE skills SET source_type = NULL WHERE id = 'null-type'");
  add("market", 1, 1, "market", "v", false);
  add("github-auto", 1, 1, "github", "v", true);
  add("github-manual", 1, 1, "github", "v", false);
  add("github-retired", 0, 1, "github", "v", true);

  auto ensure = SkillsForPackageEnsure(repo_, 1);
  ASSERT_TRUE(ensure);
  // "system" has a version but source 3, and "unpackaged" lacks a version. "retired-unpackaged"
  // lacks one too, but its status 0 keeps it out.
  EXPECT_EQ(IDs(*ensure), (std::vector<std::string>{"system", "unpackaged"}));
  auto names = SkillsForDisplayNameEnsure(repo_, 1);
  ASSERT_TRUE(names);
  // Status plays no part here, and an empty or NULL type counts as unknown. "system" drops out by
  // its source and "market" by its type.
  EXPECT_EQ(IDs(*names),
            (std::vector<std::string>{"github-auto", "github-manual", "github-retired", "null-type",
                                      "packaged", "retired-unpackaged", "unpackaged"}));
  auto github = AutoUpdatingGitHubSkills(repo_);
  ASSERT_TRUE(github);
  // The other two GitHub skills each miss one condition: the manual one has no auto-update, the
  // retired one is not live.
  EXPECT_EQ(IDs(*github), (std::vector<std::string>{"github-auto"}));
}

}  // namespace
}  // namespace zolvex::repository
