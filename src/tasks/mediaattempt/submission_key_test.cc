#include "tasks/mediaattempt/submission_key.h"

#include <gtest/gtest.h>

#include "providers/generation/managed/managed_envelope.h"
#include "providers/generation/transport/http.h"

namespace zolvex::mediaattempt {
namespace {

TEST(SubmissionKeyTest, IsTheNameBasedUuidOfTaskAndAttempt) {
  // uuid5(NAMESPACE_OID, "T:A") as any RFC 4122 implementation gives it.
  EXPECT_EQ(SubmissionKey("T", "A"), "f4c0700a-3bb2-529d-a22d-4a115d6d540d");
  EXPECT_EQ(SubmissionKey("T", "A"), SubmissionKey("T", "A"));
  EXPECT_NE(SubmissionKey("T", "A"), SubmissionKey("T", "B"));
  // The managed media reference of the same attempt is the same value, so
  // both sides of a managed submission agree without storing it.
  EXPECT_EQ(SubmissionKey("task-1", "ATTEMPT-7"),
            generation::ManagedEnvelopeReference("task-1", "ATTEMPT-7"));
}

TEST(SubmissionKeyTest, TheAttemptCarriesItsKeyToTheRequestBuilders) {
  model::RouteAttempt attempt;
  attempt.id = "A";
  attempt.task_id = "T";
  Context ctx = WithAttempt(Context::Background(), attempt);
  EXPECT_EQ(AttemptFromContext(ctx), "A");
  EXPECT_EQ(SubmissionKeyFromContext(ctx), "f4c0700a-3bb2-529d-a22d-4a115d6d540d");
  EXPECT_EQ(generation::SubmissionKeyFromContext(ctx), SubmissionKeyFromContext(ctx));

  Context none = WithAttempt(Context::Background(), model::RouteAttempt{});
  EXPECT_EQ(AttemptFromContext(none), "");
  EXPECT_EQ(SubmissionKeyFromContext(none), "");
}

}  // namespace
}  // namespace zolvex::mediaattempt
