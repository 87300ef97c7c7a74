// The headless program started with the repository's official plug-in
// folder, as an installed program finds its own: the shipped and official
// plug-ins are listed, a Seedream model on an OpenAI-image channel goes to
// the Ark image interface of its official package, an xAI, a MiniMax, a
// Novita and an Agnes video go through their official declarative video
// interfaces, and speech goes through the official speech interface, each
// against a small server on loopback that answers in that provider's shape.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

// A 1x1 PNG.
constexpr char kSeedreamPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// Assigning headers replaces the whole header list, so Content-Type is the one header this helper
// leaves on the reply.
FakeResponse JsonReply(std::string body) {
  FakeResponse r = FakeResponse::Text(200, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// GoogleTest builds a fresh fixture for each test, so program state and heard requests never carry
// over. The tests that generate media keep one order: register the provider's routes, start the
// program, save the channel and the canvas, create tasks, wait for them to end, then read what the
// provider heard.
class OfficialPluginsTest : public ::testing::Test {
 protected:
  // Runs before each test body and does not start the program, so a test can still change the
  // environment before it calls Start.
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not come up.
    ASSERT_TRUE(provider_.ok());
    program_.SetProgramEnvironment("ZADAVU_OFFICIAL_PLUGIN_DIR", ZX_PLUGIN_PACKAGES_DIR);
    // The program's log goes to a file of the test, so the start's lines
    // can be read back.
    const fs::path wrapper = program_.root() / "zolvex-logged";
    // exec replaces the shell with the program, so the process the harness started is the program
    // itself and a signal to it is not caught by a shell in between. "$@" passes the arguments on
    // unchanged, and 2>> appends, so a second start would keep the earlier lines. The temporary
    // stream closes at the end of this statement, so the script is fully written before it is made
    // executable.
    std::ofstream(wrapper) << "#!/bin/sh\nexec '"
                           << testing::ProgramHarness::BuiltProgram().string() << "' \"$@\" 2>>'"
                           << LogPath().string() << "'\n";
    ::chmod(wrapper.c_str(), 0755);
    // Must come before Start, and after the script exists and has its execute bits.
    program_.UseProgram(wrapper);
  }
  // Runs even when an ASSERT left the test body early. Stopping here matters because provider_,
  // declared last, is destroyed first: the program must not still be polling it by then.
  void TearDown() override { program_.Stop(); }

  fs::path LogPath() const { return program_.root() / "program.log"; }
  // An unreadable log gives an empty string, so this can be streamed into a failure message even
  // when the program never got as far as writing one.
  std::string Log() const {
    auto text = ReadFile(LogPath());
    return text ? *text : std::string();
  }
  // Results are compared as text throughout: a count of one row is "1", not a number.
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  // Joins the three columns with spaces. It serves as the failure message of most waits, and the
  // tests of failing tasks also search it for the error words a user would see.
  std::string TaskOutcome(const std::string& task) {
    return Query("SELECT status || ' ' || stage || ' ' || error FROM tasks WHERE id = ?", {task});
  }
  // Every request the fake vendor heard, in order, and the task's times:
  // printed where a task did not end, for where it waited.
  std::string Heard(const std::string& task) {
    // The first line is this task's own row; the lines after it cover the whole server, so
    // requests of other tasks in the same test show up too.
    std::string out = Query(
        "SELECT 'created ' || created_at || ', updated ' || updated_at || ', attempts ' || "
        "attempts FROM tasks WHERE id = ?",
        {task});
    for (const FakeRequest& r : provider_.Requests()) out += "\n  " + r.method + " " + r.path;
    return out;
  }
  // Both method and path must match exactly. The path carries no query: polls such as
  // /agnesapi?video_id=... are found under "/agnesapi" and their query is read from r.query. The
  // result is a copy, so a count taken before a step can be compared with one taken after it.
  std::vector<FakeRequest> Seen(const std::string& method, const std::string& path) {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : provider_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Returns the new task's id, or "" when the program refused the request. ASSERT cannot be used
  // in a function that returns a value, so callers follow up with ASSERT_FALSE(task.empty()) to
  // stop the test.
  std::string CreateTask(const std::string& body) {
    auto created = program_.Api("POST", "/tasks", body);
    EXPECT_EQ(created.status, 200) << created.body;
    // An error reply need not hold an id, so it is not read for one.
    if (created.status != 200) return "";
    return std::string(testing::ProgramHarness::Data(created)["id"].as_string());
  }

  // The harness sets the program's folders before the provider's threads start.
  testing::ProgramHarness program_;
  // Already listening when SetUp runs, on an address known only at run time; that is why channels
  // and replies are built with provider_.URL().
  testing::FakeHttpServer provider_;
};

TEST_F(OfficialPluginsTest, TheShippedAndOfficialPluginsAreListed) {
  ASSERT_TRUE(program_.Start()) << Log();
  auto listed = program_.Api("GET", "/plugins");
  ASSERT_EQ(listed.status, 200) << listed.body;
  bj::object page = testing::ProgramHarness::Data(listed);
  EXPECT_FALSE(page.contains("notice")) << listed.body;
  // Keyed by id, so the order of the listing does not matter and plug-ins beyond the expected ones
  // do not fail the test.
  std::map<std::string, bj::object> by_id;
  // operator[] on a Boost.JSON object inserts null for a missing key, so a reply with no "plugins"
  // fails this check with the body printed instead of throwing.
  ASSERT_TRUE(page["plugins"].is_array()) << listed.body;
  for (const bj::value& v : page["plugins"].as_array()) {
    const bj::object& plugin = v.as_object();
    by_id[std::string(plugin.at("manifest").at("id").as_string())] = plugin;
  }
  for (const char* id :
       {"zolvex-plugin-market", "zolvex-plugin-jq8v", "volcengine-ark-image",
        "volcengine-ark-agent-plan-image", "grok-image", "xai-video", "gemini-veo",
        "volcengine-ark-video", "volcengine-ark-agent-plan-video", "newapi-channel-2",
        "newapi-channel-1", "newapi", "volcengine-jimeng-video", "openai-audio", "minimax-video",
        "novita-video", "agnes-video", "zolvex-plugin-eagle-asset-connector"}) {
    SCOPED_TRACE(id);
    auto it = by_id.find(id);
    // Fatal, because the next lines dereference the iterator.
    ASSERT_NE(it, by_id.end()) << listed.body;
    EXPECT_EQ(it->second.at("source").as_string(), "official");
    EXPECT_EQ(it->second.at("status").as_string(), "enabled");
  }
  // The Eagle connector ships: with no Eagle running, each of its route
  // prefixes says so in the client's words, as Eagle's state and not a
  // fault of the program.
  for (const char* prefix : {"/plugins/eagle", "/plugins/eagle-asset-connector",
                             "/plugins/zolvex-plugin-eagle-asset-connector"}) {
    SCOPED_TRACE(prefix);
    // The check depends on nothing answering at this loopback port while the test runs. The same
    // 503 and the same error code are expected from each prefix, which shows that all three lead
    // to the same connector.
    auto eagle =
        program_.Api("GET", std::string(prefix) + "/library?baseUrl=http://127.0.0.1:41595");
    EXPECT_EQ(eagle.status, 503) << eagle.body;
    EXPECT_NE(eagle.body.find("无法连接 Eagle，请确认 Eagle 已启动并打开素材库"), std::string::npos)
        << eagle.body;
    EXPECT_NE(eagle.body.find("eagle_unavailable"), std::string::npos) << eagle.body;
  }
  // The log is read only once the program has ended, so lines written during shutdown are searched
  // as well.
  program_.Stop();
  const std::string log = Log();
  // The first two texts say that the official plug-in folder was not found and that the plug-in
  // runtime failed to open. They must be absent in addition to the listing being right.
  EXPECT_EQ(log.find("未找到官方插件目录"), std::string::npos) << log;
  EXPECT_EQ(log.find("插件运行时打开失败"), std::string::npos) << log;
  EXPECT_EQ(log.find("handler request failed"), std::string::npos) << log;
}

TEST_F(OfficialPluginsTest, ASeedreamModelOnAnOpenAIImageChannelGeneratesThroughTheArkPackage) {
  // The picture comes back inline as base64, so this single route is enough: the task has nothing
  // to poll and nothing to download.
  provider_.Handle("/v1/images/generations", [](const FakeRequest&) {
    return JsonReply(std::string(R"({"model":"doubao-seedream-4-0-250828","created":1766000000,)"
                                 R"("data":[{"b64_json":")") +
                     kSeedreamPng +
                     R"(","size":"2048x2048"}],)"
                     R"("usage":{"generated_images":1,"output_tokens":16,"total_tokens":16}})");
  });
  ASSERT_TRUE(program_.Start()) << Log();
  // The base URL ends in /v1 and the request is expected at /v1/images/generations, so the rest of
  // the path is added by the program. The key is given only here; the task body below does not
  // contain it.
  ASSERT_TRUE(program_.SaveChannel("seedream-images", provider_.URL("/v1"), "sk-ark"));
  // The task refers to this canvas by projectId c1 and to its node by nodeId n1, so it is saved
  // before the task is created.
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  // The interface is named openai-image while the model is a Seedream one. That pairing is what
  // the test is about: the request checked below must have the package's shape although the
  // channel asks for the general interface.
  const std::string task = CreateTask(
      R"({"projectId":"c1","type":"zadavu_image","prompt":"雪山下的木屋",)"
      R"("model":"doubao-seedream-4-0-250828","input":{"mode":"image","prompt":"雪山下的木屋",)"
      R"("config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiFormat":"openai","interfaceType":"openai-image",)"
      R"("model":"doubao-seedream-4-0-250828","size":"2K"},)"
      R"("metadata":{"nodeId":"n1","source":"zadavu"}}})");
  ASSERT_FALSE(task.empty());
  EXPECT_EQ(program_.WaitForEnded(task), "succeeded") << TaskOutcome(task);
  // The asset's id is worked out from the task's id alone, so the test knows which row to look for
  // without asking the program.
  const std::string asset = testing::DeliveredAssetId(task);
  // The asset row is waited for separately, so the test does not rely on it being there at the
  // very moment the task is seen as succeeded.
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
  })) << TaskOutcome(task);

  // One request in the Ark shape the package declares, with the key of the
  // saved channel.
  std::vector<FakeRequest> posts = Seen("POST", "/v1/images/generations");
  // Exactly one request: this guards posts[0] and also shows that the generation was not sent
  // twice.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer sk-ark");
  auto body = bj::parse(posts[0].body).as_object();
  EXPECT_EQ(body["model"], "doubao-seedream-4-0-250828");
  EXPECT_EQ(body["prompt"], "雪山下的木屋");
  EXPECT_EQ(body["size"], "2K");
  EXPECT_EQ(body["response_format"], "b64_json");
  EXPECT_EQ(body["watermark"], false);
  // contains is used for fields that must be absent, since body["image"] would insert the key. The
  // task had no reference picture and asked for no count, so neither field may be sent.
  EXPECT_FALSE(body.contains("image")) << posts[0].body;
  EXPECT_FALSE(body.contains("n")) << posts[0].body;
}

