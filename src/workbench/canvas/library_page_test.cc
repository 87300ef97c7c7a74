/*
 * Checks how a stored canvas document becomes a library card, from the parser through the summary
 * cache and the service's pages to the JSON text. Expected cards come from hand-written tables or
 * from a second, slower reading: SummaryFromValue parses the document into a whole value and picks
 * previews and keys out of it. CanvasMaker feeds both readings random documents, so a change to
 * what a card shows has to be made in the parser and in ValuePreview or ValueKeys alike.
 * LibraryServiceTest runs the same comparison over stored rows, where the cache and open
 * transactions come into play.
 */
#include "workbench/canvas/library_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {
namespace {

// An empty list gives "", which the tables use for "no previews" or "no keys"; two keys give a
// text such as "b:2|local:a", so order is compared as well as content.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

TEST(LibraryPageTest, SummaryPayloadReading) {
  // Longer than the 256 characters a preview keeps of a title, so the video case below expects
  // exactly 256 of them.
  const std::string long_title(300, 'x');
  struct Case {
    std::string doc;
    int64_t nodes;
    std::string previews;  // joined compact objects
    std::string keys;
    // Cases that leave these two out expect empty texts. The case with an object as title and 7 as
    // workspace id relies on that: members of another type read as absent and do not fail the
    // document.
    std::string title = "";
    std::string workspace = "";
  } cases[] = {
      {"null", 0, "", ""},
      {R"({"nodes":null,"zadavuTitle":"  T ","workspaceProjectId":" w1 "})", 0, "", "", "T", "w1"},
      {R"({"zadavuTitle":{"a":1},"workspaceProjectId":7})", 0, "", ""},
      // Capitalised type, data locator only, empty storage key.
      {R"({"nodes":[{"type":"Image","metadata":{"storageKey":"k"}},)"
       R"({"type":"image","metadata":{"content":"data:image/png;base64,AA"}},)"
       R"({"id":"n3","type":"image","width":300,"height":2.5,"metadata":{"storageKey":""}}]})",
       3,
       R"({"height":2.5,"id":"n3","metadata":{"storageKey":""},"position":{"x":0,"y":0},"type":"image","width":300})",
       ""},
      // Every preview member, escaped texts and numbers of each kind.
      {R"({"nodes":[{"id":"n\"q","type":"image","width":18446744073709551615,"height":-1e3,)"
       R"("title":"<&>","x":1,"metadata":{"storageKey":"s:1","previewContent":"https://p",)"
       R"("content":"/resources/c","other":2,"videoPreview":{"storageKey":"v:2","x":3}}}]})",
       1,
       R"({"height":-1000,"id":"n\"q","metadata":{"content":"/resources/c",)"
       R"("previewContent":"https://p","storageKey":"s:1","videoPreview":{"storageKey":"v:2"}},)"
       R"("position":{"x":0,"y":0},"title":"<&>","type":"image","width":18446744073709551615})",
       "s:1|v:2"},
      // Non-object entries count and give no preview.
      {R"({"nodes":[1,"a",[{"storageKey":"s3:in-list"}],null]})", 4, "", "s3:in-list"},
      {R"({"nodes":[{"type":"video","title":")" + long_title +
           R"(","metadata":{"content":"blob:x","previewContent":"/api/p","videoPreview":{"content":"https://v","storageKey":"v:1"}}}]})",
       1,
       R"({"metadata":{"previewContent":"/api/p","videoPreview":{"content":"https://v","storageKey":"v:1"}},"position":{"x":0,"y":0},"title":")" +
           std::string(256, 'x') + R"(","type":"video"})",
       "v:1"},
      // Keys: trimmed, once each, anywhere outside nodes too; not
      // resource ids, blank ones or ones without a colon.
      {R"({"chatSessions":[{"m":{"storageKey":" local:a "}},{"storageKey":"local:a"}],)"
       R"("nodes":[{"metadata":{"storageKey":"resource:r1"}},{"storageKey":"nocolon"},)"
       R"({"storageKey":"  "},{"x":{"storageKey":"b:2"}}],"storageKey":"top:1",)"
       R"("other":{"storageKey":{"inner":"c:3"}}})",
       4, "", "b:2|local:a"},
      // Without the quoted key text the scan is off.
      {R"({"nodes":[{"storage\u004bey":"a:b"}]})", 1, "", ""},
      // The last of repeated members counts.
      {R"({"nodes":[1,2],"nodes":[3],"zadavuTitle":"a","zadavuTitle":5})", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = ParseZadavuSummaryPayload(c.doc);
    ASSERT_TRUE(got) << got.error().Text();
    // Entries of any type count: [1,"a",[...],null] gives 4 nodes, although none of them can have
    // a preview.
    EXPECT_EQ(got->node_count, c.nodes);
    EXPECT_EQ(Join(got->preview_nodes), c.previews);
    // The key case shows the rule for places: "top:1" sits directly in the document's own object
    // and is not listed, while " local:a " inside a chat session and "b:2" deep in a node are.
    // Trimmed, merged and sorted they give "b:2|local:a".
    EXPECT_EQ(Join(got->local_media_keys), c.keys);
    EXPECT_EQ(got->zadavu_title, c.title);
    EXPECT_EQ(got->workspace_project_id, c.workspace);
  }
  // Covers empty text, a top level of another type, "nodes" as an object or a string, and text
  // that breaks off after a colon. A "nodes" of null is not among them, since it reads as no
  // nodes.
  for (std::string bad : {"", "[1]", "3", R"({"nodes":{"a":1}})", R"({"nodes":"x"})", "{\"a\":"}) {
    EXPECT_FALSE(ParseZadavuSummaryPayload(bad)) << bad;
  }
  EXPECT_EQ(ParseZadavuSummaryPayload("[]").error().Text(), "zadavu payload must be a JSON object");
}

