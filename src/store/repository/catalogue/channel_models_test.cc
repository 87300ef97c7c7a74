/*
 * Checks the channel model reads against a test store: ordering and filtering, variant decoding,
 * lookup by id or key, and what happens when variants are deleted, unreadable or without a table.
 * Rows go in through PutModel and PutVariant, raw SQL then puts them into states such as deleted
 * or malformed, and the results are compared as lists of ids.
 */
#include "store/repository/catalogue/channel_models.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::ChannelModel;
using model::ChannelModelVariant;

class ChannelModelsTest : public StoreTest {
 protected:
  // The age is added to the clock's time, so a negative one makes an older row. A failed ASSERT
  // here leaves this helper but does not stop the test that called it.
  void PutModel(std::string id, std::string key, int sort, bool enabled, Duration age = 0s,
                std::string channel = "ch1") {
    ChannelModel m;
    m.id = std::move(id);
    m.channel_id = std::move(channel);
    m.model_key = std::move(key);
    m.sort_order = sort;
    m.enabled = enabled;
    m.created_at = clock_.Now() + age;
    auto st = Create(repo_, m);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void PutVariant(std::string id, std::string model, std::string key, std::string selector,
                  Duration age = 0s) {
    ChannelModelVariant v;
    v.id = std::move(id);
    v.channel_model_id = std::move(model);
    v.selector_key = std::move(key);
    v.selector_json = std::move(selector);
    v.created_at = clock_.Now() + age;
    auto st = Create(repo_, v);
    ASSERT_TRUE(st) << st.error().Text();
  }
  static std::vector<std::string> Ids(const std::vector<ChannelModel>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.id);
    return out;
  }
  static std::vector<std::string> VariantIds(const ChannelModel& m) {
    std::vector<std::string> out;
    for (const auto& v : m.variants) out.push_back(v.id);
    return out;
  }
};

TEST_F(ChannelModelsTest, ListsLiveModelsInOrderWithTheirVariants) {
  // Rows go in out of order, so insertion order cannot produce the expected list. m-b and m-a tie
  // on sort order and creation and fall back to id; m-first is the newest but leads with sort
  // order 0.
  PutModel("m-b", "kb", 1, true, -1s);
  PutModel("m-a", "ka", 1, true, -1s);
  PutModel("m-first", "kf", 0, false, 5s);
  PutModel("m-late", "kl", 1, true, 3s);
  PutModel("m-gone", "kg", 0, true);
  PutModel("m-other", "ko", 0, true, 0s, "ch2");
  Exec("UPDATE channel_models SET deleted_at = created_at WHERE id = 'm-gone'");
  // v2 is five seconds older than v1 but is expected second, because the selector key is compared
  // first and "1080p" sorts before "720p" as text.
  PutVariant("v2", "m-a", "{\"resolution\":\"720p\"}", R"({"resolution":"720p"})", -5s);
  PutVariant("v1", "m-a", "{\"resolution\":\"1080p\"}", R"({"resolution":"1080p","n":1})", 0s);
  PutVariant("v-bad", "m-b", "{}", "not json");
  PutVariant("v-dead", "m-b", "{\"x\":\"y\"}", "{}");
  Exec("UPDATE channel_model_variants SET deleted_at = created_at WHERE id = 'v-dead'");

  auto all = ChannelModels(repo_, "ch1", true);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_FALSE(all->variants_error.has_value());
  EXPECT_EQ(Ids(all->models), (std::vector<std::string>{"m-first", "m-a", "m-b", "m-late"}));
  const ChannelModel& a = all->models[1];
  EXPECT_EQ(VariantIds(a), (std::vector<std::string>{"v1", "v2"}));
  // The number under "n" is not a string; its key stays in the selector with an empty value.
  EXPECT_EQ(a.variants[0].selector,
            (std::map<std::string, std::string>{{"n", ""}, {"resolution", "1080p"}}));
  EXPECT_EQ(VariantIds(all->models[2]), (std::vector<std::string>{"v-bad"}));
  // Selector text that is not JSON yields an empty selector and does not fail the load.
  EXPECT_TRUE(all->models[2].variants[0].selector.empty());
  EXPECT_TRUE(all->models[3].variants.empty());

  auto enabled = ChannelModels(repo_, "ch1", false);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(Ids(enabled->models), (std::vector<std::string>{"m-a", "m-b", "m-late"}));
}