TEST_F(OfficialPluginsTest, AnXAIVideoGeneratesThroughTheOfficialVideoInterface) {
  const fs::path clip = program_.root() / "clip.mp4";
  // The fixture helper returns an error text, so "" means the clip was made. It is a real encoded
  // video, not filler bytes, since the program takes it in as a video asset.
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 0.5, 64, 48, 10, "libx264", false), "");
  auto video = ReadFile(clip);
  ASSERT_TRUE(video);
  provider_.Handle("/v1/videos/generations",
                   [](const FakeRequest&) { return JsonReply(R"({"request_id":"xai-req-1"})"); });
  // The first poll already finds the job done, so the test needs no intermediate state. The
  // video's URL leads back to the same loopback server, to the route registered next.
  provider_.Handle("/v1/videos/xai-req-1", [&](const FakeRequest&) {
    return JsonReply(R"({"status":"done","video":{"url":")" + provider_.URL("/files/xai-1.mp4") +
                     R"(","duration":6,"respect_moderation":true},"model":"grok-imagine-video"})");
  });
  provider_.Handle("/files/xai-1.mp4", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, *video);
    r.headers = {{"Content-Type", "video/mp4"}};
    return r;
  });
  ASSERT_TRUE(program_.Start()) << Log();
  ASSERT_TRUE(program_.SaveChannel("xai", provider_.URL("/v1"), "sk-xai"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"video"}])"));
  // The page sends the length as the text "6" and the shape as size "16:9". The checks below
  // expect these as the number 6 in duration and as "16:9" in aspect_ratio. No resolution is given
  // here, yet "720p" is expected in the request.
  const std::string task = CreateTask(
      R"({"projectId":"c1","type":"zadavu_video","prompt":"海边的日落","model":"grok-imagine-video",)"
      R"("input":{"mode":"video","prompt":"海边的日落","config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiFormat":"openai","interfaceType":"xai-video","model":"grok-imagine-video",)"
      R"("videoSeconds":"6","size":"16:9"},)"
      R"("metadata":{"nodeId":"n1","source":"zadavu"}}})");
  ASSERT_FALSE(task.empty());
  // Allows for creating the job, polling it and downloading the clip.
  EXPECT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "succeeded")
      << TaskOutcome(task);
  // The id from the create reply must be stored on the task; the same id forms the last part of
  // the poll path.
  EXPECT_EQ(Query("SELECT provider_request_id FROM tasks WHERE id = ?", {task}), "xai-req-1");
  const std::string asset = testing::DeliveredAssetId(task);
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
  })) << TaskOutcome(task);

  std::vector<FakeRequest> posts = Seen("POST", "/v1/videos/generations");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer sk-xai");
  auto body = bj::parse(posts[0].body).as_object();
  EXPECT_EQ(body["model"], "grok-imagine-video");
  EXPECT_EQ(body["prompt"], "海边的日落");
  EXPECT_EQ(body["duration"], 6);
  EXPECT_EQ(body["aspect_ratio"], "16:9");
  EXPECT_EQ(body["resolution"], "720p");
  EXPECT_FALSE(body.contains("image")) << posts[0].body;
  // How many polls are made depends on timing, so only a minimum is checked, while the finished
  // file must be fetched exactly once.
  EXPECT_GE(Seen("GET", "/v1/videos/xai-req-1").size(), 1u);
  EXPECT_EQ(Seen("GET", "/files/xai-1.mp4").size(), 1u);
}