// What a card shows of a document, read from the document's whole value:
// the library page's reading before it was made a single pass, kept as the
// measure of the pass's bytes.
struct ValueSummary {
  int64_t node_count = 0;
  std::vector<std::string> previews;
  std::vector<std::string> keys;
  std::string title, workspace;
};

// Returns null for a null object, an absent member and a member that is no string alike, so
// callers can look into "metadata" without first checking that it was there or was an object.
const json::string* StringMember(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Builds the preview in two steps: first each locator is looked up and its pointer cleared if the
// rule for it fails, then whatever is left is written out. The pointers refer into `node`, which
// must stay unchanged until the text is done. Nothing is returned for a node that shows no
// preview.
std::optional<std::string> ValuePreview(const json::object& node) {
  const json::string* type = StringMember(&node, "type");
  // The comparison is case-sensitive, so a type of "Image" gives no preview.
  if (type == nullptr || (*type != "image" && *type != "video")) return std::nullopt;
  const json::value* meta_value = node.if_contains("metadata");
  const json::object* meta = meta_value ? meta_value->if_object() : nullptr;
  // The limit is in bytes, and an empty key passes it: a node with "storageKey":"" and no other
  // locator still gets a preview, with the empty key in it.
  auto short_key = [](const json::string* s) { return s && s->size() <= 512; };
  auto safe_url = [](const json::string* s) {
    return s && SafeZadavuPreviewURL(std::string_view(*s));
  };
  const json::string* storage_key = StringMember(meta, "storageKey");
  if (!short_key(storage_key)) storage_key = nullptr;
  const json::string* preview_content = StringMember(meta, "previewContent");
  if (!safe_url(preview_content)) preview_content = nullptr;
  const json::string* content = StringMember(meta, "content");
  if (!safe_url(content)) content = nullptr;
  const json::string* video_content = nullptr;
  const json::string* video_key = nullptr;
  // A "videoPreview" that is null, a list or a text is treated as if it were absent; the node may
  // still be shown by its other locators.
  if (const json::value* vp = meta ? meta->if_contains("videoPreview") : nullptr;
      vp && vp->is_object()) {
    video_content = StringMember(&vp->get_object(), "content");
    if (!safe_url(video_content)) video_content = nullptr;
    video_key = StringMember(&vp->get_object(), "storageKey");
    if (!short_key(video_key)) video_key = nullptr;
  }
  // True only if one of the group's two locators passed its check, so that an empty "videoPreview"
  // object is never written.
  const bool video = video_content != nullptr || video_key != nullptr;
  // A node whose sole locator was refused ends here: an image with just
  // "content":"data:image/png;base64,AA" has no preview at all, not one with empty metadata.
  if (!storage_key && !preview_content && !content && !video) return std::nullopt;
  // Writes the number by the kind it was parsed as, since one kind cannot hold them all:
  // 18446744073709551615 is beyond int64_t and goes out unsigned, while -1e3 is a double and comes
  // out as -1000. A width of "200" in quotes is no number and the member is left out.
  auto number = [&](JsonWriter& w, JsonKey key) {
    const json::value* v = node.if_contains(key.text());
    if (v == nullptr || !v->is_number()) return;
    if (v->is_int64()) w.Int(key, v->get_int64());
    if (v->is_uint64()) w.Uint(key, v->get_uint64());
    if (v->is_double()) w.Double(key, v->get_double());
  };
  // Cuts by characters, not bytes, so a text of three-byte characters keeps 256 of them and is
  // never split inside one.
  auto short_text = [&](JsonWriter& w, JsonKey key) {
    if (const json::string* s = StringMember(&node, key.text())) {
      w.Text(key, FirstRunes(std::string_view(*s), 256));
    }
  };
  JsonWriter w;
  w.BeginObject();
  // The calls from here on follow the alphabetical order of the member names, height to width. The
  // texts are compared byte for byte and the sorted page JSON carries them as they are, so a new
  // member has to go in at its sorted place.
  number(w, "height");
  short_text(w, "id");
  w.BeginObject("metadata");
  if (content) w.Text("content", std::string_view(*content));
  if (preview_content) w.Text("previewContent", std::string_view(*preview_content));
  if (storage_key) w.Text("storageKey", std::string_view(*storage_key));
  if (video) {
    w.BeginObject("videoPreview");
    if (video_content) w.Text("content", std::string_view(*video_content));
    if (video_key) w.Text("storageKey", std::string_view(*video_key));
    w.EndObject();
  }
  w.EndObject();
  // The node's own position is not used: a stored {"x":12.5,"y":-3} still shows as zeros.
  w.BeginObject("position").Int("x", 0).Int("y", 0).EndObject();
  short_text(w, "title");
  short_text(w, "type");
  number(w, "width");
  w.EndObject();
  return w.Done();
}

// Walks the whole value and collects keys at any depth. `top` is true for the document's own
// object alone, whose direct "storageKey" is not listed; both recursive calls pass false. The set
// gives the ascending order and drops duplicates.
void ValueKeys(const json::value& v, bool top, std::set<std::string>& keys) {
  if (const json::array* a = v.if_array()) {
    for (const json::value& item : *a) ValueKeys(item, false, keys);
  } else if (const json::object* o = v.if_object()) {
    for (const auto& member : *o) {
      if (!top && member.key() == "storageKey" && member.value().is_string()) {
        std::string_view key = TrimSpace(std::string_view(member.value().get_string()));
        // The key is trimmed before it is judged, so " local:b " is listed as "local:b" and a key
        // of spaces counts as empty. The 512 bytes are measured after trimming too.
        if (!key.empty() && key.size() <= 512 && key.find(':') != std::string_view::npos &&
            !key.starts_with("resource:")) {
          keys.emplace(key);
        }
      }
      // Goes down into every member, also one named "storageKey" whose value is an object, because
      // keys may lie deeper inside it.
      ValueKeys(member.value(), false, keys);
    }
  }
}

// Nothing for a document the page shows without nodes.
std::optional<ValueSummary> SummaryFromValue(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  ValueSummary out;
  // JSON null is a valid document without nodes and gives an empty summary, whereas text that is
  // not JSON or another top level gives none.
  if (parsed->is_null()) return out;
  const json::object* top = parsed->if_object();
  if (top == nullptr) return std::nullopt;
  if (const json::value* nodes = top->if_contains("nodes"); nodes && !nodes->is_null()) {
    // One "nodes" of the wrong type discards the whole document, title included; nothing read so
    // far is returned.
    if (!nodes->is_array()) return std::nullopt;
    out.node_count = static_cast<int64_t>(nodes->get_array().size());
    for (const json::value& node : nodes->get_array()) {
      if (!node.is_object()) continue;
      if (auto preview = ValuePreview(node.get_object())) out.previews.push_back(*preview);
    }
  }
  if (const json::string* t = StringMember(top, "zadavuTitle")) out.title = TrimSpace(*t);
  if (const json::string* w = StringMember(top, "workspaceProjectId")) {
    out.workspace = TrimSpace(*w);
  }
  if (text.find("\"storageKey\"") != std::string_view::npos) {
    std::set<std::string> keys;
    ValueKeys(*parsed, true, keys);
    out.keys.assign(keys.begin(), keys.end());
  }
  return out;
}

// Canvas documents of every shape the page meets: media nodes with any
// mix of locators, texts and groups, members missing or of other types,
// repeated members, escapes and Unicode, long texts and large canvases.
class CanvasMaker {
 public:
  explicit CanvasMaker(uint32_t seed) : rng_(seed) {}

  // Whether the last document repeated a member inside a node, where the
  // storage keys of a dropped member are still listed.
  bool repeated = false;

  std::string Document(int nodes) {
    // Node only ever sets the flag, so it has to be cleared for each document or one repetition
    // would mark all the documents after it.
    repeated = false;
    std::vector<std::string> members;
    std::string list;
    for (int i = 0; i < nodes; ++i) list += (i ? "," : "") + Node(i);
    members.push_back(R"("nodes":[)" + list + "]");
    if (Chance(2)) members.push_back(R"("zadavuTitle":)" + Text());
    if (Chance(3)) members.push_back(R"("workspaceProjectId":)" + Pick({"\" w1 \"", "7", "null"}));
    if (Chance(3)) members.push_back(R"("connections":[{"id":"e1","sourceId":"n0"}])");
    if (Chance(4)) members.push_back(R"("chatSessions":[{"m":{"storageKey":" local:chat "}}])");
    // Puts "nodes" before, between or after the other members, so that the reading cannot depend
    // on the title coming first.
    std::shuffle(members.begin(), members.end(), rng_);
    std::string doc = "{";
    for (size_t i = 0; i < members.size(); ++i) doc += (i ? "," : "") + members[i];
    return doc + "}";
  }

 private:
  // True once in `one_in` draws on average; Chance(1) would be true each time. `one_in` must be at
  // least 1.
  bool Chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(rng_) == 0; }
  // The options are finished JSON values, quotes included. Each entry is equally likely, so
  // listing a value twice doubles its share. The list must not be empty, since size() - 1 would
  // wrap around.
  std::string Pick(std::initializer_list<const char*> options) {
    std::vector<const char*> v(options);
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  std::string Text() {
    return Pick({R"("")", R"("plain")", R"("  spaced  ")", R"("中文标题：镜头一")",
                 R"("caf\u00e9 \ud83c\udfac \"q\" \\ \/ \n\t")", R"("<b>&amp;</b>")",
                 R"("emoji 🎬🎞️ and ☕")", R"("\u2028line\u2029")"});
  }
  // Lengths from 250 to 300 fall on both sides of the 256 character cut. Mixing a three-byte
  // character with a one-byte one makes a cut by bytes give another text than a cut by characters.
  std::string LongText() {
    std::string body;
    const int n = std::uniform_int_distribution<int>(250, 300)(rng_);
    for (int i = 0; i < n; ++i) body += Chance(2) ? "镜" : "a";
    return "\"" + body + "\"";
  }
  std::string Locator() {
    return Pick({R"("https://cdn.example/a.png")", R"("http://h/v.mp4")",
                 R"("/api/resources/r1/file")", R"("/resources/r2")",
                 R"("data:image/png;base64,AA")", R"("blob:x")", R"("HTTPS://up")", R"("")", "5",
                 "null", R"({"u":"https://x"})", R"("https:\/\/escaped\/slash")"});
  }
  std::string Key() {
    return Pick({R"("resource:res-1")", R"("s3:bucket/a.png")", R"(" local:b ")", R"("nocolon")",
                 R"("")", "3", R"("k:\u4e2d")"});
  }
  // Holds the ends of the integer ranges: 9223372036854775807 is the largest int64_t,
  // -9223372036854775808 the smallest, and 18446744073709551615 fits only uint64_t. 1e400 exceeds
  // the range of a double. The last three are no numbers and must leave the member out.
  std::string Number() {
    return Pick({"300", "-1", "0", "2.5", "-1e3", "1E2", "18446744073709551615",
                 "9223372036854775807", "-9223372036854775808", "0.1", "1e400", "\"200\"", "null",
                 "true"});
  }
  // "image" and "video" are listed twice so that 4 of 11 draws can lead to a preview; otherwise
  // most nodes would end at the type check.
  std::string Type() {
    return Pick({R"("image")", R"("video")", R"("image")", R"("video")", R"("text")", R"("group")",
                 R"("Image")", R"("audio")", "null", "1", R"(["image"])"});
  }
  std::string Metadata() {
    std::vector<std::string> m;
    if (Chance(2)) m.push_back(R"("storageKey":)" + Key());
    if (Chance(2)) m.push_back(R"("content":)" + Locator());
    if (Chance(3)) m.push_back(R"("previewContent":)" + Locator());
    if (Chance(3)) {
      std::vector<std::string> v;
      if (Chance(2)) v.push_back(R"("content":)" + Locator());
      if (Chance(2)) v.push_back(R"("storageKey":)" + Key());
      // A locator one level too deep: the poster's "content" must not be taken for that of the
      // video preview.
      if (Chance(3)) v.push_back(R"("poster":{"content":"https://p"})");
      std::string vp = "{";
      for (size_t i = 0; i < v.size(); ++i) vp += (i ? "," : "") + v[i];
      m.push_back(R"("videoPreview":)" + (Chance(6) ? Pick({"[]", "null", R"("x")"}) : vp + "}"));
    }
    if (Chance(3)) m.push_back(R"("status":"done","prompt":)" + Text());
    // The inner object repeats the names the reading looks for. Its "deep:1" belongs in the key
    // list, yet neither its key nor its locator may appear in the node's preview.
    if (Chance(5))
      m.push_back(R"("nested":{"storageKey":"deep:1","metadata":{"content":"https://n"}})");
    std::shuffle(m.begin(), m.end(), rng_);
    std::string out = "{";
    for (size_t i = 0; i < m.size(); ++i) out += (i ? "," : "") + m[i];
    return out + "}";
  }
  std::string Node(int i) {
    // Entries that are no objects. The list holding an image counts as one node and gives no
    // preview, though the object inside it looks like a node.
    if (Chance(15)) return Pick({"1", R"("a")", "null", R"([{"type":"image"}])"});
    std::vector<std::string> m;
    if (!Chance(8))
      m.push_back(R"("id":)" + (Chance(10) ? LongText() : "\"n" + std::to_string(i) + "\""));
    if (!Chance(10)) m.push_back(R"("type":)" + Type());
    if (Chance(3)) m.push_back(R"("title":)" + (Chance(4) ? LongText() : Text()));
    if (!Chance(4)) m.push_back(R"("width":)" + Number());
    if (!Chance(4)) m.push_back(R"("height":)" + Number());
    if (Chance(2)) m.push_back(R"("position":{"x":12.5,"y":-3})");
    if (!Chance(6)) {
      m.push_back(R"("metadata":)" + (Chance(10) ? Pick({"null", "[]", R"("m")"}) : Metadata()));
    }
    // A child is not a node of its own: it adds nothing to the count or the previews, but its key
    // "g:1" is listed.
    if (Chance(6)) m.push_back(R"("children":[{"type":"image","metadata":{"storageKey":"g:1"}}])");
    if (Chance(8)) {
      // Set whenever an extra member is added, even if the node had none of that name before. That
      // costs at most one comparison of keys.
      repeated = true;
      m.push_back(Pick({R"("type":"video")", R"("type":"text")",
                        R"("metadata":{"content":"https://again"})", R"("metadata":7)",
                        R"("width":1.5)", R"("id":"again")"}));
    }
    // Decides which of two repeated members comes last, so over many documents both the extra one
    // and the ordinary one get to win.
    std::shuffle(m.begin(), m.end(), rng_);
    std::string out = "{";
    for (size_t j = 0; j < m.size(); ++j) out += (j ? "," : "") + m[j];
    return out + "}";
  }

  // Every draw of every method comes from this one generator. The seed makes a run repeatable, but
  // adding or removing a single draw changes all documents generated after it.
  std::mt19937 rng_;
};

// The single pass gives each document's card the bytes its whole value
// gives, over generated canvases of every shape and a few large ones.
TEST(LibraryPageTest, SinglePassReadsWhatTheWholeValueHolds) {
  CanvasMaker maker(20261231);
  int compared = 0, with_previews = 0;
  for (int d = 0; d < 400; ++d) {
    // Eight of the 400 documents (0, 50, up to 350) have 2,000 nodes; the others have 0 to 6, so
    // empty lists are covered as well.
    const int nodes = d % 50 == 0 ? 2000 : d % 7;
    const std::string doc = maker.Document(nodes);
    SCOPED_TRACE(doc.size() > 4000 ? doc.substr(0, 4000) : doc);
    auto want = SummaryFromValue(doc);
    // The maker writes "nodes" as a list and the top level as an object, so each of its documents
    // must be readable; a missing value here points at the maker or the slow reading, not at the
    // single pass.
    ASSERT_TRUE(want.has_value());
    auto got = ParseZadavuSummaryPayload(doc);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->node_count, want->node_count);
    ASSERT_EQ(got->preview_nodes.size(), want->previews.size());
    for (size_t i = 0; i < want->previews.size(); ++i) {
      EXPECT_EQ(got->preview_nodes[i], want->previews[i]);
    }
    EXPECT_EQ(got->zadavu_title, want->title);
    EXPECT_EQ(got->workspace_project_id, want->workspace);
    // With {"metadata":{"storageKey":"s3:a"},"metadata":7} the parsed value holds only the 7,
    // while the pass has already noted "s3:a" when it meets the second member. The two key lists
    // may differ then, so they are compared only for documents without repetition.
    if (!maker.repeated) {
      EXPECT_EQ(Join(got->local_media_keys), Join(want->keys));
    }
    ++compared;
    if (!want->previews.empty()) ++with_previews;
  }
  EXPECT_EQ(compared, 400);
  // Without this the test would also pass if the maker stopped producing nodes that can be shown.
  EXPECT_GT(with_previews, 100);
}

// Of a node's repeated members the last one counts, whatever the types of
// the ones before.
TEST(LibraryPageTest, RepeatedNodeMembersShowTheLastOne) {
  // A later member of the wrong type clears the earlier one and does not fall back to it:
  // "width":3 followed by "width":"4" leaves no width, and a "metadata" that ends as a list leaves
  // no preview. The last case spells names with escapes, which must match like plain ones.
  struct Case {
    std::string node;
    std::string preview;  // empty: none
  } cases[] = {
      {R"({"type":"image","type":"text","metadata":{"storageKey":"k"}})", ""},
      {R"({"type":"text","type":"video","metadata":{"storageKey":"k"}})",
       R"({"metadata":{"storageKey":"k"},"position":{"x":0,"y":0},"type":"video"})"},
      {R"({"type":"image","metadata":{"storageKey":"k"},"metadata":{"content":"/api/c"}})",
       R"({"metadata":{"content":"/api/c"},"position":{"x":0,"y":0},"type":"image"})"},
      {R"({"type":"image","metadata":{"storageKey":"k"},"metadata":[{"storageKey":"a"}]})", ""},
      {R"({"type":"image","metadata":{"storageKey":"k","storageKey":7,"content":"/api/c"}})",
       R"({"metadata":{"content":"/api/c"},"position":{"x":0,"y":0},"type":"image"})"},
      {R"({"type":"video","metadata":{"videoPreview":{"storageKey":"v"},"videoPreview":null,)"
       R"("content":"/api/c"}})",
       R"({"metadata":{"content":"/api/c"},"position":{"x":0,"y":0},"type":"video"})"},
      {R"({"type":"image","width":3,"width":"4","height":1,"height":2.25,"id":"a","id":{"x":"b"},)"
       R"("title":"t","metadata":{"storageKey":"k"}})",
       R"({"height":2.25,"metadata":{"storageKey":"k"},"position":{"x":0,"y":0},"title":"t",)"
       R"("type":"image"})"},
      {R"({"metadata":{"storageKey":"k"},"ty\u0070e":"image","i\u0064":"\u4e2d"})",
       R"({"id":"中","metadata":{"storageKey":"k"},"position":{"x":0,"y":0},"type":"image"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    auto got = ParseZadavuSummaryPayload(R"({"nodes":[)" + c.node + "]}");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->node_count, 1);
    EXPECT_EQ(Join(got->preview_nodes), c.preview);
  }
}

TEST(LibraryPageTest, PreviewLocatorRule) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://a/b", true},
      {"http://a", true},
      {"/api/x", true},
      {"/resources/r", true},
      {"HTTPS://a", false},
      {" https://a", false},
      {"data:image/png", false},
      {"blob:abc", false},
      {"img/a.png", false},
      {"https://" + std::string(2040, 'a'), true},
      {"https://" + std::string(2041, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeZadavuPreviewURL(c.url), c.ok) << c.url;
}

class LibraryServiceTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // Runs first because the service below is built on the fixture's repository.
    StoreTest::SetUp();
    svc_ = Service::New(repo_, nullptr, AssetLibraryChecks());
  }
  // Writes through the store and not through the service, which lets a test keep a payload that is
  // not JSON. The row is given revision 0 and reads back as revision 1. Moving the clock
  // afterwards gives the next canvas later times than this one.
  void Canvas(std::string id, std::string payload, std::string title = "c") {
    model::ZadavuProject z;
    z.id = std::move(id);
    z.user_id = "u1";
    z.title = std::move(title);
    z.payload_json = std::move(payload);
    z.revision = 0;
    ASSERT_TRUE(repository::UpsertZadavuProject(repo_, z));
    clock_.Advance(std::chrono::seconds(1));
  }
  Service svc_;
};

TEST_F(LibraryServiceTest, PageBoundsAndHasMore) {
  for (int i = 0; i < 101; ++i) {
    Canvas(fmt::format("z{:03}", i), R"({"nodes":[]})");
  }
  struct Case {
    // Asked for against answered: size 0 becomes 40, size 80 becomes 50 and page -3 becomes 1.
    // With 101 canvases at 50 a page, page 3 holds the last one, and page 4 is empty but no error,
    // with the total still 101.
    int64_t page, size, want_page, want_size;
    size_t count;
    bool more;
  } cases[] = {
      {0, 0, 1, 40, 40, true},  {-3, 80, 1, 50, 50, true}, {2, 50, 2, 50, 50, true},
      {3, 50, 3, 50, 1, false}, {4, 50, 4, 50, 0, false},
  };
  for (const Case& c : cases) {
    auto page = svc_.UserZadavuProjectsPage("u1", c.page, c.size, "", "", "name");
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->page, c.want_page);
    EXPECT_EQ(page->page_size, c.want_size);
    EXPECT_EQ(page->projects.size(), c.count);
    EXPECT_EQ(page->total, 101);
    EXPECT_EQ(page->has_more, c.more);
  }
  // 1,000,000 is the last page number accepted, even though such a page is empty here; one more is
  // refused with status 400.
  auto far = svc_.UserZadavuProjectsPage("u1", 1000001, 10, "", "", "");
  ASSERT_FALSE(far);
  const AppError* e = FindAppError(far.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->message, "页码超出范围");
  EXPECT_TRUE(svc_.UserZadavuProjectsPage("u1", 1000000, 10, "", "", ""));
}

TEST_F(LibraryServiceTest, OneUnreadableCanvasDoesNotHideTheOthers) {
  Canvas("a",
         R"({"nodes":[{"id":"n","type":"image","metadata":{"storageKey":"s3:k"}}],)"
         R"("zadavuTitle":" Z ","workspaceProjectId":"w"})",
         "First");
  Canvas("b", R"({"nodes":"oops","zadavuTitle":"hidden"})", "Second");
  Canvas("c", "not json", "Third");
  auto page = svc_.UserZadavuProjectsPage("u1", 1, 10, "", "", "name");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->projects.size(), 3u);
  const std::string first = CanvasLibrarySummaryJson(page->projects[0]);
  EXPECT_EQ(
      first,
      R"({"id":"a","workspaceProjectId":"w","title":"First","zadavuTitle":"Z","revision":1,)"
      R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z","nodeCount":1,)"
      R"("previewNodes":[{"id":"n","metadata":{"storageKey":"s3:k"},"position":{"x":0,"y":0},)"
      R"("type":"image"}],"localMediaKeys":["s3:k"]})")
      << first;
  // Canvas "b" does have a readable title, "hidden", but its "nodes" is a string, so its card
  // shows nothing of the document. The row's own data keeps both canvases on the page.
  for (int i : {1, 2}) {
    EXPECT_EQ(page->projects[i].shown().node_count, 0);
    EXPECT_TRUE(page->projects[i].shown().preview_nodes.empty());
    EXPECT_TRUE(page->projects[i].shown().zadavu_title.empty());
  }
  EXPECT_NE(
      CanvasLibraryPageJson(*page).find(R"("page":1,"pageSize":10,"total":3,"hasMore":false})"),
      std::string::npos);
}

