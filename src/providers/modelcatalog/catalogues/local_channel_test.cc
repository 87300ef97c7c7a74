/*
 * Checks the local channel functions against small JSON documents held in the tests. The first
 * tests cover flattening and the capability questions, the later ones the path of a task: reading
 * a channel's configuration, writing its credentials into the task, choosing the interface by
 * model, and finding the model's capability document again. Most tests run a table of named cases,
 * and the name is printed when a case fails. Each case parses its own configuration, so a rewrite
 * in one cannot reach the next.
 */
#include "providers/modelcatalog/catalogues/local_channel.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// The first channel has a blank id and must vanish together with its model "lost". Channel "u1"
// lists "a" twice and keeps two profiles for it, and also holds a profile for a model it does not
// list. Channel "s1" is disabled but must still produce its record.
constexpr char kSnapshot[] = R"({"channels":[
  {"id":" ","models":["lost"]},
  {"id":"u1","scope":" user ","baseUrl":"https://relay.example/v1","models":["a"," b ","a","c"],
   "modelProfiles":[
     {"model":"a","displayName":" First ","capability":"video","protocol":"newapi",
      "capabilitySource":" user ","capabilityConfig":{"video":{}},"videoCapabilitiesVersion":"",
      "videoPricing":{"x":1}},
     {"model":"b","capability":"image"},
     {"model":"a","displayName":"Replaced","capability":"image","protocol":"openai-image",
      "capabilityConfig":{"image":{}}},
     {"model":"unlisted","capability":"text"}]},
  {"id":"s1","scope":"system","enabled":false,"models":["m"],
   "modelProfiles":[{"model":"m","capability":"image","capabilityConfig":{"image":{}},
                     "mediaCapabilitiesVersion":"v1"}]}]})";

TEST(LocalChannelTest, FlattensListedModelsWithTheirLastProfile) {
  std::vector<LocalChannelModel> models = ParseLocalChannelModels(kSnapshot);
  // Four names on "u1" and one on "s1" make five; "lost" and "unlisted" add nothing. The assertion
  // is fatal because the lines below index up to 4.
  ASSERT_EQ(models.size(), 5u);
  // Listed order, repeats kept, the later profile of "a" wins, " b " does not
  // find the profile of "b".
  EXPECT_EQ(models[0].model, "a");
  EXPECT_EQ(models[0].display_name, "Replaced");
  EXPECT_EQ(models[0].capability, "image");
  // The stored scope is " user ", so this also shows the trimming.
  EXPECT_EQ(models[0].channel_scope, "user");
  EXPECT_EQ(models[0].base_url, "https://relay.example/v1");
  // "u1" has no "enabled" member, and absence counts as enabled.
  EXPECT_TRUE(models[0].enabled);
  EXPECT_EQ(models[1].model, " b ");
  // The fallback copies the listed name with its spaces, since only a profile's own display name
  // is trimmed.
  EXPECT_EQ(models[1].display_name, " b ");
  EXPECT_EQ(models[1].capability, "");
  EXPECT_EQ(models[2].model, "a");
  EXPECT_EQ(models[3].model, "c");
  EXPECT_FALSE(models[3].capability_config.has_value());
  EXPECT_EQ(models[4].channel_id, "s1");
  // A disabled channel is reported with its flag instead of being dropped, so filtering is left to
  // the caller.
  EXPECT_FALSE(models[4].enabled);
  EXPECT_EQ(models[4].media_capabilities_version, "v1");
}

// Covers each way to get an empty list: blank text, broken JSON, a root that is not an object, a
// list that is not an array, and a channel with a wrongly typed member. In the last two documents
// the model "a" is listed correctly, yet the bad "id" or "enabled" discards it.
TEST(LocalChannelTest, UnreadableDocumentsGiveNothing) {
  for (std::string_view doc :
       {"", "   ", "{", "[]", R"({"channels":{}})", R"({"channels":[{"id":7,"models":["a"]}]})",
        R"({"channels":[{"id":"x","models":["a"],"enabled":"yes"}]})"}) {
    EXPECT_TRUE(ParseLocalChannelModels(doc).empty()) << doc;
  }
}

