/*
 * Tests the catalogue loader, the JSON round trip and the protocol defaults, partly against the
 * built-in tables and partly against texts written here. Most failure cases go through LoadCatalog
 * as a single file named a.json, so the expected messages carry that name and tell a decode
 * failure from a validation failure. The table-driven tests also pin the order of checks and of
 * keyword groups, so reordering the code under test can fail them even when no single rule has
 * changed.
 */
#include "providers/providerpreset/preset.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/protocol_defaults.h"
#include "providers/providerpreset/startup.h"

namespace zolvex::providerpreset {
namespace {

// Passes Validate; an empty model list is allowed. One test turns it into a second preset by
// replacing the first quoted lower-case p, which must therefore remain the id.
constexpr std::string_view kGoodPreset =
    R"({"id":"p","displayName":"P","baseUrl":"https://x.example","catalogProtocol":"openai",
        "presetVersion":2,"pinned":false,"models":[]})";

// Loads text as the only file and returns the error text, or an empty string on success, so
// comparing with "" asserts that the load worked.
std::string ErrorOf(std::string_view text) {
  std::vector<CatalogFile> files{{"a.json", text, false}};
  auto loaded = LoadCatalog(files);
  return loaded ? std::string() : loaded.error().Text();
}

// The expectations mirror the shipped catalogue file, so a change there, such as a higher
// presetVersion, must be made here too.
TEST(BuiltinCatalogTest, ShipsTheManagedChannel) {
  MustLoad();
  auto presets = BuiltinChannels();
  ASSERT_EQ(presets.size(), 1u);
  const ChannelPreset& p = presets[0];
  EXPECT_EQ(p.id, kManagedChannelID);
  EXPECT_EQ(p.display_name, "Zolvex");
  EXPECT_EQ(p.base_url, kManagedOrigin);
  EXPECT_EQ(p.catalog_protocol, "openai");
  EXPECT_EQ(p.preset_version, 1);
  EXPECT_TRUE(p.pinned);
  EXPECT_EQ(p.legacy_ids, std::vector<std::string>{"noltapi"});
  EXPECT_TRUE(p.models.empty());
  EXPECT_TRUE(p.metadata.empty());
}

TEST(BuiltinCatalogTest, CopiesAreIndependent) {
  auto first = BuiltinChannels();
  // Edits both a plain string and a list; if either were shared between copies, the second call
  // would show the change.
  first[0].display_name = "changed";
  first[0].legacy_ids.push_back("more");
  auto second = BuiltinChannels();
  EXPECT_EQ(second[0].display_name, "Zolvex");
  EXPECT_EQ(second[0].legacy_ids.size(), 1u);
}

TEST(CatalogLoaderTest, ReadsOnlyPlainJsonFilesInNameOrder) {
  std::string second(kGoodPreset);
  // Replaces three characters, the id value with its quotes. The display name is an upper-case P
  // and stays as it is.
  second.replace(second.find("\"p\""), 3, "\"q\"");
  // a.json holds q and is listed second, so getting q before p proves the sort. The other three
  // entries would each fail to decode if they were read.
  std::vector<CatalogFile> files{
      {"b.json", kGoodPreset, false}, {"a.json", second, false}, {"c.JSON", "not json", false},
      {"d.json", "", true},           {"notes.txt", "x", false},
  };
  auto loaded = LoadCatalog(files);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, "q");
  EXPECT_EQ((*loaded)[1].id, "p");
}

// Pins that a repeated id is neither an error nor a reason to merge.
TEST(CatalogLoaderTest, TwoFilesWithOneIdAreBothKept) {
  std::vector<CatalogFile> files{{"a.json", kGoodPreset, false}, {"b.json", kGoodPreset, false}};
  auto loaded = LoadCatalog(files);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 2u);
}

