/*
 * Turns manifest JSON text into a Manifest and back. UnmarshalManifest parses the text and reads
 * it through In, ManifestToJson fills an Out, and nested records pass through the Visit overloads,
 * so one list of members serves both directions. All readers of one document share a single error
 * slot: the first problem makes the remaining reads do nothing, and UnmarshalManifest checks the
 * slot once, before it normalises nodes and fills the metadata. The top-level keys are not in a
 * Visit, so a change to them must be made in both functions.
 */
#include "providers/protocol/manifest.h"

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/member_write.h"

namespace zolvex::protocol {
namespace {

// Supplies the "not ..." half of a type error. The default branch stands for JSON null, the one
// kind without a case of its own.
const char* JsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a text";
    case json::kind::array:
      return "a list";
    case json::kind::object:
      return "an object";
    default:
      return "null";
  }
}

// The members of each record, declared once for reading and writing.
template <class IO>
void Visit(IO& io, Parameter& p);
template <class IO>
void Visit(IO& io, ManifestAuth& a);
template <class IO>
void Visit(IO& io, ManifestMediaUpload& u);
template <class IO>
void Visit(IO& io, ManifestField& f);
template <class IO>
void Visit(IO& io, ManifestConfiguration& c);
template <class IO>
void Visit(IO& io, ManifestRuntime& r);
template <class IO>
void Visit(IO& io, ManifestFilePart& f);
template <class IO>
void Visit(IO& io, ManifestOperation& o);
template <class IO>
void Visit(IO& io, ManifestImageStream& s);
template <class IO>
void Visit(IO& io, ManifestResponse& r);
template <class IO>
void Visit(IO& io, ManifestAgentResponse& r);
template <class IO>
void Visit(IO& io, ManifestVariable& v);
template <class IO>
void Visit(IO& io, ManifestValidation& v);
template <class IO>
void Visit(IO& io, ManifestPreset& p);
template <class IO>
void Visit(IO& io, ManifestProvider& p);
template <class IO>
void Visit(IO& io, ManifestWorkflow& w);
template <class IO>
void Visit(IO& io, ManifestZadavuNode& n);
template <class IO>
void Visit(IO& io, ManifestContributions& c);

// Reads the declared members of one record. The first problem is kept and
// everything after it is skipped.
class In {
 public:
  // The object and the error slot are borrowed and must outlive the reader. Nested readers receive
  // the same err pointer, which is how a failure deep inside one record also stops its parents and
  // the records after it.
  In(const json::object* o, std::string path, std::optional<Error>* err)
      : o_(o), path_(std::move(path)), err_(err) {}

  bool failed() const { return err_->has_value(); }

