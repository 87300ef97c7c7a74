/*
 * Turns a plug-in's declared operations into concrete HTTP request descriptions and reads the
 * replies back into typed results. A build call gathers request values, workflow values and
 * variables into one environment, evaluates the templates against it and checks the filled path,
 * headers and files. A parse call decodes a JSON object, takes fields from templates first and
 * from plain paths second, and settles status and media. Image event streams have their own
 * reader, which walks the body in place and sorts the images by index. The adapter holds the
 * manifest and the rule hooks; evaluation budgets and parsers are made per call.
 */
#include "providers/protocol/manifest_adapter.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "base/kernel/base64.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest_eval.h"
#include "providers/protocol/manifest_path.h"
#include "providers/protocol/manifest_request.h"
#include "providers/protocol/manifest_response.h"
#include "providers/protocol/manifest_validate.h"
#include "providers/protocol/manifest_variables.h"
#include "providers/protocol/reply.h"
#include "providers/protocol/seedance.h"
#include "providers/protocol/url_escape.h"

namespace zolvex::protocol {
namespace {

// Protocol ids for which ManifestRulesApply answers yes whatever the capability of the request.
// The match is exact, letter case included.
const char* const kSeedanceProtocols[] = {"volcengine-ark-seedance", "volcengine-ark-video",
                                          "volcengine-ark-agent-plan-video",
                                          "seedance-videos-compatible", "jq8v-seedance-video"};

bool IsSeedanceFamilyProtocol(std::string_view id) {
  for (const char* s : kSeedanceProtocols) {
    if (id == s) return true;
  }
  return false;
}

// A body built from dotted field paths before it becomes a value.
struct FieldTree {
  // Decides which of the next two fields counts: true means members, false means leaf. The root
  // must be set to true by hand, otherwise TreeValue returns its empty leaf.
  bool is_object = false;
  Value leaf;
  // An ordered map, so TreeValue meets the keys sorted, as MakeSortedObject expects them.
  std::map<std::string, FieldTree, std::less<>> members;
};

// Puts a value at a dotted path and creates the objects on the way. Dots at either end are
// dropped, so ".input.prompt." and "input.prompt" name the same place and both give {"input":
// {"prompt": value}}.
void SetTreePath(FieldTree& root, std::string_view path, Value value) {
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty() && path.back() == '.') path.remove_suffix(1);
  std::vector<std::string_view> segments = SplitText(path, ".");
  FieldTree* at = &root;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    FieldTree& next = at->members[std::string(segments[i])];
    // A plain value met on the way gives way to an object. With "a" set first and "a.b" second,
    // the value at "a" is lost and the result is {"a": {"b": value}}.
    if (!next.is_object) {
      next = FieldTree();
      next.is_object = true;
    }
    at = &next;
  }
  FieldTree& last = at->members[std::string(segments.back())];
  // Clears what stood here before, a whole subtree included, so the last write to a path wins.
  last = FieldTree();
  last.leaf = std::move(value);
}

// Recursion goes as deep as the longest dotted path has segments. An object without members
// becomes an empty object, not an absent value.
Value TreeValue(const FieldTree& t) {
  if (!t.is_object) return t.leaf;
  Value::Object members;
  members.reserve(t.members.size());
  for (const auto& [key, child] : t.members) members.push_back({key, TreeValue(child)});
  return Value::MakeSortedObject(std::move(members));
}

// Accepts the characters HTTP allows in a token, so a space, a colon or a non-ASCII byte in a
// header name is refused, as is an empty name.
bool IsHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kExtra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Builds the names a template can refer to. "request" and "taskId" are present in every
// environment made here, the task id being empty before a task exists; "vars" and "workflow" are
// left out when the caller has none.
Value RequestEnvironment(const Value& request_values, std::string_view task_id, const Value* vars,
                         const Value& workflow) {
  Value::Object env = {{"request", request_values}, {"taskId", Value::Text(std::string(task_id))}};
  if (vars != nullptr) env.push_back({"vars", *vars});
  if (!workflow.IsNothing()) env.push_back({"workflow", workflow});
  return Value::MakeObject(std::move(env));
}

zolvex::Result<Value> Evaluate(const Value& tmpl, const Value& env, EvalBudget& budget) {
  return EvaluateManifestValue(tmpl, env, budget);
}

// Evaluates the header templates into out and stops at the first failure. A value that is blank
// after trimming leaves its header out, which lets a template switch a header off.
zolvex::Status EvaluateHeaders(const std::map<std::string, Value>& headers, const Value& env,
                               EvalBudget& budget, std::map<std::string, std::string>& out) {
  for (const auto& [name, tmpl] : headers) {
    ZX_ASSIGN_OR_RETURN(Value v, Evaluate(tmpl, env, budget));
    ZX_ASSIGN_OR_RETURN(std::string form, ManifestTextForm(v, budget));
    std::string text = Trim(form);
    // The name is checked before the blank test below, so a bad name fails even when its value is
    // empty. A line break inside a value would end the header line and begin another. The length 3
    // is spelled out because the literal holds a NUL, which would otherwise cut the set short.
    if (!IsHeaderToken(name) ||
        text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail("invalid header " + QuoteText(name));
    }
    if (!text.empty()) out[name] = std::move(text);
  }
  return Ok();
}

// Fills out with the texts of each query name. A list becomes a repeated parameter: ["a", "", "b"]
// under "tag" gives tag=a and tag=b.
zolvex::Status EvaluateQuery(const std::map<std::string, Value>& query, const Value& env,
                             EvalBudget& budget,
                             std::map<std::string, std::vector<std::string>>& out) {
  for (const auto& [name, tmpl] : query) {
    ZX_ASSIGN_OR_RETURN(Value v, Evaluate(tmpl, env, budget));
    auto add = [&](const Value& item) -> zolvex::Status {
      ZX_ASSIGN_OR_RETURN(std::string form, ManifestTextForm(item, budget));
      std::string t = Trim(form);
      // out[name] is touched after the blank test, so a parameter whose items are all blank does
      // not appear with an empty list.
      if (!t.empty()) out[name].push_back(std::move(t));
      return Ok();
    };
    // Tested before the text conversion, so an absent value leaves the parameter out whatever its
    // text form would be.
    if (v.IsNothing()) continue;
    if (v.IsList()) {
      for (const Value& item : v.AsList()) ZX_RETURN_IF_ERROR(add(item));
    } else {
      ZX_RETURN_IF_ERROR(add(v));
    }
  }
  return Ok();
}

