// The upscale and smart erase routes over a scripted tools port: the
// desktop-only writes, the shared per-minute key of estimates and
// creations, the body limit, the decoded requests and the erase routes'
// capability step.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/handler/handler_test_support.h"
#include "app/handler/task_routes.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/platform/runtime_policy.h"
#include "media/upscale/modes.h"
#include "providers/generation/managed/smart_erase.h"
#include "providers/generation/managed/smart_erase_requests.h"
#include "system/http/in_process.h"
#include "tasks/managed/upscale_and_erase.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Overrides the port's virtual calls and logs one line per call before answering, so a test can
// compare what was reached and in which order. The overrides are const, which is why the log is a
// pointer to a vector held elsewhere: appending through it changes no member.
class ScriptedTools final : public managed::UpscaleAndErase {
 public:
  ScriptedTools() : managed::UpscaleAndErase({}) {}
  bj::object UpscaleCapabilities(const Context&) const override {
    calls->push_back("upscale-capabilities");
    return bj::object{{"cloudProcessing", true}};
  }
  Result<bj::object> EstimateUpscale(const Context&, std::string_view user,
                                     const upscale::Request& request) const override {
    calls->push_back("upscale-estimate " + std::string(user) + " " + request.resource_id);
    return bj::object{{"reservation", 1.5}};
  }
  Result<model::Task> CreateUpscale(const Context&, std::string_view user,
                                    const upscale::Request& request) const override {
    // Logs the operation id where the estimate logs the resource id, so the two lines together
    // show that both fields were decoded.
    calls->push_back("upscale-task " + std::string(user) + " " + request.client_operation_id);
    model::Task t;
    t.id = "t-up";
    t.status = "queued";
    return t;
  }
  Result<bj::object> EraseCapabilities(const Context&) const override {
    calls->push_back("erase-capabilities");
    // An empty table turns into a failed capability read.
    if (!erase_table) return Fail(NotBuilt("视频智能擦除能力"));
    return *erase_table;
  }
  Result<bj::object> EstimateErase(const Context&, std::string_view,
                                   const generation::SubtitleEraseRequest& request) const override {
    // Logs the options as the route's check left them. The default table gives an empty method and
    // 209715200 bytes (200 x 1024 x 1024), which is why the expected line has two spaces in a row.
    calls->push_back("erase-estimate " + request.options.erase_method + " " +
                     std::to_string(request.options.max_video_bytes));
    return bj::object{};
  }
  Result<model::Task> CreateErase(const Context&, std::string_view,
                                  const generation::SubtitleEraseRequest&) const override {
    calls->push_back("erase-task");
    return model::Task{};
  }
  // Owned by the fixture, and must be set before the first call.
  std::vector<std::string>* calls = nullptr;
  // The default table reports "available" as false, yet an estimate still passes the check against
  // it. A live answer that says false is refused.
  std::optional<bj::object> erase_table = generation::DefaultSubtitleEraseCapabilities();
};

// The recoveries of failed tool tasks, answering each kind's refusal.
class ScriptedRecoveries final : public task::FailedVideoRecovery {
 public:
  ScriptedRecoveries() : task::FailedVideoRecovery({}) {}
  Result<model::Task> RecoverTool(const Context& ctx, const task::ManagedToolKind& kind,
                                  std::string_view user, std::string_view id) const override {
    // Kinds are told apart by label, and whatever is not the upscale label is logged as an erase
    // recovery.
    const bool upscale = kind.label == task::UpscaleToolKind().label;
    // The suffix shows that the confirmed resend travelled inside the context, since no parameter
    // carries it.
    calls->push_back((upscale ? "upscale-recover " : "erase-recover ") + std::string(user) + " " +
                     std::string(id) + (task::IsResendConfirmed(ctx) ? " resend" : ""));
    // Recovery fails here even when the route did its work, so a 400 alone does not tell a refused
    // body from a delivered call; the log does.
    return Fail(NewAppError(
        400, upscale ? "原超分任务仍在处理中，请稍后取回原结果" : "此任务不是视频处理任务"));
  }
  std::vector<std::string>* calls = nullptr;
};

class MediaToolRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ports are wired in after the workspace was constructed. That works because the handlers
    // look them up on each request.
    tools_.calls = &calls_;
    recoveries_.calls = &calls_;
    ws_.service.media_tools = &tools_;
    ws_.service.video_recovery = &recoveries_;
  }
  // Without a client header the request passes the write guard as the desktop page; adding
  // X-Zolvex-Client makes it an outside client.
  http::InProcessResponse Call(std::string method, std::string target, std::string body = {},
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = std::move(target);
    in.body = std::move(body);
    in.headers = std::move(headers);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(ws_.router, in);
  }
  static bj::object Envelope(const std::string& text) {
    auto parsed = ParseJsonObject(text);
    // This check does not stop the test. The empty object returned on failure makes a following
    // "msg" comparison fail as well, without touching the missing value.
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::object{};
  }

  // The order of the members matters: the log comes before the ports that point to it, and the
  // ports before the workspace that points to them. Destruction runs in reverse, so each user goes
  // before what it uses.
  std::vector<std::string> calls_;
  ScriptedTools tools_;
  ScriptedRecoveries recoveries_;
  test::TestWorkspace ws_;
};

// A complete upscale request. Its "r1" and "op-1" turn up again in the logged calls.
constexpr char kUpscaleBody[] =
    R"({"resourceId":"r1","channelId":"zolvex","mode":"standard","model":"topaz","scale":2,)"
    R"("clientOperationId":"op-1"})";

TEST_F(MediaToolRoutesTest, OnlyTheDesktopPageWritesWhileAnyClientReadsCapabilities) {
  const std::vector<std::pair<std::string, std::string>> client = {{"X-Zolvex-Client", "cli"}};
  struct Case {
    const char* method;
    const char* target;
    const char* refusal;
  };
  for (const Case& c : {
           Case{"POST", "/api/media-upscale/estimate", "超分只能由当前桌面界面发起"},
           Case{"POST", "/api/media-upscale/tasks", "超分只能由当前桌面界面发起"},
           Case{"POST", "/api/media-upscale/tasks/t1/recover", "原任务恢复只能由当前桌面界面发起"},
           Case{"POST", "/api/video-subtitle-erase/estimate", "视频智能擦除只能由当前桌面界面发起"},
           Case{"POST", "/api/video-subtitle-erase/tasks", "视频智能擦除只能由当前桌面界面发起"},
           Case{"POST", "/api/video-subtitle-erase/tasks/t1/recover",
                "原任务恢复只能由当前桌面界面发起"},
       }) {
    // The upscale body goes to the erase and recovery routes as well, which does no harm because
    // the guard refuses before any body is decoded.
    auto res = Call(c.method, c.target, kUpscaleBody, client);
    EXPECT_EQ(res.status, 403) << c.target << " " << res.body;
    EXPECT_EQ(Envelope(res.body)["msg"], c.refusal) << c.target;
  }
  // None of the six refused requests reached a port.
  EXPECT_TRUE(calls_.empty());

  auto upscale = Call("GET", "/api/media-upscale/capabilities", "", client);
  EXPECT_EQ(upscale.status, 200) << upscale.body;
  EXPECT_EQ(Envelope(upscale.body)["data"].as_object()["cloudProcessing"], true);
  auto erase = Call("GET", "/api/video-subtitle-erase/capabilities", "", client);
  EXPECT_EQ(erase.status, 200) << erase.body;
  EXPECT_EQ(Envelope(erase.body)["data"].as_object()["available"], false);
}