  // Write is ignored when reading; it is in the signature so that a Visit can make the same call
  // on In and on Out. An absent or null member leaves out untouched, so a default set beforehand
  // stays.
  void Text(const char* key, std::string& out, Write = kOmitEmpty) {
    if (const json::value* v = Find(key)) {
      if (!v->is_string()) return Wrong(key, "a text", *v);
      out = std::string(v->get_string());
    }
  }
  void Bool(const char* key, bool& out, Write = kOmitEmpty) {
    if (const json::value* v = Find(key)) {
      if (!v->is_bool()) return Wrong(key, "a boolean", *v);
      out = v->get_bool();
    }
  }
  void OptBool(const char* key, std::optional<bool>& out) {
    if (const json::value* v = Find(key)) {
      if (!v->is_bool()) return Wrong(key, "a boolean", *v);
      out = v->get_bool();
    }
  }
  void Int(const char* key, int64_t& out, Write = kOmitEmpty) {
    if (const json::value* v = Find(key)) {
      auto i = AsInt(*v);
      if (!i) return Wrong(key, "an integer", *v);
      out = *i;
    }
  }
  void OptInt(const char* key, std::optional<int64_t>& out) {
    int64_t i = 0;
    // Absence has to be told apart from zero: a missing or null key leaves out unset, while
    // "min":0 sets it to 0.
    if (Find(key) == nullptr) return;
    Int(key, i);
    if (!failed()) out = i;
  }
  void Texts(const char* key, std::vector<std::string>& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Wrong(key, "a list of texts", *v);
    out.clear();
    for (const json::value& x : v->get_array()) {
      if (x.is_null()) {
        // A null element becomes an empty text, so the others keep their positions: ["a",null,"b"]
        // gives three entries.
        out.emplace_back();
        continue;
      }
      if (!x.is_string()) return Wrong(key, "a list of texts", *v);
      out.emplace_back(x.get_string());
    }
  }
  void TextMap(const char* key, std::map<std::string, std::string>& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Wrong(key, "an object of texts", *v);
    out.clear();
    for (const auto& kv : v->get_object()) {
      // A null member is dropped here, unlike in IntMap, which reads it as 0: {"a":null,"b":"x"}
      // gives only b.
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) return Wrong(key, "an object of texts", *v);
      out[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  void IntMap(const char* key, std::optional<std::map<std::string, int64_t>>& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Wrong(key, "an object of integers", *v);
    // Collected aside and moved over at the end, so a refused member leaves out as it was.
    std::map<std::string, int64_t> m;
    for (const auto& kv : v->get_object()) {
      auto i = kv.value().is_null() ? std::optional<int64_t>(0) : AsInt(kv.value());
      if (!i) return Wrong(key, "an object of integers", *v);
      m[std::string(kv.key())] = *i;
    }
    out = std::move(m);
  }
  void Template(const char* key, Value& out, Write = kOmitEmpty) {
    if (const json::value* v = Find(key)) out = Convert(key, *v);
  }
  void Templates(const char* key, std::vector<Value>& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Wrong(key, "a list", *v);
    out.clear();
    // The loop runs on after an element that cannot be converted. Convert keeps the first error
    // and hands back an empty Value, which goes no further because UnmarshalManifest then fails.
    for (const json::value& x : v->get_array()) out.push_back(Convert(key, x));
  }
  void TemplateMap(const char* key, std::map<std::string, Value>& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Wrong(key, "an object", *v);
    out.clear();
    for (const auto& kv : v->get_object()) out[std::string(kv.key())] = Convert(key, kv.value());
  }
  void Object(const char* key, json::object& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Wrong(key, "an object", *v);
    out = v->get_object();
    // NumbersToDoubles is given a json::value, so the object is moved into one and back again
    // instead of being copied a second time.
    json::value tmp = std::move(out);
    NumbersToDoubles(tmp);
    out = std::move(tmp.as_object());
  }
  void Any(const char* key, json::value& out) {
    if (const json::value* v = Find(key)) {
      out = *v;
      NumbersToDoubles(out);
    }
  }
  // The nested reader takes the extended path, so a wrong type inside is reported by its full
  // place, such as "runtime.backend". Members that the nested object lacks keep the values out
  // already has.
  template <class T>
  void Record(const char* key, T& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Wrong(key, "an object", *v);
    In inner(&v->get_object(), Path(key), err_);
    Visit(inner, out);
  }
  // A present but empty object still sets out, so "poll":{} and no "poll" at all stay different.
  // After a failure out is left unset.
  template <class T>
  void OptRecord(const char* key, std::optional<T>& out) {
    if (Find(key) == nullptr) return;
    T rec{};
    Record(key, rec);
    if (!failed()) out = std::move(rec);
  }
  template <class T>
  void Records(const char* key, std::vector<T>& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Wrong(key, "a list", *v);
    out.clear();
    const json::array& a = v->get_array();
    // Stops at the first bad record. The index goes into the path, so the second provider's id is
    // reported as "contributes.providers[1].id".
    for (size_t i = 0; i < a.size() && !failed(); ++i) {
      T rec{};
      // A null element gives a default record and is not skipped, so list positions match those in
      // the document.
      if (!a[i].is_null()) {
        if (!a[i].is_object()) return Wrong(key, "a list of objects", *v);
        In inner(&a[i].get_object(), Path(key) + "[" + std::to_string(i) + "]", err_);
        Visit(inner, rec);
      }
      out.push_back(std::move(rec));
    }
  }

 private:
  // The member for a key: exact match first, then one differing only in
  // ASCII case. Null counts as absent.
  const json::value* Find(std::string_view key) const {
    // This check is what makes the first problem final: every later lookup finds nothing, and the
    // read methods treat that as an absent member. Visit functions therefore need no error checks
    // of their own.
    if (failed() || o_ == nullptr) return nullptr;
    const json::value* found = nullptr;
    // An exact match wins even when it is null: {"id":null,"ID":"x"} gives nothing for "id".
    // Without an exact match, the first key in document order that differs only in case is taken.
    if (auto it = o_->find(key); it != o_->end()) {
      found = &it->value();
    } else {
      for (const auto& kv : *o_) {
        if (EqualFoldAscii(kv.key(), key)) {
          found = &kv.value();
          break;
        }
      }
    }
    return found && !found->is_null() ? found : nullptr;
  }
  std::string Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  // Leaves an earlier error in place, so the message names the first problem met in visiting
  // order, which need not be the first in the text.
  void Wrong(std::string_view key, const char* want, const json::value& got) {
    if (failed()) return;
    *err_ = Error::New("manifest key " + QuoteText(Path(key)) + " must be " + want + ", not " +
                       JsonKindName(got));
  }
  static std::optional<int64_t> AsInt(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    // A number held as unsigned fits only up to INT64_MAX; 9223372036854775808 gives nullopt, and
    // the caller then reports that an integer was wanted.
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      return static_cast<int64_t>(v.get_uint64());
    }
    if (v.is_double()) {
      double d = v.get_double();
      if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
        return static_cast<int64_t>(d);
      }
    }
    return std::nullopt;
  }
  Value Convert(std::string_view key, const json::value& v) {
    auto r = ValueFromJson(v);
    if (!r) {
      // Wraps the cause with the path of the key, since ValueFromJson is handed only the value and
      // not its place in the manifest.
      if (!failed()) *err_ = Error::Wrap("manifest key " + QuoteText(Path(key)), r.error());
      return Value();
    }
    return *r;
  }

