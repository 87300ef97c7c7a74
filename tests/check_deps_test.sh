#!/bin/sh
# The dependency check refuses what it is there to refuse: each case plants
# one fault in a copy of what the check reads and expects its line.
# Argument: the source tree.
set -eu
tree=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh() {
  rm -rf "$work/t"
  mkdir -p "$work/t/scripts" "$work/t/docs"
  cp "$tree/scripts/check-deps" "$work/t/scripts/"
  cp "$tree/docs/ARCHITECTURE.md" "$work/t/docs/"
  cp -r "$tree/src" "$tree/apps" "$work/t/"
}

expect_refused() {  # what the planted fault must make the check say
  if out=$(python3 "$work/t/scripts/check-deps"); then
    echo "check-deps accepted: $1" >&2
    exit 1
  fi
  if ! echo "$out" | grep -qF "$1"; then
    echo "check-deps refused, but not with: $1" >&2
    echo "$out" >&2
    exit 1
  fi
}

fresh
python3 "$work/t/scripts/check-deps" >/dev/null

# The command-line program linking the canvas (and the store under it).
sed -i 's/target_link_libraries(zolvex PRIVATE /target_link_libraries(zolvex PRIVATE zolvex_canvas /' \
  "$work/t/apps/zolvex/CMakeLists.txt"
expect_refused "apps/zolvex: links canvas"

# The workspace commands' program linking the commands that need no
# workspace.
fresh
sed -i 's/target_link_libraries(zolvex PRIVATE /target_link_libraries(zolvex PRIVATE zolvex_cli_standalone /' \
  "$work/t/apps/zolvex/CMakeLists.txt"
expect_refused "apps/zolvex: links cli_standalone"

# A package of the store reaching up into the workbench area.
fresh
sed -i '0,/^  DEPS$/s//  DEPS\n    zolvex_canvas/' "$work/t/src/store/sqldb/CMakeLists.txt"
expect_refused "zolvex_sqldb (store) depends on zolvex_canvas (workbench), an area above its own"

# A folder at the top of src/ that is not an area.
fresh
mkdir "$work/t/src/stray"
expect_refused "src/stray: not an area folder"

# An adapter of a route port that forwards through the application record,
# which declares the operation a third time; and one that holds it under a
# name of its own.
fresh
sed -i 's/return platform_->RuntimePolicy();/return app_->RuntimePolicy();/' \
  "$work/t/src/app/bootstrap/workspace_services.cc"
sed -i 's/^  ~Application();$/  zolvex::Result<platform::RuntimePolicySetting> RuntimePolicy();\n&/' \
  "$work/t/src/app/app/application.h"
expect_refused "operation RequestScope::RuntimePolicy is declared 3 times"
fresh
python3 - "$work/t/src/app/bootstrap/workspace_services.cc" "$work/t/src/app/app/application.h" <<'PY'
import sys
adapter, service = sys.argv[1], sys.argv[2]
s = open(adapter).read()
s = s.replace("return app::UserFacingErrorMessage(error);",
              "return held_->UserFacingErrorMessage(error);", 1)
s = s.replace("  const managed::Service* managed_;\n};",
              "  const managed::Service* managed_;\n  app::Application* held_ = nullptr;\n};", 1)
open(adapter, "w").write(s)
s = open(service).read()
s = s.replace(" public:\n  ~Application();",
              " public:\n  std::string UserFacingErrorMessage(const Error& error);\n"
              "  ~Application();", 1)
open(service, "w").write(s)
PY
expect_refused "operation CustomRelayPort::UserFacingErrorMessage is declared 3 times"

# The application record made before the last step, so a step could reach
# it; a step that is a member of the record again; a step that takes the
# record in place of its parts.
fresh
sed -i 's/^  DeliveryParts delivery = BuildDelivery(opts, runtime, clock, \*road);$/  std::unique_ptr<Application> early(new Application(nullptr, {}));\n&/' \
  "$work/t/src/app/app/builder.cc"