// The multipart field `name` of a form body ("" when it is not there); the
// program writes a plain name as a token, unquoted.
std::string FormField(const std::string& body, const std::string& name) {
  // Tries the quoted and the unquoted spelling. Both end in the blank line that closes a part's
  // headers, so the name has to be the last thing in them. For "name=size", CRLF, CRLF,
  // "1280x720", CRLF, the head is 13 characters long and the value starts right behind it.
  for (const std::string& head : {"name=\"" + name + "\"\r\n\r\n", "name=" + name + "\r\n\r\n"}) {
    const size_t at = body.find(head);
    if (at == std::string::npos) continue;
    const size_t from = at + head.size();
    // The value runs to the next CRLF, giving "1280x720" in that example. With no CRLF left, the
    // length becomes a huge number and substr cuts it at the end of the body.
    return body.substr(from, body.find("\r\n", from) - from);
  }
  return "";
}

// A video model of an OpenAI Videos channel with its own capability
// document, as Settings saves it: each ratio the document offers reaches
// the provider as the width x height "size" that API takes.
TEST_F(OfficialPluginsTest, EveryRatioOfAnOpenAIVideosModelIsSentAsAPixelSize) {
  // Refusing the job ends each task right after its create request, which is all this test looks
  // at, so no poll or file route is needed.
  provider_.Handle("/v1/videos", [](const FakeRequest&) {
    return FakeResponse::Text(400, R"({"error":{"message":"stop here"}})");
  });
  ASSERT_TRUE(program_.Start()) << Log();
  auto config = program_.Api("GET", "/workspace/model-config");
  ASSERT_EQ(config.status, 200) << config.body;
  // The save below must name the revision it is based on, so the current one is read first.
  const int64_t revision = testing::ProgramHarness::Data(config)["revision"].to_number<int64_t>();
  // The document offers the same six ratios as the cases table below; a ratio added to one belongs
  // in the other too.
  auto saved = program_.Api(
      "PUT", "/workspace/model-config",
      R"({"expectedRevision":)" + std::to_string(revision) +
          R"(,"config":{"channels":[{"id":"sora","name":"Sora","baseUrl":")" + provider_.URL("") +
          R"(","apiKey":"sk-sora","apiFormat":"openai","models":["sora-2"],"modelProfiles":[)"
          R"({"model":"sora-2","capability":"video","protocol":"newapi","capabilityConfig":)"
          R"({"version":1,"video":{"operations":["text_to_video"],)"
          R"("defaultOperation":"text_to_video",)"
          R"("duration":{"selection":"enum","values":[4],"default":4},)"
          R"("ratios":["16:9","9:16","1:1","4:3","3:4","21:9"],"defaultRatio":"16:9"}}}]}]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"video"}])"));
  // Only two sizes come out of six ratios: those taller than wide (9:16, 3:4) give 720x1280, while
  // the wide ones and the square give 1280x720. So 21:9 is not sent as a wider picture, and 1:1 is
  // not sent as a square.
  const std::pair<const char*, const char*> cases[] = {
      {"16:9", "1280x720"}, {"9:16", "720x1280"}, {"1:1", "1280x720"},
      {"4:3", "1280x720"},  {"3:4", "720x1280"},  {"21:9", "1280x720"},
  };
  // Numbers the tasks so that each has its own clientOperationId, from canvas-op-ratio-1 to
  // canvas-op-ratio-6.
  int n = 0;
  for (const auto& [ratio, size] : cases) {
    SCOPED_TRACE(ratio);
    // Requests pile up on the server over the whole loop, so each round counts from what was there
    // before it.
    const size_t before = Seen("POST", "/v1/videos").size();
    // As the page sends it: the channel by its id, the ratio the form offered.
    const std::string task =
        CreateTask(R"({"projectId":"c1","type":"zadavu_video","prompt":"海边","model":"sora-2",)"
                   R"("input":{"mode":"video","prompt":"海边","config":{"model":"sora-2",)"
                   R"("channelId":"sora","apiFormat":"openai","videoSeconds":"4","size":")" +
                   std::string(ratio) + R"("},"metadata":{"clientOperationId":"canvas-op-ratio-)" +
                   std::to_string(++n) + R"(","nodeId":"n1","source":"zadavu"}}})");
    ASSERT_FALSE(task.empty());
    // The final status is not checked, since the provider refuses the job on purpose. The wait
    // only makes sure that the request has been sent before it is counted.
    program_.WaitForEnded(task, std::chrono::seconds(120));
    const std::vector<FakeRequest> posts = Seen("POST", "/v1/videos");
    // One more request than before means that posts.back() belongs to this ratio and that the
    // refusal was not followed by another attempt.
    ASSERT_EQ(posts.size(), before + 1) << TaskOutcome(task);
    EXPECT_EQ(FormField(posts.back().body, "size"), size) << posts.back().body;
    // Form fields are text, so the length is compared as "4".
    EXPECT_EQ(FormField(posts.back().body, "seconds"), "4");
  }
}