  const json::object* o_;
  std::string path_;
  std::optional<Error>* err_;
};

// Writes one record's members in field order.
class Out {
 public:
  bool failed() const { return false; }

  // kOmitEmpty drops an empty text and kAlways writes it as "". Keys appear in the order of the
  // calls, because a Boost.JSON object keeps insertion order.
  void Text(const char* key, const std::string& v, Write w = kOmitEmpty) {
    if (w == kAlways || !v.empty()) o_[key] = v;
  }
  void Bool(const char* key, const bool& v, Write w = kOmitEmpty) {
    if (w == kAlways || v) o_[key] = v;
  }
  // A set value is written even when it is false, unlike Bool, which leaves false out by default.
  // Only an unset one is omitted.
  void OptBool(const char* key, const std::optional<bool>& v) {
    if (v) o_[key] = *v;
  }
  void Int(const char* key, const int64_t& v, Write w = kOmitEmpty) {
    if (w == kAlways || v != 0) o_[key] = v;
  }
  void OptInt(const char* key, const std::optional<int64_t>& v) {
    if (v) o_[key] = *v;
  }
  void Texts(const char* key, const std::vector<std::string>& v, Write w = kOmitEmpty) {
    if (v.empty()) {
      // An empty list that must appear is written as null, not []. In treats null as absent, so it
      // reads back as an empty list.
      if (w == kAlways) o_[key] = nullptr;
      return;
    }
    json::array a;
    for (const std::string& s : v) a.emplace_back(s);
    o_[key] = std::move(a);
  }
  void TextMap(const char* key, const std::map<std::string, std::string>& v, Write = kOmitEmpty) {
    if (v.empty()) return;
    json::object m;
    for (const auto& [k, s] : v) m[k] = s;
    o_[key] = std::move(m);
  }
  void IntMap(const char* key, const std::optional<std::map<std::string, int64_t>>& v) {
    // A map that is set but empty is left out as well, so it comes back unset after a round trip.
    if (!v || v->empty()) return;
    json::object m;
    for (const auto& [k, i] : *v) m[k] = i;
    o_[key] = std::move(m);
  }
  void Template(const char* key, const Value& v, Write w = kOmitEmpty) {
    if (w == kAlways || !v.IsNothing()) o_[key] = ValueToJson(v);
  }
  void Templates(const char* key, const std::vector<Value>& v, Write = kOmitEmpty) {
    if (v.empty()) return;
    json::array a;
    for (const Value& x : v) a.push_back(ValueToJson(x));
    o_[key] = std::move(a);
  }
  void TemplateMap(const char* key, const std::map<std::string, Value>& v, Write = kOmitEmpty) {
    if (v.empty()) return;
    json::object m;
    for (const auto& [k, x] : v) m[k] = ValueToJson(x);
    o_[key] = std::move(m);
  }
  void Object(const char* key, const json::object& v, Write = kOmitEmpty) {
    if (!v.empty()) o_[key] = v;
  }
  void Any(const char* key, const json::value& v) {
    if (!v.is_null()) o_[key] = v;
  }
  template <class T>
  void Record(const char* key, const T& v, Write w = kOmitEmpty) {
    // The nested record is written first because only its result tells whether it is empty. With
    // kOmitEmpty, a record whose members were all left out disappears together with its key.
    json::object inner = Written(v);
    if (w == kAlways || !inner.empty()) o_[key] = std::move(inner);
  }
  template <class T>
  void OptRecord(const char* key, const std::optional<T>& v) {
    // kAlways keeps a set record that has nothing to write as {}, which OptRecord in the reader
    // turns back into a set one.
    if (v) Record(key, *v, kAlways);
  }
  template <class T>
  void Records(const char* key, const std::vector<T>& v, Write w = kOmitEmpty) {
    if (v.empty()) {
      if (w == kAlways) o_[key] = nullptr;
      return;
    }
    json::array a;
    for (const T& x : v) a.push_back(Written(x));
    o_[key] = std::move(a);
  }
  template <class T>
  static json::object Written(const T& v) {
    Out out;
    // The Visit overloads take a mutable record because the reader fills it, so writing a const
    // record needs the cast. It holds only as long as no Out method and no Visit changes a member.
    Visit(out, const_cast<T&>(v));  // Out only reads
    // o_ is a member of a local object, so a plain return would copy it.
    return std::move(out.o_);
  }
  json::object& object() { return o_; }