expect_refused "src/app/app/builder.cc: BuildApplication makes the record 2 times"
fresh
# The record moved ahead of the first step.
python3 - "$work/t/src/app/app/builder.cc" <<'PY2'
import sys
path = sys.argv[1]
s = open(path).read()
start = s.index("  return std::unique_ptr<Application>(\n      new Application(")
made = s[start:s.index("std::move(worker)}));", start) + len("std::move(worker)}));")]
s = s.replace(made, "")
s = s.replace("  DeliveryParts delivery = BuildDelivery(opts, runtime, clock, *road);\n",
              made.replace("  return ", "  auto early = ") + "\n" +
              "  DeliveryParts delivery = BuildDelivery(opts, runtime, clock, *road);\n", 1)
open(path, "w").write(s)
PY2
expect_refused "src/app/app/builder.cc: BuildApplication makes the record before BuildDelivery"
fresh
sed -i 's/^OperationParts BuildOperations(OperationSessionParts sessions, const ServiceOptions& o) {$/void Application::BuildOperations() {}\n&/' \
  "$work/t/src/app/app/operation_session.cc"
expect_refused "Application::BuildOperations is a member function"
fresh
sed -i 's/^OperationParts BuildOperations(OperationSessionParts sessions, const ServiceOptions& o) {$/OperationParts BuildOperations(Application\& s, OperationSessionParts sessions, const ServiceOptions\& o) {/' \
  "$work/t/src/app/app/operation_session.cc"
expect_refused "src/app/app/operation_session.cc: build step BuildOperations takes the application record"

# A lambda of the builder, the task worker or the task road's flows that
# captures what is being built whole: `svc`, `this` outside the worker's
# members, the record under a name of its file, one more of a listed
# capture; and a listed capture that no longer occurs.
fresh
sed -i 's/^  q.query_upscale = \[\](/  q.query_upscale = [svc](/' "$work/t/src/app/app/task_flows.cc"
expect_refused "task_flows.cc: a lambda in BuildRecoveries captures \`svc\`"
fresh
sed -i 's/^  q.query_upscale = \[\](/  q.query_upscale = [this](/' "$work/t/src/app/app/task_flows.cc"
expect_refused "task_flows.cc: a lambda in BuildRecoveries captures \`this\`"
fresh
sed -i 's/^  const bool local = o.mode == "local";$/  auto later = [\&app] {};\n&/' "$work/t/src/app/app/builder.cc"
expect_refused "builder.cc: a lambda in BuildFoundation captures \`app\` (1 times, 0 listed)"
fresh
sed -i 's/scheduler.run = \[&workflows\](/scheduler.run = [svc, \&workflows](/' \
  "$work/t/src/app/app/builder.cc"
expect_refused "builder.cc: a lambda in FillWorkerLoops captures \`svc\` (1 times, 0 listed)"
fresh
sed -i 's/^  d.policy = this;$/  auto later = [this] {};\n&/' "$work/t/src/app/app/task_worker.cc"
expect_refused "task_worker.cc: a lambda in TaskWorker::TaskWorker captures \`this\` (1 times, 0 listed)"
fresh
sed -i 's/^CAPTURE_EXCEPTIONS: dict\[tuple\[str, str, str\], tuple\[int, str\]\] = {}$/CAPTURE_EXCEPTIONS = {("app\/task_worker.cc", "TaskWorker::TaskWorker", "this"): (1, "planted")}/' \
  "$work/t/scripts/check-deps"
expect_refused "CAPTURE_EXCEPTIONS lists 1 captures of \`this\` in TaskWorker::TaskWorker"
# The composition root capturing its record of parts, by either name, or
# the application record it builds.
fresh
sed -i 's/^  options.assistant_passes = &p.assistant_passes;$/&\n  auto later = [parts = \&p] {};/' \
  "$work/t/src/app/bootstrap/workspace_services.cc"
expect_refused "workspace_services.cc: a lambda in BuildTheApplication captures \`parts\` (1 times, 0 listed)"
fresh
sed -i 's/^  options.assistant_passes = &p.assistant_passes;$/&\n  auto later = [\&p] {};/' \
  "$work/t/src/app/bootstrap/workspace_services.cc"
