#include "store/repository/tasks/provider_cancellation.h"

#include "store/repository/tasks/task_test_fixture.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::Task;

constexpr Duration kCancellationLease = 60s;

class ProviderCancellationTest : public TaskStoreTest {};

TEST_F(ProviderCancellationTest, OnlyTheFirstRequestOfACancelledTaskIsClaimed) {
  Put(NewTask("t", model::kTaskStatusCancelled));
  const TimePoint at = clock_.Now();
  ASSERT_TRUE(ClaimTaskProviderCancellation(repo_, "u1", "t", at));
  Task t = Load("t");
  EXPECT_EQ(t.provider_cancel_status, "requested");
  EXPECT_EQ(t.provider_cancel_attempts, 1);
  EXPECT_EQ(t.provider_cancel_requested_at, at);
  EXPECT_EQ(t.provider_cancel_next_check_at, at + 15s);

  auto again = ClaimTaskProviderCancellation(repo_, "u1", "t", at + 1s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrTaskProviderCancellationClaimed));
  EXPECT_EQ(again.error().Text(), "task provider cancellation is already claimed");
  EXPECT_EQ(Load("t").provider_cancel_attempts, 1);

  for (std::string_view s : {model::kTaskStatusRunning, model::kTaskStatusFailed}) {
    Put(NewTask(std::string(s), s));
    EXPECT_TRUE(ClaimTaskProviderCancellation(repo_, "u1", std::string(s), at)
                    .error()
                    .Is(kErrTaskProviderCancellationClaimed));
  }
  Put(NewTask("foreign", model::kTaskStatusCancelled, 0s, "u2"));
  EXPECT_TRUE(ClaimTaskProviderCancellation(repo_, "u1", "foreign", at)
                  .error()
                  .Is(kErrTaskProviderCancellationClaimed));
}

TEST_F(ProviderCancellationTest, LoopClaimsDueRowsEarliestRequestFirst) {
  Put(NewTask("late", model::kTaskStatusCancelled));
  Put(NewTask("early", model::kTaskStatusCancelled));
  ASSERT_TRUE(ClaimTaskProviderCancellation(repo_, "u1", "late", clock_.Now()));
  ASSERT_TRUE(ClaimTaskProviderCancellation(repo_, "u1", "early", clock_.Now() - 1s));

  clock_.Advance(14s - 1ms);  // "early" is due at +14 s, "late" at +15 s
  EXPECT_FALSE(ClaimNextTaskProviderCancellation(repo_, "provider-cancel:a", kCancellationLease)
                   .value()
                   .has_value());
  clock_.Advance(1s + 1ms);
  auto first = ClaimNextTaskProviderCancellation(repo_, "provider-cancel:a", kCancellationLease);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->id, "early");
  EXPECT_EQ((*first)->provider_cancel_attempts, 2);
  EXPECT_EQ((*first)->lease_owner, "provider-cancel:a");
  EXPECT_EQ((*first)->lease_expires_at, clock_.Now() + kCancellationLease);

  auto second = ClaimNextTaskProviderCancellation(repo_, "provider-cancel:b", kCancellationLease);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->id, "late");
  // Both are leased now.
  EXPECT_FALSE(ClaimNextTaskProviderCancellation(repo_, "provider-cancel:c", kCancellationLease)
                   .value()
                   .has_value());
  // A loop that stopped mid-try leaves a lease that runs out.
  clock_.Advance(kCancellationLease);
  auto retaken = ClaimNextTaskProviderCancellation(repo_, "provider-cancel:c", kCancellationLease);
  ASSERT_TRUE(retaken && retaken->has_value());
  EXPECT_EQ((*retaken)->id, "early");
  EXPECT_EQ((*retaken)->provider_cancel_attempts, 3);
}

TEST_F(ProviderCancellationTest, UpdateMovesTheStatusAndEndsTheLease) {
  Put(NewTask("t", model::kTaskStatusCancelled));
  ASSERT_TRUE(ClaimTaskProviderCancellation(repo_, "u1", "t", clock_.Now() - 15s));
  ASSERT_TRUE(ClaimNextTaskProviderCancellation(repo_, "provider-cancel:a", kCancellationLease)
                  .value()
                  .has_value());

  // Try again later: no cancelled time given keeps the stored one.
  Exec("UPDATE tasks SET provider_cancelled_at = '2026-01-01 00:00:00+00:00'");
  ASSERT_TRUE(UpdateTaskProviderCancellation(repo_, "t", "requested", "requested", "status 500",
                                             clock_.Now() + 30s, std::nullopt));
  Task t = Load("t");
  EXPECT_EQ(t.provider_cancel_error, "status 500");
  EXPECT_EQ(t.provider_cancel_next_check_at, clock_.Now() + 30s);
  EXPECT_EQ(t.lease_owner, "");
  EXPECT_FALSE(t.lease_expires_at.has_value());
  ASSERT_TRUE(t.provider_cancelled_at.has_value());

  // Without a next check time the row is due at once.
  ASSERT_TRUE(UpdateTaskProviderCancellation(repo_, "t", "requested", "requested", "", std::nullopt,
                                             std::nullopt));
  EXPECT_FALSE(Load("t").provider_cancel_next_check_at.has_value());
  ASSERT_TRUE(ClaimNextTaskProviderCancellation(repo_, "provider-cancel:b", kCancellationLease)
                  .value()
                  .has_value());

  const TimePoint confirmed = clock_.Now() + 1s;
  ASSERT_TRUE(UpdateTaskProviderCancellation(repo_, "t", "requested", "confirmed", "", std::nullopt,
                                             confirmed));
  t = Load("t");
  EXPECT_EQ(t.provider_cancel_status, "confirmed");
  EXPECT_EQ(t.provider_cancelled_at, confirmed);
  EXPECT_EQ(t.lease_owner, "");
  // Final: neither moved again nor claimed.
  EXPECT_TRUE(UpdateTaskProviderCancellation(repo_, "t", "requested", "uncertain", "x",
                                             std::nullopt, std::nullopt)
                  .error()
                  .Is(kErrTaskProviderCancellationClaimed));
  EXPECT_FALSE(ClaimNextTaskProviderCancellation(repo_, "provider-cancel:c", kCancellationLease)
                   .value()
                   .has_value());
}

}  // namespace
}  // namespace zolvex::repository
