// Create and poll requests of every built-in protocol, as canonical JSON.
#include <gtest/gtest.h>

#include <functional>

#include "providers/builtins/test_requests.h"

namespace zolvex::builtins {
namespace {

using protocol::GenerationRequest;
using test::BodyText;
using test::Create;
using test::Ref;

// One row of the table: setup changes a fresh BaseRequest, and the request is then built for the
// named protocol. The name appears in failure messages, which is how a failing row is found.
struct BodyCase {
  const char* name;
  const char* protocol;
  std::function<void(GenerationRequest&)> setup;
  const char* want;  // canonical body, or the error text after "error: "
};

// The "m" and "p" in the expected bodies come from here. Fields left unset bring out the defaults
// of each protocol, such as "seconds":"6" for newapi-channel-2 and "duration":5 for
// volcengine-ark-video.
GenerationRequest BaseRequest() {
  GenerationRequest r;
  r.capability = protocol::kCapabilityVideo;
  r.model = "m";
  r.prompt = "p";
  return r;
}

TEST(BuiltinBodiesTest, CreateBodies) {
  // Adjacent string literals join into one expected text, and keys stand in sorted order at each
  // level. A new row has to follow that order to match.
  const BodyCase cases[] = {
      {"newapi-channel-2 defaults", "newapi-channel-2", [](GenerationRequest&) {},
       R"({"aspect_ratio":"16:9","model":"m","prompt":"p","seconds":"6"})"},
      {"newapi-channel-2 one second is a duration", "newapi-channel-2",
       [](GenerationRequest& r) { r.duration = 1; },
       R"({"aspect_ratio":"16:9","model":"m","prompt":"p","seconds":"1"})"},
      {"newapi-channel-2 first frame wins", "newapi-channel-2",
       [](GenerationRequest& r) {
         // The frame role is recognised despite its blanks and decides "image" and "image_url",
         // although that image comes second. "image_urls" keeps the order given and drops the
         // blank reference.
         r.images = {Ref("https://x/ref.png", "reference_image"),
                     Ref("https://x/first.png", " first_frame "), Ref(" ")};
         // The leading blank is expected in the body unchanged: this value is passed on untrimmed.
         r.resolution = " 1080p";
         r.generate_audio = true;
         r.audios = {Ref("https://x/a.mp3")};
       },
       R"({"aspect_ratio":"16:9","audio_urls":["https://x/a.mp3"],"generate_audio":true,)"
       R"("image":"https://x/first.png","image_url":"https://x/first.png",)"
       R"("image_urls":["https://x/ref.png","https://x/first.png"],"model":"m","prompt":"p",)"
       R"("resolution":" 1080p","seconds":"6"})"},
      {"ark seedance 2.5 inpaint", "volcengine-ark-video",
       [](GenerationRequest& r) {
         // Inpainting a video changes several fields together: the task type becomes "edit", the
         // ratio "adaptive", and the duration -1 although the request asks for 5.
         r.model = "seedance-2.5-pro";
         r.duration = 5;
         r.videos = {Ref("https://x/v.mp4")};
         r.operation = "inpaint";
       },
       R"({"content":[{"text":"p","type":"text"},{"role":"reference_video","type":"video_url",)"
       R"("video_url":{"url":"https://x/v.mp4"}}],"duration":-1,"model":"seedance-2.5-pro",)"
       R"("omni_reference_task_type":"edit","ratio":"adaptive","resolution":"720p"})"},
      {"ark ten images", "volcengine-ark-video",
       [](GenerationRequest& r) { r.images.assign(10, Ref("https://x/a.png")); },
       "error: 火山方舟全模态参考最多支持 9 张图片、3 个视频和 3 个音频"},
      {"ark audio alone", "volcengine-ark-video",
       [](GenerationRequest& r) { r.audios = {Ref("https://x/a.mp3")}; },
       "error: 火山方舟全模态参考不支持纯音频或文本+音频，请同时添加参考图片或参考视频"},
      {"ark roles and flags", "volcengine-ark-video",
       [](GenerationRequest& r) {
         // Entries keep the request's order after the text, and the image without a role becomes a
         // reference_image. The audio is accepted because images come with it; alone it is
         // refused, as the row above shows.
         r.images = {Ref("https://x/a.png"), Ref("https://x/f.png", "first_frame")};
         r.audios = {Ref("https://x/a.mp3")};
         r.watermark = true;
       },
       R"({"content":[{"text":"p","type":"text"},{"image_url":{"url":"https://x/a.png"},)"
       R"("role":"reference_image","type":"image_url"},{"image_url":{"url":"https://x/f.png"},)"
       R"("role":"first_frame","type":"image_url"},{"audio_url":{"url":"https://x/a.mp3"},)"
       R"("role":"reference_audio","type":"audio_url"}],"duration":5,"model":"m",)"
       R"("ratio":"16:9","resolution":"720p","watermark":true})"},
      {"agnes v2.0 five seconds", "agnes-video",
       [](GenerationRequest& r) {
         // The frame count is duration times frame rate plus one: 5 * 24 + 1 = 121.
         r.model = "agnes-video-v2.0";
         r.duration = 5;
       },
       R"({"frame_rate":24,"model":"agnes-video-v2.0","num_frames":121,"prompt":"p"})"},
      {"agnes v2.0 twenty seconds is capped", "agnes-video",
       [](GenerationRequest& r) {
         // 20 * 24 + 1 would be 481, so the expected 441 shows the upper limit at work.
         r.model = "agnes-video-v2.0";
         r.duration = 20;
       },
       R"({"frame_rate":24,"model":"agnes-video-v2.0","num_frames":441,"prompt":"p"})"},
      {"agnes v2.0 frame rate from task input", "agnes-video",
       [](GenerationRequest& r) {
         // 5 * 30 + 1 is 151, yet 153 is expected. Like 121 and 441, it is one more than a
         // multiple of 8: 153 = 8 * 19 + 1.
         r.model = "agnes-video-v2.0";
         r.duration = 5;
         r.extra["frame_rate"] = 30.0;
       },
       R"({"frame_rate":30,"model":"agnes-video-v2.0","num_frames":153,"prompt":"p"})"},
      {"agnes v2.0 keyframes", "agnes-video",
       [](GenerationRequest& r) {
         // Two images without roles turn into key frames inside "extra_body", next to the caller's
         // own "seed" rather than in place of it. The 7.0 is written as 7.
         r.model = "agnes-video-v2.0";
         r.images = {Ref("https://x/1.png"), Ref("https://x/2.png")};
         r.extra["extra_body"] = json::object{{"seed", 7.0}};
       },
       R"({"extra_body":{"image":["https://x/1.png","https://x/2.png"],"mode":"keyframes",)"
       R"("seed":7},"model":"agnes-video-v2.0","prompt":"p"})"},
      {"agnes 2.5 text", "agnes-video", [](GenerationRequest& r) { r.model = " agnes-video-2.5 "; },
       R"({"aspect_ratio":"16:9","mode":"text","model":" agnes-video-2.5 ","n":1,"prompt":"p",)"
       R"("seconds":"5","size":"720P"})"},
      {"agnes 2.5 keyframe order", "agnes-video",
       [](GenerationRequest& r) {
         // The role outranks the order of the list: the second image becomes first_frame and the
         // plain one fills last_frame. The size is written with a multiplication sign and still
         // reduces to 16:9, and "1440P" becomes "2K".
         r.model = "agnes-video-2.5";
         r.images = {Ref("https://x/plain.png"), Ref("https://x/first.png", "first_frame")};
         r.aspect_ratio = "1280×720";
         r.resolution = "1440P";
       },
       R"({"aspect_ratio":"16:9","first_frame":"https://x/first.png",)"
       R"("last_frame":"https://x/plain.png","mode":"keyframe","model":"agnes-video-2.5",)"
       R"("n":1,"prompt":"p","seconds":"5","size":"2K"})"},
      {"agnes unknown model", "agnes-video",
       [](GenerationRequest& r) { r.model = "Agnes-Video-2.5"; },
       R"(error: Agnes 不支持模型 "Agnes-Video-2.5")"},
      {"agnes flash size", "agnes-video",
       [](GenerationRequest& r) {
         // The Flash model takes no size but 720P; 960p is refused rather than mapped to a near
         // size.
         r.model = "agnes-video-2.5-flash";
         r.resolution = "960p";
       },
       "error: Agnes Video 2.5 Flash 仅支持 720P"},
      {"agnes mixing", "agnes-video",
       [](GenerationRequest& r) {
         // A frame role and reference audio ask for two different modes, so the request fails
         // instead of dropping one of them.
         r.model = "agnes-video-2.5";
         r.images = {Ref("https://x/f.png", "first_frame")};
         r.audios = {Ref("https://x/a.mp3")};
       },
       "error: Agnes 2.5 不能同时混用首尾帧和角色、视频或音频参考素材"},
      {"agnes inexact ratio", "agnes-video",
       [](GenerationRequest& r) {
         // 2560:1080 reduces to 64:27, about 2.37, while 21:9 is about 2.33. Only an exact ratio
         // counts, so the near match is refused.
         r.model = "agnes-video-2.5";
         r.aspect_ratio = "2560x1080";
       },
       "error: Agnes Video 2.5 画幅必须是 21:9、16:9、4:3、1:1、3:4 或 9:16"},
      {"agnes 2.5 reference media", "agnes-video",
       [](GenerationRequest& r) {
         // Three images without roles and a video select the reference mode. 720x1280 reduces to
         // 9:16. Images are written as plain addresses, but videos as objects with a "url".
         r.model = "agnes-video-2.5";
         r.images = {Ref("https://x/1.png"), Ref("https://x/2.png"), Ref("https://x/3.png")};
         r.videos = {Ref("https://x/v.mp4")};
         r.aspect_ratio = "720x1280";
         r.extra["seed"] = 11.0;
       },
       R"({"aspect_ratio":"9:16","images":["https://x/1.png","https://x/2.png","https://x/3.png"],)"
       R"("mode":"reference","model":"agnes-video-2.5","n":1,"prompt":"p","seconds":"5",)"
       R"("seed":11,"size":"720P","videos":[{"url":"https://x/v.mp4"}]})"},
      {"agnes 2.5 key frames need one or two images", "agnes-video",
       [](GenerationRequest& r) {
         // The operation asks for key frames, and three images exceed the two that mode takes.
         // Without an operation, three images and a video pass as references in the row above.
         r.model = "agnes-video-2.5";
         r.operation = "image_to_video";
         r.images.assign(3, Ref("https://x/a.png"));
       },
       "error: Agnes 2.5 keyframe 模式需要 1 到 2 张图片，且不接受音视频参考"},
      {"agnes 2.5 mode is case-sensitive", "agnes-video",
       [](GenerationRequest& r) {
         // The mode from the task input is compared as written, so the capital K makes it unknown.
         r.model = "agnes-video-2.5";
         r.extra["mode"] = "Keyframe";
       },
       "error: Agnes 2.5 mode 必须是 text、keyframe 或 reference"},
      {"agnes pixel size with blanks", "agnes-video",
       [](GenerationRequest& r) {
         // 1280 by 720 would be 16:9, but the blanks around the "x" keep it from being read as a
         // pixel size.
         r.model = "agnes-video-2.5";
         r.aspect_ratio = "1280 x 720";
       },
       "error: Agnes Video 2.5 画幅必须是 21:9、16:9、4:3、1:1、3:4 或 9:16"},
      {"agnes flash six images", "agnes-video",
       [](GenerationRequest& r) {
         // One more than the limit of five reference images.
         r.model = "agnes-video-2.5-flash";
         r.images.assign(6, Ref("https://x/a.png"));
       },
       "error: Agnes Video 2.5 Flash 最多支持 5 张参考图"},
      {"agnes v2.0 reference operation", "agnes-video",
       [](GenerationRequest& r) {
         // The operation alone causes the refusal; the request has no images.
         r.model = "agnes-video-v2.0";
         r.operation = "reference_to_video";
       },
       "error: Agnes Video V2.0 不支持角色或风格参考图模式，请改用 Agnes Video 2.5"},
      {"agnes v2.0 fast frame rate is kept but not used", "agnes-video",
       [](GenerationRequest& r) {
         // The rate 120 goes into the body, but the count stays 121, which is 5 * 24 + 1. With a
         // single image the address goes under "image", and the caller's "extra_body" is absent
         // from the expected body.
         r.model = "agnes-video-v2.0";
         r.duration = 5;
         r.extra["frame_rate"] = 120.0;
         r.images = {Ref("https://x/1.png")};
         r.extra["extra_body"] = json::object{{"seed", 7.0}};
       },
       R"({"frame_rate":120,"image":"https://x/1.png","model":"agnes-video-v2.0",)"
       R"("num_frames":121,"prompt":"p"})"},
      {"chat completions", "chat-completion",
       [](GenerationRequest& r) {
         // An empty prompt still produces a user message. "stream" from the task input is passed
         // on, while "model" from there does not replace the request's model.
         r.prompt = "";
         r.extra["stream"] = true;
         r.extra["model"] = "other";
       },
       R"({"messages":[{"content":"","role":"user"}],"model":"m","stream":true})"},
      {"responses", "openai-response",
       [](GenerationRequest& r) { r.extra["instructions"] = "be brief"; },
       R"({"input":"p","instructions":"be brief","model":"m"})"},
      {"claude", "claude-api", [](GenerationRequest& r) { r.extra["messages"] = nullptr; },
       R"({"max_tokens":4096,"messages":null,"model":"m"})"},
      {"openai videos", "newapi",
       [](GenerationRequest& r) {
         // The duration is written as text and the pixel size is kept as given, not reduced to a
         // ratio. The reference with an empty address is dropped.
         r.duration = 4;
         r.aspect_ratio = "1280x720";
         r.images = {Ref("https://x/a.png"), Ref("")};
         r.extra["return_last_frame"] = true;
       },
       R"({"input_reference":["https://x/a.png"],"model":"m","prompt":"p",)"
       R"("return_last_frame":true,"seconds":"4","size":"1280x720"})"},
      {"newapi media tasks", "newapi-channel-1",
       [](GenerationRequest& r) {
         // This protocol keeps the blank image as an entry with an empty "url", whereas newapi and
         // newapi-channel-2 leave such references out.
         r.images = {Ref(" ")};
         r.audios = {Ref("https://x/a.mp3")};
         r.watermark = true;
       },
       R"({"input":{"media":[{"type":"reference_image","url":""},)"
       R"({"type":"reference_voice","url":"https://x/a.mp3"}],"prompt":"p"},"model":"m",)"
       R"("parameters":{"duration":5,"ratio":"16:9","resolution":"720P","watermark":true}})"},
      {"xai last frame alone", "xai-video",
       [](GenerationRequest& r) { r.images = {Ref("https://x/l.png", "last_frame")}; },
       R"({"aspect_ratio":"16:9","duration":6,"image":{"url":"https://x/l.png"},"model":"m",)"
       R"("prompt":"p","resolution":"720p"})"},
      {"xai two frames", "xai-video",
       [](GenerationRequest& r) {
         // A last frame alone is taken as the start image in the row above; together with a first
         // frame it is refused.
         r.images = {Ref("https://x/f.png", "first_frame"), Ref("https://x/l.png", "last_frame")};
       },
       "error: xAI 视频协议最多支持 1 张起始图，不支持尾帧输入"},
      {"xai frame and reference", "xai-video",
       [](GenerationRequest& r) {
         // There are two images here as well, but the mix of roles is reported rather than the
         // number of images.
         r.images = {Ref("https://x/f.png", "first_frame"),
                     Ref("https://x/r.png", "reference_image")};
       },
       "error: xAI 视频协议不能同时混用首尾帧和角色参考图"},
      {"novita reference", "novita-video",
       [](GenerationRequest& r) {
         // A single reference image is enough for the refusal, even with a usable first frame
         // beside it.
         r.images = {Ref("https://x/f.png", "first_frame"),
                     Ref("https://x/r.png", "reference_image")};
       },
       "error: Novita 视频当前不支持角色或风格参考图生视频，请改用支持 reference_to_video 的模型"},
      {"novita first image", "novita-video",
       [](GenerationRequest& r) {
         // Only the first image is sent; the second is left out without an error.
         r.images = {Ref("https://x/a.png"), Ref("https://x/b.png")};
       },
       R"({"aspect_ratio":"16:9","duration":5,"image_url":"https://x/a.png","model_name":"m",)"
       R"("prompt":"p"})"},
      {"novita local first frame inline", "novita-video",
       [](GenerationRequest& r) {
         // With a blank address, the data URL in the third argument takes its place in
         // "image_url".
         r.images = {Ref(" ", "first_frame", "data:image/png;base64,AAAA")};
       },
       R"({"aspect_ratio":"16:9","duration":5,"image_url":"data:image/png;base64,AAAA",)"
       R"("model_name":"m","prompt":"p"})"},
      {"minimax local first frame inline, an address before it", "minimax-video",
       [](GenerationRequest& r) {
         // The first image has only inline data and uses it. The second has both, and its address
         // wins. Having no role, it is sent as a reference_image.
         r.images = {Ref("", "first_frame", "data:image/png;base64,AAAA"),
                     Ref("https://x/r.png", "", "data:image/png;base64,BBBB")};
       },
       R"({"content":[{"text":"p","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,AAAA"},"role":"first_frame","type":"image_url"},)"
       R"({"image_url":{"url":"https://x/r.png"},"role":"reference_image","type":"image_url"}],)"
       R"("duration":6,"model":"m","prompt":"p"})"},
      {"minimax extra", "minimax-video",
       [](GenerationRequest& r) {
         // "duration" from the task input overrides the request's own 3, and 10.0 is written as
         // 10. The empty prompt still yields a text entry.
         r.prompt = "";
         r.duration = 3;
         r.extra["duration"] = 10.0;
         r.extra["resolution"] = "1080P";
       },
       R"({"content":[{"text":"","type":"text"}],"duration":10,"model":"m","prompt":"",)"
       R"("resolution":"1080P"})"},
      {"jimeng", "volcengine-jimeng-video",
       [](GenerationRequest& r) {
         // The task input wins twice: 5 replaces the duration 9, and "other_key" is the "req_key",
         // so the model name does not appear in the body.
         r.model = "jimeng_vgfm";
         r.duration = 9;
         r.images = {Ref("https://x/a.png")};
         r.extra["duration"] = 5.0;
         r.extra["req_key"] = "other_key";
       },
       R"({"duration":5,"image_urls":["https://x/a.png"],"prompt":"p","req_key":"other_key"})"},
      {"gemini veo", "gemini-veo",
       [](GenerationRequest& r) {
         // A blank aspect ratio is left out of "parameters". The image has only an address, which
         // gives empty inline data with the generic MIME type. "draft" is not passed on, and
         // "generateAudio" is written even though the request never sets it.
         r.aspect_ratio = " ";
         r.images = {Ref("https://x/a.png")};
         r.extra["draft"] = true;
       },
       R"({"instances":[{"image":{"inlineData":{"data":"","mimeType":"application/octet-stream"}},)"
       R"("prompt":"p"}],"parameters":{"generateAudio":false}})"},
      {"gemini veo reference", "gemini-veo",
       [](GenerationRequest& r) { r.images = {Ref("https://x/a.png", " reference_image")}; },
       "error: Gemini Veo 当前不支持角色或风格参考图生视频，请改用支持 reference_to_video 的模型"},
  };
  for (const BodyCase& c : cases) {
    // Each row starts from its own request, so no setup can affect a later row.
    GenerationRequest r = BaseRequest();
    c.setup(r);
    auto spec = Create(c.protocol, r);
    std::string_view want = c.want;
    if (want.starts_with("error: ")) {
      ASSERT_FALSE(spec) << c.name;
      // The prefix "error: " is seven characters long, and what follows must equal the whole error
      // text.
      EXPECT_EQ(spec.error().Text(), want.substr(7)) << c.name;
      continue;
    }
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().Text();
    // The whole body is compared as text, so an unexpected key fails the row just as a missing one
    // does.
    EXPECT_EQ(BodyText(*spec), want) << c.name;
    EXPECT_EQ(spec->method, "POST") << c.name;
  }
}

TEST(BuiltinBodiesTest, ArkReferenceLimits) {
  GenerationRequest r = BaseRequest();
  r.images.assign(9, Ref("https://x/i.png"));
  r.videos.assign(3, Ref("https://x/v.mp4"));
  r.audios.assign(3, Ref("https://x/a.mp3"));
  auto full = Create("volcengine-ark-video", r);
  ASSERT_TRUE(full) << full.error().Text();
  // The text entry comes first, then 9 images, 3 videos and 3 audios: 1 + 9 + 3 + 3 = 16.
  EXPECT_EQ(full->body.Find("content")->AsList().size(), 16u);
  // Each pass adds a fourth entry to one list and removes it again, so the other list is back at
  // its limit of three when its turn comes. Images over the limit have their own row in
  // CreateBodies.
  for (auto* list : {&r.videos, &r.audios}) {
    list->push_back(Ref("https://x/more"));
    auto over = Create("volcengine-ark-video", r);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(), "火山方舟全模态参考最多支持 9 张图片、3 个视频和 3 个音频");
    list->pop_back();
  }
}

TEST(BuiltinBodiesTest, SpecsCarryPathContentTypeAndHeaders) {
  GenerationRequest r = BaseRequest();
  // The slash and the blank have to be escaped so that the model name stays a single path segment.
  r.model = "models/veo 3";
  auto veo = Create("gemini-veo", r);
  ASSERT_TRUE(veo);
  EXPECT_EQ(veo->path, "/v1beta/models/models%2Fveo%203:predictLongRunning");
  auto claude = Create("claude-api", r);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->path, "/v1/messages");
  EXPECT_EQ(claude->headers.at("anthropic-version"), "2023-06-01");
  auto videos = Create("newapi", r);
  ASSERT_TRUE(videos);
  EXPECT_EQ(videos->content_type, "multipart/form-data");
  EXPECT_TRUE(videos->default_path_prefix.empty());
  // The integers the system writes stay integers in the body.
  auto ark = Create("volcengine-ark-video", r);
  ASSERT_TRUE(ark);
  // The number's type needs its own check: in the compared text a floating 7.0 also reads as 7, so
  // CreateBodies could not show the difference.
  EXPECT_TRUE(ark->body.Find("duration")->IsInt());
}

TEST(BuiltinBodiesTest, DraftNormalisationLeavesTheCallersRequest) {
  GenerationRequest r = BaseRequest();
  r.model = "seedance-2.5-pro";
  r.duration = 5;
  // With a draft task id the content shrinks to a reference to that task: prompt, duration and the
  // "draft" flag are gone from the expected body.
  r.extra["draft_task_id"] = "d1";
  r.extra["draft"] = true;
  auto spec = Create("volcengine-ark-video", r);
  ASSERT_TRUE(spec);
  EXPECT_EQ(
      BodyText(*spec),
      R"({"content":[{"draft_task":{"id":"d1"},"type":"draft_task"}],"model":"seedance-2.5-pro",)"
      R"("resolution":"720p"})");
  // The builder has to work on its own copy. If it removed "draft" or the prompt from the request
  // passed in, these two checks would fail.
  EXPECT_TRUE(r.extra.contains("draft"));
  EXPECT_EQ(r.prompt, "p");
}

TEST(BuiltinBodiesTest, PollRequests) {
  struct Case {
    const char* protocol;
    const char* task;
    const char* model;
    const char* method;
    const char* path;
    const char* body;  // "" for none
  };
  // In a query a blank becomes "+", in a path "%20", and a slash inside an id becomes "%2F" in
  // both. For gemini-veo the slashes of an operation name stay separators: each segment is escaped
  // by itself, a leading slash is dropped and "operations/" is added when the name does not start
  // with it. The last row polls with POST, taking "req_key" from the model.
  const Case cases[] = {
      {"novita-video", "a b/c", "", "GET", "/v3/async/task-result?task_id=a+b%2Fc", ""},
      {"xai-video", "a b/c", "", "GET", "/v1/videos/a%20b%2Fc", ""},
      {"newapi-channel-2", "t/1", "", "GET", "/v1/video/generations/t%2F1", ""},
      {"volcengine-ark-video", "cgt-1", "", "GET", "/api/v3/contents/generations/tasks/cgt-1", ""},
      {"gemini-veo", "/operations/x", "", "GET", "/v1beta/operations/x", ""},
      {"gemini-veo", "operations/x", "", "GET", "/v1beta/operations/x", ""},
      {"gemini-veo", "x", "", "GET", "/v1beta/operations/x", ""},
      {"gemini-veo", "models/veo/operations/x", "", "GET",
       "/v1beta/operations/models/veo/operations/x", ""},
      {"gemini-veo", "operations/a?b/../c d", "", "GET", "/v1beta/operations/a%3Fb/%2E%2E/c%20d",
       ""},
      {"agnes-video", "a b", " agnes-video-2.5 ", "GET",
       "/agnesapi?video_id=a+b&model_name=agnes-video-2.5", ""},
      {"volcengine-jimeng-video", "t1", "jm", "POST", "/CVSync2AsyncGetResult",
       R"({"req_key":"jm","task_id":"t1"})"},
  };
  for (const Case& c : cases) {
    protocol::PollContext poll;
    poll.task_id = c.task;
    poll.model = c.model;
    auto spec = test::Adapter(c.protocol)->BuildPoll(Context::Background(), poll);
    ASSERT_TRUE(spec) << c.protocol;
    EXPECT_EQ(spec->method, c.method) << c.protocol;
    EXPECT_EQ(spec->path, c.path) << c.protocol << " " << c.task;
    // A request without a body reports IsNothing, which is matched with the empty text of the GET
    // rows.
    EXPECT_EQ(spec->body.IsNothing() ? "" : BodyText(*spec), c.body) << c.protocol;
  }
  protocol::PollContext from_request;
  from_request.task_id = "v";
  // The model of the poll context is left empty here, so the name in the path has to come from the
  // original request.
  from_request.request.model = "agnes-video-v2.0";
  auto agnes = test::Adapter("agnes-video")->BuildPoll(Context::Background(), from_request);
  ASSERT_TRUE(agnes);
  EXPECT_EQ(agnes->path, "/agnesapi?video_id=v&model_name=agnes-video-v2.0");
  // Besides its path, this request must also have the origin_path flag set.
  EXPECT_TRUE(agnes->origin_path);
}

}  // namespace
}  // namespace zolvex::builtins
