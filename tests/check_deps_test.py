#!/usr/bin/env python3
"""The dependency check refuses what it is there to refuse: each case plants
one fault over the source tree and expects its lines, or plants text the
check must let pass. A case holds only the texts of the files it edits; the
check runs over the tree with them laid over the files on disk, every case
in this one process, so the tree is read and worked out once and each case
costs the files it changes.

Argument: the source tree."""
import pathlib
import re
import sys

tree_root = pathlib.Path(sys.argv[1]).resolve()
script = tree_root / "scripts" / "check-deps"
script_text = script.read_text()


def run(planted=None, base=None):
    """The problems the check finds over the tree with `planted` laid over it."""
    scope = {"__name__": "planted_check", "__file__": str(script)}
    if base is not None:
        scope["PLANTED_TREE"] = base.with_planted(planted or {})
    text = (planted or {}).get("scripts/check-deps", script_text)
    exec(compile(text, str(script), "exec"), scope)
    return scope["problems"], scope["tree"]


clean_problems, base = run()
if clean_problems:
    print("check-deps refuses the tree as it is:", *clean_problems, sep="\n", file=sys.stderr)
    sys.exit(1)


class Plant:
    """The texts of the files a case edits, each edit made on the text before."""

    def __init__(self):
        self.texts = {}

    def text(self, rel):
        if rel not in self.texts:
            self.texts[rel] = base.text(tree_root / rel) if (tree_root / rel).exists() else ""
        return self.texts[rel]

    def sub(self, rel, pattern, repl, count=0):
        """A regular expression's replacement, lines anchored by ^ and $;
        the case fails to plant if it matches nothing."""
        new, n = re.subn(pattern, repl, self.text(rel), count=count, flags=re.M)
        if n == 0:
            raise AssertionError(f"{rel}: the planted edit matches nothing: {pattern}")
        self.texts[rel] = new
        return self

    def replace(self, rel, old, new):
        text = self.text(rel)
        if old not in text:
            raise AssertionError(f"{rel}: the planted edit matches nothing: {old!r}")
        self.texts[rel] = text.replace(old, new, 1)
        return self

    def append(self, rel, text):
        self.texts[rel] = self.text(rel) + text
        return self

    def add(self, rel, text=""):
        self.texts[rel] = text
        return self


def P():
    return Plant()


B = "src/app/bootstrap/workspace_services.cc"
BUILDER = "src/app/app/builder.cc"
FLOWS = "src/app/app/task_flows.cc"
SCOPE = "src/tasks/task/task_scope.h"


def record_moved_first(plant):
    """The application record moved ahead of the first build step."""
    s = plant.text(BUILDER)
    start = s.index("  return std::unique_ptr<Application>(\n      new Application(")
    end = s.index("std::move(worker)}));", start) + len("std::move(worker)}));")
    made = s[start:end]
    s = s.replace(made, "")
    first = "  DeliveryParts delivery = BuildDelivery(opts, runtime, clock, *road);\n"
    s = s.replace(first, made.replace("  return ", "  auto early = ") + "\n" + first, 1)
    plant.texts[BUILDER] = s
    return plant


LOCAL_TWINS = (P()
               .append("src/base/kernel/base64.cc", "namespace zolvex {\nnamespace {\n"
                       "int PlantedTwin(int v) { return v; }\n}  // namespace\n}  // namespace zolvex\n")
               .append("src/base/kernel/clock.cc", "namespace zolvex {\n"
                       "static int PlantedTwin(const char* s) { return s[0]; }\n}  // namespace zolvex\n"))

TEST_TWINS = P()
for f in ("app_error_test", "base64_test"):
    TEST_TWINS.append(f"src/base/kernel/{f}.cc", "namespace zolvex {\nnamespace {\n"
                      "struct PlantedFixture {};\nconstexpr int kPlantedLimit = 3;\n"
                      "}  // namespace\n}  // namespace zolvex\n")

