/*
 * Tests the workspace diagnostics through a service built by the shared fixture: secrets stay out
 * of exported bundles, threads share one bundle service and one recorder, and a recorder that
 * failed or was closed answers as promised. Bundles are checked by unpacking the exported archive
 * and searching its text. The failure reason rules are tested on their own, without a workspace.
 */
#include "app/app/workspace_diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "base/localcrypto/local_crypto.h"

namespace zolvex::app {
namespace {

// Every entry of an archive, decompressed and joined.
std::string AllEntries(const std::string& zip) {
  std::string out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    char buf[65536];
    // The read gives 0 at the end of an entry and a negative value on an error, and both end the
    // inner loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, n);
    // The separator keeps the end of one entry and the start of the next from forming a match that
    // neither contains.
    out += "\n--\n";
  }
  archive_read_free(a);
  return out;
}

class DiagnosticsGlueTest : public testsupport::AppServiceTest {};

TEST_F(DiagnosticsGlueTest, WorkspaceSecretsNeverReachABundle) {
  // The quote inside the value makes JSON escape it, so the bundle could hold the secret in a form
  // that differs from this literal.
  const std::string canary = "sk-glue\"Kq8Rt2Wz5Yb7Nm4Pd";
  auto svc = Make();
  auto sealed = localcrypto::Encrypt(dir_.path(), canary);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // Sealed with the test folder's key and opened with the service's data folder, which shows that
  // both use the same key.
  auto opened = localcrypto::Decrypt(svc->DataDir(), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, canary);
  model::ModelChannel ch;
  ch.id = "sys-1";
  ch.scope = model::kChannelScopeSystem;
  ch.enabled = true;
  ch.name = "relay";
  ch.api_key = *sealed;
  ch.created_at = ch.updated_at = clock_.Now();
  ASSERT_TRUE(repository::Create(repo_, ch));
  const std::string other = "cfg-Secret-9f8e7d6c5b4a";
  ASSERT_TRUE(SaveLocalModelConfig(
      R"({"textModel":"gpt","channels":[{"id":"c1","name":"main","baseUrl":"https://api.example/v1",)"
      R"("apiKey":")" +
      other + R"(","models":["gpt"]}]})"));
  auto secrets = WorkspaceSecretValues(repo_, dir_.path());
  ASSERT_TRUE(secrets) << secrets.error().Text();
  std::set<std::string> got(secrets->begin(), secrets->end());
  EXPECT_TRUE(got.contains(canary));
  EXPECT_TRUE(got.contains(other));

  model::Task t;
  t.id = "task-1";
  t.user_id = "u1";
  t.status = "failed";
  t.type = "text";
  // A provider's error text that repeats both keys is the path by which they could enter the
  // bundle.
  t.error = "Incorrect API key provided: " + canary + " and " + other;
  t.input_json = "{}";
  t.created_at = t.updated_at = clock_.Now();
  ASSERT_TRUE(repository::Create(repo_, t));

  auto b = diagnostics().Bundles().Export("u1", {});
  ASSERT_TRUE(b) << b.error().Text();
  std::string all = AllEntries(b->data);
  // Searches for the part after the quote, which reads the same whether or not the text around it
  // was escaped.
  EXPECT_EQ(all.find("Kq8Rt2Wz5Yb7Nm4Pd"), std::string::npos);
  EXPECT_EQ(all.find(other), std::string::npos);
  // Without these two checks an empty bundle would pass the ones above.
  EXPECT_NE(all.find("task-1"), std::string::npos);
  EXPECT_NE(all.find("api.example"), std::string::npos);  // the configuration summary is there
}

TEST_F(DiagnosticsGlueTest, DomainIsBuiltOnceAcrossThreads) {
  auto svc = Make();
  std::vector<diagnostics::Service*> seen(16);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      // Each thread writes its own element, and the jthreads join at the end of the inner block,
      // so seen can be read afterwards without a lock.
      threads.emplace_back([&, i] { seen[i] = &diagnostics().Bundles(); });
    }
  }
  EXPECT_EQ(std::set<diagnostics::Service*>(seen.begin(), seen.end()).size(), 1u);
}

TEST_F(DiagnosticsGlueTest, AFailedRecorderAnswersStoreUnavailable) {
  // Must come before Make: the recorder opens its folder while the workspace is built, and a plain
  // file of that name makes it fail.
  std::ofstream(dir_.path() / "diagnostics") << "a file where the folder belongs";
  auto svc = Make();
  auto snap = diagnostics().TraceSnapshot("u1", clock_.Now() - std::chrono::hours(1), clock_.Now());
  ASSERT_TRUE(snap.error);
  EXPECT_EQ(snap.error->Text(), "diagnostic_store_unavailable");
  EXPECT_EQ(snap.snapshot.coverage.status, "failed");
  EXPECT_EQ(snap.snapshot.coverage.write_errors, 1);
  // The bundle is still collected; only the collector that depends on the trace is marked as
  // failed.
  auto c = diagnostics().Bundles().Collect("u1", {});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->collectors.at("backendEvents").status, "failed");
}

TEST(SupportFailureReasonTest, FirstRuleThatApplies) {
  Error deadline = Error::Wrap("claim", kErrDeadlineExceeded);
  // Wrapped twice, so the cause is found only by looking along the whole chain.
  Error cancelled = Error::Wrap("outer", Error::Wrap("inner", kErrCanceled));
  AppError with_reason = NewAppError(409, "busy");
  with_reason.reason = "conflict_busy";
  AppError without = NewAppError(500, "x");
  without.reason.clear();
  Error plain = Error::New("boom");
  struct Case {
    const Error* err;
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {&deadline, "deadline_exceeded"},
      {&cancelled, "context_cancelled"},
      {&plain, "operation_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(SupportFailureReason(c.err), c.want);
  Error app = Error::Wrap("save", with_reason.ToError());
  EXPECT_EQ(SupportFailureReason(&app), "conflict_busy");
  // An AppError whose reason is empty must not yield an empty word, since "" means that there was
  // no error.
  Error none = without.ToError();
  EXPECT_EQ(SupportFailureReason(&none), "operation_failed");
}

TEST_F(DiagnosticsGlueTest, ALocalWorkspaceKeepsOneSupportTraceForSixteenThreads) {
  auto svc = Make();
  std::vector<supporttrace::Recorder*> seen(16);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] { seen[i] = diagnostics().SupportTrace(); });
    }
  }
  // Checked first, because sixteen null pointers would also make a set of one.
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(std::set<supporttrace::Recorder*>(seen.begin(), seen.end()).size(), 1u);
}

TEST_F(DiagnosticsGlueTest, ClosedDiagnosticsOpenNoSupportTrace) {
  auto svc = Make();
  // Close runs again from the destructor, where the closed flag makes it return at once.
  diagnostics().Close();
  EXPECT_EQ(diagnostics().SupportTrace(), nullptr);
}

}  // namespace
}  // namespace zolvex::app
