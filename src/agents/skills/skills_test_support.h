// A workspace with one user and skills made from file maps, for the tests
// of pinned reads, script runs and plug-in skills.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agents/skills/service.h"
#include "base/kernel/app_error.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/catalogue/skill_version_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::skills {

inline constexpr char kPinnedSkillMd[] =
    "---\nname: pinned\ndescription: A pinned skill\nversion: 2.0.0\n---\n# Pinned\n";

class PinnedSkillTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    service_.emplace(Service::New(repo_, dir_.path()));
    model::Workspace w;
    w.id = "ws-1";
    w.name = "main";
    ASSERT_TRUE(repository::Create(repo_, w));
  }

  // A skill of the user, added, holding SKILL.md and `files`.
  model::Skill MakeSkill(FileMap files) {
    if (!files.contains("SKILL.md")) files["SKILL.md"] = kPinnedSkillMd;
    auto archive = FinalizeSkillArchive(files, ParseSkillPackageMetadata(files.at("SKILL.md")));
    EXPECT_TRUE(archive) << archive.error().Text();
    SkillVersionInput input{.archive = std::move(*archive)};
    auto skill = service_->CreateSkillFromArchive("ws-1", "zip", "", "", input);
    EXPECT_TRUE(skill) << skill.error().Text();
    return *skill;
  }

  static Pin PinOf(const model::Skill& s) {
    return Pin{s.id, s.current_version_id, s.content_hash};
  }

  std::filesystem::path PackageOf(const model::Skill& s) {
    return service_->PackagePath(s.id + "/" + s.current_version_id + ".zip");
  }

  // Replaces the stored package with these files, leaving the rows alone.
  void RewritePackage(const model::Skill& s, const FileMap& files) {
    auto zip = EncodeSkillArchive(files);
    ASSERT_TRUE(zip);
    std::ofstream(PackageOf(s), std::ios::binary | std::ios::trunc) << *zip;
  }

  template <typename T>
  static std::string Refusal(const Result<T>& r) {
    if (r) return "accepted";
    const AppError* app = FindAppError(r.error());
    return app != nullptr ? std::to_string(app->status) + " " + app->reason + " " + app->message
                          : r.error().Text();
  }

  std::optional<Service> service_;
};

}  // namespace zolvex::skills
