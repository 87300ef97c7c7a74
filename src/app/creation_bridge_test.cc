// The creation bridges through the application service: the command a
// request becomes, the storage mutex rule of each entry point, and a
// refused second lock on the thread that holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "app/creation_request.h"
#include "app/service.h"
#include "app/service_test_support.h"
#include "creation/service.h"
#include "kernel/app_error.h"

namespace zolvex::app {
namespace {

using std::chrono::milliseconds;

class CreationBridgeTest : public testsupport::AppServiceTest {};

// Checks the conversion alone, without a service: the ids inside the request land in the command's
// task, and the way back restores them.
TEST_F(CreationBridgeTest, RequestBecomesTheCommandWithItsCorrelationIds) {
  CreationRequest r;
  r.owner = "tab-1";
  r.execution_epoch = 3;
  r.item_key = "item";
  r.request.project_id = "z1";
  r.request.model = "img-1";
  r.request.input = generation::JsonMap(boost::json::object{{"nodeId", "n2"}});
  r.request.trace_id = "trace-1";
  r.request.request_id = "req-1";
  r.submission_ids = {"s1", "s2"};
  r.expected_snapshot_hash = "h";
  r.document = R"({"nodes":[]})";
  creation::Command c = ToCreationCommand(r);
  EXPECT_EQ(c.owner, "tab-1");
  EXPECT_EQ(c.execution_epoch, 3);
  EXPECT_EQ(c.task.trace_id, "trace-1");
  EXPECT_EQ(c.task.request_id, "req-1");
  // The conversion leaves both of these unset for a plain request.
  EXPECT_FALSE(c.task.prepare_only);
  EXPECT_TRUE(c.task.admission_id.empty());
  ASSERT_TRUE(c.task.input);
  EXPECT_EQ((*c.task.input)["nodeId"], boost::json::value("n2"));
  EXPECT_EQ(c.submission_ids.size(), 2u);
  EXPECT_EQ(c.document, r.document);
  CreationRequest back = CreationRequestFromCommand(c);
  EXPECT_EQ(back.request.trace_id, "trace-1");
  EXPECT_EQ(back.item_key, "item");
}

TEST_F(CreationBridgeTest, RunsAreCreatedAndListedThroughTheBridges) {
  auto svc = Make(WithoutDispatcher);
  CreationRequest r;
  r.client_key = "job-1";
  r.state = boost::json::object{{"step", 1}};
  auto created = svc->CreateCreationRun("u1", r);
  ASSERT_TRUE(created) << created.error().Text();
  auto creation = svc->Creation();
  ASSERT_TRUE(creation) << creation.error().Text();
  auto listed = creation->List("u1");
  ASSERT_TRUE(listed);
  // The answer is JSON text with the id under run.id. Copying into a std::string matters, since
  // the parsed value dies at the end of this statement.
  const std::string id(
      boost::json::parse(*created).as_object()["run"].as_object()["id"].as_string());
  EXPECT_NE(listed->find(id), std::string::npos);
  // A repeat with the same key and state answers the same run.
  auto again = svc->CreateCreationRun("u1", r);
  ASSERT_TRUE(again);
  // Comparing the whole text shows that the repeat returned the first run instead of creating
  // another.
  EXPECT_EQ(*again, *created);
}

TEST_F(CreationBridgeTest, PreparesWaitForTheStorageMutexApprovalsDoNot) {
  auto svc = Make(WithoutDispatcher);
  std::atomic<bool> prepared{false};
  // Held by the test thread, so the prepare must run on another one: on this thread it would be
  // refused at once instead of waiting.
  std::unique_lock held(svc->StorageMutex());
  std::thread prepare([&] {
    (void)svc->PrepareCreationSubmission("u1", "no-run", CreationRequest{});
    prepared = true;
  });
  // An approval on another thread finishes while the mutex is held.
  std::atomic<bool> approved{false};
  std::thread approve([&] {
    (void)svc->ApproveCreationSubmissions("u1", "no-run", CreationRequest{});
    approved = true;
  });
  EXPECT_TRUE(testsupport::Eventually([&] { return approved.load(); }));
  approve.join();
  // Gives the prepare time to run; had it not needed the mutex, it would be expected to finish
  // within this pause.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(prepared.load());
  // The unlock has to come before the join, because the prepare cannot end while the mutex is held
  // and joining first would hang.
  held.unlock();
  prepare.join();
  EXPECT_TRUE(prepared.load());
}

TEST_F(CreationBridgeTest, SecondStorageLockOnTheSameThreadIsAnError) {
  auto svc = Make(WithoutDispatcher);
  std::lock_guard held(svc->StorageMutex());
  // The unary plus turns each lambda into a plain function pointer, giving both the one type that
  // a braced list needs.
  for (auto call : {+[](Service& s) { return s.PrepareCreationSubmission("u1", "r", {}).error(); },
                    +[](Service& s) { return s.CommitCreationZadavu("u1", "r", {}).error(); }}) {
    Error e = call(*svc);
    const AppError* app = FindAppError(e);
    ASSERT_NE(app, nullptr) << e.Text();
    // The call returns an error instead of blocking on its own thread's lock. No run "r" was
    // created, so the lock refusal is also reported ahead of any complaint about the run.
    EXPECT_EQ(app->status, 500);
    EXPECT_EQ(app->message, "存储锁已由当前线程持有，不能再次获取");
  }
  // The dispatch of a locked command refuses the same way.
  auto save = svc->ChangeCreationRun("u1", "r", "save", CreationRequest{});
  ASSERT_FALSE(save);
  EXPECT_EQ(FindAppError(save.error())->message, "存储锁已由当前线程持有，不能再次获取");
}

}  // namespace
}  // namespace zolvex::app
