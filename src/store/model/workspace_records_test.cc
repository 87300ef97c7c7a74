/*
 * Checks the records at their two borders, the database and JSON. Tests that need storage use a
 * fixture that opens a database in a temporary directory for each test, so rows from one can't
 * disturb another. The unique index tests insert a duplicate, expect a unique violation, then
 * change the one thing that should make the insert pass. The JSON tests look at the written text
 * as well as at single members, which also pins names and order.
 */
#include "store/model/workspace_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "store/sqldb/query.h"
#include "store/sqldb/schema.h"

namespace zolvex::model {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ModelChannelTest, PublicNamePrefersTheTrimmedAlias) {
  struct Case {
    const char* alias;
    const char* name;
    const char* want;
  };
  // The second case pads the name as well: only the alias is trimmed, so " raw " has to come back
  // with its spaces.
  for (const Case& c : {Case{"  快速通道 \t", "raw", "快速通道"}, Case{"   ", " raw ", " raw "},
                        Case{"", "raw", "raw"}}) {
    ModelChannel ch;
    ch.public_alias = c.alias;
    ch.name = c.name;
    EXPECT_EQ(ch.PublicName(), c.want) << c.alias;
  }
}

TEST(DecodeSKUSelectorTest, KeepsStringsAndBlanksOtherValues) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Map want;
  };
  // The first six texts all end in an empty map, each for a different kind of input; the last
  // shows that non-string values keep their keys.
  const Case cases[] = {
      {"", {}},
      {"  \n", {}},
      {"{not json", {}},
      {"null", {}},
      {"[\"a\"]", {}},
      {"\"text\"", {}},
      {R"({"resolution":"720p","seconds":5,"flag":true,"nested":{},"none":null})",
       {{"resolution", "720p"}, {"seconds", ""}, {"flag", ""}, {"nested", ""}, {"none", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeSKUSelector(c.text), c.want) << c.text;
}

class WorkspaceRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqldb::Db::Open((dir_ / "w.db").string());
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    // Only the tables used below are created; a test for another record has to add its table here.
    for (const sqldb::TableDef* t : {&ModelChannel::Table(), &ChannelModel::Table(),
                                     &ChannelModelVariant::Table(), &PromptTemplate::Table()}) {
      ASSERT_TRUE(sqldb::CreateTable(*db_, *t));
    }
  }
  // Declared before db_ because members are destroyed in reverse order: the database is closed
  // before its directory object goes.
  testing::TempDir dir_;
  std::unique_ptr<sqldb::Db> db_;
};

TEST_F(WorkspaceRecordsTest, LiveChannelModelKeyIsUniqueUntilSoftDeleted) {
  ChannelModel m;
  m.id = "m1";
  m.channel_id = "c1";
  m.model_key = "seedance";
  ASSERT_TRUE(sqldb::Insert(*db_, m));
  ChannelModel again = m;
  // A fresh id rules out the primary key as the cause, leaving channel_id and model_key as the
  // clash.
  again.id = "m2";
  Status dup = sqldb::Insert(*db_, again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sqldb::IsUniqueViolation(dup.error()));
  m.deleted_at = *ParseTime("2026-02-01 08:00:00+00:00");
  // Writes the one column; the count of 1 confirms that the row was found.
  ASSERT_EQ(*sqldb::UpdateColumns(*db_, m, {"deleted_at"}), 1);
  // The same record as before now passes, since m1 has left the partial index.
  EXPECT_TRUE(sqldb::Insert(*db_, again));

  ChannelModelVariant v;
  v.id = "v1";
  v.channel_model_id = "m2";
  ASSERT_TRUE(sqldb::Insert(*db_, v));
  // Both variants keep the default selector_key "{}", so ("m2", "{}") occurs twice despite the new
  // id.
  v.id = "v2";
  EXPECT_TRUE(sqldb::IsUniqueViolation(sqldb::Insert(*db_, v).error()));
}

