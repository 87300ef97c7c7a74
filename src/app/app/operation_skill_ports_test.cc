/*
 * Checks the skill ports against a library on the fixture's repository, first through a bound
 * operation session and then through the operation registry that agents call. Skills are created
 * from small archives whose release record states the requirements under test, and the pin
 * returned by that step drives the later reads, runs and publications. Market cases replace the
 * fixture's application with one whose library talks to a fake HTTP server. The last test follows
 * a script from proposal through confirmation to an immediate run, so its calls depend on their
 * order.
 */
#include <gtest/gtest.h>

#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/record.h"
#include "agents/ops/error.h"
#include "agents/ops/registry.h"
#include "agents/ops/skill_scripts.h"
#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/paths.h"
#include "agents/skills/agent_skill_checks.h"
#include "agents/skills/service.h"
#include "app/app/operation_session.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "store/model/workspace_records.h"

namespace zolvex::app {
namespace {

// Holds the application under test and one workspace, "ws-1", whose id the tests also pass as the
// user id. Tests that need other library settings assign a new application to svc_.
class SkillBridgesTest : public testsupport::AppServiceTest {
 protected:
  // The base set-up has to run first, because the repository and Make used below come from it.
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    model::Workspace w;
    w.id = "ws-1";
    w.name = "main";
    ASSERT_TRUE(repository::Create(repo_, w));
  }
  // An added skill whose version carries a market release with these
  // requirements.
  skills::Pin SkillRequiring(std::string requirements) {
    // The requirements are not in SKILL.md. They are written into the release record after the
    // archive is finalized, which makes the skill look like one added from the market.
    skills::FileMap files = {{"SKILL.md", "---\nname: needs\ndescription: Needs things\n---\n"}};
    auto archive =
        skills::FinalizeSkillArchive(files, skills::ParseSkillPackageMetadata(files["SKILL.md"]));
    EXPECT_TRUE(archive);
    // The argument is spliced into a JSON array, so callers pass quoted names: "model.image" with
    // its quotes gives a list of one, and an empty string gives an empty list.
    archive->metadata.market_release_json =
        R"({"skillId":"m1","releaseId":"r1","requirements":[)" + requirements + "]}";
    skills::SkillVersionInput input{.archive = std::move(*archive)};
    auto skill = svc_->Options().skills->CreateSkillFromArchive("ws-1", "zip", "", "", input);
    EXPECT_TRUE(skill) << skill.error().Text();
    // Id, version and hash identify the version; the remaining fields of the pin keep their
    // defaults.
    return {skill->id, skill->current_version_id, skill->content_hash};
  }
  // Flattens a check into one string so that a table row can compare status, reason and message
  // together: "met", or for example "409 skill_capability_unavailable" followed by the message. An
  // error that is not an AppError yields its plain text.
  std::string Check(const skills::Pin& pin) {
    auto skills = svc_->Options().skills;
    Status s = svc_->Options().skill_checks->CheckAgentSkillRequirements(*skills, "ws-1", pin);
    if (s) return "met";
    const AppError* e = FindAppError(s.error());
    return e ? std::to_string(e->status) + " " + e->reason + " " + e->message : s.error().Text();
  }
  std::unique_ptr<Application> svc_;
};

// Walks the requirement names through a workspace without a configured model, then configures a
// review model and checks again.
TEST_F(SkillBridgesTest, RequirementsAreCheckedAgainstTheWorkspace) {
  const std::string av =
      "409 skill_capability_unavailable "
      "这个技能需要影音理解能力。请在模型配置中选择可用的默认多模态"
      "模型，再使用此技能。";
  // In the row with two names the message mentions gpu.cuda alone, since the other requirement is
  // met. Video and audio share one message because both depend on the same default multimodal
  // model.
  struct Case {
    std::string requirements, want;
  } cases[] = {
      {"", "met"},
      {R"("zolvex.zadavu")", "met"},
      {R"("model.image")",
       "409 skill_capability_unavailable 无法确认当前模型的图片输入支持。请暂时选择不要求图片理解的"
       "技能。"},
      {R"("zolvex.zadavu","gpu.cuda")",
       "409 skill_capability_unavailable 这个技能要求尚未确认的能力：gpu.cuda"},
      {R"("model.video")", av},
      {R"("model.audio")", av},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Check(SkillRequiring(c.requirements)), c.want) << c.requirements;

  // A review model configured later: the same skill passes unchanged.
  const skills::Pin video = SkillRequiring(R"("model.video")");
  // The application is not rebuilt after this save, so the pass below shows that the check reads
  // the configuration as it stands when asked. The review model is named as channel id, "::" and
  // model, which has to match the channel and model listed in the same document.
  ASSERT_TRUE(SaveLocalModelConfig(
      R"({"mediaReviewModel":"c1::tirk-zelo-vl-1.0-flash","channels":[{"id":"c1","name":"One",)"
      R"("apiKey":"k","baseUrl":"http://127.0.0.1:9/v1","enabled":true,)"
      R"("models":["tirk-zelo-vl-1.0-flash"],)"
      R"("modelProfiles":[{"model":"tirk-zelo-vl-1.0-flash","capability":"text"}]}]})"));
  EXPECT_EQ(Check(video), "met");
  // The review model answers for video but not for image input. The first three characters of the
  // flattened result are the status.
  EXPECT_EQ(Check(SkillRequiring(R"("model.image")")).substr(0, 3), "409");

  // A list is judged as a whole: the video skill is met by now, yet the image skill beside it
  // makes the validation fail.
  auto turn = svc_->Options().skill_checks->ValidateAgentSkills(
      "ws-1", {video, SkillRequiring(R"("model.image")")});
  ASSERT_FALSE(turn);
  EXPECT_EQ(FindAppError(turn.error())->reason, "skill_capability_unavailable");
}

// Covers the ports that need no market server: gated reads, the open catalogue, script runs,
// publication and drafts.
TEST_F(SkillBridgesTest, SessionPortsCheckRequirementsAndTheMarketWaits) {
  const skills::Pin image = SkillRequiring(R"("model.image")");
  const skills::Pin plain = SkillRequiring("");
  std::shared_ptr<OperationSession> session =
      BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_NE(session, nullptr);
  // The image skill exists and its pin is right, so the error can come from the requirement check
  // alone.
  EXPECT_EQ(FindAppError(session->skills().AgentSkillVersion("ws-1", image, {}).error())->reason,
            "skill_capability_unavailable");
  auto read = session->skills().AgentSkillVersion("ws-1", plain, {});
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->name, "needs");
  EXPECT_TRUE(session->skills().AgentSkillFile("ws-1", plain, "SKILL.md", {}));
  auto catalog = session->skills().AgentSkillCatalog("ws-1");
  ASSERT_TRUE(catalog);
  // Both skills are listed, including the one whose version was just refused, because the
  // catalogue does not filter by requirements.
  EXPECT_EQ(catalog->size(), 2u);