expect_refused "workspace_services.cc: a lambda in BuildTheApplication captures \`p\` (1 times, 0 listed)"
fresh
sed -i 's/^  const assistantturns::Service\* ledger = p.built.turns.get();$/&\n  auto later = [app] {};/' \
  "$work/t/src/app/bootstrap/workspace_services.cc"
expect_refused "workspace_services.cc: a lambda in BuildAssistantFlows captures \`app\` (1 times, 0 listed)"

# A function handed in on a succeeded task's walk to the canvas: one in a
# listed class, a terminal writer port that is a function table again, and
# a listed class that is gone.
fresh
sed -i 's/^  virtual ~DownloadHost() = default;$/  std::function<bool()> draining;\n&/' \
  "$work/t/src/tasks/taskdelivery/download_control.h"
expect_refused "download_control.h: DownloadHost holds a std::function"
fresh
sed -i 's/^  const TerminalLogger\* logger = nullptr;$/  std::function<Status(std::string_view)> logger;/' \
  "$work/t/src/tasks/taskruntime/terminal.h"
expect_refused "TerminalDependencies::logger is not a \`const TerminalLogger*\`"
fresh
sed -i 's/\bProjectOutputs\b/ProjectSinks/g' "$work/t/src/tasks/taskbinding/binder_ports.h"
expect_refused "binder_ports.h: declares no ProjectOutputs"

# A function handed in on a claimed run's walk to the provider: a part of
# the run that is a function again, one in the generation interface, and a
# listed class that is gone.
fresh
sed -i 's/^  const TaskGeneration& generation;$/  std::function<Status()> generation;/' \
  "$work/t/src/tasks/task/claimed_run.h"
expect_refused "claimed_run.h: ClaimedRunParts holds a std::function"
fresh
sed -i 's/^  virtual ~TaskGeneration() = default;$/&\n  std::function<Status()> generate;/' \
  "$work/t/src/tasks/task/generation_task.h"
expect_refused "generation_task.h: TaskGeneration holds a std::function"
fresh
sed -i 's/^  virtual ~Executor() = default;$/&\n  std::function<bool()> local_job;/' "$work/t/src/tasks/taskruntime/ports.h"
expect_refused "ports.h: Executor holds a std::function"
fresh
sed -i 's/\bRouteAttempts\b/RouteSteps/g' "$work/t/src/tasks/task/route_attempt_loop.h"
expect_refused "route_attempt_loop.h: declares no RouteAttempts"

# A function handed in on a prompt's admission: a port of the task service
# holding one, and the storage-quota insert reading its policy through one,
# under its own name or the file's alias for it.
fresh
sed -i 's/^class Catalog {$/&\n  std::function<bool()> ready;/' "$work/t/src/tasks/task/dependencies.h"
expect_refused "dependencies.h: Catalog holds a std::function"
fresh
sed -i 's/^  std::shared_ptr<const RuntimePolicySource> policy_;$/  std::function<Result<platform::RuntimePolicySetting>()> policy_;/' \
  "$work/t/src/tasks/task/task_scope.h"
expect_refused "task_scope.h: QuotaPersistence holds a std::function"
fresh
sed -i -e 's/^class QuotaPersistence final : public Persistence {$/using PolicyReader = std::function<int()>;\n&/' \
  -e 's/^  std::shared_ptr<const RuntimePolicySource> policy_;$/  PolicyReader policy_;/' \
  "$work/t/src/tasks/task/task_scope.h"
expect_refused "task_scope.h: QuotaPersistence holds a std::function"

expect_accepted() {  # what the planted text must not make the check refuse
  if ! out=$(python3 "$work/t/scripts/check-deps"); then
    echo "check-deps refused: $1" >&2
    echo "$out" >&2
    exit 1
  fi
}

# Two sources of one target defining the same file-local name: an anonymous
# namespace's helper in one, a `static` overload in the other.
fresh
cat >> "$work/t/src/base/kernel/base64.cc" <<'CC'
namespace zolvex {
namespace {
int PlantedTwin(int v) { return v; }
}  // namespace
}  // namespace zolvex
CC
cat >> "$work/t/src/base/kernel/clock.cc" <<'CC'
namespace zolvex {
static int PlantedTwin(const char* s) { return s[0]; }
}  // namespace zolvex
CC
expect_refused "src/base/kernel/clock.cc:"
expect_refused "file-local zolvex::PlantedTwin is also defined in src/base/kernel/base64.cc:"