// The page read through the service, with cards read afresh or kept from
// an earlier read, is byte for byte the page of the stored rows with each
// card read from its document's whole value: for every search, order,
// project filter and page.
TEST_F(LibraryServiceTest, PagesKeepTheirBytesWhetherCardsAreReadOrKept) {
  CanvasMaker maker(7);
  const char* titles[] = {"Alpha shot", "beta", "画布 一", "Alpha 2", "gamma_%", "Délta"};
  const char* projects[] = {"", "p1", "p2"};
  for (int i = 0; i < 23; ++i) {
    model::ZadavuProject z;
    z.id = fmt::format("c{:02}", i);
    z.user_id = "u1";
    z.title = titles[i % 6];
    z.project_id = projects[i % 3];
    z.revision = 0;
    // Canvases 5 and 16 hold text that is not JSON and canvas 4 is a large one, so pages mix
    // unreadable, small and large documents.
    z.payload_json = i % 11 == 5 ? std::string("not json") : maker.Document(i == 4 ? 600 : i % 9);
    ASSERT_TRUE(repository::UpsertZadavuProject(repo_, z));
    // Every fourth canvas leaves the clock where it is, so canvases 0 and 1, for example, have
    // equal times and the order among equals is compared too.
    clock_.Advance(std::chrono::seconds(i % 4 == 0 ? 0 : 1));
  }
  // Takes rows, filter, order and total straight from the store and builds only the cards itself,
  // by the whole-value reading. No summary cache is involved, so it gives the same text for the
  // same page in both rounds.
  auto expected = [&](int64_t page, int64_t size, const char* filter, const char* query,
                      const char* sort) -> std::string {
    ZadavuLibraryPage out;
    out.page = page;
    out.page_size = size;
    auto total = repository::UserZadavuProjectsPage(
        repo_, "u1", page, size, filter, query, sort,
        [&](const model::ZadavuProject& row) -> Status {
          // An unreadable document becomes an empty summary, matching the card without nodes that
          // the service shows for it.
          ValueSummary v = SummaryFromValue(row.payload_json).value_or(ValueSummary{});
          ZadavuLibrarySummary& s = out.projects.emplace_back();
          s.id = row.id;
          s.project_id = row.project_id;
          s.folder_id = row.library_folder_id;
          s.title = row.title;
          s.revision = row.revision;
          s.created_at = row.created_at;
          s.updated_at = row.updated_at;
          // The members are given by position. The first two are both strings, workspace before
          // title, so exchanging them would still compile.
          s.document = std::make_shared<const ParsedCanvasSummary>(
              ParsedCanvasSummary{v.workspace, v.title, v.node_count, v.previews, v.keys});
          return Ok();
        });
    EXPECT_TRUE(total);
    out.total = total ? *total : -1;
    out.has_more = page * size < out.total;
    return CanvasLibraryPageSortedJson(out);
  };
  int pages = 0;
  // The second round asks for the same pages again, now that summaries from the first may be kept.
  // No row changes in between, so the bytes must be the same.
  for (int round = 0; round < 2; ++round) {
    for (const char* sort : {"", "name", "nodes"}) {
      for (const char* filter : {"", "all", "independent", "p1", "p9"}) {
        for (const char* query : {"", "alpha", "画布", "%", "zzz"}) {
          for (int64_t page : {1, 2, 4}) {
            SCOPED_TRACE(fmt::format("{} {} {} {} {}", round, sort, filter, query, page));
            auto got = svc_.UserZadavuProjectsPage("u1", page, 5, filter, query, sort);
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(CanvasLibraryPageSortedJson(*got), expected(page, 5, filter, query, sort));
            pages += got->projects.empty() ? 0 : 1;
          }
        }
      }
    }
  }
  // Many of the 450 reads are empty by design, such as those for project "p9". This makes sure
  // that enough of them compared real cards.
  EXPECT_GT(pages, 100);
}

