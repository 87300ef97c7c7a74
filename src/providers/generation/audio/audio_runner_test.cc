#include "providers/generation/audio/audio_runner.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/generation/fake_reply_test_support.h"
#include "providers/generation/managed/managed_audio.h"
#include "providers/generation/managed/managed_test_support.h"
#include "providers/generation/media.h"
#include "providers/generation/registry.h"
#include "providers/generation/transport/http.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/registry.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// An MPEG audio frame header and a little payload.
const std::string kMp3Bytes = std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + "frames";

// A declared adapter of the default audio interface; the run itself is the
// runner's port.
using DeclaredAudioAdapter = MetadataOnlyAdapter;

// Members depend on their order here: dir_ must exist before state_ opens a database in it, and
// ports_ points at declared_, which refers back to the fixture.
class AudioRunnerTest : public ::testing::Test {
 protected:
  AudioRunnerTest()
      : state_(std::make_shared<SqliteMediaState>((dir_ / "state.db").string())),
        script_(std::make_shared<ClientScript>()) {
    MediaCapability audio;
    audio.operations = {"synthesize"};
    // Instructions are absent from the options, which is what the refusal case about them relies
    // on.
    audio.options = {"voice", "speed", "pitch", "volume"};
    audio.reference_kinds = {"image", "audio"};
    MediaModelCapability model;
    model.version = "v1";
    model.capabilities["audio"] = audio;
    script_->discovery.supported_media_types = {"image", "audio"};
    script_->discovery.models["voice-1"] = model;
    // The default reply is valid MP3 audio, so a test that leaves it alone gets past the
    // validation of the speech route.
    script_->speech = [](const JsonMap&) -> zolvex::Result<LegacySpeechReply> {
      return LegacySpeechReply{kMp3Bytes, "audio/mpeg"};
    };

    protocol::Metadata m;
    m.id = "openai-audio";
    m.version = "1.0.0";
    m.execution = "declarative";
    auto registry = std::make_shared<protocol::Registry>();
    // Registered under the default interface name, so an input that names no interface finds an
    // adapter, while "foo" finds none.
    auto registered = registry->Register(std::make_shared<DeclaredAudioAdapter>(m));
    EXPECT_TRUE(registered) << registered.error().Text();
    registry_ = registry;
    ports_.declarative = &declared_;
  }

  // Every context carries the same task and submission key over the same state_, so a second call
  // within one test continues the first task instead of starting a new one.
  Context Call() {
    CallRuntime rt;
    rt.managed_media = state_;
    rt.call.task_id = "t1";
    Context ctx = WithSubmissionKey(WithRuntime(Context::Background(), rt), "sub-1");
    ctx = WithProtocolRegistry(ctx, registry_);
    return WithMediaClientFactory(ctx, ScriptedClients(script_));
  }

  // Selects the older speech endpoint: the managed credential is set, but no media protocol
  // version asks for the envelope.
  static Input Legacy() {
    Input in;
    in.prompt = "hello";
    in.config.credential_ref = "zolvex";
    in.config.model = "tts-1";
    return in;
  }

  // Keeps the managed credential from Legacy(), so these inputs also show that the envelope is
  // preferred to the older endpoint.
  static Input Envelope() {
    Input in = Legacy();
    in.config.media_protocol_version = "managed-media-v1";
    in.config.model = "voice-1";
    in.config.audio_voice = "narrator";
    return in;
  }

  testing::TempDir dir_;
  std::shared_ptr<SqliteMediaState> state_;
  std::shared_ptr<ClientScript> script_;
  std::shared_ptr<const protocol::Registry> registry_;
  int declared_runs_ = 0;
  std::string declared_interface_;
  // Counts the declared runs and notes the interface each was handed.
  class CountedDeclared final : public DeclaredProtocolRunner {
   public:
    explicit CountedDeclared(AudioRunnerTest& t) : t_(t) {}
    zolvex::Result<JsonMap> RunDeclared(const Context&, Input& in) const override {
      t_.declared_runs_++;
      t_.declared_interface_ = in.config.interface_type;
      return JsonMap(json::object{{"mode", in.mode}});
    }
    // Forwards to RunDeclared so that a run entering by either method is counted.
    zolvex::Result<JsonMap> RunAdapter(const Context& ctx, const protocol::Adapter&,
                                       Input& in) const override {
      return RunDeclared(ctx, in);
    }