// Speech on an OpenAI-compatible channel, with the interface named and with
// none (the audio runner's default): the voice, format, speed and
// instructions reach the provider and the audio lands in the library.
TEST_F(OfficialPluginsTest, SpeechGoesThroughTheOfficialSpeechInterface) {
  // The fake answers in the format asked for, as the provider does.
  std::map<std::string, std::pair<std::string, std::string>> audio;  // format: type, bytes
  for (auto [format, codec, type] : {std::tuple{"mp3", "libmp3lame", "audio/mpeg"},
                                     std::tuple{"opus", "libopus", "audio/opus"}}) {
    const fs::path tone = program_.root() / (std::string("tone.") + format);
    // Opus audio is written into an Ogg container, so the muxer name differs from the format name.
    // Comparing with a string_view compares the characters; two const char pointers would compare
    // addresses.
    ASSERT_EQ(testing::RunFFmpegForFixture(
                  {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", codec, "-f",
                   format == std::string_view("opus") ? "ogg" : "mp3", tone.string()}),
              "");
    auto bytes = ReadFile(tone);
    ASSERT_TRUE(bytes);
    audio[format] = {type, *bytes};
  }
  // A line marked 流式 is answered as an event stream: the audio in two
  // base64 chunks, then the end.
  provider_.Handle("/v1/audio/speech", [&](const FakeRequest& req) {
    bj::object asked = bj::parse(req.body).as_object();
    const auto& [type, bytes] = audio.at(std::string(asked["response_format"].as_string()));
    if (std::string(asked["input"].as_string()).find("流式") == std::string::npos) {
      FakeResponse r = FakeResponse::Text(200, bytes);
      r.headers = {{"Content-Type", type}};
      return r;
    }
    // Integer division may leave the second part one byte longer: 1001 bytes split into 500 and
    // 501. Nothing is lost, because the second substr runs to the end.
    const size_t half = bytes.size() / 2;
    std::string events;
    for (std::string_view part :
         {std::string_view(bytes).substr(0, half), std::string_view(bytes).substr(half)}) {
      std::string chunk = Base64Encode(part);
      // Each part is encoded on its own, so each needs its own padding up to a multiple of four. A
      // length of 10 gets (4 - 2) % 4 = 2 signs; a length of 8 gets (4 - 0) % 4 = 0, which is why
      // the outer remainder is there.
      chunk.append((4 - chunk.size() % 4) % 4, '=');
      // The empty line after the data closes the event, as server-sent events require.
      events += R"(data: {"type":"speech.audio.delta","audio":")" + chunk + "\"}\n\n";
    }
    events += "data: {\"type\":\"speech.audio.done\"}\n\ndata: [DONE]\n\n";
    FakeResponse r = FakeResponse::Text(200, events);
    r.headers = {{"Content-Type", "text/event-stream"}};
    return r;
  });
  ASSERT_TRUE(program_.Start()) << Log();
  ASSERT_TRUE(program_.SaveChannel("speech", provider_.URL("/v1"), "sk-speech"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0,
                                  R"([{"id":"n1","type":"audio"},{"id":"n2","type":"audio"},)"
                                  R"({"id":"n3","type":"audio"},{"id":"n4","type":"audio"}])"));
  struct Case {
    const char* node;
    const char* interface_type;
    const char* line;
    const char* format;
  };
  // The second case leaves the interface empty to reach the default, the third asks for the other
  // format, and the fourth has 流式 in its line, which makes the fake provider stream its answer.
  const Case cases[] = {{"n1", "openai-audio", "第一句台词", "mp3"},
                        {"n2", "", "第二句台词", "mp3"},
                        {"n3", "openai-audio", "第三句台词", "opus"},
                        {"n4", "openai-audio", "第四句流式台词", "mp3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string task =
        CreateTask(std::string(R"({"projectId":"c1","type":"zadavu_audio","prompt":")") + c.line +
                   R"(","model":"gpt-4o-mini-tts","input":{"mode":"audio","prompt":")" + c.line +
                   R"(","config":{"baseUrl":")" + provider_.URL("/v1") +
                   R"(","apiFormat":"openai","interfaceType":")" + c.interface_type +
                   R"(","model":"gpt-4o-mini-tts","audioVoice":"nova","audioFormat":")" + c.format +
                   R"(","audioSpeed":"1.25","audioInstructions":"低沉、缓慢"},)"
                   R"("metadata":{"nodeId":")" +
                   c.node + R"(","source":"zadavu"}}})");
    ASSERT_FALSE(task.empty());
    EXPECT_EQ(program_.WaitForEnded(task), "succeeded") << TaskOutcome(task);
    const std::string asset = testing::DeliveredAssetId(task);
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
      return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
    })) << TaskOutcome(task);
  }
  std::vector<FakeRequest> posts = Seen("POST", "/v1/audio/speech");
  // Each task is waited for before the next is created, so the requests arrive in the order of the
  // table and posts[i] can be checked against cases[i].
  ASSERT_EQ(posts.size(), std::size(cases));
  for (size_t i = 0; i < posts.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(posts[i].Header("Authorization"), "Bearer sk-speech");
    auto body = bj::parse(posts[i].body).as_object();
    EXPECT_EQ(body["model"], "gpt-4o-mini-tts");
    EXPECT_EQ(body["input"], cases[i].line);
    EXPECT_EQ(body["voice"], "nova");
    EXPECT_EQ(body["response_format"], cases[i].format);
    // The page's text "1.25" must arrive as a number. 1.25 has an exact binary value, so comparing
    // for equality is sound.
    EXPECT_EQ(body["speed"], 1.25);
    EXPECT_EQ(body["instructions"], "低沉、缓慢");
  }
}