// What a transaction reads may never be committed: cards read inside one
// are not kept for the reads after it.
TEST_F(LibraryServiceTest, CardsReadInsideATransactionAreNotKept) {
  Canvas("a", R"({"nodes":[]})");
  // The doubled braces are fmt's way of writing one literal brace; the single pair takes the key.
  auto doc = [](std::string_view key) {
    return fmt::format(R"({{"nodes":[{{"type":"image","metadata":{{"storageKey":"{}"}}}}]}})", key);
  };
  auto keys = [&](const Service& svc) {
    auto page = svc.UserZadavuProjectsPage("u1", 1, 10, "", "", "");
    EXPECT_TRUE(page);
    // "-" stands for a page that failed or does not hold exactly one canvas, to tell it from "",
    // which means a card without keys.
    return page && page->projects.size() == 1 ? Join(page->projects[0].shown().local_media_keys)
                                              : "-";
  };
  EXPECT_EQ(keys(svc_), "");
  Status rolled_back = repo_.Transaction([&](const repository::Repository& tx) -> Status {
    auto row = repository::ZadavuProjectForUser(tx, "u1", "a");
    if (!row) return Fail(row.error());
    row->payload_json = doc("s3:never");
    ZX_RETURN_IF_ERROR(repository::UpsertZadavuProject(tx, *row));
    // The service bound to the transaction has to show the uncommitted document. The failure
    // returned next rolls the save back, so this summary must not outlive the block.
    EXPECT_EQ(keys(svc_.WithRepository(tx)), "s3:never");
    return Fail(Error::New("roll back"));
  });
  ASSERT_FALSE(rolled_back);
  // The same revision and times, committed with another document.
  auto row = repository::ZadavuProjectForUser(repo_, "u1", "a");
  ASSERT_TRUE(row);
  // The clock has not moved since the save that was rolled back, and the row read here is the one
  // that save started from. This save therefore ends in the same cache key with another document,
  // and a summary kept from the transaction would show up below as "s3:never".
  row->payload_json = doc("s3:kept");
  ASSERT_TRUE(repository::UpsertZadavuProject(repo_, *row));
  EXPECT_EQ(keys(svc_), "s3:kept");
  // The second read may be answered from the cache and must agree with the first.
  EXPECT_EQ(keys(svc_), "s3:kept");
}

