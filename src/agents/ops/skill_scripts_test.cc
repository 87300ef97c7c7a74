#include "agents/ops/skill_scripts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "agents/ops/error.h"
#include "agents/skills/skills_test_support.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "store/model/assistant_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/sqldb/record.h"

namespace zolvex::ops {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr char kUser[] = "ws-1";
constexpr char kTurn[] = "a1";
constexpr char kSession[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";

Result<std::string> SystemInterpreters(std::string_view name) {
  std::string found = procrun::LookPath(name, "/usr/bin:/bin");
  if (found.empty()) return zolvex::Fail(zolvex::Error::New("no " + std::string(name)));
  return found;
}

// Waits until `done` holds, at most many seconds.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

template <class T>
std::string FailureReason(const Result<T>& r) {
  if (r) return "<ok>";
  const Error* e = FindOpError(r.error());
  return e != nullptr ? e->code + " " + e->reason + " " + e->message : r.error().Text();
}

// A workspace with skills holding real bash and python3 scripts, one
// assistant turn of a durable session on canvas "z1", and the runner on the
// system's interpreters without the sandbox (the scripts here reach files
// of the test's folder).
class SkillScriptsTest : public skills::PinnedSkillTest {
 protected:
  void SetUp() override {
    PinnedSkillTest::SetUp();
    runner_.emplace(service_->WithScriptLookPath(SystemInterpreters).WithScriptSandbox(false));
    log_ = dir_.path() / "runs.log";
    gate_ = dir_.path() / "gate";
    skill_ = MakeSkill({
        {"SKILL.md", "---\nname: tools\ndescription: Script tools\nversion: 1.2.0\n---\n# T\n"},
        {"scripts/log.sh", "echo \"$1\" >> \"$2\"\nprintf 'ran %s' \"$1\"\n"},
        {"scripts/other.sh", "echo other >> \"$2\"\n"},
        {"scripts/wait.sh", "while [ ! -e \"$1\" ]; do sleep 0.02; done\necho waited >> \"$2\"\n"},
        {"scripts/exit3.sh", "echo broken >&2\nexit 3\n"},
        {"scripts/echo.py", "import sys\nprint(sys.stdin.read().upper(), end='')\n"},
    });
    AddTurn(kTurn, kSession);
  }

  void AddTurn(const std::string& turn, const std::string& session) {
    model::AssistantTurn t;
    t.turn_id = turn;
    t.user_id = kUser;
    t.zadavu_id = "z1";
    t.durable_session_id = session;
    t.state = "open";
    t.created_at = t.updated_at = clock_.Now();
    auto inserted = sqldb::Insert(repo_.conn(), t);
    ASSERT_TRUE(inserted) << inserted.error().Text();
  }

  skills::ScriptRunRequest Request(std::string path, std::vector<std::string> args = {}) {
    skills::ScriptRunRequest r;
    r.zadavu_id = "z1";
    r.pin = PinOf(skill_);
    r.script_path = std::move(path);
    r.args = std::move(args);
    return r;
  }
  skills::ScriptRunRequest LogRequest(std::string word) {
    return Request("scripts/log.sh", {std::move(word), log_.string()});
  }

  Result<bj::object> Propose(const skills::ScriptRunRequest& r, std::string turn = kTurn) {
    return ProposeOrRunSkillScript(Context::Background(), repo_, &*runner_, kUser, turn, r);
  }
  Result<SkillScriptConfirmation> Confirm(const std::string& proposal, bool remember = false,
                                          std::string turn = kTurn, std::string zadavu = "z1") {
    return ConfirmSkillScriptProposal(Context::Background(), repo_, &*runner_, kUser, turn,
                                      remember, proposal, zadavu);
  }
  static std::string ProposalID(const bj::object& answer) {
    return std::string(answer.at("proposal").at("proposalId").as_string());
  }
  std::vector<std::string> Runs() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string RowStatus(const std::string& proposal) {
    auto v = db_->QueryValue("SELECT status FROM agent_op_records WHERE op_id = ?",
                             {SkillScriptProposalOpID(proposal)});
    return v && *v ? (*v)->AsText() : "<none>";
  }

  std::optional<skills::Service> runner_;
  model::Skill skill_;
  fs::path log_, gate_;
};

TEST_F(SkillScriptsTest, AProposalWaitsForTheUserAndKeepsItsInputToItself) {
  skills::ScriptRunRequest r = Request("scripts/echo.py");
  r.stdin_text = "  secret input that is long enough " + std::string(120, 'x') + " ";
  r.note = "  为了测试  ";
  auto answer = Propose(r);
  ASSERT_TRUE(answer) << FailureReason(answer);
  EXPECT_EQ(JsonString(*answer, "status"), "requires_confirmation");
  EXPECT_EQ(JsonString(*answer, "message"), "脚本运行提议已提交，等待用户在界面确认后运行。");
  EXPECT_EQ(JsonString(*answer, "zadavuId"), "z1");
  EXPECT_EQ(answer->if_contains("result"), nullptr);
  const bj::object& proposal = answer->at("proposal").as_object();
  EXPECT_EQ(proposal.if_contains("stdin"), nullptr);
  EXPECT_EQ(JsonBool(proposal, "hasStdin"), true);
  EXPECT_EQ(JsonString(proposal, "stdinPreview")->size(), 120u + 3u);
  EXPECT_EQ(JsonString(proposal, "sessionId"), kSession);
  EXPECT_EQ(JsonString(proposal, "interpreter"), "python3");
  EXPECT_EQ(JsonString(proposal, "skillName"), "tools");
  EXPECT_EQ(JsonString(proposal, "version"), "1.2.0");
  EXPECT_EQ(JsonString(proposal, "note"), "为了测试");
  EXPECT_EQ(JsonInt(proposal, "timeoutSec"), 300);
  EXPECT_EQ(JsonString(proposal, "status"), "pending");
  EXPECT_TRUE(proposal.at("args").as_array().empty());
  const std::string id = ProposalID(*answer);
  EXPECT_TRUE(id.starts_with("sp-") && id.size() == 19u) << id;

  // The journal keeps the whole record, input included, under its state.
  EXPECT_EQ(RowStatus(id), "script:pending");
  auto stored = db_->QueryValue(
      "SELECT result_json FROM agent_op_records WHERE op_id = ? AND op = ? AND turn_id = ? AND "
      "payload_hash = ? AND client_id = ?",
      {"script-proposal:" + id, "skill.script.proposal", kTurn, "z1", kSession});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(JsonString(*ParseJsonObject((*stored)->AsText()), "stdin"), r.stdin_text);

  // The confirmation runs the script with that input.
  auto confirmed = Confirm(id);
  ASSERT_TRUE(confirmed) << FailureReason(confirmed);
  ASSERT_TRUE(confirmed->result);
  EXPECT_EQ(confirmed->result->stdout_text, ToUpperAscii(r.stdin_text));
  EXPECT_EQ(confirmed->proposal.status, "completed");
  EXPECT_TRUE(confirmed->proposal.stdin_text.empty());
  EXPECT_EQ(RowStatus(id), "script:completed");
}

TEST_F(SkillScriptsTest, RememberingASessionRunsThatScriptAtOnceAndOnlyThatOne) {
  auto first = Propose(LogRequest("one"));
  ASSERT_TRUE(first) << FailureReason(first);
  auto confirmed = Confirm(ProposalID(*first), /*remember=*/true);
  ASSERT_TRUE(confirmed) << FailureReason(confirmed);
  EXPECT_EQ(Runs(), std::vector<std::string>{"one"});

  // The same script of the same pinned version runs unasked; its answer
  // carries the result.
  auto again = Propose(LogRequest("two"));
  ASSERT_TRUE(again) << FailureReason(again);
  EXPECT_EQ(JsonString(*again, "status"), "completed");
  EXPECT_EQ(JsonString(again->at("result").as_object(), "stdout"), "ran two");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"one", "two"}));

  // Another script, another canvas or another session asks again.
  auto other = Propose(Request("scripts/other.sh", {"x", log_.string()}));
  ASSERT_TRUE(other) << FailureReason(other);
  EXPECT_EQ(JsonString(*other, "status"), "requires_confirmation");
  skills::ScriptRunRequest elsewhere = LogRequest("three");
  elsewhere.zadavu_id = "z2";
  EXPECT_EQ(JsonString(*Propose(elsewhere), "status"), "requires_confirmation");
  AddTurn("b2", "durable:11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(JsonString(*Propose(LogRequest("four"), "b2"), "status"), "requires_confirmation");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"one", "two"}));

  // Deleting the session's allows makes it ask again; another canvas's
  // allows of that session are not touched by a revoke of this one.
  ASSERT_TRUE(
      RecordSessionScriptAllow(repo_, kUser, "z2", kSession, "scripts/log.sh", PinOf(skill_)));
  ASSERT_TRUE(RevokeSessionScriptAllows(repo_, kUser, "z1", kSession));
  EXPECT_EQ(JsonString(*Propose(LogRequest("five")), "status"), "requires_confirmation");
  EXPECT_TRUE(
      IsSessionScriptAllowed(repo_, kUser, "z2", kSession, "scripts/log.sh", PinOf(skill_)));
  ASSERT_TRUE(RevokeSessionScriptAllows(repo_, kUser, "z2", ""));
  EXPECT_FALSE(
      IsSessionScriptAllowed(repo_, kUser, "z2", kSession, "scripts/log.sh", PinOf(skill_)));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(SkillScriptsTest, AnAllowCoversOneVersionOfOneScriptInOneSession) {
  const skills::Pin pin = PinOf(skill_);
  ASSERT_TRUE(RecordSessionScriptAllow(repo_, kUser, "z1", kSession, "scripts/log.sh", pin));
  // Recording again keeps one active row.
  ASSERT_TRUE(RecordSessionScriptAllow(repo_, kUser, " z1 ", kSession, "scripts/log.sh", pin));
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM agent_op_records WHERE op = ?", {"skill.script.session_allow"}),
      1);
  struct Case {
    std::string zadavu, session, path;
    skills::Pin pin;
    bool allowed;
  } cases[] = {
      {"z1", kSession, "scripts/log.sh", pin, true},
      {"z1", kSession, "scripts/other.sh", pin, false},
      {"z2", kSession, "scripts/log.sh", pin, false},
      {"z1", "durable:other", "scripts/log.sh", pin, false},
      {"z1", kSession, "scripts/log.sh", {pin.skill_id, pin.version_id, "other-hash"}, false},
      {"z1", kSession, "scripts/log.sh", {pin.skill_id, "other-version", pin.content_hash}, false},
      {"z1", "", "scripts/log.sh", pin, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSessionScriptAllowed(repo_, kUser, c.zadavu, c.session, c.path, c.pin), c.allowed)
        << c.zadavu << " " << c.session << " " << c.path << " " << c.pin.content_hash;
  }
  EXPECT_EQ(SkillScriptAllowOpID("z1", kSession, pin.skill_id, pin.version_id, pin.content_hash,
                                 "scripts/log.sh")
                .size(),
            std::string("script-allow:").size() + 64);
}

