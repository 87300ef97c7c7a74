/*
 * Exercises the style profile rules through their public functions, mostly starting from one small
 * valid document that an edit then breaks or extends. The two tables run their edits through
 * WriteJson and the function under test and compare the exact message, so they pin both the limits
 * and the order in which rules are tried. The other tests cover the preset comparison, user
 * normalisation, and what survives encoding and decoding over an existing document.
 */
#include "library/prompts/style_profile.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "base/kernel/json.h"

namespace zolvex::prompts {
namespace {

// The smallest document that validation accepts: every required member is set and assets is an
// empty array, so a case's edit is the sole reason for its error.
json::object BaseDocument() {
  return json::object{{"schemaVersion", 1},   {"presetId", "ink"},       {"title", "水墨"},
                      {"prompt", "ink wash"}, {"assets", json::array()}, {"source", "builtin"},
                      {"revision", 1}};
}

// Passes validation as a draft of any of the four kinds, with no content. Under "validated" it
// fails until a case adds a source, prompt text or an image.
json::object Asset(std::string_view id, std::string_view kind, std::string_view status) {
  return json::object{
      {"id", id}, {"kind", kind}, {"provider", "civitai"}, {"title", "资产"}, {"status", status}};
}

using Edit = std::function<void(json::object&)>;

// The asset is captured by value, so the returned edit can outlive the argument. It appends, and
// as_array() requires that the document still has its assets array.
Edit WithAsset(json::object asset) {
  return [asset](json::object& d) { d["assets"].as_array().push_back(asset); };
}

// Sets one member on an otherwise plain asset, which lets a table row name just the value it is
// about.
Edit AssetMember(std::string_view kind, std::string_view status, std::string_view key,
                 json::value value) {
  json::object a = Asset("a1", kind, status);
  a[key] = std::move(value);
  return WithAsset(std::move(a));
}

// Each row states the message of the first rule that fails, so moving a check in the validators
// can break a row even if the rules stay the same.
TEST(StyleProfileValidationTest, FirstFailingCheckDecides) {
  struct Case {
    std::string_view name;
    Edit edit;
    std::string_view error;  // empty: valid
  };
  // Twenty-one of each, one more than the limit of 20. The assets get distinct ids a0 to a20, and
  // their number is tested before the assets are looked at, so no asset rule can answer first.
  json::object many_selection;
  for (int i = 0; i < 21; ++i) many_selection["k" + std::to_string(i)] = "v";
  json::array many_assets;
  for (int i = 0; i < 21; ++i)
    many_assets.push_back(Asset("a" + std::to_string(i), "lora", "draft"));
  const Case cases[] = {
      {"base", [](json::object&) {}, ""},
      {"schema version 2", [](json::object& d) { d["schemaVersion"] = 2; },
       "项目画风资产配置缺少必要字段"},
      {"blank title", [](json::object& d) { d["title"] = "  "; }, "项目画风资产配置缺少必要字段"},
      {"revision 0", [](json::object& d) { d["revision"] = 0; }, "项目画风资产配置缺少必要字段"},
      {"title of wrong type", [](json::object& d) { d["title"] = 3; },
       "项目画风资产配置不是合法 JSON"},
      // Missing assets is caught before the policy and source checks.
      {"assets missing",
       [](json::object& d) {
         d.erase("assets");
         d["executionPolicy"] = "bogus";
         d["source"] = "";
       },
       "项目画风资产配置缺少 assets 数组"},
      {"assets null", [](json::object& d) { d["assets"] = nullptr; },
       "项目画风资产配置缺少 assets 数组"},
      {"21 assets", [&](json::object& d) { d["assets"] = many_assets; },
       "项目画风执行资产最多绑定 20 个"},
      {"policy lacks a letter", [](json::object& d) { d["executionPolicy"] = "strict-asset"; },
       "项目画风执行策略不支持"},
      {"policy strict", [](json::object& d) { d["executionPolicy"] = "strict-assets"; }, ""},
      {"empty source", [](json::object& d) { d["source"] = ""; }, "项目画风来源不支持"},
      {"21 selections", [&](json::object& d) { d["selection"] = many_selection; },
       "项目画风辅助标注最多 20 项"},
      {"blank selection key",
       [](json::object& d) {
         d["selection"] = json::object{{" ", "v"}};
       },
       "项目画风辅助标注格式无效"},
      {"selection value of 201 characters",
       [](json::object& d) {
         // 201 characters are 603 bytes; the next row takes 200 characters, 600 bytes, and passes,
         // which shows that the limit of 200 counts characters.
         std::string v;
         for (int i = 0; i < 201; ++i) v += "画";
         d["selection"] = json::object{{"k", v}};
       },
       "项目画风辅助标注格式无效"},
      {"selection value of 200 characters",
       [](json::object& d) {
         std::string v;
         for (int i = 0; i < 200; ++i) v += "画";
         d["selection"] = json::object{{"k", v}};
       },
       ""},
      {"asset with blank id", WithAsset(Asset("   ", "lora", "draft")),
       "项目画风执行资产字段不完整"},
      {"asset of unknown kind", WithAsset(Asset("a", "model", "draft")),
       "项目画风执行资产字段不完整"},
      {"asset of unknown status", WithAsset(Asset("a", "lora", "ok")),
       "项目画风执行资产字段不完整"},
      {"duplicate ids",
       [](json::object& d) {
         d["assets"] = json::array{Asset("a", "lora", "draft"), Asset("a", "prompt", "draft")};
       },
       "项目画风执行资产 ID 不能重复"},
      {"ids differing by a trailing space",
       [](json::object& d) {
         // The set compares ids as written; trimming them first would turn this row into a
         // duplicate.
         d["assets"] = json::array{Asset("a", "lora", "draft"), Asset("a ", "prompt", "draft")};
       },
       ""},
      {"weight 2", AssetMember("lora", "draft", "weight", 2), ""},
      {"weight 2.01", AssetMember("lora", "draft", "weight", 2.01), "LoRA 权重必须在 0 到 2 之间"},
      {"steps 0", AssetMember("lora", "draft", "parameters", json::object{{"steps", 0}}),
       "画风资产 Steps 必须在 1 到 200 之间"},
      {"steps 201", AssetMember("lora", "draft", "parameters", json::object{{"steps", 201}}),
       "画风资产 Steps 必须在 1 到 200 之间"},
      {"cfg 50", AssetMember("lora", "draft", "parameters", json::object{{"cfg", 50}}), ""},
      {"cfg 50.5", AssetMember("lora", "draft", "parameters", json::object{{"cfg", 50.5}}),
       "画风资产 CFG 必须在 0 到 50 之间"},
      {"21 base models", AssetMember("lora", "draft", "baseModels", json::array(21, "sdxl")),
       "单个画风资产最多声明 20 个兼容模型"},
      {"51 trigger words", AssetMember("prompt", "draft", "triggerWords", json::array(51, "w")),
       "项目画风执行资产的触发词或参考图数量过多"},
      {"validated lora without source", WithAsset(Asset("a", "lora", "validated")),
       "已验证的 LoRA 必须填写来源资产 ID 或 URL"},
      {"validated lora with url", AssetMember("lora", "validated", "sourceUrl", "https://x/l"), ""},
      {"validated prompt with one real trigger word",
       AssetMember("prompt", "validated", "triggerWords", json::array{" ", "ink"}), ""},
      {"validated prompt with only blank trigger words",
       AssetMember("prompt", "validated", "triggerWords", json::array{" ", ""}),
       "已验证的模板或提示词模块必须填写提示词内容"},
      {"validated reference without images", WithAsset(Asset("a", "reference", "validated")),
       "已验证的参考图组必须绑定参考图"},
      {"validated reference with a resource id",
       AssetMember("reference", "validated", "referenceResourceIds", json::array{"r1"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    json::object d = BaseDocument();
    c.edit(d);
    // Surrounding blanks are added to every case, so the valid rows also prove that validation
    // strips them.
    const std::string text = "  " + WriteJson(d) + "\n";
    auto got = ValidateStyleProfileJSON(text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, WriteJson(d));  // trimmed, not rewritten
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(StyleProfileValidationTest, BlankOversizedAndBrokenTexts) {
  auto blank = ValidateStyleProfileJSON(" \n ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  // Two braces and 262144 blanks make 262146 bytes. The blanks sit inside the braces, so trimming
  // cannot bring the text under the limit, and the size answer comes before any parsing.
  auto big = ValidateStyleProfileJSON("{" + std::string(262144, ' ') + "}");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "项目画风资产配置过大");
  auto broken = ValidateStyleProfileJSON("{nope");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "项目画风资产配置不是合法 JSON");
}

TEST(StyleProfilePresetTest, PresetMustMatchTheSnapshot) {
  const std::string doc = WriteJson(BaseDocument());
  EXPECT_TRUE(ValidateStyleProfilePreset("", "  "));
  EXPECT_TRUE(ValidateStyleProfilePreset(" ink ", doc));
  // The empty id takes the id.empty() branch, the other one the comparison; both give the same
  // message.
  for (std::string_view preset : {"", "other"}) {
    Status s = ValidateStyleProfilePreset(preset, doc);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "项目画风预设与结构化快照不一致");
  }
  // Unparsable text gets a message of its own here, not the one ValidateStyleProfileJSON uses.
  Status broken = ValidateStyleProfilePreset("ink", "[");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "项目画风资产配置解析失败");
}

TEST(StyleProfileNormalizeTest, MakesAUserProfileAndTrims) {
  json::object d = BaseDocument();
  d["title"] = "  水墨  ";
  d["tags"] = json::array{" 国风 ", "", "  ", "水墨"};
  // Upper-case scheme with blanks around it: the prefix test runs on a lowercased copy, while the
  // stored URL is trimmed and keeps its case.
  d["coverUrl"] = " HTTPS://img.example/c.png ";
  d["negativePrompt"] = " blurry ";
  d["sourceProfileId"] = "someone-else";
  d["assets"] = json::array{Asset("a", "lora", "draft")};
  // Passes revision 3 and a padded id, so both have to come from the arguments: the document
  // itself says 1 and ink.
  auto n = NormalizeUserStyleProfileJSON(WriteJson(d), " p-1 ", 3);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->document.preset_id, "p-1");
  EXPECT_EQ(n->document.source_profile_id, "p-1");
  EXPECT_EQ(n->document.source, "user");
  EXPECT_EQ(n->document.revision, 3);
  EXPECT_EQ(n->document.title, "水墨");
  EXPECT_EQ(n->document.cover_url, "HTTPS://img.example/c.png");
  EXPECT_EQ(n->document.tags, (std::vector<std::string>{"国风", "水墨"}));
  auto back = ParseJson(n->json);
  ASSERT_TRUE(back);
  // Boost.JSON objects iterate in insertion order, so the keys show the order the encoder wrote.
  // description and executionPolicy appear though the input lacked them; selection is missing
  // because it is empty.
  std::vector<std::string_view> keys;
  for (const auto& m : back->as_object()) keys.push_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"schemaVersion", "presetId", "title",
                                                 "description", "tags", "prompt", "negativePrompt",
                                                 "coverUrl", "sourceProfileId", "assets",
                                                 "executionPolicy", "source", "revision"}));
  EXPECT_EQ(back->at("negativePrompt"), json::value("blurry"));
  // The normalised text is itself a valid document that normalises to itself.
  auto again = NormalizeUserStyleProfileJSON(n->json, "", 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json, n->json);
  // A blank preset id keeps the document's.
  auto kept = NormalizeUserStyleProfileJSON(WriteJson(BaseDocument()), "  ", 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->document.preset_id, "ink");
  EXPECT_EQ(kept->document.source_profile_id, "ink");
}