# The same for a type and a constant, in test sources of one test binary.
fresh
for f in app_error_test base64_test; do
  cat >> "$work/t/src/base/kernel/$f.cc" <<'CC'
namespace zolvex {
namespace {
struct PlantedFixture {};
constexpr int kPlantedLimit = 3;
}  // namespace
}  // namespace zolvex
CC
done
expect_refused "file-local zolvex::PlantedFixture is also defined in src/base/kernel/app_error_test.cc:"
expect_refused "file-local zolvex::kPlantedLimit is also defined"

# Names that stay inside a function or class body, the same alias twice, and
# the same name in two different namespaces share nothing.
fresh
for f in base64 clock; do
  cat >> "$work/t/src/base/kernel/$f.cc" <<CC
namespace zolvex {
namespace {
using PlantedAlias = int;
struct Planted$f {
  static int PlantedMember() { return 1; }
};
int Planted${f}Body() {
  struct PlantedLocal {};
  static int planted_count = 0;
  return ++planted_count;
}
}  // namespace
namespace planted_$f {
namespace {
int PlantedSameName() { return 0; }
}  // namespace
}  // namespace planted_$f
}  // namespace zolvex
CC
done
expect_accepted "names in nested scopes or distinct namespaces"

# A program's source naming one of the product's environment variables by a
# literal, instead of the kernel's constant: a getenv of a prefixed name, a
# child's environment entry, and a name that carries no prefix.
fresh
cat >> "$work/t/src/base/kernel/clock.cc" <<'CC'
namespace zolvex {
const char* PlantedRead() { return std::getenv("ZOLVEX_PLANTED_SETTING"); }
std::string PlantedEntry() { return std::string("ZADAVU_WORKER_CONCURRENCY=") + "2"; }
bool PlantedPlugins(const EnvLookup& env) { return env("ENABLE_PROVIDER_PLUGINS") == "1"; }
}  // namespace zolvex
CC
expect_refused "src/base/kernel/clock.cc:"
expect_refused "names the environment variable ZOLVEX_PLANTED_SETTING in a literal"
expect_refused "names the environment variable ZADAVU_WORKER_CONCURRENCY in a literal"
expect_refused "names the environment variable ENABLE_PROVIDER_PLUGINS in a literal"

# A text that mentions a variable in a sentence, a system variable read by
# its literal, and a test setting a literal pass; so does a listed lookalike,
# while a listed pair that is gone is refused.
fresh
cat >> "$work/t/src/base/kernel/clock.cc" <<'CC'
namespace zolvex {
const char* PlantedHint() { return "ZOLVEX_DATA_DIR 可指向非默认的数据目录"; }
const char* PlantedHome() { return std::getenv("HOME"); }
const char* PlantedKey() { return "ZX_PLANTED_STORED_KEY"; }
}  // namespace zolvex
CC
cat >> "$work/t/src/base/kernel/base64_test.cc" <<'CC'
TEST(PlantedEnv, Literal) { EXPECT_EQ(::getenv("ZOLVEX_DATA_DIR"), nullptr); }
CC
sed -i 's|^ENV_NAME_LOOKALIKES: set\[tuple\[str, str\]\] = set()|ENV_NAME_LOOKALIKES = {("src/base/kernel/clock.cc", \x27"ZX_PLANTED_STORED_KEY"\x27)}|' \
  "$work/t/scripts/check-deps"
expect_accepted "texts, system variables, tests and listed lookalikes"
sed -i 's|ZX_PLANTED_STORED_KEY|ZX_PLANTED_OTHER_KEY|' "$work/t/src/base/kernel/clock.cc"
expect_refused "ENV_NAME_LOOKALIKES lists \"ZX_PLANTED_STORED_KEY\" in src/base/kernel/clock.cc"
expect_refused "names the environment variable ZX_PLANTED_OTHER_KEY in a literal"
echo ok