// A speech interface with no plug-in ends the task before anything is sent,
// and says which plug-in is missing: one named on the channel, and the
// default one when an installation lacks its official package.
TEST_F(OfficialPluginsTest, SpeechOnAMissingInterfaceSaysWhichPluginIsMissing) {
  // The folder exists but is empty: the program finds its plug-in folder and no package in it.
  const fs::path bare = program_.root() / "bare-plugin-packages";
  fs::create_directories(bare);
  // Replaces the folder given in SetUp, and has to happen before Start so that the program is
  // launched with it.
  program_.SetProgramEnvironment("ZADAVU_OFFICIAL_PLUGIN_DIR", bare.string());
  ASSERT_TRUE(program_.Start()) << Log();
  ASSERT_TRUE(program_.SaveChannel("speech", provider_.URL("/v1"), "sk-speech"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"audio"}])"));
  struct Case {
    const char* interface_type;
    const char* names;
  };
  // For the named interface the error must contain its name. For the empty one the whole sentence
  // is expected: it says the audio protocol plug-in is not installed or is disabled, and names the
  // default, openai-audio.
  const Case cases[] = {{"async-audio", "async-audio"},
                        {"", "音频协议插件未安装或已停用：openai-audio"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    const std::string task = CreateTask(
        std::string(R"({"projectId":"c1","type":"zadavu_audio","prompt":"台词",)") +
        R"("model":"speech-02-hd","input":{"mode":"audio","prompt":"台词","config":{"baseUrl":")" +
        provider_.URL("/v1") + R"(","apiFormat":"openai","interfaceType":")" + c.interface_type +
        R"(","model":"speech-02-hd","audioVoice":"male-qn-qingse"},)"
        R"("metadata":{"nodeId":"n1","source":"zadavu"}}})");
    ASSERT_FALSE(task.empty());
    EXPECT_EQ(program_.WaitForEnded(task), "failed") << TaskOutcome(task);
    const std::string outcome = TaskOutcome(task);
    EXPECT_NE(outcome.find(c.names), std::string::npos) << outcome;
    // The message has to speak of a plug-in (插件) and must not mention reference material (参考) or
    // parameters (参数), which would send the user looking for the cause in the wrong place.
    EXPECT_NE(outcome.find("插件"), std::string::npos) << outcome;
    EXPECT_EQ(outcome.find("参考"), std::string::npos) << outcome;
    EXPECT_EQ(outcome.find("参数"), std::string::npos) << outcome;
  }
  // Covers both cases at once: not a single request reached the provider.
  EXPECT_TRUE(provider_.Requests().empty());
}