NESTED_NAMES = P()
for f in ("base64", "clock"):
    NESTED_NAMES.append(f"src/base/kernel/{f}.cc", f"""namespace zolvex {{
namespace {{
using PlantedAlias = int;
struct Planted{f} {{
  static int PlantedMember() {{ return 1; }}
}};
int Planted{f}Body() {{
  struct PlantedLocal {{}};
  static int planted_count = 0;
  return ++planted_count;
}}
}}  // namespace
namespace planted_{f} {{
namespace {{
int PlantedSameName() {{ return 0; }}
}}  // namespace
}}  // namespace planted_{f}
}}  // namespace zolvex
""")


def env_texts():
    """A text mentioning a variable in a sentence, a system variable read by
    its literal, a test setting a literal, and a listed lookalike."""
    return (P()
            .append("src/base/kernel/clock.cc", """namespace zolvex {
const char* PlantedHint() { return "ZOLVEX_DATA_DIR 可指向非默认的数据目录"; }
const char* PlantedHome() { return std::getenv("HOME"); }
const char* PlantedKey() { return "ZX_PLANTED_STORED_KEY"; }
}  // namespace zolvex
""")
            .append("src/base/kernel/base64_test.cc",
                    'TEST(PlantedEnv, Literal) { EXPECT_EQ(::getenv("ZOLVEX_DATA_DIR"), nullptr); }\n')
            .sub("scripts/check-deps", r"^ENV_NAME_LOOKALIKES: set\[tuple\[str, str\]\] = set\(\)$",
                 'ENV_NAME_LOOKALIKES = {("src/base/kernel/clock.cc", \'"ZX_PLANTED_STORED_KEY"\')}'))


