/*
 * Checks the client-facing shape of stored tasks by building rows in memory, passing them through
 * the output functions and comparing the result with exact text or with a second way of getting
 * the same answer. The tests on credentials seal an input with a real codec in a temporary
 * directory and then search the output for the secrets. The tests on kept readings take a first
 * answer, in two of them from a fresh thread per row, and ask again in other orders to see that
 * nothing kept for one row answers for another. The list writer is held against the sorted writing
 * of the same values. Expected failure messages are mostly taken from the failure code itself, so
 * a change of wording there does not break a test here.
 */
#include "tasks/task/presentation.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/json.h"
#include "base/localcrypto/task_codec.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/failure/failure.h"
#include "providers/failure/stored.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "tasks/task/failed_video_recovery.h"
#include "tasks/task/output_placement.h"

namespace zolvex::task {
namespace {

// The origin whose host marks an input as managed. The host alone decides: a base address with
// capitals, port 8443 and path /v1 still matches it in the cases below.
constexpr std::string_view kManagedOrigin = "https://api.zolvex-cloud.test";

std::string WriteValue(const json::value& v) { return WriteJson(v); }

TEST(PublicTaskInputTest, KeepsOnlyThePublicMembersAndNeverASecret) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // In the first case the managed reference alone sets affectedChannel, although the base address
  // is elsewhere; the reference "user" does not set it. Counts are lengths of lists:
  // referenceVideos [1] counts 1 whatever its entry is, while the object in referenceAudios counts
  // 0. The model 7 is not a text and is left out of the parameters. An input with nothing public
  // gives "" rather than "{}", and a role of null is kept as null, so an absent member and a null
  // one stay apart.
  const std::vector<Case> cases = {
      {"managed video with two references",
       R"({"mode":"video","prompt":"p","referenceImages":["a","b"],"config":{"credentialRef":"zolvex","apiKey":"sk-9","model":"seedance","size":"1080p","baseUrl":"https://elsewhere.test"}})",
       R"({"mode":"video","videoParameters":{"affectedChannel":true,"audioCount":0,"imageCount":2,"model":"seedance","size":"1080p","videoCount":0}})"},
      {"video on the managed host, port and capitals aside",
       R"({"mode":"video","referenceVideos":[1],"referenceAudios":{},"config":{"baseUrl":"https://API.Zolvex-Cloud.test:8443/v1","model":7}})",
       R"({"mode":"video","videoParameters":{"affectedChannel":true,"audioCount":0,"imageCount":0,"videoCount":1}})"},
      {"video on another host",
       R"({"mode":"video","config":{"baseUrl":"https://ark.example.test/api","credentialRef":"user"}})",
       R"({"mode":"video","videoParameters":{"affectedChannel":false,"audioCount":0,"imageCount":0,"videoCount":0}})"},
      {"nothing public", R"({"prompt":"p","config":{"apiKey":"sk-1"},"zadavuSnapshot":{}})", ""},
      {"a mode other than video is copied", R"({"mode":3,"prompt":"p"})", R"({"mode":3})"},
      {"blank", "  ", ""},
      {"not JSON", "resource:abc", ""},
      {"not an object", "[1,2]", ""},
      {"copied members, null kept, secrets left out",
       R"({"metadata":{"nodeId":"n1","apiKey":"sk-live","note":"a&b","extra":{"Authorization":"Bearer t","headers":[{"name":"X","value":"v"}],"cipher":"enc:v1:AAAA","keep":"ok"},"list":["enc:v1:BB","plain"]},"role":null,"resourceId":"r1","prompt":"p","imageDeliveryCipher":"enc:v1:CC"})",
       R"({"metadata":{"extra":{"keep":"ok"},"list":["plain"],"nodeId":"n1","note":"a\u0026b"},"resourceId":"r1","role":null})"},
  };
  // The case name is printed with a mismatch, because the inputs alone are hard to tell apart in a
  // long log.
  for (const Case& c : cases) {
    EXPECT_EQ(PublicTaskInputJSON(c.input, kManagedOrigin), c.want) << c.name;
  }
}

// A stored input as admission leaves it: the key and the header sealed.
class SealedInputTest : public ::testing::Test {
 protected:
  // Protect seals the secret members inside the parsed value itself, so it has to run before the
  // value is written back to text. The checks are EXPECT and not ASSERT because an ASSERT returns
  // without a value and cannot stand in a function that gives a string.
  std::string Sealed(std::string_view input) {
    auto parsed = ParseJson(input);
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(codec_.Protect(*parsed));
    return WriteCanonicalJson(*parsed);
  }
  // Declared before codec_, which is built from this directory's path. Members are destroyed in
  // reverse order, so the codec also goes before the directory it was given.
  testing::TempDir dir_;
  localcrypto::TaskCodec codec_{dir_.path().string()};
};

// Holds two secrets with distinct texts, the key and the token inside a header, so that a search
// of the output shows which one leaked. The metadata is public; the prompt and the config are not.
// The literals join into one JSON object.
constexpr char kSecretInput[] =
    R"({"prompt":"a fox","metadata":{"nodeId":"n1","source":"zadavu"},)"
    R"("config":{"channelId":"c1","baseUrl":"https://img.example.test","apiKey":"sk-live-7391",)"
    R"("headers":[{"name":"Authorization","value":"Bearer tok-5524"}],"model":"img-1"}})";

// The secrets reach the task by two ways, sealed inside the stored input and in clear inside the
// error text, and both have to be stopped by the one call.
TEST_F(SealedInputTest, ATaskForOutputShowsNoCredentialSealedOrClear) {
  model::Task t;
  t.id = "t1";
  t.type = "zadavu_image";
  t.status = "failed";
  t.input_json = Sealed(kSecretInput);
  // Guards the test itself. If nothing had been sealed, finding no "enc:v1:" in the output further
  // down would prove nothing.
  ASSERT_NE(t.input_json.find("enc:v1:"), std::string::npos);
  t.logical_model_id = "lm1";
  t.logical_model_revision_id = "rev1";
  t.route_id = "route1";
  t.channel_model_id = "cm1";
  // A provider text that repeats the token in clear. No code is stored beside it, so the view must
  // show the classified message in its place, which is what keeps the token out of the output.
  t.error = "upstream said: Authorization: Bearer tok-5524 is invalid";
  const model::Task out = TaskForOutput(t, kManagedOrigin);
  // The whole task is written out and searched, so a secret that slipped into some other member
  // than the input or the error is found as well. The member name "apiKey" is searched for too,
  // since even an emptied credential member should not appear.
  const std::string text = WriteValue(json::value_from(out));
  for (std::string_view secret : {"sk-live-7391", "tok-5524", "enc:v1:", "apiKey"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(out.input_json, R"({"metadata":{"nodeId":"n1","source":"zadavu"}})");
  // The logical model id stays for the client, while its revision, the route and the channel model
  // are cleared.
  EXPECT_EQ(out.logical_model_id, "lm1");
  EXPECT_TRUE(out.logical_model_revision_id.empty());
  EXPECT_TRUE(out.route_id.empty());
  EXPECT_TRUE(out.channel_model_id.empty());
  // TaskForOutput takes its task by value, so clearing the ids works on a copy and the caller's
  // row keeps its route.
  EXPECT_EQ(t.route_id, "route1");
}

// Follows the completed input through its three outcomes: a remote image adds a sealed
// configuration, an inline image or another type of task gives the public part alone, and a result
// or a seal that fails gives an error instead of an input.
TEST_F(SealedInputTest, ACompletedRemoteImageKeepsItsDownloadConfigurationOnlySealed) {
  model::Task t;
  t.type = "zadavu_image";
  t.input_json = Sealed(kSecretInput);
  // Both functions use the fixture's codec, so what the call seals can be opened again below with
  // the same key.
  const OpenInputFunc open = [this](std::string_view s) { return codec_.DecryptInputJSON(s); };
  const SealFunc seal = [this](std::string_view s) { return codec_.Encrypt(s); };

  // The result holds an https link, so the bytes are still with the provider and the configuration
  // is needed to fetch them later. It must be found in the answer only in sealed form.
  auto remote = CompletionInputJSON(R"({"images":[{"url":"https://cdn.example.test/a.png"}]})",
                                    open, seal, t, kManagedOrigin);
  ASSERT_TRUE(remote) << remote.error().Text();
  for (std::string_view secret : {"sk-live-7391", "tok-5524", "prompt"}) {
    EXPECT_EQ(remote->find(secret), std::string::npos) << secret;
  }
  auto stored = ParseJsonObject(*remote);
  ASSERT_TRUE(stored);
  auto cipher = JsonString(*stored, "imageDeliveryCipher");
  // The prefix shows that the member is a sealed value. It is checked before decrypting so that a
  // configuration stored in clear fails here with a plain cause.
  ASSERT_TRUE(cipher && cipher->starts_with("enc:v1:"));
  auto config = codec_.Decrypt(*cipher);
  ASSERT_TRUE(config) << config.error().Text();
  // Opening the cipher gives the full config with its own secrets in clear, although they were
  // sealed one by one in the stored input. So the input was opened first and the config then
  // sealed as a whole; a cipher that still held sealed members would not match this text.
  EXPECT_EQ(*config,
            R"({"apiKey":"sk-live-7391","baseUrl":"https://img.example.test","channelId":"c1",)"
            R"("headers":[{"name":"Authorization","value":"Bearer tok-5524"}],"model":"img-1"})");
  // The public form read again drops the cipher.
  EXPECT_EQ(PublicTaskInputJSON(*remote, kManagedOrigin),
            R"({"metadata":{"nodeId":"n1","source":"zadavu"}})");

  // A data URL already carries the image, so nothing is left to download and no cipher is added to
  // the public input.
  auto inline_only = CompletionInputJSON(R"({"images":[{"dataUrl":"data:image/png;base64,AA"}]})",
                                         open, seal, t, kManagedOrigin);
  ASSERT_TRUE(inline_only);
  EXPECT_EQ(*inline_only, R"({"metadata":{"nodeId":"n1","source":"zadavu"}})");

  // The same input under a video type. A result that is not JSON is no error here, because the
  // result is decoded for canvas images and not for this type.
  model::Task video = t;
  video.type = "zadavu_video";
  auto other = CompletionInputJSON("not json", open, seal, video, kManagedOrigin);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, R"({"metadata":{"nodeId":"n1","source":"zadavu"}})");

  // Each of these spoils the image result in its own place: the text as a whole, an object where
  // the list belongs, a number as the link, and a bare text as an entry. All must fail, not pass
  // as a result without remote links.
  for (std::string_view bad : {"not json", R"({"images":{"url":1}})", R"({"images":[{"url":5}]})",
                               R"({"images":["x"]})"}) {
    EXPECT_FALSE(CompletionInputJSON(bad, open, seal, t, kManagedOrigin)) << bad;
  }
  // A seal that fails must fail the whole call, so that neither an input without its download
  // configuration nor one with the configuration in clear is handed back for storing.
  const SealFunc failing = [](std::string_view) -> Result<std::string> {
    return Fail("seal failed");
  };
  // The link is plain http. It has to count as remote as well, otherwise the failing seal would
  // not be asked and the call would succeed.
  EXPECT_FALSE(CompletionInputJSON(R"({"images":[{"url":"http://cdn.example.test/a.png"}]})", open,
                                   failing, t, kManagedOrigin));
}

TEST(PersistedFailureViewTest, AStoredProviderTextIsShownOnlyBesideItsCode) {
  const std::string moderation = "Input text may contain sensitive information (moderation)";
  struct Case {
    std::string name;
    std::string text, stage, code;
    std::string want_message, want_code;
  };
  // The general message for an uncertain submission, made from the category alone and held as the
  // expected text. The lambda is called at once so that the text can be const.
  const std::string uncertain = [] {
    failure::Failure f;
    f.category = "submission_uncertain";
    return f.UserMessage();
  }();
  const std::string raw = "upstream exploded with code 7781";
  // The stage is stronger than the stored code: with "submission_unknown" the same moderation text
  // loses both its wording and its code. For a request that was not submitted the code is fixed,
  // while the message still comes from classifying the text. Without a code the category stands in
  // for it, except that "unknown" is shown as an empty code. The last four cases differ from the
  // first in that the stored text must not come back as it was.
  const std::vector<Case> cases = {
      {"stored code", moderation, "生成失败", "moderation_input", moderation, "moderation_input"},
      {"uncertain submission", moderation, "submission_unknown", "moderation_input", uncertain,
       "submission_uncertain"},
      {"never submitted", raw, "请求尚未提交", "", failure::ClassifyText(raw).UserMessage(),
       "request_not_sent"},
      {"no code", raw, "生成失败", "", failure::ClassifyText(raw).UserMessage(),
       failure::ClassifyText(raw).category == "unknown" ? "" : failure::ClassifyText(raw).category},
      {"blank", "", "", "", "", ""},
  };
  // The case name goes into the trace because two separate checks follow, and either may fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureView got = PersistedFailureView(c.text, c.stage, c.code);
    EXPECT_EQ(got.message, c.want_message);
    EXPECT_EQ(got.code, c.want_code);
  }
  // A text without a code is never shown as it was stored.
  EXPECT_NE(PersistedFailureView(raw, "", "").message, raw);
}

// Lists ask for the same stored failures on every poll, and the views are
// kept: asking again, in any order, gives each triple its own view, also
// where one triple's stage and code joined would spell another's.
TEST(PersistedFailureViewTest, AskingAgainGivesEachStoredFailureItsOwnView) {
  // One text for all the triples, so that the stage and the code are all that can tell the kept
  // views apart.
  const std::string text = "Input text may contain sensitive information (moderation)";
  struct Case {
    std::string stage, code;
  };
  // The first three join to the same characters: stage "生成失败" with code "moderation_input", the
  // two run together as a stage, and the two run together as a code. A key made by plain joining
  // would give all three the first one's view.
  const std::vector<Case> cases = {
      {"生成失败", "moderation_input"},
      {"生成失败moderation_input", ""},
      {"", "生成失败moderation_input"},
      {"submission_unknown", "moderation_input"},
      {"请求尚未提交", ""},
  };
  std::vector<FailureView> first;
  for (const Case& c : cases) first.push_back(PersistedFailureView(text, c.stage, c.code));
  // These four checks pin some first answers to known values. Without them a view that was wrong
  // from the start would agree with itself in the rounds below.
  EXPECT_EQ(first[0].message, text);
  EXPECT_EQ(first[0].code, "moderation_input");
  EXPECT_NE(first[1].message, text);
  EXPECT_EQ(first[4].code, "request_not_sent");
  // The first round asks in reverse order right after the views were made, and the second asks
  // again after every other triple has been read.
  for (int round = 0; round < 2; ++round) {
    // The test compares i before lowering it, so the five cases run from 4 down to 0 and the
    // unsigned index ends without another pass.
    for (size_t i = cases.size(); i-- > 0;) {
      SCOPED_TRACE(cases[i].stage + " / " + cases[i].code);
      EXPECT_EQ(PersistedFailureView(text, cases[i].stage, cases[i].code), first[i]);
    }
  }
}

// A task the route bookkeeping stopped because its earlier send may have
// reached the provider shows the program's own words for why nothing was
// sent again, not the general advice to ask the provider about a job it
// may have no id of; any other text of that stage keeps the general words.
TEST(PersistedFailureViewTest, AResendRefusalShowsItsOwnWords) {
  const std::string uncertain = [] {
    failure::Failure f;
    f.category = "submission_uncertain";
    return f.UserMessage();
  }();
  // Made by classifying the error of an unanswered create, so the stored text below is the one the
  // failure code itself would produce for that operation.
  const std::string unanswered =
      failure::ClassifyTaskFailure(failure::NewUnansweredCreateError("超分")).UserMessage();
  struct Case {
    std::string text;
    std::string want;
  };
  // The own words are recognised with or without a closing "。", which stays in the message, and
  // with a blank and a line end around them, which do not. A text that runs on with further words
  // gets the general message instead. For an unanswered create the words before the reason vary
  // with the operation, so "视频" is accepted there as well as the "超分" used above.
  const Case cases[] = {
      {std::string(modelcatalog::kMsgSubmissionUnknown),
       std::string(modelcatalog::kMsgSubmissionUnknown)},
      {std::string(modelcatalog::kMsgAcceptedWithoutJob) + "。",
       std::string(modelcatalog::kMsgAcceptedWithoutJob) + "。"},
      {" " + std::string(modelcatalog::kMsgDispatchGuardLost) + "\n",
       std::string(modelcatalog::kMsgDispatchGuardLost)},
      {"视频结果尚未确认，已停止自动重发；请保留任务记录并联系支持查询结果", uncertain},
      {"上一次提交结果不明确，为避免重复创建上游任务已停止自动重发，以及别的", uncertain},
      // A create the managed service's older endpoints never answered: its
      // job cannot be asked about, and its words offer the resend instead;
      // then what became of that offer.
      {unanswered, unanswered},
      {"视频" + std::string(failure::kMsgUnansweredCreateReason) + "。" +
           std::string(failure::kMsgUnansweredCreateAction) + "。",
       "视频" + std::string(failure::kMsgUnansweredCreateReason) + "。" +
           std::string(failure::kMsgUnansweredCreateAction) + "。"},
      {kMsgResendKeyHeld, kMsgResendKeyHeld},
      {kMsgUnansweredCreateExpired, kMsgUnansweredCreateExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The stage decides here, so a row with the stored code and a row without one must show the
    // same message and both get the code "submission_uncertain".
    for (std::string_view code : {"submission_uncertain", ""}) {
      const FailureView got = PersistedFailureView(c.text, "submission_unknown", code);
      EXPECT_EQ(got.message, c.want);
      EXPECT_EQ(got.code, "submission_uncertain");
    }
  }
}

// A transcription's failures are the program's own texts: a client is
// shown each as it was written, in the task, its summary and a list entry.
TEST(PersistedFailureViewTest, ATranscriptionsFailureIsShownAsItWasWritten) {
  // Several of these carry a path, an HTTP status or a system error, parts that classifying would
  // replace with a general message. They are here to show that the text goes out whole.
  const std::string texts[] = {
      "无法读取待转写媒体，可能已被删除",
      "仅支持音视频文件转写",
      "音频预处理依赖未安装（需要 ffmpeg）",
      "创建临时目录失败: permission denied",
      "写入待转写媒体失败: no space left on device",
      "音频预处理失败（ffmpeg）: /tmp/zolvex-whisper-1/input.wav: Invalid data found when "
      "processing input",
      "本地转写服务未配置：请设置 ZADAVU_WHISPER_BASE_URL",
      "读取待转写音频失败: no such file or directory",
      "云端转写音频超过 25 MB，请缩短素材后重试",
      "上传音频失败: input/output error",
      "无法连接转写服务，请检查连接后重试",
      "云端转写失败（HTTP 402），请检查连接、余额或素材后重试",
      "本地转写服务返回 500: model exploded",
      "读取转写结果失败: connection reset by peer",
      "转写结果解析失败: invalid JSON: syntax error at line 1 column 1",
      "转写服务未返回带时间的字幕，请检查素材是否包含语音",
      "本地转写服务未识别出语音内容",
      "未配置本地转写服务：请设置 ZADAVU_WHISPER_BASE_URL 指向 whisper.cpp 服务",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    model::Task t;
    t.id = "tr1";
    // No error code is stored, so under the general rule the text would be classified. The task
    // type is what makes these rows an exception, and the video task at the end shows the rule
    // without it.
    t.type = std::string(model::kTaskTypeTimelineTranscription);
    t.status = "failed";
    t.stage = "转写失败";
    t.error = text;
    // The three views are asked separately because each is made by its own call. A client that
    // opens a task from a list must not see two different reasons for one failure.
    EXPECT_EQ(TaskForOutput(t, kManagedOrigin).error, text);
    EXPECT_EQ(SummaryForOutput(t, kManagedOrigin).error, text);
    std::string listed;
    // The entry is a temporary that lives until Append has returned, and the row t outlives it, as
    // the entry's views require. The empty delivery has null pointers and empty texts, so the
    // error comes from the row alone.
    ListEntry(t, kManagedOrigin).Append(listed, {});
    auto entry = ParseJsonObject(listed);
    ASSERT_TRUE(entry) << listed;
    EXPECT_EQ(entry->at("error").as_string(), text);
  }
  // A provider's text on another task is still explained, not shown.
  model::Task video;
  video.type = "zadavu_video";
  video.status = "failed";
  video.stage = "生成失败";
  video.error = "upstream exploded with code 7781";
  EXPECT_NE(TaskForOutput(video, kManagedOrigin).error, video.error);
}

// Diagnostics of a provider's definite refusal: a 400 with the given code, both at the top and in
// each request. With one request it is the shape that may be corrected; with two it no longer
// shows that a single send was refused. The summary still speaks of a possible acceptance, which a
// correction has to replace.
model::TaskFailureDiagnostics OneBadRequest(std::string code, int requests = 1) {
  model::TaskFailureDiagnostics d;
  d.provider_code = code;
  d.http_status = 400;
  d.summary = "submission may have been accepted";
  for (int i = 0; i < requests; ++i) {
    model::TaskRequestEvidence r;
    r.dispatched = true;
    r.outcome = "http_error";
    r.http_status = 400;
    r.provider_code = code;
    d.requests.push_back(r);
  }
  return d;
}

// The row below meets all the conditions at once: an image task at the unknown stage, with a
// listed provider code on one dispatched request answered by 400.
TEST(CorrectPersistedVODParameterFailureTest, ADefiniteParameterErrorIsShownAsOne) {
  model::Task t;
  t.type = "zadavu_image";
  t.status = "failed";
  t.stage = "submission_unknown";
  t.error = "提交结果未确认";
  t.error_code = "submission_uncertain";
  t.failure_diagnostics = OneBadRequest("vod_image_invalid_media");

  const model::Task fixed = CorrectPersistedVODParameterFailure(t);
  EXPECT_EQ(fixed.stage, "生成失败");
  // The new code is checked for being present and different, not for its exact value, which
  // belongs to the classifier.
  EXPECT_NE(fixed.error_code, "submission_uncertain");
  EXPECT_FALSE(fixed.error_code.empty());
  EXPECT_NE(fixed.error, t.error);
  ASSERT_TRUE(fixed.failure_diagnostics);
  // The stored summary said that the submission may have been accepted. It must change together
  // with the error and the stage, or the diagnostics would contradict the message shown above
  // them.
  EXPECT_EQ(fixed.failure_diagnostics->summary, fixed.error);
  EXPECT_EQ(fixed.failure_diagnostics->stage, "生成失败");
  // The correction is made on a copy. The caller's row keeps the stage that was stored.
  EXPECT_EQ(t.stage, "submission_unknown");

  // Given the uncorrected row, so this shows that the summary makes the correction itself and a
  // caller does not have to do it first.
  const Summary s = SummaryForOutput(t);
  EXPECT_EQ(s.stage, "生成失败");
  EXPECT_EQ(s.error_code, fixed.error_code);

  // Each function changes one condition of the row that was corrected above and leaves the others
  // as they are, so each condition is shown to be needed by itself.
  std::vector<std::pair<std::string, std::function<void(model::Task&)>>> untouched = {
      {"two requests",
       [](model::Task& x) { x.failure_diagnostics = OneBadRequest("vod_image_invalid_media", 2); }},
      {"another code", [](model::Task& x) { x.failure_diagnostics = OneBadRequest("quota"); }},
      {"not dispatched",
       [](model::Task& x) { x.failure_diagnostics->requests[0].dispatched = false; }},
      {"another stage", [](model::Task& x) { x.stage = "生成失败"; }},
      {"a video", [](model::Task& x) { x.type = "zadavu_video"; }},
  };
  for (const auto& [name, shape] : untouched) {
    model::Task x = t;
    shape(x);
    // The expected stage is read from x after the change and not from t, since one of the cases
    // alters the stage itself.
    EXPECT_EQ(CorrectPersistedVODParameterFailure(x).stage, x.stage) << name;
  }
}

TEST(ClientContextTest, TheFirstMatchingSourceDecides) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<ClientContext> want;
  };
  // A source that is matched first hides the members of the others: the panorama drops the shotId,
  // and the workflow step drops the chapterId. Only the panorama keeps its source text here;
  // "create-page" and "zadavu" are left out. A storyboard needs both its project and its chapter,
  // and with no node to fall back on it gives nullopt. One member of the wrong type spoils the
  // whole context: a batchIndex of 1.5 loses the node id too, although a node context does not
  // show the index.
  const std::vector<Case> cases = {
      {"panorama",
       R"({"metadata":{"source":"director-panorama","sceneId":"s1","nodeId":"n1","shotId":"x"}})",
       ClientContext{.node_id = "n1", .source = "director-panorama", .scene_id = "s1"}},
      {"create page",
       R"({"metadata":{"source":"create-page","conversationId":"c1","messageId":"m1","batchIndex":2,"batchCount":4}})",
       ClientContext{
           .conversation_id = "c1", .message_id = "m1", .batch_index = 2, .batch_count = 4}},
      {"workflow step",
       R"({"metadata":{"shotId":"sh","workflowStepId":"w","domainProjectId":"p","artifactType":"image","chapterId":"ch"}})",
       ClientContext{.domain_project_id = "p",
                     .shot_id = "sh",
                     .workflow_step_id = "w",
                     .artifact_type = "image"}},
      {"character breakdown",
       R"({"metadata":{"operation":"chapter_character_breakdown","domainProjectId":"p","chapterId":"ch"}})",
       ClientContext{
           .domain_project_id = "p", .chapter_id = "ch", .chapter_operation = "characters"}},
      {"storyboard",
       R"({"metadata":{"source":"short-drama-chapter-storyboard","domainProjectId":"p","chapterId":"ch","nodeId":"n"}})",
       ClientContext{.node_id = "n",
                     .domain_project_id = "p",
                     .chapter_id = "ch",
                     .chapter_operation = "storyboard"}},
      {"storyboard without its chapter",
       R"({"metadata":{"source":"short-drama-chapter-storyboard","domainProjectId":"p"}})",
       std::nullopt},
      {"node only", R"({"metadata":{"nodeId":"n1","source":"zadavu"}})",
       ClientContext{.node_id = "n1"}},
      {"untrimmed ids stay", R"({"metadata":{"nodeId":" n1 "}})", ClientContext{.node_id = " n1 "}},
      {"a number where a text belongs", R"({"metadata":{"nodeId":7}})", std::nullopt},
      {"a fraction where a count belongs", R"({"metadata":{"nodeId":"n","batchIndex":1.5}})",
       std::nullopt},
      {"no metadata", R"({"prompt":"p"})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Compares optionals, so a context that is present but empty would not pass for nullopt.
  for (const Case& c : cases) {
    EXPECT_EQ(ClientContextFromInput(c.input), c.want) << c.name;
  }
}

// The stored input is read only for its metadata; the answer is the one the
// parsed input would give for any text, however the members are written.
TEST(ClientContextTest, ReadsTheInputAsItsParsedValue) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<ClientContext> want;
  };
  const ClientContext n{.node_id = "n"};
  // 3000 letters of two bytes each in UTF-8, 6000 bytes in all, as the id should come out of the
  // input.
  std::string long_id;
  for (int i = 0; i < 3000; ++i) long_id += "\u00e9";
  std::string long_escaped;
  // The doubled backslash leaves the escape for the JSON reader, not the compiler. Each letter is
  // then six characters in the input, 18000 in all, which must shrink to the 6000 bytes above.
  for (int i = 0; i < 3000; ++i) long_escaped += "\\u00e9";
  // For a repeated key the last one counts, for metadata as a whole as well as inside it: 7 then
  // "n" gives "n", "a" then 5 gives nothing, and members of an earlier metadata are not merged
  // into a later one. The text must also be valid to its very end, so a trailing comma, a comment,
  // a second object or a bad byte in another member cancels a node id already seen. Counts must be
  // integers within 64 bits: 9223372036854775807 passes, one more does not, nor does 2.0, while
  // null reads as 0.
  const std::vector<Case> cases = {
      {"escaped key", R"({"metadata":{"node\u0049d":"n"}})", n},
      {"escaped value", R"({"metadata":{"nodeId":"n\"\u0031"}})", ClientContext{.node_id = "n\"1"}},
      {"long escaped value", R"({"metadata":{"nodeId":")" + long_escaped + R"("}})",
       ClientContext{.node_id = long_id}},
      {"surrounding spaces", " \n{\"metadata\":{\"nodeId\":\"n\"}}\t ", n},
      {"a member's last occurrence counts", R"({"metadata":{"nodeId":7,"nodeId":"n"}})", n},
      {"a later null clears it", R"({"metadata":{"nodeId":"a","nodeId":null}})", std::nullopt},
      {"a later wrong type spoils it", R"({"metadata":{"nodeId":"a","nodeId":5}})", std::nullopt},
      {"the last metadata counts", R"({"metadata":{"nodeId":"a"},"metadata":{"nodeId":"n"}})", n},
      {"a bad metadata replaced", R"({"metadata":5,"metadata":{"nodeId":"n"}})", n},
      {"metadata replaced by null", R"({"metadata":{"nodeId":"a"},"metadata":null})", std::nullopt},
      {"metadata replaced by a list", R"({"metadata":{"nodeId":"a"},"metadata":[1]})",
       std::nullopt},
      {"members from an earlier metadata do not stay",
       R"({"metadata":{"source":"director-panorama","sceneId":"s"},"metadata":{"nodeId":"n"}})", n},
      {"nested metadata elsewhere is not read",
       R"({"config":{"metadata":{"nodeId":"x"}},"metadata":{"extra":{"nodeId":"y","metadata":{"nodeId":"z"}},"nodeId":"n"}})",
       n},
      {"after a nested value", R"({"metadata":{"extra":{"a":[{"nodeId":"y"}]},"nodeId":"n"}})", n},
      {"an object where a text belongs", R"({"metadata":{"nodeId":{"v":"n"}}})", std::nullopt},
      {"a list where a text belongs", R"({"metadata":{"nodeId":["n"]}})", std::nullopt},
      {"a flag where a text belongs", R"({"metadata":{"nodeId":true}})", std::nullopt},
      {"other members of any type",
       R"({"metadata":{"nodeId":"n","o":[1,{"a":2}],"f":true,"x":1.5,"z":null}})", n},
      {"metadata not at the top", R"({"a":{"metadata":{"nodeId":"n"}}})", std::nullopt},
      {"a list at the top", R"([{"metadata":{"nodeId":"n"}}])", std::nullopt},
      {"a text at the top", R"("metadata")", std::nullopt},
      {"metadata a text", R"({"metadata":"nodeId"})", std::nullopt},
      {"metadata null", R"({"metadata":null,"nodeId":"n"})", std::nullopt},
      {"unclosed", R"({"metadata":{"nodeId":"n"})", std::nullopt},
      {"text after the object", R"({"metadata":{"nodeId":"n"}} x)", std::nullopt},
      {"a second object", R"({"metadata":{"nodeId":"n"}}{})", std::nullopt},
      {"a trailing comma", R"({"metadata":{"nodeId":"n",}})", std::nullopt},
      {"a comment", R"({"metadata":{"nodeId":"n"}/* c */})", std::nullopt},
      {"bad UTF-8 in another member", "{\"metadata\":{\"nodeId\":\"n\"},\"p\":\"\xff\"}",
       std::nullopt},
      {"the largest count",
       R"({"metadata":{"source":"create-page","conversationId":"c","messageId":"m","batchIndex":9223372036854775807,"batchCount":-1}})",
       ClientContext{.conversation_id = "c",
                     .message_id = "m",
                     .batch_index = 9223372036854775807,
                     .batch_count = -1}},
      {"a count past it",
       R"({"metadata":{"source":"create-page","conversationId":"c","messageId":"m","batchIndex":9223372036854775808}})",
       std::nullopt},
      {"a null count",
       R"({"metadata":{"source":"create-page","conversationId":"c","messageId":"m","batchIndex":null,"batchCount":3}})",
       ClientContext{.conversation_id = "c", .message_id = "m", .batch_count = 3}},
      {"a count as text", R"({"metadata":{"nodeId":"n","batchCount":"2"}})", std::nullopt},
      {"a whole count written as a fraction", R"({"metadata":{"nodeId":"n","batchCount":2.0}})",
       std::nullopt},
  };
  // Both an unreadable input and a readable one that names no origin give nullopt; the callers are
  // not told which it was.
  for (const Case& c : cases) {
    EXPECT_EQ(ClientContextFromInput(c.input), c.want) << c.name;
  }
}