 private:
  json::object o_;
};

// The order of calls is the key order of the written JSON. name and type appear even when empty,
// and a min or max of 0 is kept because both are optional values.
template <class IO>
void Visit(IO& io, Parameter& p) {
  io.Text("name", p.name, kAlways);
  io.Text("type", p.type, kAlways);
  io.Bool("required", p.required);
  io.Text("description", p.description);
  io.Texts("values", p.values);
  io.OptInt("min", p.min);
  io.OptInt("max", p.max);
  io.Text("mapping", p.mapping);
}

template <class IO>
void Visit(IO& io, ManifestAuth& a) {
  io.Text("type", a.type, kAlways);
  io.Text("field", a.field, kAlways);
  io.Text("secretField", a.secret_field);
  io.Text("header", a.header);
  io.Text("prefix", a.prefix);
  io.Text("query", a.query);
  io.Text("username", a.username);
  io.Text("service", a.service);
  io.Text("region", a.region);
}

// Everything here is left out when empty, including a maxBytes of 0, so an upload record with
// nothing set is written as {} by way of OptRecord.
template <class IO>
void Visit(IO& io, ManifestMediaUpload& u) {
  io.Text("url", u.url);
  io.Text("path", u.path);
  io.Text("field", u.field);
  io.Int("maxBytes", u.max_bytes);
  io.Texts("urlPaths", u.url_paths);
  io.Texts("errorPaths", u.error_paths);
  io.Templates("successCodes", u.success_codes);
  io.Texts("messagePaths", u.message_paths);
}

template <class IO>
void Visit(IO& io, ManifestField& f) {
  io.Text("name", f.name, kAlways);
  io.Text("type", f.type, kAlways);
  io.Text("label", f.label);
  io.Bool("required", f.required);
  io.Bool("secret", f.secret);
  io.Template("default", f.default_value);
  io.Text("description", f.description);
  io.Texts("values", f.values);
}

template <class IO>
void Visit(IO& io, ManifestConfiguration& c) {
  io.Records("fields", c.fields);
}

template <class IO>
void Visit(IO& io, ManifestRuntime& r) {
  io.Text("backend", r.backend);
}

template <class IO>
void Visit(IO& io, ManifestFilePart& f) {
  io.Text("name", f.name, kAlways);
  // Written even when the source holds nothing, while the file name and MIME type templates appear
  // only when they are given.
  io.Template("source", f.source, kAlways);
  io.Template("filename", f.filename);
  io.Template("mimeType", f.mime_type);
}