// The kept summaries stay within their bound, the least recently shown
// going first; one summary is served only for its own row.
TEST(LibraryPageTest, KeptSummariesStayWithinTheirBound) {
  // Each preview is 200 bytes, so 100 of them make 20,000 bytes of text; with the overhead
  // counted, four summaries fit into the bound of 100,000 and a fifth does not.
  auto summary = [](size_t previews) {
    auto s = std::make_shared<ParsedCanvasSummary>();
    s->preview_nodes.assign(previews, std::string(200, 'p'));
    return std::shared_ptr<const ParsedCanvasSummary>(std::move(s));
  };
  const TimePoint t0 = FromUnixSeconds(1767225600);
  // The creation time is fixed and `seconds` moves only the update time, so a test can change one
  // part of the row at a time.
  auto key = [&](std::string id, int64_t revision, int seconds = 0) {
    return CanvasSummaryKey{"u1", std::move(id), revision, t0, t0 + std::chrono::seconds(seconds)};
  };
  CanvasSummaryCache cache(100000);
  cache.Keep(key("a", 1), summary(100));  // about 23 KB each
  cache.Keep(key("b", 1), summary(100));
  cache.Keep(key("c", 1), summary(100));
  // Finding a summary counts as showing it. Without this call "a" would be the oldest when "e"
  // arrives and would go in place of "b".
  ASSERT_NE(cache.Find(key("a", 1)), nullptr);  // now the most recent
  cache.Keep(key("d", 1), summary(100));
  cache.Keep(key("e", 1), summary(100));
  EXPECT_LE(cache.bytes(), 100000u);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.Find(key("b", 1)), nullptr);
  for (const char* id : {"a", "c", "d", "e"}) EXPECT_NE(cache.Find(key(id, 1)), nullptr) << id;

  // Another row of a kept canvas is not served, and its summary replaces
  // the one kept.
  EXPECT_EQ(cache.Find(key("a", 2)), nullptr);
  // Each of these keys differs from the kept row in one part: the update time here, then the user,
  // then the creation time. Every part has to match for a summary to be served.
  EXPECT_EQ(cache.Find(key("a", 1, 1)), nullptr);
  EXPECT_EQ(cache.Find(CanvasSummaryKey{"u2", "a", 1, t0, t0}), nullptr);
  EXPECT_EQ(cache.Find(CanvasSummaryKey{"u1", "a", 1, t0 + std::chrono::seconds(1), t0}), nullptr);
  cache.Keep(key("a", 2), summary(1));
  EXPECT_EQ(cache.Find(key("a", 1)), nullptr);
  EXPECT_NE(cache.Find(key("a", 2)), nullptr);
  // Still four: the new revision took the place of the old one and did not become a second entry
  // for the canvas.
  EXPECT_EQ(cache.size(), 4u);

  // One larger than the bound is not kept, nor is the earlier row's.
  cache.Keep(key("c", 2), summary(1000));
  EXPECT_EQ(cache.Find(key("c", 1)), nullptr);
  EXPECT_EQ(cache.Find(key("c", 2)), nullptr);
  // Leaves "a", "d" and "e". The new summary for "c" has 200,000 bytes of previews and is not
  // kept, but the one for the earlier revision goes all the same, since its row has been replaced.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_LE(cache.bytes(), 100000u);
}

