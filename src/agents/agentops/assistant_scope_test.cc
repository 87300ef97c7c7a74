/*
 * Runs the scope against a small registry and one fixed turn. Table supplies the operations and
 * their flags, Scope the ids the turn may reach, and Refusal turns a Status into text that a case
 * can compare, checking the error's code and reason on the way. Visible is also tested apart from
 * Allows, because it must answer without a bound canvas.
 */
#include "agents/agentops/assistant_scope.h"

#include <gtest/gtest.h>

#include "agents/ops/error.h"
#include "agents/ops/registry.h"

namespace zolvex::agentops {
namespace {

// The operations the table names, with the flags the check reads.
ops::Registry Table() {
  ops::Registry r(ops::Store(), nullptr);
  auto add = [&](std::string id, bool read_only, std::string scope, bool zadavu,
                 bool proposal = false, bool external = false) {
    ops::Op op;
    op.id = std::move(id);
    op.read_only = read_only;
    op.scope = std::move(scope);
    op.assistant_zadavu = zadavu;
    op.assistant_proposal = proposal;
    op.external_only = external;
    r.Register(std::move(op));
  };
  add("zadavu.get", true, "zadavu", true);
  add("zadavu.node.update", false, "zadavu", true);
  add("asset.get", true, "workspace_read", true);
  add("task.get", true, "workspace_read", true);
  add("model.catalog", true, "workspace_read", true);
  add("media.inspect", true, "zadavu", true);
  add("skill.get", true, "workspace_read", true);
  add("skill.script.run", false, "zadavu", true);
  add("skill.market.search", true, "workspace_read", true);
  // Flagged read-only and yet a proposal: the cases expect it to be hidden in read-only mode and
  // held to the current canvas in canvas mode.
  add("zadavu.generation.propose", true, "zadavu", true, /*proposal=*/true);
  // Not offered to canvas mode, so the same call is allowed under full access and refused under
  // "zadavu".
  add("workspace.export", true, "workspace_read", false);
  // Differs from workspace.export only in id and scope, yet must stay hidden even under full
  // access.
  add("chat.only", true, "conversation", false);
  // Flagged like the visible reads above except for external_only, which must hide it in
  // full-access and canvas mode alike.
  add("agent.private", true, "workspace_read", true, false, /*external=*/true);
  return r;
}

// Success gives "". An error that is not an operation error gets the "<plain> " prefix, so it
// cannot pass for an expected refusal.
std::string Refusal(const Status& st) {
  if (st) return "";
  const ops::Error* e = ops::FindOpError(st.error());
  if (e == nullptr) return "<plain> " + st.error().Text();
  EXPECT_EQ(e->code, ops::kPermissionDenied);
  EXPECT_EQ(e->reason, "scope_denied");
  return e->message;
}

// Each way to permission has an id of its own: "a1" is linked directly and "a-project" only
// through the project; "s1" is pinned and "s-installed" only installed. A case therefore shows
// which way let it through.
AssistantScope Scope(const ops::Registry& table, std::string mode) {
  AssistantScope s(&table);
  s.permission_mode = std::move(mode);
  s.zadavu_id = "z1";
  s.asset_ids = {"a1"};
  s.zadavu_ids = {"z-ref"};
  s.task_ids = {"t1"};
  s.skill_pins = {{"s1", "v1", "h1"}};
  // Looks at the skill id alone, so any version and hash of "s-installed" counts as installed.
  s.skill_installed = [](const SkillPin& p) { return p.skill_id == "s-installed"; };
  s.project_reference = [](std::string_view kind, std::string_view id) -> Status {
    if (kind == "asset" && id == "a-project") return Ok();
    return Fail(Error::New("not referenced"));
  };
  return s;
}

// Messages are compared whole, so a row also proves which check refused. Many rows differ from
// another in one factor: with " z1 " the node update is refused while the canvas read is allowed,
// and "s-installed" may be read but its script may not run.
TEST(AssistantScopeTest, Allows) {
  const ops::Registry table = Table();
  struct Case {
    std::string mode, op, params, want;  // want "" is allowed
  } cases[] = {
      // No canvas refuses even the catalogue, in every mode.
      {"-blank", "model.catalog", "", "当前会话没有绑定画布"},
      {"full-access", "zadavu.node.update", R"({"zadavuId":"z2"})", ""},
      {"zadavu", "zadavu.node.update", R"({"zadavuId":"z2"})", "只能修改当前画布"},
      {"", "zadavu.node.update", R"({"zadavuId":"z2"})", "只能修改当前画布"},
      {"", "zadavu.node.update", R"({"zadavuId":"z1"})", ""},
      {"zadavu", "zadavu.node.update", R"({"zadavuId":" z1 "})", "只能修改当前画布"},
      {"zadavu", "zadavu.get", R"({"zadavuId":" z1 "})", ""},
      {"zadavu", "zadavu.get", R"({"zadavuId":"z-ref"})", ""},
      {"zadavu", "zadavu.get", "", "只能读取当前画布或已在界面里引用的画布"},
      {"zadavu", "zadavu.get", "not json", "只能读取当前画布或已在界面里引用的画布"},
      {"zadavu", "asset.get", R"({"assetId":" a1 "})", ""},
      {"zadavu", "asset.get", R"({"assetId":"a-project"})", ""},
      {"zadavu", "asset.get", R"({"assetId":"a9"})",
       "这个素材与当前画布无关，也没有被本次对话引用"},
      {"zadavu", "task.get", R"({"taskId":"t2"})", "这个任务与当前画布无关"},
      {"zadavu", "media.inspect", R"({"zadavuId":"z1","nodeId":"n","assetId":"a1"})",
       "这个媒体未关联到当前画布或本次对话"},
      {"zadavu", "media.inspect", R"({"zadavuId":"z1","nodeId":"n"})", ""},
      {"zadavu", "media.inspect", R"({"zadavuId":"z2","nodeId":"n"})",
       "只能检查当前画布关联的媒体"},
      {"zadavu", "media.inspect", R"({"zadavuId":"z1","assetId":"a1"})", ""},
      {"zadavu", "skill.get", R"({"skillId":"s-installed","versionId":"v","contentHash":"h"})", ""},
      {"zadavu", "skill.script.run",
       R"({"zadavuId":"z1","skillId":"s-installed","versionId":"v","contentHash":"h"})",
       "请先加载或选用该技能，再运行它的脚本"},
      {"zadavu", "skill.script.run",
       R"({"zadavuId":"z1","skillId":"s1","versionId":"v1","contentHash":"h1"})", ""},
      {"zadavu", "skill.script.run",
       R"({"zadavuId":"z2","skillId":"s1","versionId":"v1","contentHash":"h1"})",
       "只能在当前画布运行技能脚本"},
      {"full-access", "skill.get", R"({"skillId":"s2"})", "只能读取本对话选择或已安装的技能版本"},
      {"full-access", "workspace.export", "", ""},
      {"zadavu", "workspace.export", "", "本轮助手权限不允许该操作"},
      {"zadavu", "skill.market.search", "", ""},
      {"zadavu", "zadavu.generation.propose", R"({"zadavuId":"z2"})", "只能修改当前画布"},
      {"read-only", "zadavu.generation.propose", R"({"zadavuId":"z1"})",
       "本轮助手权限不允许该操作"},
      {"read-only", "zadavu.get", R"({"zadavuId":"elsewhere"})", ""},
      {"full-access", "agent.private", "", "本轮助手权限不允许该操作"},
      {"zadavu", "agent.private", "", "本轮助手权限不允许该操作"},
      {"full-access", "chat.only", "", "本轮助手权限不允许该操作"},
      {"other", "model.catalog", "", "本轮助手权限不允许该操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.op + " " + c.params);
    AssistantScope s = Scope(table, c.mode == "-blank" ? "zadavu" : c.mode);
    // "-blank" is a marker, not a mode: it stands for canvas mode with a canvas id of spaces only,
    // which must count as no canvas.
    if (c.mode == "-blank") s.zadavu_id = "  ";
    EXPECT_EQ(Refusal(s.Allows(c.op, c.params)), c.want);
  }
}

TEST(AssistantScopeTest, VisibleByMode) {
  const ops::Registry table = Table();
  AssistantScope blank = Scope(table, "zadavu");
  blank.zadavu_id = "";
  // Listing still works without a canvas.
  EXPECT_TRUE(blank.Visible("model.catalog"));
  // An id missing from the registry is hidden without an error.
  EXPECT_FALSE(blank.Visible("no.such.op"));
  EXPECT_TRUE(Scope(table, "full-access").Visible("workspace.export"));
  EXPECT_FALSE(Scope(table, "zadavu").Visible("workspace.export"));
  EXPECT_FALSE(Scope(table, "read-only").Visible("zadavu.node.update"));
  EXPECT_FALSE(Scope(table, "full-access").Visible("agent.private"));
  // Compares the two modes with each other instead of with a fixed value; the rows of the Allows
  // test with mode "" show that the update on "z1" is really permitted.
  EXPECT_EQ(Scope(table, "").Visible("zadavu.node.update"),
            Scope(table, "zadavu").Visible("zadavu.node.update"));
}

}  // namespace
}  // namespace zolvex::agentops