// One vendor's video: the model, the create path and reply, the poll path
// (query included) and the poll replies for a finished and a failed job.
struct VendorCase {
  // Also decides, in VendorFinished and VendorCreated, which shape the fake replies take.
  const char* interface_type;
  const char* model;
  const char* create_path;
  const char* poll_path;   // the path the polls go to
  const char* poll_query;  // "" when the task id is in the path
  // The fake gives out one of these two ids depending on the prompt, and the poll handler later
  // tells the jobs apart by it.
  const char* ok_id;
  const char* failed_id;
  const char* failed_reply;
  // Must appear in the failed task's error. For the first two vendors it is the reason inside
  // failed_reply; the agnes-video reply carries no reason, so there the expected text is a general
  // one.
  const char* failure_text;
};
// The order matters: the test takes kVendors[2] as the agnes-video entry. Handlers and runs also
// keep references and pointers to these elements, which works because the array lives as long as
// the process.
const VendorCase kVendors[] = {
    {"minimax-video", "MiniMax-Hailuo-02", "/v2/video_generation", "/v2/query/video_generation/",
     "", "mm-ok", "mm-bad",
     R"({"task_id":"mm-bad","status":"Fail","base_resp":{"status_code":1026,)"
     R"("status_msg":"视频描述涉及敏感内容"}})",
     "视频描述涉及敏感内容"},
    {"novita-video", "kling-v2.1-t2v", "/v3/video/create", "/v3/async/task-result",
     "task_id=", "nv-ok", "nv-bad",
     R"({"task":{"task_id":"nv-bad","status":"TASK_STATUS_FAILED","reason":"图片审核未通过"}})",
     "图片审核未通过"},
    {"agnes-video", "agnes-video-2.5", "/v1/videos", "/agnesapi", "video_id=", "ag-ok", "ag-bad",
     R"({"video_id":"ag-bad","status":"failed"})", "Agnes 视频生成失败"},
};

// The poll reply for a finished job, with the video's URL where each vendor puts it. An interface
// that matches neither comparison gets the agnes-video shape, so a new vendor needs its own branch
// here and in VendorCreated.
std::string VendorFinished(const VendorCase& v, const std::string& url) {
  const std::string id = v.ok_id;
  if (v.interface_type == std::string_view("minimax-video")) {
    return R"({"task_id":")" + id + R"(","status":"Success","file":{"download_url":")" + url +
           R"("}})";
  }
  if (v.interface_type == std::string_view("novita-video")) {
    return R"({"task":{"task_id":")" + id +
           R"(","status":"TASK_STATUS_SUCCEED"},)"
           R"("videos":[{"video_url":")" +
           url + R"(","video_url_ttl":"3600"}]})";
  }
  return R"({"video_id":")" + id + R"(","status":"completed","metadata":{"url":")" + url + R"("}})";
}

std::string VendorCreated(const VendorCase& v, std::string_view prompt) {
  // The prompt alone decides the job's fate: "注定失败的镜头" contains 失败 (failure) and gets mm-bad at
  // the first vendor, while "海边的日落" gets mm-ok. The fake keeps no state, so it does not matter
  // which task's request comes first.
  const std::string id = prompt.find("失败") != std::string_view::npos ? v.failed_id : v.ok_id;
  if (v.interface_type == std::string_view("minimax-video")) {
    return R"({"task_id":")" + id + R"(","base_resp":{"status_code":0,"status_msg":"success"}})";
  }
  if (v.interface_type == std::string_view("novita-video")) return R"({"task_id":")" + id + R"("})";
  return R"({"video_id":")" + id + R"(","status":"queued"})";
}

