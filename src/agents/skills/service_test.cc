/*
 * Drives the skills service over a test repository and a data folder, then checks the database
 * rows against the package files on disk. A fixture makes a new service for each test, and its
 * helpers shape uploads, list stored packages and turn results into text that can be compared. The
 * cases cover built-in skills, uploads and refusals, version additions from two threads, the sweep
 * of leftover files, name repair and the sync loop. The last test checks the built-in list and its
 * file rules without a repository.
 */
#include "agents/skills/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "agents/skills/builtin.h"
#include "base/kernel/app_error.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/catalogue/skill_version_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::skills {
namespace {

namespace fs = std::filesystem;

// Has no version field, so a first upload is labelled 1 and later additions take their label from
// the commit or the time.
const char kNotesSkill[] = "---\nname: notes\ndescription: Keeps notes\n---\n# Notes\nbody\n";

class SkillServiceTest : public repository::StoreTest {
 protected:
  // The base goes first, so that the repository and folder are ready when the service is made over
  // them.
  void SetUp() override {
    StoreTest::SetUp();
    service_.emplace(Service::New(repo_, dir_.path()));
  }
  // A failed ASSERT here ends only this helper; the calling test still goes on.
  void AddWorkspace(std::string id) {
    model::Workspace w;
    w.id = std::move(id);
    w.name = "main";
    ASSERT_TRUE(repository::Create(repo_, w));
  }
  // Runs the start-up steps in a fixed order and stops at the first error. It can be called again
  // on the same workspace, which the first test does.
  Status Open() {
    ZX_RETURN_IF_ERROR(service_->EnsureBuiltinSkills());
    ZX_RETURN_IF_ERROR(service_->RetireExternalSkills());
    return service_->EnsureSkillPackages();
  }
  // Regular files under skill-packages.
  std::vector<fs::path> PackageFiles() {
    std::vector<fs::path> out;
    const fs::path root = dir_.path() / "skill-packages";
    // The directory iterator would throw on a missing folder, and nothing has been stored until
    // the first package is written.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
  static SkillUpload Upload(std::string name, std::string bytes) {
    SkillUpload u;
    u.file_name = std::move(name);
    u.size = static_cast<int64_t>(bytes.size());
    // Captures the bytes by value, so the reader still works after the argument of Upload is gone.
    u.read = [bytes](int64_t max) -> Result<std::string> {
      // Gives up to one byte more than max, so a caller can tell a body that is too long from one
      // that just fits: with max 3, "abcde" gives "abcd" while "abc" comes back whole.
      return bytes.substr(0, static_cast<size_t>(max) + 1);
    };
    return u;
  }
  // Prefers the message of an AppError and falls back to the error's full text. A success becomes
  // "accepted", so an unexpected one shows up as a plain mismatch.
  static std::string Refusal(const Result<model::Skill>& r) {
    if (r) return "accepted";
    const AppError* app = FindAppError(r.error());
    return app != nullptr ? app->message : r.error().Text();
  }
  std::optional<Service> service_;
};

TEST_F(SkillServiceTest, OpeningAddsTheDefaultSkillsOnceEachWithAVersion) {
  AddWorkspace("ws-1");
  ASSERT_TRUE(Open());
  for (const char* id :
       {"novel-to-manju-agent", "ai-drama-reference-art", "seedance-clip-writer"}) {
    auto skill = repository::Skill(repo_, id);
    ASSERT_TRUE(skill) << id;
    ASSERT_FALSE(skill->current_version_id.empty()) << id;
    EXPECT_EQ(skill->source_type, "builtin");
    EXPECT_EQ(skill->version_label, "1.0.0");
    auto state = repository::UserSkillState(repo_, "ws-1", id);
    // Two layers: the result fails when the read fails, and the optional inside it is empty when
    // the workspace has no row for the skill.
    ASSERT_TRUE(state && state->has_value()) << id;
    EXPECT_TRUE((*state)->added);
    EXPECT_EQ((*state)->installed_version_id, skill->current_version_id);
    auto version = repository::SkillVersion(repo_, skill->current_version_id);
    ASSERT_TRUE(version);
    EXPECT_TRUE(fs::is_regular_file(service_->PackagePath(version->package_key)));
    // Only the owner may read or write a stored package.
    EXPECT_EQ(fs::status(service_->PackagePath(version->package_key)).permissions(),
              fs::perms(0600));
  }
  auto novel = repository::Skill(repo_, "novel-to-manju-agent");
  EXPECT_EQ(novel->file_count, 6);
  auto files = repository::SkillFiles(repo_, novel->current_version_id);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->front().path, "SKILL.md");
  EXPECT_EQ(files->front().mime_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(files->back().path, "scripts/check_dialogue.py");
  EXPECT_EQ(files->back().kind, "code");
  // The fourth built-in is not added by default.
  EXPECT_FALSE(*repository::UserSkillState(repo_, "ws-1", "14811816970252"));

  const int64_t versions = Count("SELECT COUNT(*) FROM skill_versions");
  // Four and not three: the built-in that is not added by default still gets its version.
  EXPECT_EQ(versions, 4);
  const size_t packages = PackageFiles().size();
  // A removed default skill stays removed; opening again adds nothing.
  auto removed = **repository::UserSkillState(repo_, "ws-1", "ai-drama-reference-art");
  // Removal keeps the state row and only clears its flag; the row is read back with the flag still
  // false after the second opening.
  removed.added = false;
  ASSERT_TRUE(repository::SetUserSkillAdded(repo_, removed));
  ASSERT_TRUE(Open());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions"), versions);
  EXPECT_EQ(PackageFiles().size(), packages);
  EXPECT_FALSE((*repository::UserSkillState(repo_, "ws-1", "ai-drama-reference-art"))->added);
}

// What a stopped process left under skill-packages goes at the next start
// once it is old: package files no version names and write temporaries,
// then the folders they leave empty. Anything recent, any committed
// package and anything but a regular file stays.
TEST_F(SkillServiceTest, TheStartSweepTakesOldPackagesNoVersionNames) {
  // The upload is a temporary that lives until the end of this statement, so the pointer holds for
  // the call but not after it.
  auto made = service_->InstallSkillUpload(
      "u1", "", &*std::make_unique<SkillUpload>(Upload("notes.md", kNotesSkill)), {});
  ASSERT_TRUE(made) << made.error().Text();
  const fs::path root = dir_.path() / "skill-packages";
  const fs::path committed =
      service_->PackagePath(made->id + "/" + made->current_version_id + ".zip");
  ASSERT_TRUE(fs::exists(committed));
  // Taken once and used both to age the files and to run the sweep, so the time the test itself
  // takes does not shift any age.
  const auto now = std::chrono::system_clock::now();
  auto put = [&](const fs::path& rel, std::chrono::system_clock::duration age) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << "zip bytes";
    // Dropping the fraction makes a file at most one second older than asked: 59 minutes stays
    // below 59 minutes and 1 second.
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), times, 0), 0);
    // Must follow the write, because creating the file moves the folder's own time to the present.
    // The made skill's folder serves three cases and ends with the age of the last, 59 minutes.
    EXPECT_EQ(::utimensat(AT_FDCWD, (root / rel).parent_path().c_str(), times, 0), 0);
  };
  struct Case {
    std::string rel;
    std::chrono::system_clock::duration age;
    bool removed;
  };
  const std::string own = made->id + "/";
  const Case cases[] = {
      {"cut-skill/v1.zip", std::chrono::hours(2), true},  // a new skill whose rows never came
      {own + "v-cut.zip", std::chrono::hours(2), true},   // a version of a kept skill
      {own + ".v-cut.zip.tmp-1a2b", std::chrono::hours(3), true},
      {"recent-skill/v1.zip", std::chrono::minutes(5), false},
      {own + "v-writing.zip", std::chrono::minutes(59), false},
  };
  for (const Case& c : cases) put(c.rel, c.age);
  fs::create_directories(root / "linked");
  fs::create_symlink("/etc/hostname", root / "linked" / "v1.zip");
  // Five hours is older than any file the sweep must remove, so age cannot be what keeps this
  // package; a version row names it.
  const auto aged = std::chrono::duration_cast<std::chrono::seconds>(
                        (now - std::chrono::hours(5)).time_since_epoch())
                        .count();
  struct timespec old_times[2] = {{aged, 0}, {aged, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, committed.c_str(), old_times, 0), 0);

  auto swept = service_->SweepLeftoverPackages(now);
  ASSERT_TRUE(swept) << swept.error().Text();
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(root / c.rel), !c.removed) << c.rel;
  }
  EXPECT_FALSE(fs::exists(root / "cut-skill"));  // the folder it left empty
  EXPECT_TRUE(fs::exists(committed));
  // Looks at the link itself, so the result does not depend on whether its target exists.
  EXPECT_TRUE(fs::is_symlink(root / "linked" / "v1.zip"));
  EXPECT_TRUE(fs::exists(root / "recent-skill"));
  // The sweep reports paths relative to the data folder, and this one exactly once.
  EXPECT_EQ(std::count(swept->begin(), swept->end(), "skill-packages/cut-skill/v1.zip"), 1);
  // The skill still opens from its package.
  auto detail = service_->SkillDetail("u1", made->id);
  ASSERT_TRUE(detail) << detail.error().Text();
}