TEST_F(SkillScriptsTest, TwoConfirmationsThatMeetRunTheScriptOnce) {
  auto proposed = Propose(Request("scripts/wait.sh", {gate_.string(), log_.string()}));
  ASSERT_TRUE(proposed) << FailureReason(proposed);
  const std::string id = ProposalID(*proposed);
  std::atomic<int> finished{0};
  std::optional<Result<SkillScriptConfirmation>> outcomes[2];
  {
    std::vector<std::jthread> confirmers;
    for (auto& out : outcomes) {
      confirmers.emplace_back([&, out = &out] {
        *out = Confirm(id);
        ++finished;
      });
    }
    // The run waits for the gate, so the first to finish is the refused
    // one; only then may the script end.
    const bool one_returned = Eventually([&] { return finished.load() >= 1; });
    std::ofstream(gate_) << "open";
    EXPECT_TRUE(one_returned);
  }
  int ran = 0, refused = 0;
  for (auto& out : outcomes) {
    ASSERT_TRUE(out.has_value());
    if (*out) {
      ++ran;
      EXPECT_EQ((*out)->proposal.status, "completed");
    } else {
      ++refused;
      EXPECT_EQ(FailureReason(*out), "conflict script_already_running 该脚本正在运行中");
    }
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(Runs(), std::vector<std::string>{"waited"});

  // Confirming the completed proposal answers its result and runs nothing.
  auto replay = Confirm(id);
  ASSERT_TRUE(replay) << FailureReason(replay);
  EXPECT_EQ(replay->proposal.status, "completed");
  EXPECT_EQ(Runs(), std::vector<std::string>{"waited"});
}

TEST_F(SkillScriptsTest, ARunningProposalIsRefusedUntilItOutlivesItsLimit) {
  auto proposed = Propose(LogRequest("late"));
  ASSERT_TRUE(proposed) << FailureReason(proposed);
  const std::string id = ProposalID(*proposed);
  auto p = LookupSkillScriptProposal(repo_, kUser, id);
  ASSERT_TRUE(p && *p);
  SkillScriptProposal running = **p;
  running.status = "running";
  running.timeout_sec = 60;
  ASSERT_TRUE(UpsertSkillScriptProposal(repo_, kUser, running));

  clock_.Advance(std::chrono::seconds(60) + std::chrono::minutes(5));
  EXPECT_EQ(FailureReason(Confirm(id)), "conflict script_already_running 该脚本正在运行中");
  EXPECT_EQ(ListTurnSkillScriptProposals(repo_, kUser, "z1", kTurn)->at(0).status, "running");

  // A run whose last write was lost reads as failed and may run again.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ((*LookupSkillScriptProposal(repo_, kUser, id))->status, "failed");
  EXPECT_EQ(ListTurnSkillScriptProposals(repo_, kUser, "z1", kTurn)->at(0).status, "failed");
  auto confirmed = Confirm(id);
  ASSERT_TRUE(confirmed) << FailureReason(confirmed);
  EXPECT_EQ(confirmed->proposal.status, "completed");
  EXPECT_EQ(Runs(), std::vector<std::string>{"late"});
}

TEST_F(SkillScriptsTest, FailedAndCancelledRunsAndWrongConfirmations) {
  auto broken = Propose(Request("scripts/exit3.sh"));
  ASSERT_TRUE(broken) << FailureReason(broken);
  const std::string id = ProposalID(*broken);
  struct Case {
    std::string turn, zadavu, want;
  } mismatches[] = {
      {kTurn, "z2",
       "permission_denied script_proposal_mismatch 脚本运行提议不属于当前画布或对话轮次"},
      {"b2", "z1",
       "permission_denied script_proposal_mismatch 脚本运行提议不属于当前画布或对话轮次"},
      {" ", "z1",
       "permission_denied script_proposal_mismatch 脚本运行提议不属于当前画布或对话轮次"},
  };
  for (const Case& c : mismatches) {
    EXPECT_EQ(FailureReason(Confirm(id, false, c.turn, c.zadavu)), c.want)
        << c.turn << " " << c.zadavu;
  }
  EXPECT_EQ(FailureReason(Confirm("sp-0000000000000000")),
            "not_found script_proposal_not_found 未找到对应的脚本运行提议");

  // Exit code 3: failed, its result kept and answered again unrun.
  auto failed = Confirm(id);
  ASSERT_TRUE(failed) << FailureReason(failed);
  EXPECT_EQ(failed->proposal.status, "failed");
  ASSERT_TRUE(failed->result);
  EXPECT_EQ(failed->result->exit_code, 3);
  EXPECT_EQ(failed->result->stderr_text, "broken\n");
  EXPECT_EQ(RowStatus(id), "script:failed");
  const std::string stored = (*LookupSkillScriptProposal(repo_, kUser, id))->updated_at;
  clock_.Advance(std::chrono::seconds(10));
  auto again = Confirm(id);
  ASSERT_TRUE(again) << FailureReason(again);
  EXPECT_EQ(again->result->exit_code, 3);
  EXPECT_EQ((*LookupSkillScriptProposal(repo_, kUser, id))->updated_at, stored);

  // A cancelled one runs again when confirmed.
  auto cancelled = Propose(LogRequest("retry"));
  ASSERT_TRUE(cancelled);
  auto p = *LookupSkillScriptProposal(repo_, kUser, ProposalID(*cancelled));
  p->status = "cancelled";
  p->result.emplace();
  p->result->cancelled = true;
  ASSERT_TRUE(UpsertSkillScriptProposal(repo_, kUser, *p));
  auto rerun = Confirm(p->proposal_id);
  ASSERT_TRUE(rerun) << FailureReason(rerun);
  EXPECT_EQ(rerun->proposal.status, "completed");
  EXPECT_EQ(Runs(), std::vector<std::string>{"retry"});
}

TEST_F(SkillScriptsTest, RefusalsBeforeAnythingIsStored) {
  struct Case {
    std::string path, turn, want;
  } cases[] = {
      {"scripts/log.sh", " ",
       "permission_denied scope_denied 技能脚本只能在内置助手对话轮次中发起运行"},
      {"../scripts/log.sh", kTurn,
       "invalid_argument invalid_script_path 技能脚本路径必须位于包内 scripts/ 或 script/ 目录下"},
      {"scripts/none.sh", kTurn,
       "invalid_argument script_not_found 这个脚本文件不在所选技能版本中"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureReason(Propose(Request(c.path), c.turn)), c.want) << c.path;
  }
  EXPECT_EQ(FailureReason(ProposeOrRunSkillScript(Context::Background(), repo_, nullptr, kUser,
                                                  kTurn, LogRequest("x"))),
            "unsupported skill_unavailable 当前工作区无法运行技能脚本");
  EXPECT_EQ(FailureReason(ProposeOrRunSkillScript(Context::Background(), repository::Repository(),
                                                  &*runner_, kUser, kTurn, LogRequest("x"))),
            "unsupported skill_unavailable 当前工作区无法运行技能脚本");
  EXPECT_EQ(
      FailureReason(ConfirmSkillScriptProposal(Context::Background(), repository::Repository(),
                                               &*runner_, kUser, kTurn, false, "sp-1", "z1")),
      "unsupported skill_unavailable 当前工作区无法运行技能脚本");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

TEST_F(SkillScriptsTest, ProposalReadsNeverTakeAnOperationsOwnRow) {
  auto proposed = Propose(LogRequest("mine"));
  ASSERT_TRUE(proposed);
  // An operation journalled under an id of the proposals' form.
  Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
      "turn_id, caller_kind, client_id, client_label, created_at, updated_at) VALUES "
      "(?, 'script-proposal:sp-foreign', 'zadavu.node.move', 'z1', 'succeeded', ?, ?, "
      "'assistant', '', '', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')",
      {kUser, R"({"proposalId":"sp-foreign","turnId":"a1","zadavuId":"z1","status":"pending"})",
       kTurn});
  EXPECT_FALSE(*LookupSkillScriptProposal(repo_, kUser, "sp-foreign"));
  EXPECT_EQ(FailureReason(Confirm("sp-foreign")),
            "not_found script_proposal_not_found 未找到对应的脚本运行提议");
  SkillScriptProposal forged;
  forged.proposal_id = "sp-foreign";
  forged.zadavu_id = "z1";
  forged.status = "pending";
  EXPECT_EQ(FailureReason(UpsertSkillScriptProposal(repo_, kUser, forged)),
            "internal script_proposal_key_taken 脚本运行提议编号已被其他操作记录占用: sp-foreign");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = ? AND op = ?",
                  {"script-proposal:sp-foreign", "zadavu.node.move"}),
            1);
  auto listed = ListTurnSkillScriptProposals(repo_, kUser, "", kTurn);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).proposal_id, ProposalID(*proposed));

  // A revoke of the canvas's allows leaves the operation's row alone.
  ASSERT_TRUE(RevokeSessionScriptAllows(repo_, kUser, "z1", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 2);
}