// Every row but the last passes plain validation and is stopped by a limit for user profiles. The
// last has a bad source and gets the validator's message, since validation runs first.
TEST(StyleProfileNormalizeTest, UserLimits) {
  struct Case {
    std::string_view name;
    Edit edit;
    std::string_view error;
  };
  const Case cases[] = {
      {"title of 81 characters", [](json::object& d) { d["title"] = std::string(81, 'a'); },
       "风格名称最多 80 个字"},
      {"description of 501 characters",
       [](json::object& d) {
         // 501 characters, 1503 bytes: one over the limit of 500, which counts characters.
         std::string s;
         for (int i = 0; i < 501; ++i) s += "述";
         d["description"] = s;
       },
       "风格简介最多 500 个字"},
      {"21 tags", [](json::object& d) { d["tags"] = json::array(21, "t"); }, "风格标签最多 20 个"},
      {"cover over 4096 bytes",
       [](json::object& d) { d["coverUrl"] = "https://x/" + std::string(4090, 'a'); },
       "风格封面或负面 Prompt 过大"},
      {"negative prompt over 65536 bytes",
       [](json::object& d) { d["negativePrompt"] = std::string(65537, 'n'); },
       "风格封面或负面 Prompt 过大"},
      {"ftp cover", [](json::object& d) { d["coverUrl"] = "ftp://x/c.png"; },
       "风格封面只支持 http(s)、站内路径或图片 Data URL"},
      {"data url that is not an image", [](json::object& d) { d["coverUrl"] = "data:text/html,x"; },
       "风格封面只支持 http(s)、站内路径或图片 Data URL"},
      {"validation error first", [](json::object& d) { d["source"] = "cloud"; },
       "项目画风来源不支持"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    json::object d = BaseDocument();
    c.edit(d);
    auto n = NormalizeUserStyleProfileJSON(WriteJson(d), "", 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), c.error);
  }
  for (std::string_view cover : {"/api/resources/c.png", "DATA:IMAGE/png;base64,AA", "http://x"}) {
    json::object d = BaseDocument();
    d["coverUrl"] = cover;
    EXPECT_TRUE(NormalizeUserStyleProfileJSON(WriteJson(d), "", 1)) << cover;
  }
}