// A list's projection takes the input's binding and the result's outputs
// from the summary's view instead of parsing the texts again: they must be
// what it would read itself, over every odd text as well.
TEST(SummaryTest, TheReadsHandedToTheProjectionAreItsOwn) {
  // The order matters: the test further down takes inputs[9], the one with all four texts of the
  // binding set, for the rows that vary the result. New entries belong after it, or that index has
  // to move along.
  const std::vector<std::string> inputs = {
      "",
      "  \n",
      "not json",
      R"([{"metadata":{"nodeId":"n"}}])",
      R"("metadata")",
      R"({"mode":"image"})",
      R"({"metadata":null})",
      R"({"metadata":"nodeId"})",
      R"({"metadata":[1]})",
      R"({"metadata":{"nodeId":" n1 ","source":"zadavu","conversationId":"c","messageId":"m"}})",
      R"({"metadata":{"nodeId":7,"source":"create-page","conversationId":["c"],"messageId":"m"}})",
      R"({"metadata":{"nodeId":"a","nodeId":"b"}})",
      R"({"metadata":{"nodeId":"a","nodeId":null,"source":"s"}})",
      R"({"metadata":{"nodeId":"a","nodeId":5,"source":"s"}})",
      R"({"metadata":{"nodeId":"a"},"metadata":{"source":"s"}})",
      R"({"metadata":5,"metadata":{"nodeId":"n"}})",
      R"({"metadata":{"nodeId":"a"},"metadata":null})",
      R"({"metadata":{"extra":{"nodeId":"deep"},"nodeId":"top"},"nodeId":"outside"})",
      R"({"config":{"metadata":{"nodeId":"x"}}})",
      R"({"metadata":{"node\u0049d":"n\"\u0031","batchCount":"2"}})",
      R"({"metadata":{"nodeId":"n"}} x)",
      R"({"metadata":{"nodeId":"n",}})",
      R"({"metadata":{"nodeId":"n"}/* c */})",
      "{\"metadata\":{\"nodeId\":\"n\"},\"p\":\"\xff\"}",
  };
  // Covers blank texts, JSON of other types than an object, lists of the wrong type and a valid
  // object followed by more text. The three bytes "\xe3\x80\x80" are one ideographic space, a
  // blank that a check for ASCII blanks alone would miss.
  const std::vector<std::string> results = {
      "",
      " \t",
      "\xe3\x80\x80",
      "null",
      "[]",
      "not json",
      "7",
      R"({"text":"hi"})",
      R"({"images":"x"})",
      R"({"images":[{"url":"https://cdn.example.test/a.png"},{"url":"data:image/png;base64,AA"}]})",
      R"({"video":{"url":"https://cdn.example.test/v.mp4","posterUrl":"https://cdn.example.test/v.jpg"}})",
      R"({"images":[{"url":"https://cdn.example.test/a.png"}]} x)",
  };
  auto row = [](std::string type, std::string input, std::string result = "") {
    model::Task t;
    t.id = "t";
    t.type = std::move(type);
    t.input_json = std::move(input);
    t.result_json = std::move(result);
    return t;
  };
  // Each row is read in two ways: once through the summary with the reads handed out, and once by
  // calling the binding and inspection functions directly on the stored texts. A difference would
  // mean that a list and a single task disagree about the same row.
  auto check = [](const model::Task& t) {
    SummaryReads reads;
    const Summary with = SummaryForOutput(t, "", &reads);
    const std::string at = "input " + t.input_json + ", result " + t.result_json + ", " + t.type;
    EXPECT_EQ(reads.binding, TargetBindingFromInput(t.input_json)) << at;
    // The type is passed along because the inspection depends on it; the same result text may give
    // other outputs for an image than for a video.
    const ResultInspection want = InspectResultJSON(t.result_json, t.type);
    EXPECT_EQ(reads.inspection.outputs, want.outputs) << at;
    EXPECT_EQ(reads.inspection.unsupported_reason, want.unsupported_reason) << at;
    // The view itself is the same as without the reads.
    std::string a, b;
    // Summary has no comparison of its own, so the two views are compared by their written text,
    // which shows the members that are written for a list.
    AppendSummariesJson(a, {with});
    AppendSummariesJson(b, {SummaryForOutput(t, "")});
    EXPECT_EQ(a, b) << at;
  };
  for (const std::string& input : inputs) {
    check(row("zadavu_image", input));
  }
  for (const std::string& result : results) {
    // The same text is read under three types, so that the reads handed on are tied to the type of
    // the row and not to the result alone.
    for (const char* type : {"zadavu_image", "zadavu_video", "zadavu_text"}) {
      check(row(type, inputs[9], result));
    }
  }
}