  // The turn id is empty in this call and in the next. Getting the capability error here shows
  // that the requirement check comes before the turn is examined.
  skills::ScriptRunRequest run;
  run.pin = image;
  EXPECT_EQ(
      FindAppError(
          session->skills().ProposeOrRunSkillScript(Context::Background(), "ws-1", "", run).error())
          ->reason,
      "skill_capability_unavailable");
  // With the requirements met, the same call gets as far as the turn check. That refusal is an
  // operation error and not an AppError, hence FindOpError.
  run.pin = plain;
  auto outside_turn =
      session->skills().ProposeOrRunSkillScript(Context::Background(), "ws-1", "", run);
  ASSERT_FALSE(outside_turn);
  ASSERT_NE(ops::FindOpError(outside_turn.error()), nullptr);
  EXPECT_EQ(ops::FindOpError(outside_turn.error())->reason, "scope_denied");

  {
    // The argument is a skill id, so no publication plan has it. The library's own error comes
    // back unmapped, since it holds no MarketError.
    const Error e = session->skills().SkillPublicationStatus("ws-1", plain.skill_id).error();
    ASSERT_NE(FindAppError(e), nullptr);
    EXPECT_EQ(FindAppError(e)->message, "投稿草稿不存在");
  }
  // An unknown canvas is enough to fail, although neither metadata nor a target was given.
  EXPECT_FALSE(session->skills().PrepareSkillPublication(
      "ws-1", {.skill_id = plain.skill_id, .zadavu_id = "no-canvas"}));