TEST_F(ChannelModelsTest, SingleLoadsFindByIDOrByEnabledKey) {
  // m1 is disabled, so the lookup by id finds it and the lookup by key does not.
  PutModel("m1", "k1", 0, false);
  PutModel("m2", "k2", 0, true);
  PutVariant("v", "m2", "{}", "{}");
  EXPECT_EQ(ChannelModelByID(repo_, "ch1", "m1").value().id, "m1");
  EXPECT_TRUE(ChannelModelByKey(repo_, "ch1", "k1").error().Is(kErrNotFound));
  auto by_key = ChannelModelByKey(repo_, "ch1", "k2");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(VariantIds(*by_key), (std::vector<std::string>{"v"}));
  // The model exists, but under ch1; the id alone is not enough here.
  EXPECT_TRUE(ChannelModelByID(repo_, "ch2", "m1").error().Is(kErrNotFound));
  Exec("UPDATE channel_models SET deleted_at = created_at");
  EXPECT_TRUE(ChannelModelByID(repo_, "ch1", "m1").error().Is(kErrNotFound));
  EXPECT_TRUE(ChannelModelByKey(repo_, "ch1", "k2").error().Is(kErrNotFound));
}

TEST_F(ChannelModelsTest, AttachingReplacesVariantsAndCopesWithoutTheTable) {
  PutModel("m", "k", 0, true);
  PutVariant("v", "m", "{}", "{}");
  auto m = ChannelModelByID(repo_, "ch1", "m");
  ASSERT_TRUE(m && m->variants.size() == 1);
  // The loaded model still carries its variant in memory, so attaching again has to clear it.
  Exec("UPDATE channel_model_variants SET deleted_at = created_at");
  ASSERT_TRUE(PopulateChannelModelVariant(repo_, &*m));
  EXPECT_TRUE(m->variants.empty());
  EXPECT_TRUE(PopulateChannelModelVariant(repo_, nullptr));

  // An unreadable variant row leaves the model as it was and reports it.
  Exec("DELETE FROM channel_model_variants");
  PutVariant("v2", "m", "{}", "{}");
  // The made-up "stale" variant is a marker: it survives if a failed attach changes nothing and
  // disappears once an attach succeeds.
  ChannelModel before = *m;
  before.variants.emplace_back().id = "stale";
  // Text that cannot be read as a time makes the variant query fail while the models table stays
  // readable.
  Exec("UPDATE channel_model_variants SET created_at = 'not a time'");
  ChannelModel changed = before;
  EXPECT_FALSE(PopulateChannelModelVariant(repo_, &changed));
  EXPECT_EQ(VariantIds(changed), (std::vector<std::string>{"stale"}));
  // The same bad row does not fail the list: the model comes back and the error is set beside it.
  auto listed = ChannelModels(repo_, "ch1", true);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Ids(listed->models), (std::vector<std::string>{"m"}));
  EXPECT_TRUE(listed->variants_error.has_value());

  // A file from before variants: every model has none.
  Exec("DROP TABLE channel_model_variants");
  // The marker is still in place from the failed attach, so an empty list proves that a missing
  // table also replaces the variants.
  ASSERT_TRUE(PopulateChannelModelVariant(repo_, &changed));
  EXPECT_TRUE(changed.variants.empty());
  std::vector<ChannelModel> none;
  EXPECT_TRUE(PopulateChannelModelVariants(repo_, none));
}

}  // namespace
}  // namespace zolvex::repository