// What a summary reads of a row's stored input and result is kept for the
// texts read lately, per thread. A kept answer must be the one a first
// reading gives, whatever was read in between: the same result for a task
// of another type (whose preview kind differs), an input that does not
// parse (which leaves the binding handed in as it was), and more texts
// than are kept, which push the first ones out and read them again.
TEST(SummaryTest, AKeptReadingAnswersAsTheFirstReadingDid) {
  // Holds both kinds of hard input: "not json", which must leave a binding alone, and metadata of
  // null, which parses but names nothing.
  const std::vector<std::string> inputs = {
      "",
      "not json",
      R"({"metadata":null})",
      R"({"metadata":{"nodeId":" n1 ","source":"zadavu","conversationId":"c","messageId":"m"}})",
      R"({"metadata":{"source":"create-page","conversationId":"c","messageId":"m","batchIndex":2}})",
      R"({"metadata":{"nodeId":"a","nodeId":5,"source":"s"}})",
  };
  const std::vector<std::string> results = {
      "",
      " \t",
      "not json",
      R"({"url":"https://c.test/file"})",
      R"({"images":[{"url":"https://cdn.example.test/a.png"},{"url":"data:image/png;base64,AA"}]})",
      R"({"video":{"url":"https://cdn.example.test/v.mp4","posterUrl":"https://cdn.example.test/v.jpg"}})",
      R"({"images":"x"})",
  };
  std::vector<model::Task> rows;
  auto row = [&](std::string id, std::string type, std::string input, std::string result) {
    // The reference is used up within this call. The next emplace_back may move the rows, so it
    // must not be kept longer.
    model::Task& t = rows.emplace_back();
    t.id = std::move(id);
    t.type = std::move(type);
    t.input_json = std::move(input);
    t.result_json = std::move(result);
  };
  // Gives 6 inputs by 7 results by 3 types, 126 rows, all with the id "t". Equal texts come back
  // in many pairings, so a reading kept under the id, or under one text without the type, would
  // answer for the wrong row.
  for (const std::string& input : inputs) {
    for (const std::string& result : results) {
      for (const char* type : {"zadavu_image", "zadavu_video", "zadavu_text"}) {
        row("t", type, input, result);
      }
    }
  }
  // Adds 300 rows whose input and result both carry the row's number, so no two share a text. They
  // bring the total to 426 rows and serve to push the earlier readings out.
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    row("t" + n, i % 2 ? "zadavu_video" : "zadavu_image",
        R"({"metadata":{"nodeId":"node-)" + n + R"("}})",
        R"({"url":"https://c.test/)" + n + R"("})");
  }
  // Owns copies of what a row gave, so the first answers last after the thread that read them has
  // ended.
  struct Answer {
    std::string written;
    TargetBinding binding;
    ResultInspection inspection;
  };
  auto read = [](const model::Task& t) {
    SummaryReads reads;
    // Filled beforehand because an input that does not parse must leave the binding as it was. A
    // kept reading of such an input that wrote an empty binding would lose this text and differ
    // from the first answer.
    reads.binding.node_id = "as handed in";
    const Summary s = SummaryForOutput(t, "", &reads);
    Answer a;
    AppendSummariesJson(a.written, {s});
    a.binding = reads.binding;
    a.inspection = reads.inspection;
    return a;
  };
  // Each first reading in a thread of its own, where nothing is kept yet.
  std::vector<Answer> first(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // The thread is joined before the next one starts, so the rows are read one at a time. The
    // index is captured by value and the two vectors by reference, which the join makes valid.
    std::thread([&, i] { first[i] = read(rows[i]); }).join();
  }
  auto check = [&](size_t i) {
    const Answer got = read(rows[i]);
    const model::Task& t = rows[i];
    const std::string at = "input " + t.input_json + ", result " + t.result_json + ", " + t.type;
    EXPECT_EQ(got.written, first[i].written) << at;
    EXPECT_EQ(got.binding, first[i].binding) << at;
    EXPECT_EQ(got.inspection.outputs, first[i].inspection.outputs) << at;
    EXPECT_EQ(got.inspection.unsupported_reason, first[i].inspection.unsupported_reason) << at;
  };
  // Going back right after going forward asks first for the texts read last, which are likely
  // still kept, and reaches the early ones after many others. The second pass repeats this with
  // whatever the first has left behind.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < rows.size(); ++i) check(i);
    for (size_t i = rows.size(); i-- > 0;) check(i);
  }
}