TEST_F(LibraryServiceTest, AssetPassThroughs) {
  // A service made without a store must answer with an error the user can read, not crash.
  auto none = Service::New(std::nullopt).UserAssets("u1");
  ASSERT_FALSE(none);
  EXPECT_EQ(FindAppError(none.error())->message, "素材库暂不可用，请稍后重试");
  auto saved = svc_.UpsertUserAsset(
      "u1",
      R"({"id":"a1","kind":"text","category":"role","title":"Hero","coverUrl":"","tags":[],"data":{"content":"x"}})");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->id, "a1");
  EXPECT_EQ(saved->kind, "text");
  EXPECT_EQ(saved->revision, 0);
  auto summaries = svc_.UserAssetSummaries("u1");
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ((*summaries)[0].title, "Hero");
  EXPECT_EQ((*summaries)[0].category, saved->category);
  EXPECT_FALSE(saved->category.empty());
  // Three ids give one asset: " a1 " is trimmed and merged with "a1", and the unknown id is left
  // out without an error.
  auto by_ids = svc_.UserAssetsByIDs("u1", {" a1 ", "a1", "missing"});
  ASSERT_TRUE(by_ids) << by_ids.error().Text();
  EXPECT_EQ(by_ids->size(), 1u);
  // All 101 ids are the same, so the limit of 100 applies to the ids as sent, before duplicates
  // are merged.
  std::vector<std::string> many(101, "a1");
  auto refused = svc_.UserAssetsByIDs("u1", many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->message, "每次最多读取 100 个素材");
  ASSERT_TRUE(svc_.DeleteUserAsset("u1", "a1"));
}

