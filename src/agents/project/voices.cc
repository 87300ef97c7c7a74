// Character voices: the user's voice profiles (the built-in voices of the
// speech provider, added once per user, and profiles made from uploaded
// samples) and the binding of one to a character, which is a new character
// version like every other change.
#include <array>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "base/platform/media_type.h"
#include "store/repository/projects/characters.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::project {

namespace {

// BuiltinVoice turns each key into a display name by changing its first letter, so an entry must
// be non-empty and start with a lowercase ASCII letter. The array size is part of the type and has
// to grow with the list.
constexpr std::array<std::string_view, 13> kBuiltinVoiceKeys = {
    "alloy", "ash",  "ballad",  "coral", "echo",  "fable", "nova",
    "onyx",  "sage", "shimmer", "verse", "marin", "cedar"};

// Several names for one format stand side by side because the comparison is exact. kSampleRefusal
// names the accepted formats to the user and should change together with this list.
constexpr std::array<std::string_view, 19> kVoiceSampleTypes = {
    "audio/mpeg",  "audio/mp3",      "audio/x-mpeg",    "audio/wav",  "audio/wave",
    "audio/x-wav", "audio/vnd.wave", "audio/x-pn-wav",  "audio/mp4",  "audio/m4a",
    "audio/x-m4a", "audio/aac",      "audio/aacp",      "audio/flac", "audio/x-flac",
    "audio/ogg",   "audio/opus",     "application/ogg", "audio/webm"};

// Together with the voice key this finds a sample's profile in VoiceProfileByKey. With another
// value here, profiles stored earlier would no longer be found by that lookup.
constexpr char kSampleProvider[] = "user_upload";
constexpr char kSampleRefusal[] =
    "请选择已上传完成的支持格式音频：MP3、WAV、M4A/AAC、FLAC、OGG/Opus 或 WebM";
constexpr char kProfileRefusal[] = "选择的声音素材不可用";

// Each call makes a fresh id, so the result is a candidate for EnsureVoiceProfiles and its id must
// not be taken for that of a stored profile.
model::VoiceProfile BuiltinVoice(std::string_view user_id, std::string_view key, TimePoint at) {
  model::VoiceProfile v;
  v.id = NewID();
  v.user_id = std::string(user_id);
  v.name = std::string(key);
  // Shifts the first letter from lowercase to uppercase: "alloy" is shown as "Alloy", while
  // voice_key keeps "alloy".
  v.name[0] = static_cast<char>(v.name[0] - 'a' + 'A');
  v.provider = "openai_compatible";
  v.voice_key = std::string(key);
  v.language = "多语言";
  v.compatible_models_json = "[]";
  v.status = "active";
  v.created_at = v.updated_at = at;
  return v;
}

}  // namespace

// Only the parsed type is compared with the table. A string that does not parse counts as
// unsupported, not as an error.
bool SupportedVoiceSampleMimeType(std::string_view media_type) {
  auto parsed = platform::ParseMediaType(TrimSpace(media_type));
  if (!parsed) return false;
  return std::find(kVoiceSampleTypes.begin(), kVoiceSampleTypes.end(), parsed->type) !=
         kVoiceSampleTypes.end();
}

// Listing also writes: the built-in voices are ensured before the read, so that a user's first
// listing already contains them.
Result<std::vector<VoiceProfileSummary>> Service::ListVoiceProfiles(
    std::string_view user_id) const {
  const TimePoint now = repo_.Now();
  std::vector<model::VoiceProfile> builtin;
  for (std::string_view key : kBuiltinVoiceKeys) builtin.push_back(BuiltinVoice(user_id, key, now));
  ZX_RETURN_IF_ERROR(repository::EnsureVoiceProfiles(repo_, builtin));
  // The profiles are read back instead of returning `builtin`, whose ids were made a moment ago,
  // and the read also brings in the profiles made from samples.
  ZX_ASSIGN_OR_RETURN(std::vector<model::VoiceProfile> stored,
                      repository::VoiceProfiles(repo_, user_id));
  std::vector<VoiceProfileSummary> out;
  out.reserve(stored.size());
  for (const model::VoiceProfile& p : stored) out.push_back(VoiceProfileSummaryOf(p));
  return out;
}