TEST(MediaPreviewTest, FirstAddressAndItsPoster) {
  struct Case {
    std::string name;
    std::string result;
    std::string type;
    MediaPreview want;
  };
  // The kind follows the address first: ".MOV" in capitals makes a video even on an image task,
  // and the blanks around the link are removed. A link without an ending takes its kind from the
  // task type. A poster is found inside "meta" too, but one that ends in .mp4 is refused, leaving
  // the video without a poster. "images" is preferred to "outputUrl" although the text names it
  // later, so the order is that of the known keys and not of the result.
  const std::vector<Case> cases = {
      {"one https image is its own poster",
       R"({"images":[{"url":"https://c.test/a.png"}]})",
       "zadavu_image",
       {"https://c.test/a.png", "image", "https://c.test/a.png"}},
      {"a .MOV video without a poster",
       R"({"video":{"url":" https://c.test/CLIP.MOV "}})",
       "zadavu_image",
       {"https://c.test/CLIP.MOV", "video", ""}},
      {"a video task's plain link",
       R"({"url":"https://c.test/file"})",
       "zadavu_video",
       {"https://c.test/file", "video", ""}},
      {"a poster beside the video",
       R"({"video":"https://c.test/v.mp4","meta":{"thumbnailUrl":"https://c.test/t.jpg"}})",
       "video_x",
       {"https://c.test/v.mp4", "video", "https://c.test/t.jpg"}},
      {"a poster key holding a video is no poster",
       R"({"video":"https://c.test/v.mp4","posterUrl":"https://c.test/p.mp4"})",
       "zadavu_video",
       {"https://c.test/v.mp4", "video", ""}},
      {"a local resource file",
       R"({"image":"/api/resources/res_1/file"})",
       "zadavu_image",
       {"/api/resources/res_1/file", "image", "/api/resources/res_1/file"}},
      {"data URLs are never previews",
       R"({"images":[{"dataUrl":"data:image/png;base64,AA"}]})",
       "zadavu_image",
       {}},
      {"keys in their order",
       R"({"outputUrl":"https://c.test/o.png","images":["https://c.test/i.png"]})",
       "zadavu_image",
       {"https://c.test/i.png", "image", "https://c.test/i.png"}},
      {"not JSON", "{", "zadavu_image", {}},
      {"blank", "", "zadavu_image", {}},
  };
  // A wanted value of {} means that address, kind and poster are all empty, so a kind without an
  // address would fail as well.
  for (const Case& c : cases) {
    EXPECT_EQ(MediaPreviewWithPoster(c.result, c.type), c.want) << c.name;
  }
}