// Expands each multipart declaration into zero or more file parts, in declaration order. Errors
// are wrapped with the part's name, since several parts may use similar templates.
zolvex::Status EvaluateFiles(const std::vector<ManifestFilePart>& parts, const Value& env,
                             EvalBudget& budget, std::vector<RequestFilePart>& out) {
  for (const ManifestFilePart& part : parts) {
    std::string quoted = QuoteText(part.name);
    auto source = Evaluate(part.source, env, budget);
    if (!source) return Fail(Error::Wrap("evaluate multipart file " + quoted, source.error()));
    auto filename = Evaluate(part.filename, env, budget);
    if (!filename) {
      return Fail(Error::Wrap("evaluate multipart filename " + quoted, filename.error()));
    }
    auto mime = Evaluate(part.mime_type, env, budget);
    if (!mime) return Fail(Error::Wrap("evaluate multipart MIME type " + quoted, mime.error()));
    // The references are read member by member, texts made of lists included.
    if (auto s = ChargeManifestRepeats(*source, budget); !s) {
      return Fail(Error::Wrap("evaluate multipart file " + quoted, s.error()));
    }
    auto filename_form = ManifestTextForm(*filename, budget);
    if (!filename_form) {
      return Fail(Error::Wrap("evaluate multipart filename " + quoted, filename_form.error()));
    }
    auto mime_form = ManifestTextForm(*mime, budget);
    if (!mime_form) {
      return Fail(Error::Wrap("evaluate multipart MIME type " + quoted, mime_form.error()));
    }
    std::vector<Value> items;
    // Brings the three shapes of a source together: a list is taken item by item, a single value
    // counts as a list of one, and nothing gives no parts and no error.
    if (source->IsList()) {
      items = source->AsList();
    } else if (!source->IsNothing()) {
      items.push_back(*source);
    }
    std::string filename_text = Trim(*filename_form);
    std::string mime_text = Trim(*mime_form);
    for (size_t i = 0; i < items.size(); ++i) {
      // One item may yield several references, and each becomes a part of its own under the same
      // field name.
      for (MediaReference& ref : MediaReferencesFromManifestValue(items[i], "file", false)) {
        RequestFilePart f;
        f.name = part.name;
        // The declared filename wins, then the reference's own name, then the part name with the
        // item's position counted from 1: the second item of part "image" falls back to "image-2".
        f.filename = !filename_text.empty() ? filename_text
                     : !ref.name.empty()    ? ref.name
                                            : part.name + "-" + std::to_string(i + 1);
        f.mime_type = !mime_text.empty() ? mime_text : ref.mime_type;
        // Moved last, because the filename and MIME type above are still read from the reference.
        f.reference = std::move(ref);
        out.push_back(std::move(f));
      }
    }
  }
  return Ok();
}

// Fills the four fields that CreateResult and PollResult have in common, so ParseReply and
// ParseCreate can share it. Other fields keep their defaults.
template <class R>
R EmptyResultWith(std::string task_id, Status status, std::optional<protocol::Result> result,
                  std::string message) {
  R r;
  r.task_id = std::move(task_id);
  r.status = std::move(status);
  r.result = std::move(result);
  r.message = std::move(message);
  return r;
}

// Wraps a reply that is the media itself, not JSON, into a finished result. The declared kind
// picks the list the media goes into; the sniffed type only labels the data URL. An empty body and
// an unknown kind are failures.
zolvex::Result<CreateResult> BinaryPayloadCreateResult(std::string_view body,
                                                       const std::string& kind) {
  if (body.empty()) return Fail("binary payload response is empty");
  // Content sniffing needs no more than the first 512 bytes; substr takes the whole body when it
  // is shorter.
  std::string type = DetectContentType(body.substr(0, 512));
  // Drops parameters, so "text/plain; charset=utf-8" becomes "text/plain". Without a semicolon
  // find returns npos and substr keeps the whole text.
  type = ToLowerAscii(TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  // Sniffing calls every Ogg stream "application/ogg"; a speech reply in
  // Ogg (Opus) is audio, which the audio checks only take under "audio/".
  if (kind == kCapabilityAudio && type == "application/ogg") type = "audio/ogg";
  MediaReference ref;
  ref.mime_type = type;
  // Data URLs carry padded base64; their readers refuse a short last group.
  std::string payload = Base64Encode(body);
  // Fills the last group up to four characters. One input byte encodes to 2 characters, so (4 - 2)
  // % 4 adds two "="; a length of 8 gives (4 - 0) % 4, which is 0. The outer modulo keeps a full
  // group from gaining four more.
  payload.append((4 - payload.size() % 4) % 4, '=');
  ref.data_url = "data:" + type + ";base64," + payload;
  protocol::Result result;
  if (kind == kCapabilityImage) {
    result.images.push_back(std::move(ref));
  } else if (kind == kCapabilityVideo) {
    result.videos.push_back(std::move(ref));
  } else if (kind == kCapabilityAudio) {
    result.audios.push_back(std::move(ref));
  } else {
    return Fail("binary payload response requires resultKind image, video or audio, got " +
                QuoteText(kind));
  }
  CreateResult out;
  out.status = kStatusSucceeded;
  out.result = std::move(result);
  return out;
}

// Recognises an event stream by its opening text, for replies whose content type does not say so.
// ParseCreateResponse relies on it only when the manifest declares a stream.
bool LooksLikeEvents(std::string_view body) {
  std::string_view t = TrimSpace(body);
  return t.starts_with("data:") || t.starts_with("event:");
}

// 64 MiB, or 67108864 bytes. The failure text in ParseEventStream spells the number out, so the
// two have to change together.
constexpr size_t kMaxEventLine = 64 * 1048576;

// The text at a plain path of a parsed event, read the way the reply path
// readers read it (object keys exactly, list positions in decimal).
std::string_view EventPathText(const json::value& root, std::string_view path) {
  // A blank path reads as empty text and does not stand for the event itself.
  if (TrimSpace(path).empty()) return {};
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty() && path.back() == '.') path.remove_suffix(1);
  const json::value* at = &root;
  for (std::string_view seg : SplitText(path, ".")) {
    if (const json::object* o = at->if_object()) {
      auto it = o->find(seg);
      if (it == o->end()) return {};
      at = &it->value();
      continue;
    }
    const json::array* a = at->if_array();
    if (a == nullptr) return {};
    std::string_view digits = seg;
    bool negative = false;
    // from_chars takes no plus sign, and no minus for an unsigned target, so the sign is removed
    // by hand. "+1" means position 1 and "-0" position 0, while "-1" finds nothing.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    uint64_t index = 0;
    // The end pointer is compared as well, so "1x" is refused instead of being read as position 1.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
        (negative && index != 0) || index >= a->size()) {
      return {};
    }
    at = &(*a)[index];
  }
  // A number or other non-text value at the path reads as empty.
  if (!at->is_string()) return {};
  // The result points into the parsed document, so it has to be copied before the parser takes the
  // next event.
  return TrimSpace(std::string_view(at->get_string()));
}