// method and path are always written, so an operation is never an empty object. The plain texts
// and their template counterparts, such as path and pathTemplate, are separate members, and
// nothing here chooses between them.
template <class IO>
void Visit(IO& io, ManifestOperation& o) {
  io.Text("defaultPathPrefix", o.default_path_prefix);
  io.Text("method", o.method, kAlways);
  io.Text("path", o.path, kAlways);
  io.Template("pathTemplate", o.path_template);
  io.Bool("originPath", o.origin_path);
  io.Text("contentType", o.content_type);
  io.Template("contentTypeTemplate", o.content_type_template);
  io.TemplateMap("headers", o.headers);
  io.TemplateMap("query", o.query);
  io.Template("body", o.body);
  io.TemplateMap("fields", o.fields);
  io.Records("files", o.files);
}

template <class IO>
void Visit(IO& io, ManifestImageStream& s) {
  io.Text("typePath", s.type_path, kAlways);
  // With no events this is written as null because of kAlways, while an empty errorEvents leaves
  // no key.
  io.Texts("itemEvents", s.item_events, kAlways);
  io.Texts("errorEvents", s.error_events);
  io.Text("indexPath", s.index_path);
  io.Template("images", s.images, kAlways);
  io.Template("usage", s.usage);
  io.Texts("messagePaths", s.message_paths);
}

// No member is always written, so a response with nothing set becomes an empty object. The
// provider's kAlways for "response" keeps its key in the output all the same.
template <class IO>
void Visit(IO& io, ManifestResponse& r) {
  io.OptRecord("stream", r.stream);
  io.Bool("detectImageMime", r.detect_image_mime);
  io.Texts("taskIdPaths", r.task_id_paths);
  io.Texts("statusPaths", r.status_paths);
  io.Texts("errorPaths", r.error_paths);
  io.Texts("messagePaths", r.message_paths);
  io.Texts("textPaths", r.text_paths);
  io.Texts("reasoningPaths", r.reasoning_paths);
  io.Texts("resultUrlPaths", r.result_url_paths);
  io.Texts("resultPaths", r.result_paths);
  io.Text("resultKind", r.result_kind);
  io.Bool("resultEphemeral", r.result_ephemeral);
  io.Bool("binaryPayload", r.binary_payload);
  io.Template("taskId", r.task_id);
  io.Template("status", r.status);
  io.Template("message", r.message);
  io.Template("text", r.text);
  io.Template("reasoning", r.reasoning);
  io.Template("images", r.images);
  io.Template("videos", r.videos);
  io.Template("audios", r.audios);
  io.Template("usage", r.usage);
  io.Templates("successCodes", r.success_codes);
}

template <class IO>
void Visit(IO& io, ManifestAgentResponse& r) {
  io.Texts("textPaths", r.text_paths);
  io.Texts("reasoningPaths", r.reasoning_paths);
  io.Text("toolCallsPath", r.tool_calls_path);
  io.Texts("toolCallIdPaths", r.tool_call_id_paths);
  io.Texts("toolCallNamePaths", r.tool_call_name_paths);
  io.Texts("toolCallArgumentsPaths", r.tool_call_arguments_paths);
  io.Texts("toolCallThoughtSignaturePaths", r.tool_call_thought_signature_paths);
}

template <class IO>
void Visit(IO& io, ManifestVariable& v) {
  io.Text("name", v.name, kAlways);
  io.Template("value", v.value, kAlways);
}

// Both halves are always written, so a validation without a message still shows "message" as an
// empty text.
template <class IO>
void Visit(IO& io, ManifestValidation& v) {
  io.Template("assert", v.assertion, kAlways);
  io.Text("message", v.message, kAlways);
}

template <class IO>
void Visit(IO& io, ManifestPreset& p) {
  io.Text("id", p.id, kAlways);
  io.Text("label", p.label, kAlways);
  io.Text("baseUrl", p.base_url, kAlways);
}