TEST_F(SkillServiceTest, UploadsMakeSkillsAndRefusalsWriteNothing) {
  // A folder in the file name and an extension in capitals are both accepted.
  auto made = service_->InstallSkillUpload(
      "u1", "", &*std::make_unique<SkillUpload>(Upload("dir/notes.MD", kNotesSkill)),
      {.tag = "Drama"});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->source_type, "markdown");
  EXPECT_EQ(made->name, "notes");
  EXPECT_EQ(made->version_label, "1");
  // The requested tag, Drama, is not kept; the row gets others.
  EXPECT_EQ(made->tag, "others");
  // The whole text is stored, front matter included.
  EXPECT_EQ(made->instruction, kNotesSkill);
  auto state = repository::UserSkillState(repo_, "u1", made->id);
  ASSERT_TRUE(state && state->has_value());
  EXPECT_TRUE((*state)->added);
  EXPECT_EQ((*state)->installed_version_id, made->current_version_id);
  // Counted after the accepted upload, as the baseline the refusals below must leave unchanged.
  const int64_t skills = Count("SELECT COUNT(*) FROM skills");
  const size_t packages = PackageFiles().size();

  SkillUpload tar = Upload("pack.tar", "x");
  SkillUpload empty = Upload("a.md", "");
  // The octal mode 0120777 marks the second member as a symbolic link, with its content as the
  // target.
  SkillUpload link =
      Upload("s.zip", ziparchive::RawZip({ziparchive::RawMember("SKILL.md", kNotesSkill),
                                          ziparchive::RawMember("l", "SKILL.md").Mode(0120777)}));
  // The file itself is good; the refusal comes from the 81-character name in the request, one over
  // the limit.
  SkillUpload long_name = Upload("s.md", kNotesSkill);
  struct Case {
    // A pointer, since one case passes no file at all and expects the same message as a wrong file
    // type.
    SkillUpload* file;
    SkillInstallRequest request;
    const char* message;
  } cases[] = {
      {&tar, {}, "技能文件仅支持 Markdown 或 ZIP"},
      {&empty, {}, "技能文件大小必须在 1B-200MB 之间"},
      {nullptr, {}, "技能文件仅支持 Markdown 或 ZIP"},
      {&link, {}, "技能包不能包含软链接或特殊文件"},
      {&long_name, {.name = std::string(81, 'n')}, "技能名称必须为 1-80 个字符"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Refusal(service_->InstallSkillUpload("u1", "", c.file, c.request)), c.message);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills"), skills);
  EXPECT_EQ(PackageFiles().size(), packages);

  // Both members sit under one top folder, and SKILL.md is still found there.
  auto zip = service_->InstallSkillUpload(
      "u1", "",
      &*std::make_unique<SkillUpload>(
          Upload("s.zip", ziparchive::RawZip({ziparchive::RawMember("pack/SKILL.md", kNotesSkill),
                                              ziparchive::RawMember("pack/run.py", "print(1)")}))),
      {});
  ASSERT_TRUE(zip) << zip.error().Text();
  EXPECT_EQ(zip->source_type, "zip");
  EXPECT_EQ(zip->file_count, 2);
}