// The members of "response" a template can read: every path it names is
// static text ("${path}" or a "$ref" operand), so a template that never
// names the whole "response" reads only the members its paths begin with.
// Nothing when it may read the whole event.
std::optional<std::set<std::string, std::less<>>> ResponseMembersRead(const Value& tmpl) {
  std::set<std::string, std::less<>> keys;
  // Records what one path needs and returns false when the path may reach the whole event.
  // "response.usage.total" records "usage", "taskId" records nothing, and both "response" and a
  // blank path return false.
  auto note = [&](std::string_view path) -> bool {
    path = TrimSpace(path);
    while (!path.empty() && path.front() == '.') path.remove_prefix(1);
    while (!path.empty() && path.back() == '.') path.remove_suffix(1);
    if (path.empty()) return false;
    std::string_view first = path.substr(0, path.find('.'));
    if (first != "response") return true;
    if (first.size() == path.size()) return false;
    std::string_view rest = path.substr(first.size() + 1);
    keys.emplace(rest.substr(0, rest.find('.')));
    return true;
  };
  // Walks the template with an explicit stack, so depth costs no call stack. Visiting order does
  // not matter, because the result is a set.
  std::vector<const Value*> pending{&tmpl};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->IsText()) {
      std::string_view t = TrimSpace(v->AsText());
      // Only a text that is one placeholder from end to end counts as a path. For "${a.b}" the
      // size is 6, and substr(2, 3) leaves "a.b".
      if (t.size() >= 2 && t.starts_with("${") && t.ends_with("}") &&
          !note(t.substr(2, t.size() - 3))) {
        return std::nullopt;
      }
    } else if (v->IsList()) {
      for (const Value& x : v->AsList()) pending.push_back(&x);
    } else if (v->IsObject()) {
      for (const Value::Member& m : v->AsObject()) {
        // The operand is also pushed below like other members, so operands that are objects or
        // lists are searched too.
        if (m.key == "$ref" && m.value.IsText() && !note(m.value.AsText())) return std::nullopt;
        pending.push_back(&m.value);
      }
    }
  }
  return keys;
}

// The event with only the given members, for templates that read no others.
zolvex::Result<Value> EventMembers(const json::value& event,
                                   const std::set<std::string, std::less<>>& keys) {
  // The event must be an object, which EventParser::Parse has checked. Keys the event lacks are
  // skipped, and since the set is sorted the members come out in the order MakeSortedObject
  // expects.
  Value::Object members;
  const json::object& o = event.get_object();
  for (const std::string& key : keys) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    ZX_ASSIGN_OR_RETURN(Value v, ValueFromJson(it->value()));
    members.push_back({key, std::move(v)});
  }
  return Value::MakeSortedObject(std::move(members));
}

// Parses the data of one event with a parser and arena kept for the whole
// stream, so the many small progress events cost no allocations. Anything
// that is not a JSON object goes through DecodeObject, which gives the
// reply readers' own results and failure texts.
class EventParser {
 public:
  EventParser() : parser_(json::storage_ptr(), Options()) {}

  // The event's object, or nullptr when DecodeObject has to decide.
  const json::value* Parse(std::string_view data) {
    // Drops the previous document, so a pointer returned by an earlier call must not be used after
    // this one.
    value_ = nullptr;
    // A fresh arena begins again at the front of buffer_, which is how the same memory serves one
    // event after another. An event that needs more makes the arena take further blocks from its
    // upstream resource.
    arena_.emplace(buffer_.data(), buffer_.size());
    parser_.reset(json::storage_ptr(&*arena_));
    boost::system::error_code ec;
    // write wants one complete document: text that is cut off and extra text after the closing
    // brace both come back as an error, and the caller then turns to DecodeObject.
    parser_.write(data.data(), data.size(), ec);
    if (ec) return nullptr;
    value_ = parser_.release();
    if (!value_.is_object()) return nullptr;
    return &value_;
  }

 private:
  // Replaces the library's default nesting limit of 32. A document nested deeper than
  // kJsonMaxDepth makes write report an error.
  static json::parse_options Options() {
    json::parse_options o;
    o.max_depth = kJsonMaxDepth;
    return o;
  }
  // Declared first on purpose. Members are destroyed in reverse order, so the parser goes before
  // the arena it allocates from, and the arena before this buffer.
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(size_t{64} << 10);
  std::optional<json::monotonic_resource> arena_;
  json::parser parser_;
  json::value value_;
};

// Turns objects keyed "0".."n-1" into lists. Each distinct list or object is
// normalised once, so what is shared in the value stays shared in the
// result. Values are never built deeper than kMaxValueDepth, so this may
// recurse.
class Normalizer {
 public:
  // Returns plain values as they are and looks lists and objects up by address. The value handed
  // to the outermost call keeps its parts alive for the whole run, so an address cannot come to
  // mean another list or object.
  Value Run(const Value& v) {
    if (!v.IsList() && !v.IsObject()) return v;
    const void* id = v.IsList() ? static_cast<const void*>(&v.AsList())
                                : static_cast<const void*>(&v.AsObject());
    if (auto it = done_.find(id); it != done_.end()) return it->second;
    Value out = Build(v);
    // Stored after Build has returned. Build calls Run for the children, which adds entries to the
    // same table, so no iterator into it is held across that call.
    done_.emplace(id, out);
    return out;
  }

 private:
  Value Build(const Value& v) {
    if (v.IsList()) {
      Value::List items;
      items.reserve(v.AsList().size());
      for (const Value& item : v.AsList()) items.push_back(Run(item));
      return Value::MakeList(std::move(items));
    }
    const Value::Object& members = v.AsObject();
    // Without this the test below would pass with no key looked up, and an empty object would turn
    // into an empty list.
    if (members.empty()) return v;
    // Members are sorted by key text, so "10" comes before "2": look each
    // position up instead of walking in order.
    bool indexed = true;
    // Keys are distinct, so n members that include "0" to "n-1" can hold no other key. {"0": a,
    // "1": b} becomes [a, b]; {"0": a, "2": b} has two members but no "1" and stays an object.
    for (size_t i = 0; i < members.size() && indexed; ++i) {
      indexed = v.Find(std::to_string(i)) != nullptr;
    }
    if (indexed) {
      Value::List items;
      items.reserve(members.size());
      for (size_t i = 0; i < members.size(); ++i) {
        items.push_back(Run(*v.Find(std::to_string(i))));
      }
      return Value::MakeList(std::move(items));
    }
    Value::Object out;
    out.reserve(members.size());
    for (const Value::Member& m : members) out.push_back({m.key, Run(m.value)});
    // Keys are unchanged and keep their order, so the sorted form still holds.
    return Value::MakeSortedObject(std::move(out));
  }