  // DraftSkill takes the full request, so the tag that CreateSkillDraft would fill in has to be
  // set by hand.
  skills::SkillMutationRequest draft;
  draft.skill_name = "drafted";
  draft.description = "A draft";
  draft.instruction = "# Drafted\n";
  draft.tag = "others";
  auto made = session->skills().DraftSkill("ws-1", draft);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->row.name, "drafted");
}

// Follows search, release and file reads from the session to a fake market and back, including a
// release the market does not have.
TEST_F(SkillBridgesTest, SessionMarketReadsReachTheSkillsMarket) {
  skillhub::FakeMarket market;
  ASSERT_TRUE(market.server().ok());
  // The network is given own_ports by address and is itself handed to the library as a raw
  // pointer, so both are kept in this scope until the test ends.
  outbound::OwnPorts own_ports;
  auto network = skillhub::MarketTestNetwork(&own_ports);
  auto skills =
      std::make_shared<zolvex::skills::Service>(zolvex::skills::Service::New(repo_, dir_.path()));
  // The market's address reaches the library through its environment lookup. It is set before the
  // application is built around this library.
  skills->SetMarketSettings(
      {.env = FixedEnv({{"ZOLVEX_SKILLHUB_URL", market.BaseURL()}}), .network = network.get()});
  // WithoutDispatcher is applied again because this call replaces the application that SetUp made,
  // options included.
  svc_ = Make([&](ServiceOptions& o) {
    WithoutDispatcher(o);
    o.skills = skills;
  });

  const std::string md = "# Market\nbody\n";
  skillhub::Release r;
  r.skill_id = "m1";
  r.release_id = "r1";
  r.name = "From market";
  // Digest and size are computed from the same text that PutFile serves, so the release and its
  // file agree.
  r.files = std::vector<skillhub::ReleaseFile>{
      {"SKILL.md", skillhub::Digest(md), static_cast<int64_t>(md.size()), "text/markdown"}};
  market.PutRelease(r);
  market.PutFile("m1", "r1", "SKILL.md", md);
  skillhub::SearchResult page;
  page.items = std::vector<skillhub::SearchItem>{{.kind = "skill", .skill_id = "m1"}};
  page.total = 1;
  // The search answer is canned: the total of 1 below comes from this page and not from matching
  // the query.
  market.PutEnvelope("search", skillhub::ToJson(page));

  std::shared_ptr<OperationSession> session =
      BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_NE(session, nullptr);
  auto found = session->skills().SearchSkillMarket("market", 1, 20);
  ASSERT_TRUE(found) << found.error().Text();
  auto found_json = ParseJsonObject(*found);
  ASSERT_TRUE(found_json);
  EXPECT_EQ(JsonInt(*found_json, "total"), 1);
  auto release = session->skills().GetSkillMarketRelease("m1", "r1");
  ASSERT_TRUE(release) << release.error().Text();
  EXPECT_EQ(JsonString(*ParseJsonObject(*release), "name"), "From market");
  // An offset of 0 with a limit of 0 returns the whole content, not an empty piece.
  auto file = session->skills().ReadSkillMarketFile("m1", "r1", "SKILL.md", 0, 0);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(JsonString(*ParseJsonObject(*file), "content"), md);
  // Release r9 was not put into the market. Its 404 has to survive the mapping, so that a missing
  // release can be told from a failing market.
  auto missing = session->skills().GetSkillMarketRelease("m1", "r9");
  ASSERT_FALSE(missing);
  ASSERT_NE(FindAppError(missing.error()), nullptr);
  EXPECT_EQ(FindAppError(missing.error())->status, 404);
}

// Builds a registry request for user "ws-1". The kind is compared through r.caller because the
// parameter has been moved from by then; a client id is set for external callers alone.
ops::Request SkillCall(std::string op, std::string params, std::string kind) {
  ops::Request r;
  r.op = std::move(op);
  r.params = std::move(params);
  r.user_id = "ws-1";
  r.caller.kind = std::move(kind);
  if (r.caller.kind == "external") r.caller.client_id = "codex";
  return r;
}