TEST_F(SkillServiceTest, AFailedInsertLeavesNoPackageFile) {
  // RAISE(ABORT) undoes only the failing statement. Rows written earlier in the same transaction
  // would stay unless the service rolls back, which the zero counts below check.
  Exec(
      "CREATE TRIGGER no_files BEFORE INSERT ON skill_files BEGIN "
      "SELECT RAISE(ABORT, 'disk gone'); END");
  SkillUpload u = Upload("notes.md", kNotesSkill);
  auto r = service_->InstallSkillUpload("u1", "", &u, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("disk gone"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(PackageFiles().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions"), 0);
}

TEST_F(SkillServiceTest, VersionLabelsAndConcurrentAdditions) {
  SkillUpload u = Upload("notes.md", kNotesSkill);
  auto made = service_->InstallSkillUpload("u1", "", &u, {});
  ASSERT_TRUE(made);
  auto next = ArchiveFromMarkdown(std::string(kNotesSkill) + "more\n", "", "");
  ASSERT_TRUE(next);
  // A working copy: each addition updates the skill passed in, and the labels below are read from
  // it.
  model::Skill skill = *made;
  ASSERT_TRUE(
      service_->AddSkillArchiveVersion(skill, "markdown", "", "", false, {.archive = *next}));
  // No version in SKILL.md and no commit: the time of the change.
  EXPECT_EQ(skill.version_label.size(), 15u) << skill.version_label;
  // The 15 characters are 8, a dash and 6 more.
  EXPECT_EQ(skill.version_label[8], '-');
  ASSERT_TRUE(service_->AddSkillArchiveVersion(
      skill, "github", "", "", false, {.archive = *next, .source_commit = std::string(40, 'a')}));
  // The first 12 of the commit's 40 characters.
  EXPECT_EQ(skill.version_label, std::string(12, 'a'));

  // Two writers of one skill: each adds its version, the row names a
  // package that exists and matches its content hash.
  std::vector<std::jthread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] {
      // Each writer reads its own copy of the row, so both may start from the same current
      // version.
      model::Skill mine = *repository::Skill(repo_, made->id);
      auto a = ArchiveFromMarkdown(std::string(kNotesSkill) + std::to_string(i) + "\n", "", "");
      EXPECT_TRUE(service_->WithRepo(repo_).AddSkillArchiveVersion(mine, "markdown", "", "", false,
                                                                   {.archive = *a}));
    });
  }
  // Destroying a jthread joins it, so both additions are finished before the rows are read.
  writers.clear();
  // One from the upload, two from the additions above and one from each writer.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions WHERE skill_id = ?", {made->id}), 5);
  auto now = repository::Skill(repo_, made->id);
  auto current = repository::SkillVersion(repo_, now->current_version_id);
  ASSERT_TRUE(current);
  // Either writer may finish last, so the two rows are compared with each other and not with a
  // fixed text.
  EXPECT_EQ(current->content_hash, now->content_hash);
  EXPECT_TRUE(fs::exists(service_->PackagePath(current->package_key)));
}

