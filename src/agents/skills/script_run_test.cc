/*
 * Runs real scripts through the service, plain and under bubblewrap, and checks what comes back:
 * exit status, captured output, time limits, cancelling, output files and refusals. The fixture
 * builds a skill package from a map of files, pins it in a request and hands that to
 * ExecuteSkillScript with an interpreter lookup tied to the system folders. Tests that need to
 * know how far a script got watch for files in its output folder, or search /proc for a marker
 * word on its command line. The environment, text and path helpers are checked at the end without
 * starting a process.
 */
#include "agents/skills/script_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "agents/skills/skills_test_support.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "base/ziparchive/raw_zip_test_support.h"

namespace zolvex::skills {
namespace {

namespace fs = std::filesystem;

// Real interpreters from the system folders, so a version manager's shims
// on PATH play no part.
Result<std::string> SystemInterpreters(std::string_view name) {
  // An empty path means the program was not found, and it has to become an error because that is
  // how a ScriptLookPath reports a missing program.
  std::string found = procrun::LookPath(name, "/usr/bin:/bin");
  if (found.empty()) return Fail(Error::New("no " + std::string(name)));
  return found;
}

// Waits until `done` holds, at most many seconds.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Whether a process whose command line holds the marker is alive (ours or
// in a sandbox's namespace, which this one contains).
// A file of /proc, or nothing once its process has gone (read(2) fails
// with ESRCH then, where a stream would throw).
std::string ProcText(const fs::path& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

// The marker is matched as a substring of each entry's cmdline. Entries of /proc that are no
// process, such as /proc/meminfo, have no such file, read as empty text and are passed over.
bool ProcessWithMarker(const std::string& marker) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string cmd = ProcText(it->path() / "cmdline");
    if (cmd.find(marker) == std::string::npos) continue;
    const std::string stat = ProcText(it->path() / "stat");
    // The command name in stat stands in parentheses and may itself hold ")", so the state letter
    // is taken two characters after the last one: in "42 (a) b) Z 1" that is "Z". A zombie's
    // cmdline is already empty, so this catches a process that died between the two reads.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    return true;
  }
  return false;
}

const char kScriptsMd[] = "---\nname: tools\ndescription: Script tools\n---\n# Tools\n";

// The bool parameter picks the form of the run: false starts the interpreter directly, true goes
// through bubblewrap.
class ScriptRunTest : public PinnedSkillTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PinnedSkillTest::SetUp();
    // A skip in SetUp keeps the test body from running, so the body never touches a runner_ that
    // was left empty.
    if (GetParam() && !ScriptSandboxAvailable()) GTEST_SKIP() << "bubblewrap does not work here";
    // WithScriptLookPath gives a copy with script state of its own, so the base fixture's service_
    // keeps its lookup.
    runner_.emplace(service_->WithScriptLookPath(SystemInterpreters).WithScriptSandbox(GetParam()));
  }

  // Puts SKILL.md beside the scripts, replacing one the caller may have passed.
  model::Skill Tools(FileMap scripts) {
    scripts["SKILL.md"] = kScriptsMd;
    return MakeSkill(std::move(scripts));
  }

  // "canvas-1" is also the folder name under workspace-outputs where the tests look for what a
  // script wrote.
  ScriptRunRequest Request(const model::Skill& skill, std::string path,
                           std::vector<std::string> args = {}) {
    ScriptRunRequest r;
    r.zadavu_id = "canvas-1";
    r.pin = PinOf(skill);
    r.script_path = std::move(path);
    r.args = std::move(args);
    return r;
  }

  // Blocks until the run is over; a test that has to act during a run calls this from another
  // thread.
  Result<ScriptRunResult> Run(const ScriptRunRequest& r) {
    return runner_->ExecuteSkillScript(Context::Background(), "ws-1", "", r);
  }

  std::optional<Service> runner_;
};