TEST(CatalogLoaderTest, DecodeFailuresNameTheFile) {
  // The unknown-field cases spell out the reason; the others give only the file prefix, which
  // leaves the wording of parser and type errors free. 1.5 parses as a double and
  // 18446744073709551615, which is 2^64 - 1, as uint64, so both get as far as the integer reader
  // and are refused there.
  struct Case {
    std::string text;
    std::string want_prefix;
  } cases[] = {
      {R"({"id":"p","extra":1})", "decode provider preset a.json: unknown field \"extra\""},
      {R"({"id":"p","models":[{"model":"m","flavour":"x"}]})",
       "decode provider preset a.json: unknown field \"flavour\""},
      {R"({"presetVersion":"1"})", "decode provider preset a.json: "},
      {R"({"presetVersion":1.5})", "decode provider preset a.json: "},
      {R"({"presetVersion":1e400})", "decode provider preset a.json: "},
      {R"({"presetVersion":18446744073709551615})", "decode provider preset a.json: "},
      {R"({"id":7})", "decode provider preset a.json: "},
      {R"({"legacyIds":[1]})", "decode provider preset a.json: "},
      {R"([1,2])", "decode provider preset a.json: "},
      {"", "decode provider preset a.json: "},
      {"{\"id\":\"\xff\"}", "decode provider preset a.json: "},
      {std::string(100000, '['), "decode provider preset a.json: "},
  };
  for (const Case& c : cases) {
    std::string got = ErrorOf(c.text);
    // The printed input is cut to 60 characters because one case is 100000 long.
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.text.substr(0, 60) << " -> " << got;
    // Demands some reason after the prefix, which starts_with alone would not for the cases that
    // expect only the prefix.
    EXPECT_GT(got.size(), std::string_view("decode provider preset a.json: ").size());
  }
}

TEST(CatalogLoaderTest, ReadsOnlyTheFirstValue) {
  // The second value has a numeric id, which the string reader would refuse, so an empty error
  // shows that decoding stopped before it.
  std::string text = std::string(kGoodPreset) + " {\"id\": 5} trailing garbage";
  EXPECT_EQ(ErrorOf(text), "");
}

TEST(CatalogLoaderTest, ValidationRules) {
  // Adds members to a preset that is already valid, so a failure comes from what was added. The
  // added text brings its own leading comma.
  auto with = [](std::string_view members) {
    return std::string(
               R"({"id":"p","displayName":"P","baseUrl":"https://x.example","presetVersion":1)") +
           std::string(members) + "}";
  };
  // The blank-name case also has version 0, which pins that identity is checked before version. A
  // missing capabilityConfig fails while an explicit null passes. The "api-key" and "tokens" case
  // marks what the secret check lets through, and the "Foo" and "foo" pair shows that duplicates
  // are matched with case.
  struct Case {
    std::string text;
    std::string want;  // "" passes
  } cases[] = {
      {with(""), ""},
      {R"({"id":"p","displayName":"  ","baseUrl":"u","presetVersion":0})",
       "provider preset identity is incomplete"},
      {R"({"id":"p","displayName":"P","baseUrl":"u","presetVersion":0})",
       "provider preset must be versioned"},
      {R"({"id":"p","displayName":"P","baseUrl":"u","presetVersion":-3})",
       "provider preset must be versioned"},
      {with(R"(,"metadata":{"auth":{"API_Key":"x"}})"), "provider preset must not contain secrets"},
      {with(R"(,"metadata":{"items":[{"refresh_token":"x"}]})"),
       "provider preset must not contain secrets"},
      {with(R"(,"metadata":{"clientSecret":1})"), "provider preset must not contain secrets"},
      {with(R"(,"metadata":{"api-key":"x","tokens":3})"), ""},
      {with(R"(,"models":[{"model":"m","capability":"image","protocol":"openai-image"}])"),
       "invalid capability config for \"m\""},
      {with(
           R"(,"models":[{"model":"m","capability":"image","protocol":"openai-image","capabilityConfig":null}])"),
       ""},
      {with(R"(,"models":[{"model":" ","capability":"image"}])"),
       "provider model identity is incomplete"},
      {with(
           R"(,"models":[{"model":"Foo","capability":"image","protocol":"newapi","capabilityConfig":{}},)"
           R"({"model":"foo","capability":"image","protocol":"newapi","capabilityConfig":{}}])"),
       ""},
      {with(
           R"(,"models":[{"model":"foo","capability":"image","protocol":"newapi","capabilityConfig":{}},)"
           R"({"model":"foo","capability":"image","protocol":"newapi","capabilityConfig":{}}])"),
       "duplicate provider model \"foo\""},
      {with(
           R"(,"models":[{"model":"m","capability":"image","protocol":"","capabilityConfig":{}}])"),
       "unknown provider protocol \"\""},
      {with(
           R"(,"models":[{"model":"m","capability":"image","protocol":"Newapi","capabilityConfig":{}}])"),
       "unknown provider protocol \"Newapi\""},
  };
  for (const Case& c : cases) {
    std::string got = ErrorOf(c.text);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.text;
    } else {
      // Compares the whole text, so a case that failed already in decoding would not match.
      EXPECT_EQ(got, "validate provider preset a.json: " + c.want) << c.text;
    }
  }
}