TEST_F(SkillServiceTest, DisplayNamesAreRepairedOnce) {
  // The heading, not the front matter name, becomes the display name here, while the notes skill
  // above keeps its front matter name.
  SkillUpload u = Upload("x.md", "---\nname: clip-writer\ndescription: d\n---\n# 片段编剧\n");
  auto made = service_->InstallSkillUpload("u1", "", &u, {});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "片段编剧");
  Exec("UPDATE skills SET name = 'clip-writer' WHERE id = ?", {made->id});
  ASSERT_TRUE(service_->EnsureSkillDisplayNames());
  EXPECT_EQ(repository::Skill(repo_, made->id)->name, "片段编剧");
  // The same change again; this time the name must stay, since the repair does not run twice.
  Exec("UPDATE skills SET name = 'clip-writer' WHERE id = ?", {made->id});
  ASSERT_TRUE(service_->EnsureSkillDisplayNames());  // done once already
  EXPECT_EQ(repository::Skill(repo_, made->id)->name, "clip-writer");
}

TEST_F(SkillServiceTest, TheSyncLoopStopsWithItsContext) {
  // Without a worker nothing runs.
  service_->StartSyncWorker(Context::Background());
  std::function<void(const Context&)> handed;
  Service with_worker =
      Service::New(repo_, dir_.path(), [&](std::function<void(const Context&)> loop) {
        // Keeps the loop instead of running it, so the test decides when and on which thread it
        // runs.
        handed = std::move(loop);
        return true;
      });
  with_worker.StartSyncWorker(Context::Background());
  ASSERT_TRUE(handed);
  Context ctx = Context::Background().WithCancel();
  std::jthread loop([&] { handed(ctx); });
  // May come before or after the thread enters the loop; it has to return in both cases.
  ctx.Cancel();
  // Only ctx ends the loop, so one that ignored the cancellation would hang the test here.
  loop.join();  // returns at once, before any tick
}

}  // namespace
}  // namespace zolvex::skills