INSTANTIATE_TEST_SUITE_P(Forms, ScriptRunTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sandboxed" : "Plain"; });

TEST_P(ScriptRunTest, OutputIsCappedAndExitStatusKept) {
  // The stderr line and "exit 3" come after 100000 bytes of output, so they show that reaching the
  // cap does not end the script.
  const model::Skill skill =
      Tools({{"scripts/big.sh", "head -c 100000 /dev/zero | tr '\\0' a\necho err >&2\nexit 3\n"}});
  auto r = Run(Request(skill, "scripts/big.sh"));
  ASSERT_TRUE(r) << Refusal(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_TRUE(r->stdout_truncated);
  // The note comes on top of the cap: 65536 bytes of output are kept whole and the text is longer
  // than that by the note.
  EXPECT_EQ(r->stdout_text, std::string(65536, 'a') + std::string(kScriptTruncatedNote));
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->stderr_truncated);
  EXPECT_NE(ScriptRunResultJson(*r).find("\"stdoutTruncated\":true"), std::string::npos);
}

TEST_P(ScriptRunTest, RealInterpretersGetArgumentsAndInput) {
  const model::Skill skill = Tools({
      {"scripts/echo.py", "import sys\nprint('py', sys.argv[1:], sys.stdin.read())\n"},
      {"scripts/echo.mjs", "process.stdout.write('node ' + process.argv.slice(2).join(','))\n"},
      {"script/echo.bash", "printf 'bash %s|' \"$@\"\n"},
  });
  // "a b" has to arrive as one argument, not two. Bash's printf repeats its format for each
  // argument, which gives "bash a b|bash 中|". The last two scripts never read the input they are
  // given, and the run must still succeed.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"scripts/echo.py", "py ['a b', '中'] in\n"},
      {"scripts/echo.mjs", "node a b,中"},
      {"script/echo.bash", "bash a b|bash 中|"},
  };
  for (const Case& c : cases) {
    // The spaces around the path are dropped by the request check, so the padded path still finds
    // its file.
    ScriptRunRequest req = Request(skill, "  " + c.path + " ", {"a b", "中"});
    req.stdin_text = "in";
    auto r = Run(req);
    ASSERT_TRUE(r) << c.path << ": " << Refusal(r);
    EXPECT_EQ(r->exit_code, 0) << c.path << ": " << r->stderr_text;
    EXPECT_EQ(r->stdout_text, c.want) << c.path;
  }
}

TEST_P(ScriptRunTest, ATimeOutEndsTheWholeTree) {
  // The random part keeps a process of another test run on the same machine from matching. In the
  // script the marker is an extra argument of the inner bash, and the ":" after sleep keeps that
  // bash alive instead of being replaced by sleep, so the marker stays on a command line.
  const std::string marker = "zolvex-tree-" + *RandomHex(6);
  const model::Skill skill = Tools({{"scripts/hang.sh", "bash -c 'sleep 600; :' " + marker +
                                                            " &\n"
                                                            "echo started\nsleep 600\n"}});
  ScriptRunRequest req = Request(skill, "scripts/hang.sh");
  req.timeout_sec = 1;
  auto r = Run(req);
  // Running out of time is a result and not an error: timed_out is set, the exit code stays -1 and
  // the output written before the end is kept.
  ASSERT_TRUE(r) << Refusal(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->stdout_text, "started\n");
  // The inner bash runs in the background, so its end shows that the time limit reaches more than
  // the script's own process.
  EXPECT_TRUE(Eventually([&] { return !ProcessWithMarker(marker); }));
}