  std::unordered_map<const void*, Value> done_;
};

// Where the query of a request path text begins: its first "?" or "#"
// outside a placeholder.
size_t QueryStart(std::string_view text) {
  // Returns an offset into text, or its size when there is no query. For "/tasks/{{taskId}}?x=1"
  // the placeholder is skipped and the result is 17, the position of the "?".
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 2, "{{") == 0) {
      size_t close = text.find("}}", at + 2);
      // A placeholder that is not closed ends the skipping; from there the rest is searched as
      // ordinary text.
      if (close == std::string_view::npos) break;
      at = close + 2;
      continue;
    }
    if (text[at] == '?' || text[at] == '#') return at;
    ++at;
  }
  size_t q = text.find_first_of("?#", at);
  return q == std::string_view::npos ? text.size() : q;
}

// A path text that is one placeholder and nothing else names a whole path.
bool IsWholePlaceholder(std::string_view text) {
  text = TrimSpace(text);
  // The length test keeps the opening and closing braces from overlapping and makes the size() - 2
  // below meaningful.
  if (!text.starts_with("{{") || text.size() < 4) return false;
  size_t close = text.find("}}", 2);
  // The first closing pair must also be the end of the text. In "{{a}}/{{b}}" it stands at 3 and
  // not at 9, so the text is an ordinary path with two placeholders.
  if (close != text.size() - 2) return false;
  std::string_view name = TrimSpace(text.substr(2, close - 2));
  // These two are kept out so that a path made of a task id or model alone is still escaped as a
  // segment.
  return name != "taskId" && name != "model";
}

// Fills the placeholders of a request path from the request's environment
// (which holds the task id) and the raw model id as "model". Each
// value is escaped as one path segment, or as one query component after the
// query begins, so no value can add segments, a query or a fragment. A path
// that is one placeholder (other than those two) is a whole path the
// manifest asks for and is inserted as it is; the checks of the result still
// apply to it.
zolvex::Result<std::string> FillRequestPath(std::string_view text, std::string_view model,
                                            const Value& env, EvalBudget& budget) {
  // Works on a copy of the members, so "model" is known to path texts alone and not to the body,
  // header or query templates.
  Value::Object members = env.AsObject();
  members.push_back({"model", Value::Text(std::string(model))});
  Value path_env = Value::MakeObject(std::move(members));
  if (IsWholePlaceholder(text)) return InterpolateManifestString(text, path_env, budget);
  // Measured on the text before filling, so a "?" inside an inserted value cannot move the border
  // between path and query escaping.
  const size_t query = QueryStart(text);
  return InterpolateManifestString(
      text, path_env, budget, [query](std::string_view inserted, size_t at) {
        return at < query ? PathSegmentEscape(inserted) : QueryEscape(inserted);
      });
}

}  // namespace

// BuildManifestOperation over request values the caller has made already.
zolvex::Result<RequestSpec> BuildOperationOver(const ManifestOperation& op,
                                               const ManifestAuth& auth, std::string_view task_id,
                                               const Value* vars, const Value& workflow,
                                               const GenerationRequest& request,
                                               const Value& request_values);

// The rule set is built on the first call and shared afterwards; initialisation of a local static
// is thread-safe. The hooks capture nothing, so sharing them carries no state from one request to
// another.
const ManifestRules& DefaultManifestRules() {
  static const ManifestRules rules = [] {
    ManifestRules r;
    r.task_options = [](std::string_view protocol_id, GenerationRequest request) {
      return ApplyManifestTaskOptions(protocol_id, std::move(request));
    };
    r.body_fields = [](std::string_view protocol_id, RequestSpec& spec,
                       const GenerationRequest& request) {
      ApplyManifestBodyFields(protocol_id, spec, request);
    };
    // The hook works on JSON, so the reply is converted first. A reply that is not an object
    // leaves the videos as they are.
    r.last_frame = [](std::vector<MediaReference>& videos, const Value& reply) {
      json::value v = ValueToJson(reply);
      if (const json::object* o = v.if_object()) AttachLastFrameMetadata(videos, *o);
    };
    return r;
  }();
  return rules;
}

// Tells whether a request needs the rule hooks. Video requests and the listed protocols do; an
// image request does only when it asks for a sequence of more than one image; other capabilities
// do not.
bool ManifestRulesApply(std::string_view protocol_id, const GenerationRequest& request) {
  if (IsSeedanceFamilyProtocol(protocol_id) || request.capability == kCapabilityVideo) return true;
  if (request.capability != kCapabilityImage) return false;
  auto it = request.extra.find("sequential_image_generation_max");
  if (it == request.extra.end()) return false;
  const json::value& v = it->value();
  // Counts integers above 1. A value of 1, the text "4" and the floating-point number 4.0 all
  // answer no.
  return (v.is_int64() && v.get_int64() > 1) || (v.is_uint64() && v.get_uint64() > 1);
}

// Uses a new Normalizer each time, because its table is keyed by addresses that mean something
// only while this value lives.
Value NormalizeManifestValue(const Value& v) { return Normalizer().Run(v); }

// Entry for callers that hold just the request. BuildCreate and BuildOperation need the request
// values earlier, for the variables, and go to BuildOperationOver directly so these are not made
// twice.
zolvex::Result<RequestSpec> BuildManifestOperation(const ManifestOperation& op,
                                                   const ManifestAuth& auth,
                                                   std::string_view task_id, const Value* vars,
                                                   const Value& workflow,
                                                   const GenerationRequest& request) {
  return BuildOperationOver(op, auth, task_id, vars, workflow, request,
                            ManifestRequestValues(request));
}

