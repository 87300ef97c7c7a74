/*
 * Checks the operation table as callers see it: which rows a registry lists, how they are flagged
 * and what their JSON schemas demand. Most tests build a fresh registry through Filled, then read
 * it back through List for a given Caller, Descriptor for the published row, or Find for the
 * operation's own row. No handler is run. The expected ids and counts are written out in full, so
 * adding, removing or reflagging a row means updating the numbers and sets here as well.
 */
#include "agents/ops/default_table.h"

#include <gtest/gtest.h>

#include <set>

#include "base/kernel/json.h"

namespace zolvex::ops {
namespace {

// A scope that permits and shows everything, so a shorter list for a caller holding it cannot be
// the scope's doing.
class AllowAll : public Authorizer {
 public:
  Status Allows(std::string_view, std::string_view) const override { return Ok(); }
  bool Visible(std::string_view) const override { return true; }
};

// An empty Store and a null second argument are enough here, because the tests only read rows and
// never call a handler.
Registry Filled() {
  Registry r(Store(), nullptr);
  RegisterDefaultOps(r);
  return r;
}

// Reads the operation's own schema by default and the descriptor's published one on request; the
// two differ for writes, where operationId is added. The id must be registered, as both lookups
// are dereferenced unchecked. A schema that does not parse fails the expectation and yields an
// empty object, so a following at() throws.
boost::json::object Schema(const Registry& r, std::string_view id, bool published = false) {
  const std::string text = published ? r.Descriptor(id)->params : r.Find(id)->params;
  auto parsed = ParseJsonObject(text);
  EXPECT_TRUE(parsed) << id;
  return parsed ? *parsed : boost::json::object{};
}

// Filling twice must leave 55 rows, not 110, because the second registration of an id replaces the
// first.
TEST(DefaultTableTest, ListsEveryOperationOnceSortedAndStaysSoWhenFilledAgain) {
  Registry r = Filled();
  RegisterDefaultOps(r);
  Caller manual;
  auto list = r.List(manual);
  ASSERT_EQ(list.size(), 55u);
  // Strictly less, not less or equal: one comparison proves both the order and that no id occurs
  // twice.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id, list[i].id);
  Caller read_only;
  read_only.read_only = true;
  for (const auto& d : r.List(read_only)) EXPECT_TRUE(d.read_only) << d.id;
  // The loop above would also pass on an empty list; the count is what notices a read-only row
  // that has gone missing.
  EXPECT_EQ(r.List(read_only).size(), 26u);
}

// Runs each group alone on an empty registry and compares the resulting ids as a set, so a missing
// row and an extra one both fail. The cases name 29 of the table's 55 ids; the remaining rows
// belong to no group listed here.
TEST(DefaultTableTest, EachGroupRegistersExactlyItsRows) {
  struct Case {
    void (*group)(Registry&);
    std::set<std::string> ids;
  };
  const Case cases[] = {
      {RegisterZadavuEditOps, {"zadavu.node.move", "zadavu.node.delete", "zadavu.edge.delete"}},
      {RegisterAgentGuideOp, {"agent.guide"}},
      {RegisterModelCatalogOp, {"model.catalog"}},
      {RegisterGenerationEstimateOp, {"generation.estimate"}},
      {RegisterMediaOps, {"media.review", "media.overview", "media.inspect", "media.check"}},
      {RegisterSkillOps, {"skill.catalog", "skill.get", "skill.file", "skill.script.run"}},
      {RegisterSkillMarketOps, {"skill.market.search", "skill.market.get", "skill.market.file"}},
      {RegisterSkillPublishingOps,
       {"skill.draft", "skill.publish.prepare", "skill.publish.status"}},
      {RegisterProjectSearchOps, {"project.media.search", "project.zadavu.search"}},
      {RegisterZadavuTimelineOps,
       {"zadavu.timeline.update", "zadavu.timeline.render", "zadavu.timeline.deliver"}},
      {RegisterZadavuNodeConfigureOps, {"zadavu.node.configure"}},
      {RegisterZadavuNodesBatchOps, {"zadavu.nodes.configure", "zadavu.nodes.get"}},
      {RegisterStoryboardPreparation, {"zadavu.script.prepare"}},
  };
  const Registry full = Filled();
  for (const Case& c : cases) {
    Registry r(Store(), nullptr);
    c.group(r);
    std::set<std::string> got;
    for (const auto& d : r.List(Caller{})) {
      // The id is looked up in the full table unchecked, so a group row that RegisterDefaultOps
      // does not also register would dereference nothing here rather than fail an expectation.
      got.insert(d.id);
      // The group's row is the table's: same summary, flags and schema.
      EXPECT_EQ(boost::json::value(d.ToJson()), boost::json::value(full.Descriptor(d.id)->ToJson()))
          << d.id;
    }
    EXPECT_EQ(got, c.ids);
  }
}

// Collects the exceptions and compares whole sets, so a new row with unsafe replay or without
// assistant modes fails until it is listed here on purpose.
TEST(DefaultTableTest, PublishedReplayAndAssistantModesFollowTheFlags) {
  Registry r = Filled();
  std::set<std::string> unsafe, without_modes;
  for (const auto& d : r.List(Caller{})) {
    if (d.replay == "unsafe") unsafe.insert(d.id);
    if (d.assistant_modes.empty()) without_modes.insert(d.id);
  }
  EXPECT_EQ(unsafe,
            (std::set<std::string>{"conversation.message.attach", "media.review", "skill.draft",
                                   "skill.publish.prepare", "zadavu.node.bind_asset"}));
  EXPECT_EQ(
      without_modes,
      (std::set<std::string>{
          "agent.guide", "conversation.message.attach", "task.cancel", "task.wait", "zadavu.create",
          "zadavu.document.patch", "zadavu.external.write.list", "zadavu.external.write.undo",
          "zadavu.generation.orders", "zadavu.generation.regenerate", "zadavu.nodes.configure",
          "zadavu.nodes.get", "zadavu.timeline.deliver"}));
  // Three rows stand for the three mode lists: full access alone, all three modes, and all but
  // read-only. The vectors are compared in order, so the modes must come out sorted.
  EXPECT_EQ(r.Descriptor("zadavu.document.commit")->assistant_modes,
            std::vector<std::string>{"full-access"});
  EXPECT_EQ(r.Descriptor("zadavu.get")->assistant_modes,
            (std::vector<std::string>{"full-access", "read-only", "zadavu"}));
  EXPECT_EQ(r.Descriptor("zadavu.generation.propose")->assistant_modes,
            (std::vector<std::string>{"full-access", "zadavu"}));
  const auto json = r.Descriptor("zadavu.generation.submit")->ToJson();
  // submitsGeneration is written only when it is set: present and true for the submit row, absent
  // rather than false for zadavu.get.
  EXPECT_EQ(json.at("submitsGeneration"), true);
  EXPECT_FALSE(r.Descriptor("zadavu.get")->ToJson().contains("submitsGeneration"));
  // agent.guide is among the rows without modes above, yet the member must still be there as an
  // array, so that readers need not handle its absence.
  EXPECT_TRUE(r.Descriptor("agent.guide")->ToJson().at("assistantModes").is_array());
}

// The idempotency key belongs to writes alone: the published schema has the operationId property
// exactly when the row is not read-only.
TEST(DefaultTableTest, WriteSchemasRequireTheOperationIdOnce) {
  Registry r = Filled();
  for (const auto& d : r.List(Caller{})) {
    auto schema = Schema(r, d.id, true);
    const bool has = schema.contains("properties") &&
                     schema.at("properties").get_object().contains("operationId");
    EXPECT_EQ(has, !d.read_only) << d.id;
    if (d.read_only) continue;
    EXPECT_EQ(schema.at("properties").at("operationId").at("description"),
              "调用方生成的稳定幂等键；重试同一操作必须复用同一个值，服务端据此回读原结果");
    // Counts the entries instead of searching for one, since a schema that already requires
    // operationId must not get a second entry when the published form is built.
    int listed = 0;
    for (const auto& v : schema.at("required").get_array()) listed += v == "operationId";
    EXPECT_EQ(listed, 1) << d.id;
  }
  // The input requires operationId but has no properties at all: the property is created and the
  // required list stays at one entry.
  EXPECT_EQ(
      WriteAwareParams(R"({"required":["operationId"]})"),
      R"({"properties":{"operationId":{"description":"调用方生成的稳定幂等键；重试同一操作必须复用同一个值，服务端据此回读原结果","type":"string"}},"required":["operationId"]})");
  // Text that is not JSON comes back unchanged instead of being replaced by an empty schema.
  EXPECT_EQ(WriteAwareParams("not json"), "not json");
}

// A caller with a scope sees all 55 rows when the scope shows everything, but with the operation's
// own params, without the operationId that other callers are shown for writes.
TEST(DefaultTableTest, AssistantSeesTheOperationsOwnSchemaAndOnlyWhatItsScopeShows) {
  Registry r = Filled();
  Caller assistant;
  assistant.scope = std::make_shared<AllowAll>();
  auto list = r.List(assistant);
  EXPECT_EQ(list.size(), 55u);
  for (const auto& d : list) {
    if (d.id == "zadavu.node.update") {
      EXPECT_EQ(d.params, r.Find(d.id)->params);
    }
  }
  // Being an assistant by kind is not enough: without a scope the list is empty, not complete.
  Caller bare;
  bare.kind = "assistant";
  EXPECT_TRUE(r.List(bare).empty());
  // An unknown kind is likewise shown nothing, so a misspelt kind cannot widen what a caller sees.
  Caller odd;
  odd.kind = "robot";
  EXPECT_TRUE(r.List(odd).empty());
}

// Pins limits that agents plan their calls by, read from the operation's own schema; changing one
// changes what callers may send in a single call.
TEST(DefaultTableTest, SchemaBoundsAgentsRelyOn) {
  Registry r = Filled();
  struct Case {
    std::string op;
    std::string property;
    int64_t min_items;
    int64_t max_items;
  };
  const Case cases[] = {
      {"zadavu.nodes.get", "nodeIds", 1, 50},
      {"zadavu.nodes.configure", "nodes", 1, 20},
      {"zadavu.generation.propose", "nodeIds", 1, 8},
      {"zadavu.generation.submit", "nodeIds", 1, 8},
      {"zadavu.generation.regenerate", "nodeIds", 1, 8},
      {"generation.estimate", "targets", 1, 2000},
  };
  for (const Case& c : cases) {
    auto prop = Schema(r, c.op).at("properties").at(c.property).get_object();
    EXPECT_EQ(prop.at("minItems"), c.min_items) << c.op;
    EXPECT_EQ(prop.at("maxItems"), c.max_items) << c.op;
  }
  EXPECT_EQ(Schema(r, "zadavu.generation.propose")
                .at("properties")
                .at("productionNodeIds")
                .at("maxItems"),
            24);
  EXPECT_EQ(Schema(r, "task.wait").at("properties").at("taskIds").at("maxItems"), 8);
  // The two searches are two ids for the same description, so an edit to one summary or schema has
  // to reach the other.
  EXPECT_EQ(r.Find("project.media.search")->params, r.Find("project.zadavu.search")->params);
  EXPECT_EQ(r.Find("project.media.search")->summary, r.Find("project.zadavu.search")->summary);
  // The overview does not take an expected version, whereas inspect and check below require one
  // and refuse an empty string through minLength 1.
  EXPECT_FALSE(
      Schema(r, "media.overview").at("properties").get_object().contains("expectedVersion"));
  for (const char* op : {"media.inspect", "media.check"}) {
    auto s = Schema(r, op);
    EXPECT_EQ(s.at("properties").at("expectedVersion").at("minLength"), 1) << op;
    EXPECT_EQ(s.at("required"), boost::json::array({"zadavuId", "expectedVersion"})) << op;
  }
  EXPECT_EQ(Schema(r, "agent.guide").at("additionalProperties"), false);
  EXPECT_EQ(Schema(r, "skill.get").at("properties").at("limit").at("description"),
            "读取行数（单次最多 2000 行、50KB）");
  EXPECT_EQ(Schema(r, "skill.script.run").at("properties").at("timeoutSec").at("maximum"), 1800);
}

// The patch lists exactly these 17 fields and refuses others through additionalProperties false,
// so a new draft field has to be added to both the schema and this set.
TEST(DefaultTableTest, NodeConfigurationPatchFollowsTheBuiltinDraftFields) {
  Registry r = Filled();
  auto patch = Schema(r, "zadavu.node.configure").at("properties").at("patch").get_object();
  std::set<std::string> names;
  for (const auto& [k, v] : patch.at("properties").get_object()) names.insert(std::string(k));
  EXPECT_EQ(names,
            (std::set<std::string>{"prompt", "model", "size", "quality", "transparentBackground",
                                   "count", "seconds", "vquality", "generateAudio", "watermark",
                                   "videoEditOperation", "audioVoice", "audioFormat", "audioSpeed",
                                   "audioPitch", "audioVolume", "audioInstructions"}));
  // An empty patch is invalid: at least one field must be given.
  EXPECT_EQ(patch.at("minProperties"), 1);
  EXPECT_EQ(patch.at("additionalProperties"), false);
  const auto& props = patch.at("properties");
  EXPECT_EQ(props.at("count").at("type"), "integer");
  EXPECT_EQ(props.at("audioVoice").at("description"), "草稿参数");
  // The switch takes the strings "true" and "false", not JSON booleans.
  EXPECT_EQ(props.at("watermark").at("enum"), boost::json::array({"true", "false"}));
}

// A fraction is cut, not rounded (12.9 gives 12), and a numeric string counts as its number ("7"
// gives 7). Text that is no number, a result that is not an object and a missing member all give
// 0, so 0 cannot tell these cases apart.
TEST(DefaultTableTest, RevisionComesFromTheResultsRevisionMember) {
  struct Case {
    std::string json;
    int64_t want;
  };
  const Case cases[] = {{R"({"revision":12})", 12},
                        {R"({"revision":12.9})", 12},
                        {R"({"revision":"7"})", 7},
                        {R"({"revision":"x"})", 0},
                        {"[1]", 0},
                        {R"({})", 0}};
  for (const Case& c : cases) EXPECT_EQ(RevisionFromResult(*ParseJson(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace zolvex::ops
