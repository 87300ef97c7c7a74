/*
 * Covers the status condition, the wording of the in-use message, and the path from storage
 * identity to deletion jobs. The job test fills the map by identity just as a caller must, so
 * merging of rows that share an object happens in the map before any job is built.
 */
#include "library/asset/deletion.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/testing/fake_clock.h"

namespace zolvex::asset {
namespace {

constexpr std::string_view kTail = "引用，请先在对应画布、任务或业务记录中解除引用后再删除";

TEST(AssetDeletionTest, ExpectedStatusAcceptsOnlyArchived) {
  struct Case {
    std::optional<std::vector<std::string>> in;
    std::optional<std::string> want;  // nullopt: refused
  };
  // Trimming is allowed but a change of case is not: " archived\t" passes and "ARCHIVED" is
  // refused. In the fifth case the second element is ignored, although it would be refused in
  // first place.
  const Case cases[] = {
      {std::nullopt, ""},
      {std::vector<std::string>{}, ""},
      {std::vector<std::string>{"  "}, ""},
      {std::vector<std::string>{" archived\t"}, "archived"},
      {std::vector<std::string>{"archived", "ARCHIVED"}, "archived"},
      {std::vector<std::string>{"ARCHIVED"}, std::nullopt},
      {std::vector<std::string>{"active"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = NormalizeExpectedAssetStatus(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got);
    const AppError* e = FindAppError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(e->reason, "invalid_argument");
    EXPECT_EQ(e->message, "删除条件无效");
  }
}

// The second p2 entry is dropped as a duplicate, so its title "again" never shows. "B" comes
// before "短剧A" because ASCII bytes sort below UTF-8 lead bytes.
TEST(AssetDeletionTest, OccupiedMessageNamesThreeInByteOrder) {
  EXPECT_EQ(OccupiedMessage({}), "");
  EXPECT_EQ(
      OccupiedMessage({{"项目", "p2", "短剧A"}, {"项目", "p1", "B"}, {"项目", "p2", "again"}}),
      "素材仍被项目「B」、项目「短剧A」" + std::string(kTail));
  std::vector<ResourceUsage> five;
  // The names go in unsorted, which proves that the cut to three happens after sorting.
  for (std::string n : {"P5", "P3", "P1", "P4", "P2"}) five.push_back({"项目", "id-" + n, n});
  EXPECT_EQ(OccupiedMessage(five),
            "素材仍被项目「P1」、项目「P2」、项目「P3」、等 5 处" + std::string(kTail));
  // A long title keeps 32 code points; a blank one shows the id.
  std::string long_title;
  for (int i = 0; i < 40; ++i) long_title += "片";
  std::string first32;
  for (int i = 0; i < 32; ++i) first32 += "片";
  EXPECT_EQ(OccupiedMessage({{"项目", "p1", long_title}, {"项目", "p9", "  "}}),
            "素材仍被项目「p9」、项目「" + first32 + "...」" + std::string(kTail));
}

TEST(AssetDeletionTest, OneJobPerStoredObject) {
  model::Resource a;
  a.id = "r1";
  a.provider = " Local ";
  a.object_key = "2026/01/a.png";
  model::Resource b = a;
  b.id = "r2";
  b.provider = "";
  EXPECT_EQ(StorageIdentity(&a), StorageIdentity(&b));
  // The length is explicit because the text contains NULs: 5 for "local", 3 separators and 13 for
  // the key make 21. The literal is split because "\0" followed directly by "20" would be read as
  // one octal escape.
  EXPECT_EQ(StorageIdentity(&a), std::string("local\0\0\0"
                                             "2026/01/a.png",
                                             21));
  EXPECT_EQ(StorageIdentity(nullptr), "");
  model::Resource s3 = a;
  s3.id = "r3";
  s3.provider = "s3";
  s3.bucket = "b";
  EXPECT_NE(StorageIdentity(&s3), StorageIdentity(&a));

  zolvex::testing::FakeClock clock;
  EXPECT_TRUE(DeletionJobs("u1", {}, clock).empty());
  std::map<std::string, model::Resource> map;
  map[StorageIdentity(&s3)] = s3;
  map[StorageIdentity(&a)] = a;
  map[StorageIdentity(&b)] = b;  // the later row of one identity replaces the earlier
  auto jobs = DeletionJobs("u1", map, clock);
  // Three rows went in, but the first two share an identity, so two jobs come out.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].resource_id, "r2");  // "local..." sorts before "s3..."
  EXPECT_EQ(jobs[1].resource_id, "r3");
  EXPECT_EQ(jobs[1].bucket, "b");
  for (const auto& j : jobs) {
    EXPECT_EQ(j.user_id, "u1");
    EXPECT_EQ(j.status, "pending");
    EXPECT_EQ(j.attempts, 0);
    EXPECT_EQ(j.next_attempt_at, clock.Now());
    EXPECT_FALSE(j.id.empty());
  }
  EXPECT_NE(jobs[0].id, jobs[1].id);
}

}  // namespace
}  // namespace zolvex::asset