// The order counts on reading too: with several bad keys, the one visited first is reported, so a
// bad "variables" comes before a bad "id".
template <class IO>
void Visit(IO& io, ManifestProvider& p) {
  io.Records("variables", p.variables);
  io.Text("id", p.id, kAlways);
  io.Text("label", p.label, kAlways);
  io.Texts("legacyAliases", p.legacy_aliases);
  io.Records("presets", p.presets);
  // Empty capabilities and scopes are written as null, not left out like legacyAliases.
  io.Texts("capabilities", p.capabilities, kAlways);
  io.Texts("scopes", p.scopes, kAlways);
  io.Text("baseUrl", p.base_url);
  io.Bool("requiresPublicMediaUrls", p.requires_public_media_urls);
  io.TextMap("mediaTransport", p.media_transport);
  io.OptRecord("mediaUpload", p.media_upload);
  io.Record("auth", p.auth, kAlways);
  io.Records("parameters", p.parameters);
  io.Records("validations", p.validations);
  io.Record("create", p.create, kAlways);
  // The operations from here to "result" are optional records: their absence is kept apart from an
  // empty object, whereas "create" is always written.
  io.OptRecord("agent", p.agent);
  io.OptRecord("poll", p.poll);
  io.OptRecord("cancel", p.cancel);
  io.OptRecord("result", p.result);
  io.Record("response", p.response, kAlways);
  io.OptRecord("agentResponse", p.agent_response);
  io.Text("module", p.module);
}

template <class IO>
void Visit(IO& io, ManifestWorkflow& w) {
  io.Text("id", w.id, kAlways);
  io.Text("label", w.label, kAlways);
  io.Text("providerId", w.provider_id, kAlways);
  io.Text("capability", w.capability, kAlways);
  io.Records("parameters", w.parameters, kAlways);
  io.Object("defaults", w.defaults);
}

// The node is visited as it stands. Fallbacks between its names are filled in later by Normalize,
// so a reader that goes through Visit alone has to call that itself.
template <class IO>
void Visit(IO& io, ManifestZadavuNode& n) {
  io.Text("id", n.id, kAlways);
  io.Text("type", n.type);
  io.Text("label", n.label, kAlways);
  io.Text("title", n.title);
  io.Text("defaultTitle", n.default_title, kAlways);
  io.IntMap("defaultSize", n.default_size);
  io.Int("defaultWidth", n.default_width);
  io.Int("defaultHeight", n.default_height);
  io.Records("fields", n.fields);
  io.Object("schema", n.schema);
  io.Text("renderer", n.renderer);
  io.Text("description", n.description);
  // Takes any JSON value as it comes and checks no type; null leaves the member as it was.
  io.Any("acceptsInputKind", n.accepts_input_kind);
  io.Int("maxInputCount", n.max_input_count);
  io.OptBool("showOutputConnection", n.show_output_connection);
}

template <class IO>
void Visit(IO& io, ManifestContributions& c) {
  io.Records("providers", c.providers);
  io.Records("workflows", c.workflows);
  io.Records("zadavuNodes", c.zadavu_nodes);
  io.Texts("skills", c.skills);
  io.Texts("extensions", c.extensions);
}

std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  return FirstNonEmpty(values);
}

}  // namespace

// Their one list of members, above, also gives the records' JSON forms.
json::value ToJson(const Parameter& p) { return Out::Written(p); }
json::value ToJson(const ManifestAuth& a) { return Out::Written(a); }
json::value ToJson(const ManifestWorkflow& w) { return Out::Written(w); }

// Fills gaps and replaces no id, label or title that holds more than blanks. The order matters: id
// is settled first because both names fall back on it, and label comes before default_title, which
// may borrow it. A node with only the type "clip" ends up with "clip" as its id, label and default
// title.
void ManifestZadavuNode::Normalize() {
  if (TrimSpace(id).empty() && !TrimSpace(type).empty()) id = Trim(type);
  if (TrimSpace(label).empty()) label = FirstNonBlank({title, default_title, id});
  if (TrimSpace(default_title).empty()) default_title = FirstNonBlank({title, label, id});
  // A size given in the manifest is kept, even an empty one. Otherwise only positive sides are
  // entered: width 320 with height 0 gives {"width":320}.
  if (!default_size && (default_width > 0 || default_height > 0)) {
    std::map<std::string, int64_t> size;
    if (default_width > 0) size["width"] = default_width;
    if (default_height > 0) size["height"] = default_height;
    default_size = std::move(size);
  }
}

std::string ManifestZadavuNode::NodeType() const { return FirstNonBlank({type, id}); }

// Prefers label, then title, then the default title, with the type or id as last resort.
// NodeDefaultTitle looks at the same four values with the default title first and label third.
std::string ManifestZadavuNode::NodeLabel() const {
  std::string type = NodeType();
  return FirstNonBlank({label, title, default_title, type});
}

