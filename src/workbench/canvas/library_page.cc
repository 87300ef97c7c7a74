#include "workbench/canvas/library_page.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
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

constexpr size_t kMaxStorageKeyBytes = 512;
constexpr size_t kMaxPreviewURLBytes = 2048;
constexpr size_t kMaxPreviewTextRunes = 256;
constexpr std::string_view kStorageKeyNeedle = "\"storageKey\"";
constexpr std::string_view kNotObjectMessage = "zadavu payload must be a JSON object";
constexpr std::string_view kNodesNotArrayMessage = "zadavu payload nodes must be a JSON array";

bool HasStorageKeyText(std::string_view text) {
  return memmem(text.data(), text.size(), kStorageKeyNeedle.data(), kStorageKeyNeedle.size()) !=
         nullptr;
}

void RecordLocalMediaKey(std::string_view raw, std::set<std::string>& keys) {
  std::string_view key = TrimSpace(raw);
  if (key.empty() || key.size() > kMaxStorageKeyBytes) return;
  if (key.find(':') == std::string_view::npos || key.starts_with("resource:")) return;
  keys.emplace(key);
}

const json::string* StringAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v ? v->if_string() : nullptr;
}

void WriteNumber(JsonWriter& w, const json::value& v) {
  if (v.is_int64()) {
    w.Int(v.get_int64());
  } else if (v.is_uint64()) {
    w.Uint(v.get_uint64());
  } else {
    w.Double(v.get_double());
  }
}

// The preview of one node as JSON text with its members in sorted order,
// or nothing when it shows no media.
std::optional<std::string> PreviewNode(const json::object& node) {
  const json::string* type = StringAt(&node, "type");
  if (type == nullptr || (*type != "image" && *type != "video")) return std::nullopt;
  const json::value* meta_value = node.if_contains("metadata");
  const json::object* meta = meta_value ? meta_value->if_object() : nullptr;
  auto short_key = [](const json::string* s) { return s && s->size() <= kMaxStorageKeyBytes; };
  auto safe_url = [](const json::string* s) {
    return s && SafeZadavuPreviewURL(std::string_view(*s));
  };
  const json::string* storage_key = StringAt(meta, "storageKey");
  if (!short_key(storage_key)) storage_key = nullptr;
  const json::string* preview_content = StringAt(meta, "previewContent");
  if (!safe_url(preview_content)) preview_content = nullptr;
  const json::string* content = StringAt(meta, "content");
  if (!safe_url(content)) content = nullptr;
  const json::string* video_content = nullptr;
  const json::string* video_key = nullptr;
  if (const json::value* vp = meta ? meta->if_contains("videoPreview") : nullptr;
      vp && vp->is_object()) {
    video_content = StringAt(&vp->get_object(), "content");
    if (!safe_url(video_content)) video_content = nullptr;
    video_key = StringAt(&vp->get_object(), "storageKey");
    if (!short_key(video_key)) video_key = nullptr;
  }
  const bool video = video_content != nullptr || video_key != nullptr;
  if (!storage_key && !preview_content && !content && !video) return std::nullopt;

  auto text = [](const json::string* s) { return std::string_view(*s); };
  auto number = [&](std::string_view key) -> const json::value* {
    const json::value* v = node.if_contains(key);
    return v && v->is_number() ? v : nullptr;
  };
  auto short_text = [&](JsonWriter& w, JsonKey key, std::string_view name) {
    if (const json::string* s = StringAt(&node, name)) {
      w.Text(key, FirstRunes(std::string_view(*s), kMaxPreviewTextRunes));
    }
  };
  JsonWriter w;
  w.BeginObject();
  if (const json::value* v = number("height")) WriteNumber(w.Key("height"), *v);
  short_text(w, "id", "id");
  w.BeginObject("metadata");
  if (content) w.Text("content", text(content));
  if (preview_content) w.Text("previewContent", text(preview_content));
  if (storage_key) w.Text("storageKey", text(storage_key));
  if (video) {
    w.BeginObject("videoPreview");
    if (video_content) w.Text("content", text(video_content));
    if (video_key) w.Text("storageKey", text(video_key));
    w.EndObject();
  }
  w.EndObject();
  w.BeginObject("position").Int("x", 0).Int("y", 0).EndObject();
  short_text(w, "title", "title");
  short_text(w, "type", "type");
  if (const json::value* v = number("width")) WriteNumber(w.Key("width"), *v);
  w.EndObject();
  return w.Done();
}