# (what the case plants, its planted texts, the lines the check must print;
# none: the check must let it pass)
CASES = [
    ("the command-line program linking the canvas (and the store under it)",
     P().replace("apps/zolvex/CMakeLists.txt", "target_link_libraries(zolvex PRIVATE ",
                 "target_link_libraries(zolvex PRIVATE zolvex_canvas "),
     ["apps/zolvex: links canvas"]),
    ("the workspace commands' program linking the commands that need no workspace",
     P().replace("apps/zolvex/CMakeLists.txt", "target_link_libraries(zolvex PRIVATE ",
                 "target_link_libraries(zolvex PRIVATE zolvex_cli_standalone "),
     ["apps/zolvex: links cli_standalone"]),
    ("a package of the store reaching up into the workbench area",
     P().sub("src/store/sqldb/CMakeLists.txt", r"^  DEPS$", "  DEPS\n    zolvex_canvas", count=1),
     ["zolvex_sqldb (store) depends on zolvex_canvas (workbench), an area above its own"]),
    ("a folder at the top of src/ that is not an area",
     P().add("src/stray/stray.h"),
     ["src/stray: not an area folder"]),
    ("an adapter of a route port forwarding through the application record, "
     "which declares the operation a third time",
     P().replace(B, "return platform_->RuntimePolicy();", "return app_->RuntimePolicy();")
        .sub("src/app/app/application.h", r"^  ~Application\(\);$",
             "  zolvex::Result<platform::RuntimePolicySetting> RuntimePolicy();\n  ~Application();"),
     ["operation RequestScope::RuntimePolicy is declared 3 times"]),
    ("an adapter holding the application record under a name of its own",
     P().replace(B, "return app::UserFacingErrorMessage(error);", "return held_->UserFacingErrorMessage(error);")
        .replace(B, "  const managed::Service* managed_;\n};",
                 "  const managed::Service* managed_;\n  app::Application* held_ = nullptr;\n};")
        .replace("src/app/app/application.h", " public:\n  ~Application();",
                 " public:\n  std::string UserFacingErrorMessage(const Error& error);\n  ~Application();"),
     ["operation CustomRelayPort::UserFacingErrorMessage is declared 3 times"]),
    ("the application record made before the last step, so a step could reach it",
     P().sub(BUILDER, r"^(  DeliveryParts delivery = BuildDelivery\(opts, runtime, clock, \*road\);)$",
             r"  std::unique_ptr<Application> early(new Application(nullptr, {}));\n\1"),
     ["src/app/app/builder.cc: BuildApplication makes the record 2 times"]),
    ("the record moved ahead of the first step",
     record_moved_first(P()),
     ["src/app/app/builder.cc: BuildApplication makes the record before BuildDelivery"]),
    ("a step that is a member of the record again",
     P().sub("src/app/app/operation_session.cc",
             r"^(OperationParts BuildOperations\(OperationSessionParts sessions, const ServiceOptions& o\) \{)$",
             r"void Application::BuildOperations() {}\n\1"),
     ["Application::BuildOperations is a member function"]),
    ("a step that takes the record in place of its parts",
     P().replace("src/app/app/operation_session.cc",
                 "OperationParts BuildOperations(OperationSessionParts sessions, const ServiceOptions& o) {",
                 "OperationParts BuildOperations(Application& s, OperationSessionParts sessions, "
                 "const ServiceOptions& o) {"),
     ["src/app/app/operation_session.cc: build step BuildOperations takes the application record"]),
    # A lambda of the builder, the task worker or the task road's flows that
    # captures what is being built whole.
    ("a task flow's lambda capturing `svc`",
     P().sub(FLOWS, r"^  q\.query_upscale = \[\]\(", "  q.query_upscale = [svc]("),
     ["task_flows.cc: a lambda in BuildRecoveries captures `svc`"]),
    ("a task flow's lambda capturing `this`",
     P().sub(FLOWS, r"^  q\.query_upscale = \[\]\(", "  q.query_upscale = [this]("),
     ["task_flows.cc: a lambda in BuildRecoveries captures `this`"]),
    ("the builder's lambda capturing the record under its file's name for it",
     P().sub(BUILDER, r"^(  const bool local = o\.mode == \"local\";)$", r"  auto later = [&app] {};\n\1"),
     ["builder.cc: a lambda in BuildFoundation captures `app` (1 times, 0 listed)"]),
    ("one more of a builder lambda's captures",
     P().replace(BUILDER, "scheduler.run = [&workflows](", "scheduler.run = [svc, &workflows]("),
     ["builder.cc: a lambda in FillWorkerLoops captures `svc` (1 times, 0 listed)"]),
    ("the task worker's lambda capturing `this` outside its members",
     P().sub("src/app/app/task_worker.cc", r"^(  d\.policy = this;)$", r"  auto later = [this] {};\n\1"),
     ["task_worker.cc: a lambda in TaskWorker::TaskWorker captures `this` (1 times, 0 listed)"]),
    ("a listed capture that no longer occurs",
     P().sub("scripts/check-deps",
             r"^CAPTURE_EXCEPTIONS: dict\[tuple\[str, str, str\], tuple\[int, str\]\] = \{\}$",
             'CAPTURE_EXCEPTIONS = {("app/task_worker.cc", "TaskWorker::TaskWorker", "this"): (1, "planted")}'),
     ["CAPTURE_EXCEPTIONS lists 1 captures of `this` in TaskWorker::TaskWorker"]),
    # The composition root capturing its record of parts, by either name,
    # or the application record it builds.
    ("the composition root capturing its record of parts as `parts`",
     P().sub(B, r"^(  options\.assistant_passes = &p\.assistant_passes;)$", r"\1\n  auto later = [parts = &p] {};"),
     ["workspace_services.cc: a lambda in BuildTheApplication captures `parts` (1 times, 0 listed)"]),
    ("the composition root capturing its record of parts as `p`",
     P().sub(B, r"^(  options\.assistant_passes = &p\.assistant_passes;)$", r"\1\n  auto later = [&p] {};"),
     ["workspace_services.cc: a lambda in BuildTheApplication captures `p` (1 times, 0 listed)"]),
    ("the composition root capturing the application record",
     P().sub(B, r"^(  const assistantturns::Service\* ledger = p\.built\.turns\.get\(\);)$",
             r"\1\n  auto later = [app] {};"),
     ["workspace_services.cc: a lambda in BuildAssistantFlows captures `app` (1 times, 0 listed)"]),
    # A function handed in on a succeeded task's walk to the canvas.
    ("a function in a listed class of the walk to the canvas",
     P().sub("src/tasks/taskdelivery/download_control.h", r"^(  virtual ~DownloadHost\(\) = default;)$",
             r"  std::function<bool()> draining;\n\1"),
     ["download_control.h: DownloadHost holds a std::function"]),
    ("the terminal writer's port a function table again",
     P().sub("src/tasks/taskruntime/terminal.h", r"^  const TerminalLogger\* logger = nullptr;$",
             "  std::function<Status(std::string_view)> logger;"),
     ["TerminalDependencies::logger is not a `const TerminalLogger*`"]),
    ("a listed class of the walk to the canvas that is gone",
     P().sub("src/tasks/taskbinding/binder_ports.h", r"\bProjectOutputs\b", "ProjectSinks"),
     ["binder_ports.h: declares no ProjectOutputs"]),
    # A function handed in on a claimed run's walk to the provider.
    ("a part of the claimed run that is a function again",
     P().sub("src/tasks/task/claimed_run.h", r"^  const TaskGeneration& generation;$",
             "  std::function<Status()> generation;"),
     ["claimed_run.h: ClaimedRunParts holds a std::function"]),
    ("a function in the generation interface",
     P().sub("src/tasks/task/generation_task.h", r"^(  virtual ~TaskGeneration\(\) = default;)$",
             r"\1\n  std::function<Status()> generate;"),
     ["generation_task.h: TaskGeneration holds a std::function"]),
    ("a function in the executor",
     P().sub("src/tasks/taskruntime/ports.h", r"^(  virtual ~Executor\(\) = default;)$",
             r"\1\n  std::function<bool()> local_job;"),
     ["ports.h: Executor holds a std::function"]),
    ("a listed class of the walk to the provider that is gone",
     P().sub("src/tasks/task/route_attempt_loop.h", r"\bRouteAttempts\b", "RouteSteps"),
     ["route_attempt_loop.h: declares no RouteAttempts"]),
    # A function handed in on the walk from the executor to the HTTP post.
    ("a runner of the executor's record that is a function again",
     P().sub("src/providers/generation/executor.h", r"^  const ImageRunner\* image = nullptr;$",
             "  std::function<Result<JsonMap>(const Context&, Input&)> image;"),
     ["executor.h: Runners holds a std::function member image"]),
    ("a sender holding a function under another header's alias, beside a callback parameter",
     P().sub("src/providers/generation/protocols/protocol_http.h",
             r"^(  const ProtocolSender\* sender = nullptr;)$",
             r"\1\n  StreamChunkConsumer on_chunk;\n  void Watch(const StreamChunkConsumer& each);"),
     ["protocol_http.h: ProtocolTransport holds a std::function member on_chunk"]),
    ("a step of the video runner handed in as a function",
     P().sub("src/providers/generation/video/video_runner.h",
             r"^  const VideoFamilyRunner\* seedance_videos = nullptr;$",
             "  std::function<Result<JsonMap>(const Context&, Input&)> seedance_videos;"),
     ["video_runner.h: VideoRunnerSteps holds a std::function member seedance_videos"]),
    ("the managed client's reference opener handed in as a function beside its callbacks",
     P().sub("src/providers/generation/managed/managed_client.h",
             r"^  std::shared_ptr<const MediaReferenceSource> reference_source;$",
             "  std::function<Result<OpenedMedia>(const Context&, std::string_view)> open;"),
     ["managed_client.h: MediaClientHooks holds a std::function member open"]),
    ("the upscale leg's credential handed in as a function again",
     P().sub("src/providers/generation/managed/upscale_config.h",
             r"^  const ZolvexCredentialLookup\* credentials = nullptr;$",
             "  std::function<zolvex::Result<ZolvexCredential>()> credentials;"),
     ["upscale_config.h: UpscalePorts holds a std::function member credentials"]),
    ("a listed record of the provider road that is gone",
     P().sub("src/providers/generation/media_preparation.h", r"\bMediaPreparation\b",
             "MediaSteps"),
     ["media_preparation.h: declares no MediaPreparation"]),
    ("a listed callback that is no longer a function",
     P().sub("src/providers/generation/delivery/video_poll.h", r"^  VideoPollNotify notify;$",
             "  const PollEvents* notify = nullptr;"),
     ["PROVIDER_ROAD_CALLBACKS lists VideoPollPolicy::notify"]),
    # A function handed in on a prompt's admission.
    ("a port of the task service holding a function",
     P().sub("src/tasks/task/dependencies.h", r"^(class Catalog \{)$", r"\1\n  std::function<bool()> ready;"),
     ["dependencies.h: Catalog holds a std::function"]),
    ("the storage-quota insert reading its policy through a function",
     P().sub(SCOPE, r"^  std::shared_ptr<const RuntimePolicySource> policy_;$",
             "  std::function<Result<platform::RuntimePolicySetting>()> policy_;"),
     ["task_scope.h: QuotaPersistence holds a std::function"]),
    ("the storage-quota insert reading its policy through the file's alias for a function",
     P().sub(SCOPE, r"^(class QuotaPersistence final : public Persistence \{)$",
             r"using PolicyReader = std::function<int()>;\n\1")
        .sub(SCOPE, r"^  std::shared_ptr<const RuntimePolicySource> policy_;$", "  PolicyReader policy_;"),
     ["task_scope.h: QuotaPersistence holds a std::function"]),
    # Sources compile in unity batches.
    ("two sources of one target defining the same file-local name: an anonymous "
     "namespace's helper in one, a `static` overload in the other",
     LOCAL_TWINS,
     ["src/base/kernel/clock.cc:", "file-local zolvex::PlantedTwin is also defined in src/base/kernel/base64.cc:"]),
    ("the same for a type and a constant, in test sources of one test binary",
     TEST_TWINS,
     ["file-local zolvex::PlantedFixture is also defined in src/base/kernel/app_error_test.cc:",
      "file-local zolvex::kPlantedLimit is also defined"]),
    ("names inside a function or class body, the same alias twice, the same name "
     "in two different namespaces",
     NESTED_NAMES,
     None),
    # The product's environment variables are named by the kernel's constants.
    ("a getenv of a prefixed name, a child's environment entry, a name without a prefix",
     P().append("src/base/kernel/clock.cc", """namespace zolvex {
const char* PlantedRead() { return std::getenv("ZOLVEX_PLANTED_SETTING"); }
std::string PlantedEntry() { return std::string("ZADAVU_WORKER_CONCURRENCY=") + "2"; }
bool PlantedPlugins(const EnvLookup& env) { return env("ENABLE_PROVIDER_PLUGINS") == "1"; }
}  // namespace zolvex
"""),
     ["src/base/kernel/clock.cc:",
      "names the environment variable ZOLVEX_PLANTED_SETTING in a literal",
      "names the environment variable ZADAVU_WORKER_CONCURRENCY in a literal",
      "names the environment variable ENABLE_PROVIDER_PLUGINS in a literal"]),
    ("texts, system variables, tests and listed lookalikes", env_texts(), None),
    ("a listed lookalike that is gone",
     env_texts().replace("src/base/kernel/clock.cc", "ZX_PLANTED_STORED_KEY", "ZX_PLANTED_OTHER_KEY"),
     ['ENV_NAME_LOOKALIKES lists "ZX_PLANTED_STORED_KEY" in src/base/kernel/clock.cc',
      "names the environment variable ZX_PLANTED_OTHER_KEY in a literal"]),
]

failed = []
for what, plant, expected in CASES:
    problems, _ = run(plant.texts, base)
    out = "\n".join(problems)
    if expected is None:
        if problems:
            failed.append(f"check-deps refused: {what}\n{out}")
    elif not problems:
        failed.append(f"check-deps accepted: {what}")
    else:
        missing = [e for e in expected if e not in out]
        if missing:
            failed.append(f"check-deps refused {what}, but not with: {missing}\n{out}")
for f in failed:
    print(f, file=sys.stderr)
if failed:
    sys.exit(1)
print(f"ok: {len(CASES)} planted cases")