TEST(SummaryTest, CopiesTheViewAndCutsLongPrompts) {
  model::Task t;
  t.id = "t1";
  t.user_id = "u1";
  t.type = "zadavu_image";
  t.status = "succeeded";
  t.stage = "生成完成";
  t.progress = 100;
  // Set so that the check for "routeId" at the end has something to miss; a member left empty
  // would be absent for the wrong reason.
  t.route_id = "route-internal";
  t.input_json = R"({"metadata":{"nodeId":"n1"},"config":{"apiKey":"sk-1"}})";
  t.result_json = R"({"images":[{"url":"https://c.test/a.png"}]})";
  t.created_at = TimePoint{} + std::chrono::hours(24 * 365 * 55);
  t.updated_at = t.created_at;
  // started_at is left unset on purpose. The JSON below then shows one time as null beside another
  // that is written.
  t.completed_at = t.created_at;

  std::string prompt;
  // Each character takes three bytes, so the prompt is 1500 bytes long but exactly 500 characters.
  // A limit counted in bytes would cut it here, and could split a character.
  for (int i = 0; i < 500; ++i) prompt += "狐";
  t.prompt = prompt;
  EXPECT_EQ(SummaryForOutput(t).prompt, prompt);
  // One character more, 501 in all, is cut back to the first 500 and then given the dots, which
  // come on top of the limit.
  t.prompt = prompt + "狸";
  const Summary s = SummaryForOutput(t);
  EXPECT_EQ(s.prompt, prompt + "...");
  EXPECT_EQ(s.preview_url, "https://c.test/a.png");
  EXPECT_EQ(s.client_context, ClientContext{.node_id = "n1"});

  // Looks at the JSON and not at the struct, since which members are written and which are left
  // out is decided there.
  const json::object o = json::value_from(s).as_object();
  EXPECT_TRUE(o.at("startedAt").is_null());
  EXPECT_TRUE(o.at("completedAt").is_string());
  EXPECT_EQ(o.at("progress").as_int64(), 100);
  EXPECT_EQ(o.at("clientContext"), (json::object{{"nodeId", "n1"}}));
  // These are absent for two reasons: the first six have empty or zero values, while the user id,
  // the input and the route have no place in a summary at all, although the task has all three
  // set.
  for (std::string_view absent :
       {"projectId", "error", "errorCode", "outcome", "outputs", "providerCancelAttempts",
        "providerCancelRequestedAt", "userId", "inputJson", "routeId"}) {
    EXPECT_FALSE(o.contains(absent)) << absent;
  }
}

