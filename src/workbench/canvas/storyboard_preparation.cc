/*
 * Turns chosen storyboard rows into image and video nodes on the canvas, laid out as a grid with
 * one line per row. Service::PrepareUserZadavuStoryboard runs in two passes over one in-memory
 * document. The first checks the rows, fills in prompts and collects picture references; the
 * second builds nodes, binds them to their rows and draws reference edges. Everything that can be
 * refused about rows and titles is refused before the first node is built, and the document is
 * saved once, at the very end, so a failure on the way stores nothing. The free functions work out
 * sizes, titles and references for it.
 */
#include "workbench/canvas/storyboard_preparation.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/capability/registry.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {
namespace {

// Serves both as the fallback for a size that can't be read and as the line in StoryboardDraftSize
// between fitting by height and fitting by width.
constexpr double kPrepWideRatio = 16.0 / 9.0;
constexpr double kFirstPreparedColumn = 120;
constexpr double kPreparedColumnGap = 60;
constexpr double kPreparedKindGap = 80;
constexpr double kPreparedRowGap = 80;
constexpr double kPreparedTop = 160;

// Anchored at the start only, so text after the two numbers is ignored: "1024x1536 hd" still reads
// as 1024 by 1536. The pattern is compiled once and deliberately not destroyed, which keeps it
// usable during static destruction.
const re2::RE2& StoryboardSizePattern() {
  static const re2::RE2* pattern =
      new re2::RE2("(?i)^([0-9]+(?:\\.[0-9]+)?)[x:]([0-9]+(?:\\.[0-9]+)?)");
  return *pattern;
}

// A missing key, a value of another type and an empty text all come back as an empty view. The
// view points into the object, so copy it before writing to the same key.
std::string_view PrepText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::optional<double> PrepNumber(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// `id` is not empty: a node without a text id never matches.
const json::object* PrepNodeWithID(const json::object& doc, std::string_view id) {
  const json::value* nodes = doc.if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) return nullptr;
  for (const json::value& v : nodes->get_array()) {
    const json::object* o = v.if_object();
    if (o && PrepText(*o, "id") == id) return o;
  }
  return nullptr;
}

// The empty check matters because PrepText reads a missing node id as empty, so an empty `id`
// would match a node that has none.
bool PrepIsImageNode(const json::object& doc, std::string_view id) {
  const json::object* node = id.empty() ? nullptr : PrepNodeWithID(doc, id);
  return node != nullptr && ZadavuNodeType(*node) == "image";
}

// Falls back to 0 for a missing, non-numeric or out-of-range number; the bound of 9e18 keeps the
// cast to int64_t below within range. A value stored as int64 is returned directly, because a
// double can't hold every integer above 2^53.
int64_t PrepShotNumber(const json::object& row) {
  std::optional<double> n = PrepNumber(row, "shotNumber");
  if (!n || !std::isfinite(*n) || std::fabs(*n) > 9e18) return 0;
  if (const json::value& v = row.at("shotNumber"); v.is_int64()) return v.get_int64();
  return static_cast<int64_t>(*n);
}

// The whole text must be used up by the number. `!(d > 0)` rejects zero and also NaN, which a
// plain `d <= 0` would let through.
std::optional<double> PrepParsePositive(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || !(d > 0) || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// Width divided by height: "1024x1536" gives about 0.667. A leading pair of numbers wins over the
// words; a zero in it, or a ratio outside 0.25 to 4 such as "1x5" (0.2), falls back to 16:9
// instead of making a sliver of a node.
double PrepAspectRatio(const json::object& params) {
  const json::value* size = params.if_contains("size");
  if (size == nullptr || !size->is_string()) return kPrepWideRatio;
  const std::string text = Trim(size->get_string());
  std::string w, h;
  if (re2::RE2::PartialMatch(text, StoryboardSizePattern(), &w, &h)) {
    std::optional<double> a = PrepParsePositive(w);
    std::optional<double> b = PrepParsePositive(h);
    if (!a || !b) return kPrepWideRatio;
    const double r = *a / *b;
    return r < 0.25 || r > 4 ? kPrepWideRatio : r;
  }
  // Reached only when the text doesn't begin with a pair of numbers, so "9:16" here matches
  // something like "ratio 9:16". Portrait is tested before square and wins when both appear.
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("竖") || has("portrait") || has("9:16")) return 0.5625;
  if (has("square") || has("1:1")) return 1;
  return kPrepWideRatio;
}

// The generation parameters given for one kind of node.
struct PrepKindPlan {
  const char* kind;
  const char* key;         // the row's binding
  const char* prompt_key;  // the row's prompt
  const char* label;       // of the default title
  // The node and its prompt as the user reads them.
  const char* node_words;
  const char* prompt_words;
  // References into the request, so a plan must not outlive it. Empty parameters mean this kind of
  // node was not asked for.
  const json::object& params;
  const std::string& title_template;
};

Error PrepRefusal(std::string message) { return InvalidArgument(std::move(message)).ToError(); }

// The numbers are part of the text, so a change to kStoryboardPrepareRowLimit or
// kStoryboardPrepareReferenceLimit has to be carried over here by hand.
constexpr char kChooseRows[] = "请选择 1..8 个分镜及图片或视频参数，参考图片最多 4 张";
constexpr char kFirstFrameOperation[] = "storyboard_first_frame";

json::object TextMap(const std::map<std::string, std::string>& values) {
  json::object o;
  for (const auto& [k, v] : values) o[k] = v;
  return o;
}

// The page's prompts written into the row as a row write would: the new
// clip text drops the variables of the old one, then the variables the
// page filled both prompts from are kept beside them.
void ApplyStoryboardRowPrompts(json::object& row, const StoryboardRowPrompts& p) {
  if (p.video_motion_prompt) {
    // The comparison needs the row as it was before the new text goes in, hence the full copy.
    const json::object previous = row;
    row["videoMotionPrompt"] = *p.video_motion_prompt;
    InvalidateStoryboardPromptTemplates(previous, row);
  }
  // Has to follow the invalidation above, which would otherwise delete the variables just written
  // for the new prompt.
  if (p.video_variables) row["videoPromptTemplateVariables"] = TextMap(*p.video_variables);
  if (p.image_variables) row["imagePromptTemplateVariables"] = TextMap(*p.image_variables);
}

}  // namespace