TEST(StyleProfileDocumentTest, AssetsRoundTripWithOptionalMembersLeftOut) {
  json::object d = BaseDocument();
  json::object a = Asset("a", "lora", "validated");
  a["sourceId"] = "civitai:1";
  // Being false, it is written back only if the encoder tests whether the member is set rather
  // than its value.
  a["enabled"] = false;
  a["weight"] = 0.8;
  // Without size, which comes back as "" because parameters write both strings regardless.
  a["parameters"] = json::object{{"sampler", "euler"}, {"steps", 30}};
  a["license"] = json::object{{"commercial", true}, {"note", ""}};
  d["assets"] = json::array{a, Asset("b", "prompt", "draft")};
  d["selection"] = json::object{{"笔触", "干笔"}};
  auto doc = DecodeStyleProfileDocument(WriteJson(d));
  ASSERT_TRUE(doc) << doc.error().Text();
  auto back = ParseJson(EncodeStyleProfileDocument(*doc));
  ASSERT_TRUE(back);
  const json::object& first = back->at("assets").at(0).as_object();
  EXPECT_EQ(first.at("enabled"), json::value(false));
  EXPECT_EQ(first.at("weight"), json::value(0.8));
  EXPECT_EQ(first.at("parameters"),
            json::value(json::object{{"sampler", "euler"}, {"steps", 30}, {"size", ""}}));
  EXPECT_EQ(first.at("license"), json::value(json::object{{"commercial", true}}));
  const json::object& second = back->at("assets").at(1).as_object();
  // Asset b sets none of these, so they must stay absent rather than return as null or defaults.
  for (std::string_view absent : {"enabled", "weight", "parameters", "license"}) {
    EXPECT_FALSE(second.contains(absent)) << absent;
  }
  EXPECT_EQ(back->at("selection"), json::value(json::object{{"笔触", "干笔"}}));
  EXPECT_FALSE(ParseJson(EncodeStyleProfileDocument(StyleProfileDocument{}))
                   ->as_object()
                   .contains("selection"));
}