std::string ManifestZadavuNode::NodeDefaultTitle() const {
  std::string type = NodeType();
  return FirstNonBlank({default_title, title, label, type});
}

// Each side is settled on its own, and a positive default_width or default_height beats the size
// map. Width 320 and height 0 with {"width":200,"height":100} give 320 and 100; a side found in
// neither place is 0.
std::pair<int64_t, int64_t> ManifestZadavuNode::NodeDimensions() const {
  auto from_size = [&](const char* key) -> int64_t {
    if (!default_size) return 0;
    auto it = default_size->find(key);
    return it == default_size->end() ? 0 : it->second;
  };
  return {default_width > 0 ? default_width : from_size("width"),
          default_height > 0 ? default_height : from_size("height")};
}

zolvex::Result<Manifest> UnmarshalManifest(std::string_view json_text) {
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(json_text));
  if (!doc.is_object()) {
    return Fail(std::string("manifest document must be an object, not ") + JsonKindName(doc));
  }
  std::optional<Error> err;
  // The empty path leaves top-level keys without a prefix in error messages. The reader points
  // into doc, so doc has to stay alive and unchanged until the last read.
  In in(&doc.get_object(), "", &err);
  Manifest m;
  std::string id, name, display_name, version, author, description, documentation;
  // Optional because a missing "enabled" means true further down, which a plain bool starting at
  // false could not express.
  std::optional<bool> enabled;
  bool installable = false;
  in.Text("apiVersion", m.api_version);
  in.Text("id", id);
  in.Text("name", name);
  in.Text("displayName", display_name);
  in.Text("version", version);
  in.Text("author", author);
  in.Text("description", description);
  in.Text("documentation", documentation);
  in.Text("client", m.client);
  in.Texts("surfaces", m.surfaces);
  in.OptBool("enabled", enabled);
  in.Bool("installable", installable);
  in.Record("runtime", m.runtime);
  in.Texts("permissions", m.permissions);
  in.Record("configuration", m.configuration);
  in.Record("contributes", m.contributes);
  // One check is enough, since all nested readers wrote to this slot. It has to come before the
  // steps below, which would otherwise work on a half-read manifest.
  if (err) return Fail(*err);

  for (ManifestZadavuNode& node : m.contributes.zadavu_nodes) node.Normalize();
  m.metadata = protocol::Metadata{};
  m.metadata.id = id;
  m.metadata.version = version;
  // displayName counts only when name is blank. The chosen text is trimmed, whereas id and version
  // are taken exactly as read.
  m.metadata.name = Trim(name);
  if (m.metadata.name.empty()) m.metadata.name = Trim(display_name);
  m.metadata.vendor = author;
  m.metadata.description = description;
  m.metadata.documentation = documentation;
  m.metadata.enabled = enabled.value_or(true);
  m.metadata.installable = installable;
  return m;
}

// Writes the resolved metadata, not the original keys: displayName is not written, its text comes
// out under "name" if it was used, and the vendor goes back to "author". "enabled" is always
// written, so the default applied on reading becomes explicit.
json::value ManifestToJson(const Manifest& m) {
  Out out;
  out.Text("apiVersion", m.api_version, kAlways);
  out.Text("id", m.metadata.id, kAlways);
  out.Text("name", m.metadata.name, kAlways);
  out.Text("version", m.metadata.version, kAlways);
  out.Text("author", m.metadata.vendor);
  out.Text("description", m.metadata.description);
  out.Text("documentation", m.metadata.documentation);
  out.Text("client", m.client);
  out.Texts("surfaces", m.surfaces);
  out.Bool("enabled", m.metadata.enabled, kAlways);
  out.Bool("installable", m.metadata.installable);
  // kAlways gives {} for a runtime without a backend; configuration and contributes are likewise
  // present in every written manifest.
  out.Record("runtime", m.runtime, kAlways);
  out.Texts("permissions", m.permissions);
  out.Record("configuration", m.configuration, kAlways);
  out.Record("contributes", m.contributes, kAlways);
  // object() returns a reference, so without the move the whole tree would be copied into the
  // returned value.
  return std::move(out.object());
}

std::string MarshalManifest(const Manifest& m) { return WriteJson(ManifestToJson(m)); }

}  // namespace zolvex::protocol