// "created", "createdEdgeIds" and "shots" are written even when empty, while an empty id is left
// out as a key. "scriptNodeId" therefore shows up only when a new script node was made.
std::string StoryboardPreparationResultJson(const StoryboardPreparationResult& r) {
  json::object o;
  if (!r.script_node_id.empty()) o["scriptNodeId"] = r.script_node_id;
  json::array created;
  for (const CreatedNode& n : r.created) {
    created.push_back(json::object{{"id", n.id}, {"title", n.title}, {"type", n.type}});
  }
  o["created"] = std::move(created);
  json::array edges;
  for (const std::string& id : r.created_edge_ids) edges.emplace_back(id);
  o["createdEdgeIds"] = std::move(edges);
  json::array shots;
  for (const PreparedStoryboardShot& s : r.shots) {
    json::object shot{{"rowId", s.row_id}};
    if (!s.image_node_id.empty()) shot["imageNodeId"] = s.image_node_id;
    if (!s.video_node_id.empty()) shot["videoNodeId"] = s.video_node_id;
    shots.emplace_back(std::move(shot));
  }
  o["shots"] = std::move(shots);
  return WriteJson(o);
}

// Fits the ratio into 720 by 405, then enlarges it until it is at least 420 wide and 236 high,
// keeping the ratio. 16:9 stays 720 by 405; 9:16 starts at about 228 by 405 and grows to 420 by
// about 747; 4:1 starts at 720 by 180 and grows to 944 by 236.
StoryboardSize StoryboardDraftSize(const json::object& params) {
  const double r = PrepAspectRatio(params);
  StoryboardSize s;
  if (r < kPrepWideRatio) {
    s.height = 405;
    s.width = 405 * r;
  } else {
    s.width = 720;
    s.height = 720 / r;
  }
  const double scale = std::max({1.0, 420 / s.width, 236 / s.height});
  s.width *= scale;
  s.height *= scale;
  return s;
}

// Without a template, shot 3 with the label "首帧" becomes "镜头 3 · 首帧". With one, each "{n}" is
// replaced by the shot number and other bytes are copied as they are, which keeps UTF-8 text whole
// because "{n}" is plain ASCII.
std::string StoryboardDraftTitle(std::string_view title_template, const json::object& row,
                                 std::string_view label) {
  const std::string shot = std::to_string(PrepShotNumber(row));
  if (title_template.empty()) return "镜头 " + shot + " · " + std::string(label);
  std::string out;
  for (size_t i = 0; i < title_template.size();) {
    if (title_template.substr(i).starts_with("{n}")) {
      out += shot;
      i += 3;
    } else {
      out += title_template[i++];
    }
  }
  return out;
}