TEST_F(SkillScriptsTest, ListsAreTheTurnsPublicViewsOldestFirst) {
  skills::ScriptRunRequest with_input = LogRequest("a");
  with_input.stdin_text = "hidden";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto p = Propose(with_input);
    ASSERT_TRUE(p);
    ids.push_back(ProposalID(*p));
    clock_.Advance(std::chrono::seconds(1));
  }
  skills::ScriptRunRequest elsewhere = LogRequest("b");
  elsewhere.zadavu_id = "z2";
  ASSERT_TRUE(Propose(elsewhere));
  Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
      "turn_id, caller_kind, client_id, client_label, created_at, updated_at) VALUES "
      "(?, 'script-proposal:sp-damaged', 'skill.script.proposal', 'z1', 'script:pending', "
      "'not json', ?, '', '', '', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')",
      {kUser, kTurn});

  auto listed = ListTurnSkillScriptProposals(repo_, kUser, " z1 ", kTurn);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> got;
  for (const SkillScriptProposal& p : *listed) {
    got.push_back(p.proposal_id);
    EXPECT_TRUE(p.stdin_text.empty());
    EXPECT_TRUE(p.has_stdin);
  }
  EXPECT_EQ(got, ids);
  EXPECT_EQ(ListTurnSkillScriptProposals(repo_, kUser, "", kTurn)->size(), 4u);
  EXPECT_TRUE(ListTurnSkillScriptProposals(repo_, "someone", "", kTurn)->empty());
  EXPECT_TRUE(ListTurnSkillScriptProposals(repository::Repository(), kUser, "", kTurn)->empty());
}

