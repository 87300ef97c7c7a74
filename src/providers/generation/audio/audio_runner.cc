/*
 * Runs an audio task by one of three routes, tried in a fixed order: managed envelope, managed
 * credential with the older speech endpoint, then a declared protocol. RunAudioTask settles the
 * mode and checks the dubbing voice before any route is tried, so a refused dubbing request
 * reaches no client. The older route builds a payload, unpacks the reply if it is an event stream,
 * has the bytes validated and returns them as a data URL. ProviderAudioRunner adds no logic and
 * just supplies the ports it was built with.
 */
#include "providers/generation/audio/audio_runner.h"

#include <boost/json.hpp>
#include <utility>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_audio.h"
#include "providers/generation/media.h"
#include "providers/generation/protocols/protocol_result.h"
#include "providers/generation/registry.h"
#include "providers/generation/replies/speech_events.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kAudioManagedCredential[] = "zolvex";
constexpr char kAudioDefaultInterface[] = "openai-audio";

Error AudioRouteUnsent(std::string text) {
  return failure::NewRequestPreparationError(Error::New(std::move(text)));
}

// Nothing was sent: the interface has no plug-in. The task's failure names
// the plug-in and says where to get it, rather than the generic not-sent
// advice about references and parameters.
Error MissingAudioPlugin(const std::string& interface_type) {
  // One text serves twice: as the reason inside the user error and as the text of the error that
  // carries it.
  std::string text = "音频协议插件未安装或已停用：" + interface_type;
  return failure::NewRequestPreparationError(Error::WithDetail(
      failure::PreparationUserError{"model_missing", text, "请在插件中心安装并启用该插件后重试"},
      text));
}

// A dubbing request is bound to the voice resolved for its character, or
// carries what lets the model find one (a reference or instructions).
Status CheckDubbingVoice(const Input& input) {
  const json::object* meta = input.metadata.get();
  if (!meta) return Ok();
  const json::value* versions = meta->if_contains("resolvedCharacterVersions");
  if (!versions || !versions->is_array() || versions->as_array().empty()) return Ok();
  std::string key;
  if (const json::value* v = meta->if_contains("resolvedCharacterVoiceKey"); v && v->is_string()) {
    // A key that is absent, not a string or blank ends up empty, which selects the looser test
    // below.
    key = Trim(std::string_view(v->as_string()));
  }
  // With key "narrator", the voice " narrator " passes after trimming and "villain" fails. Without
  // a key, one reference or non-blank instructions will do.
  const bool bound = key.empty()
                         ? (!input.reference_images.empty() || !input.reference_audios.empty() ||
                            !Trim(input.config.audio_instructions).empty())
                         : Trim(input.config.audio_voice) == key;
  if (bound) return Ok();
  return Fail(AudioRouteUnsent("角色配音缺少已解析的声音绑定"));
}

}  // namespace

zolvex::Result<JsonMap> RunAudioTask(const Context& ctx, Input& input,
                                     const AudioRunnerPorts& ports) {
  // Written into the caller's input before the first check, so the mode is set even when the task
  // is refused.
  if (input.mode.empty()) input.mode = "audio";
  ZX_RETURN_IF_ERROR(CheckDubbingVoice(input));
  ZX_ASSIGN_OR_RETURN(ManagedEnvelope envelope,
                      UseManagedMediaEnvelope(ctx, "audio", input.config));
  if (envelope.use) return RunManagedAudioTask(ctx, envelope.client, input);
  // Must follow the envelope test, because an envelope task may carry the same credential. The
  // comparison is case-sensitive.
  if (input.config.credential_ref == kAudioManagedCredential) {
    return RunLegacyManagedAudio(ctx, input, ports);
  }
  const std::string interface_type =
      input.config.interface_type.empty() ? kAudioDefaultInterface : input.config.interface_type;
  const Context declared = EnsureOfficialProtocolAdapter(ctx, interface_type);
  // The adapter is looked up before the port is tested, so an unknown interface reports the
  // missing plug-in even when no port is set.
  if (DeclarativeProtocolAdapterForContext(declared, interface_type).second) {
    if (!ports.declarative) {
      return Fail(AudioRouteUnsent("生成执行步骤未接入：declarative_protocol"));
    }
    // The declared run looks its adapter up by the configured interface, so
    // the default one is named there too.
    input.config.interface_type = interface_type;
    return ports.declarative->RunDeclared(declared, input);
  }
  return Fail(MissingAudioPlugin(interface_type));
}

zolvex::Result<JsonMap> RunLegacyManagedAudio(const Context& ctx, const Input& input,
                                              const AudioRunnerPorts& ports) {
  const Config& c = input.config;
  LegacySpeechRequest speech =
      LegacySpeechPayload(c.model, input.prompt, c.audio_voice, c.audio_format, c.audio_speed.text,
                          c.audio_instructions);
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(ctx, c);
  ZX_ASSIGN_OR_RETURN(LegacySpeechReply reply, client->LegacySpeech(ctx, speech.payload));
  // Lower-cased and searched rather than compared, so "Text/Event-Stream; charset=utf-8" counts as
  // a stream.
  if (ToLowerAscii(reply.content_type).find("text/event-stream") != std::string::npos) {
    if (!ports.read_speech_events) return Fail(kErrSpeechEventReaderNotConnected);
    // The reader's bytes and type both replace the reply, so the validation below sees audio and
    // not the stream around it.
    ZX_ASSIGN_OR_RETURN(reply, ports.read_speech_events->ReadSpeechEvents(ctx, reply.bytes));
  }
  ZX_ASSIGN_OR_RETURN(std::string mime,
                      ValidateGeneratedAudio(reply.content_type, reply.bytes, speech.format));
  // The type comes from the validation, while the format is the payload's own: "MP3" stays in
  // capitals beside "audio/mpeg".
  json::object audio{
      {"dataUrl", DataURL(mime, reply.bytes)}, {"mimeType", mime}, {"format", speech.format}};
  return JsonMap(json::object{{"mode", "audio"}, {"audio", std::move(audio)}});
}

zolvex::Result<LegacySpeechReply> SpeechAudioEvents::ReadSpeechEvents(const Context& ctx,
                                                                      std::string_view body) const {
  ZX_ASSIGN_OR_RETURN(BinaryReply audio, ReadSpeechAudioEvents(ctx, body));
  return LegacySpeechReply{std::move(audio.body), std::move(audio.content_type)};
}

zolvex::Result<JsonMap> ProviderAudioRunner::RunAudio(const Context& ctx, Input& input) const {
  return RunAudioTask(ctx, input, ports_);
}

}  // namespace zolvex::generation
