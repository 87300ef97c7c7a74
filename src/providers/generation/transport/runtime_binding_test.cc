/*
 * Checks which parts of a bound runtime survive a later binding and which are rebuilt from the
 * shared ports or the new call's metadata. Each test makes a binding from the fixture's Deps,
 * sends a Context through BindTask or Apply, and reads the outcome back with RuntimeFromContext.
 * The fakes do almost no work, so the assertions rest on pointer identity, a name string, a clear
 * counter and the recorded user/task pairs. A binding holds the fixture's clock by pointer and
 * lambdas that capture the fixture, so it must not outlive the test body.
 */
#include "providers/generation/transport/runtime_binding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/fake_clock.h"
#include "providers/generation/transport/provider_request_log.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

class NoStages final : public StagePort {
 public:
  Status SetStage(const Context&, std::string_view) const override { return Ok(); }
};
class NoDelivery final : public DeliveryProgressPort {
 public:
  void ReportDelivery(const DeliveryProgress&) const override {}
  void ClearDelivery() const override {}
};
class CountedReferences final : public ReferenceProgressPort {
 public:
  void ReportReference(const ReferenceProgress&) const override {}
  // The port's method is const, so the counter has to be mutable for the cleanup call to leave a
  // trace.
  void ClearReference() const override { ++cleared; }
  mutable int cleared = 0;
};
class NamedConfig final : public ConfigPort {
 public:
  explicit NamedConfig(std::string who) : who(std::move(who)) {}
  Result<Config> Resolve(const Config& config) const override { return config; }
  Status ApplyCapabilities(const Context&, Input&) const override { return Ok(); }
  Status SyncArkPrivateAssets(const Context&, std::string_view, Input&) const override {
    return Ok();
  }
  // Tells the shared resolution from the admitted one, since Resolve and the other methods behave
  // the same in both.
  std::string who;
};
class NoReceipts final : public ReceiptPort {
 public:
  void Observe(const TransportObservation&) const override {}
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
};

// The unchecked downcast holds because the fixture's Deps puts a NamedConfig in both places a
// config can come from; a test that binds another ConfigPort type must not use this. The raw
// pointer is good only while the context that owns the runtime lives, which for a temporary
// context means until the end of the full expression.
const NamedConfig* ConfigOf(const Context& ctx) {
  return static_cast<const NamedConfig*>(RuntimeFromContext(ctx).first.config.get());
}

// A binding over fake ports whose per-task ports are remembered, so a test
// can tell which were bound.
class RuntimeBindingTest : public ::testing::Test {
 protected:
  RuntimeBinding::Deps Deps() {
    RuntimeBinding::Deps d;
    d.ports.receipts = shared_receipts_;
    d.ports.config = std::make_shared<NamedConfig>("shared");
    d.admitted_config = [this](std::string_view user, std::string_view task) {
      // Records the ids exactly as the binding passes them, so a test can check both the trimming
      // and the number of resolutions.
      admitted_.push_back(std::string(user) + "/" + std::string(task));
      return std::make_shared<NamedConfig>("admitted");
    };
    // A new object per call, unlike the references port below: an equal pointer after a second
    // binding therefore proves that the port was carried over and not made again.
    d.task_stages = [](const model::Task&) { return std::make_shared<NoStages>(); };
    d.task_delivery = [](std::string_view) { return std::make_shared<NoDelivery>(); };
    d.task_references = [this](std::string_view) { return references_; };
    d.download_partial_path = [](std::string_view user, std::string_view task) {
      return "/cache/" + std::string(user) + "-" + std::string(task) + ".part";
    };
    d.clock = &clock_;
    return d;
  }
  // Leaves creation_submission_id unset, so a task is not treated as admitted unless the test sets
  // it.
  static model::Task Task(std::string id) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.project_id = "canvas-1";
    t.type = "zadavu_image";
    return t;
  }

  testing::FakeClock clock_;
  std::shared_ptr<const ReceiptPort> shared_receipts_ = std::make_shared<NoReceipts>();
  std::shared_ptr<CountedReferences> references_ = std::make_shared<CountedReferences>();
  std::vector<std::string> admitted_;
};

TEST_F(RuntimeBindingTest, ATaskRunKeepsItsOwnPortsThroughLaterBindingsAndClearsItsReferences) {
  const RuntimeBinding binding(Deps());
  CallRuntime earlier;
  // A different instance from shared_receipts_, so the check on receipts further down shows that
  // the shared port replaces an earlier bound one, while the endpoints set next are kept.
  earlier.receipts = std::make_shared<NoReceipts>();
  earlier.endpoints.zolvex_video_base_url = "http://127.0.0.1:9/video";
  Context ctx = WithRuntime(Context::Background(), earlier);
  auto [run, cleanup] = binding.BindTask(ctx, Task("t1"));
  const CallRuntime first = RuntimeFromContext(run).first;
  ASSERT_NE(first.stages, nullptr);
  ASSERT_NE(first.delivery, nullptr);
  EXPECT_EQ(first.reference_progress, references_);
  EXPECT_EQ(first.receipts, shared_receipts_);
  EXPECT_EQ(first.call.task_id, "t1");
  EXPECT_EQ(TaskExecutionID(run), "t1");
  ASSERT_TRUE(TaskFromContext(run));
  EXPECT_EQ(TaskFromContext(run)->id, "t1");
  // The task's own analytics travel beside the call.
  ASSERT_TRUE(AnalyticsCallMetaFromContext(run));
  EXPECT_EQ(AnalyticsCallMetaFromContext(run)->task_id, "t1");

  CallMeta meta;
  meta.user_id = "u2";
  meta.task_id = "t2";
  // Replacing the call with u2/t2 swaps the metadata only; stages, delivery, reference progress
  // and endpoints come from the runtime already in the context.
  const CallRuntime again = RuntimeFromContext(binding.Apply(run, true, meta)).first;
  EXPECT_EQ(again.stages, first.stages);
  EXPECT_EQ(again.delivery, first.delivery);
  EXPECT_EQ(again.reference_progress, first.reference_progress);
  EXPECT_EQ(again.endpoints.zolvex_video_base_url, "http://127.0.0.1:9/video");
  EXPECT_EQ(again.receipts, shared_receipts_);
  EXPECT_EQ(again.call.user_id, "u2");
  // The download cache is not carried over but derived from the new call, so the path follows u2
  // and t2 and not the task that was bound first.
  EXPECT_EQ(again.download_cache->PartialPath(), "/cache/u2-t2.part");
  // The workspace's clock paces the provider transport.
  EXPECT_EQ(&ProviderClock(run), &clock_);

  // Neither the binding nor the rebinding may clear the references; that is left to the returned
  // cleanup.
  EXPECT_EQ(references_->cleared, 0);
  cleanup();
  EXPECT_EQ(references_->cleared, 1);
}