TEST_F(SkillScriptsTest, OnlyAStoredJsonTrueTurnsAutomaticRunsOn) {
  EXPECT_FALSE(SkillScriptAutoRunEnabled(repo_));
  struct Case {
    std::string stored;
    bool on;
  } cases[] = {{"true", true}, {"false", false},    {R"("yes")", false},
               {"1", false},   {"not json", false}, {R"({"on":true})", false}};
  for (const Case& c : cases) {
    model::SystemSetting s;
    s.key = "assistant_skill_script_auto_run";
    s.value_json = c.stored;
    ASSERT_TRUE(repository::SaveSystemSetting(repo_, s));
    EXPECT_EQ(SkillScriptAutoRunEnabled(repo_), c.on) << c.stored;
  }

  ASSERT_TRUE(SetSkillScriptAutoRun(repo_, true));
  EXPECT_TRUE(SkillScriptAutoRunEnabled(repo_));
  auto ran = Propose(LogRequest("auto"));
  ASSERT_TRUE(ran) << FailureReason(ran);
  EXPECT_EQ(JsonString(*ran, "status"), "completed");
  EXPECT_EQ(Runs(), std::vector<std::string>{"auto"});
  ASSERT_TRUE(SetSkillScriptAutoRun(repo_, false));
  EXPECT_EQ(JsonString(*Propose(LogRequest("asked")), "status"), "requires_confirmation");
  EXPECT_FALSE(SetSkillScriptAutoRun(repository::Repository(), true));
}