   private:
    // A reference to the mutable fixture, which lets the const run methods update its counters.
    AudioRunnerTest& t_;
  } declared_{*this};
  AudioRunnerPorts ports_;
};

TEST_F(AudioRunnerTest, DubbingNeedsTheResolvedVoice) {
  struct Case {
    const char* name;
    std::function<void(Input&)> set;
    bool runs;
  };
  // The last two cases erase the key and differ in the reference audio alone, which decides
  // between refusal and success.
  const Case cases[] = {
      {"bound voice with blanks", [](Input& in) { in.config.audio_voice = " narrator "; }, true},
      {"another voice", [](Input& in) { in.config.audio_voice = "villain"; }, false},
      {"no key, nothing to find a voice by",
       [](Input& in) { in.metadata.Mutable().erase("resolvedCharacterVoiceKey"); }, false},
      {"no key, a reference audio",
       [](Input& in) {
         in.metadata.Mutable().erase("resolvedCharacterVoiceKey");
         // An empty element is enough, since the voice check asks whether the list has entries and
         // not what they hold.
         in.reference_audios.emplace_back();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = Legacy();
    // One entry in the version list turns the voice check on; with an empty list the request would
    // pass unchecked.
    in.metadata = JsonMap(json::object{{"resolvedCharacterVersions", json::array{"v1"}},
                                       {"resolvedCharacterVoiceKey", "narrator"}});
    c.set(in);
    // The script is shared by the cases, so payloads are counted relative to this value and not
    // from zero.
    const size_t before = script_->speech_payloads.size();
    auto got = RunAudioTask(Call(), in, ports_);
    // Holds for refused cases too, because the mode is filled in before the voice is checked.
    EXPECT_EQ(in.mode, "audio");
    if (c.runs) {
      EXPECT_TRUE(got) << got.error().Text();
      EXPECT_EQ(script_->speech_payloads.size(), before + 1);
      continue;
    }
    ASSERT_FALSE(got);
    // The outer error gives the kind of failure; the message for the user sits in its cause.
    EXPECT_NE(got.error().As<failure::RequestPreparationError>(), nullptr);
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ(got.error().Cause()->Text(), "角色配音缺少已解析的声音绑定");
    EXPECT_EQ(script_->speech_payloads.size(), before);
  }
}

TEST_F(AudioRunnerTest, RouteByCredentialAndInterface) {
  // The managed credential without the envelope: the older speech endpoint.
  Input legacy = Legacy();
  // The older endpoint accepts the format in capitals and keeps them in payload and result,
  // whereas the envelope refuses the same word.
  legacy.config.audio_format = "MP3";
  auto spoken = RunAudioTask(Call(), legacy, ports_);
  ASSERT_TRUE(spoken) << spoken.error().Text();
  json::object want_audio{
      {"dataUrl", DataURL("audio/mpeg", kMp3Bytes)}, {"mimeType", "audio/mpeg"}, {"format", "MP3"}};
  EXPECT_EQ(json::value(*spoken->get()),
            json::value(json::object{{"mode", "audio"}, {"audio", want_audio}}));
  ASSERT_EQ(script_->speech_payloads.size(), 1u);
  // Compares the serialized text, which also fixes the key order. Voice "alloy" and speed 1 appear
  // although Legacy() sets neither.
  EXPECT_EQ(
      json::serialize(*script_->speech_payloads[0].get()),
      R"({"model":"tts-1","input":"hello","response_format":"MP3","speed":1,"voice":"alloy"})");

  // The word in another case is not the managed credential.
  Input capital = Legacy();
  capital.config.credential_ref = "Zolvex";
  auto declared = RunAudioTask(Call(), capital, ports_);
  ASSERT_TRUE(declared) << declared.error().Text();
  EXPECT_EQ(declared_runs_, 1);
  // No interface named: the default one is what the declared run looks up.
  EXPECT_EQ(declared_interface_, "openai-audio");
  // Still the one payload from the first call, so the declared route did not touch the speech
  // endpoint.
  EXPECT_EQ(script_->speech_payloads.size(), 1u);

  // The run above wrote "openai-audio" into capital, so the copy needs its own interface name.
  Input foo = capital;
  foo.config.interface_type = "foo";
  auto missing = RunAudioTask(Call(), foo, ports_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_EQ(missing.error().Cause()->Text(), "音频协议插件未安装或已停用：foo");
  // The failure the task shows names the plug-in and where to get it.
  const failure::Failure shown = failure::ClassifyError(missing.error());
  EXPECT_EQ(shown.reason, "音频协议插件未安装或已停用：foo");
  EXPECT_EQ(shown.action, "请在插件中心安装并启用该插件后重试");

  // With empty ports the adapter is still found, so the failure names the unconnected step and not
  // a missing plug-in.
  auto unwired = RunAudioTask(Call(), capital, AudioRunnerPorts{});
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().Cause()->Text(), "生成执行步骤未接入：declarative_protocol");
  // Neither the missing plug-in nor the empty ports reached the declared run, so the count stays
  // at 1.
  EXPECT_EQ(declared_runs_, 1);
}

TEST_F(AudioRunnerTest, LegacySpeechRepliesAreChecked) {
  // A JSON body is no event stream, so it goes straight to the validation, which must reject it
  // although the call itself succeeded.
  script_->speech = [](const JsonMap&) -> zolvex::Result<LegacySpeechReply> {
    return LegacySpeechReply{R"({"error":"busy"})", "application/json"};
  };
  auto not_audio = RunLegacyManagedAudio(Call(), Legacy(), ports_);
  ASSERT_FALSE(not_audio);
  EXPECT_NE(not_audio.error().Text().find("上游返回了非音频内容"), std::string::npos);

  // Mixed case and a charset parameter test the type matching. ports_ has no event reader, so
  // recognising the stream leads to the unconnected error.
  script_->speech = [](const JsonMap&) -> zolvex::Result<LegacySpeechReply> {
    return LegacySpeechReply{"data: {}\n\n", "Text/Event-Stream; charset=utf-8"};
  };
  auto unread = RunLegacyManagedAudio(Call(), Legacy(), ports_);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().Is(kErrSpeechEventReaderNotConnected));

  // A copy, so that the reader is added for the last streamed call and ports_ stays without one.
  AudioRunnerPorts reading = ports_;
  struct NotedReader final : SpeechEventReader {
    zolvex::Result<LegacySpeechReply> ReadSpeechEvents(const Context&,
                                                       std::string_view body) const override {
      seen = std::string(body);
      return LegacySpeechReply{kMp3Bytes, "audio/mpeg"};
    }
    // Mutable because the interface's read method is const.
    mutable std::string seen;
  } reader;
  reading.read_speech_events = &reader;
  auto read = RunLegacyManagedAudio(Call(), Legacy(), reading);
  ASSERT_TRUE(read) << read.error().Text();
  // The reader gets the body exactly as the endpoint returned it, blank line included.
  EXPECT_EQ(reader.seen, "data: {}\n\n");

  // The unconnected client sends nothing and says so.
  script_->speech = nullptr;
  auto unconnected = RunLegacyManagedAudio(Call(), Legacy(), ports_);
  ASSERT_FALSE(unconnected);
  EXPECT_TRUE(unconnected.error().Is(kErrManagedMediaClientNotConnected));
}

TEST_F(AudioRunnerTest, EnvelopeSubmissionCarriesTheSynthesisOptions) {
  Input in = Envelope();
  in.config.audio_speed = "1.25";
  in.config.audio_pitch = "0";
  in.config.audio_volume = "1";
  // Trimmed and placed before the prompt with a blank line between: " warm " and "hello" become
  // "warm\n\nhello".
  in.config.system_prompt = " warm ";
  auto got = RunAudioTask(Call(), in, ports_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(script_->requests.size(), 1u);
  const MediaRequest& r = script_->requests[0];
  EXPECT_EQ(r.media_type, "audio");
  EXPECT_EQ(r.operation, "synthesize");
  EXPECT_EQ(r.prompt, "warm\n\nhello");
  // Pitch 0 and volume 1 are the defaults and are not sent.
  EXPECT_EQ(json::serialize(*r.options.get()), R"({"voice":"narrator","speed":1.25E0})");
  EXPECT_TRUE(script_->speech_payloads.empty());
  // The accepted submission is now stored under the task, and the second run below depends on
  // that.
  EXPECT_EQ(*state_->Count("t1"), 1);

  // A second run of the task only resumes: no discovery, no checks.
  script_->discovery_error = Error::New("must not be asked");
  // Altering the format after submission shows that a resumed task does not have its settings
  // examined again.
  Input changed = in;
  changed.config.audio_format = "wav";
  // Called directly with a null client, yet a second request is recorded below, so the run does
  // not depend on being handed one.
  auto resumed = RunManagedAudioTask(Call(), nullptr, changed);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  // The resuming request has an empty operation, no options and no references, unlike the first.
  ASSERT_EQ(script_->requests.size(), 2u);
  EXPECT_EQ(script_->requests[1].operation, "");
  EXPECT_FALSE(script_->requests[1].options.present());
  EXPECT_TRUE(script_->references[1].empty());
}

TEST_F(AudioRunnerTest, EnvelopeRefusalsSendNothing) {
  struct Case {
    const char* name;
    std::function<void(Input&)> set;
    std::string text;
  };
  // Each case breaks one thing in an otherwise accepted envelope input, so the expected text
  // belongs to that change.
  const Case cases[] = {
      {"format in capitals", [](Input& in) { in.config.audio_format = "MP3"; },
       "当前模型不支持所选音频格式，请选择 MP3"},
      {"speed with a unit", [](Input& in) { in.config.audio_speed = "1.2x"; }, "语速无效"},
      {"pitch not a number", [](Input& in) { in.config.audio_pitch = "high"; }, "声调无效"},
      {"image and audio",
       [](Input& in) {
         // Either kind of reference is listed as supported; it is the pair that is refused.
         in.reference_images.emplace_back();
         in.reference_audios.emplace_back();
       },
       "配音暂不支持同时传入参考图片与参考音频，请只保留其中一种参考素材"},
      {"auto voice", [](Input& in) { in.config.audio_voice = "Auto"; }, "请选择当前模型支持的声音"},
      {"instructions the model lacks", [](Input& in) { in.config.audio_instructions = "slow"; },
       "当前音频模型不支持配音指令，请清空后重试"},
      {"operation not chosen",
       [](Input& in) {
         // "remix" is not among the fixture's operations, which hold "synthesize" alone.
         in.metadata = JsonMap(json::object{{"audioOperation", "remix"}});
       },
       "请选择当前音频模型支持的操作"},
      {"unknown model", [](Input& in) { in.config.model = "other"; },
       "当前模型暂不支持此音频生成方式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so one change cannot hide behind another.
    Input in = Envelope();
    c.set(in);
    auto got = RunAudioTask(Call(), in, ports_);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().As<failure::RequestPreparationError>(), nullptr);
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ(got.error().Cause()->Text(), c.text);
  }
  EXPECT_TRUE(script_->requests.empty());
  EXPECT_TRUE(script_->speech_payloads.empty());
  // All cases share task "t1", so a stored submission would let later ones resume and skip the
  // checks they are meant to fail.
  EXPECT_EQ(*state_->Count("t1"), 0);
}

// An automatic voice is refused on its own in the test above; here a reference audio takes its
// place.
TEST_F(AudioRunnerTest, EnvelopeReferenceAudioNeedsNoVoice) {
  Input in = Envelope();
  in.config.audio_voice = "auto";
  in.reference_audios.emplace_back();
  in.reference_audios.back().url = "https://h/a.mp3";
  auto got = RunAudioTask(Call(), in, ports_);
  ASSERT_TRUE(got) << got.error().Text();
  // "auto" is not passed on as a voice, and with nothing else set the request has no options at
  // all.
  EXPECT_FALSE(script_->requests.at(0).options.present());
  ASSERT_EQ(script_->references.at(0).size(), 1u);
  // The input gave just a URL; kind and role are filled in on the way to the client.
  EXPECT_EQ(script_->references[0][0].reference.kind, "audio");
  EXPECT_EQ(script_->references[0][0].reference.role, "reference");
}

}  // namespace
}  // namespace zolvex::generation