// Calls the operations as an external client would, first against the local library and then
// against a market that refuses requests for their rate.
TEST_F(SkillBridgesTest, SkillOperationsReachTheLibraryAndTheMarketThroughTheRegistry) {
  const skills::Pin plain = SkillRequiring("");
  auto listed = svc_->OperationRegistry().Execute(SkillCall("skill.catalog", "{}", "external"));
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_TRUE(listed->result.is_object());
  EXPECT_EQ(JsonInt(listed->result.as_object(), "total"), 1);
  // The parameters were empty, so 50 is the page limit the operation applies by itself.
  EXPECT_EQ(JsonInt(listed->result.as_object(), "limit"), 50);

  // The object is left open on purpose: one call closes it with a brace, the other appends a path
  // first.
  const std::string pin = R"({"skillId":")" + plain.skill_id + R"(","versionId":")" +
                          plain.version_id + R"(","contentHash":")" + plain.content_hash + R"(")";
  auto read = svc_->OperationRegistry().Execute(SkillCall("skill.get", pin + "}", "external"));
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(read->result.is_object());
  EXPECT_EQ(JsonString(read->result.as_object(), "name"), "needs");
  // The pin is valid and the path is not, so the failure concerns the file. The registry has to
  // report it as an operation error.
  auto missing = svc_->OperationRegistry().Execute(
      SkillCall("skill.file", pin + R"(,"path":"nothing.md"})", "external"));
  ASSERT_FALSE(missing);
  EXPECT_NE(ops::FindOpError(missing.error()), nullptr);

  // The ids name nothing that exists. The answer is nevertheless about scope, which shows that a
  // caller outside an assistant turn is turned away before the skill is looked up.
  ops::Request run = SkillCall(
      "skill.script.run",
      R"({"zadavuId":"z","skillId":"s","versionId":"v","contentHash":"h","scriptPath":"scripts/a.sh"})",
      "external");
  run.op_id = "run-1";
  auto outside = svc_->OperationRegistry().Execute(run);
  ASSERT_FALSE(outside);
  ASSERT_NE(ops::FindOpError(outside.error()), nullptr);
  EXPECT_EQ(ops::FindOpError(outside.error())->reason, "scope_denied");
  EXPECT_EQ(ops::FindOpError(outside.error())->message, "技能脚本只能在内置助手对话轮次中发起运行");

  // Answers requests with 429 and a Retry-After header, so the search meets the limit whichever
  // path it asks for.
  testing::FakeHttpServer busy;
  busy.SetDefault([](const testing::FakeRequest&) {
    testing::FakeResponse r = skillhub::RefusalResponse(429, "rate_limited", "请求过于频繁");
    r.headers.emplace_back("Retry-After", "30");
    return r;
  });
  ASSERT_TRUE(busy.ok());
  outbound::OwnPorts own_ports;
  auto network = skillhub::MarketTestNetwork(&own_ports);
  auto skills =
      std::make_shared<zolvex::skills::Service>(zolvex::skills::Service::New(repo_, dir_.path()));
  skills->SetMarketSettings(
      {.env = FixedEnv({{"ZOLVEX_SKILLHUB_URL", busy.URL(skillhub::FakeMarket::kBasePath)}}),
       .network = network.get()});
  svc_ = Make([&](ServiceOptions& o) {
    WithoutDispatcher(o);
    o.skills = skills;
  });
  auto limited =
      svc_->OperationRegistry().Execute(SkillCall("skill.market.search", "{}", "external"));
  ASSERT_FALSE(limited);
  // The market's refusal becomes an operation error with code "internal" that keeps the market's
  // reason. The details carry the status as the number 429 and the delay as the string "30", just
  // as the header had it.
  const ops::Error* e = ops::FindOpError(limited.error());
  ASSERT_NE(e, nullptr) << limited.error().Text();
  EXPECT_EQ(e->code, "internal");
  EXPECT_EQ(e->reason, "rate_limited");
  EXPECT_EQ(e->details.at("upstreamStatus").as_int64(), 429);
  EXPECT_EQ(e->details.at("retryAfter").as_string(), "30");
}

