/*
 * Checks that a project is readable by its owner alone, using two projects with different owners.
 */
#include "store/repository/catalogue/project_store.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

class ProjectStoreTest : public StoreTest {
 protected:
  // Style fields are the same for every project, so the tests tell projects apart by id and user.
  void AddProject(std::string id, std::string user) {
    model::Project p;
    p.id = std::move(id);
    p.user_id = std::move(user);
    p.name = "短剧";
    p.status = "active";
    p.style_preset_id = "ink";
    p.style_profile_json = R"({"presetId":"ink"})";
    ASSERT_TRUE(Create(repo_, p));
  }
};

TEST_F(ProjectStoreTest, LoadsOnlyTheOwnersProject) {
  AddProject("p1", "u1");
  AddProject("p2", "u2");
  auto own = ProjectForUser(repo_, "u1", "p1");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->id, "p1");
  EXPECT_EQ(own->style_preset_id, "ink");
  EXPECT_EQ(own->style_profile_json, R"({"presetId":"ink"})");

  // Covers both directions of foreign access, an unknown id, and an empty user, which must not act
  // as a wildcard.
  for (auto [user, id] : {std::pair{"u1", "p2"}, {"u2", "p1"}, {"u1", "missing"}, {"", "p1"}}) {
    auto other = ProjectForUser(repo_, user, id);
    ASSERT_FALSE(other) << user << " " << id;
    EXPECT_TRUE(other.error().Is(kErrNotFound)) << other.error().Text();
  }
}

}  // namespace
}  // namespace zolvex::repository