TEST_F(MediaToolRoutesTest, EstimatesAndTasksShareTheirToolsMinuteAndBodyLimit) {
  platform::RuntimePolicySetting policy = platform::SelfUseRuntimePolicy();
  // The count applies only with this flag off; a limit of 2 then leaves room for one estimate and
  // one task.
  policy.request.unlimited = false;
  policy.request.task_create_per_minute = 2;
  ws_.service.SetPolicy(policy);
  auto estimate = Call("POST", "/api/media-upscale/estimate", kUpscaleBody);
  ASSERT_EQ(estimate.status, 200) << estimate.body;
  EXPECT_EQ(Envelope(estimate.body)["data"].as_object()["reservation"], 1.5);
  auto task = Call("POST", "/api/media-upscale/tasks", kUpscaleBody);
  ASSERT_EQ(task.status, 200) << task.body;
  EXPECT_EQ(Envelope(task.body)["data"].as_object()["id"], "t-up");
  // The estimate took one of the two: no room for a second task.
  EXPECT_EQ(Call("POST", "/api/media-upscale/tasks", kUpscaleBody).status, 429);
  // The erase tool counts on its own key.
  EXPECT_EQ(Call("POST", "/api/video-subtitle-erase/estimate", R"({"resourceId":"r1"})").status,
            200);
  // Five requests leave four lines. The one answered with 429 is missing, and the erase estimate
  // adds two because it reads the capabilities first.
  EXPECT_EQ(calls_, (std::vector<std::string>{"upscale-estimate ws-1 r1", "upscale-task ws-1 op-1",
                                              "erase-capabilities", "erase-estimate  209715200"}));

  // The limit of 2 is already used up for upscaling, so without this the cases below would get 429
  // and not the statuses they check.
  ws_.service.SetPolicy(platform::SelfUseRuntimePolicy());
  std::string big = kUpscaleBody;
  // Trailing spaces keep the JSON valid, so only the size can decide. This body is exactly one
  // byte over the limit, and the one below is exactly at it.
  big.append(static_cast<size_t>(kMediaToolBodyLimit) + 1 - big.size(), ' ');
  EXPECT_EQ(Call("POST", "/api/media-upscale/estimate", big).status, 413);
  std::string fits = kUpscaleBody;
  fits.append(static_cast<size_t>(kMediaToolBodyLimit) - fits.size(), ' ');
  EXPECT_EQ(Call("POST", "/api/media-upscale/estimate", fits).status, 200);
  // Valid JSON with a wrongly typed field passes the parser and is refused by the tool's decoder:
  // text for a number here, an array for an object in the next case.
  EXPECT_EQ(Call("POST", "/api/media-upscale/estimate", R"({"scale":"two"})").status, 400);
  EXPECT_EQ(Call("POST", "/api/video-subtitle-erase/tasks", R"({"region":[1]})").status, 400);
}