// Prepares plans for a skill that came from a market release and reads one back by its id.
TEST_F(SkillBridgesTest, PublicationIsPreparedWithinACanvasAndReadBack) {
  // The skill requires video and no review model is configured. Preparation succeeds all the same,
  // because publishing does not go through the requirement check.
  const skills::Pin pin = SkillRequiring(R"("model.video")");
  json::object doc{{"id", "c1"},
                   {"title", "镜头"},
                   {"revision", 0},
                   {"nodes", json::array{}},
                   {"connections", json::array{}}};
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("ws-1", WriteJson(doc)));
  std::shared_ptr<OperationSession> session =
      BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_NE(session, nullptr);

  // A skill from the market needs a target.
  auto untargeted = session->skills().PrepareSkillPublication(
      "ws-1", {.skill_id = pin.skill_id, .zadavu_id = "c1", .metadata = json::object{}});
  // The canvas exists and the empty metadata object parses, which leaves the missing target as the
  // reason for the refusal.
  ASSERT_FALSE(untargeted);
  EXPECT_EQ(FindAppError(untargeted.error())->reason, "invalid_publication_target");
  // Here the target is valid and the metadata is a string, so the refusal comes from the port's
  // own metadata check.
  EXPECT_EQ(FindAppError(session->skills()
                             .PrepareSkillPublication("ws-1", {.skill_id = pin.skill_id,
                                                               .zadavu_id = "c1",
                                                               .metadata = json::string("x"),
                                                               .publication_target = "new"})
                             .error())
                ->message,
            "请填写投稿信息");

  auto prepared = session->skills().PrepareSkillPublication(
      "ws-1", {.skill_id = pin.skill_id,
               .zadavu_id = "c1",
               .metadata = json::object{{"license", "MIT"}},
               .publication_target = "new"});
  ASSERT_TRUE(prepared) << prepared.error().Text();
  auto plan = ParseJsonObject(*prepared);
  ASSERT_TRUE(plan);
  EXPECT_EQ(JsonString(*plan, "zadavuId"), "c1");
  // The source is taken from the release record that SkillRequiring wrote, with skill m1 and
  // release r1. The request named no requirements, so the plan takes over the release's list, and
  // the source URL is composed of the same two ids.
  EXPECT_EQ(plan->at("source").at("releaseId"), "r1");
  EXPECT_EQ(plan->at("metadata").at("requirements"), (json::array{"model.video"}));
  EXPECT_EQ(plan->at("metadata").at("sourceUrl"), "https://zolvex.app/skills/m1?release=r1");

  // A list sent empty stays empty whatever the release asks for.
  auto text_only = session->skills().PrepareSkillPublication(
      "ws-1", {.skill_id = pin.skill_id,
               .zadavu_id = "c1",
               .metadata = json::object{{"license", "MIT"}, {"requirements", json::array{}}},
               .publication_target = "new"});
  ASSERT_TRUE(text_only) << text_only.error().Text();
  EXPECT_EQ(ParseJsonObject(*text_only)->at("metadata").at("requirements"), json::array{});

  // Without a submission the status is the stored plan.
  auto status = session->skills().SkillPublicationStatus("ws-1", *JsonString(*plan, "planId"));
  ASSERT_TRUE(status) << status.error().Text();
  // Compared as text, so field order and formatting have to agree as well as the values.
  EXPECT_EQ(*status, *prepared);
}

// Allows and shows each operation it is asked about, which keeps scope rules from being the reason
// for a result in the turn test below.
class AnyScope final : public ops::Authorizer {
 public:
  Status Allows(std::string_view, std::string_view) const override { return Ok(); }
  bool Visible(std::string_view) const override { return true; }
};