zolvex::Result<RequestSpec> BuildOperationOver(const ManifestOperation& op,
                                               const ManifestAuth& auth, std::string_view task_id,
                                               const Value* vars, const Value& workflow,
                                               const GenerationRequest& request,
                                               const Value& request_values) {
  // One budget covers body, path, headers, query, files and content type together, so many cheap
  // templates add up to the same limit as one costly template.
  EvalBudget budget;
  Value env = RequestEnvironment(request_values, task_id, vars, workflow);
  RequestSpec spec;

  // A body template takes precedence; the field map is read only when there is none. With neither,
  // the body of the spec keeps its default.
  if (!op.body.IsNothing()) {
    auto body = Evaluate(op.body, env, budget);
    if (!body) return Fail(Error::Wrap("evaluate request body", body.error()));
    if (auto s = ChargeManifestRepeats(*body, budget); !s) {
      return Fail(Error::Wrap("evaluate request body", s.error()));
    }
    spec.body = NormalizeManifestValue(*body);
  } else if (!op.fields.empty()) {
    FieldTree root;
    root.is_object = true;
    for (const auto& [path, expression] : op.fields) {
      std::string expr = expression.IsText() ? expression.AsText() : ManifestString(expression);
      Value v = ManifestExpressionValue(expr, task_id, request, &request_values);
      // An expression without a value leaves its path out of the body instead of sending null.
      // When no expression has a value, the body is an empty object.
      if (v.IsNothing()) continue;
      SetTreePath(root, path, std::move(v));
    }
    // Numbered segments turn into lists here: "content.0.text" and "content.1.text" first give an
    // object with keys "0" and "1", which normalising makes into a list of two objects.
    spec.body = NormalizeManifestValue(TreeValue(root));
  }

  // The fixed path stands unless a path template exists. Both go through FillRequestPath, so
  // placeholders in the text a template produces are filled as well.
  std::string path_text = op.path;
  if (!op.path_template.IsNothing()) {
    auto p = Evaluate(op.path_template, env, budget);
    if (!p) return Fail(Error::Wrap("evaluate request path", p.error()));
    auto text = ManifestTextForm(*p, budget);
    if (!text) return Fail(Error::Wrap("evaluate request path", text.error()));
    path_text = std::move(*text);
  }
  auto filled = FillRequestPath(path_text, ManifestRawModelID(request), env, budget);
  if (!filled) return Fail(Error::Wrap("evaluate request path", filled.error()));
  std::string path = std::move(*filled);
  // The checks look at the filled path, so they cover inserted values too. This view points into
  // path, which therefore must not be moved before the checks are done. A backslash after the
  // first "?" or "#" is allowed.
  std::string_view trimmed = TrimSpace(path);
  // A backslash is a separator to some servers.
  if (!IsRelativePath(path) || HasDotSegment(trimmed) ||
      trimmed.substr(0, trimmed.find_first_of("?#")).find('\\') != std::string_view::npos) {
    return Fail("evaluated request path must be relative: " + QuoteText(path));
  }

  if (auto s = EvaluateHeaders(op.headers, env, budget, spec.headers); !s) {
    return Fail(Error::Wrap("evaluate request headers", s.error()));
  }
  if (auto s = EvaluateQuery(op.query, env, budget, spec.query); !s) {
    return Fail(Error::Wrap("evaluate request query", s.error()));
  }
  ZX_RETURN_IF_ERROR(EvaluateFiles(op.files, env, budget, spec.files));

  std::string ct = op.content_type;
  if (!op.content_type_template.IsNothing()) {
    auto c = Evaluate(op.content_type_template, env, budget);
    if (!c) return Fail(Error::Wrap("evaluate request content type", c.error()));
    auto text = ManifestTextForm(*c, budget);
    if (!text) return Fail(Error::Wrap("evaluate request content type", text.error()));
    ct = std::move(*text);
  }
  // A blank content type, whether fixed or evaluated, means JSON. A text that is not blank is
  // passed on untrimmed.
  spec.content_type = TrimSpace(ct).empty() ? std::string("application/json") : ct;

  spec.default_path_prefix = op.default_path_prefix;
  spec.origin_path = op.origin_path;
  spec.method = ToUpperAscii(op.method);
  spec.path = std::move(path);
  spec.auth = auth;
  return spec;
}

// The rules may hold empty functions. The methods that need a hook test it first and fail with
// kErrManifestRulesUnavailable, so a manifest that needs no rules works without them.
ManifestAdapter::ManifestAdapter(Manifest manifest, ManifestRules rules)
    : manifest_(std::move(manifest)), rules_(std::move(rules)) {}

// Both halves are needed: the operation to build the request and the mapping to read its reply.
bool ManifestAdapter::AgentAvailable() const {
  return manifest_.agent.has_value() && manifest_.agent_response.has_value();
}

// Runs in a fixed order: task options, variables, validations, request, body fields. Each step
// reads what the one before it produced, so the validations and templates see the request as the
// options left it.
zolvex::Result<RequestSpec> ManifestAdapter::BuildCreate(const Context&,
                                                         const RequestContext& ctx) const {
  const std::string& id = manifest_.metadata.id;
  GenerationRequest request = ctx.request;
  bool rules_apply = ManifestRulesApply(id, request);
  if (rules_apply) {
    // Both hooks are tested before the first is used, so a missing body hook is reported before
    // work is done on the request.
    if (!rules_.task_options || !rules_.body_fields) return Fail(kErrManifestRulesUnavailable);
    request = rules_.task_options(id, std::move(request));
  }
  if (manifest_.contributes.providers.empty()) {
    return Fail("plugin " + id + " does not provide a provider");
  }
  Value workflow = ManifestWorkflowValues(manifest_, request);
  EvalBudget budget;
  Value request_values = ManifestRequestValues(request);
  // Variables come before validations, because an assertion may refer to them. The two share this
  // budget, while the request templates start with a new one.
  ZX_ASSIGN_OR_RETURN(
      Value vars, ManifestRequestVariables(manifest_.variables, workflow, request_values, budget));
  ZX_RETURN_IF_ERROR(ValidateManifestRequest(manifest_.validations, &vars, workflow, request,
                                             request_values, budget));
  // The task id is empty, since the task does not exist until this request is answered.
  ZX_ASSIGN_OR_RETURN(RequestSpec spec,
                      BuildOperationOver(manifest_.create, manifest_.auth, "", &vars, workflow,
                                         request, request_values));
  // Asked again because task_options may have changed the request. The hook runs if the request
  // qualified before or after that change; the second case is why the hook is tested once more.
  if (rules_apply || ManifestRulesApply(id, request)) {
    if (!rules_.body_fields) return Fail(kErrManifestRulesUnavailable);
    rules_.body_fields(id, spec, request);
  }
  return spec;
}

// Shared by poll, cancel, result and agent requests. Variables are worked out anew from the given
// request, but validations and the rule hooks are not run; those belong to BuildCreate.
zolvex::Result<RequestSpec> ManifestAdapter::BuildOperation(
    const ManifestOperation& op, std::string_view task_id, const GenerationRequest& request) const {
  Value workflow = ManifestWorkflowValues(manifest_, request);
  Value request_values = ManifestRequestValues(request);
  EvalBudget budget;
  ZX_ASSIGN_OR_RETURN(
      Value vars, ManifestRequestVariables(manifest_.variables, workflow, request_values, budget));
  return BuildOperationOver(op, manifest_.auth, task_id, &vars, workflow, request, request_values);
}