// The list's written text is the sorted writing of its value, whatever is
// set: a member written out of order or in another form shows here.
TEST(SummaryTest, AListIsWrittenAsItsValueWithSortedKeys) {
  // The 7 milliseconds make the time fall between two seconds, so both writers must agree on the
  // fraction as well.
  const TimePoint at =
      TimePoint{} + std::chrono::hours(24 * 365 * 56) + std::chrono::milliseconds(7);
  // Sets every member of a summary, so that each key appears once in a list and its place in the
  // order is checked. The texts hold a quote, a backslash, a line end, a control character and the
  // signs < > &, which a hand-written writer could escape in another way, and the progress is
  // negative.
  Summary full{
      .id = "t\"1\\",
      .project_id = "p1",
      .type = "zadavu_video",
      .status = "failed",
      .stage = "任务失败\n",
      .progress = -3,
      .prompt = "a <b> & \x01 c",
      .operation = "generate",
      .provider = "managed",
      .model = "vid-1",
      .provider_request_id = "cgt-1",
      .provider_cancel_status = "requested",
      .provider_cancel_error = "timeout",
      .provider_cancel_attempts = 2,
      .provider_cancel_requested_at = at,
      .provider_cancelled_at = at + std::chrono::seconds(1),
      .error = "请求过于频繁",
      .error_code = "throttled",
      .failure_diagnostics =
          model::TaskFailureDiagnostics{
              .execution_result = "failed", .summary = "429", .http_status = 429},
      .preview_url = "https://c.test/v.mp4",
      .preview_kind = "video",
      .preview_poster_url = "https://c.test/v.jpg",
      .attempts = 4,
      .started_at = at,
      .completed_at = at,
      .created_at = at,
      .updated_at = at,
      .client_context = ClientContext{.node_id = "n1",
                                      .conversation_id = "c1",
                                      .message_id = "m1",
                                      .batch_index = 1,
                                      .batch_count = 2},
      .outcome = model::TaskOutcome{.phase = "retrievable",
                                    .regenerate = "blocked",
                                    .reason = "provider_result_pending",
                                    .reconcile_deadline = "2026-01-01T00:00:00Z",
                                    .resend_until = "2026-01-01T23:00:00Z"},
      .result_state = "FAILED_RETRYABLE",
      .outputs = {CanonicalOutput{
                      .output_index = 0,
                      .media_type = "video",
                      .provider_artifact_ref = "https://c.test/v.mp4",
                      .effect_key = "materialize:t1:0",
                      .target_binding = TargetBinding{.node_id = "n1", .source = "zadavu"}},
                  CanonicalOutput{.output_index = 1, .media_type = "video"}},
      .delivery =
          model::TaskDeliveryProgress{.outputs = {{.output_index = 0, .downloaded_bytes = 7}}},
      .reference_progress =
          model::TaskReferenceProgress{.label = "ref", .phase = "uploading", .loaded_bytes = 1}};
  // The variants below start from the full summary, so each tests its own part among members that
  // are all set.
  Summary every_context = full;
  every_context.client_context = ClientContext{.node_id = "n",
                                               .source = "s",
                                               .scene_id = "sc",
                                               .conversation_id = "c",
                                               .message_id = "m",
                                               .batch_index = 3,
                                               .batch_count = 9,
                                               .domain_project_id = "d",
                                               .chapter_id = "ch",
                                               .chapter_operation = "storyboard",
                                               .shot_id = "sh",
                                               .workflow_step_id = "w",
                                               .artifact_type = "a"};
  // Without the two times the outcome is written by its other members, so leaving these out inside
  // a nested object is compared too.
  every_context.outcome->reconcile_deadline.clear();
  every_context.outcome->resend_until.clear();
  // Outputs with every member, with members that need escaping, with a
  // binding of blanks only (not shown) and with an index past an int.
  Summary every_output = full;
  // The last index is 4294967301. Passed through 32 bits it would be written as 5, which the
  // comparison would show. The three bindings differ in their blanks: text to escape, blanks
  // alone, and an id with blanks around it beside a message id of blanks.
  every_output.outputs = {
      CanonicalOutput{.output_index = 7,
                      .media_type = "image",
                      .provider_artifact_ref = "data:image/png;base64,AA==",
                      .materialized_asset_id = "generation_1",
                      .materialization_error_code = "delivery_paused",
                      .resource_id = "res_1",
                      .effect_key = "materialize:t\"1:7",
                      .target_binding = TargetBinding{.node_id = "n<1>",
                                                      .message_id = "m1",
                                                      .conversation_id = "c1",
                                                      .source = "create-page"}},
      CanonicalOutput{.output_index = -1,
                      .media_type = "",
                      .target_binding = TargetBinding{.node_id = " ", .source = "\t"}},
      CanonicalOutput{.output_index = (int64_t{1} << 32) + 5,
                      .media_type = "audio",
                      .target_binding = TargetBinding{.node_id = " n ", .message_id = " "}},
  };
  // Diagnostics with every member set (texts needing escapes, a request
  // and an input image with every number), with only what is always
  // written, and with the members left out at zero or empty.
  Summary every_diagnostic = full;
  // A duration of 8589934592 and an image limit of 1099511627776 both need more than 32 bits. The
  // second request and the second image are left at their defaults, so full and bare entries stand
  // side by side in one list.
  every_diagnostic.failure_diagnostics = model::TaskFailureDiagnostics{
      .version = "0.1.0+abc",
      .platform = "linux/amd64",
      .execution_result = "failed",
      .requests = {model::TaskRequestEvidence{.operation = "submit",
                                              .method = "POST",
                                              .dispatched = true,
                                              .transport_phase = "response",
                                              .transport_route = "direct",
                                              .attempt = 2,
                                              .outcome = "http_error",
                                              .http_status = 502,
                                              .request_id = "req\"1",
                                              .provider_code = "bad_gateway",
                                              .summary = "上游 <502>\n",
                                              .started_at = "2026-01-01T00:00:00Z",
                                              .duration_ms = int64_t{1} << 33,
                                              .request_bytes = 10,
                                              .received_bytes = 11,
                                              .declared_response_bytes = 12,
                                              .response_limit_bytes = 13},
                   model::TaskRequestEvidence{}},
      .omitted_requests = 3,
      .input = model::TaskDiagnosticInput{.protocol = "openai",
                                          .model = "img-1",
                                          .size = "1024x1024",
                                          .quality = "hd",
                                          .count = "2",
                                          .prompt_chars = 40,
                                          .image_count = 1,
                                          .video_count = 2,
                                          .audio_count = 3,
                                          .images = {{.bytes = 5, .width = 6, .height = 7}, {}},
                                          .image_limits_recorded = true,
                                          .max_images = 4,
                                          .max_image_bytes = int64_t{1} << 40},
      .source = "upstream_http",
      .summary = "\x01\"quoted\"",
      .provider_code = "rate_limit",
      .http_status = 429,
      .request_id = "r-1",
      .provider_task_id = "pt-1",
      .param = "size",
      .stage = "正在连接上游",
      .failed_operation = "reference_put",
      .transport_phase = "tls",
      .captured_at = "2026-01-01T00:00:01.5Z"};
  // Here the input is present but empty, while the next variant has no input at all. The two must
  // not be written alike by one way and differently by the other.
  Summary bare_diagnostic = full;
  bare_diagnostic.failure_diagnostics =
      model::TaskFailureDiagnostics{.input = model::TaskDiagnosticInput{}};
  Summary empty_diagnostic = full;
  empty_diagnostic.failure_diagnostics = model::TaskFailureDiagnostics{};
  // The empty list checks the bare brackets. In the fourth list a short summary stands between two
  // full ones, which tests the commas and shows that nothing of one entry is carried into the
  // next; its client context is set but has no members.
  const std::vector<std::vector<Summary>> lists = {
      {},
      {Summary{}},
      {full},
      {full, Summary{.id = "t2", .status = "queued", .client_context = ClientContext{}}, full},
      {every_context},
      {every_output},
      {every_diagnostic, bare_diagnostic, empty_diagnostic}};
  for (const std::vector<Summary>& list : lists) {
    // Starts with text already in the string, because the writer has to append. One that cleared
    // the string first would lose the prefix.
    std::string written = "prefix";
    AppendSummariesJson(written, list);
    // Keys are sorted on this side by the general writer, whereas the list writer has to put them
    // in that order itself. A new member of a summary therefore has to be added to both ways at
    // its sorted place.
    EXPECT_EQ(written, "prefix" + WriteJson(json::value_from(list), {.sort_keys = true}));
  }
  // The resend offer reaches the page under its own name.
  std::string one;
  AppendSummariesJson(one, {full});
  EXPECT_NE(one.find(R"("resendUntil":"2026-01-01T23:00:00Z")"), std::string::npos) << one;
}