// A video routed to each of the MiniMax, Novita and Agnes interfaces is
// created, polled and downloaded into the library; a failure word of each
// ends its task failed with the vendor's words. Each takes the local start
// frame inline, as its own first frame; Agnes refuses a reference video it
// could not fetch, before sending.
TEST_F(OfficialPluginsTest, TheVendorVideoInterfacesGenerateAndReportFailures) {
  const fs::path clip = program_.root() / "clip.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 0.5, 64, 48, 10, "libx264", false), "");
  auto video = ReadFile(clip);
  ASSERT_TRUE(video);
  for (const VendorCase& v : kVendors) {
    // v refers to an element of kVendors, so the handler may hold it by reference after this round
    // of the loop is over.
    provider_.Handle(v.create_path, [&v](const FakeRequest& r) {
      auto body = bj::parse(r.body).as_object();
      return JsonReply(VendorCreated(v, body["prompt"].as_string()));
    });
    auto poll = [this, &v](const FakeRequest& r) {
      // The job's id is looked for where the vendor has it: in the query, as in task_id=nv-bad, or
      // at the end of the path, as in /v2/query/video_generation/mm-bad.
      const std::string id = *v.poll_query != '\0' ? r.query : r.path;
      if (id.find(v.failed_id) != std::string::npos) return JsonReply(v.failed_reply);
      return JsonReply(VendorFinished(v, provider_.URL(std::string("/files/") + v.ok_id + ".mp4")));
    };
    if (*v.poll_query != '\0') {
      provider_.Handle(v.poll_path, poll);
    } else {
      // With the id in the path each job has a path of its own, so both must be registered; with
      // the id in the query one route serves both.
      provider_.Handle(std::string(v.poll_path) + v.ok_id, poll);
      provider_.Handle(std::string(v.poll_path) + v.failed_id, poll);
    }
    // The file is named after the vendor's finished job, so downloads can be counted per vendor.
    provider_.Handle(std::string("/files/") + v.ok_id + ".mp4", [&](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, *video);
      r.headers = {{"Content-Type", "video/mp4"}};
      return r;
    });
  }
  ASSERT_TRUE(program_.Start()) << Log();
  // One channel serves all three vendors. Its base URL has no version part, because the create
  // paths begin with different ones: /v2, /v3 and /v1.
  ASSERT_TRUE(program_.SaveChannel("vendors", provider_.URL(""), "sk-vendor"));
  const fs::path still = program_.root() / "frame.png";
  // Writes the bytes of kSeedreamPng itself, so the frame the program later sends inline can be
  // compared with the same base64 text. The stream closes at the end of the statement, before the
  // upload reads the file.
  std::ofstream(still, std::ios::binary) << *Base64DecodePadded(kSeedreamPng);
  const std::string frame_resource = program_.UploadResource(still, "image");
  ASSERT_FALSE(frame_resource.empty());
  const std::string clip_resource = program_.UploadVideo(clip);
  ASSERT_FALSE(clip_resource.empty());
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"video"}])"));
  const std::string frame = std::string("data:image/png;base64,") + kSeedreamPng;
  // refs is a piece of JSON placed in front of "config", so it is either empty or ends with its
  // own comma. When it holds frame-node, the metadata also names that node as the start frame;
  // otherwise the picture would be a reference without that role.
  auto task_body = [&](const VendorCase& v, const std::string& prompt, const std::string& refs) {
    const std::string start = refs.find("frame-node") != std::string::npos
                                  ? R"(,"videoStartFrameNodeId":"frame-node")"
                                  : "";
    return std::string(R"({"projectId":"c1","type":"zadavu_video","prompt":")") + prompt +
           R"(","model":")" + v.model + R"(","input":{"mode":"video","prompt":")" + prompt +
           R"(",)" + refs + R"("config":{"baseUrl":")" + provider_.URL("") +
           R"(","apiFormat":"openai","interfaceType":")" + v.interface_type + R"(","model":")" +
           v.model + R"(","videoSeconds":"6","size":"16:9"},)" +
           R"("metadata":{"nodeId":"n1","source":"zadavu")" + start + "}}}";
  };
  auto create = [&](const VendorCase& v, const std::string& prompt, const std::string& refs) {
    return CreateTask(task_body(v, prompt, refs));
  };
  // Keeps the two tasks of a vendor together until they are checked. The pointer leads into
  // kVendors itself, which the address comparison with agnes below relies on.
  struct Run {
    const VendorCase* vendor;
    std::string ok;
    std::string failed;
  };
  std::vector<Run> runs;
  for (const VendorCase& v : kVendors) {
    // The first frame as the page sends it: the picture of the frame's
    // node, named by the node's id.
    const std::string refs =
        R"("referenceImages":[{"id":"frame-node","type":"image","storageKey":"resource:)" +
        frame_resource + R"("}],)";
    // All six tasks are created before any is waited for, so they can run side by side. The
    // failing one gets no picture, and its prompt alone makes the fake give it the failing id.
    runs.push_back({&v, create(v, "海边的日落", refs), create(v, "注定失败的镜头", "")});
    ASSERT_FALSE(runs.back().ok.empty());
    ASSERT_FALSE(runs.back().failed.empty());
  }
  // A reference video Agnes would have to fetch, held only here: refused
  // when the task is asked for.
  const VendorCase& agnes = kVendors[2];
  // Calls the API directly, because CreateTask would report anything but 200 as an error and here
  // 400 is the right answer. The clip exists only as a resource inside the program, so there is no
  // online link to hand over.
  auto unfetchable =
      program_.Api("POST", "/tasks",
                   task_body(agnes, "本地参考视频",
                             R"("referenceVideos":[{"type":"video","storageKey":"resource:)" +
                                 clip_resource + R"("}],)"));
  EXPECT_EQ(unfetchable.status, 400) << unfetchable.body;
  EXPECT_NE(unfetchable.body.find("当前渠道需要在线素材链接：参考视频 1无法直接读取"),
            std::string::npos)
      << unfetchable.body;

  for (const Run& run : runs) {
    const VendorCase& v = *run.vendor;
    SCOPED_TRACE(v.interface_type);
    EXPECT_EQ(program_.WaitForEnded(run.ok, std::chrono::seconds(150)), "succeeded")
        << TaskOutcome(run.ok) << "\n"
        << Heard(run.ok);
    EXPECT_EQ(Query("SELECT provider_request_id FROM tasks WHERE id = ?", {run.ok}), v.ok_id);
    const std::string asset = testing::DeliveredAssetId(run.ok);
    EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
      return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
    })) << TaskOutcome(run.ok);
    // One download for each vendor: the finished file is not fetched again.
    EXPECT_EQ(Seen("GET", std::string("/files/") + v.ok_id + ".mp4").size(), 1u);

    EXPECT_EQ(program_.WaitForEnded(run.failed, std::chrono::seconds(150)), "failed")
        << TaskOutcome(run.failed);
    const std::string outcome = TaskOutcome(run.failed);
    EXPECT_NE(outcome.find(v.failure_text), std::string::npos) << outcome;
    // The vendor said the job failed: that answer settles it. The page is
    // told so at once (no result will come, a new generation after the
    // user's word), with the vendor's words, and no look at it is due.
    auto view = program_.Api("GET", "/tasks/" + run.failed);
    ASSERT_EQ(view.status, 200) << view.body;
    bj::object shown = testing::ProgramHarness::Data(view);
    // Checked before as_object is called; a missing outcome would read as null and fail here with
    // the reply printed.
    ASSERT_TRUE(shown["outcome"].is_object()) << view.body;
    EXPECT_EQ(shown["outcome"].as_object()["phase"], "failed") << view.body;
    EXPECT_EQ(shown["outcome"].as_object()["reason"], "no_result") << view.body;
    EXPECT_EQ(shown["outcome"].as_object()["regenerate"], "confirm") << view.body;
    ASSERT_TRUE(shown["error"].is_string()) << view.body;
    EXPECT_NE(std::string(shown["error"].as_string()).find(v.failure_text), std::string::npos)
        << view.body;
    // In SQL, joining NULL to a text gives NULL, so both columns fall back to ''. The expected
    // "no_result|" therefore means that the recovery outcome is no_result and that no next poll
    // time is set.
    EXPECT_EQ(Query("SELECT COALESCE(recovery_outcome, '') || '|' || COALESCE(next_poll_at, '') "
                    "FROM tasks WHERE id = ?",
                    {run.failed}),
              "no_result|");
    size_t failed_polls = 0;
    for (const FakeRequest& r : provider_.Requests()) {
      // Searches r.target so that the id is found whether it stands in the path or in the query.
      // The comparison adds 1 for a match and 0 otherwise.
      failed_polls += r.method == "GET" && r.target.find(v.failed_id) != std::string::npos;
    }
    // The first failure reply must end the polling; a second look at the job would make this 2.
    EXPECT_EQ(failed_polls, 1u);

    std::vector<FakeRequest> posts = Seen("POST", v.create_path);
    // At least the working and the failing task have sent one each, which makes posts[0] and
    // posts[1] valid below.
    ASSERT_GE(posts.size(), 2u);
    for (const FakeRequest& post : posts) {
      EXPECT_EQ(post.Header("Authorization"), "Bearer sk-vendor");
    }
    auto body = bj::parse(posts[0].body).as_object();
    // The two tasks overlap, so either request may have come first. The one with the working
    // prompt is wanted, since only that task carries the start frame.
    if (body["prompt"] != "海边的日落") body = bj::parse(posts[1].body).as_object();
    EXPECT_EQ(body["prompt"], "海边的日落") << posts[0].body;
    if (&v == &agnes) {
      EXPECT_EQ(body["model"], "agnes-video-2.5");
      EXPECT_EQ(body["mode"], "keyframe");
      // This vendor takes the length as the text "6"; the other two are checked for the number 6.
      EXPECT_EQ(body["seconds"], "6");
      EXPECT_EQ(body["aspect_ratio"], "16:9");
      // The uploaded resource must have been turned into a data URL with the original bytes, since
      // the vendor could not read the program's own storage key.
      EXPECT_EQ(body["first_frame"], bj::value(frame));
      // The polls name the model beside the job.
      bool named = false;
      for (const FakeRequest& r : Seen("GET", "/agnesapi")) {
        // The whole query is compared, so the order of the two parameters counts. One matching
        // poll is enough.
        named = named || r.query == "video_id=ag-ok&model_name=agnes-video-2.5";
      }
      EXPECT_TRUE(named);
    } else if (v.interface_type == std::string_view("novita-video")) {
      EXPECT_EQ(body["model_name"], v.model);
      EXPECT_EQ(body["duration"], 6);
      EXPECT_EQ(body["aspect_ratio"], "16:9");
      EXPECT_EQ(body["image_url"], bj::value(frame));
    } else {
      EXPECT_EQ(body["model"], v.model);
      EXPECT_EQ(body["duration"], 6);
      ASSERT_TRUE(body["content"].is_array()) << posts[0].body;
      const bj::array& content = body["content"].as_array();
      // The start frame is expected as the second of two entries, marked with its role; the first
      // entry is not looked at here.
      ASSERT_EQ(content.size(), 2u) << posts[0].body;
      EXPECT_EQ(content[1].at("type"), "image_url");
      EXPECT_EQ(content[1].at("image_url").at("url"), bj::value(frame));
      EXPECT_EQ(content[1].at("role"), "first_frame");
    }
  }
  // The refused task must not have reached the vendor. The loop does have requests to look at,
  // because the agnes-video round above already required at least two on this path.
  for (const FakeRequest& post : Seen("POST", "/v1/videos")) {
    EXPECT_EQ(post.body.find("本地参考视频"), std::string::npos);
  }
}

}  // namespace
}  // namespace zolvex