TEST(PresetTest, KeepsTheCapabilityDocumentAsWrittenThroughAClone) {
  // The literal 1.0 and the spacing would be lost if the document were rewritten from decoded
  // values. The second document is a string holding a comma and closing brackets, which must not
  // end the scan early.
  std::string text =
      R"({"id":"p","displayName":"P","baseUrl":"https://x.example","presetVersion":1,
      "metadata":{"note":"x"},
      "models":[{"model":"m","capability":"image","protocol":"openai-image",
                 "capabilityConfig": {"version": 1.0, "image": {"maxOutputs": 4}} },
                {"model":"n","capability":"text","protocol":"chat-completion","capabilityConfig":"a,]}"}]})";
  auto preset = DecodeChannelPreset(text);
  ASSERT_TRUE(preset) << preset.error().Text();
  ASSERT_EQ(preset->models.size(), 2u);
  // The blanks around the document in the source are not part of it; those inside it are.
  EXPECT_EQ(preset->models[0].capability_config, R"({"version": 1.0, "image": {"maxOutputs": 4}})");
  EXPECT_EQ(preset->models[1].capability_config, R"("a,]}")");
  ChannelPreset copy = preset->Clone();
  // Equal encodings show that the round trip loses nothing the encoder writes.
  EXPECT_EQ(EncodeChannelPreset(copy), EncodeChannelPreset(*preset));
  copy.models[0].model = "other";
  // The rename touched only the copy, so "m" is still found here.
  EXPECT_EQ(preset->Model("m")->protocol, "openai-image");
  EXPECT_FALSE(preset->Model("M"));
  EXPECT_FALSE(preset->Model(" m"));
}

TEST(ProtocolDefaultsTest, InferModelCapability) {
  // "audio-image-mix" holds keywords of two groups and yields audio, whose group comes first.
  // "swan-lake" yields video because "wan" is found inside "swan".
  struct Case {
    std::string_view model, want;
    bool guessed = false;  // no keyword: the text default
  } cases[] = {
      {"GPT-4o-Audio-Preview", "audio"},
      {"gpt-image-1", "image"},
      {"sora-2", "video"},
      {"gpt-4o-mini-tts", "audio"},
      {"house-model-7", "text", true},
      {"qwen-image-edit", "image"},
      {"kling-v2-master", "video"},
      {"qwen-max", "text", true},
      {"audio-image-mix", "audio"},
      {"swan-lake", "video"},
      {"flux-dev", "image"},
  };
  // Only a keyword makes a model known: the text default is a guess.
  for (const Case& c : cases) {
    EXPECT_EQ(InferModelCapability(c.model), c.want) << c.model;
    EXPECT_EQ(KnownModelCapability(c.model), c.guessed ? "" : c.want) << c.model;
  }
}