TEST(LibraryPageTest, SummaryAndPageJsonKeepTheirBytes) {
  ZadavuLibrarySummary s;
  s.id = "z1";
  s.title = "";
  s.created_at = *ParseTime("2026-01-02T03:04:05.5Z");
  s.updated_at = *ParseTime("2026-01-02T03:04:06Z");
  // Which members are optional: empty workspace, project, folder, canvas title and key list are
  // left out, whereas the title, nodeCount and previewNodes are written even when empty. The
  // summary has no document here, so shown() stands in with an empty one.
  const std::string bare =
      R"({"id":"z1","title":"","revision":0,"createdAt":"2026-01-02T03:04:05.5Z",)"
      R"("updatedAt":"2026-01-02T03:04:06Z","nodeCount":0,"previewNodes":[]})";
  EXPECT_EQ(CanvasLibrarySummaryJson(s), bare);
  ZadavuLibrarySummary full = s;
  full.project_id = "p";
  full.folder_id = "f";
  full.title = "T \"1\"";
  full.revision = -2;
  // Previews are JSON already and go into the list as objects, while keys are plain texts and get
  // escaped: the key k\1 comes out as "k\\1".
  full.document = std::make_shared<const ParsedCanvasSummary>(
      ParsedCanvasSummary{"w", "中", 3, {R"({"id":"a"})", R"({"id":"b"})"}, {"k\\1", "k2"}});
  EXPECT_EQ(CanvasLibrarySummaryJson(full),
            "{\"id\":\"z1\",\"workspaceProjectId\":\"w\",\"projectId\":\"p\",\"folderId\":\"f\","
            "\"title\":\"T \\\"1\\\"\",\"zadavuTitle\":\"中\",\"revision\":-2,"
            "\"createdAt\":\"2026-01-02T03:04:05.5Z\",\"updatedAt\":\"2026-01-02T03:04:06Z\","
            "\"nodeCount\":3,\"previewNodes\":[{\"id\":\"a\"},{\"id\":\"b\"}],"
            "\"localMediaKeys\":[\"k\\\\1\",\"k2\"]}");
  ZadavuLibraryPage page;
  EXPECT_EQ(CanvasLibraryPageJson(page),
            R"({"projects":[],"page":0,"pageSize":0,"total":0,"hasMore":false})");
  page.projects = {s, s};
  page.page = 1;
  page.page_size = 2;
  page.total = 5;
  page.has_more = true;
  EXPECT_EQ(CanvasLibraryPageJson(page),
            R"({"projects":[)" + bare + "," + bare +
                R"(],"page":1,"pageSize":2,"total":5,"hasMore":true})");
}

