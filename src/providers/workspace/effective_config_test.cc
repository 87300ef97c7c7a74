/*
 * Feeds small JSON configurations through the merge and the overlay and compares the resulting
 * channels. The merge tests start from an empty file, a file that repeats an id, and one with a
 * stored managed channel; the last test calls the overlay directly to isolate the effect of the
 * channel address. The expectations rest on the real built-in preset and contract tables, so a
 * change to those tables can require a change here.
 */
#include "providers/workspace/effective_config.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "providers/providerpreset/image_contract.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/video_contract.h"

namespace zolvex::workspace {
namespace {

// Bad JSON marks the test as failed and yields an empty object. ASSERT macros cannot be used here,
// as they return without a value and so need a void function.
json::object O(std::string_view text) {
  auto v = ParseJsonObject(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::object();
}

json::object Merge(const json::object& config) {
  auto merged = MergeBuiltinProviderPresets(config);
  EXPECT_TRUE(merged) << merged.error().Text();
  return merged ? *merged : json::object();
}

// Throws if a channel lacks a string id, which ends the calling test as a failure. Repeated ids
// are kept.
std::vector<std::string> ChannelIds(const json::object& config) {
  std::vector<std::string> out;
  for (const json::value& c : config.at("channels").as_array()) {
    out.emplace_back(c.at("id").as_string());
  }
  return out;
}

TEST(EffectiveConfigTest, EmptyConfigurationGetsThePresetChannels) {
  // The input has no channels key at all, so the merge has to append it.
  json::object merged = Merge({});
  ASSERT_EQ(ChannelIds(merged), std::vector<std::string>{"zolvex"});
  const json::object& ch = merged.at("channels").at(0).as_object();
  EXPECT_EQ(ch.at("name"), "Zolvex");
  EXPECT_EQ(ch.at("baseUrl"), providerpreset::kManagedOrigin);
  EXPECT_EQ(ch.at("scope"), "user");
  EXPECT_EQ(ch.at("pinned"), true);
  EXPECT_EQ(ch.at("enabled"), true);
  EXPECT_EQ(ch.at("apiKey"), "");
  EXPECT_EQ(ch.at("secretKey"), "");
  EXPECT_EQ(ch.at("headers"), json::array());
  EXPECT_EQ(ch.at("legacyIds"), (json::array{"noltapi"}));
  // The preset brings no models of its own, yet the overlay still writes the key as an empty
  // array.
  EXPECT_EQ(ch.at("modelProfiles"), json::array());
  // Ties the test to the preset table: raising a preset's version or adding a preset means
  // updating this line.
  EXPECT_EQ(BuiltinPresetVersions(), (PresetVersions{{"zolvex", 1}}));
}

TEST(EffectiveConfigTest, MergeKeepsTheStoredKeysInPlaceAndEveryListedChannel) {
  // A hand-edited file may name one channel twice; both places get the
  // channel (the later entry wins), and the input stays as it was.
  const json::object stored = O(R"({"first":1,"channels":[
      {"id":"a","name":"A1","modelProfiles":[{"model":"m1"}]},
      {"id":"b","name":"B"},
      {"id":"a","name":"A2","modelProfiles":[{"model":"m2"}]}],"last":2})");
  // A deep copy taken beforehand, which would expose a merge that moved values out of its input.
  const json::object before = stored;
  json::object merged = Merge(stored);
  EXPECT_EQ(stored, before);
  std::vector<std::string> keys;
  for (const auto& kv : merged) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "channels", "last"}));
  // The preset channel was not in the file and goes to the front; the stored ids follow in file
  // order, with both places of the repeated one.
  ASSERT_EQ(ChannelIds(merged), (std::vector<std::string>{"zolvex", "a", "b", "a"}));
  const json::array& channels = merged.at("channels").as_array();
  // Index 1 receives a copy and index 3 the moved original. Moving at the first place would leave
  // the second with an emptied channel, so both are checked in full.
  for (size_t i : {size_t{1}, size_t{3}}) {
    const json::object& ch = channels.at(i).as_object();
    EXPECT_EQ(ch.at("name"), "A2") << i;
    ASSERT_EQ(ch.at("modelProfiles").as_array().size(), 1u) << i;
    EXPECT_EQ(ch.at("modelProfiles").at(0).at("model"), "m2") << i;
  }
}