zolvex::Result<RequestSpec> ManifestAdapter::BuildPoll(const Context&,
                                                       const PollContext& poll) const {
  if (!manifest_.poll) return Fail("protocol " + manifest_.metadata.id + " has no poll operation");
  GenerationRequest request = poll.request;
  // The model of the poll context replaces the one in the stored request, so templates and the
  // "model" placeholder see the value the caller polls with. Cancel and result requests do the
  // same.
  request.model = poll.model;
  return BuildOperation(*manifest_.poll, poll.task_id, request);
}

// A manifest without a cancel operation is reported as a failure to the caller; no request is made
// up in its place.
zolvex::Result<RequestSpec> ManifestAdapter::BuildCancel(const Context&,
                                                         const PollContext& poll) const {
  if (!manifest_.cancel) {
    return Fail("protocol " + manifest_.metadata.id + " does not support cancellation");
  }
  GenerationRequest request = poll.request;
  request.model = poll.model;
  return BuildOperation(*manifest_.cancel, poll.task_id, request);
}

// Builds the separate request that fetches a finished task's output, for providers that declare
// one. It takes the task id and model from the poll context, as BuildPoll does.
zolvex::Result<RequestSpec> ManifestAdapter::BuildResult(const Context&,
                                                         const PollContext& poll) const {
  if (!manifest_.result_operation) {
    return Fail("protocol " + manifest_.metadata.id + " has no result operation");
  }
  GenerationRequest request = poll.request;
  request.model = poll.model;
  return BuildOperation(*manifest_.result_operation, poll.task_id, request);
}

// An agent call has no generation request of its own, so one is made up that holds just the model
// and the agent's request, the latter under "agent" in extra. The task id is empty.
zolvex::Result<RequestSpec> ManifestAdapter::BuildAgent(const Context&,
                                                        const AgentRequestContext& ctx) const {
  if (!manifest_.agent)
    return Fail("protocol " + manifest_.metadata.id + " has no agent operation");
  GenerationRequest request;
  request.model = ctx.model;
  request.extra["agent"] = ctx.request;
  return BuildOperation(*manifest_.agent, "", request);
}

// Common reader for create and poll replies. For the id, status, message, text and reasoning the
// template is tried first, and the path list is used when that gives empty text.
zolvex::Result<PollResult> ManifestAdapter::ParseReply(const Value& reply, std::string_view task_id,
                                                       const GenerationRequest& request) const {
  const ManifestResponse& r = manifest_.response;
  Value env = Value::MakeObject({{"response", reply},
                                 {"taskId", Value::Text(std::string(task_id))},
                                 {"request", ManifestRequestValues(request)}});
  std::string id = ManifestResponseString(r.task_id, env);
  if (id.empty()) id = FirstPathValue(reply, r.task_id_paths);
  // The last resort is the id the caller already knows, so a poll reply that does not repeat it
  // still names its task.
  if (id.empty()) id = std::string(task_id);
  std::string status_word = ManifestResponseString(r.status, env);
  if (status_word.empty()) status_word = FirstPathValue(reply, r.status_paths);
  Status status = NormalizeStatus(status_word);
  std::string message = ManifestResponseString(r.message, env);
  if (message.empty()) message = FirstPathValue(reply, r.message_paths);
  // A detected error outranks the status word, so a reply that says it succeeded but carries an
  // error is reported as failed. An empty status counts as pending and may still be raised below.
  if (ManifestError(reply, r.error_paths, r.success_codes)) {
    status = kStatusFailed;
  } else if (status.empty()) {
    status = kStatusPending;
  }
  protocol::Result result;
  result.text = ManifestResponseString(r.text, env);
  if (result.text.empty()) result.text = FirstPathValue(reply, r.text_paths);
  result.reasoning = ManifestResponseString(r.reasoning, env);
  if (result.reasoning.empty()) result.reasoning = FirstPathValue(reply, r.reasoning_paths);
  result.images = ManifestResponseMedia(r.images, env, kCapabilityImage, r.result_ephemeral);
  result.videos = ManifestResponseMedia(r.videos, env, kCapabilityVideo, r.result_ephemeral);
  result.audios = ManifestResponseMedia(r.audios, env, kCapabilityAudio, r.result_ephemeral);
  // An extra reading for this one plug-in id, used when the template found no videos. It looks
  // through the "data" list and takes the first non-blank text among the three keys of each entry.
  if (manifest_.metadata.id == "newapi-channel-1" && result.videos.empty()) {
    if (const Value* data = reply.Find("data"); data && data->IsList()) {
      for (const Value& item : data->AsList()) {
        if (!item.IsObject()) continue;
        for (const char* key : {"url", "video_url", "videoUrl"}) {
          const Value* u = item.Find(key);
          if (u == nullptr || !u->IsText() || TrimSpace(u->AsText()).empty()) continue;
          MediaReference ref;
          ref.url = Trim(u->AsText());
          ref.kind = kCapabilityVideo;
          ref.ephemeral = r.result_ephemeral;
          result.videos.push_back(std::move(ref));
          // One reference per entry: an entry with both "url" and "video_url" gives only its
          // "url".
          break;
        }
      }
    }
  }
  // Usage is a side product, so a failed evaluation, a value that is not an object or an exhausted
  // budget leaves it out without failing the reply.
  if (!r.usage.IsNothing()) {
    EvalBudget budget;
    auto usage = EvaluateManifestValue(r.usage, env, budget);
    if (usage && usage->IsObject() && ChargeManifestRepeats(*usage, budget)) {
      result.usage = ValueToJson(*usage).as_object();
    }
  }
  // Results of the URL paths come before those of the general paths, and both are appended after
  // the media the templates found.
  std::vector<std::string> result_paths = r.result_url_paths;
  result_paths.insert(result_paths.end(), r.result_paths.begin(), r.result_paths.end());
  for (const std::string& path : result_paths) {
    for (std::string& url : MediaPathValues(reply, path)) {
      MediaReference ref;
      ref.url = std::move(url);
      ref.kind = r.result_kind;
      ref.ephemeral = r.result_ephemeral;
      if (r.result_kind == kCapabilityAudio) {
        result.audios.push_back(std::move(ref));
      } else if (r.result_kind == kCapabilityImage) {
        result.images.push_back(std::move(ref));
      } else {
        // Also takes a result kind that is empty or unknown, so a manifest that names no kind gets
        // videos.
        result.videos.push_back(std::move(ref));
      }
    }
  }
  // Must follow the collection above, so that the hook sees videos from both templates and paths.
  // Replies without videos do not need the hook.
  if (!result.videos.empty()) {
    if (!rules_.last_frame) return Fail(kErrManifestRulesUnavailable);
    rules_.last_frame(result.videos, reply);
  }
  bool media = !result.images.empty() || !result.videos.empty() || !result.audios.empty();
  // A provider that answers at once may send no status: a reply with just an image starts as
  // pending and ends as succeeded. Reasoning alone does not count as a finished answer.
  if (status == kStatusPending && (!result.text.empty() || media)) status = kStatusSucceeded;
  std::optional<protocol::Result> out;
  // The result stays absent when there is no text, reasoning or media; usage by itself does not
  // create one. media was computed beforehand because result is moved here.
  if (!result.text.empty() || !result.reasoning.empty() || media) out = std::move(result);
  return EmptyResultWith<PollResult>(std::move(id), std::move(status), std::move(out),
                                     std::move(message));
}