// The sorted page is, byte for byte, the page's value written with sorted
// keys, as the answer envelope writes it: with every optional member and
// without any.
TEST(LibraryPageTest, SortedPageJsonIsThePageWrittenWithSortedKeys) {
  ZadavuLibrarySummary bare;
  bare.id = "z1";
  bare.created_at = *ParseTime("2026-01-02T03:04:05.5Z");
  bare.updated_at = *ParseTime("2026-01-02T03:04:06Z");
  ZadavuLibrarySummary full = bare;
  full.project_id = "p";
  full.folder_id = "f";
  full.title = "T \"1\" <&>";
  full.revision = -2;
  full.document = std::make_shared<const ParsedCanvasSummary>(ParsedCanvasSummary{
      "w",
      "中",
      3,
      {R"({"height":200.5,"id":"a","metadata":{"content":"/api/r"},"position":{"x":0,"y":0}})",
       R"({"id":"b"})"},
      {"k\\1", "k2"}});
  ZadavuLibraryPage page;
  // An empty page and one with a full and a bare card, so optional members are both present and
  // absent. The trailing values are page 3, size 2, total 7 and has_more, in the order of the
  // struct.
  for (const ZadavuLibraryPage& p : {page, ZadavuLibraryPage{{full, bare}, 3, 2, 7, true}}) {
    // The expected text comes from parsing the unsorted page and writing it again with sorted
    // keys, which reorders nested objects as well. The preview texts above therefore have their
    // members in sorted order, as the parser writes them.
    auto value = ParseJson(CanvasLibraryPageJson(p));
    ASSERT_TRUE(value);
    EXPECT_EQ(CanvasLibraryPageSortedJson(p), WriteJson(*value, {.sort_keys = true}));
  }
}

}  // namespace
}  // namespace zolvex::canvas