TEST(LocalChannelTest, VersionedAndDeclaredCapability) {
  // Dereferences the parse result without a check, so the texts passed in must be valid JSON.
  auto config = [](std::string_view text) { return std::optional(*ParseJson(text)); };
  struct Case {
    const char* name;
    LocalChannelModel model;
    // The answer for the model's own capability word; other words are checked after the loop.
    bool versioned_own;
    bool declared;
  };
  // Has no configuration at all, since for audio the marker alone is enough.
  LocalChannelModel audio;
  audio.capability = "audio";
  audio.media_capabilities_version = "m1";
  LocalChannelModel null_image;
  null_image.capability = "image";
  null_image.image_capabilities_version = "v";
  // The marker is set, so only the null section can make this case fail.
  null_image.capability_config = config(R"({"image":null})");
  LocalChannelModel versioned_video;
  versioned_video.capability = "video";
  versioned_video.video_capabilities_version = "v2";
  versioned_video.capability_config = config(R"({"video":{}})");
  // Keeps the "video" section and changes only the marker. With neither a system scope nor a user
  // source, the model is not declared either.
  LocalChannelModel blank_version = versioned_video;
  blank_version.video_capabilities_version = " ";
  // The next two models are copies with one field changed each, which shows that the user source
  // and the system scope are each sufficient alone.
  LocalChannelModel user_section;
  user_section.capability = "image";
  user_section.channel_scope = "user";
  user_section.capability_config = config(R"({"image":{}})");
  LocalChannelModel user_written = user_section;
  user_written.capability_source = "user";
  LocalChannelModel system_section = user_section;
  system_section.channel_scope = "system";
  const Case cases[] = {
      {"audio versioned without any configuration", audio, true, true},
      {"null image section", null_image, false, false},
      {"versioned video", versioned_video, true, true},
      {"blank version on a user channel", blank_version, false, false},
      {"user channel section not written by the user", user_section, false, false},
      {"user channel section written by the user", user_written, false, true},
      {"system channel section", system_section, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.model.HasVersionedCapability(c.model.capability), c.versioned_own) << c.name;
    EXPECT_EQ(c.model.HasDeclaredCapability(), c.declared) << c.name;
  }
  // The model has a section and a marker for video only, so asking for "image" finds neither, and
  // "text" is not a word that can be versioned.
  EXPECT_FALSE(versioned_video.HasVersionedCapability("image"));
  EXPECT_FALSE(versioned_video.HasVersionedCapability("text"));
}