Result<CharacterDetail> Service::BindProjectCharacterVoice(
    std::string_view user_id, std::string_view project_id, std::string_view asset_id,
    const BindCharacterVoiceRequest& request) const {
  ZX_ASSIGN_OR_RETURN(model::Asset asset,
                      CharacterForWrite(user_id, project_id, TrimSpace(asset_id)));
  const std::string sample(TrimSpace(request.sample_resource_id));
  model::VoiceProfile profile;
  // A sample takes precedence: when one is given, voice_profile_id is not looked at.
  if (sample.empty()) {
    auto found =
        repository::VoiceProfileForUser(repo_, user_id, TrimSpace(request.voice_profile_id));
    if (!found || found->status != "active") return Fail(NewAppError(400, kProfileRefusal));
    profile = std::move(*found);
  } else {
    auto resource = repository::ResourceForUser(repo_, user_id, sample);
    // The failed lookup must be tested first, since the later conditions read through `resource`.
    // Missing, not audio, not ready and an unsupported type all give the same refusal.
    if (!resource || resource->kind != "audio" || resource->status != "ready" ||
        !SupportedVoiceSampleMimeType(resource->mime_type)) {
      return Fail(NewAppError(400, kSampleRefusal));
    }
    // The key follows from the resource id alone, for example "sample:r1" for resource "r1", so
    // binding the same sample again leads to the same profile.
    const std::string voice_key = "sample:" + sample;
    // The lookups go from the profile by its sample, to the profile by its key, to a new one. Only
    // kErrNotFound moves on to the next step; taking another store error for absence would try to
    // create a profile that may already exist.
    auto active = repository::VoiceProfileBySampleResource(repo_, user_id, sample);
    if (active) {
      profile = std::move(*active);
    } else if (!active.error().Is(repository::kErrNotFound)) {
      return Fail(active.error());
    } else if (auto kept =
                   repository::VoiceProfileByKey(repo_, user_id, kSampleProvider, voice_key)) {
      // The sample's profile exists but was set aside: take it back rather
      // than meet its key on the unique index at every later binding.
      ZX_RETURN_IF_ERROR(repository::ReactivateVoiceProfile(repo_, user_id, kept->id, repo_.Now()));
      // `kept` was read before the reactivation, so the local copy needs its status set by hand to
      // agree with the store.
      profile = std::move(*kept);
      profile.status = "active";
    } else if (!kept.error().Is(repository::kErrNotFound)) {
      return Fail(kept.error());
    } else {
      const TimePoint now = repo_.Now();
      profile.id = NewID();
      profile.user_id = std::string(user_id);
      // The requested name counts only for a new profile; one found by either lookup keeps its
      // own. A blank name falls back to the first 8 characters of the resource id, so
      // "abcdefghijkl" gives "上传声音 · abcdefgh".
      profile.name = TrimSpace(request.voice_name);
      if (profile.name.empty()) profile.name = "上传声音 · " + FirstRunes(sample, 8);
      profile.provider = kSampleProvider;
      profile.voice_key = voice_key;
      profile.language = "按样本使用";
      profile.timbre = "用户上传样本";
      profile.sample_resource_id = sample;
      profile.compatible_models_json = "[]";
      profile.status = "active";
      profile.created_at = profile.updated_at = now;
      ZX_RETURN_IF_ERROR(repository::CreateVoiceProfile(repo_, profile));
    }
  }
  if (TrimSpace(profile.id).empty()) return Fail(NewAppError(400, "声音素材不可用，请重新选择"));
  // The character's binding refers to the profile by id, so the profile has to be stored before
  // this point, as each path above sees to.
  model::CharacterVoiceBinding binding;
  binding.id = NewID();
  binding.voice_profile_id = profile.id;
  binding.instructions = TrimSpace(request.instructions);
  binding.created_at = binding.updated_at = repo_.Now();
  const std::string title = asset.title;
  ZX_RETURN_IF_ERROR(CreateNextCharacterVersion(user_id, project_id, asset, title, binding, "",
                                                std::nullopt, false));
  // The reply is read after the new version is written, so it shows the character with this
  // binding.
  return ProjectCharacter(user_id, project_id, asset.id);
}

Result<CharacterDetail> Service::UnbindProjectCharacterVoice(std::string_view user_id,
                                                             std::string_view project_id,
                                                             std::string_view asset_id) const {
  ZX_ASSIGN_OR_RETURN(model::Asset asset,
                      CharacterForWrite(user_id, project_id, TrimSpace(asset_id)));
  const std::string title = asset.title;
  // The counterpart of the call in BindProjectCharacterVoice: no binding is passed and the last
  // argument is true instead of false. The voice profile itself is not touched here and can be
  // bound again.
  ZX_RETURN_IF_ERROR(CreateNextCharacterVersion(user_id, project_id, asset, title, std::nullopt, "",
                                                std::nullopt, true));
  return ProjectCharacter(user_id, project_id, asset.id);
}

}  // namespace zolvex::project