// A binary reply is taken as it is and skips JSON decoding. Otherwise the reply is read as a poll
// reply would be, with an empty task id and a default request, as neither is passed in; response
// templates that refer to "request" see that default.
zolvex::Result<CreateResult> ManifestAdapter::ParseCreate(const Context&,
                                                          std::string_view body) const {
  const ManifestResponse& r = manifest_.response;
  if (r.binary_payload) return BinaryPayloadCreateResult(body, r.result_kind);
  ZX_ASSIGN_OR_RETURN(auto object, DecodeObject(body));
  ZX_ASSIGN_OR_RETURN(Value reply, ReplyValue(object));
  ZX_ASSIGN_OR_RETURN(PollResult parsed, ParseReply(reply, "", GenerationRequest{}));
  if (r.detect_image_mime && parsed.result) {
    ZX_RETURN_IF_ERROR(DetectInlineImageMIME(&*parsed.result));
  }
  return EmptyResultWith<CreateResult>(std::move(parsed.task_id), std::move(parsed.status),
                                       std::move(parsed.result), std::move(parsed.message));
}

// Passes on the known task id as a fallback and the original request, so response templates can
// refer to what was asked for.
zolvex::Result<PollResult> ManifestAdapter::ParsePoll(const Context&, const PollContext& poll,
                                                      std::string_view body) const {
  ZX_ASSIGN_OR_RETURN(auto object, DecodeObject(body));
  ZX_ASSIGN_OR_RETURN(Value reply, ReplyValue(object));
  return ParseReply(reply, poll.task_id, poll.request);
}

// Reads text, reasoning and tool calls from an agent's reply. A missing tool call path, or a value
// there that is not a list, means an answer without calls and not a failure.
zolvex::Result<AgentResult> ManifestAdapter::ParseAgent(const Context&,
                                                        std::string_view body) const {
  if (!manifest_.agent_response) {
    return Fail("protocol " + manifest_.metadata.id + " has no agent response mapping");
  }
  const ManifestAgentResponse& m = *manifest_.agent_response;
  ZX_ASSIGN_OR_RETURN(auto object, DecodeObject(body));
  ZX_ASSIGN_OR_RETURN(Value reply, ReplyValue(object));
  AgentResult out;
  out.text = FirstPathValue(reply, m.text_paths);
  out.reasoning = FirstPathValue(reply, m.reasoning_paths);
  if (m.tool_calls_path.empty()) return out;
  Value calls = ManifestPathValue(reply, m.tool_calls_path);
  if (!calls.IsList()) return out;
  const Value::List& items = calls.AsList();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    if (!item.IsObject()) continue;
    AgentToolCall call;
    call.name = FirstPathValue(item, m.tool_call_name_paths);
    // A call without a name cannot be carried out, so it is skipped. The id made up below still
    // uses the position in the reply's list, counting skipped entries.
    if (call.name.empty()) continue;
    call.id = FirstPathValue(item, m.tool_call_id_paths);
    call.thought_signature = FirstPathValue(item, m.tool_call_thought_signature_paths);
    call.arguments = FirstPathJSONValue(item, m.tool_call_arguments_paths);
    if (call.id.empty()) call.id = SyntheticAgentToolCallID(body, i);
    out.tool_calls.push_back(std::move(call));
  }
  return out;
}

// Chooses between the JSON and the event stream reader. "Text/Event-Stream; charset=utf-8" counts
// as a stream once the parameters are cut off and the letters lowered. With a declared stream the
// opening of the body is enough, whatever the content type says.
zolvex::Result<CreateResult> ManifestAdapter::ParseCreateResponse(
    const Context& ctx, std::string_view body, std::string_view content_type) const {
  const bool declared = manifest_.response.stream.has_value();
  std::string_view media = TrimSpace(content_type.substr(0, content_type.find(';')));
  bool events = ToLowerAscii(media) == "text/event-stream" || (declared && LooksLikeEvents(body));
  if (!events) return ParseCreate(ctx, body);
  // Without a declared mapping the events cannot be read, and passing the body to ParseCreate
  // would only end in a JSON error that hides the reason.
  if (!declared) return Fail("plugin does not declare an image event stream");
  return ParseEventStream(body);
}