// One pass over a stored document. Each entry of the top-level "nodes"
// that is an object is built into a value on its own and dropped once its
// preview is taken; nothing else is kept but the two summary strings and
// the storage keys.
struct SummaryHandler {
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  enum class Member { kOther, kTitle, kWorkspace, kNodes };
  struct Frame {
    bool object = false;
    bool storage_key = false;  // the member being read is "storageKey"
  };

  bool scan = false;
  ParsedCanvasSummary out;
  std::set<std::string> keys;
  std::string_view refusal;
  bool top_null = false;

  std::vector<Frame> frames;
  Member member = Member::kOther;
  bool in_nodes = false;
  bool building = false;
  bool in_string = false;  // parts of a string value have been read
  // Each node's value is made in one arena, emptied for the next node.
  unsigned char node_buffer[16384];
  boost::json::monotonic_resource node_memory{node_buffer, sizeof node_buffer};
  boost::json::value_stack stack;
  std::string key, text;

  bool Refuse(std::string_view message, error_code& ec) {
    refusal = message;
    ec = boost::json::error::syntax;
    return false;
  }
  // Called for every value, before it is read; false refuses.
  bool Begin(bool container, bool object, bool is_null, error_code& ec) {
    if (frames.empty()) {
      if (is_null) {
        top_null = true;
        return true;
      }
      return object ? true : Refuse(kNotObjectMessage, ec);
    }
    if (frames.size() == 1 && member == Member::kNodes) {
      if (is_null) return true;
      if (!container || object) return Refuse(kNodesNotArrayMessage, ec);
      in_nodes = true;
      return true;
    }
    if (in_nodes && frames.size() == 2 && !building) {
      ++out.node_count;
      if (object) {
        building = true;
        node_memory.release();
        stack.reset(boost::json::storage_ptr(&node_memory));
      }
    }
    return true;
  }
  // Whether the string being read is kept.
  bool Keeps() const {
    if (frames.size() == 1) return member == Member::kTitle || member == Member::kWorkspace;
    return scan && frames.back().object && frames.back().storage_key;
  }
  void Open(bool object) { frames.push_back(Frame{object, false}); }
  void Close() {
    frames.pop_back();
    if (building && frames.size() == 2) {
      json::value node = stack.release();
      building = false;
      if (auto preview = PreviewNode(node.get_object())) {
        out.preview_nodes.push_back(std::move(*preview));
      }
    }
    if (in_nodes && frames.size() == 1) in_nodes = false;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) {
    if (!Begin(true, true, false, ec)) return false;
    Open(true);
    return true;
  }
  bool on_object_end(size_t n, error_code&) {
    if (building) stack.push_object(n);
    Close();
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (!Begin(true, false, false, ec)) return false;
    Open(false);
    return true;
  }
  bool on_array_end(size_t n, error_code&) {
    if (building) stack.push_array(n);
    Close();
    return true;
  }
  bool on_key_part(std::string_view s, size_t, error_code&) {
    if (building) stack.push_chars(s);
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, error_code&) {
    if (building) stack.push_key(s);
    key.append(s);
    const std::string_view name(key);
    frames.back().storage_key = name == "storageKey";
    if (frames.size() == 1) {
      member = name == "nodes"                ? Member::kNodes
               : name == "zadavuTitle"        ? Member::kTitle
               : name == "workspaceProjectId" ? Member::kWorkspace
                                              : Member::kOther;
      // Of repeated members the last one counts.
      if (member == Member::kTitle) out.zadavu_title.clear();
      if (member == Member::kWorkspace) out.workspace_project_id.clear();
      if (member == Member::kNodes) {
        out.node_count = 0;
        out.preview_nodes.clear();
      }
    }
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view s, size_t, error_code& ec) {
    if (!in_string && !Begin(false, false, false, ec)) return false;
    in_string = true;
    if (building) stack.push_chars(s);
    if (Keeps()) text.append(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, error_code& ec) {
    if (!in_string && !Begin(false, false, false, ec)) return false;
    in_string = false;
    if (building) stack.push_string(s);
    if (Keeps()) {
      text.append(s);
      if (frames.size() == 1) {
        (member == Member::kTitle ? out.zadavu_title : out.workspace_project_id) =
            std::string(TrimSpace(text));
      } else {
        RecordLocalMediaKey(text, keys);
      }
    }
    text.clear();
    return true;
  }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(int64_t v, std::string_view, error_code& ec) {
    if (!Begin(false, false, false, ec)) return false;
    if (building) stack.push_int64(v);
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view, error_code& ec) {
    if (!Begin(false, false, false, ec)) return false;
    if (building) stack.push_uint64(v);
    return true;
  }
  bool on_double(double v, std::string_view, error_code& ec) {
    if (!Begin(false, false, false, ec)) return false;
    if (building) stack.push_double(v);
    return true;
  }
  bool on_bool(bool v, error_code& ec) {
    if (!Begin(false, false, false, ec)) return false;
    if (building) stack.push_bool(v);
    return true;
  }
  bool on_null(error_code& ec) {
    if (!Begin(false, false, true, ec)) return false;
    if (building) stack.push_null();
    return true;
  }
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
  h.scan = HasStorageKeyText(text);
  error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!h.refusal.empty()) return Fail(Error::New(std::string(h.refusal)));
  if (!ec && n != text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(Error::New("read zadavu payload: " + ec.message()));
  if (h.top_null) return ParsedCanvasSummary{};
  h.out.local_media_keys.assign(h.keys.begin(), h.keys.end());
  return std::move(h.out);
}

namespace {

void WriteSummary(JsonWriter& w, const ZadavuLibrarySummary& s) {
  w.BeginObject()
      .Text("id", s.id)
      .TextUnlessEmpty("workspaceProjectId", s.workspace_project_id)
      .TextUnlessEmpty("projectId", s.project_id)
      .TextUnlessEmpty("folderId", s.folder_id)
      .Text("title", s.title)
      .TextUnlessEmpty("zadavuTitle", s.zadavu_title)
      .Int("revision", s.revision)
      .Time("createdAt", s.created_at)
      .Time("updatedAt", s.updated_at)
      .Int("nodeCount", s.node_count)
      .BeginArray("previewNodes");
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

std::string CanvasLibraryPageSortedJson(const ZadavuLibraryPage& page) {
  JsonWriter w;
  w.BeginObject()
      .Bool("hasMore", page.has_more)
      .Int("page", page.page)
      .Int("pageSize", page.page_size)
      .BeginArray("projects");
  for (const ZadavuLibrarySummary& s : page.projects) {
    w.BeginObject().Time("createdAt", s.created_at).TextUnlessEmpty("folderId", s.folder_id);
    w.Text("id", s.id);
    if (!s.local_media_keys.empty()) w.Texts("localMediaKeys", s.local_media_keys);
    w.Int("nodeCount", s.node_count).BeginArray("previewNodes");
    for (const std::string& node : s.preview_nodes) w.Raw(node);
    w.EndArray()
        .TextUnlessEmpty("projectId", s.project_id)
        .Int("revision", s.revision)
        .Text("title", s.title)
        .Time("updatedAt", s.updated_at)
        .TextUnlessEmpty("workspaceProjectId", s.workspace_project_id)
        .TextUnlessEmpty("zadavuTitle", s.zadavu_title)
        .EndObject();
  }
  return w.EndArray().Int("total", page.total).EndObject().Done();
}

std::string CanvasLibraryPageJson(const ZadavuLibraryPage& page) {
  JsonWriter w;
  w.BeginObject().BeginArray("projects");
  for (const ZadavuLibrarySummary& s : page.projects) WriteSummary(w, s);
  return w.EndArray()
      .Int("page", page.page)
      .Int("pageSize", page.page_size)
      .Int("total", page.total)
      .Bool("hasMore", page.has_more)
      .EndObject()
      .Done();
}

}  // namespace zolvex::canvas