TEST_F(RuntimeBindingTest, WithoutReplaceTheCallIsMergedIntoTheBoundOne) {
  const RuntimeBinding binding(Deps());
  CallMeta bound;
  bound.user_id = "u0";
  bound.trace_id = "trace-1";
  bound.channel_id = "c1";
  const Context ctx = WithCallMeta(Context::Background(), bound);
  CallMeta update;
  // The padding checks that the merge itself trims: Apply trims the ids into local copies for its
  // lookups and does not write them back to the call metadata.
  update.user_id = " u1 ";
  update.task_type = "zadavu_image";
  const CallMeta merged = RuntimeFromContext(binding.Apply(ctx, false, update)).first.call;
  EXPECT_EQ(merged.user_id, "u1");
  EXPECT_EQ(merged.task_type, "zadavu_image");
  EXPECT_EQ(merged.trace_id, "trace-1");
  EXPECT_EQ(merged.channel_id, "c1");
  // With replace the bound metadata is dropped whole, so trace-1 does not leak into a call that
  // left its trace empty.
  const CallMeta replaced = RuntimeFromContext(binding.Apply(ctx, true, update)).first.call;
  EXPECT_EQ(replaced.trace_id, "");
}

// A creation run's task resolves its stored channel at its own binding and
// at every binding of the run after it; any other call keeps the shared
// resolution.
TEST_F(RuntimeBindingTest, TheAdmittedChannelOfACreationTaskHoldsForTheWholeRun) {
  const RuntimeBinding binding(Deps());
  model::Task created = Task("t1");
  // A non-blank submission id is what makes BindTask mark the context and ask for the admitted
  // configuration.
  created.creation_submission_id = "sub-1";
  auto [run, cleanup] = binding.BindTask(Context::Background(), created);
  ASSERT_NE(ConfigOf(run), nullptr);
  EXPECT_EQ(ConfigOf(run)->who, "admitted");
  CallMeta meta;
  meta.user_id = " u1 ";
  meta.task_id = "t1";
  EXPECT_EQ(ConfigOf(binding.Apply(run, false, meta))->who, "admitted");
  // Two entries, one per resolution: BindTask asks once itself, because its inner Apply runs
  // before the mark is set, and the later Apply asks again because it finds the mark. The second
  // pair reads u1/t1 although the metadata held a padded user id.
  EXPECT_EQ(admitted_, (std::vector<std::string>{"u1/t1", "u1/t1"}));

  model::Task plain = Task("t2");
  // Blank after trimming, so it counts as no submission at all and the shared configuration stays.
  plain.creation_submission_id = "  ";
  EXPECT_EQ(ConfigOf(binding.BindTask(Context::Background(), plain).first)->who, "shared");
  // The same user and task as the admitted run, but on a context without the mark: the ids alone
  // do not select the admitted configuration.
  EXPECT_EQ(ConfigOf(binding.Apply(Context::Background(), true, meta))->who, "shared");
  cleanup();
}

TEST_F(RuntimeBindingTest, OnlyACallOfAUserAndATaskKeepsAPartialDownload) {
  const RuntimeBinding binding(Deps());
  struct Case {
    const char* user;
    // A task of one space trims to empty, so it is refused just like the empty user in the last
    // case.
    const char* task;
    bool cached;
  } cases[] = {{"u1", "t1", true}, {"u1", " ", false}, {"", "t1", false}};
  for (const Case& c : cases) {
    CallMeta meta;
    meta.user_id = c.user;
    meta.task_id = c.task;
    const CallRuntime rt =
        RuntimeFromContext(binding.Apply(Context::Background(), true, meta)).first;
    EXPECT_EQ(rt.download_cache != nullptr, c.cached) << c.user << "/" << c.task;
  }
  RuntimeBinding::Deps without = Deps();
  // An empty function is a valid setting, and even a call with both ids then gets no cache.
  without.download_partial_path = nullptr;
  CallMeta meta;
  meta.user_id = "u1";
  meta.task_id = "t1";
  EXPECT_EQ(RuntimeFromContext(
                RuntimeBinding(std::move(without)).Apply(Context::Background(), true, meta))
                .first.download_cache,
            nullptr);
}

}  // namespace
}  // namespace zolvex::generation