// Gathers ids in a fixed order: the request's, the table's, the row's asset bindings, nodes of the
// row's characters, then nodes wired into the row. The first mention fixes an id's place and later
// ones are dropped, as is the script node itself. The order carries over to the edges drawn to the
// image node.
Result<std::vector<std::string>> StoryboardPreparationReferences(
    const json::object& doc, const json::object& table, const json::object& row,
    std::string_view script_node_id, const std::vector<std::string>& request_references) {
  std::vector<std::string> refs;
  auto add = [&](std::string_view id) {
    if (id.empty() || id == script_node_id) return;
    if (std::find(refs.begin(), refs.end(), id) == refs.end()) refs.emplace_back(id);
  };
  for (const std::string& id : request_references) add(id);
  if (const json::value* v = table.if_contains("referenceNodeIds"); v && v->is_array()) {
    for (const json::value& id : v->get_array()) {
      if (id.is_string()) add(id.get_string());
    }
  }
  if (const json::value* v = row.if_contains("assetBindings"); v && v->is_array()) {
    for (const json::value& b : v->get_array()) {
      if (b.is_object()) add(PrepText(b.get_object(), "nodeId"));
    }
  }
  std::set<std::string, std::less<>> characters;
  if (const json::value* v = row.if_contains("characters"); v && v->is_array()) {
    for (const json::value& c : v->get_array()) {
      if (!c.is_object()) continue;
      std::string_view id = PrepText(c.get_object(), "characterAssetId");
      if (!id.empty()) characters.emplace(id);
    }
  }
  const json::value* nodes = doc.if_contains("nodes");
  if (!characters.empty() && nodes && nodes->is_array()) {
    // Characters are named by asset, not by node, so the nodes are searched for those carrying
    // that asset. Several nodes may match one character, and they are added in document order.
    for (const json::value& v : nodes->get_array()) {
      const json::object* node = v.if_object();
      const json::value* meta = node ? node->if_contains("metadata") : nullptr;
      if (meta == nullptr || !meta->is_object()) continue;
      const json::object& m = meta->get_object();
      std::string_view asset = PrepText(m, "characterAssetId");
      if (PrepText(m, "workflowKind") == "character" && !asset.empty() &&
          characters.contains(asset)) {
        add(PrepText(*node, "id"));
      }
    }
  }
  // An edge drawn by the user into one row ends at the script node with a handle naming the row,
  // such as "row:r1" for row "r1".
  const std::string handle = "row:" + std::string(PrepText(row, "id"));
  if (const json::value* v = doc.if_contains("connections"); v && v->is_array()) {
    for (const json::value& e : v->get_array()) {
      const json::object* edge = e.if_object();
      if (edge && PrepText(*edge, "toNodeId") == script_node_id &&
          PrepText(*edge, "toHandleId") == handle) {
        add(PrepText(*edge, "fromNodeId"));
      }
    }
  }
  // Checked after collecting, so the rule covers every source alike: one id that is not an image
  // node on this canvas refuses the row instead of being skipped.
  for (const std::string& id : refs) {
    if (!PrepIsImageNode(doc, id)) {
      return Fail(PrepRefusal("分镜参考 " + id + " 不可用；批量准备只支持当前画布的图片参考"));
    }
  }
  return refs;
}