// A stored failure's message is kept per thread for the texts read lately:
// asked again, after other texts and after more texts than are kept, it
// is what a first reading in a fresh thread gives, for every stage.
TEST(SummaryTest, AKeptFailureMessageIsTheFirstMessage) {
  std::vector<std::pair<std::string, std::string>> rows;
  const std::string_view stages[] = {"生成失败", failure::kStageSubmissionUnknown,
                                     failure::kStageNotSubmitted, ""};
  // The texts carry their number, so all 300 differ. The text kind repeats every 3 rows and the
  // stage every 4, so any 12 rows in a run hold every pairing of the two.
  for (int i = 0; i < 300; ++i) {
    std::string text = i % 3 == 0   ? "请求过于频繁 " + std::to_string(i)
                       : i % 3 == 1 ? "HTTP 500 request_id=req-" + std::to_string(i)
                                    : "内容未通过审核 sensitive " + std::to_string(i);
    rows.emplace_back(std::move(text), std::string(stages[i % 4]));
  }
  // A blank text has the empty message, which must come back as kept or read afresh without being
  // taken for a missing entry.
  rows.emplace_back("  ", "生成失败");
  std::vector<std::string> first(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // A new thread has nothing kept from earlier rows, so its message is a first reading. The join
    // comes before the next row, and the threads do not overlap.
    std::thread([&, i] {
      first[i] = SafePersistedFailureMessage(rows[i].first, rows[i].second);
    }).join();
  }
  // The reverse run follows the forward one directly, so the last texts are asked again soon and
  // the first after nearly all the others.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(SafePersistedFailureMessage(rows[i].first, rows[i].second), first[i]) << i;
    }
    for (size_t i = rows.size(); i-- > 0;) {
      EXPECT_EQ(SafePersistedFailureMessage(rows[i].first, rows[i].second), first[i]) << i;
    }
  }
}