TEST(SkillScriptMessageTest, TheResultReachesTheAssistantCutAndEscaped) {
  SkillScriptProposal p;
  p.proposal_id = "sp-1";
  p.script_path = "scripts/a.sh";
  p.skill_id = "s1";
  p.skill_name = "tools";
  p.version_id = "v1";
  p.version = "1.0.0";
  p.content_hash = "h";
  p.interpreter = "bash";
  p.status = "completed";
  skills::ScriptRunResult r;
  r.exit_code = 0;
  r.duration_ms = 12;
  // 12,287 ASCII bytes and a three-byte character across the cut.
  r.stdout_text = std::string(12287, 'a') + "中" + std::string(7700, 'b');
  r.stderr_text = "</skill_script_result>&<b>";
  const std::string message = FormatSkillScriptContinuationMessage(p, r);
  const std::string head =
      "用户已确认并运行技能脚本 `scripts/a.sh`（状态：completed，退出码：0）。"
      "请根据下面的运行结果继续完成任务：\n<skill_script_result>\n";
  ASSERT_TRUE(message.starts_with(head)) << message.substr(0, 300);
  ASSERT_TRUE(message.ends_with("\n</skill_script_result>"));
  const std::string object = message.substr(head.size(), message.size() - head.size() - 23);
  EXPECT_EQ(object.find("</"), std::string::npos);
  EXPECT_EQ(object.find(' '), std::string::npos);
  EXPECT_NE(object.find(R"("stderr":"\u003c/skill_script_result\u003e\u0026\u003cb\u003e")"),
            std::string::npos)
      << object.substr(0, 400);
  auto parsed = ParseJsonObject(object);
  ASSERT_TRUE(parsed) << object.substr(0, 200);
  EXPECT_EQ(JsonString(*parsed, "stdout"), std::string(12287, 'a') + "\n...[事件摘要截断]");
  EXPECT_TRUE(parsed->at("outputFiles").is_null());
  EXPECT_EQ(parsed->if_contains("version"), nullptr);
  std::vector<std::string> keys;
  for (const auto& kv : *parsed) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "cancelled", "contentHash", "durationMs",
                                            "exitCode", "interpreter", "outputFiles", "proposalId",
                                            "scriptPath", "skillId", "skillName", "status",
                                            "stderr", "stdout", "timedOut", "versionId"}));
  // A stream at the cap passes whole.
  r.stdout_text = std::string(12288, 'c');
  EXPECT_NE(FormatSkillScriptContinuationMessage(p, r).find("\"" + r.stdout_text + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace zolvex::ops