// Only titles made from a template are refused; default titles may repeat. Defaults are still
// counted, so a template can't produce the same title as a default in the batch. The template
// "Shot" over two rows gives a count of 2 and is refused, and so does "Shot {n}" used for both
// image and video.
Status CheckStoryboardTemplateTitles(const json::object& doc,
                                     const std::vector<const json::object*>& rows,
                                     const StoryboardPreparation& request) {
  if (request.image_title.empty() && request.video_title.empty()) return Ok();
  struct Title {
    std::string text;
    bool templated;
  };
  std::vector<Title> titles;
  std::map<std::string, int, std::less<>> counts;
  for (const json::object* row : rows) {
    if (!request.image.empty()) {
      titles.push_back({Trim(StoryboardDraftTitle(request.image_title, *row, "首帧")),
                        !request.image_title.empty()});
      ++counts[titles.back().text];
    }
    if (!request.video.empty()) {
      titles.push_back({Trim(StoryboardDraftTitle(request.video_title, *row, "视频")),
                        !request.video_title.empty()});
      ++counts[titles.back().text];
    }
  }
  std::set<std::string, std::less<>> taken;
  if (const json::value* nodes = doc.if_contains("nodes"); nodes && nodes->is_array()) {
    for (const json::value& v : nodes->get_array()) {
      if (const json::object* node = v.if_object()) {
        std::string title = Trim(PrepText(*node, "title"));
        if (!title.empty()) taken.insert(std::move(title));
      }
    }
  }
  // A separate pass, because the counts are complete only once every row has added its titles.
  for (const Title& t : titles) {
    if (!t.templated) continue;
    if (counts[t.text] > 1) return Fail(PrepRefusal("同一批次内标题重复: " + t.text));
    if (taken.contains(t.text)) return Fail(Conflict("标题已存在: " + t.text));
  }
  return Ok();
}