TEST(OwnChannelTest, SupportAdviceBecomesTheProvidersConsoleOnTheUsersOwnChannel) {
  // The second and third sentences both send the user to support and are replaced as a whole, the
  // warning against submitting again included, yet the advice appears once. The first sentence and
  // the tail "末尾", which has no closing "。", stay as they are.
  EXPECT_EQ(
      OwnChannelFailureMessage("图片结果尚未确认。请保留任务记录并联系支持查询结果，不要重复提交。"
                               "请联系支持核对。末尾"),
      "图片结果尚未确认。" + std::string(kOwnChannelAdvice) + "。末尾");
  // A message without any mention of support comes back unchanged, so the advice is not simply
  // added to every failure.
  EXPECT_EQ(OwnChannelFailureMessage("生成失败。请稍后重试。"), "生成失败。请稍后重试。");

  // Used in place of the origin at the top of the tests. The case with the managed host matches
  // this one with capitals and port 443.
  const std::string managed = "https://api.zolvex.test";
  struct Case {
    std::string name;
    std::string input;
    bool own;
  };
  // Only an address that is known to be elsewhere makes a channel the user's own. The managed
  // reference wins over such an address, and an input that cannot be read counts as not the user's
  // own, so those rows keep the advice to ask support.
  const std::vector<Case> cases = {
      {"own address", R"({"config":{"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-1"}})", true},
      {"managed reference",
       R"({"config":{"baseUrl":"http://127.0.0.1:9/v1","credentialRef":"zolvex"}})", false},
      {"managed host", R"({"config":{"baseUrl":"https://API.zolvex.test:443/v1"}})", false},
      {"catalogue channel", R"({"config":{"channelId":"c1"}})", false},
      {"no config", R"({"mode":"image"})", false},
      {"unreadable", "enc:v1:AAAA", false},
  };
  // A stored uncertain image failure, shown as stored beside its code, and
  // one whose stage alone says the submission is unknown.
  struct Stored {
    std::string stage, error, code;
  };
  const std::vector<Stored> failures = {
      {"生成失败", "图片结果尚未确认，已停止自动重发；请保留任务记录并联系支持查询结果",
       "submission_uncertain"},
      {"submission_unknown", "provider timeout", ""},
  };
  for (const Stored& f : failures) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " / " + f.stage);
      model::Task t;
      t.id = "t1";
      t.type = "zadavu_image";
      t.status = "failed";
      t.stage = f.stage;
      t.error = f.error;
      t.error_code = f.code;
      t.input_json = c.input;
      // The view of the failure alone knows nothing of the channel, so it gives the message before
      // any replacing and serves as the baseline for each case.
      const std::string as_stored = PersistedFailureView(f.error, f.stage, f.code).message;
      const std::string shown = TaskForOutput(t, managed).error;
      // The list and the single task must replace the advice alike, or the user would read two
      // different instructions for one failure.
      EXPECT_EQ(SummaryForOutput(t, managed).error, shown);
      if (!c.own) {
        EXPECT_EQ(shown, as_stored);
        continue;
      }
      // Whether the message made from a stage mentions support is up to the failure code. If it
      // does not, there is nothing to replace and the message has to pass through untouched even
      // on the user's own channel.
      if (as_stored.find("联系支持") == std::string::npos) {
        EXPECT_EQ(shown, as_stored);
        continue;
      }
      // Both halves are needed: the mention of support must be gone, and the advice must stand in
      // its place, so that merely dropping the sentence would fail.
      EXPECT_EQ(shown.find("联系支持"), std::string::npos) << shown;
      EXPECT_NE(shown.find(kOwnChannelAdvice), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace zolvex::task
