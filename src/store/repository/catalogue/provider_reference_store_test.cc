/*
 * Tests the two reference counts against seeded rows and the name extraction on plain strings.
 * Task ids describe the case they stand for, and tasks that must not count carry the provider
 * "lost" or "blank-log", so a wrongly counted one appears as an extra key in the map comparison.
 */
#include "store/repository/catalogue/provider_reference_store.h"

#include "store/model/task_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using Counts = std::map<std::string, int64_t>;

class ProviderReferenceStoreTest : public StoreTest {
 protected:
  // The model key repeats the id, which keeps the rows distinct within the one channel they share.
  void AddChannelModel(std::string id, std::string protocol, bool deleted = false) {
    model::ChannelModel cm;
    cm.id = std::move(id);
    cm.channel_id = "ch";
    cm.model_key = cm.id;
    cm.protocol = std::move(protocol);
    if (deleted) cm.deleted_at = clock_.Now();
    ASSERT_TRUE(Create(repo_, cm));
  }
  // The defaults describe a task with neither a provider request nor a cancellation on record.
  void AddTask(std::string id, std::string_view status, std::string provider, std::string input,
               std::string request_id = "", std::string cancel = "") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.status = std::string(status);
    t.provider = std::move(provider);
    t.input_json = std::move(input);
    t.provider_request_id = std::move(request_id);
    t.provider_cancel_status = std::move(cancel);
    ASSERT_TRUE(Create(repo_, t));
  }
  // The protocol is pasted in unescaped, so it must not contain quotes or backslashes.
  static std::string Input(std::string_view protocol) {
    return std::string(R"({"config":{"interfaceType":")") + std::string(protocol) + "\"}}";
  }
};

TEST_F(ProviderReferenceStoreTest, ChannelModelsCountByProtocol) {
  AddChannelModel("a", "openai");
  AddChannelModel("b", "openai");
  AddChannelModel("c", "Gemini");
  AddChannelModel("d", "");
  AddChannelModel("e", "openai", true);
  auto counts = ChannelModelProtocolReferences(repo_);
  ASSERT_TRUE(counts) << counts.error().Text();
  // "openai" counts 2, not 3, because the deleted row is left out; the blank protocol has no
  // entry, and "Gemini" keeps its capital.
  EXPECT_EQ(*counts, (Counts{{"Gemini", 1}, {"openai", 2}}));
}

TEST_F(ProviderReferenceStoreTest, OpenTasksCountUnderProviderAndDeclaredProtocol) {
  using namespace model;
  // Provider and input name the same protocol once the spaces are trimmed, so this task adds 1 to
  // "kling", not 2.
  AddTask("same", kTaskStatusQueued, " kling ", Input("kling"));
  AddTask("differs", kTaskStatusRunning, "relay", Input("kling"));
  AddTask("no-provider", kTaskStatusRunning, "", Input("vidu"));
  // Input that cannot be parsed costs the task only its declared protocol; the provider still
  // counts.
  AddTask("not-json", kTaskStatusQueued, "relay", "{not json");
  AddTask("failed-unsent", kTaskStatusFailed, "lost", Input("lost"));
  AddTask("failed-sent", kTaskStatusFailed, "sent", "", "req-1");
  // Has no request id of its own and counts only through the call log created below.
  AddTask("failed-logged", kTaskStatusFailed, "logged", "");
  AddTask("failed-log-blank", kTaskStatusFailed, "blank-log", "");
  AddTask("cancel-pending", kTaskStatusCancelled, "cancelling", "", "req-2", "requested");
  AddTask("cancel-no-id", kTaskStatusCancelled, "lost", "", "", "requested");
  AddTask("cancel-done", kTaskStatusCancelled, "lost", "", "req-3", "");
  AddTask("succeeded", kTaskStatusSucceeded, "lost", Input("lost"), "req-4");
  ApiCallLog log;
  log.id = "log1";
  log.task_id = "failed-logged";
  log.provider_request_id = "req-5";
  ASSERT_TRUE(Create(repo_, log));
  // This log row exists but carries no request id, so having a log is not enough to make a failed
  // task count.
  ApiCallLog blank;
  blank.id = "log2";
  blank.task_id = "failed-log-blank";
  ASSERT_TRUE(Create(repo_, blank));

  auto counts = TaskProviderReferences(repo_);
  ASSERT_TRUE(counts) << counts.error().Text();
  // "kling" comes from "same" and "differs", "relay" from "differs" and "not-json"; the task with
  // both names adds to each.
  EXPECT_EQ(
      *counts,
      (Counts{
          {"kling", 2}, {"relay", 2}, {"vidu", 1}, {"sent", 1}, {"logged", 1}, {"cancelling", 1}}));
}

TEST(TaskProtocolsTest, NamesOfOneTask) {
  struct Case {
    const char* provider;
    std::string input;
    std::vector<std::string> names;
  };
  // Besides equal, differing and blank names, the cases cover input that is not JSON, a config
  // that is not an object and an interfaceType that is not a string.
  const Case cases[] = {
      {"kling", R"({"config":{"interfaceType":"kling"}})", {"kling"}},
      {"relay", R"({"config":{"interfaceType":" kling "}})", {"relay", "kling"}},
      {"  ", R"({"config":{"interfaceType":"vidu"}})", {"vidu"}},
      {"relay", "not json", {"relay"}},
      {"relay", R"({"config":"kling"})", {"relay"}},
      {"relay", R"({"config":{"interfaceType":7}})", {"relay"}},
      {"", "   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(TaskProtocols(c.provider, c.input), c.names);
  }
  // The spaces survive here; trimming is left to TaskProtocols.
  EXPECT_EQ(InputProtocol(R"({"config":{"interfaceType":" x "}})"), " x ");
}

}  // namespace
}  // namespace zolvex::repository