// The id "c1" appears twice, and the second channel has another address, so picking the wrong one
// would show in "baseUrl".
TEST(LocalChannelTest, ChannelConfigOfTheFirstMatchingChannel) {
  constexpr char kDoc[] = R"({"channels":[
    {"id":"zolvex","baseUrl":"","apiKey":"k0","referenceAssetOrigin":"  "},
    {"id":"c1","baseUrl":"https://a","apiKey":"k1","secretKey":"s","credentialRef":"r",
     "apiFormat":"openai","interfaceType":"newapi","referenceAssetOrigin":" https://o ",
     "headers":[{"name":"X-A","value":"1"}]},
    {"id":"c1","baseUrl":"https://second"}]})";
  auto c1 = LocalChannelConfig(kDoc, "c1");
  ASSERT_TRUE(c1) << c1.error().Text();
  ASSERT_TRUE(c1->has_value());
  // The canonical form has its keys in sorted order, so expected texts must list them that way
  // whatever order the code inserts them in.
  EXPECT_EQ(WriteCanonicalJson(**c1),
            R"({"apiFormat":"openai","apiKey":"k1","baseUrl":"https://a","credentialRef":"r",)"
            R"("headers":[{"name":"X-A","value":"1"}],"interfaceType":"newapi",)"
            R"("referenceAssetOrigin":"https://o","secretKey":"s"})");
  // Shows both sides of the rule for empty values: the fixed members appear as "", while the
  // origin of two spaces is dropped. Only this managed channel reports its "channelId".
  auto managed = LocalChannelConfig(kDoc, "zolvex");
  ASSERT_TRUE(managed && managed->has_value());
  EXPECT_EQ(
      WriteCanonicalJson(**managed),
      R"({"apiFormat":"","apiKey":"k0","baseUrl":"","channelId":"zolvex","interfaceType":""})");
  // Ids are case sensitive. An unknown id is a successful read without a value, which callers must
  // tell apart from the errors below.
  auto missing = LocalChannelConfig(kDoc, "C1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // Empty text is an error here, whereas ParseLocalChannelModels answers it with an empty list.
  EXPECT_FALSE(LocalChannelConfig("", "c1"));
  EXPECT_FALSE(LocalChannelConfig(R"({"channels":[{"id":"c1","headers":{}}]})", "c1"));
}

TEST(LocalChannelTest, TaskConfigTakesTheStoredChannelsCredentials) {
  // "own" and "twin" share one address apart from the trailing slash, so an address lookup must
  // stop at "own", the earlier one. "bare" stores an empty key.
  constexpr char kDoc[] = R"({"channels":[
    {"id":"zolvex","baseUrl":"https://managed.example/v1","apiKey":"managed-key"},
    {"id":"own","baseUrl":"https://relay.example/v1/","apiKey":"sk-stored","secretKey":"ss",
     "apiFormat":"openai","interfaceType":"chat",
     "headers":[{"name":"X-Org","value":"org-stored"}]},
    {"id":"twin","baseUrl":"https://relay.example/v1","apiKey":"sk-twin"},
    {"id":"bare","baseUrl":"https://bare.example","apiKey":""}]})";
  // The members that come from "own" in every case that resolves to it. The fragment fits between
  // "apiFormat" and "interfaceType" in sorted order, so each case adds only what differs. The
  // address keeps its stored trailing slash, because the slash is removed only for comparing.
  const std::string kOwn = R"("apiKey":"sk-stored","baseUrl":"https://relay.example/v1/",)"
                           R"("headers":[{"name":"X-Org","value":"org-stored"}],)";
  struct Case {
    const char* name;
    const char* config;
    bool applied;
    // For a case that is not applied this equals the input, which proves that the configuration
    // was left untouched.
    std::string want;  // canonical JSON of the configuration afterwards
  };
  const Case cases[] = {
      {"by id, without a key", R"({"channelId":"own","model":"m"})", true,
       R"({"apiFormat":"openai",)" + kOwn +
           R"("interfaceType":"chat","model":"m","secretKey":"ss"})"},
      {"by id, the body's key, address and headers ignored",
       R"({"channelId":"own","model":"m","apiKey":"sk-body","secretKey":"x",)"
       R"("baseUrl":"https://evil.example","headers":[{"name":"X-Org","value":"__ZOLVEX_REDACTED__"}],)"
       R"("apiFormat":"claude"})",
       true,
       R"({"apiFormat":"claude",)" + kOwn +
           R"("interfaceType":"chat","model":"m","secretKey":"ss"})"},
      {"by address, the first channel there; a trailing slash does not matter",
       R"({"baseUrl":" https://relay.example/v1 ","apiKey":"sk-body","model":"m"})", true,
       R"({"apiFormat":"openai",)" + kOwn +
           R"("interfaceType":"chat","model":"m","secretKey":"ss"})"},
      {"a stored channel without a key leaves none", R"({"channelId":"bare","apiKey":"sk-body"})",
       true, R"({"baseUrl":"https://bare.example"})"},
      {"an address of no channel keeps its own key",
       R"({"baseUrl":"https://own-endpoint.example/v1","apiKey":"sk-body"})", false,
       R"({"apiKey":"sk-body","baseUrl":"https://own-endpoint.example/v1"})"},
      {"an id of no channel is left to the system channels", R"({"channelId":"sys-1"})", false,
       R"({"channelId":"sys-1"})"},
      {"the managed channel by id", R"({"channelId":"zolvex","apiKey":"k"})", false,
       R"({"apiKey":"k","channelId":"zolvex"})"},
      {"the managed channel's address is not a channel of the user",
       R"({"baseUrl":"https://managed.example/v1"})", false,
       R"({"baseUrl":"https://managed.example/v1"})"},
      {"a resolved managed credential",
       R"({"credentialRef":"zolvex","baseUrl":"https://relay.example/v1","apiKey":"m"})", false,
       R"({"apiKey":"m","baseUrl":"https://relay.example/v1","credentialRef":"zolvex"})"},
  };
  for (const Case& c : cases) {
    // The function edits its argument in place, so each case needs a fresh object.
    json::object config = ParseJson(c.config)->as_object();
    auto applied = ApplyLocalChannelCredentials(config, kDoc);
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().Text();
    EXPECT_EQ(*applied, c.applied) << c.name;
    EXPECT_EQ(WriteCanonicalJson(config), c.want) << c.name;
  }

  // An unreadable document stops a task that names a channel by id only.
  json::object named = ParseJson(R"({"channelId":"own"})")->as_object();
  EXPECT_FALSE(ApplyLocalChannelCredentials(named, "{"));
  json::object direct = ParseJson(R"({"baseUrl":"https://relay.example/v1"})")->as_object();
  auto kept = ApplyLocalChannelCredentials(direct, "{");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
}

// A model's own protocol on its channel decides the interface a task is
// sent to: a MiniMax, Novita or Agnes model on a channel set up as
// OpenAI-style goes to its own API, not to the channel's.
TEST(LocalChannelTest, AModelsOwnProtocolIsTheTasksInterface) {
  // "hailuo" has two profiles, and the second, with spaces around its protocol, must win and be
  // trimmed. "mm" stores no interface of its own while "relay" does, so a model without a protocol
  // can be checked on both kinds of channel.
  constexpr char kDoc[] = R"({"channels":[
    {"id":"mm","baseUrl":"https://api.minimax.example","apiKey":"k-mm","apiFormat":"openai",
     "models":["hailuo","plain"],
     "modelProfiles":[{"model":"hailuo","capability":"video","protocol":"novita-video"},
                      {"model":"hailuo","capability":"video","protocol":" minimax-video "},
                      {"model":"plain","capability":"video"}]},
    {"id":"relay","baseUrl":"https://relay.example/v1","apiKey":"k-relay","apiFormat":"openai",
     "interfaceType":"newapi","models":["agnes-video-2.5","sora"],
     "modelProfiles":[{"model":"agnes-video-2.5","capability":"video","protocol":"agnes-video"},
                      {"model":"sora","capability":"video","protocol":""}]}]})";
  struct Case {
    const char* name;
    const char* config;
    // An empty text stands for a missing member, because an empty interface is removed and not
    // kept as "".
    const char* interface_type;  // "" when the configuration has none
  };
  const Case cases[] = {
      {"by id, the last profile's protocol, trimmed", R"({"channelId":"mm","model":"hailuo"})",
       "minimax-video"},
      {"by id, over the channel's interface the page echoes",
       R"({"channelId":"relay","model":"agnes-video-2.5","interfaceType":"newapi"})",
       "agnes-video"},
      {"by address, the found channel's profile",
       R"({"baseUrl":"https://relay.example/v1/","model":"agnes-video-2.5"})", "agnes-video"},
      {"a model without a protocol keeps the channel's interface",
       R"({"channelId":"relay","model":"sora"})", "newapi"},
      {"a model without a protocol on a channel without one has none",
       R"({"channelId":"mm","model":"plain"})", ""},
      {"another channel's profile of the same model does not count",
       R"({"channelId":"relay","model":"hailuo"})", "newapi"},
  };
  for (const Case& c : cases) {
    json::object config = ParseJson(c.config)->as_object();
    auto applied = ApplyLocalChannelCredentials(config, kDoc);
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().Text();
    // Every case names a stored channel, so each must be applied, even where no interface results.
    EXPECT_TRUE(*applied) << c.name;
    // Read with if_contains because the member may rightly be absent, as for "plain" on "mm".
    const json::value* got = config.if_contains("interfaceType");
    EXPECT_EQ(got != nullptr && got->is_string() ? std::string(got->get_string()) : "",
              c.interface_type)
        << c.name << ": " << WriteCanonicalJson(config);
  }
}

}  // namespace
}  // namespace zolvex::modelcatalog