// The steps build on each other: a proposal, its retry, the confirmation that is remembered, a
// second run without a question, and another script that asks again.
TEST_F(SkillBridgesTest, AnAssistantTurnProposesAndARememberedScriptRunsAtOnce) {
  // hello.sh prints its first argument and then its standard input. With the argument "a" and the
  // input "kept" the output is "hi a kept", which proves that both reached the script.
  skills::FileMap files = {
      {"SKILL.md", "---\nname: tools\ndescription: Script tools\n---\n# Tools\n"},
      {"scripts/hello.sh", "printf 'hi %s %s' \"$1\" \"$(cat)\"\n"},
      {"scripts/other.sh", "echo other\n"},
  };
  auto archive =
      skills::FinalizeSkillArchive(files, skills::ParseSkillPackageMetadata(files["SKILL.md"]));
  ASSERT_TRUE(archive);
  skills::SkillVersionInput input{.archive = std::move(*archive)};
  auto skill = svc_->Options().skills->CreateSkillFromArchive("ws-1", "zip", "", "", input);
  ASSERT_TRUE(skill) << skill.error().Text();
  ASSERT_TRUE(canvas().UpsertUserZadavuProject(
      "ws-1", R"({"id":"z1","title":"T","revision":0,"nodes":[]})"));
  ASSERT_TRUE(svc_->Options().turns->Begin("ws-1", "z1", "ab12", {}));
  const std::string session = "durable:0f8e2d3c-1111-4222-8333-944455556666";
  // The session id is written straight into the turn's row, and the proposal is expected to carry
  // it.
  Exec("UPDATE assistant_turns SET durable_session_id = ? WHERE turn_id = ?", {session, "ab12"});

  // Calls differ in operation id and script path alone. Different results therefore come from the
  // retry rule or from what was remembered about a script.
  auto call = [&](std::string op_id, std::string script) {
    ops::Request r;
    r.op = "skill.script.run";
    r.op_id = std::move(op_id);
    r.user_id = "ws-1";
    r.turn_id = "ab12";
    r.caller.kind = std::string(ops::kCallerAssistant);
    r.caller.scope = std::make_shared<AnyScope>();
    r.params = R"({"zadavuId":"z1","skillId":")" + skill->id + R"(","versionId":")" +
               skill->current_version_id + R"(","contentHash":")" + skill->content_hash +
               R"(","scriptPath":")" + script + R"(","args":["a"],"stdin":"kept"})";
    return svc_->OperationRegistry().Execute(r);
  };
  auto proposed = call("run-1", "scripts/hello.sh");
  ASSERT_TRUE(proposed) << proposed.error().Text();
  const boost::json::object& answer = proposed->result.as_object();
  EXPECT_EQ(JsonString(answer, "status"), "requires_confirmation");
  EXPECT_EQ(JsonString(answer, "message"), "脚本运行提议已提交，等待用户在界面确认后运行。");
  const boost::json::object& proposal = answer.at("proposal").as_object();
  // The proposal shown to the user leaves the input out. It is stored nonetheless, as the
  // confirmed run further down still prints "kept".
  EXPECT_EQ(proposal.if_contains("stdin"), nullptr);
  EXPECT_EQ(JsonString(proposal, "sessionId"), session);
  const std::string id(proposal.at("proposalId").as_string());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op = 'skill.script.proposal' AND "
                  "status = 'script:pending'"),
            1);
  // A retried operation id answers the same proposal; nothing new is
  // proposed.
  auto retried = call("run-1", "scripts/hello.sh");
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_TRUE(retried->replayed);
  EXPECT_EQ(retried->result.at("proposal").at("proposalId"), proposal.at("proposalId"));

  // Confirming runs the script in the same call, so the output is there on return. The remember
  // flag is what lets the next call skip the question.
  auto confirmed = ops::ConfirmSkillScriptProposal(Context::Background(), repo_,
                                                   svc_->Options().skills.get(), "ws-1", "ab12",
                                                   /*remember=*/true, id, "z1");
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  ASSERT_TRUE(confirmed->result);
  EXPECT_EQ(confirmed->result->stdout_text, "hi a kept");

  // A new operation id rules out a replayed answer, so this is a second real run.
  auto at_once = call("run-2", "scripts/hello.sh");
  ASSERT_TRUE(at_once) << at_once.error().Text();
  EXPECT_EQ(JsonString(at_once->result.as_object(), "status"), "completed");
  EXPECT_EQ(at_once->result.at("result").at("stdout"), "hi a kept");
  // Same skill, version and hash, but a script the user has not confirmed: remembering covers one
  // script and not the whole skill.
  auto other = call("run-3", "scripts/other.sh");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(JsonString(other->result.as_object(), "status"), "requires_confirmation");
}

}  // namespace
}  // namespace zolvex::app