namespace zolvex::skills {
namespace {

TEST(BuiltinSkillListTest, TheShippedListPassesAndBadEntriesRefuseTheWholeList) {
  ASSERT_TRUE(BuiltinSkillRows(BuiltinSkillDefinitions()));
  auto ids = BuiltinDefaultAddedSkillIDs();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"novel-to-manju-agent", "ai-drama-reference-art",
                                            "seedance-clip-writer"}));
  // The second shipped entry, ai-drama-reference-art; each bad entry below is a copy with one
  // field changed.
  const BuiltinSkillDefinition good = BuiltinSkillDefinitions()[1];
  auto refusal = [](std::vector<BuiltinSkillDefinition> list) {
    auto rows = BuiltinSkillRows(list);
    return rows ? std::string("accepted") : rows.error().Text();
  };
  BuiltinSkillDefinition disabled = good;
  disabled.status = 0;
  EXPECT_EQ(refusal({disabled}), "内置技能必须为公开启用状态: ai-drama-reference-art");
  BuiltinSkillDefinition spaced = good;
  // Spaces around an id are dropped before the comparison, so this collides with the good entry
  // and the message shows the trimmed id.
  spaced.skill_id = " ai-drama-reference-art ";
  EXPECT_EQ(refusal({good, spaced}), "内置技能 ID 重复: ai-drama-reference-art");
  EXPECT_EQ(refusal({}), "内置技能不能为空");
  // Refused for a backslash, a leading "./", a leading space, and the name of the main file, which
  // cannot be an auxiliary one.
  for (std::string_view bad : {"a\\b.md", "./x.md", " x.md", "SKILL.md"}) {
    const BuiltinSkillFile files[] = {{bad, "x"}};
    auto normal = NormalizeBuiltinSkillFiles(files);
    ASSERT_FALSE(normal) << bad;
    EXPECT_TRUE(normal.error().Text().starts_with("辅助文件路径无效: \"")) << normal.error().Text();
  }
  // The byte 0xff never occurs in valid UTF-8, so the path passes and the content is refused.
  const BuiltinSkillFile bad_text[] = {{"x.md", "\xff"}};
  EXPECT_EQ(NormalizeBuiltinSkillFiles(bad_text).error().Text(), "辅助文件内容无效: \"x.md\"");
}

}  // namespace
}  // namespace zolvex::skills