TEST_P(ScriptRunTest, TheChildSeesOnlyTheCleanedEnvironment) {
  // Node lists the variables it was given, where a shell would add some of its own, such as SHLVL
  // and "_".
  const model::Skill skill =
      Tools({{"scripts/env.js",
              "console.log(Object.keys(process.env).sort().join(' '));"
              "console.log(process.env.HOME === process.env.TMPDIR ? 'same' : 'apart');"
              "console.log(process.env.PYTHONIOENCODING, process.env.TERM, "
              "process.cwd().endsWith('/skill'))\n"}});
  ScriptRunRequest req = Request(skill, "scripts/env.js");
  // ZOLVEX_OUTPUT_DIR is in the wanted list only because this asks for an output folder.
  req.use_workspace_output_dir = true;
  req.proposal_id = "p1";
  auto r = Run(req);
  ASSERT_TRUE(r) << Refusal(r);
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  std::string want =
      "HOME LANG NO_COLOR PATH PYTHONDONTWRITEBYTECODE PYTHONIOENCODING PYTHONUTF8 TEMP TERM TMP "
      "TMPDIR ZOLVEX_OUTPUT_DIR";
  // LC_ALL reaches the child only when the parent has one that is not blank, so the wanted list
  // depends on the machine that runs the test.
  if (!Trim(ProcessEnv()("LC_ALL")).empty()) {
    want =
        "HOME LANG LC_ALL NO_COLOR PATH PYTHONDONTWRITEBYTECODE PYTHONIOENCODING PYTHONUTF8 "
        "TEMP TERM TMP TMPDIR ZOLVEX_OUTPUT_DIR";
  }
  EXPECT_EQ(r->stdout_text, want + "\napart\nutf-8 dumb true\n");
}

TEST_P(ScriptRunTest, OutputFilesAreListedAndStay) {
  // The script leaves 25 files and one link. "a-link" would sort before "f1", so "f1" at the front
  // of the list shows that links are left out.
  const model::Skill skill =
      Tools({{"scripts/out.sh",
              "for i in $(seq 1 25); do echo $i > \"$ZOLVEX_OUTPUT_DIR/f$i\"; done\n"
              "ln -s /etc/passwd \"$ZOLVEX_OUTPUT_DIR/a-link\"\n"}});
  ScriptRunRequest req = Request(skill, "scripts/out.sh");
  req.use_workspace_output_dir = true;
  req.proposal_id = "p/../x";
  auto r = Run(req);
  ASSERT_TRUE(r) << Refusal(r);
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  // The list stops at 20 entries although 25 files were written.
  ASSERT_EQ(r->output_files.size(), 20u);
  EXPECT_EQ(r->output_files.front().path, "f1");
  // Paths are in text order, not number order, so "f10" follows "f1" directly.
  EXPECT_EQ(r->output_files[1].path, "f10");
  EXPECT_TRUE(std::is_sorted(r->output_files.begin(), r->output_files.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  // "1" and its newline make two bytes.
  EXPECT_EQ(r->output_files.front().size, 2);
  // The proposal id "p/../x" is reduced to "px" before it names a folder, and the files are still
  // there once the run is over.
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "workspace-outputs" / "canvas-1" / "px" / "f25"));
}

TEST_P(ScriptRunTest, RunsAreCancelledByCanvasSessionAndTurn) {
  const model::Skill skill =
      Tools({{"scripts/wait.sh", "echo up > \"$ZOLVEX_OUTPUT_DIR/started\"\nsleep 600\n"}});
  // Cancelling canvas "c1" with session "s1" should reach the first run, which matches both, and
  // the second, which names no session. The third differs in session and the fourth in canvas.
  struct Spec {
    std::string canvas, session, proposal;
  } specs[] = {{"c1", "s1", "a"}, {"c1", "", "b"}, {"c1", "s2", "c"}, {"c2", "s1", "d"}};
  std::vector<std::future<Result<ScriptRunResult>>> runs;
  for (const Spec& s : specs) {
    ScriptRunRequest req = Request(skill, "scripts/wait.sh");
    req.zadavu_id = s.canvas;
    req.session_id = s.session;
    req.proposal_id = s.proposal;
    req.use_workspace_output_dir = true;
    // The request is captured by value because the loop's own copy is gone before the thread has
    // finished with it.
    runs.push_back(std::async(std::launch::async, [this, req] { return Run(req); }));
  }
  // Each script writes "started" before it sleeps. Without this wait a run could still be on its
  // way in when the cancel below counts the running ones.
  for (const Spec& s : specs) {
    const fs::path started = dir_.path() / "workspace-outputs" / s.canvas / s.proposal / "started";
    ASSERT_TRUE(Eventually([&] { return fs::exists(started); })) << s.proposal;
  }
  // The spaces around "c1" are trimmed before the comparison.
  EXPECT_EQ(runner_->CancelScriptRuns(" c1 ", "s1", ""), 2);
  for (int i : {0, 1}) {
    auto r = runs[i].get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->timed_out);
  }
  // Empty filters match every run, and the two left over are the third and the fourth.
  EXPECT_EQ(runner_->CancelScriptRuns("", "", ""), 2);
  for (int i : {2, 3}) EXPECT_TRUE(runs[i].get()->cancelled);
  // Finished runs are no longer counted.
  EXPECT_EQ(runner_->CancelScriptRuns("", "", ""), 0);
}

