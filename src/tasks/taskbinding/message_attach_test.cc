/*
 * Runs AttachMessage against in-memory ports and checks what reaches the message port, which
 * refusal a broken precondition gives and how often a failed write is repeated. The fixture holds
 * a task, output, resource and asset that agree with one another, and its port lambdas read those
 * members when called, so a test changes a member first and calls afterwards. The write port
 * counts its calls and keeps its last input, which separates a refusal made before the write from
 * one the write itself answered.
 */
#include "tasks/taskbinding/message_attach.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace zolvex::taskbinding {
namespace {

// The comparable part of an AppError, so that one EXPECT_EQ covers status, reason and user-facing
// message together.
struct AttachRefusal {
  int status = 0;
  std::string reason;
  std::string message;
  bool operator==(const AttachRefusal&) const = default;
};
// gtest prints a mismatch through this operator; without it a failed comparison would show raw
// bytes.
std::ostream& operator<<(std::ostream& os, const AttachRefusal& r) {
  return os << r.status << " " << r.reason << " " << r.message;
}
// An error with no AppError in its chain becomes status 0 with an empty reason, which equals no
// expected refusal below, and its text still shows in the failure output.
AttachRefusal AttachRefusalOf(const Error& e) {
  const AppError* a = FindAppError(e);
  return a ? AttachRefusal{a->status, a->reason, a->message} : AttachRefusal{0, "", e.Text()};
}

// One delivered video task of u1 started from message m1 of conversation cv1.
class AttachFixture {
 public:
  // The lambdas capture this, so the ports of a copied fixture would go on reading and writing the
  // original. Resource r1 is named by the output, the resource and the asset payload; changing
  // just one of them breaks the agreement.
  AttachFixture() {
    task.id = "t1";
    task.user_id = "u1";
    task.type = "video";
    task.status = "succeeded";
    task.input_json = R"({"metadata":{"conversationId":"cv1","messageId":"m1"}})";
    output.output_index = 0;
    output.media_type = "video";
    output.materialized_asset_id = "a1";
    output.resource_id = "r1";
    resource.id = "r1";
    resource.user_id = "u1";
    resource.status = "ready";
    asset.id = "a1";
    asset.user_id = "u1";
    asset.payload_json = R"({"data":{"storageKey":"resource:r1"}})";
    ports.reads.task = [this](std::string_view, std::string_view id) {
      return Result<std::optional<model::Task>>(id == task.id ? std::optional(task) : std::nullopt);
    };
    ports.reads.generation_outputs = [this](std::string_view) {
      return Result<std::vector<task::CanonicalOutput>>(std::vector{output});
    };
    // The ids asked for are ignored here and in owned_asset, so a wrong owner or id set by a test
    // reaches AttachMessage's own checks instead of being filtered by the port.
    ports.reads.owned_ready_resource = [this](std::string_view, std::string_view) {
      return Result<std::optional<model::Resource>>(resource);
    };
    ports.reads.owned_asset = [this](std::string_view, std::string_view) {
      return Result<std::optional<model::Asset>>(asset);
    };
    ports.attach_message_result = [this](std::string_view,
                                         const MessageAttachInput& in) -> Result<ConversationView> {
      // Counted before the error is returned, so failed attempts are included.
      ++calls;
      written = in;
      if (write_error) return Fail(*write_error);
      return ConversationView{in.conversation_id, 5, false, "{}"};
    };
  }