// `expected_revision` must be at least 1 and is handed to the save. Rows come either from a new
// script in the request or from an existing script node, not both. Apart from that choice the two
// paths share all later steps.
Result<Service::PreparedStoryboard> Service::PrepareUserZadavuStoryboard(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    const StoryboardPreparation& request, int64_t expected_revision) const {
  if (expected_revision < 1) {
    return Fail(InvalidArgument(kRevisionRequiredMessage));
  }
  const bool fresh = request.script.has_value();
  const bool has_image = !request.image.empty();
  const bool has_video = !request.video.empty();
  // A new script may come without image or video parameters, in which case only the script node
  // and its rows are made. For existing rows at least one kind is required, since there would be
  // nothing to do.
  if ((!fresh && request.row_ids.empty()) || request.row_ids.size() > kStoryboardPrepareRowLimit ||
      request.reference_node_ids.size() > kStoryboardPrepareReferenceLimit ||
      (!fresh && !has_image && !has_video)) {
    return Fail(PrepRefusal(kChooseRows));
  }
  if (!request.reference_node_ids.empty() && !has_image) {
    return Fail(PrepRefusal("角色或风格参考用于首帧图片；视频沿用各分镜自己的首帧"));
  }
  if (fresh && (!Trim(node_id).empty() || !request.row_ids.empty() ||
                request.script->rows.size() > kStoryboardPrepareRowLimit)) {
    return Fail(PrepRefusal("新分镜与已有分镜请选择一种"));
  }

  const TimePoint now = repo().Now();
  PreparedStoryboard out;
  StoryboardPreparationResult& result = out.result;
  StoryboardTable t;
  std::vector<std::string> ids;
  if (fresh) {
    ZX_RETURN_IF_ERROR(RequireStoryboardRows(request.script->rows));
    ZX_ASSIGN_OR_RETURN(t.doc, LoadZadavuDoc(user_id, zadavu_id));
    ZX_ASSIGN_OR_RETURN(std::vector<CreatedNode> script,
                        CreateZadavuNodes(t.doc, {{request.script->title, "script", "", ""}}, now));
    t.script_node_id = script.front().id;
    result.script_node_id = t.script_node_id;
    result.created.push_back(std::move(script.front()));
    if (json::value* rows = t.Table().if_contains("rows"); rows && rows->is_array()) {
      t.rows = rows->get_array();
    }
    int64_t shot = 0;
    for (const StoryboardRowDraft& d : request.script->rows) {
      json::object row = BuildStoryboardRow(++shot, d, now);
      // The mirror of the fallback further down: a row with only an image prompt takes it as its
      // plot, and a row with only a plot takes that as its image prompt.
      const std::string image_prompt = Trim(PrepText(row, "imageGenerationPrompt"));
      if (Trim(PrepText(row, "plotDescription")).empty() && !image_prompt.empty()) {
        row["plotDescription"] = image_prompt;
      }
      // The id is made by BuildStoryboardRow, so it is read back here, before the row is moved
      // into the table copy.
      ids.emplace_back(row["id"].get_string());
      t.rows.emplace_back(std::move(row));
    }
  } else {
    ZX_ASSIGN_OR_RETURN(t, LoadStoryboardRows(user_id, zadavu_id, node_id));
    ids = request.row_ids;
  }
  const json::object& doc = t.doc;

  // Maps a row id to the request's prompts without copying them. Prompts are refused for a new
  // script, for a row outside this batch, and for a row given twice, which the failed emplace
  // reveals.
  std::map<std::string, const StoryboardRowPrompts*, std::less<>> prompts;
  for (const StoryboardRowPrompts& p : request.row_prompts) {
    const bool chosen = std::find(ids.begin(), ids.end(), p.row_id) != ids.end();
    if (fresh || !chosen || !prompts.emplace(p.row_id, &p).second) {
      return Fail(PrepRefusal("分镜提示词只能写入本次准备的分镜: " + p.row_id));
    }
  }

  std::set<std::string, std::less<>> seen;
  for (const std::string& id : request.reference_node_ids) {
    if (!seen.insert(id).second) return Fail(PrepRefusal("参考图片重复: " + id));
    if (!PrepIsImageNode(doc, id)) return Fail(PrepRefusal("参考图片不在当前画布: " + id));
  }

  // Image must stay first and video second: the index picks the column and the kind in the
  // building loop, and the video made for a row starts from the image made just before it.
  const PrepKindPlan kinds[] = {
      {"image", "imageNodeId", "imageGenerationPrompt", "首帧", "首帧图片", "首帧图片提示词",
       request.image, request.image_title},
      {"video", "videoNodeId", "videoMotionPrompt", "视频", "视频", "视频运动提示词", request.video,
       request.video_title},
  };
  struct PlannedRow {
    // Points into `t.rows`, so that array must not grow or be replaced until the building loop is
    // done.
    json::object* row;
    std::vector<std::string> references;
  };
  std::vector<PlannedRow> planned;
  std::set<std::string, std::less<>> chosen;
  for (const std::string& id : ids) {
    json::object* row = nullptr;
    for (json::value& v : t.rows) {
      json::object* o = v.if_object();
      const json::value* own = o ? o->if_contains("id") : nullptr;
      if (own && own->is_string() && own->get_string() == id) {
        row = o;
        break;
      }
    }
    // An id that is unknown and one listed twice get the same refusal.
    if (row == nullptr || !chosen.insert(id).second) {
      return Fail(PrepRefusal("分镜不存在或重复: " + id));
    }
    // Applied before the checks below, so a clip text sent with this request counts as the row's
    // prompt.
    if (auto p = prompts.find(id); p != prompts.end()) ApplyStoryboardRowPrompts(*row, *p->second);
    ZX_ASSIGN_OR_RETURN(std::vector<std::string> refs,
                        StoryboardPreparationReferences(doc, t.Table(), *row, t.script_node_id,
                                                        request.reference_node_ids));
    // Guarantees the finite number from 1 to 60 that the video node's "seconds" is later taken
    // from without another check.
    if (has_video) {
      std::optional<double> d = PrepNumber(*row, "durationSeconds");
      if (!d || !std::isfinite(*d) || *d < 1 || *d > 60) {
        return Fail(PrepRefusal("请先填写有效的分镜时长"));
      }
    }
    for (const PrepKindPlan& k : kinds) {
      if (k.params.empty()) continue;
      if (!PrepText(*row, k.key).empty()) {
        return Fail(PrepRefusal("分镜已有" + std::string(k.node_words) +
                                "节点，请修改原节点而不是重复创建"));
      }
      // Writes the plot into the row itself, so the node and the saved row carry the same prompt.
      // Video prompts have no such fallback.
      if (std::string_view(k.kind) == "image" && Trim(PrepText(*row, k.prompt_key)).empty()) {
        std::string plot = Trim(PrepText(*row, "plotDescription"));
        if (!plot.empty()) (*row)[k.prompt_key] = plot;
      }
      if (Trim(PrepText(*row, k.prompt_key)).empty()) {
        return Fail(PrepRefusal("分镜缺少" + std::string(k.prompt_words)));
      }
    }
    // A video node gets an edge from its first frame only, so a row with references but no first
    // frame is sent back to make the image first; otherwise those references would not reach the
    // video at all.
    if (has_video && !has_image) {
      std::string_view first = PrepText(*row, "imageNodeId");
      if (!first.empty()) {
        if (!PrepIsImageNode(doc, first))
          return Fail(PrepRefusal("分镜首帧节点已不存在，请先修正绑定"));
      } else if (!refs.empty()) {
        return Fail(PrepRefusal("此分镜已有角色或素材参考，请先准备首帧图片再制作视频"));
      }
    }
    planned.push_back({row, std::move(refs)});
  }

  // The grid starts right of every node, the new script node included.
  capability::Registry& types = capability::BuiltinRegistry();
  // A node at x 500 that is 420 wide moves the start to 500 + 420 + 60 = 980. A node without a
  // positive width counts with its type's default, and one without a position counts as standing
  // at 0.
  double x0 = kFirstPreparedColumn;
  if (const json::value* nodes = doc.if_contains("nodes"); nodes && nodes->is_array()) {
    for (const json::value& v : nodes->get_array()) {
      const json::object* node = v.if_object();
      if (node == nullptr) continue;
      double x = 0;
      if (const json::value* p = node->if_contains("position"); p && p->is_object()) {
        x = PrepNumber(p->get_object(), "x").value_or(0);
      }
      double w = PrepNumber(*node, "width").value_or(0);
      if (!(w > 0)) {
        auto [descriptor, known] = types.Resolve(ZadavuNodeType(*node));
        if (known) w = descriptor.default_width;
      }
      x0 = std::max(x0, x + w + kPreparedColumnGap);
    }
  }

  std::vector<const json::object*> rows_in_order;
  for (const PlannedRow& p : planned) rows_in_order.push_back(p.row);
  // Has to run before nodes are added to the document, or the batch's own titles would be found
  // among the taken ones.
  ZX_RETURN_IF_ERROR(CheckStoryboardTemplateTitles(doc, rows_in_order, request));

  const StoryboardSize image_size = StoryboardDraftSize(request.image);
  const StoryboardSize video_size = StoryboardDraftSize(request.video);
  // The video column leaves room for the image column even when no images are made: empty
  // parameters size as 720 by 405, so with a start of 980 the videos stand at 980 + 720 + 80 =
  // 1780.
  const double columns[] = {x0, x0 + image_size.width + kPreparedKindGap};
  std::string size_text;
  if (const json::value* s = request.video.if_contains("size"); s && s->is_string()) {
    size_text = ToLowerAscii(Trim(s->get_string()));
  }
  // A video without a size of its own, or with "auto", takes the shape of its first frame: the
  // image planned in this batch, or else the node already bound to the row.
  const bool video_follows = size_text.empty() || size_text == "auto";
  std::vector<StoryboardSize> row_video_sizes;
  double tallest = std::max(image_size.height, video_size.height);
  for (const PlannedRow& p : planned) {
    StoryboardSize size = video_size;
    if (video_follows && has_image) {
      size = image_size;
    } else if (video_follows) {
      const json::object* first = nullptr;
      if (std::string_view id = PrepText(*p.row, "imageNodeId"); !id.empty()) {
        first = PrepNodeWithID(doc, id);
      }
      std::optional<double> w = first ? PrepNumber(*first, "width") : std::nullopt;
      std::optional<double> h = first ? PrepNumber(*first, "height") : std::nullopt;
      if (w && h && *w > 0 && *h > 0) {
        // Only the frame's ratio is used, not its dimensions. A frame of 600 by 800 has ratio 0.75
        // and gives a video node of 420 by 560.
        size = StoryboardDraftSize(
            json::object{{"size", FormatJsonDouble(*w) + ":" + FormatJsonDouble(*h)}});
      }
    }
    tallest = std::max(tallest, size.height);
    row_video_sizes.push_back(size);
  }
  // One pitch for all rows, taken from the tallest node, keeps image and video of a row on one
  // line without overlap. With a tallest node of 405 the rows start at y 160, 645 and 1130.
  const double pitch = kPreparedRowGap + tallest;

  for (size_t i = 0; i < planned.size(); ++i) {
    json::object& row = *planned[i].row;
    const std::string row_id(PrepText(row, "id"));
    PreparedStoryboardShot shot{row_id, "", ""};
    // Holds the image already bound to the row, or nothing; the image step below replaces it with
    // the new node's id for the video step to use.
    std::string first_frame(PrepText(row, "imageNodeId"));
    for (size_t k = 0; k < 2; ++k) {
      const PrepKindPlan& plan = kinds[k];
      if (plan.params.empty()) continue;
      const bool image = k == 0;
      auto [descriptor, known] = types.Resolve(plan.kind);
      const std::string prompt(PrepText(row, plan.prompt_key));
      json::object meta = descriptor.Metadata(prompt);
      meta["prompt"] = prompt;
      meta["workflowKind"] = "shot";
      if (const json::value* n = row.if_contains("shotNumber")) meta["shotIndex"] = *n;
      // The row's variables belong to its current first-frame prompt (a
      // changed prompt drops them), so the node is compiled from them.
      if (const json::value* vars = row.if_contains("imagePromptTemplateVariables");
          image && vars && vars->is_object()) {
        meta["promptTemplateOperation"] = kFirstFrameOperation;
        meta["promptTemplateVariables"] = *vars;
      }
      const StoryboardSize size = image ? image_size : row_video_sizes[i];
      json::object node;
      const std::string id = NewZadavuNodeID(now);
      const std::string title = StoryboardDraftTitle(plan.title_template, row, plan.label);
      node["id"] = id;
      node["type"] = plan.kind;
      node["title"] = title;
      node["position"] = json::object{{"x", columns[k]}, {"y", kPreparedTop + i * pitch}};
      node["width"] = size.width;
      node["height"] = size.height;
      node["metadata"] = std::move(meta);
      // Parameters go through one at a time so that a refusal can name the key. Title, content and
      // prompt belong to the row and can't be overridden.
      for (const auto& [key, value] : plan.params) {
        if (key == "title" || key == "content" || key == "prompt") {
          return Fail(PrepRefusal("生成参数不能覆盖分镜提示词或名称"));
        }
        // `params` is not empty here, so an unknown node type can't get past this loop.
        if (!known || !descriptor.patch_fields.contains(std::string(key))) {
          return Fail(PrepRefusal("不支持的生成参数: " + std::string(key)));
        }
        if (Status applied = descriptor.ApplyPatch(node, json::object{{key, value}}); !applied) {
          return Fail(PrepRefusal(applied.error().Text()));
        }
      }
      // Set after the parameters, so the row's duration and the single first frame win over a
      // "seconds" or "count" given there. The reference ends with the move of `node` into the
      // document below.
      json::object& m = node["metadata"].as_object();
      if (image) {
        m["count"] = 1;
      } else {
        m["seconds"] = FormatJsonDouble(*PrepNumber(row, "durationSeconds"));
        if (first_frame.empty()) {
          m["videoEditOperation"] = "text_to_video";
        } else {
          m["videoEditOperation"] = "image_to_video";
          m["videoStartFrameNodeId"] = first_frame;
        }
      }
      // The node joins the document before the row is bound to it, as the binding refers to a node
      // of that document.
      t.doc["nodes"].as_array().emplace_back(std::move(node));
      result.created.push_back({id, title, plan.kind});
      ZX_ASSIGN_OR_RETURN(
          StoryboardEdgeChange edges,
          BindStoryboardRowOutput(t.doc, t.script_node_id, row, plan.key, plan.kind, id, now));
      result.created_edge_ids.insert(result.created_edge_ids.end(), edges.created.begin(),
                                     edges.created.end());
      // Taken after the binding, which itself adds and removes edges.
      json::array& connections = t.doc["connections"].as_array();
      // The row id on the edge records which row it was drawn for.
      auto reference = [&](const std::string& from) {
        std::string edge_id = NewStoryboardID("edge-", now);
        connections.push_back(json::object{{"id", edge_id},
                                           {"fromNodeId", from},
                                           {"toNodeId", id},
                                           {"relation", "storyboard-asset-reference"},
                                           {"storyboardRowId", row_id}});
        result.created_edge_ids.push_back(std::move(edge_id));
      };
      if (image) {
        for (const std::string& ref : planned[i].references) reference(ref);
        first_frame = id;
        shot.image_node_id = id;
      } else {
        if (!first_frame.empty()) reference(first_frame);
        shot.video_node_id = id;
      }
    }
    // When only a video was made, the shot still reports the first frame the row was already bound
    // to.
    if (shot.image_node_id.empty()) shot.image_node_id = std::string(PrepText(row, "imageNodeId"));
    result.shots.push_back(std::move(shot));
  }
  // The only write to storage. It puts the changed `t.rows` back into the script node's table
  // along with the new nodes and edges.
  ZX_ASSIGN_OR_RETURN(out.summary, SaveStoryboardRows(user_id, zadavu_id, t, expected_revision));
  return out;
}

}  // namespace zolvex::canvas