TEST(StyleProfileDocumentTest, DecodingOverKeepsWhatTheTextLacks) {
  json::object snapshot = BaseDocument();
  snapshot["negativePrompt"] = "blurry";
  snapshot["tags"] = json::array{"a", "b"};
  snapshot["selection"] = json::object{{"笔触", "干笔"}};
  auto doc = DecodeStyleProfileDocument(WriteJson(snapshot));
  ASSERT_TRUE(doc);
  // One text shows four outcomes: title is replaced, tags become {c} rather than {a, b, c},
  // selection gains 色调 beside 笔触 for a size of 2, and the null negativePrompt keeps "blurry".
  ASSERT_TRUE(DecodeStyleProfileDocumentOver(
      R"({"title":"泼墨","tags":["c"],"selection":{"色调":"冷"},"negativePrompt":null})", *doc));
  EXPECT_EQ(doc->title, "泼墨");
  EXPECT_EQ(doc->prompt, "ink wash");
  EXPECT_EQ(doc->negative_prompt, "blurry");
  EXPECT_EQ(doc->tags, (std::vector<std::string>{"c"}));
  EXPECT_EQ(doc->selection.size(), 2u);
  // The text has no assets member, so the snapshot's empty list must still be there rather than
  // turn into nullopt.
  ASSERT_TRUE(doc->assets);

  // title is decoded before revision is found to be a string, so an unchanged title proves that
  // the work is done on a copy.
  const StyleProfileDocument before = *doc;
  EXPECT_FALSE(DecodeStyleProfileDocumentOver(R"({"title":"x","revision":"2"})", *doc));
  EXPECT_EQ(doc->title, before.title);
  EXPECT_EQ(doc->revision, before.revision);
}

}  // namespace
}  // namespace zolvex::prompts