TEST(EffectiveConfigTest, StoredManagedChannelKeepsOnlyItsCredentialsAndUserModels) {
  json::object merged = Merge(O(R"({"assistantModel":"a","channels":[
    {"name":"no id"},
    {"id":"mine","baseUrl":"https://mine.example","modelProfiles":[1,{"x":1},{"model":" m "}]},
    {"id":"zolvex","name":"Renamed","pinned":false,"apiKey":"k","enabled":false,"baseUrl":"",
     "extra":1,"models":["custom","","custom"],"modelProfiles":[{"model":"custom","capability":"text"}]}]})"));
  EXPECT_EQ(merged.at("assistantModel"), "a");
  // A preset channel that the file already lists stays where it was; the entry without an id is
  // gone.
  EXPECT_EQ(ChannelIds(merged), (std::vector<std::string>{"mine", "zolvex"}));
  const json::object& mine = merged.at("channels").at(0).as_object();
  // The entries 1 and {"x":1} name no model and are dropped. The blanks around m are ignored for
  // that check but kept in the output.
  EXPECT_EQ(mine.at("modelProfiles"), (json::array{json::object{{"model", " m "}}}));
  const json::object& z = merged.at("channels").at(1).as_object();
  EXPECT_EQ(z.at("name"), "Zolvex");
  EXPECT_EQ(z.at("pinned"), true);
  EXPECT_EQ(z.at("apiKey"), "k");
  EXPECT_EQ(z.at("enabled"), false);
  // The stored address is empty and a key is present, which selects the managed origin.
  EXPECT_EQ(z.at("baseUrl"), providerpreset::kManagedOrigin);
  EXPECT_FALSE(z.contains("extra"));
  // The empty string and the second "custom" are filtered out on the way.
  EXPECT_EQ(z.at("models"), (json::array{"custom"}));
  ASSERT_EQ(z.at("modelProfiles").as_array().size(), 1u);
  EXPECT_EQ(z.at("modelProfiles").at(0).at("capability"), "text");
}

TEST(EffectiveConfigTest, HostedModelsOnTheManagedEndpointGetTheirContracts) {
  // The contracts are looked up so that the protocols need not be repeated here. Both ids must
  // exist in the tables, or the dereferences below would be invalid.
  auto image = providerpreset::ZolvexImageContract("hy-image-v3");
  auto video = providerpreset::ZolvexVideoContract("kling-video-v3");
  ASSERT_TRUE(image && video);
  json::object ch{
      {"baseUrl", providerpreset::kManagedOrigin},
      {"models", json::array{"hy-image-v3", "kling-video-v3", 5, " "}},
      {"modelProfiles",
       json::array{json::object{
           {"model", "kling-video-v3"}, {"capability", "text"}, {"protocol", "x"}, {"note", 1}}}}};
  // The stored profile comes first with its capability and protocol replaced; the image model had
  // no profile and is appended. The number 5 and the blank id add nothing, hence two profiles.
  json::object out = OverlayHostedZolvexMediaProfiles(ch);
  const json::array& profiles = out.at("modelProfiles").as_array();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].at("capability"), "video");
  EXPECT_EQ(profiles[0].at("protocol"), video->protocol.c_str());
  // The extra key shows that the overlay edits the stored profile and does not build a new one.
  EXPECT_EQ(profiles[0].at("note"), 1);
  EXPECT_EQ(profiles[1],
            (json::object{
                {"model", "hy-image-v3"}, {"capability", "image"}, {"protocol", image->protocol}}));

  // A profile that declares its own versioned video capability keeps it.
  json::object declared = O(R"({"model":"kling-video-v3","capability":"video","protocol":"own",
    "videoCapabilitiesVersion":"v2","capabilityConfig":{"video":{
      "references":{"maxImages":1,"maxVideos":0,"maxAudios":0},"duration":{"selection":"range"},
      "operations":["t2v"],"generateAudio":{"supported":false,"default":false},
      "watermark":{"supported":true,"default":false}}}})");
  // Checked on its own first, so that a failure below points at the overlay and not at the shape
  // of this sample. Its zero limits are valid.
  EXPECT_TRUE(DeclaredVideoProfile(declared));
  json::object kept = OverlayHostedZolvexMediaProfiles(json::object{
      {"baseUrl", providerpreset::kManagedOrigin}, {"modelProfiles", json::array{declared}}});
  // The id is hosted and the address is managed, so without the declaration "own" would have been
  // replaced by the contract's protocol.
  EXPECT_EQ(kept.at("modelProfiles").at(0).at("protocol"), "own");

  // Elsewhere the same ids are ordinary models.
  json::object other = OverlayHostedZolvexMediaProfiles(
      json::object{{"baseUrl", "https://other.example"}, {"models", json::array{"hy-image-v3"}}});
  EXPECT_EQ(other.at("modelProfiles"), json::array());
}

}  // namespace
}  // namespace zolvex::workspace