// Needs a declared stream, which ParseCreateResponse has checked. Problems in single events are
// remembered and reading goes on; they turn into a failure only when no image was collected.
zolvex::Result<CreateResult> ManifestAdapter::ParseEventStream(std::string_view body) const {
  const ManifestImageStream& stream = *manifest_.response.stream;
  const ManifestResponse& r = manifest_.response;
  std::vector<std::pair<int64_t, MediaReference>> collected;
  // Indexes that already have an image. The first event to deliver an image for an index wins.
  std::set<int64_t> taken;
  // Holds the latest problem, since each new one replaces the one before.
  std::optional<Error> failure;
  std::optional<json::object> usage;
  const std::vector<std::string> type_paths = {stream.type_path};
  const bool has_index = !TrimSpace(stream.index_path).empty();
  // EventPathText follows plain paths only, so a type path with a "*" sends every event through
  // DecodeObject and the template path reader.
  const bool fast_type = stream.type_path.find('*') == std::string::npos;
  EventParser events;
  // Worked out once for the stream, because the template is the same for each event. Without a
  // value, progress events are converted whole.
  const auto usage_members = ResponseMembersRead(stream.usage);

  // Returns false when the reading stops.
  auto handle = [&](std::string_view data) -> bool {
    // The end marker is not JSON and has to be caught before parsing. It stops the walk, so
    // anything after it is ignored.
    if (TrimSpace(data) == "[DONE]") return false;
    // Most events are progress reports: their type is read off the parsed
    // document, and only events that matter become template values.
    const json::value* parsed = fast_type ? events.Parse(data) : nullptr;
    std::string type;
    std::optional<Value> event;
    if (parsed != nullptr) {
      type = std::string(EventPathText(*parsed, stream.type_path));
    } else {
      auto object = DecodeObject(data);
      if (!object) {
        failure = object.error();
        return true;
      }
      auto v = ReplyValue(*object);
      if (!v) {
        failure = v.error();
        return true;
      }
      event = std::move(*v);
      type = FirstPathValue(*event, type_paths);
    }
    bool is_error = false;
    for (const std::string& e : stream.error_events) is_error = is_error || e == type;
    bool item = false;
    for (const std::string& e : stream.item_events) item = item || e == type;
    // With no usage template, an event that is neither an item nor an error has nothing to give,
    // so the conversion is spared.
    if (!is_error && !item && stream.usage.IsNothing()) return true;
    if (!event && !is_error && !item && usage_members) {
      // A progress event matters only to the usage template.
      auto partial = EventMembers(*parsed, *usage_members);
      if (!partial) {
        failure = partial.error();
        return true;
      }
      event = std::move(*partial);
    }
    // event is still empty only when Parse succeeded, because the other branch either filled it or
    // returned. That is why parsed may be dereferenced here and above.
    if (!event) {
      auto v = ValueFromJson(*parsed);
      if (!v) {
        failure = v.error();
        return true;
      }
      event = std::move(*v);
    }
    // Records the failure without returning, so usage carried by an error event is still read.
    if (is_error) {
      std::string message = FirstPathValue(*event, stream.message_paths);
      failure = Error::New(message.empty() ? std::string("image stream failed") : message);
    }
    Value env = Value::MakeObject({{"response", *event}});
    if (!stream.usage.IsNothing()) {
      EvalBudget budget;
      auto u = EvaluateManifestValue(stream.usage, env, budget);
      // A failed or empty evaluation keeps the usage read earlier, so a progress event without
      // figures does not erase it. An object replaces it, and a value of another kind clears it.
      if (u && !u->IsNothing() && ChargeManifestRepeats(*u, budget)) {
        if (u->IsObject()) {
          usage = ValueToJson(*u).as_object();
        } else {
          usage.reset();
        }
      }
    }
    if (!item) return true;
    std::vector<MediaReference> images =
        ManifestResponseMedia(stream.images, env, kCapabilityImage, r.result_ephemeral);
    // Without an index, arrival order counts. If the first event brings two images, both get
    // position 0 and the next event gets 2; the stable sort keeps equal positions in order.
    int64_t position = static_cast<int64_t>(collected.size());
    if (has_index) {
      std::string text = ManifestString(ManifestPathValue(*event, stream.index_path));
      int64_t n = -1;
      auto res = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text has to be a decimal number of zero or more: "2" passes, while "", "-1",
      // "+1" and "2x" record a failure and drop the event's images.
      if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size() || n < 0) {
        failure = Error::New("image stream contains an invalid image index");
        return true;
      }
      if (taken.contains(n)) return true;
      position = n;
    }
    for (MediaReference& image : images) {
      if (r.detect_image_mime) {
        // DetectInlineImageMIME works on a whole result, so the image is wrapped for the call and
        // taken out again. An image it refuses is dropped and the others of the event are kept.
        protocol::Result one;
        one.images.push_back(std::move(image));
        if (auto s = DetectInlineImageMIME(&one); !s) {
          failure = s.error();
          continue;
        }
        image = std::move(one.images.front());
      }
      collected.emplace_back(position, std::move(image));
      // Marked once an image is really kept, so an event that yielded none leaves its index free
      // for a later one.
      taken.insert(position);
    }
    return true;
  };

  // Walks the body in place; an event of one data line is handled without a
  // copy.
  std::string joined;
  std::string_view single;
  size_t lines = 0;
  // Hands over the event gathered so far and clears the state for the next. Returns false when
  // handle asks to stop; blank lines in a row give no empty events.
  auto flush = [&]() -> bool {
    if (lines == 0) return true;
    bool go_on = handle(lines == 1 ? single : std::string_view(joined));
    lines = 0;
    joined.clear();
    return go_on;
  };
  size_t at = 0;
  bool stopped = false;
  bool overflow = false;
  while (at < body.size() && !stopped) {
    size_t end = body.find('\n', at);
    size_t next = end == std::string_view::npos ? body.size() : end + 1;
    std::string_view line =
        body.substr(at, (end == std::string_view::npos ? body.size() : end) - at);
    at = next;
    // Lines may end in CR LF, and a line holding just the CR has to count as blank, or events
    // would run together.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Ends the walk, and the flag keeps the half-gathered event from being handled below. Images
    // from earlier events are still returned.
    if (line.size() > kMaxEventLine) {
      failure = Error::New("image stream line exceeds 67108864 bytes");
      overflow = true;
      break;
    }
    if (line.empty()) {
      stopped = !flush();
      continue;
    }
    // Other field lines, "event:" among them, are skipped; the type is read from the JSON data
    // instead.
    if (!line.starts_with("data:")) continue;
    std::string_view data = line.substr(5);
    // The event stream format allows one space after the colon that is not part of the data;
    // further spaces are kept.
    if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
    if (lines == 0) {
      single = data;
    } else {
      // The first line is copied when a second one arrives. Lines "{" and "}" then reach the
      // parser as "{", a line break and "}".
      if (lines == 1) joined.assign(single);
      joined += '\n';
      joined.append(data);
    }
    ++lines;
  }
  // Handles a last event that no blank line closes, as when the connection ends right after the
  // data. Skipped after the end marker or an overlong line.
  if (!stopped && !overflow) (void)flush();

  // Puts images that arrived out of order in index order: positions 2, 0, 1 come out as 0, 1, 2.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Checked before failure, so one image is enough for success even if other events failed. With
  // none, the latest problem is reported, or a general message if there was no problem.
  if (collected.empty()) {
    if (failure) return Fail(*failure);
    return Fail("image stream returned no images");
  }
  protocol::Result result;
  result.images.reserve(collected.size());
  for (auto& [pos, image] : collected) result.images.push_back(std::move(image));
  if (usage) result.usage = std::move(*usage);
  CreateResult out;
  out.status = kStatusSucceeded;
  out.result = std::move(result);
  return out;
}

}  // namespace zolvex::protocol
