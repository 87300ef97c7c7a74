/*
 * Reads manifest documents from JSON text, checks the structures they give, writes them back and
 * reads them again. One large document, `kDoc`, serves both the reading test and the round-trip
 * test, so changing it affects both. Smaller documents cover the enabled flag and the exact error
 * texts, and the last test works on a node built directly in code. Results are asserted to exist
 * before they are dereferenced, since a failed read holds no manifest.
 */
#include "providers/protocol/manifest.h"

#include <gtest/gtest.h>

namespace zolvex::protocol {
namespace {

// Several entries are irregular on purpose: a blank name beside a display name, a capitalized
// "Version", an unknown key, a node with only a padded type, and a node whose width 0 stands
// beside a size of 320. Tests below depend on each of them being accepted.
constexpr const char* kDoc = R"({
  "apiVersion": "zolvex.plugin/v3",
  "id": "acme.video",
  "name": "  ",
  "displayName": "  Acme Video  ",
  "Version": "1.2.0",
  "author": "Acme",
  "installable": true,
  "unknown": {"deep": [1, 2]},
  "configuration": {"fields": [{"name": "apiKey", "type": "string", "secret": true}]},
  "contributes": {
    "providers": [{
      "id": "acme-video",
      "label": "Acme",
      "capabilities": ["video"],
      "scopes": ["zadavu"],
      "variables": [{"name": "size", "value": {"$ceilStep": ["${request.duration}", 5]}}],
      "validations": [{"assert": {"$gt": ["${request.duration}", 0]}, "message": " 时长必须大于 0 "}],
      "auth": {"type": "bearer", "field": "apiKey"},
      "create": {"method": "post", "path": "/v1/videos", "body": {"n": 2, "prompt": "${request.prompt}"},
                 "files": [{"name": "image", "source": "${request.images.0}"}]},
      "poll": {"method": "GET", "path": "/v1/videos/{{taskId}}"},
      "response": {"taskIdPaths": ["id"], "statusPaths": ["status"], "successCodes": [0, "ok"]},
      "mediaUpload": {"path": "/upload", "maxBytes": 1048576}
    }],
    "workflows": [{"id": "wf-1", "label": "WF", "providerId": "acme-video", "capability": "video",
                   "parameters": [{"name": "size", "type": "string", "min": 1}], "defaults": {"n": 1}}],
    "zadavuNodes": [{"type": " acme.node "}, {"id": "n2", "defaultWidth": 0, "defaultSize": {"width": 320}}]
  }
})";

TEST(ManifestTest, ReadsTheDocumentWithTemplatesAsDoubles) {
  auto m = UnmarshalManifest(kDoc);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->api_version, kManifestV3);
  EXPECT_EQ(m->metadata.id, "acme.video");
  EXPECT_EQ(m->metadata.version, "1.2.0");  // key matched regardless of case
  // The blank name gives way to the display name, trimmed.
  EXPECT_EQ(m->metadata.name, "Acme Video");
  // The document has no vendor key here; the value comes from "author".
  EXPECT_EQ(m->metadata.vendor, "Acme");
  EXPECT_TRUE(m->metadata.enabled);
  EXPECT_TRUE(m->metadata.installable);
  ASSERT_EQ(m->contributes.providers.size(), 1u);
  const ManifestProvider& p = m->contributes.providers[0];
  EXPECT_EQ(p.create.method, "post");
  ASSERT_TRUE(p.create.body.IsObject());
  // Numbers inside templates are read as doubles even when written as 2, while typed fields such
  // as `max_bytes` keep their integer value.
  EXPECT_TRUE(p.create.body.Find("n")->IsDouble());
  ASSERT_TRUE(p.poll.has_value());
  EXPECT_FALSE(p.cancel.has_value());
  ASSERT_TRUE(p.media_upload.has_value());
  EXPECT_EQ(p.media_upload->max_bytes, 1048576);
  // Messages keep their outer spaces, unlike the display name.
  EXPECT_EQ(p.validations[0].message, " 时长必须大于 0 ");
  EXPECT_EQ(p.response.success_codes.size(), 2u);
  ASSERT_EQ(m->contributes.workflows.size(), 1u);
  EXPECT_EQ(m->contributes.workflows[0].parameters[0].min, 1);
  EXPECT_TRUE(m->contributes.workflows[0].defaults.at("n").is_double());

  const ManifestZadavuNode& typed = m->contributes.zadavu_nodes[0];
  // The node has no id, label or title of its own, so all three are filled from its trimmed type.
  EXPECT_EQ(typed.id, "acme.node");
  EXPECT_EQ(typed.label, "acme.node");
  EXPECT_EQ(typed.default_title, "acme.node");
  // Width 0 counts as unset and the size map supplies 320; no height is given anywhere, so it is
  // 0. The extra parentheses keep the macro from splitting the pair at its commas.
  EXPECT_EQ(m->contributes.zadavu_nodes[1].NodeDimensions(), (std::pair<int64_t, int64_t>{320, 0}));
}

