/*
 * Condenses stored canvas documents into small summaries, caches them, and writes library cards
 * and pages from them as JSON. ParseZadavuSummaryPayload streams a document once through
 * SummaryHandler, which tracks its depth with a stack of frames and turns each finished media node
 * into JSON text through PreviewNode. The page writers paste those texts in unchanged, so their
 * form is settled at parse time. CanvasSummaryCache holds summaries by owner and canvas id within
 * a byte budget and hands one out only while the row it was made from is still the same.
 */
#include "workbench/canvas/library_page.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "workbench/canvas/document.h"

namespace zolvex::canvas {
namespace {

using boost::system::error_code;

// Counted in bytes. A longer key is left out rather than cut, as a shortened key would name
// something else.
constexpr size_t kMaxStorageKeyBytes = 512;
constexpr size_t kMaxPreviewURLBytes = 2048;
// Counted in runes, unlike the two limits above, because these texts are cut and a cut at a byte
// count could split a UTF-8 sequence.
constexpr size_t kMaxPreviewTextRunes = 256;
// The quotes belong to the needle, so a longer name that merely contains the word does not match.
// A hit only means that looking for keys is worthwhile, since the same text can also be a value.
constexpr std::string_view kStorageKeyNeedle = "\"storageKey\"";
constexpr std::string_view kNotObjectMessage = "zadavu payload must be a JSON object";
constexpr std::string_view kNodesNotArrayMessage = "zadavu payload nodes must be a JSON array";

bool HasStorageKeyText(std::string_view text) {
  return memmem(text.data(), text.size(), kStorageKeyNeedle.data(), kStorageKeyNeedle.size()) !=
         nullptr;
}

// Keeps keys that have a colon but do not start with "resource:". So " image:a " is recorded as
// "image:a", while "abc" and "resource:r1" are passed over. The length is checked after trimming,
// and the set drops duplicates and keeps the keys sorted.
void RecordLocalMediaKey(std::string_view raw, std::set<std::string>& keys) {
  std::string_view key = TrimSpace(raw);
  if (key.empty() || key.size() > kMaxStorageKeyBytes) return;
  if (key.find(':') == std::string_view::npos || key.starts_with("resource:")) return;
  keys.emplace(key);
}

// What one node of "nodes" holds of its preview, read member by member as
// the parser meets them. A member's slot is emptied when its key is read,
// so the last of repeated members counts, as it does in a JSON value.
struct NodeFields {
  // `present` tells an empty string from a member that is missing or holds another type. Reset
  // clears the string in place, so the reused record need not allocate anew for every node.
  struct Text {
    bool present = false;
    std::string value;
    void Reset() {
      present = false;
      value.clear();
    }
  };
  // The number is kept in the form the parser reported, so an integer is written back as an
  // integer and large unsigned values do not pass through a double.
  struct Number {
    enum class Kind { kNone, kInt, kUint, kDouble } kind = Kind::kNone;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
  };
  Text type, id, title;
  Number height, width;
  bool metadata = false;  // the last "metadata" is an object
  Text storage_key, preview_content, content;
  bool video_preview = false;  // the metadata's last "videoPreview" is an object
  Text video_content, video_key;

