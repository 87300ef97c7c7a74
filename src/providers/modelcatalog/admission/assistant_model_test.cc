/*
 * Checks how a model key becomes a provider, a reason word or a generation model, by building
 * snapshots in memory and comparing results with literal values. Two builders supply a usable
 * channel and a model profile, and the tests then change the few fields they are about, so a
 * failure points at those fields. Credential lookups stay empty except where credentials are the
 * subject, and the generation tests share a fixture that also holds a small protocol registry. The
 * last test starts from JSON text instead and covers the decoder, including the path that opens
 * its error messages.
 */
#include "providers/modelcatalog/admission/assistant_model.h"

#include <gtest/gtest.h>

#include "providers/protocol/adapter.h"
#include "providers/protocol/registry.h"

namespace zolvex::modelcatalog {
namespace {

// The result is enabled, has its own address and key, and leaves scope, pin and credential
// reference unset. Tests of managed, disabled or keyless channels must change those fields
// themselves.
AssistantChannel UserChannel(std::string id, std::vector<std::string> models) {
  AssistantChannel c;
  c.id = std::move(id);
  // Built from the member, because the parameter `id` has already been moved from.
  c.name = "Channel " + c.id;
  c.base_url = "https://api.example.test/v1";
  c.api_key = "sk-test";
  c.enabled = true;
  c.models = std::move(models);
  return c;
}

// Defaults leave the protocol undecided and the limits at zero. The return fills the struct by
// position, so it depends on the field order of AssistantModelProfile; swapping two of its string
// fields would still compile and mix them up here.
AssistantModelProfile Profile(std::string model, std::string capability, std::string protocol = "",
                              int64_t context_window = 0, int64_t max_tokens = 0) {
  return {std::move(model), std::move(capability), std::move(protocol), context_window, max_tokens};
}

// Only the first "::" separates, so a model name may contain the separator itself: "a::b::c" gives
// channel "a" and model "b::c". An empty channel half reads the same as a bare name.
TEST(AssistantModelKeyTest, SplitsAtTheFirstSeparatorAndTrims) {
  struct Case {
    std::string key, channel, model;
  } cases[] = {
      {" ch1 :: gpt-x ", "ch1", "gpt-x"},
      {"gpt-x", "", "gpt-x"},
      {"a::b::c", "a", "b::c"},
      {"::m", "", "m"},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    auto [channel, model] = SplitModelKey(c.key);
    EXPECT_EQ(channel, c.channel) << c.key;
    EXPECT_EQ(model, c.model) << c.key;
  }
}

TEST(AssistantProviderTest, FallsBackToTheTextModelAndNamesTheReasonWhenNothingIsChosen) {
  AssistantConfigSnapshot s;
  AssistantChannel ch = UserChannel("ch1", {"gpt-x"});
  ch.model_profiles = {Profile("gpt-x", "text", "", 128000, 4096)};
  s.channels = {ch};
  // The blanks around the key must be gone from the `model_key` expected below. With
  // `assistant_model` left empty, this field is the one that gets used.
  s.text_model = " ch1::gpt-x ";
  auto provider = ResolveAssistantProvider({}, s);
  ASSERT_TRUE(provider) << provider.error().Text();
  EXPECT_EQ(provider->channel_id, "ch1");
  EXPECT_EQ(provider->channel_name, "Channel ch1");
  EXPECT_EQ(provider->model, "gpt-x");
  EXPECT_EQ(provider->model_key, "ch1::gpt-x");
  // Neither the profile nor the channel's `api_format` names a protocol here, so this is the
  // default for a text profile.
  EXPECT_EQ(provider->protocol, "chat-completion");
  EXPECT_EQ(provider->base_url, "https://api.example.test/v1");
  EXPECT_EQ(provider->api_key, "sk-test");
  EXPECT_EQ(provider->context_window, 128000);
  EXPECT_EQ(provider->max_tokens, 4096);

  s.text_model.clear();
  auto none = ResolveAssistantProvider({}, s);
  ASSERT_FALSE(none);
  const UnavailableError* detail = none.error().As<UnavailableError>();
  // Stops the test before the pointer is dereferenced, should the error carry another detail type.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->reason, "model_not_configured");
  EXPECT_EQ(none.error().Text(), "尚未选择可用的助手文本模型");
}

TEST(AssistantProviderTest, ReasonMessagesAreFixedAndUnknownReasonsGetTheFirst) {
  EXPECT_EQ(AssistantReasonMessage("model_protocol_unsupported"), "该模型的协议不支持内置助手会话");
  EXPECT_EQ(AssistantReasonMessage("credential_missing"), "该渠道还没有可用的密钥");
  EXPECT_EQ(AssistantReasonMessage("anything"), "尚未选择可用的助手文本模型");
  // An empty message makes Text() fall back to the reason. The extra parentheses are needed
  // because the preprocessor would split the macro's arguments at the comma inside the braces.
  EXPECT_EQ((UnavailableError{"only_reason", ""}.Text()), "only_reason");
}

TEST(AssistantProviderTest, ModelListWinsOverProfilesWhenItNamesAnything) {
  AssistantChannel ch = UserChannel("ch1", {"a"});
  ch.model_profiles = {Profile("b", "text")};
  AssistantConfigSnapshot s;
  s.channels = {ch};
  // The list names "a", so "b" is not offered although a text profile describes it.
  EXPECT_EQ(ResolveAssistantChannelModel("ch1::b", {}, s).second, "model_not_configured");
  // Blank entries count as naming nothing, which lets the profiles supply the channel's models.
  s.channels[0].models = {" ", ""};
  auto [provider, reason] = ResolveAssistantChannelModel("ch1::b", {}, s);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(provider.model, "b");
}

TEST(AssistantProviderTest, FormerChannelIdAndAliasesResolveToTheCurrentNames) {
  AssistantChannel ch = UserChannel("ch-new", {"gpt-x-2026-01-01"});
  ch.legacy_ids = {"ch-old"};
  // The padded alias target must still match the trimmed name in the model list and the profile.
  ch.model_aliases = {{"gpt-x", " gpt-x-2026-01-01 "}};
  ch.model_profiles = {Profile("gpt-x-2026-01-01", "text")};
  // This channel carries the requested id exactly and comes first in the list, yet it is disabled.
  // The enabled channel that knows "ch-old" only as a former id has to win.
  AssistantChannel disabled = UserChannel("ch-old", {"gpt-x-2026-01-01"});
  disabled.enabled = false;
  AssistantConfigSnapshot s;
  s.channels = {disabled, ch};
  auto [provider, reason] = ResolveAssistantChannelModel("ch-old::gpt-x", {}, s);
  ASSERT_EQ(reason, "");
  EXPECT_EQ(provider.channel_id, "ch-new");
  EXPECT_EQ(provider.model, "gpt-x-2026-01-01");
  // The key stays as requested, with the former id and the alias, while `channel_id` and `model`
  // carry the current names.
  EXPECT_EQ(provider.model_key, "ch-old::gpt-x");
}

// Two failures are told apart: a profile of another capability means the model is no text model
// ("model_not_configured"), while a text profile whose protocol no session speaks gives
// "model_protocol_unsupported". With no protocol in the profile, the channel's `api_format`
// decides, so "claude" leads to "claude-api".
TEST(AssistantProviderTest, ProfileDecidesTheSessionProtocol) {
  struct Case {
    std::string name;
    AssistantModelProfile profile;
    std::string api_format;
    std::string reason;
    std::string protocol;
  } cases[] = {
      {"responses alias", Profile("m", "text", "openai-response"), "", "", "responses"},
      {"image protocol as text", Profile("m", "text", "openai-image"), "",
       "model_protocol_unsupported", ""},
      {"image capability", Profile("m", "image"), "", "model_not_configured", ""},
      {"claude channel default", Profile("m", " text "), "claude", "", "claude-api"},
      {"unknown channel format", Profile("m", "text"), "bedrock", "model_protocol_unsupported", ""},
      {"protocol case matters", Profile("m", "text", "Claude-API"), "",
       "model_protocol_unsupported", ""},
  };
  for (const Case& c : cases) {
    AssistantChannel ch = UserChannel("ch1", {"m"});
    ch.api_format = c.api_format;
    ch.model_profiles = {c.profile};
    AssistantConfigSnapshot s;
    s.channels = {ch};
    auto [provider, reason] = ResolveAssistantChannelModel("ch1::m", {}, s);
    EXPECT_EQ(reason, c.reason) << c.name;
    // For the failing rows this expects an empty protocol, since a provider returned with a reason
    // is empty.
    EXPECT_EQ(provider.protocol, c.protocol) << c.name;
  }
}

// The channel has no profiles at all, so nothing declares "plain" to be a text model. Being named
// by `text_model` is what makes it usable; the same key in `assistant_model` alone is refused, and
// so is a channel that has a system scope, a pin or a credential reference.
TEST(AssistantProviderTest, OnlyTheConfiguredTextModelOfAPlainChannelGetsTheDefaultProtocol) {
  AssistantConfigSnapshot s;
  s.channels = {UserChannel("ch1", {"plain"})};
  s.text_model = "ch1::plain";
  auto [provider, reason] = ResolveAssistantChannelModel("ch1::plain", {}, s);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(provider.protocol, "chat-completion");

  AssistantConfigSnapshot only_assistant = s;
  only_assistant.text_model.clear();
  only_assistant.assistant_model = "ch1::plain";
  EXPECT_EQ(ResolveAssistantProvider({}, only_assistant).error().As<UnavailableError>()->reason,
            "model_not_configured");

  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three closures have different types and the braced list has no common element type to deduce.
  for (auto change : {+[](AssistantChannel& c) { c.scope = "system"; },
                      +[](AssistantChannel& c) { c.pinned = true; },
                      +[](AssistantChannel& c) { c.credential_ref = "zolvex"; }}) {
    // A fresh copy for each change, so that each mark is shown to be enough by itself.
    AssistantConfigSnapshot managed = s;
    change(managed.channels[0]);
    EXPECT_EQ(ResolveAssistantChannelModel("ch1::plain", {}, managed).second,
              "model_not_configured");
  }
}

// Covers both sides of the boundary: -5 is raised to 0 and 0 stays 0, neither being an error.
TEST(AssistantProviderTest, LimitsBelowOneAreZero) {
  AssistantChannel ch = UserChannel("ch1", {"m"});
  ch.model_profiles = {Profile("m", "text", "", -5, 0)};
  AssistantConfigSnapshot s;
  s.channels = {ch};
  auto [provider, reason] = ResolveAssistantChannelModel("ch1::m", {}, s);
  ASSERT_EQ(reason, "");
  EXPECT_EQ(provider.context_window, 0);
  EXPECT_EQ(provider.max_tokens, 0);
}

TEST(AssistantProviderTest, CredentialLookupFillsWhatTheChannelLacks) {
  AssistantChannel ch = UserChannel("zolvex", {"m"});
  ch.base_url.clear();
  ch.api_key.clear();
  ch.credential_ref = "zolvex";
  ch.model_profiles = {Profile("m", "text")};
  AssistantConfigSnapshot s;
  // The blanks are deliberate: both the address handed to the lookup and the one in the provider
  // are expected without them.
  s.base_url = " https://fallback.example.test ";
  s.channels = {ch};
  EXPECT_EQ(ResolveAssistantChannelModel("zolvex::m", {}, s).second, "credential_missing");

  std::vector<std::string> asked;
  AssistantCredentialLookup key_only = [&](std::string_view id, std::string_view ref,
                                           std::string_view base) {
    // Copies the views into strings, so the comparison after the call does not depend on how long
    // their text lives.
    asked = {std::string(id), std::string(ref), std::string(base)};
    // A blank address in the credential must not replace the one already found, so the fallback
    // address remains in the provider.
    return std::optional<AssistantCredential>(AssistantCredential{"managed-key", "  "});
  };
  auto [provider, reason] = ResolveAssistantChannelModel("zolvex::m", key_only, s);
  ASSERT_EQ(reason, "");
  EXPECT_EQ(asked, (std::vector<std::string>{"zolvex", "zolvex", "https://fallback.example.test"}));
  EXPECT_EQ(provider.api_key, "managed-key");
  EXPECT_EQ(provider.base_url, "https://fallback.example.test");

  AssistantCredentialLookup not_found = [](std::string_view, std::string_view, std::string_view) {
    return std::optional<AssistantCredential>();
  };
  // A lookup that knows no credential ends like having no lookup at all.
  EXPECT_EQ(ResolveAssistantChannelModel("zolvex::m", not_found, s).second, "credential_missing");

  // Now the channel, the snapshot and the credential all lack an address. The reason is
  // "model_not_configured" even though the lookup would supply a key.
  s.base_url.clear();
  EXPECT_EQ(ResolveAssistantChannelModel("zolvex::m", key_only, s).second, "model_not_configured");
}

TEST(MediaReviewProviderTest, OnlyTheFixedModelOverChatCompletionsReviews) {
  AssistantChannel ch = UserChannel("ch1", {"tirk-zelo-vl-1.0-flash", "other"});
  ch.model_aliases = {{"review", "tirk-zelo-vl-1.0-flash"}};
  ch.model_profiles = {Profile("tirk-zelo-vl-1.0-flash", "text"), Profile("other", "text")};
  AssistantConfigSnapshot s;
  s.channels = {ch};

  // The key names an alias; the check against the fixed model applies to the name the alias leads
  // to.
  s.media_review_model = "ch1::review";
  auto [provider, reason] = ResolveMediaReviewProvider({}, s);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(provider.model, "tirk-zelo-vl-1.0-flash");

  // "other" would serve as a text model, but review refuses it, and with the protocol reason
  // rather than "model_not_configured".
  s.media_review_model = "ch1::other";
  EXPECT_EQ(ResolveMediaReviewProvider({}, s).second, "model_protocol_unsupported");

  s.media_review_model = "ch1::tirk-zelo-vl-1.0-flash";
  // Index 0 is the review model's own profile. The right model over another session protocol is
  // refused too.
  s.channels[0].model_profiles[0].protocol = "claude-api";
  EXPECT_EQ(ResolveMediaReviewProvider({}, s).second, "model_protocol_unsupported");

  // An empty choice is not filled in with the fixed model.
  s.media_review_model = "";
  EXPECT_EQ(ResolveMediaReviewProvider({}, s).second, "model_not_configured");
  s.media_review_model = "missing::tirk-zelo-vl-1.0-flash";
  EXPECT_EQ(ResolveMediaReviewProvider({}, s).second, "model_not_configured");
}

class AssistantGenerationModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AssistantChannel ch = UserChannel("ch1", {"img", "vid", "tts", "gen", "chat"});
    // The "gen" profile has no capability, only a protocol, so its kind can be learned only from
    // the registry built below, which lists "acme-gen" under "image".
    ch.model_profiles = {Profile("img", "image"), Profile("vid", "video"), Profile("tts", "audio"),
                         Profile("gen", "", "acme-gen"), Profile("chat", "text")};
    snapshot_.channels = {ch};
    snapshot_.image_model = "ch1::img";
    snapshot_.video_model = "ch1::vid";
    snapshot_.audio_model = " ch1::tts ";
    protocol::Metadata gen;
    gen.id = "acme-gen";
    gen.version = "1";
    gen.enabled = true;
    gen.categories = {"image"};
    auto registry = protocol::NewRegistry({std::make_shared<protocol::UnavailableAdapter>(gen)});
    ASSERT_TRUE(registry);
    registry_ = *registry;
  }