TEST(ManifestTest, EnabledDefaultsToTrueAndSurvivesARoundTrip) {
  auto on = UnmarshalManifest(R"({"id":"p"})");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->metadata.enabled);
  auto off = UnmarshalManifest(R"({"id":"p","enabled":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->metadata.enabled);
  auto again = UnmarshalManifest(MarshalManifest(*off));
  ASSERT_TRUE(again);
  // A missing flag reads as true, so a false one has to be written out; leaving it off would
  // enable the manifest again on the next read.
  EXPECT_FALSE(again->metadata.enabled);
  EXPECT_EQ(MarshalManifest(*off),
            R"({"apiVersion":"","id":"p","name":"","version":"","enabled":false,"runtime":{},)"
            R"("configuration":{},"contributes":{}})");
}

TEST(ManifestTest, WritesAlwaysKeysAndRereadsTheSame) {
  auto m = UnmarshalManifest(kDoc);
  ASSERT_TRUE(m);
  std::string text = MarshalManifest(*m);
  auto again = UnmarshalManifest(text);
  ASSERT_TRUE(again) << again.error().Text();
  // Comparing the second text with the first shows that writing settles at once: defaults filled
  // in by the first read do not change again.
  EXPECT_EQ(MarshalManifest(*again), text);
  auto doc = ParseJsonObject(text);
  ASSERT_TRUE(doc);
  // The display name has already been merged into "name", so it is not written as a key of its
  // own.
  EXPECT_FALSE(doc->contains("displayName"));
  const json::object& provider = doc->at("contributes").at("providers").as_array()[0].as_object();
  // The body's 2 is a double in memory yet is written without a fraction.
  EXPECT_EQ(WriteJson(provider.at("create")),
            R"({"method":"post","path":"/v1/videos","body":{"n":2,"prompt":"${request.prompt}"},)"
            R"("files":[{"name":"image","source":"${request.images.0}"}]})");
  EXPECT_EQ(WriteJson(provider.at("poll")), R"({"method":"GET","path":"/v1/videos/{{taskId}}"})");
  // The type is written with its original spaces, while the values derived from it are trimmed.
  EXPECT_EQ(
      WriteJson(doc->at("contributes").at("zadavuNodes").as_array()[0]),
      R"({"id":"acme.node","type":" acme.node ","label":"acme.node","defaultTitle":"acme.node"})");
}

TEST(ManifestTest, RefusesWrongTypesAndDeepTemplates) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // 300 nested lists go past the limit of 256 levels, and the expected message shows that the
  // template reader refuses them, naming the key path.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {R"({"id":5})", R"(manifest key "id" must be a text, not a number)"},
      {R"({"contributes":{"providers":[{"label":["x"]}]}})",
       R"(manifest key "contributes.providers[0].label" must be a text, not a list)"},
      {R"({"contributes":{"providers":[{"create":{"body":)" + deep + "}}]}}",
       R"(manifest key "contributes.providers[0].create.body": manifest template nesting exceeds 256 levels)"},
      {R"([1])", "manifest document must be an object, not a list"},
  };
  for (const Case& c : cases) {
    auto m = UnmarshalManifest(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_EQ(m.error().Text(), c.want);
  }
  // Only the failure is checked for malformed JSON, not its wording.
  EXPECT_FALSE(UnmarshalManifest("{broken"));
}

TEST(ManifestCanvasNodeTest, AccessorsPickTheFirstNonBlank) {
  ManifestZadavuNode n;
  n.id = " id-1 ";
  n.title = "  ";
  n.default_title = " Default ";
  EXPECT_EQ(n.NodeType(), "id-1");
  // The blank title is skipped and the default title wins over the id, which is also set.
  EXPECT_EQ(n.NodeLabel(), "Default");
  EXPECT_EQ(n.NodeDefaultTitle(), "Default");
  n.default_width = 100;
  n.default_height = 50;
  // Builds the size map from the separate width and height, so both forms then give 100 by 50.
  n.Normalize();
  ASSERT_TRUE(n.default_size.has_value());
  EXPECT_EQ(n.default_size->at("width"), 100);
  EXPECT_EQ(n.NodeDimensions(), (std::pair<int64_t, int64_t>{100, 50}));
}

}  // namespace
}  // namespace zolvex::protocol