TEST_F(MediaToolRoutesTest, EraseWritesAreCheckedAgainstTheLiveTableFirst) {
  generation::SubtitleEraseCapabilityAnswer live;
  // Type, method and size are all narrower than in the default table, so any of them seen in the
  // log must have come from this answer.
  live.answer = *ParseJsonObject(
      R"({"erase_types":["watermark"],"erase_methods":["custom"],"max_video_bytes":1000})");
  live.matrix = live.answer;
  tools_.erase_table = generation::SubtitleEraseCapabilitiesFromAnswer(live);
  // The body names no erase type. The refusal speaks of subtitle removal, so that is the type
  // assumed when none is given, and this table does not offer it.
  auto refused = Call("POST", "/api/video-subtitle-erase/tasks",
                      R"({"resourceId":"r1","clientOperationId":"op-1",)"
                      R"("region":{"x":0.1,"y":0.1,"width":0.5,"height":0.5}})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Envelope(refused.body)["msg"], "当前官方算力暂未开放视频去字幕");
  // Names an offered type but no method, leaving the check to fill in "custom" and the 1000 bytes.
  auto filled = Call("POST", "/api/video-subtitle-erase/estimate",
                     R"({"resourceId":"r1","eraseType":"watermark",)"
                     R"("region":{"x":0.1,"y":0.1,"width":0.5,"height":0.5}})");
  EXPECT_EQ(filled.status, 200) << filled.body;
  // Only the answer changes; the matrix was copied earlier and has no such key. The refusal below
  // thus depends on the answer's own flag.
  live.answer["available"] = false;
  tools_.erase_table = generation::SubtitleEraseCapabilitiesFromAnswer(live);
  auto closed = Call("POST", "/api/video-subtitle-erase/estimate",
                     R"({"resourceId":"r1","eraseType":"watermark"})");
  EXPECT_EQ(closed.status, 400) << closed.body;
  EXPECT_EQ(Envelope(closed.body)["msg"], "当前官方算力暂未开放视频智能擦除服务");
  // Three requests read the capabilities three times, but only the second gets past the check to
  // an estimate.
  EXPECT_EQ(calls_, (std::vector<std::string>{"erase-capabilities", "erase-capabilities",
                                              "erase-estimate custom 1000", "erase-capabilities"}));
}

// Only a body {"resend": true} carries the user's confirmed resend into the
// recovery; any other body is refused in words and reaches nothing.
TEST_F(MediaToolRoutesTest, OnlyTheUsersConfirmationCarriesAResend) {
  struct Case {
    std::string body;
    std::string call;  // "" when refused
  };
  // An empty body and an explicit false are the same plain recovery. The last three cases are a
  // wrong value type, a wrong outer shape and text that is not JSON.
  const std::vector<Case> cases = {
      {"", "upscale-recover ws-1 t9"},
      {R"({"resend":false})", "upscale-recover ws-1 t9"},
      {R"({"resend":true})", "upscale-recover ws-1 t9 resend"},
      {R"({"resend":"yes"})", ""},
      {R"([true])", ""},
      {"resend", ""},
  };
  for (const Case& c : cases) {
    // Each accepted case adds a line, and the comparison below expects exactly one.
    calls_.clear();
    auto res = Call("POST", "/api/media-upscale/tasks/t9/recover", c.body,
                    {{"Content-Type", "application/json"}});
    if (c.call.empty()) {
      EXPECT_EQ(res.status, 400) << c.body;
      EXPECT_EQ(Envelope(res.body)["msg"],
                "取回请求的内容无效：只能是空的，或是 {\"resend\": true}")
          << res.body;
      EXPECT_TRUE(calls_.empty()) << c.body;
    } else {
      // The status is not checked here because the scripted recovery itself answers 400; only the
      // log shows that the body was accepted.
      EXPECT_EQ(calls_, (std::vector<std::string>{c.call})) << c.body;
    }
  }
  calls_.clear();
  (void)Call("POST", "/api/video-subtitle-erase/tasks/t9/recover", R"({"resend":true})",
             {{"Content-Type", "application/json"}});
  EXPECT_EQ(calls_, (std::vector<std::string>{"erase-recover ws-1 t9 resend"}));
}

TEST_F(MediaToolRoutesTest, RecoveriesAnswerTheApplicationsRefusal) {
  auto up = Call("POST", "/api/media-upscale/tasks/t9/recover");
  EXPECT_EQ(up.status, 400) << up.body;
  EXPECT_EQ(Envelope(up.body)["msg"], "原超分任务仍在处理中，请稍后取回原结果");
  auto erase = Call("POST", "/api/video-subtitle-erase/tasks/t9/recover");
  EXPECT_EQ(erase.status, 400) << erase.body;
  EXPECT_EQ(Envelope(erase.body)["msg"], "此任务不是视频处理任务");
  EXPECT_EQ(calls_, (std::vector<std::string>{"upscale-recover ws-1 t9", "erase-recover ws-1 t9"}));

  // Clearing a port after it has served requests shows that it is looked up on each call and not
  // captured at registration.
  ws_.service.media_tools = nullptr;
  EXPECT_EQ(Call("GET", "/api/media-upscale/capabilities").status, 503);
  ws_.service.video_recovery = nullptr;
  EXPECT_EQ(Call("POST", "/api/media-upscale/tasks/t9/recover").status, 503);
}

}  // namespace
}  // namespace zolvex::handler