  AssistantConfigSnapshot snapshot_;
  // Keeps the registry alive for the test body, which lends it out as a raw pointer.
  std::shared_ptr<protocol::Registry> registry_;
};

// The kind is matched without regard to case or surrounding blanks, and the padded configured key
// comes back trimmed. No registry is needed when nothing is requested.
TEST_F(AssistantGenerationModelTest, ConfiguredKeyWithoutARequest) {
  AssistantGenerationModel audio =
      ResolveAssistantGenerationModel(" Audio ", "", snapshot_, nullptr);
  EXPECT_EQ(audio.key, "ch1::tts");
  EXPECT_EQ(audio.model, "tts");
  EXPECT_FALSE(audio.explicit_choice);
  EXPECT_FALSE(audio.conflict);
  EXPECT_EQ(ResolveAssistantGenerationModel("text", "", snapshot_, nullptr).key, "");
}

// A refused request leaves the key empty, and `conflict` tells why: true when the model is known
// to be of another kind, false when it cannot be found or its kind is unknown. "ch1::gen" shows
// all three outcomes: accepted for image, in conflict for video, and unresolved without a
// registry. The configured model is not substituted for a refused request.
TEST_F(AssistantGenerationModelTest, RequestsAreMatchedAgainstTheirKind) {
  struct Case {
    std::string capability, requested;
    bool use_registry;
    std::string key;
    bool explicit_choice, conflict;
  } cases[] = {
      {"image", "ch1::vid", true, "", false, true},          // configured video model
      {"image", "img", true, "ch1::img", true, false},       // bare name, profile capability
      {"image", "ch1::gen", true, "ch1::gen", true, false},  // kind from the registry
      {"image", "ch1::gen", false, "", false, false},        // no registry: kind unknown
      {"video", "ch1::gen", true, "", false, true},          // registry says image
      {"text", "ch1::chat", true, "", false, true},          // not a generation kind
      {"image", "ch1::missing", true, "", false, false},     // not on the channel
  };
  for (const Case& c : cases) {
    AssistantGenerationModel got = ResolveAssistantGenerationModel(
        c.capability, c.requested, snapshot_, c.use_registry ? registry_.get() : nullptr);
    EXPECT_EQ(got.key, c.key) << c.capability << " " << c.requested;
    EXPECT_EQ(got.explicit_choice, c.explicit_choice) << c.capability << " " << c.requested;
    EXPECT_EQ(got.conflict, c.conflict) << c.capability << " " << c.requested;
  }
}