namespace zolvex::modelcatalog {
namespace {

// The document a task is held to is the one its channel keeps for the
// model, found again by the address and key the credentials step gave it:
// two channels on one address are told apart by their keys.
TEST(LocalChannelTest, AModelsStoredDocumentFollowsTheTasksChannel) {
  // Each profile carries its own number, so the result shows which one was read. The managed
  // channel comes first with the same address and key and must be passed over, or the answer would
  // be 9. In "a" the second profile of "m" gives 2 over the first one's 1; "b" differs from "a" by
  // its key alone and gives 3. Channel "c" keeps a profile for "unlisted" without listing it, so 4
  // must not appear.
  const std::string doc =
      R"({"channels":[)"
      R"({"id":"zolvex","baseUrl":"https://relay.example/v1","apiKey":"k1","models":["m"],)"
      R"("modelProfiles":[{"model":"m","capabilityConfig":{"image":{"maxOutputs":9}}}]},)"
      R"({"id":"a","baseUrl":"https://relay.example/v1/","apiKey":"k1","models":["m","bare"],)"
      R"("modelProfiles":[{"model":"m","capabilityConfig":{"image":{"maxOutputs":1}}},)"
      R"({"model":"m","capabilityConfig":{"image":{"maxOutputs":2}}},{"model":"bare"}]},)"
      R"({"id":"b","baseUrl":"https://relay.example/v1","apiKey":"k2","models":["m"],)"
      R"("modelProfiles":[{"model":"m","capabilityConfig":{"image":{"maxOutputs":3}}}]},)"
      R"({"id":"c","baseUrl":"https://relay.example/v1","apiKey":"k1","models":["other"],)"
      R"("modelProfiles":[{"model":"unlisted","capabilityConfig":{"image":{"maxOutputs":4}}}]}]})";
  struct Case {
    const char* name;
    const char* config;
    // Zero can stand for "no document" because no profile above uses it.
    int64_t outputs;  // 0: no document
  };
  const Case cases[] = {
      {"the first channel of that address and key; its last profile",
       R"({"baseUrl":"https://relay.example/v1","apiKey":"k1","model":"m"})", 2},
      {"the other key on the same address",
       R"({"baseUrl":"https://relay.example/v1","apiKey":"k2","model":"m"})", 3},
      {"a profile without a document",
       R"({"baseUrl":"https://relay.example/v1","apiKey":"k1","model":"bare"})", 0},
      {"a model the channel does not list",
       R"({"baseUrl":"https://relay.example/v1","apiKey":"k1","model":"unlisted"})", 0},
      {"a key of no channel", R"({"baseUrl":"https://relay.example/v1","apiKey":"k9","model":"m"})",
       0},
      {"a system channel by id",
       R"({"channelId":"a","baseUrl":"https://relay.example/v1","apiKey":"k1","model":"m"})", 0},
      {"the managed credential",
       R"({"credentialRef":"zolvex","baseUrl":"https://relay.example/v1","apiKey":"k1","model":"m"})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary configuration lives until the end of this statement, and the result holds its
    // own copy of the document, so it may be read afterwards.
    auto found = LocalModelCapabilityConfig(doc, ParseJson(c.config)->as_object());
    ASSERT_TRUE(found) << found.error().Text();
    if (c.outputs == 0) {
      // The message is evaluated only when the expectation fails, that is, when there is a value
      // to print.
      EXPECT_FALSE(found->has_value()) << WriteJson(**found);
      continue;
    }
    // Must be fatal, since the next line reads the value.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((**found).at("image").at("maxOutputs"), c.outputs);
  }
  // A complete address, key and model are given so that the call gets past its early returns and
  // really parses the broken text; without them it would return no value instead of an error.
  EXPECT_FALSE(LocalModelCapabilityConfig(
      "{", ParseJson(R"({"baseUrl":"https://relay.example/v1","apiKey":"k1","model":"m"})")
               ->as_object()));
}

}  // namespace
}  // namespace zolvex::modelcatalog