TEST_F(WorkspaceRecordsTest, PromptTemplateVersionIsUniquePerOperation) {
  PromptTemplate p;
  p.id = "p1";
  p.operation = "storyboard_video";
  p.version = 1;
  ASSERT_TRUE(sqldb::Insert(*db_, p));
  p.id = "p2";
  EXPECT_TRUE(sqldb::IsUniqueViolation(sqldb::Insert(*db_, p).error()));
  // The id "p2" can be used again because the refused insert stored no row.
  p.version = 2;
  EXPECT_TRUE(sqldb::Insert(*db_, p));
}

TEST_F(WorkspaceRecordsTest, ChannelSecretsNeverReachJson) {
  ModelChannel ch;
  ch.id = "c1";
  ch.name = "n";
  ch.api_key = "enc:v1:api";
  ch.secret_key = "enc:v1:secret";
  ch.headers_json = "enc:v1:headers";
  ch.retired_models_json = "[\"old\"]";
  ch.deleted_at = *ParseTime("2026-02-01 08:00:00+00:00");
  ASSERT_TRUE(sqldb::Insert(*db_, ch));
  // Reading the row back first shows that the hidden columns are stored, so their absence from the
  // JSON comes from the mapping and not from lost data.
  auto back = sqldb::Get<ModelChannel>(*db_, {"c1"});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->headers_json, "enc:v1:headers");
  std::string text = WriteJson(json::value_from(*back));
  // "enc:v1" is the shared start of the three sealed values and would catch any of them under any
  // member name; the other entries look for the names.
  for (const char* hidden : {"enc:v1", "apiKey", "secretKey", "headers", "retired", "deletedAt"}) {
    EXPECT_THAT(text, Not(HasSubstr(hidden)));
  }
  // Empty and zero values are still written, and next to each other, so this also depends on the
  // column order in the table.
  EXPECT_THAT(text, HasSubstr(R"("publicAlias":"","sortOrder":0)"));
}

TEST_F(WorkspaceRecordsTest, ChannelModelJsonCarriesVariantsAndDecodedConfig) {
  ChannelModel m;
  m.id = "m1";
  m.capability_config_json = R"({"maxSeconds":10})";
  ChannelModelVariant v;
  v.id = "v1";
  v.selector_json = R"({"resolution":"720p"})";
  // The hook writes the decoded map, so this has to run before ToJson.
  v.selector = DecodeSKUSelector(v.selector_json);
  m.variants.push_back(v);
  json::value j = sqldb::ToJson(m);
  const json::object& o = j.as_object();
  EXPECT_FALSE(o.contains("capabilityConfigJson"));
  // Only the text form was set above, and ToJson doesn't decode it.
  EXPECT_FALSE(o.contains("capabilityConfig"));  // empty: left out
  ASSERT_TRUE(o.contains("variants"));
  EXPECT_EQ(WriteJson(o.at("variants").as_array().at(0).at("selector")),
            R"({"resolution":"720p"})");
  EXPECT_FALSE(o.at("variants").as_array().at(0).as_object().contains("selectorJson"));

  // With the decoded form filled in, the config now has to survive the trip to JSON and back.
  m.capability_config = *ParseJsonObject(m.capability_config_json);
  auto back = sqldb::FromJson<ChannelModel>(sqldb::ToJson(m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(WriteJson(back->capability_config), R"({"maxSeconds":10})");
  ASSERT_EQ(back->variants.size(), 1u);
  EXPECT_EQ(back->variants[0].selector.at("resolution"), "720p");

  ChannelModelVariant empty;
  EXPECT_FALSE(sqldb::ToJson(empty).as_object().contains("selector"));
}

TEST(UserTest, JsonForm) {
  User u{"w1",
         "local",
         "本地工作区",
         std::string(kUserRoleAdmin),
         std::string(kUserStatusActive),
         *ParseTime("2026-01-01 00:00:00+00:00"),
         *ParseTime("2026-01-02 00:00:00.5+00:00")};
  // Comparing the whole text also catches extra or reordered members. The two times show that a
  // fraction is kept as ".5" and a whole second gets none.
  EXPECT_EQ(
      WriteJson(json::value_from(u)),
      R"({"id":"w1","username":"local","displayName":"本地工作区","role":"admin",)"
      R"("status":"active","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00.5Z"})");
}

}  // namespace
}  // namespace zolvex::model