TEST(AssistantSnapshotTest, DecodesTheConfigurationDocument) {
  // The "unknown" member checks that unrecognized keys are ignored instead of failing the
  // document.
  auto s = DecodeAssistantConfigSnapshot(R"({
    "assistantModel": "ch1::m", "mediaReviewModel": "r", "textModel": "t",
    "imageModel": "i", "videoModel": "v", "audioModel": "a", "baseUrl": "https://b",
    "channels": [{"id": "ch1", "name": "One", "enabled": true, "pinned": true,
                  "scope": "system", "apiFormat": "openai", "interfaceType": "responses",
                  "credentialRef": "ref", "models": ["m"], "modelAliases": {"s": "m"},
                  "legacyIds": ["old"], "unknown": 1,
                  "modelProfiles": [{"model": "m", "capability": "text", "protocol": "p",
                                     "contextWindow": 8, "maxTokens": 2}]}]})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->assistant_model, "ch1::m");
  EXPECT_EQ(s->audio_model, "a");
  ASSERT_EQ(s->channels.size(), 1u);
  const AssistantChannel& c = s->channels[0];
  EXPECT_TRUE(c.enabled && c.pinned);
  EXPECT_EQ(c.interface_type, "responses");
  EXPECT_EQ(c.model_aliases.at("s"), "m");
  EXPECT_EQ(c.legacy_ids, std::vector<std::string>{"old"});
  ASSERT_EQ(c.model_profiles.size(), 1u);
  EXPECT_EQ(c.model_profiles[0].context_window, 8);
  EXPECT_EQ(c.model_profiles[0].max_tokens, 2);

  // A wrong field is named by its whole path, whatever the case of its key.
  const std::pair<const char*, const char*> wrong[] = {
      {R"({"channels": [{"models": "m"}]})", "channels[0].models"},
      {R"({"channels": [null, {"models": ["a", 3]}]})", "channels[1].models"},
      {R"({"Channels": [{"ModelProfiles": [{"model": "m"}, {"maxTokens": "8"}]}]})",
       "channels[0].modelprofiles[1].maxtokens"},
      {R"({"channels": [{"modelAliases": {"s": 1}}]})", "channels[0].modelaliases.s"},
      {R"({"channels": [7]})", "channels[0]"},
      {R"({"textModel": false})", "textmodel"},
  };
  // Paths are expected in lower case whatever the document's spelling. A null channel is accepted
  // and still takes up an index, so the fault after it is at channels[1]; a wrong element inside
  // `models` is reported at the list, without its own index.
  for (const auto& [document, path] : wrong) {
    auto bad = DecodeAssistantConfigSnapshot(document);
    ASSERT_FALSE(bad) << document;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the message must open with the path and ": ", and the wording after it is left free.
    EXPECT_EQ(bad.error().Text().rfind(std::string(path) + ": ", 0), 0u)
        << document << " " << bad.error().Text();
  }
}

}  // namespace
}  // namespace zolvex::modelcatalog