  // Runs when a "videoPreview" key is read, before its value is known. If a second one is null,
  // nothing of the first remains.
  void ResetVideo() {
    video_preview = false;
    video_content.Reset();
    video_key.Reset();
  }
  // Clears the nested video fields as well. For {"metadata":{"storageKey":"k"},"metadata":null}
  // the node ends up without a storage key.
  void ResetMetadata() {
    metadata = false;
    storage_key.Reset();
    preview_content.Reset();
    content.Reset();
    ResetVideo();
  }
  void Reset() {
    type.Reset();
    id.Reset();
    title.Reset();
    height = Number{};
    width = Number{};
    ResetMetadata();
  }
};

// A missing or non-numeric value has the kind kNone and writes no member at all, rather than a
// zero.
void WriteNumber(JsonWriter& w, JsonKey key, const NodeFields::Number& n) {
  switch (n.kind) {
    case NodeFields::Number::Kind::kNone:
      return;
    case NodeFields::Number::Kind::kInt:
      w.Int(key, n.i);
      return;
    case NodeFields::Number::Kind::kUint:
      w.Uint(key, n.u);
      return;
    case NodeFields::Number::Kind::kDouble:
      w.Double(key, n.d);
      return;
  }
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: there the bytes from 0x80 up are negative and would
    // pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A node's short text: its first runes, the text itself when it is short
// ASCII.
void ShortText(JsonWriter& w, JsonKey key, const NodeFields::Text& t) {
  if (!t.present) return;
  // In ASCII one byte is one rune, so the byte size settles the length without decoding. An ASCII
  // text of 300 letters takes the other branch and is cut to 256.
  if (t.value.size() <= kMaxPreviewTextRunes && IsAscii(t.value)) {
    w.Text(key, t.value);
  } else {
    w.Text(key, FirstRunes(t.value, kMaxPreviewTextRunes));
  }
}

// The preview of one node as JSON text with its members in sorted order,
// or nothing when it shows no media.
std::optional<std::string> PreviewNode(const NodeFields& node) {
  // The type is compared as stored, without trimming or case folding. A node of another type has
  // no preview but is still counted by Begin.
  if (!node.type.present || (node.type.value != "image" && node.type.value != "video")) {
    return std::nullopt;
  }
  auto short_key = [](const NodeFields::Text& t) {
    return t.present && t.value.size() <= kMaxStorageKeyBytes;
  };
  auto safe_url = [](const NodeFields::Text& t) {
    return t.present && SafeZadavuPreviewURL(t.value);
  };
  // The choices are made before anything is written, because a node with none of these media must
  // give no text at all. A key or URL that fails its test is dropped alone: a node with an
  // overlong storage key still shows through a usable content URL.
  const bool storage_key = short_key(node.storage_key);
  const bool preview_content = safe_url(node.preview_content);
  const bool content = safe_url(node.content);
  const bool video_content = safe_url(node.video_content);
  const bool video_key = short_key(node.video_key);
  const bool video = video_content || video_key;
  if (!storage_key && !preview_content && !content && !video) return std::nullopt;

  // The members are written in the order of these calls, which is sorted by name here and inside
  // "metadata". CanvasLibraryPageSortedJson pastes the text as it stands, so a new member has to
  // be put in at its sorted place.
  JsonWriter w;
  w.BeginObject();
  WriteNumber(w, "height", node.height);
  ShortText(w, "id", node.id);
  w.BeginObject("metadata");
  if (content) w.Text("content", node.content.value);
  if (preview_content) w.Text("previewContent", node.preview_content.value);
  if (storage_key) w.Text("storageKey", node.storage_key.value);
  if (video) {
    w.BeginObject("videoPreview");
    if (video_content) w.Text("content", node.video_content.value);
    if (video_key) w.Text("storageKey", node.video_key.value);
    w.EndObject();
  }
  w.EndObject();
  // The position is a constant zero; the node's own position is not read by the handler.
  w.BeginObject("position").Int("x", 0).Int("y", 0).EndObject();
  ShortText(w, "title", node.title);
  ShortText(w, "type", node.type);
  WriteNumber(w, "width", node.width);
  w.EndObject();
  return w.Done();
}

// One pass over a stored document. Of each entry of the top-level "nodes"
// that is an object only the members its preview shows are kept, in one
// reused record; nothing else is kept but the two summary strings and the
// storage keys.
struct SummaryHandler {
  // basic_parser requires these four limits of its handler. The largest size_t leaves sizes
  // unrestricted here; nesting is bounded separately through max_depth in the parse options.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  enum class Member { kOther, kTitle, kWorkspace, kNodes };
  // Which object of a node a frame is: the node itself, its "metadata",
  // the metadata's "videoPreview", or none of them.
  enum class Role : uint8_t { kOther, kNode, kMetadata, kVideo };
  // The preview member whose value is read next in a node's objects.
  enum class Slot : uint8_t {
    kNone,
    kType,
    kId,
    kTitle,
    kHeight,
    kWidth,
    kMetadata,
    kStorageKey,
    kPreviewContent,
    kContent,
    kVideoPreview,
    kVideoContent,
    kVideoKey,
  };
  // One frame stands for each open object or array, so frames.size() is the depth. It is 0 at the
  // root value, 1 at the members of the root object, and 2 at the entries of "nodes" while
  // in_nodes is set.
  struct Frame {
    bool object = false;
    bool storage_key = false;  // the member being read is "storageKey"
    Role role = Role::kOther;
    Slot slot = Slot::kNone;
  };

  // Set before parsing starts. When false, no storage keys are collected, though node previews
  // still read theirs.
  bool scan = false;
  ParsedCanvasSummary out;
  std::set<std::string> keys;
  // A view without its own storage; it is only given the message constants above, which outlive
  // the parser.
  std::string_view refusal;
  bool top_null = false;

  std::vector<Frame> frames;
  Member member = Member::kOther;
  // Needed besides the depth, because the entries of any other top-level array or object also sit
  // at depth 2.
  bool in_nodes = false;
  bool in_string = false;  // parts of a string value have been read
  NodeFields node;
  // Both gather strings that arrive in pieces: `key` a member name, `text` a value that Keeps()
  // wants.
  std::string key, text;

  // The parser expects an error code whenever a handler returns false. The syntax code merely
  // stops it; the caller looks at `refusal` first and reports that message instead.
  bool Refuse(std::string_view message, error_code& ec) {
    refusal = message;
    ec = boost::json::error::syntax;
    return false;
  }
  // Called for every value, before it is read; false refuses.
  bool Begin(bool container, bool object, bool is_null, error_code& ec) {
    // The root may be an object or null. Null is noted so that the caller can answer with an empty
    // summary, and everything else is refused.
    if (frames.empty()) {
      if (is_null) {
        top_null = true;
        return true;
      }
      return object ? true : Refuse(kNotObjectMessage, ec);
    }
    // Open has not yet pushed a frame for this value, so the "nodes" array itself is seen at depth
    // 1. Null is accepted as having no nodes; an object or a scalar refuses the whole document.
    if (frames.size() == 1 && member == Member::kNodes) {
      if (is_null) return true;
      if (!container || object) return Refuse(kNodesNotArrayMessage, ec);
      in_nodes = true;
      return true;
    }
    // Counts entries of every type, so [null, 3, {}] gives 3 although at most one of them can have
    // a preview.
    if (in_nodes && frames.size() == 2) ++out.node_count;
    return true;
  }
  // Whether the string being read is kept for the storage keys or the
  // summary.
  bool Keeps() const {
    // At the top level only the two summary strings are kept. Deeper down a "storageKey" string
    // counts wherever it occurs, not just in nodes, but strings in an array under that name do
    // not, as the innermost frame is then no object.
    if (frames.size() == 1) return member == Member::kTitle || member == Member::kWorkspace;
    return scan && frames.back().object && frames.back().storage_key;
  }
  // The node text the string being read goes to, if any.
  NodeFields::Text* NodeText() {
    // Arrays have the role kOther, so for "title":["x"] the inner string does not become the
    // title.
    if (frames.empty() || frames.back().role == Role::kOther) return nullptr;
    switch (frames.back().slot) {
      case Slot::kType:
        return &node.type;
      case Slot::kId:
        return &node.id;
      case Slot::kTitle:
        return &node.title;
      case Slot::kStorageKey:
        return &node.storage_key;
      case Slot::kPreviewContent:
        return &node.preview_content;
      case Slot::kContent:
        return &node.content;
      case Slot::kVideoContent:
        return &node.video_content;
      case Slot::kVideoKey:
        return &node.video_key;
      default:
        return nullptr;
    }
  }
  NodeFields::Number* NodeNumber() {
    if (frames.empty() || frames.back().role != Role::kNode) return nullptr;
    if (frames.back().slot == Slot::kHeight) return &node.height;
    if (frames.back().slot == Slot::kWidth) return &node.width;
    return nullptr;
  }
  void Open(bool object) {
    Role role = Role::kOther;
    if (object) {
      // The role is worked out from the enclosing frame before the new one is pushed. An object
      // under an unrelated member gets kOther, and so does everything inside it, which keeps a
      // deeper "metadata" from being taken for the node's own.
      if (in_nodes && frames.size() == 2) {
        role = Role::kNode;
        node.Reset();
      } else if (!frames.empty()) {
        const Frame& parent = frames.back();
        if (parent.role == Role::kNode && parent.slot == Slot::kMetadata) {
          role = Role::kMetadata;
          node.metadata = true;
        } else if (parent.role == Role::kMetadata && parent.slot == Slot::kVideoPreview) {
          role = Role::kVideo;
          node.video_preview = true;
        }
      }
    }
    frames.push_back(Frame{object, false, role, Slot::kNone});
  }
  void Close() {
    // The role is copied because the pop destroys the frame. The preview is built only now, since
    // members come in any order and a repeated one may still replace an earlier value.
    const Role role = frames.back().role;
    frames.pop_back();
    if (role == Role::kNode) {
      if (auto preview = PreviewNode(node)) out.preview_nodes.push_back(std::move(*preview));
    }
    // Closing a node takes the depth from 3 to 2 and leaves the flag set; closing the "nodes"
    // array takes it from 2 to 1 and clears it.
    if (in_nodes && frames.size() == 1) in_nodes = false;
  }
  // The slot a key of a node's objects names, emptied for its value.
  Slot NodeSlot(Role role, std::string_view name) {
    // Each match empties the field first and then returns its slot through the comma operator.
    // Emptying at the key rather than at the value makes "title":"a" followed by "title":5 end
    // without a title.
    switch (role) {
      case Role::kOther:
        return Slot::kNone;
      case Role::kNode:
        if (name == "type") return node.type.Reset(), Slot::kType;
        if (name == "id") return node.id.Reset(), Slot::kId;
        if (name == "title") return node.title.Reset(), Slot::kTitle;
        if (name == "height") return node.height = {}, Slot::kHeight;
        if (name == "width") return node.width = {}, Slot::kWidth;
        if (name == "metadata") return node.ResetMetadata(), Slot::kMetadata;
        return Slot::kNone;
      case Role::kMetadata:
        if (name == "storageKey") return node.storage_key.Reset(), Slot::kStorageKey;
        if (name == "previewContent") return node.preview_content.Reset(), Slot::kPreviewContent;
        if (name == "content") return node.content.Reset(), Slot::kContent;
        if (name == "videoPreview") return node.ResetVideo(), Slot::kVideoPreview;
        return Slot::kNone;
      case Role::kVideo:
        if (name == "content") return node.video_content.Reset(), Slot::kVideoContent;
        if (name == "storageKey") return node.video_key.Reset(), Slot::kVideoKey;
        return Slot::kNone;
    }
    return Slot::kNone;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) {
    // Begin has to come before Open, as it judges the value by the depth of its surroundings.
    if (!Begin(true, true, false, ec)) return false;
    Open(true);
    return true;
  }
  bool on_object_end(size_t, error_code&) {
    Close();
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (!Begin(true, false, false, ec)) return false;
    Open(false);
    return true;
  }
  bool on_array_end(size_t, error_code&) {
    Close();
    return true;
  }
  bool on_key_part(std::string_view s, size_t, error_code&) {
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, error_code&) {
    std::string_view name = s;
    // A name that arrives whole is used straight from the parser's view; only one delivered in
    // pieces is joined in the buffer.
    if (!key.empty()) {
      key.append(s);
      name = key;
    }
    Frame& frame = frames.back();
    frame.storage_key = name == "storageKey";
    frame.slot = NodeSlot(frame.role, name);
    // `member` changes only at the top level, so it keeps its value while the parser is inside
    // nested values.
    if (frames.size() == 1) {
      member = name == "nodes"                ? Member::kNodes
               : name == "zadavuTitle"        ? Member::kTitle
               : name == "workspaceProjectId" ? Member::kWorkspace
                                              : Member::kOther;
      // Of repeated members the last one counts.
      if (member == Member::kTitle) out.zadavu_title.clear();
      if (member == Member::kWorkspace) out.workspace_project_id.clear();
      // A repeated "nodes" starts the count and the previews afresh; otherwise the entries of both
      // lists would add up.
      if (member == Member::kNodes) {
        out.node_count = 0;
        out.preview_nodes.clear();
      }
    }
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view s, size_t, error_code& ec) {
    // Begin must run once per string, at its first piece. Run for each piece, it would count a
    // long string entry of "nodes" several times.
    if (!in_string && !Begin(false, false, false, ec)) return false;
    in_string = true;
    // One string can have two destinations: the storage key in a node's metadata goes to the
    // node's field and, when scanning, also to `text`.
    if (NodeFields::Text* t = NodeText()) t->value.append(s);
    if (Keeps()) text.append(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, error_code& ec) {
    if (!in_string && !Begin(false, false, false, ec)) return false;
    // The last piece ends the string, so the next one passes through Begin again. `present` is set
    // only here, once the value is complete.
    in_string = false;
    if (NodeFields::Text* t = NodeText()) {
      t->value.append(s);
      t->present = true;
    }
    if (Keeps()) {
      text.append(s);
      if (frames.size() == 1) {
        (member == Member::kTitle ? out.zadavu_title : out.workspace_project_id) =
            std::string(TrimSpace(text));
      } else {
        RecordLocalMediaKey(text, keys);
      }
    }
    // Must happen after every string, or its text would be put before the next one kept.
    text.clear();
    return true;
  }
  // The pieces can be ignored, since the parsed number is delivered by one of the three handlers
  // below.
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(int64_t v, std::string_view, error_code& ec) {
    if (!Begin(false, false, false, ec)) return false;
    if (NodeFields::Number* n = NodeNumber()) {
      n->kind = NodeFields::Number::Kind::kInt;
      n->i = v;
    }
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view, error_code& ec) {
    if (!Begin(false, false, false, ec)) return false;
    if (NodeFields::Number* n = NodeNumber()) {
      n->kind = NodeFields::Number::Kind::kUint;
      n->u = v;
    }
    return true;
  }
  bool on_double(double v, std::string_view, error_code& ec) {
    if (!Begin(false, false, false, ec)) return false;
    if (NodeFields::Number* n = NodeNumber()) {
      n->kind = NodeFields::Number::Kind::kDouble;
      n->d = v;
    }
    return true;
  }
  // Booleans and nulls carry nothing for a preview, but they still pass Begin to be counted as
  // entries or refused at the root.
  bool on_bool(bool, error_code& ec) { return Begin(false, false, false, ec); }
  bool on_null(error_code& ec) { return Begin(false, false, true, ec); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

}  // namespace

bool SafeZadavuPreviewURL(std::string_view text) {
  if (text.size() > kMaxPreviewURLBytes) return false;
  for (std::string_view prefix : {"https://", "http://", "/api/", "/resources/"}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

Result<ParsedCanvasSummary> ParseZadavuSummaryPayload(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  boost::json::basic_parser<SummaryHandler> p(options);
  SummaryHandler& h = p.handler();
  // Has to be set before write_some, because the handler consults it during the parse. Documents
  // without the name are spared the collecting of strings.
  h.scan = HasStorageKeyText(text);
  error_code ec;
  // The false says that no more text follows, so a document that breaks off is an error and not a
  // pause.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // Comes before the test of `ec`, which holds only a general syntax error after a refusal.
  if (!h.refusal.empty()) return Fail(Error::New(std::string(h.refusal)));
  // The parser stops after one complete value, so for "{} {}" it reports no error itself; the
  // unread rest shows in n.
  if (!ec && n != text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(Error::New("read zadavu payload: " + ec.message()));
  if (h.top_null) return ParsedCanvasSummary{};
  h.out.local_media_keys.assign(h.keys.begin(), h.keys.end());
  // The explicit move is needed because h.out is a member of the parser's handler, not a local
  // that would be moved on return.
  return std::move(h.out);
}

namespace {

// The canvas a key names: its owner and id.
std::string CanvasOf(const CanvasSummaryKey& key) {
  // The zero byte keeps the two parts apart: without it the pairs "ab", "c" and "a", "bc" would
  // both give "abc".
  std::string out;
  out.reserve(key.user_id.size() + 1 + key.id.size());
  out.append(key.user_id).push_back('\0');
  out.append(key.id);
  return out;
}

size_t SummaryBytes(const CanvasSummaryKey& key, const ParsedCanvasSummary& s) {
  // An estimate from text sizes and flat amounts, not a measure of allocated memory. Keep stores
  // the result in the entry, so a drop subtracts exactly what was added.
  size_t n = sizeof(ParsedCanvasSummary) + 2 * (key.user_id.size() + key.id.size()) + 256;
  n += s.workspace_project_id.size() + s.zadavu_title.size();
  for (const std::string& p : s.preview_nodes) n += sizeof(std::string) + p.size();
  for (const std::string& k : s.local_media_keys) n += sizeof(std::string) + k.size();
  return n;
}

// The revision and both times have to match as well as the canvas, so a summary of an earlier
// state of the row is not used. The two strings are compared last.
bool SameRow(const CanvasSummaryKey& a, const CanvasSummaryKey& b) {
  return a.revision == b.revision && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         a.user_id == b.user_id && a.id == b.id;
}

}  // namespace

std::shared_ptr<const ParsedCanvasSummary> CanvasSummaryCache::Find(const CanvasSummaryKey& key) {
  const std::string canvas = CanvasOf(key);
  std::lock_guard lock(mu_);
  auto it = entries_.find(canvas);
  // An entry for another state of the row counts as a miss but stays in place; the next Keep for
  // that canvas replaces it.
  if (it == entries_.end() || !SameRow(it->second.key, key)) return nullptr;
  // Splicing moves the list node to the front without copying it, and the iterator stored in the
  // entry stays valid.
  recent_.splice(recent_.begin(), recent_, it->second.recent);
  return it->second.summary;
}

void CanvasSummaryCache::Keep(const CanvasSummaryKey& key,
                              std::shared_ptr<const ParsedCanvasSummary> summary) {
  if (!summary) return;
  const size_t bytes = SummaryBytes(key, *summary);
  std::string canvas = CanvasOf(key);
  std::lock_guard lock(mu_);
  // The previous entry of the canvas goes first, even if the new summary then proves too large to
  // keep. This also stops the canvas from being listed twice in recent_.
  if (auto it = entries_.find(canvas); it != entries_.end()) DropLocked(it);
  // Without this check an oversized summary would push out every other entry and still not fit.
  if (bytes > max_bytes_) return;
  // Drops from the back, the entry unused for longest. With a budget of 100, 90 in use and 30 to
  // add, entries go until at most 70 remain.
  while (bytes_ + bytes > max_bytes_ && !recent_.empty()) {
    DropLocked(entries_.find(recent_.back()));
  }
  // The list takes its copy before the next line moves the string into the map; the other way
  // round it would store a moved-from string.
  recent_.push_front(canvas);
  Entry& e = entries_[std::move(canvas)];
  e.key = key;
  e.summary = std::move(summary);
  e.bytes = bytes;
  e.recent = recent_.begin();
  bytes_ += bytes;
}

// The caller must hold mu_. The entry is erased last, because its size and its place in recent_
// are read from it first.
void CanvasSummaryCache::DropLocked(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  recent_.erase(it->second.recent);
  entries_.erase(it);
}

size_t CanvasSummaryCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t CanvasSummaryCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

// About the bytes a page's text takes, so that it is written into one
// buffer.
size_t PageBytes(const ZadavuLibraryPage& page) {
  // Used only to reserve space, so an estimate that is too low costs a reallocation and no text.
  size_t n = 128;
  for (const ZadavuLibrarySummary& s : page.projects) {
    const ParsedCanvasSummary& d = s.shown();
    n += 384 + s.id.size() + s.project_id.size() + s.folder_id.size() + 2 * s.title.size() +
         d.workspace_project_id.size() + 2 * d.zadavu_title.size();
    for (const std::string& p : d.preview_nodes) n += p.size() + 1;
    for (const std::string& k : d.local_media_keys) n += k.size() + 8;
  }
  return n;
}

// Shared by the single card and the unsorted page, so both show a card with the same members in
// the same order.
void WriteSummary(JsonWriter& w, const ZadavuLibrarySummary& card) {
  const ParsedCanvasSummary& s = card.shown();
  w.BeginObject()
      .Text("id", card.id)
      .TextUnlessEmpty("workspaceProjectId", s.workspace_project_id)
      .TextUnlessEmpty("projectId", card.project_id)
      .TextUnlessEmpty("folderId", card.folder_id)
      .Text("title", card.title)
      .TextUnlessEmpty("zadavuTitle", s.zadavu_title)
      .Int("revision", card.revision)
      .Time("createdAt", card.created_at)
      .Time("updatedAt", card.updated_at)
      .Int("nodeCount", s.node_count)
      .BeginArray("previewNodes");
  // The previews are JSON text already; written as strings they would be quoted and escaped a
  // second time. An empty list is still written as an array, while empty media keys are left out
  // below.
  for (const std::string& node : s.preview_nodes) w.Raw(node);
  w.EndArray();
  if (!s.local_media_keys.empty()) w.Texts("localMediaKeys", s.local_media_keys);
  w.EndObject();
}

}  // namespace

std::string CanvasLibrarySummaryJson(const ZadavuLibrarySummary& s) {
  JsonWriter w;
  WriteSummary(w, s);
  return w.Done();
}

// Members are sorted by name on both levels, with the optional ones in their sorted places. It
// repeats the members of WriteSummary in another order, so a member added to one has to be added
// to the other by hand.
std::string CanvasLibraryPageSortedJson(const ZadavuLibraryPage& page) {
  std::string text;
  text.reserve(PageBytes(page));
  JsonWriter w(text);
  w.BeginObject()
      .Bool("hasMore", page.has_more)
      .Int("page", page.page)
      .Int("pageSize", page.page_size)
      .BeginArray("projects");
  for (const ZadavuLibrarySummary& card : page.projects) {
    const ParsedCanvasSummary& s = card.shown();
    w.BeginObject().Time("createdAt", card.created_at).TextUnlessEmpty("folderId", card.folder_id);
    w.Text("id", card.id);
    if (!s.local_media_keys.empty()) w.Texts("localMediaKeys", s.local_media_keys);
    w.Int("nodeCount", s.node_count).BeginArray("previewNodes");
    for (const std::string& node : s.preview_nodes) w.Raw(node);
    w.EndArray()
        .TextUnlessEmpty("projectId", card.project_id)
        .Int("revision", card.revision)
        .Text("title", card.title)
        .Time("updatedAt", card.updated_at)
        .TextUnlessEmpty("workspaceProjectId", s.workspace_project_id)
        .TextUnlessEmpty("zadavuTitle", s.zadavu_title)
        .EndObject();
  }
  w.EndArray().Int("total", page.total).EndObject();
  return text;
}

// Holds the same data as the sorted page, but with the projects first and the cards in the order
// of WriteSummary.
std::string CanvasLibraryPageJson(const ZadavuLibraryPage& page) {
  std::string text;
  text.reserve(PageBytes(page));
  JsonWriter w(text);
  w.BeginObject().BeginArray("projects");
  for (const ZadavuLibrarySummary& s : page.projects) WriteSummary(w, s);
  w.EndArray()
      .Int("page", page.page)
      .Int("pageSize", page.page_size)
      .Int("total", page.total)
      .Bool("hasMore", page.has_more)
      .EndObject();
  return text;
}

const ParsedCanvasSummary& ZadavuLibrarySummary::shown() const {
  // A card without a document shows one shared empty summary, so the writers need no null check.
  // The static outlives every caller, whereas the other reference lasts only as long as the card's
  // document.
  static const ParsedCanvasSummary kNone;
  return document ? *document : kNone;
}

}  // namespace zolvex::canvas
