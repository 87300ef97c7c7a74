/*
 * Checks the order and task filter of the representation list, and both outcomes of a version
 * lookup, on rows inserted directly with Create.
 */
#include "store/repository/resources/asset_version_store.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using std::chrono::minutes;

class AssetVersionStoreTest : public StoreTest {
 protected:
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, not the
  // calling test. The version and resource ids are derived from the id, so each row has its own.
  void PutRepresentation(std::string id, std::string task, std::string role, int minute) {
    model::AssetRepresentation r;
    r.id = std::move(id);
    r.task_id = std::move(task);
    r.asset_version_id = "v-" + r.id;
    r.resource_id = "res-" + r.id;
    r.media_type = "image";
    r.role = std::move(role);
    r.created_at = clock_.Now() + minutes(minute);
    auto st = Create(repo_, r);
    ASSERT_TRUE(st) << st.error().Text();
  }
};

TEST_F(AssetVersionStoreTest, RepresentationsOfATaskComeByRoleThenCreation) {
  // The row created five minutes later must still come first: role is compared before time, and
  // "output" sorts before "output:1" as its prefix.
  PutRepresentation("late-output", "t1", "output", 5);
  PutRepresentation("second", "t1", "output:1", 0);
  PutRepresentation("other-task", "t9", "output", 0);
  auto got = AssetRepresentationsForTask(repo_, "t1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "late-output");
  EXPECT_EQ((*got)[1].id, "second");
  // A task without representations gives an empty list, not kErrNotFound.
  auto none = AssetRepresentationsForTask(repo_, "t-without");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(AssetVersionStoreTest, AVersionIsReadByIdOrIsNotFound) {
  model::AssetVersion v;
  v.id = "version:1";
  v.asset_id = "a1";
  v.version = 1;
  v.status = "ready";
  v.prompt = "a red fox";
  ASSERT_TRUE(Create(repo_, v));
  auto got = AssetVersion(repo_, "version:1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->asset_id, "a1");
  EXPECT_EQ(got->prompt, "a red fox");
  auto missing = AssetVersion(repo_, "version:2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
}

}  // namespace
}  // namespace zolvex::repository
