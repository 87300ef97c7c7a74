/*
 * Turns one audio input into a single managed media task. A task that was already sent goes
 * straight to ExecuteManagedMedia without references; otherwise the model's discovered capability
 * drives the checks, the choice of operation and the options object, and the same function then
 * submits the result. The checks run in a fixed order, so the first that fails decides the message
 * the user sees.
 */
#include "providers/generation/managed/managed_audio.h"

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/helpers.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

Error AudioUnsent(std::string_view text) {
  return failure::NewRequestPreparationError(Error::New(std::string(text)));
}

bool AudioListed(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The text is compared untrimmed, so the caller passes a trimmed voice; "Auto" and "AUTO" count as
// no choice too.
bool AudioNoVoice(std::string_view voice) { return voice.empty() || ToLowerAscii(voice) == "auto"; }

}  // namespace

zolvex::Result<JsonMap> RunManagedAudioTask(const Context& ctx,
                                            std::shared_ptr<const MediaClient> client,
                                            const Input& input) {
  const Config& c = input.config;
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  MediaRequest request;
  request.task_ref = SubmissionKeyFromContext(ctx);
  request.media_type = "audio";
  request.model = c.model;
  // The task reference ties this submission to its stored state, so without a key or a state port
  // nothing may go out.
  if (!runtime.managed_media || request.task_ref.empty()) {
    return Fail(AudioUnsent("音频请求缺少持久化提交标识"));
  }
  if (!client) client = NewManagedMediaClient(ctx, c);
  ZX_ASSIGN_OR_RETURN(bool sent, runtime.managed_media->Sent(ctx));
  // Must come before discovery: a sent task is followed even if the service no longer lists the
  // model. The request holds just the reference, media type and model here.
  if (sent) return ExecuteManagedMedia(ctx, *client, {}, request);

  auto discovery = client->Discover(ctx);
  if (!discovery) return Fail(failure::NewRequestPreparationError(discovery.error()));
  const auto model = discovery->models.find(c.model);
  const MediaCapability* capability = nullptr;
  // A model entry with an empty version is treated like a missing model. The capability pointer
  // points into discovery, which has to stay alive and unchanged until the options are built.
  if (model != discovery->models.end() && !model->second.version.empty()) {
    if (auto it = model->second.capabilities.find("audio");
        it != model->second.capabilities.end()) {
      capability = &it->second;
    }
  }
  if (!capability) return Fail(AudioUnsent("当前模型暂不支持此音频生成方式"));

  int64_t limit = 0;
  if (runtime.limits) {
    auto got = runtime.limits->ResourceUploadBytes(ctx);
    if (!got) return Fail(failure::NewRequestPreparationError(got.error()));
    limit = *got;
  }
  const bool images = !input.reference_images.empty();
  const bool audios = !input.reference_audios.empty();
  if (images && !AudioListed(capability->reference_kinds, "image")) {
    return Fail(
        AudioUnsent("当前音频模型不支持参考图片，请切换支持全能参考的配音模型或移除参考图"));
  }
  if (audios && !AudioListed(capability->reference_kinds, "audio")) {
    return Fail(
        AudioUnsent("当前音频模型不支持参考音频，请切换支持全能参考的配音模型或移除参考音频"));
  }
  // Reached with both kinds only when the capability lists both, so listing them separately does
  // not permit mixing them.
  if (images && audios) {
    return Fail(AudioUnsent("配音暂不支持同时传入参考图片与参考音频，请只保留其中一种参考素材"));
  }

  std::vector<LocalMediaReference> references;
  for (const Media& m : input.reference_images) {
    references.push_back(LocalReferenceFromMedia("image", m, limit));
  }
  for (const Media& m : input.reference_audios) {
    references.push_back(LocalReferenceFromMedia("audio", m, limit));
  }
  request.operation = MetadataString(input.metadata, "audioOperation");
  // A sole declared operation is the default. With several declared and none named in the
  // metadata, the operation stays empty and the last branch refuses it.
  if (request.operation.empty() && capability->operations.size() == 1) {
    request.operation = capability->operations.front();
  }
  request.prompt = PromptWithSystemPrompt(c, input.prompt);

  if (!c.audio_format.empty() && c.audio_format != "mp3") {
    return Fail(AudioUnsent("当前模型不支持所选音频格式，请选择 MP3"));
  }
  const std::string instructions = Trim(c.audio_instructions);
  const bool takes_instructions = AudioListed(capability->options, "instructions");
  if (!instructions.empty() && !takes_instructions) {
    return Fail(AudioUnsent("当前音频模型不支持配音指令，请清空后重试"));
  }

  json::object options;
  if (request.operation == "generate") {
    const std::pair<const char*, const char*> kLyricKeys[] = {
        {"audioLyrics", "lyrics"},
        {"audioIsInstrumental", "is_instrumental"},
        {"audioLyricsOptimizer", "lyrics_optimizer"},
    };
    if (const json::object* meta = input.metadata.get()) {
      // Values are copied with their JSON type unchanged, and an absent key stays absent instead
      // of becoming null.
      for (const auto& [from, to] : kLyricKeys) {
        if (const json::value* v = meta->if_contains(from)) options[to] = *v;
      }
    }
  } else if (request.operation == "synthesize") {
    const std::string voice = Trim(c.audio_voice);
    const auto control = capability->controls.find("voice");
    // A capability with no "voice" control counts as requiring a voice, unless references are
    // given or the model takes instructions.
    const bool optional_voice =
        (control != capability->controls.end() && !control->second.required) ||
        !references.empty() || takes_instructions;
    if (!optional_voice && AudioNoVoice(voice)) {
      return Fail(AudioUnsent("请选择当前模型支持的声音"));
    }
    if (!AudioNoVoice(voice)) options["voice"] = voice;
    if (!instructions.empty()) options["instructions"] = instructions;
    if (!c.audio_speed.text.empty()) {
      auto speed = c.audio_speed.Strict();
      if (!speed) return Fail(AudioUnsent("语速无效"));
      SetMediaNumber(options, "speed", *speed);
    }
    // An unlisted pitch is dropped without being parsed. A listed one is sent unless it is the
    // neutral 0, as volume is unless it is 1; speed is sent whenever it has text.
    if (!c.audio_pitch.text.empty() && AudioListed(capability->options, "pitch")) {
      auto pitch = c.audio_pitch.Strict();
      if (!pitch) return Fail(AudioUnsent("声调无效"));
      if (*pitch != 0) SetMediaNumber(options, "pitch", *pitch);
    }
    if (!c.audio_volume.text.empty() && AudioListed(capability->options, "volume")) {
      auto volume = c.audio_volume.Strict();
      if (!volume) return Fail(AudioUnsent("音量无效"));
      if (*volume != 1) SetMediaNumber(options, "volume", *volume);
    }
  } else {
    return Fail(AudioUnsent("请选择当前音频模型支持的操作"));
  }
  if (!options.empty()) request.options = JsonMap(std::move(options));
  return ExecuteManagedMedia(ctx, *client, references, request);
}

}  // namespace zolvex::generation
