/*
 * Checks key parsing, per-task lookup, port replacement and text batching through the public
 * methods. The registry and stream tests run on a fake clock, so the flush delay passes only when
 * a test advances it. A timed flush happens on the publisher's own thread, so the test waits for
 * that thread to sleep, advances the clock and then polls for the write; flushes from a full
 * buffer or Close happen on the test's thread and can be checked at once.
 */
#include "tasks/task/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryOutputIndexTest, ReadsTheNumberAfterTheLastColon) {
  struct Case {
    std::string key;
    int want;
  } cases[] = {{"t1:0", 0}, {"t1:3", 3},  {"a:b:12", 12}, {"t1", 0},
               {"t1:x", 0}, {"t1:2x", 0}, {"t1:", 0}};
  for (const Case& c : cases) EXPECT_EQ(DeliveryOutputIndex(c.key), c.want) << c.key;
}

TEST(DeliveryProgressRegistryTest, ForTaskTakesOnlyThatTasksEntriesInIndexOrder) {
  testing::FakeClock clock;
  DeliveryProgressRegistry registry(&clock);
  // Recorded out of index order and next to a task whose id starts with the same characters, so
  // both the sort and the prefix match are put to work.
  registry.Record("t1:2", {.output_index = 2, .downloaded_bytes = 20});
  registry.Record("t1:0", {.output_index = 0, .downloaded_bytes = 5, .total_bytes = 10});
  registry.Record("t10:0", {.output_index = 0, .downloaded_bytes = 99});

  // The spaces check that the id is trimmed before the key prefix is built.
  auto got = registry.ForTask(" t1 ");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->outputs.size(), 2u);
  EXPECT_EQ(got->outputs[0].output_index, 0);
  EXPECT_EQ(got->outputs[0].downloaded_bytes, 5);
  EXPECT_EQ(got->outputs[1].output_index, 2);
  // The registry stamps the time, whatever the reporter put there.
  EXPECT_EQ(got->outputs[0].updated_at,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
                .count());

  registry.Clear("t1:0");
  registry.Clear("t1:2");
  EXPECT_FALSE(registry.ForTask("t1"));
  ASSERT_TRUE(registry.ForTask("t10"));
}

TEST(ReferenceProgressMapTest, AnEarlierRunsCleanupKeepsTheNewerPort) {
  ReferenceProgressMap map;
  auto first = map.NewPort("t1");
  first->ReportReference({.label = "参考素材", .state = "transferring", .sent_bytes = 3});
  ASSERT_TRUE(map.ForTask("t1"));
  EXPECT_EQ(map.ForTask("t1")->phase, "transferring");
  EXPECT_EQ(map.ForTask("t1")->loaded_bytes, 3);

  // Replaces the first port in the map, though the first run still holds its own and can clear it
  // later.
  auto second = map.NewPort("t1");
  second->ReportReference({.label = "参考素材", .state = "preparing"});
  first->ClearReference();
  ASSERT_TRUE(map.ForTask("t1"));
  EXPECT_EQ(map.ForTask("t1")->phase, "preparing");

  second->ClearReference();
  EXPECT_FALSE(map.ForTask("t1"));
  // A report after the cleanup does not bring the progress back.
  second->ReportReference({.label = "参考素材", .state = "processing"});
  EXPECT_FALSE(second->Value());
  EXPECT_FALSE(map.ForTask("t1"));
}

class TextStreamTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, which outlives the stream because each test keeps its
  // stream as a local.
  TextStreamOptions Options() {
    TextStreamOptions o;
    o.user_id = "u1";
    o.task_id = "t1";
    o.append = [this](std::string_view user, std::string_view task,
                      std::string_view text) -> Status {
      std::lock_guard lock(mu_);
      EXPECT_EQ(user, "u1");
      EXPECT_EQ(task, "t1");
      // Noted before the failure check, so a failed write still counts as one attempt.
      writes_.emplace_back(text);
      if (fail_) return Fail("disk gone");
      return Ok();
    };
    o.log_warn = [this](std::string_view, std::string_view, std::string_view message,
                        std::string_view error) {
      std::lock_guard lock(mu_);
      warnings_.push_back(std::string(message) + "|" + std::string(error));
    };
    o.clock = &clock_;
    return o;
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Polls in real time, up to 10000 rounds of 1 ms, because the write comes from another thread
  // that the fake clock wakes but does not wait for.
  bool WaitForWrites(size_t n) {
    for (int i = 0; i < 10000; ++i) {
      if (Writes().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  testing::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> writes_;
  std::vector<std::string> warnings_;
  bool fail_ = false;
};

TEST_F(TextStreamTest, DeltasAreWrittenOnceTheDelayAfterTheFirstHasPassed) {
  TextStreamPublisher stream(Options());
  stream.Publish("Hel");
  // With the timer known to be asleep, the empty check after 499 ms tests a running wait and not a
  // thread that has yet to start.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stream.Publish("lo");
  // 499 ms and then 1 ms make exactly the 500 ms delay counted from "Hel"; "lo" does not move the
  // due time and lands in the same write.
  clock_.Advance(499ms);
  EXPECT_TRUE(Writes().empty());
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitForWrites(1));
  EXPECT_EQ(Writes(), (std::vector<std::string>{"Hello"}));

  // The next delta starts a new wait.
  stream.Publish(" world");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(500ms);
  ASSERT_TRUE(WaitForWrites(2));
  stream.Close();
  EXPECT_EQ(Writes(), (std::vector<std::string>{"Hello", " world"}));
}

TEST_F(TextStreamTest, AFullBufferIsWrittenAtOnceAndCloseWritesTheRest) {
  TextStreamPublisher stream(Options());
  stream.Publish("a");
  // 1 + 2047 bytes reach the limit of 2048 exactly, so this call writes before it returns and no
  // waiting is needed.
  stream.Publish(std::string(kTextStreamFlushBytes - 1, 'b'));
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].size(), kTextStreamFlushBytes);
  stream.Publish("tail");
  stream.Close();
  stream.Publish("late");
  EXPECT_EQ(Writes().size(), 2u);
  EXPECT_EQ(Writes()[1], "tail");
  // The timer of the full flush found nothing left to write.
  clock_.Advance(1s);
  EXPECT_EQ(Writes().size(), 2u);
}

TEST_F(TextStreamTest, AFailedWriteTurnsPersistenceOffWithOneWarning) {
  fail_ = true;
  TextStreamPublisher stream(Options());
  // A full buffer forces the write inside Publish; it fails, and from then on "more" and the Close
  // find persistence off, which leaves one write and one warning.
  stream.Publish(std::string(kTextStreamFlushBytes, 'x'));
  stream.Publish("more");
  stream.Close();
  EXPECT_EQ(Writes().size(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(warnings_, (std::vector<std::string>{"文本流持久化已降级|disk gone"}));
}

}  // namespace
}  // namespace zolvex::task