  model::Task task;
  task::CanonicalOutput output;
  model::Resource resource;
  model::Asset asset;
  MessagePorts ports;
  int calls = 0;
  MessageAttachInput written;
  std::optional<Error> write_error;
};

TEST(MessageAttach, ADeliveredVideoIsWrittenByItsFileAddress) {
  AttachFixture f;
  // The padded conversation id must arrive trimmed as "cv1", and the empty key must come back as
  // the canonical one.
  auto r = AttachMessage(&f.ports, "u1", " cv1 ", "m1", "t1", 0, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->effect_key, "attach-message:t1:m1:0");
  EXPECT_EQ(r->revision, 5);
  EXPECT_EQ(f.written.result_urls, std::vector<std::string>{"/api/resources/r1/file"});
  EXPECT_EQ(f.written.content, "视频已生成");
  EXPECT_EQ(f.written.status, "done");
  EXPECT_EQ(f.written.conversation_id, "cv1");

  // A text task takes its content from result_json with the outer blanks removed, and writes no
  // address even though the fixture still offers a delivered output. Passing the canonical key
  // explicitly is accepted like an empty one.
  AttachFixture text;
  text.task.type = "text";
  text.task.result_json = R"({"text":"  第一场  "})";
  auto t = AttachMessage(&text.ports, "u1", "cv1", "m1", "t1", 0, "attach-message:t1:m1:0");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(text.written.content, "第一场");
  EXPECT_TRUE(text.written.result_urls.empty());
}

TEST(MessageAttach, RefusalsNameTheirReason) {
  struct Case {
    const char* name;
    std::function<void(AttachFixture&)> change;
    std::string message = "m1";
    int64_t index = 0;
    std::string key;
    AttachRefusal want;
  };
  const std::vector<Case> cases = {
      {"another conversation",
       [](AttachFixture& f) {
         f.task.input_json = R"({"metadata":{"conversationId":"cv2","messageId":"m1"}})";
       },
       "m1",
       0,
       "",
       {409, "conversation_mismatch", "只能绑定到任务原先指定的对话"}},
      {"another message",
       [](AttachFixture&) {},
       "m2",
       0,
       "",
       {409, "message_mismatch", "只能绑定到任务原先指定的消息"}},
      {"another output's key",
       [](AttachFixture&) {},
       "m1",
       0,
       "attach-message:t1:m1:1",
       {400, "effect_identity_mismatch", "操作身份必须是 attach-message:任务:消息:输出序号"}},
      {"not succeeded",
       [](AttachFixture& f) { f.task.status = "running"; },
       "m1",
       0,
       "",
       {412, "task_not_succeeded", "只有成功的任务才能绑定到消息"}},
      {"undelivered",
       [](AttachFixture& f) { f.output.output_index = 3; },
       "m1",
       0,
       "",
       {412, "output_not_ready", "任务产物尚未交付，不能绑定到消息"}},
      {"text past index 0",
       [](AttachFixture& f) { f.task.type = "zadavu_text"; },
       "m1",
       1,
       "",
       {400, "invalid_params", "文本任务只能绑定 outputIndex 0"}},
  };
  for (const Case& c : cases) {
    AttachFixture f;
    c.change(f);
    auto r = AttachMessage(&f.ports, "u1", "cv1", c.message, "t1", c.index, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(AttachRefusalOf(r.error()), c.want) << c.name;
    // Zero calls proves that the refusal was decided before the message port was reached.
    EXPECT_EQ(f.calls, 0) << c.name;
  }
}

TEST(MessageAttach, AConversationThatKeepsMovingIsTriedFourTimes) {
  AttachFixture f;
  f.write_error = BindError(409, "stale_revision", "对话已更新，当前草稿未覆盖已保存内容");
  auto r = AttachMessage(&f.ports, "u1", "cv1", "m1", "t1", 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(f.calls, 4);
  EXPECT_EQ(AttachRefusalOf(r.error()).reason, "stale_revision");
  // The fixture is reused, so the count starts again; a reason other than "stale_revision" must
  // end after one call.
  f.calls = 0;
  f.write_error = BindError(409, "conversation_deleted", "对话已删除，无法再写入");
  EXPECT_FALSE(AttachMessage(&f.ports, "u1", "cv1", "m1", "t1", 0, ""));
  EXPECT_EQ(f.calls, 1);
}

}  // namespace
}  // namespace zolvex::taskbinding