TEST_P(ScriptRunTest, ACallerThatHasGoneStartsNoScript) {
  const model::Skill skill =
      Tools({{"scripts/mark.sh", "echo ran > \"$ZOLVEX_OUTPUT_DIR/ran\"\n"}});
  ScriptRunRequest req = Request(skill, "scripts/mark.sh");
  req.use_workspace_output_dir = true;
  req.proposal_id = "gone";
  Context caller = Context::Background().WithCancel();
  // Cancelled before the call, so the run must notice this before it starts a child. The caller
  // gets an ordinary result with cancelled set and exit code -1, not an error.
  caller.Cancel();
  auto r = runner_->ExecuteSkillScript(caller, "ws-1", "", req);
  ASSERT_TRUE(r) << Refusal(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(fs::exists(dir_.path() / "workspace-outputs" / "canvas-1" / "gone" / "ran"));
  EXPECT_EQ(runner_->CancelScriptRuns("", "", ""), 0);
}

// Calls ValidateScriptRun directly, so no script is started here. Refusal gives "accepted" for a
// request that passes.
TEST_P(ScriptRunTest, RequestsAreRefusedBeforeAnythingRuns) {
  const model::Skill skill = Tools({{"scripts/x.ps1", "x"}, {"scripts/ok.sh", "echo ok"}});
  auto refusal = [&](ScriptRunRequest req) {
    return Refusal(runner_->ValidateScriptRun("ws-1", "", req));
  };
  const std::string invalid_path =
      "400 invalid_script_path 技能脚本路径必须位于包内 scripts/ 或 script/ 目录下";
  EXPECT_EQ(refusal(Request(skill, "scripts/x.ps1")),
            "400 script_interpreter_unsupported 不支持运行该类型的脚本文件（仅支持 .py、.sh、"
            ".bash、.js、.mjs、.cjs）。");
  // The type is just as unsupported as above, but a file that is not in the package is reported
  // first.
  EXPECT_EQ(refusal(Request(skill, "scripts/y.ps1")),
            "400 script_not_found 这个脚本文件不在所选技能版本中");
  // Paths are not normalised into an accepted form: a backslash or a leading "./" is refused even
  // though scripts/ok.sh exists. SKILL.md is in the package but outside the script folders, and
  // "scripts/" names no file.
  for (const char* path : {"scripts\\ok.sh", "./scripts/ok.sh", "SKILL.md", "scripts/"}) {
    EXPECT_EQ(refusal(Request(skill, path)), invalid_path) << path;
  }
  EXPECT_EQ(refusal(Request(skill, "scripts/ok.sh", std::vector<std::string>(65, "a"))),
            "400 invalid_script_args 脚本参数数量不能超过 64 个");
  EXPECT_EQ(refusal(Request(skill, "scripts/ok.sh", std::vector<std::string>(64, "a"))),
            "accepted");
  // 16 arguments of 4096 bytes are exactly 65536 and pass; with 17 the total is 69632. Each of
  // them is at the limit for a single argument.
  EXPECT_EQ(refusal(Request(skill, "scripts/ok.sh",
                            std::vector<std::string>(16, std::string(4096, 'a')))),
            "accepted");
  EXPECT_EQ(refusal(Request(skill, "scripts/ok.sh",
                            std::vector<std::string>(17, std::string(4096, 'a')))),
            "400 invalid_script_args 脚本参数总长度不能超过 64 KiB");
  // The first is one byte over the limit for one argument. The second is built with an explicit
  // length because its NUL would otherwise end the literal after "a".
  for (std::string bad : {std::string(4097, 'a'), std::string("a\0b", 3)}) {
    EXPECT_EQ(refusal(Request(skill, "scripts/ok.sh", {bad})),
              "400 invalid_script_args 脚本参数长度超过限制或包含非法字符");
  }
  ScriptRunRequest input = Request(skill, "scripts/ok.sh");
  input.stdin_text = std::string(65537, 'a');
  EXPECT_EQ(refusal(input), "400 invalid_script_stdin 脚本标准输入不能超过 64 KiB");
  // Zero and negative times mean the default of 300 seconds; 1800 is the largest value taken as
  // given.
  for (auto [given, effective] : {std::pair{0, 300}, std::pair{-5, 300}, std::pair{1800, 1800}}) {
    ScriptRunRequest req = Request(skill, "scripts/ok.sh");
    req.timeout_sec = given;
    auto v = runner_->ValidateScriptRun("ws-1", "", req);
    ASSERT_TRUE(v) << Refusal(v);
    EXPECT_EQ(v->timeout_sec, effective);
  }
  ScriptRunRequest slow = Request(skill, "scripts/ok.sh");
  slow.timeout_sec = 1801;
  EXPECT_EQ(refusal(slow), "400 invalid_script_timeout 脚本超时时间必须在 1 到 1800 秒之间");

  // The same request was accepted above, so the failing lookup alone causes this refusal, and it
  // comes at the check, before any run.
  Service no_bash = service_->WithScriptLookPath(
      [](std::string_view) -> Result<std::string> { return Fail(Error::New("none")); });
  EXPECT_EQ(
      Refusal(no_bash.ValidateScriptRun("ws-1", "", Request(skill, "scripts/ok.sh"))),
      "400 script_interpreter_missing 未检测到 Bash 运行环境，无法运行此技能脚本。请先在系统中"
      "安装 bash 后重试。");
}

TEST_P(ScriptRunTest, APackageThatDisagreesWithItsRowsRunsNothing) {
  // The rows are made from these files, and each case then replaces only the zip on disk, so
  // package and rows disagree.
  const FileMap files = {{"SKILL.md", kScriptsMd},
                         {"scripts/ok.sh", "echo ran > \"$ZOLVEX_OUTPUT_DIR/ran\""},
                         {"notes.md", "n"}};
  const model::Skill skill = MakeSkill(files);
  FileMap extra = files;
  extra["other.md"] = "o";
  FileMap missing = files;
  missing.erase("notes.md");
  std::vector<ziparchive::RawMember> linked;
  for (const auto& [path, bytes] : files) linked.emplace_back(path, bytes);
  // A member whose mode marks it as a symbolic link, with the target as its bytes. The listed
  // files are all in this zip too, so the link is the reason for the refusal.
  linked.emplace_back("scripts/link", "/etc/passwd").Mode(0120777);
  struct Case {
    std::string zip, refusal;
  } cases[] = {
      {*EncodeSkillArchive(extra), "409 conflict 技能包内容与登记清单不一致，请重新选择"},
      {*EncodeSkillArchive(missing), "409 conflict 技能包文件缺失，请重新安装或选择可用版本"},
      {ziparchive::RawZip(linked), "400 invalid_argument 技能包不能包含软链接或特殊文件"},
  };
  for (const Case& c : cases) {
    std::ofstream(PackageOf(skill), std::ios::binary | std::ios::trunc) << c.zip;
    ScriptRunRequest req = Request(skill, "scripts/ok.sh");
    req.use_workspace_output_dir = true;
    req.proposal_id = "faulty";
    EXPECT_EQ(Refusal(Run(req)), c.refusal);
    // The script would have written "ran", so its absence shows that the refusal came before the
    // run.
    EXPECT_FALSE(fs::exists(dir_.path() / "workspace-outputs" / "canvas-1" / "faulty" / "ran"));
  }
}

// Instantiated with true only, because a plain run sees the same files as the user who starts it.
class SandboxEscapeTest : public ScriptRunTest {};
INSTANTIATE_TEST_SUITE_P(Forms, SandboxEscapeTest, ::testing::Values(true),
                         [](const auto&) { return "Sandboxed"; });

TEST_P(SandboxEscapeTest, TheDataFolderAndTheTreeStayOutOfReach) {
  std::ofstream(dir_.path() / "agent_owner_token") << "secret-token";
  std::vector<fs::path> secrets;  // the token and the database files
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.is_regular_file()) secrets.push_back(e.path());
  }
  const std::string marker = "zolvex-escape-" + *RandomHex(6);
  // In flee.sh, setsid moves the child into a session of its own and its streams are redirected,
  // so neither a signal to the script's process group nor closed pipes would end it.
  const model::Skill skill = Tools({
      {"scripts/read.sh", "cat \"$1\"\n"},
      {"scripts/write.sh", "echo x > \"$1\"\n"},
      {"scripts/flee.sh", "setsid bash -c 'sleep 600; :' " + marker +
                              " </dev/null >/dev/null 2>&1 &\necho fled\nsleep 600\n"},
  });
  // At least one file besides the token must be there, or the loop would not cover the database
  // files.
  ASSERT_GE(secrets.size(), 2u);
  for (const fs::path& secret : secrets) {
    auto r = Run(Request(skill, "scripts/read.sh", {secret.string()}));
    ASSERT_TRUE(r) << Refusal(r);
    EXPECT_NE(r->exit_code, 0) << secret;
    EXPECT_EQ(r->stdout_text, "") << secret;
  }
  // The data folder does not exist in there; a temporary folder outside
  // the run's is the sandbox's own, gone with it.
  for (fs::path outside :
       {dir_.path() / "planted", fs::path(ProcessTempDir()) / ("planted-" + marker)}) {
    // The exit code is left unchecked, since a write to the sandbox's own temporary folder may
    // well succeed inside; what counts is that nothing appears outside.
    auto r = Run(Request(skill, "scripts/write.sh", {outside.string()}));
    ASSERT_TRUE(r) << Refusal(r);
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
  ScriptRunRequest flee = Request(skill, "scripts/flee.sh");
  flee.timeout_sec = 1;
  auto r = Run(flee);
  ASSERT_TRUE(r) << Refusal(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->stdout_text, "fled\n");
  EXPECT_TRUE(Eventually([&] { return !ProcessWithMarker(marker); }));
}

