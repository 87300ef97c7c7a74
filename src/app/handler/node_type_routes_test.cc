/*
 * Checks the served node types against the registry they come from. One test fetches them over a
 * local TCP server, judges each ordered pair of types from the served fields alone and compares
 * the verdict with the registry's own. The others call NodeTypesJson directly, once with a
 * handmade descriptor and once with the built-in ones. A registry rule that the served fields
 * cannot express would show up as a mismatch in the pairwise test.
 */
#include "app/handler/node_type_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "base/kernel/json.h"
#include "base/testing/curl.h"
#include "providers/capability/registry.h"
#include "system/http/server.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// What the editor decides a join by: does `source`'s output go into `target`.
bool Joins(const std::map<std::string, bj::object>& types, const std::string& source,
           const std::string& target) {
  const bj::object& s = types.at(source);
  const bj::object& t = types.at(target);
  // A source needs both the flag and a non-empty kind; without a kind there is nothing to match
  // against the target's lists.
  if (!s.at("canSource").as_bool() || s.at("inputKind").as_string().empty()) return false;
  if (!t.at("canTarget").as_bool()) return false;
  const bj::string& kind = s.at("inputKind").as_string();
  // Rejected kinds are tried first, so a kind found in both lists is refused.
  for (const auto& r : t.at("rejectedInputKinds").as_array()) {
    if (r.as_string() == kind) return false;
  }
  const bj::array& accepted = t.at("acceptedInputKinds").as_array();
  // An empty accepted list means no restriction. A target that only rejects "video" therefore
  // takes "text".
  if (accepted.empty()) return true;
  for (const auto& a : accepted) {
    if (a.as_string() == kind) return true;
  }
  return false;
}

TEST(NodeTypeRoutes, ServesEveryRegisteredTypeWithTheRulesTheRegistryJoinsBy) {
  http::Router router;
  RegisterNodeTypeRoutes(router.NewGroup("/api"));
  // Port 0 lets the system choose a free port, which is read back for the address below. The
  // router is declared first because the server uses it and must be gone before it.
  auto server = http::Server::ListenTcp(router, 0);
  ASSERT_TRUE(server);
  auto answer = testing::Curl("http://127.0.0.1:" + std::to_string((*server)->port()) +
                              "/api/zadavu-node-types");
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->status, 200) << answer->body;
  auto envelope = ParseJsonObject(answer->body);
  ASSERT_TRUE(envelope) << answer->body;
  std::map<std::string, bj::object> types;
  for (const auto& v : envelope->at("data").at("nodeTypes").as_array()) {
    types[std::string(v.at("type").as_string())] = v.as_object();
  }

  capability::Registry& registry = capability::BuiltinRegistry();
  // Keying by type merges repeated entries, so a type served twice cannot make up for a missing
  // one here. The lookups below rely on a full map.
  ASSERT_EQ(types.size(), registry.Types().size());
  for (const std::string& source : registry.Types()) {
    EXPECT_EQ(types.at(source).at("label").as_string(), registry.LabelFor(source)) << source;
    // Each pair is tried in both directions, and each type with itself, since a join allowed one
    // way may be refused the other way.
    for (const std::string& target : registry.Types()) {
      // The page's rule over the served fields says what the registry says.
      EXPECT_EQ(Joins(types, source, target),
                static_cast<bool>(registry.ValidateReferenceConnection(source, target)))
          << source << " -> " << target;
    }
  }
}

TEST(NodeTypeRoutes, KeepsALimitAndARefusedKind) {
  // Only some fields are set; "canSource" has to come out false from the descriptor's default.
  capability::Descriptor d;
  d.type = "storyboard-x";
  d.label = "分镜";
  d.input_kind = "text";
  d.connection.can_target = true;
  d.connection.rejected_input_kinds = {"video"};
  d.connection.max_input_count = 2;
  bj::array out = NodeTypesJson({d});
  ASSERT_EQ(out.size(), 1u);
  const bj::object& o = out[0].as_object();
  EXPECT_EQ(o.at("maxInputCount").as_int64(), 2);
  EXPECT_EQ(o.at("rejectedInputKinds").as_array(), bj::array({"video"}));
  EXPECT_FALSE(o.at("canSource").as_bool());
}

// What a new node of a type is made with and which draft fields its form
// writes come from the registry; a refused join carries the registry's text.
TEST(NodeTypeRoutes, ServesNewNodeShapeDraftFieldsAndRefusalTexts) {
  bj::array out = NodeTypesJson(capability::BuiltinDescriptors());
  std::map<std::string, bj::object> types;
  for (const auto& v : out) types[std::string(v.at("type").as_string())] = v.as_object();
  const bj::object& video = types.at("video");
  // Read as a converted number because the JSON may hold an integer or a double, and a strict
  // accessor would throw on the other one.
  EXPECT_EQ(video.at("defaultWidth").to_number<double>(), 720);
  EXPECT_EQ(video.at("newNodeMetadata").at("status"), "idle");
  std::vector<std::string> keys;
  for (const auto& f : video.at("draftFields").as_array()) {
    // Keeps only the fields whose label equals their key, so the list below is not the full set of
    // draft fields. Its order is checked too.
    if (f.at("path").as_string().starts_with("metadata.") && f.at("label") == f.at("key")) {
      keys.emplace_back(f.at("key").as_string());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "size", "seconds", "vquality", "generateAudio",
                                            "watermark", "videoEditOperation"}));
  capability::Registry& registry = capability::BuiltinRegistry();
  const bj::object& refused = types.at("image").at("refusedSources").as_object();
  // The first comparison ties the served text to the registry, and the second pins the wording
  // itself.
  EXPECT_EQ(refused.at("video").as_string(),
            registry.ValidateReferenceConnection("video", "image").error().Message());
  EXPECT_EQ(refused.at("video").as_string(), "图片生成节点不接受视频输入");
  // Text may feed an image node, so it has no entry, while an image going into a text node is
  // refused.
  EXPECT_FALSE(refused.contains("text"));
  EXPECT_TRUE(types.at("text").at("refusedSources").as_object().contains("image"));
}

}  // namespace
}  // namespace zolvex::handler