TEST(ProtocolDefaultsTest, SavedModelProtocol) {
  // In the first row a stated protocol wins over the pending flag; in the second the flag alone
  // gives an empty result. For "flux-dev" a blank capability is inferred as image and gives
  // openai-image, but a stated video is kept and has no default, so the result is empty.
  struct Case {
    std::string_view scope, api_format, interface_type, model, capability, protocol;
    bool pending;
    std::string_view want;
  } cases[] = {
      {"user", "openai", "", "m", "", "openai-response", true, "openai-response"},
      {"user", "openai", "", "m", "", "", true, ""},
      {"system", "openai", "", "m", "image", "", false, ""},
      {"user", "openai", " newapi ", "m", "image", "", false, "newapi"},
      {"user", "claude", "", "m", "text", "", false, ""},
      {"user", "openai", "", "flux-dev", "", "", false, "openai-image"},
      {"user", "openai", "", "flux-dev", "video", "", false, ""},
      {"user", "openai", "", "qwen-max", "", "", false, "chat-completion"},
      {"user", "openai", "", "m", " audio ", "", false, "openai-audio"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SavedModelProtocol(c.scope, c.api_format, c.interface_type, c.model, c.capability,
                                 c.protocol, c.pending),
              c.want)
        << c.model << " " << c.capability;
  EXPECT_EQ(LegacyDefaultProtocol(" text "), "chat-completion");
  EXPECT_EQ(LegacyDefaultProtocol("video"), "");
}

}  // namespace
}  // namespace zolvex::providerpreset

namespace zolvex::providerpreset {
namespace {

TEST(PresetTest, DeepMetadataIsWalkedWithoutRecursion) {
  // The root, the metadata object, 9000 arrays and the innermost object make 9003 levels. The
  // expected error comes from Validate, so the parser's depth limit must let them all through and
  // the walk must reach the bottom to find the key.
  std::string deep = std::string(9000, '[') + R"({"access_token":1})" + std::string(9000, ']');
  std::string text =
      R"({"id":"p","displayName":"P","baseUrl":"u","presetVersion":1,"metadata":{"x":)" + deep +
      "}}";
  std::vector<CatalogFile> files{{"deep.json", text, false}};
  auto loaded = LoadCatalog(files);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(),
            "validate provider preset deep.json: provider preset must not contain secrets");
}

// Compares bytes, so key order, quote escaping and the unescaped non-ASCII character are all
// fixed. Encoding does not validate: the protocol "chat" is not one that KnownProtocol lists, yet
// it is written as it stands.
TEST(PresetTest, EncodedPresetKeepsItsBytes) {
  ChannelPreset p;
  p.id = "p";
  p.display_name = "名 \"P\"";
  p.base_url = "https://x.example/v1";
  p.catalog_protocol = "openai";
  p.preset_version = 3;
  p.pinned = true;
  p.models = {{"m", "image", "openai-image", R"({"version": 1.0})"}, {"n", "text", "chat", ""}};
  p.metadata["note"] = "x";
  p.legacy_ids = {"old", "older"};
  EXPECT_EQ(EncodeChannelPreset(p),
            "{\"id\":\"p\",\"displayName\":\"名 \\\"P\\\"\",\"baseUrl\":\"https://x.example/v1\","
            "\"catalogProtocol\":\"openai\",\"presetVersion\":3,\"pinned\":true,\"models\":["
            "{\"model\":\"m\",\"capability\":\"image\",\"protocol\":\"openai-image\","
            "\"capabilityConfig\":{\"version\": 1.0}},"
            "{\"model\":\"n\",\"capability\":\"text\",\"protocol\":\"chat\"}],"
            "\"metadata\":{\"note\":\"x\"},\"legacyIds\":[\"old\",\"older\"]}");
  // A default preset still writes models as an empty list, while metadata and legacyIds are left
  // out.
  EXPECT_EQ(EncodeChannelPreset(ChannelPreset{}),
            R"({"id":"","displayName":"","baseUrl":"","catalogProtocol":"","presetVersion":0,)"
            R"("pinned":false,"models":[]})");
}

}  // namespace
}  // namespace zolvex::providerpreset
