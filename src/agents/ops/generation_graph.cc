/*
 * Works out which nodes a generation would use as reference material and refuses it when one of
 * them is not ready. The document's nodes are indexed by id and its connections turned into
 * incoming edges; both hold views and pointers into the JSON, so the document must outlive the
 * graph and stay unchanged. For each requested node, the references come from mentions in its
 * prompt, its connections and, for video, its frame settings. Each reference is then tested for an
 * existing result and for a settled task state. The final check collects all failures into one
 * error instead of stopping at the first.
 */
#include "agents/ops/generation_graph.h"

#include <algorithm>
#include <map>

#include "agents/ops/error.h"
#include "agents/ops/generation_propose.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::ops {

namespace {

// The text member as a view into the document; empty when absent or not
// text.
std::string_view GraphView(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = JsonFind(o, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Static, because IndexGenerationNodes keeps the address of this object for array entries that are
// not objects; a temporary would leave a dangling pointer.
const boost::json::object& GraphEmptyObject() {
  static const boost::json::object empty;
  return empty;
}

// Accepts null and returns null when there is no metadata object. Together with the text helpers
// below, this lets callers chain lookups on a missing node and simply read empty text.
const boost::json::object* GraphMetadata(const boost::json::object* node) {
  if (node == nullptr) return nullptr;
  const boost::json::value* m = JsonFind(*node, "metadata");
  return (m != nullptr && m->is_object()) ? &m->get_object() : nullptr;
}

// Absent text and empty text look the same to callers. Code that must tell them apart, such as the
// choice between composerContent and prompt in References, calls JsonString itself.
std::string GraphText(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return "";
  return JsonString(*o, key).value_or("");
}

bool GraphHasText(const boost::json::object* o, std::string_view key) {
  return !GraphText(o, key).empty();
}

const boost::json::object* GraphMediaConversion(const boost::json::object* metadata) {
  if (metadata == nullptr) return nullptr;
  const boost::json::value* v = JsonFind(*metadata, "mediaConversion");
  return (v != nullptr && v->is_object()) ? &v->get_object() : nullptr;
}

constexpr std::string_view kGraphLabels[] = {kLabelImage, kLabelVideo,     kLabelAudio,
                                             kLabelText,  kLabelCharacter, kLabelDrawing};

// The Unicode spaces (NEL aside), the byte order mark and the ASCII and
// full-width marks that may follow a numbered mention.
bool IsMentionTerminator(int32_t r) {
  // NEL has to be excluded before the general space test, which would otherwise decide for it.
  if (r != 0x85 && IsUnicodeSpace(r)) return true;
  switch (r) {
    case 0xFEFF:
    case ',':
    case '.':
    case '!':
    case '?':
    case ';':
    case ':':
    case ')':
    case ']':
    case '}':
    case 0xFF0C:
    case 0x3002:
    case 0xFF01:
    case 0xFF1F:
    case 0xFF1B:
    case 0xFF1A:
    case 0x3001:
    case 0x3011:
    case 0xFF09:
      return true;
    default:
      return false;
  }
}

// The bracketed mention "@[node:ID]" or "@[asset:ID]" at i, if there is one.
bool MatchBracketedMention(std::string_view text, size_t i, bool node_only, PromptMention& out) {
  // An id runs up to the first ']' and may not be empty. In "@[node:a1]" at 0 the opening is 7
  // bytes, so the id is bytes 7 to 8, the bracket is at 9 and end is 10. "@[node:]" and an
  // unclosed bracket are no mention. The order of the words matters: node_only stops at "asset",
  // which must therefore come after "node".
  for (std::string_view word : {std::string_view("node"), std::string_view("asset")}) {
    if (node_only && word == "asset") break;
    const std::string open = "@[" + std::string(word) + ":";
    if (text.substr(i, open.size()) != open) continue;
    const size_t id_begin = i + open.size();
    const size_t close = text.find(']', id_begin);
    if (close == std::string_view::npos || close == id_begin) return false;
    out.kind = word == "node" ? PromptMention::kNode : PromptMention::kAsset;
    out.begin = i;
    out.end = close + 1;
    out.id = std::string(text.substr(id_begin, close - id_begin));
    return true;
  }
  return false;
}

// Looks for a label and at least one digit after the byte at i; the caller has already checked
// that this byte is '@'. All offsets are in bytes, and out is written only on a match.
bool MatchNumberedMention(std::string_view text, size_t i, PromptMention& out) {
  for (std::string_view label : kGraphLabels) {
    if (text.substr(i + 1, label.size()) != label) continue;
    size_t j = i + 1 + label.size();
    const size_t digits = j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // A label without digits is no match, but the remaining labels are still tried.
    if (j == digits) continue;
    out.kind = PromptMention::kNumbered;
    out.begin = i;
    out.end = j;
    out.token = std::string(text.substr(i, j - i));
    size_t len = 0;
    // The next character is decoded as a whole rune, since many terminators take several bytes. A
    // mention followed by something else is still returned, with counts false, so the scan passes
    // over it and References ignores it.
    out.counts = j == text.size() || IsMentionTerminator(DecodeRune(text, j, len));
    return true;
  }
  return false;
}

// The text with every explicit node mention whose id has a token replaced
// by that token.
std::string NormalizeNodeMentions(std::string_view text,
                                  const std::map<std::string, std::string>& id_to_token) {
  std::string out;
  size_t at = 0;
  // Relies on the scan returning mentions in text order and without overlap: at marks the end of
  // what is already copied. A mention whose id has no token is copied unchanged, so the later scan
  // in References still finds it as a node mention.
  for (const PromptMention& m : ScanPromptMentions(text, true)) {
    out.append(text.substr(at, m.begin - at));
    auto it = id_to_token.find(m.id);
    if (it != id_to_token.end()) {
      out += it->second;
    } else {
      out.append(text.substr(m.begin, m.end - m.begin));
    }
    at = m.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string JoinDependencyIds(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += "、";
    out += id;
  }
  return out;
}

}  // namespace

// Returns the mentions from left to right. After a match the scan resumes at its end, so mentions
// never overlap; after a failed '@' it moves on by one byte. Stepping by bytes works for UTF-8,
// because '@' cannot occur inside a multi-byte character. With node_mentions_only, asset and
// numbered mentions are passed over as plain text.
std::vector<PromptMention> ScanPromptMentions(std::string_view text, bool node_mentions_only) {
  std::vector<PromptMention> found;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      ++i;
      continue;
    }
    PromptMention m;
    if (MatchBracketedMention(text, i, node_mentions_only, m) ||
        (!node_mentions_only && MatchNumberedMention(text, i, m))) {
      i = m.end;
      found.push_back(std::move(m));
      continue;
    }
    ++i;
  }
  return found;
}

GenerationNodeIndex IndexGenerationNodes(const boost::json::object& doc) {
  GenerationNodeIndex index;
  const boost::json::value* nodes = JsonFind(doc, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return index;
  for (const auto& n : nodes->get_array()) {
    const boost::json::object& node = n.is_object() ? n.get_object() : GraphEmptyObject();
    const boost::json::value* id = JsonFind(node, "id");
    // Entries without a text id share the empty key, and when ids repeat the last node wins.
    index[id != nullptr && id->is_string() ? std::string_view(id->get_string())
                                           : std::string_view()] = &node;
  }
  return index;
}

GenerationDependencyGraph GenerationDependencyGraph::Of(const boost::json::object& doc,
                                                        bool with_config) {
  return Over(doc, IndexGenerationNodes(doc), with_config);
}

GenerationDependencyGraph GenerationDependencyGraph::Over(const boost::json::object& doc,
                                                          GenerationNodeIndex nodes,
                                                          bool with_config) {
  GenerationDependencyGraph g;
  // The nodes must be in place before the connections are read, since recognising a config node
  // below looks it up through Node.
  g.nodes = std::move(nodes);
  const boost::json::value* list = JsonFind(doc, "connections");
  if (list == nullptr || !list->is_array()) return g;
  for (const auto& c : list->get_array()) {
    const boost::json::object& conn = c.is_object() ? c.get_object() : GraphEmptyObject();
    const std::string_view from = GraphView(conn, "fromNodeId");
    const std::string_view to = GraphView(conn, "toNodeId");
    // Edges keep the order of the connections, which later decides the numbering of mentions and
    // the source of a colour grade. A missing end is stored as an empty id, which Inputs skips.
    g.incoming[to].push_back(from);
    // The first config node wins: with connections from n to c1 and then to c2, both of type
    // "config", n stays tied to c1. Without with_config the map stays empty and References uses
    // only a node's direct inputs.
    if (with_config && !g.config.contains(from)) {
      const boost::json::object* target = g.Node(to);
      if (target != nullptr && GraphText(target, "type") == "config") g.config[from] = to;
    }
  }
  return g;
}

const boost::json::object* GenerationDependencyGraph::Node(std::string_view id) const {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : it->second;
}

// An empty label means that the node cannot serve as an input. It is also the answer for a missing
// node, so a caller that must tell the two apart also asks Node, as References does.
std::string GenerationDependencyGraph::Label(std::string_view id) const {
  const boost::json::object* node = Node(id);
  if (node == nullptr) return "";
  const boost::json::object* meta = GraphMetadata(node);
  // Tested before the type, so a character with an asset keeps its label whatever type its node
  // has.
  if (GraphText(meta, "workflowKind") == "character" && GraphHasText(meta, "characterAssetId")) {
    return std::string(kLabelCharacter);
  }
  const std::string type = GraphText(node, "type");
  if (type == "image" || type == "colorgrade") return std::string(kLabelImage);
  if (type == "media-conversion") {
    return std::string(
        GraphText(GraphMediaConversion(meta), "outputKind") == "video" ? kLabelVideo : kLabelImage);
  }
  if (type == "video") return std::string(kLabelVideo);
  if (type == "audio") return std::string(kLabelAudio);
  if (type == "drawing") return std::string(kLabelDrawing);
  if (type == "text") {
    // A text node counts with either a content or a prompt; an empty one gets no label and so
    // drops out of the inputs.
    if (GraphHasText(meta, "content") || GraphHasText(meta, "prompt"))
      return std::string(kLabelText);
    return "";
  }
  if (type == "skill") {
    const boost::json::value* snapshot = meta ? JsonFind(*meta, "skillSnapshot") : nullptr;
    if (GraphHasText(meta, "content") || (snapshot != nullptr && !snapshot->is_null())) {
      return std::string(kLabelText);
    }
    return "";
  }
  if ((type == "svg" || type == "html" || type == "markdown") && GraphHasText(meta, "content")) {
    return std::string(kLabelText);
  }
  return "";
}

// Keeps the connection order and any duplicates. Ids without a node are dropped here too, because
// their label is empty.
std::vector<std::string> GenerationDependencyGraph::Inputs(std::string_view id,
                                                           std::string_view excluded) const {
  std::vector<std::string> out;
  auto it = incoming.find(id);
  if (it == incoming.end()) return out;
  for (std::string_view from : it->second) {
    if (from.empty() || from == excluded || Label(from).empty()) continue;
    out.emplace_back(from);
  }
  return out;
}

// Gathers the inputs, numbers those that have a result, resolves the mentions in the prompt
// against these numbers, and then decides whether unmentioned inputs are added. The result may
// contain duplicates, ids without a node and the node itself; ValidateGenerationDependencies copes
// with all three.
std::vector<std::string> GenerationDependencyGraph::References(std::string_view id,
                                                               std::string_view kind) const {
  const boost::json::object* node = Node(id);
  const boost::json::object* meta = GraphMetadata(node);

  std::vector<std::string> inputs = Inputs(id, "");
  // The inputs of the config node the node feeds into replace the node's own, but only when there
  // are some. The node itself is excluded, or it would become its own reference through that
  // connection.
  if (auto c = config.find(id); c != config.end()) {
    std::vector<std::string> shared = Inputs(c->second, id);
    if (!shared.empty()) inputs = std::move(shared);
  }

  std::string content;
  if (meta != nullptr) {
    if (auto composer = JsonString(*meta, "composerContent")) {
      content = *composer;
    } else if (auto prompt = JsonString(*meta, "prompt")) {
      content = *prompt;
    }
  }

  std::vector<std::string> candidates = inputs;
  // A node with no inputs becomes the only candidate, so a numbered mention in its prompt can
  // refer to its own existing result.
  if (candidates.empty() && !Label(id).empty()) candidates.push_back(std::string(id));
  std::map<std::string, int> counters;
  std::map<std::string, std::string> token_to_id;
  std::map<std::string, std::string> id_to_token;
  for (const std::string& candidate : candidates) {
    const std::string label = Label(candidate);
    // Inputs without a result take no number. With image inputs a, b and c of which b is empty, a
    // is number 1 and c is number 2. Each label has its own counter, so a video between them would
    // not shift the image numbers.
    if (label.empty() || !Materialized(candidate)) continue;
    const std::string token = "@" + label + std::to_string(++counters[label]);
    token_to_id[token] = candidate;
    id_to_token[candidate] = token;
  }

  const std::string normalized = NormalizeNodeMentions(content, id_to_token);
  std::vector<std::string> mentioned;
  bool explicit_mention = false;
  for (const PromptMention& m : ScanPromptMentions(normalized)) {
    switch (m.kind) {
      case PromptMention::kNode:
        mentioned.push_back(m.id);
        explicit_mention = true;
        break;
      case PromptMention::kAsset:
        // An asset is not a node, so there is no id to add, but mentioning it still counts as an
        // explicit choice and keeps the connected inputs from being added automatically.
        explicit_mention = true;
        break;
      case PromptMention::kNumbered:
        if (!m.counts) break;
        // A number with no matching input is ignored and does not count as an explicit choice:
        // with two images, a mention of image 3 alone leaves the automatic inputs in force.
        if (auto t = token_to_id.find(m.token); t != token_to_id.end()) {
          mentioned.push_back(t->second);
          explicit_mention = true;
        }
        break;
    }
  }

  // On a config node, composer text that is more than white space also turns off the automatic
  // inputs, even when it mentions nothing.
  bool config_with_content = false;
  if (GraphText(node, "type") == "config" && meta != nullptr) {
    if (auto composer = JsonString(*meta, "composerContent")) {
      config_with_content = !Trim(*composer).empty();
    }
  }

  std::vector<std::string> result = mentioned;
  // A video takes its connected inputs in any case, so a mention there adds to them rather than
  // narrowing them.
  if ((!explicit_mention && !config_with_content) || kind == "video") {
    result.insert(result.end(), inputs.begin(), inputs.end());
  }
  if (kind == "video") {
    for (std::string_view key :
         {"videoStartFrameNodeId", "videoEndFrameNodeId", "videoMiddleFrameNodeId"}) {
      if (std::string frame = GraphText(meta, key); !frame.empty()) result.push_back(frame);
    }
  }

  std::vector<std::string> kept;
  for (std::string& ref : result) {
    const std::string label = Label(ref);
    // Text inputs are not reference material and are dropped. A node that exists without a label
    // is dropped as well, but an id without a node is kept: Ready then returns false for it, so
    // the validation reports it.
    if (label == kLabelText) continue;
    if (label.empty() && Node(ref) != nullptr) continue;
    kept.push_back(std::move(ref));
  }
  return kept;
}

// Tells whether a node already has a usable result, whatever its task is doing; Ready adds the
// task state. Each type keeps its result in a different member, so a new type needs its own case
// here unless content or storageKey marks its result.
bool GenerationDependencyGraph::Materialized(std::string_view id) const {
  const std::string label = Label(id);
  if (label == kLabelCharacter) return true;
  const boost::json::object* node = Node(id);
  const boost::json::object* meta = GraphMetadata(node);
  const std::string type = GraphText(node, "type");
  if (type == "audio") return GraphHasText(meta, "content");
  if (type == "drawing") return GraphHasText(meta, "drawingId");
  if (type == "colorgrade") return !ColorGradeSource(id).empty();
  if (type == "media-conversion") {
    const boost::json::object* mc = GraphMediaConversion(meta);
    return GraphText(mc, "status") == "completed" && GraphHasText(mc, "resultStorageKey");
  }
  // The label test admits a text node that has only a prompt, since such a node has neither
  // content nor a storage key.
  return GraphHasText(meta, "content") || GraphHasText(meta, "storageKey") || label == kLabelText;
}

std::string GenerationDependencyGraph::ColorGradeSource(std::string_view id) const {
  auto it = incoming.find(id);
  if (it == incoming.end()) return "";
  for (std::string_view from : it->second) {
    // Takes the first connected image that has content. A storageKey alone is not enough here,
    // although it is for Materialized.
    if (Label(from) == kLabelImage && GraphHasText(GraphMetadata(Node(from)), "content")) {
      return std::string(from);
    }
  }
  return "";
}

// A node is ready when it has a result and none of the states below says that the result may still
// change or could not be fetched. The caller passes an empty set for each question; an id already
// in it gives false, so colour grades that feed each other in a ring end as not ready instead of
// recursing forever.
bool GenerationDependencyGraph::Ready(std::string_view id, std::set<std::string>& visited) const {
  const std::string key(id);
  if (visited.contains(key) || !Materialized(id)) return false;
  visited.insert(key);
  const boost::json::object* node = Node(id);
  const boost::json::object* meta = GraphMetadata(node);
  const std::string status = GraphText(meta, "status");
  const std::string task_status = GraphText(meta, "taskStatus");
  const std::string submission = GraphText(meta, "generationSubmissionState");
  if (status == "loading") return false;
  if (task_status == "queued" || task_status == "running") return false;
  if (submission == "submitting" || submission == "unknown") return false;
  // An accepted submission needs a finished task. With an empty taskStatus the node is not ready,
  // while "failed" or "cancelled" passes this test, since an earlier result may still be there.
  if (submission == "accepted" && task_status != "succeeded" && task_status != "failed" &&
      task_status != "cancelled") {
    return false;
  }
  if (meta != nullptr && JsonBool(*meta, "resourceReloadAvailable") == true) return false;
  if (GraphText(meta, "taskStage") == "submission_unknown") return false;
  const std::string code = GraphText(meta, "generationErrorCode");
  if (code == "zadavu_conflict" || code == "download_failed" || code == "results_missing" ||
      code == "result_apply_failed" || code == "submission_uncertain") {
    return false;
  }
  // A colour grade has no result of its own to wait for, so it is only as ready as its source
  // image, which goes through the same checks.
  if (GraphText(node, "type") == "colorgrade") {
    const std::string source = ColorGradeSource(id);
    return !source.empty() && Ready(source, visited);
  }
  return true;
}

// Returns Ok when every reference of the requested nodes can be used now; otherwise one error
// names the nodes to finish first and the nodes that wait for them. An empty kind means that each
// node's own kind is used, which matters because video collects more references.
Status ValidateGenerationDependencies(const boost::json::object& doc,
                                      const GenerationNodeIndex& nodes,
                                      const std::vector<std::string>& node_ids,
                                      std::string_view kind) {
  const GenerationDependencyGraph graph = GenerationDependencyGraph::Over(doc, nodes, true);
  const std::set<std::string> batch(node_ids.begin(), node_ids.end());
  std::vector<std::string> unready;
  std::set<std::string> unready_seen;
  std::vector<std::string> blocked;
  for (const std::string& id : node_ids) {
    std::string node_kind(kind);
    if (node_kind.empty()) {
      if (const boost::json::object* node = graph.Node(id)) node_kind = NodeGenerationKind(*node);
    }
    bool blocks = false;
    for (const std::string& ref : graph.References(id, node_kind)) {
      std::set<std::string> visited;
      const bool ready = graph.Ready(ref, visited);
      // A ready reference still blocks when it belongs to the same batch, unless it is the node
      // itself. For the batch a and b, where b refers to a, a is listed as unready and b as
      // blocked even if a already has a result.
      if (ready && (ref == id || !batch.contains(ref))) continue;
      blocks = true;
      // The set keeps each id once, in the order first met, even when several nodes share the
      // reference.
      if (unready_seen.insert(ref).second) unready.push_back(ref);
    }
    if (blocks) blocked.push_back(id);
  }
  // Testing one list is enough: a node is blocked only through a reference that is in unready.
  if (unready.empty()) return Ok();
  boost::json::object details;
  details["unreadyNodeIds"] = boost::json::array(unready.begin(), unready.end());
  details["blockedNodeIds"] = boost::json::array(blocked.begin(), blocked.end());
  return zolvex::Fail(MakeError(kPreconditionFailed, "generation_dependencies_not_ready",
                                "参考素材尚未就绪，不能与依赖它的节点一起生成。请先完成节点 " +
                                    JoinDependencyIds(unready) + "，确认产物就绪后再提议节点 " +
                                    JoinDependencyIds(blocked),
                                std::move(details)));
}

}  // namespace zolvex::ops