TEST(ScriptEnvTest, CleanEnvironmentTable) {
  // The blank LANG falls back to the default and LC_ALL is trimmed, while the last two variables
  // must not come through at all. Whole vectors are compared, so the order is checked as well.
  auto parent = FixedEnv({{"PATH", "/usr/bin"},
                          {"LANG", " "},
                          {"LC_ALL", " C.UTF-8 "},
                          {"HTTPS_PROXY", "http://p"},
                          {"ZADAVU_TOKEN", "t"}});
  EXPECT_EQ(
      BuildCleanScriptEnv("/r/home", "/r/tmp", "/d/out", "", parent),
      (std::vector<std::string>{"PATH=/usr/bin", "HOME=/r/home", "TMPDIR=/r/tmp", "TEMP=/r/tmp",
                                "TMP=/r/tmp", "LANG=en_US.UTF-8", "PYTHONIOENCODING=utf-8",
                                "PYTHONUTF8=1", "PYTHONDONTWRITEBYTECODE=1", "NO_COLOR=1",
                                "TERM=dumb", "LC_ALL=C.UTF-8", "ZOLVEX_OUTPUT_DIR=/d/out"}));
  auto with_node = BuildCleanScriptEnv("/h", "/t", "", "/opt/node/bin/node", parent);
  EXPECT_EQ(with_node.front(), "PATH=/opt/node/bin:/usr/bin");
  // With no output folder ZOLVEX_OUTPUT_DIR is left out, which makes LC_ALL the last entry.
  EXPECT_EQ(with_node.back(), "LC_ALL=C.UTF-8");
  // Two invalid bytes in a row give one replacement character, and so does the cut-off three-byte
  // character at the end. The literals are split because "b" is a hex digit and would be read as
  // part of the escape before it.
  EXPECT_EQ(ScriptOutputText("a\xff\xfe"
                             "b\xe4\xb8"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(SanitizePathSegment("p/../x"), "px");
}

}  // namespace
}  // namespace zolvex::skills
