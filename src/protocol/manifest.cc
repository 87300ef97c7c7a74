/*
 * Turns the JSON text of a plug-in manifest into a Manifest and back. Each record has one Visit
 * function that names its keys, and that function runs with either of two visitors: In, which
 * copies members out of a parsed object, or Out, which builds a new object. Nested records recurse
 * through Visit, and the nested readers share a single error slot owned by UnmarshalManifest,
 * which checks it once after the last read. Only then are the canvas nodes normalized and the
 * top-level identity keys gathered into Metadata. Writing starts from ManifestToJson and has no
 * failure path of its own.
 */
#include "protocol/manifest.h"

#include "kernel/text.h"
#include "kernel/utf8.h"

namespace zolvex::protocol {
namespace {

// Tells Out what to do with an empty value: leave the key out, or write it regardless. In takes
// the same argument so that one Visit body fits both, but ignores it, so kAlways does not make a
// key required when reading.
enum Write { kOmitEmpty, kAlways };

// Folds only A to Z, by adding 32 ('A' is 65, 'a' is 97). Every other byte, including those of
// multi-byte UTF-8 characters, has to match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Yields the phrase that ends a "must be ..., not ..." message, so each result carries its own
// article. The three number kinds share one phrase because the document's author sees no
// difference between them.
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
  // Borrows both the object and the error slot. The parsed document must outlive the reader, and
  // nested readers get the same slot, so a failure deep inside a record also stops every reader
  // above it.
  In(const json::object* o, std::string path, std::optional<Error>* err)
      : o_(o), path_(std::move(path)), err_(err) {}

  bool failed() const { return err_->has_value(); }

  // An absent or null key leaves the output untouched, so the default set in the record's
  // declaration stands. The other readers below follow the same rule.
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
  // Keeps "not given" apart from an explicit false, which matters where the default is not false,
  // as with the top-level "enabled".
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
  // Reads into a scratch integer first, so the optional stays unset when the value has the wrong
  // type instead of holding a 0 that was never in the document.
  void OptInt(const char* key, std::optional<int64_t>& out) {
    int64_t i = 0;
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
      // A null entry becomes an empty text rather than being dropped, so later entries keep their
      // positions: ["a", null, "b"] reads as three texts.
      if (x.is_null()) {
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
    // The map is emptied before the entries are checked, so a wrong entry can leave it partly
    // filled. That does no harm because UnmarshalManifest discards the whole manifest once an
    // error is set.
    out.clear();
    for (const auto& kv : v->get_object()) {
      // Unlike in Texts, a null entry is dropped here: {"image": null, "video": "url"} yields one
      // entry.
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) return Wrong(key, "an object of texts", *v);
      out[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  // Builds the map aside and assigns it only when every entry is an integer. A null entry counts
  // as 0 and keeps its key, and an empty object still yields a present, empty map.
  void IntMap(const char* key, std::optional<std::map<std::string, int64_t>>& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Wrong(key, "an object of integers", *v);
    std::map<std::string, int64_t> m;
    for (const auto& kv : v->get_object()) {
      auto i = kv.value().is_null() ? std::optional<int64_t>(0) : AsInt(kv.value());
      if (!i) return Wrong(key, "an object of integers", *v);
      m[std::string(kv.key())] = *i;
    }
    out = std::move(m);
  }
  // A null at the key itself counts as absent because of Find. Nulls deeper inside the template,
  // or as entries of the lists and maps below, are handed to ValueFromJson.
  void Template(const char* key, Value& out, Write = kOmitEmpty) {
    if (const json::value* v = Find(key)) out = Convert(key, *v);
  }
  void Templates(const char* key, std::vector<Value>& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Wrong(key, "a list", *v);
    out.clear();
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
    // The document is const, so its object is copied. The copy is then moved into a json::value
    // and back because NumbersToDoubles is applied to a value, not to a bare object.
    out = v->get_object();
    json::value tmp = std::move(out);
    NumbersToDoubles(tmp);
    out = std::move(tmp.as_object());
  }
  // Accepts every JSON kind, so no type error can arise here. An absent or null key leaves the
  // output as it was.
  void Any(const char* key, json::value& out) {
    if (const json::value* v = Find(key)) {
      out = *v;
      NumbersToDoubles(out);
    }
  }
  // The nested reader carries the extended path, so messages name the full location, and writes to
  // the shared error slot. Keys missing from the nested object leave the record's defaults in
  // place.
  template <class T>
  void Record(const char* key, T& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Wrong(key, "an object", *v);
    In inner(&v->get_object(), Path(key), err_);
    Visit(inner, out);
  }
  // Presence alone decides whether the optional is set: {} gives a record full of defaults, while
  // a missing or null key leaves it unset. Out::OptRecord keeps this difference when writing.
  template <class T>
  void OptRecord(const char* key, std::optional<T>& out) {
    if (Find(key) == nullptr) return;
    T rec{};
    Record(key, rec);
    if (!failed()) out = std::move(rec);
  }
  // Each element is read into a fresh record, so nothing carries over between elements. A null
  // element becomes a default record, which keeps list positions equal to the indexes shown in
  // messages. The loop ends at the first failure.
  template <class T>
  void Records(const char* key, std::vector<T>& out, Write = kOmitEmpty) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Wrong(key, "a list", *v);
    out.clear();
    const json::array& a = v->get_array();
    for (size_t i = 0; i < a.size() && !failed(); ++i) {
      T rec{};
      if (!a[i].is_null()) {
        if (!a[i].is_object()) return Wrong(key, "a list of objects", *v);
        // The index goes into the path, counted from 0: a wrong type in the second provider's auth
        // is reported as "contributes.providers[1].auth.type".
        In inner(&a[i].get_object(), Path(key) + "[" + std::to_string(i) + "]", err_);
        Visit(inner, rec);
      }
      out.push_back(std::move(rec));
    }
  }
  // Parameters keep their record in types.h; read here.
  void Parameters(const char* key, std::vector<Parameter>& out, Write = kOmitEmpty) {
    Records(key, out);
  }

 private:
  // The member for a key: exact match first, then one differing only in
  // ASCII case. Null counts as absent.
  const json::value* Find(std::string_view key) const {
    // Once an error is set every key looks absent, which is how the remaining reads in all Visit
    // functions become no-ops without checks of their own.
    if (failed() || o_ == nullptr) return nullptr;
    const json::value* found = nullptr;
    if (auto it = o_->find(key); it != o_->end()) {
      found = &it->value();
    } else {
      // Runs only when no exact key exists, and takes the first match in the object's order. With
      // both "ID" and "id" present, asking for "id" takes the latter whatever their order.
      for (const auto& kv : *o_) {
        if (EqualFoldAscii(kv.key(), key)) {
          found = &kv.value();
          break;
        }
      }
    }
    // An exact key holding null ends the search as absent. A differently cased key with a real
    // value is not tried in its place.
    return found && !found->is_null() ? found : nullptr;
  }
  // The top-level reader has an empty path, so its keys stand alone without a leading dot. The key
  // is spelled as the Visit function declares it, even when the document used another letter case.
  std::string Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void Wrong(std::string_view key, const char* want, const json::value& got) {
    if (failed()) return;
    *err_ = Error::New("manifest key " + QuoteText(Path(key)) + " must be " + want + ", not " +
                       JsonKindName(got));
  }
  static std::optional<int64_t> AsInt(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    // A uint64 above INT64_MAX does not fit the result, so it falls through to the nullopt at the
    // end and is reported as a wrong type instead of wrapping to a negative number.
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
      // The loops in Templates and TemplateMap keep going after a failed conversion, so this check
      // is what preserves the first error. The path names the manifest key, not the place inside
      // the template.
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

  void Text(const char* key, const std::string& v, Write w = kOmitEmpty) {
    if (w == kAlways || !v.empty()) o_[key] = v;
  }
  // Under kOmitEmpty a false is left out and reads back as the record's default. A flag whose
  // default is true therefore needs kAlways, or its false would be lost.
  void Bool(const char* key, const bool& v, Write w = kOmitEmpty) {
    if (w == kAlways || v) o_[key] = v;
  }
  // Tests whether a value is set, not what it is, so an explicit false is written. OptInt does the
  // same for 0, so a minimum of 0 survives.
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
      // An always-written empty list appears as null rather than []. In treats null as absent, so
      // it reads back as an empty list.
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
    // An unset map and an empty one are both left out, so a present but empty map reads back as
    // unset.
    if (!v || v->empty()) return;
    json::object m;
    for (const auto& [k, i] : *v) m[k] = i;
    o_[key] = std::move(m);
  }
  // For optional templates, a Value for which IsNothing holds is dropped. With kAlways the key
  // appears even then, with whatever ValueToJson gives for it.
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
  // The nested object is built first because its emptiness, after its own omissions, decides
  // whether the key is written. A record with any kAlways member is never empty.
  template <class T>
  void Record(const char* key, const T& v, Write w = kOmitEmpty) {
    json::object inner = Written(v);
    if (w == kAlways || !inner.empty()) o_[key] = std::move(inner);
  }
  // Passes kAlways so that a set optional whose members are all at their defaults is written as
  // {}. Leaving it out would turn "present" into "absent" on the next read.
  template <class T>
  void OptRecord(const char* key, const std::optional<T>& v) {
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
  // Writes through ToJson, whereas In::Parameters reads through Visit. The keys of both have to
  // agree, so a member added to Parameter needs attention in both places to survive a round trip.
  void Parameters(const char* key, const std::vector<Parameter>& v, Write w = kOmitEmpty) {
    if (v.empty()) {
      if (w == kAlways) o_[key] = nullptr;
      return;
    }
    json::array a;
    for (const Parameter& p : v) a.push_back(ToJson(p));
    o_[key] = std::move(a);
  }

  // Runs the shared Visit over a const record. Visit takes a non-const reference for the sake of
  // In, hence the cast; every Out method takes its value by const reference, so the record stays
  // unchanged.
  template <class T>
  static json::object Written(const T& v) {
    Out out;
    Visit(out, const_cast<T&>(v));  // Out only reads
    // A member of a local is not moved implicitly on return, so without std::move the whole object
    // would be copied at each nesting level.
    return std::move(out.o_);
  }
  json::object& object() { return o_; }

 private:
  json::object o_;
};

// The key strings in this and the following Visit functions are the document format itself.
// Changing one changes reading and writing together, and documents using the old key would then
// have it silently ignored.
template <class IO>
void Visit(IO& io, Parameter& p) {
  io.Text("name", p.Name, kAlways);
  io.Text("type", p.Type, kAlways);
  io.Bool("required", p.Required);
  io.Text("description", p.Description);
  io.Texts("values", p.Values);
  io.OptInt("min", p.Min);
  io.OptInt("max", p.Max);
  io.Text("mapping", p.Mapping);
}

// No check here that the members fit each other, such as a header name for a given type; only the
// JSON types are enforced while reading.
template <class IO>
void Visit(IO& io, ManifestAuth& a) {
  io.Text("type", a.Type, kAlways);
  io.Text("field", a.Field, kAlways);
  io.Text("secretField", a.SecretField);
  io.Text("header", a.Header);
  io.Text("prefix", a.Prefix);
  io.Text("query", a.Query);
  io.Text("username", a.Username);
  io.Text("service", a.Service);
  io.Text("region", a.Region);
}

template <class IO>
void Visit(IO& io, ManifestMediaUpload& u) {
  io.Text("url", u.URL);
  io.Text("path", u.Path);
  io.Text("field", u.Field);
  io.Int("maxBytes", u.MaxBytes);
  io.Texts("urlPaths", u.URLPaths);
  io.Texts("errorPaths", u.ErrorPaths);
  io.Templates("successCodes", u.SuccessCodes);
  io.Texts("messagePaths", u.MessagePaths);
}

template <class IO>
void Visit(IO& io, ManifestField& f) {
  io.Text("name", f.Name, kAlways);
  io.Text("type", f.Type, kAlways);
  io.Text("label", f.Label);
  io.Bool("required", f.Required);
  io.Bool("secret", f.Secret);
  io.Template("default", f.Default);
  io.Text("description", f.Description);
  io.Texts("values", f.Values);
}

// The one list is omitted when empty, so an empty configuration gives an empty object. It still
// appears in the document because ManifestToJson writes this record with kAlways.
template <class IO>
void Visit(IO& io, ManifestConfiguration& c) {
  io.Records("fields", c.Fields);
}

template <class IO>
void Visit(IO& io, ManifestRuntime& r) {
  io.Text("backend", r.Backend);
}

template <class IO>
void Visit(IO& io, ManifestFilePart& f) {
  io.Text("name", f.Name, kAlways);
  // Written always, while the filename and type templates beside it appear only when given.
  io.Template("source", f.Source, kAlways);
  io.Template("filename", f.Filename);
  io.Template("mimeType", f.MIMEType);
}

template <class IO>
void Visit(IO& io, ManifestOperation& o) {
  io.Text("defaultPathPrefix", o.DefaultPathPrefix);
  io.Text("method", o.Method, kAlways);
  io.Text("path", o.Path, kAlways);
  io.Template("pathTemplate", o.PathTemplate);
  io.Bool("originPath", o.OriginPath);
  io.Text("contentType", o.ContentType);
  io.Template("contentTypeTemplate", o.ContentTypeTemplate);
  io.TemplateMap("headers", o.Headers);
  io.TemplateMap("query", o.Query);
  io.Template("body", o.Body);
  io.TemplateMap("fields", o.Fields);
  io.Records("files", o.Files);
}

template <class IO>
void Visit(IO& io, ManifestImageStream& s) {
  io.Text("typePath", s.TypePath, kAlways);
  io.Texts("itemEvents", s.ItemEvents, kAlways);
  io.Texts("errorEvents", s.ErrorEvents);
  io.Text("indexPath", s.IndexPath);
  io.Template("images", s.Images, kAlways);
  io.Template("usage", s.Usage);
  io.Texts("messagePaths", s.MessagePaths);
}

// Many readings exist in two forms, a list of paths and a template, for example "statusPaths" and
// "status". Both are read independently, and neither replaces the other here.
template <class IO>
void Visit(IO& io, ManifestResponse& r) {
  io.OptRecord("stream", r.Stream);
  io.Bool("detectImageMime", r.DetectImageMime);
  io.Texts("taskIdPaths", r.TaskIDPaths);
  io.Texts("statusPaths", r.StatusPaths);
  io.Texts("errorPaths", r.ErrorPaths);
  io.Texts("messagePaths", r.MessagePaths);
  io.Texts("textPaths", r.TextPaths);
  io.Texts("reasoningPaths", r.ReasoningPaths);
  io.Texts("resultUrlPaths", r.ResultURLPaths);
  io.Texts("resultPaths", r.ResultPaths);
  io.Text("resultKind", r.ResultKind);
  io.Bool("resultEphemeral", r.ResultEphemeral);
  io.Bool("binaryPayload", r.BinaryPayload);
  io.Template("taskId", r.TaskID);
  io.Template("status", r.Status);
  io.Template("message", r.Message);
  io.Template("text", r.Text);
  io.Template("reasoning", r.Reasoning);
  io.Template("images", r.Images);
  io.Template("videos", r.Videos);
  io.Template("audios", r.Audios);
  io.Template("usage", r.Usage);
  io.Templates("successCodes", r.SuccessCodes);
}

template <class IO>
void Visit(IO& io, ManifestAgentResponse& r) {
  io.Texts("textPaths", r.TextPaths);
  io.Texts("reasoningPaths", r.ReasoningPaths);
  io.Text("toolCallsPath", r.ToolCallsPath);
  io.Texts("toolCallIdPaths", r.ToolCallIDPaths);
  io.Texts("toolCallNamePaths", r.ToolCallNamePaths);
  io.Texts("toolCallArgumentsPaths", r.ToolCallArgumentsPaths);
  io.Texts("toolCallThoughtSignaturePaths", r.ToolCallThoughtSignaturePaths);
}

template <class IO>
void Visit(IO& io, ManifestVariable& v) {
  io.Text("name", v.Name, kAlways);
  io.Template("value", v.Value, kAlways);
}

template <class IO>
void Visit(IO& io, ManifestValidation& v) {
  io.Template("assert", v.Assert, kAlways);
  io.Text("message", v.Message, kAlways);
}

template <class IO>
void Visit(IO& io, ManifestPreset& p) {
  io.Text("id", p.ID, kAlways);
  io.Text("label", p.Label, kAlways);
  io.Text("baseUrl", p.BaseURL, kAlways);
}

template <class IO>
void Visit(IO& io, ManifestProvider& p) {
  io.Records("variables", p.Variables);
  io.Text("id", p.ID, kAlways);
  io.Text("label", p.Label, kAlways);
  io.Texts("legacyAliases", p.LegacyAliases);
  io.Records("presets", p.Presets);
  // These calls bind to a reference to std::vector<std::string>, so Capability and Surface have to
  // remain plain std::string types. Unknown names pass at this stage.
  io.Texts("capabilities", p.Capabilities, kAlways);
  io.Texts("scopes", p.Scopes, kAlways);
  io.Text("baseUrl", p.BaseURL);
  io.Bool("requiresPublicMediaUrls", p.RequiresPublicMediaURLs);
  io.TextMap("mediaTransport", p.MediaTransport);
  io.OptRecord("mediaUpload", p.MediaUpload);
  io.Record("auth", p.Auth, kAlways);
  io.Parameters("parameters", p.Parameters);
  io.Records("validations", p.Validations);
  io.Record("create", p.Create, kAlways);
  // Optional operations keep presence apart from content: "poll": {} counts as having a poll
  // operation, and leaving the key out does not. "create" has no such state and is always written.
  io.OptRecord("agent", p.Agent);
  io.OptRecord("poll", p.Poll);
  io.OptRecord("cancel", p.Cancel);
  io.OptRecord("result", p.Result);
  io.Record("response", p.Response, kAlways);
  io.OptRecord("agentResponse", p.AgentResponse);
  io.Text("module", p.Module);
}

template <class IO>
void Visit(IO& io, ManifestWorkflow& w) {
  io.Text("id", w.ID, kAlways);
  io.Text("label", w.Label, kAlways);
  io.Text("providerId", w.ProviderID, kAlways);
  io.Text("capability", w.Capability, kAlways);
  // Written as null when the workflow has no parameters, whereas a provider's empty "parameters"
  // key is left out.
  io.Parameters("parameters", w.Parameters, kAlways);
  io.Object("defaults", w.Defaults);
}

template <class IO>
void Visit(IO& io, ManifestZadavuNode& n) {
  io.Text("id", n.ID, kAlways);
  io.Text("type", n.Type);
  io.Text("label", n.Label, kAlways);
  io.Text("title", n.Title);
  io.Text("defaultTitle", n.DefaultTitle, kAlways);
  io.IntMap("defaultSize", n.DefaultSize);
  io.Int("defaultWidth", n.DefaultWidth);
  io.Int("defaultHeight", n.DefaultHeight);
  io.Records("fields", n.Fields);
  io.Object("schema", n.Schema);
  io.Text("renderer", n.Renderer);
  io.Text("description", n.Description);
  // May hold any JSON kind, so code that uses it has to check the kind first. Null stands for
  // absent in both directions.
  io.Any("acceptsInputKind", n.AcceptsInputKind);
  io.Int("maxInputCount", n.MaxInputCount);
  io.OptBool("showOutputConnection", n.ShowOutputConnection);
}

template <class IO>
void Visit(IO& io, ManifestContributions& c) {
  io.Records("providers", c.Providers);
  io.Records("workflows", c.Workflows);
  io.Records("zadavuNodes", c.ZadavuNodes);
  io.Texts("skills", c.Skills);
  io.Texts("extensions", c.Extensions);
}

std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  return FirstNonEmpty(values);
}

}  // namespace

// The order matters, as each step may use what the one before filled in. A node with only type
// "note" first gets the id "note", then that as label, and then as default title. With the id
// filled last, its label would stay empty.
void ManifestZadavuNode::Normalize() {
  if (TrimSpace(ID).empty() && !TrimSpace(Type).empty()) ID = Trim(Type);
  if (TrimSpace(Label).empty()) Label = FirstNonBlank({Title, DefaultTitle, ID});
  if (TrimSpace(DefaultTitle).empty()) DefaultTitle = FirstNonBlank({Title, Label, ID});
  // Applies only when no size object was given at all; an empty one counts as given. Sides that
  // are not positive are left out, so a width of 320 alone gives {"width": 320} with no height
  // entry.
  if (!DefaultSize && (DefaultWidth > 0 || DefaultHeight > 0)) {
    std::map<std::string, int64_t> size;
    if (DefaultWidth > 0) size["width"] = DefaultWidth;
    if (DefaultHeight > 0) size["height"] = DefaultHeight;
    DefaultSize = std::move(size);
  }
}

std::string ManifestZadavuNode::NodeType() const { return FirstNonBlank({Type, ID}); }

std::string ManifestZadavuNode::NodeLabel() const {
  std::string type = NodeType();
  return FirstNonBlank({Label, Title, DefaultTitle, type});
}

std::string ManifestZadavuNode::NodeDefaultTitle() const {
  std::string type = NodeType();
  return FirstNonBlank({DefaultTitle, Title, Label, type});
}

// Each side is settled separately: a positive DefaultWidth or DefaultHeight wins, else the size
// map is asked, else the result is 0. With DefaultWidth 320 and a map of width 200 and height 180,
// the result is 320 by 180.
std::pair<int64_t, int64_t> ManifestZadavuNode::NodeDimensions() const {
  auto from_size = [&](const char* key) -> int64_t {
    if (!DefaultSize) return 0;
    auto it = DefaultSize->find(key);
    return it == DefaultSize->end() ? 0 : it->second;
  };
  return {DefaultWidth > 0 ? DefaultWidth : from_size("width"),
          DefaultHeight > 0 ? DefaultHeight : from_size("height")};
}

zolvex::Result<Manifest> UnmarshalManifest(std::string_view json_text) {
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(json_text));
  if (!doc.is_object()) {
    return Fail(std::string("manifest document must be an object, not ") + JsonKindName(doc));
  }
  std::optional<Error> err;
  // The reader points into doc, so doc has to stay alive and unchanged until the last read below.
  In in(&doc.get_object(), "", &err);
  Manifest m;
  // Identity keys sit at the top level of the document but belong to Metadata in memory, so they
  // are read into locals and assigned after the error check.
  std::string id, name, display_name, version, author, description, documentation;
  std::optional<bool> enabled;
  bool installable = false;
  in.Text("apiVersion", m.APIVersion);
  in.Text("id", id);
  in.Text("name", name);
  in.Text("displayName", display_name);
  in.Text("version", version);
  in.Text("author", author);
  in.Text("description", description);
  in.Text("documentation", documentation);
  in.Text("client", m.Client);
  in.Texts("surfaces", m.Surfaces);
  in.OptBool("enabled", enabled);
  in.Bool("installable", installable);
  in.Record("runtime", m.Runtime);
  in.Texts("permissions", m.Permissions);
  in.Record("configuration", m.Configuration);
  in.Record("contributes", m.Contributes);
  // One check is enough for all reads above, because the first error stays in the slot and turns
  // the later ones into no-ops. Returning here drops the partly filled manifest.
  if (err) return Fail(*err);

  for (ManifestZadavuNode& node : m.Contributes.ZadavuNodes) node.Normalize();
  m.Metadata = protocol::Metadata{};
  m.Metadata.ID = id;
  m.Metadata.Version = version;
  m.Metadata.Name = Trim(name);
  // "displayName" serves only as a fallback for a blank "name". It is never written back, so such
  // a document comes out with its display name under "name".
  if (m.Metadata.Name.empty()) m.Metadata.Name = Trim(display_name);
  m.Metadata.Vendor = author;
  m.Metadata.Description = description;
  m.Metadata.Documentation = documentation;
  // A plug-in that does not mention "enabled" is enabled; only an explicit false turns it off.
  m.Metadata.Enabled = enabled.value_or(true);
  m.Metadata.Installable = installable;
  return m;
}

json::value ManifestToJson(const Manifest& m) {
  Out out;
  out.Text("apiVersion", m.APIVersion, kAlways);
  out.Text("id", m.Metadata.ID, kAlways);
  out.Text("name", m.Metadata.Name, kAlways);
  out.Text("version", m.Metadata.Version, kAlways);
  out.Text("author", m.Metadata.Vendor);
  out.Text("description", m.Metadata.Description);
  out.Text("documentation", m.Metadata.Documentation);
  out.Text("client", m.Client);
  out.Texts("surfaces", m.Surfaces);
  // Has to be written even when false, since a missing key reads back as true.
  out.Bool("enabled", m.Metadata.Enabled, kAlways);
  out.Bool("installable", m.Metadata.Installable);
  out.Record("runtime", m.Runtime, kAlways);
  out.Texts("permissions", m.Permissions);
  out.Record("configuration", m.Configuration, kAlways);
  out.Record("contributes", m.Contributes, kAlways);
  // object() returns an lvalue reference, so the move is what avoids copying the finished document
  // into the json::value.
  return std::move(out.object());
}

std::string MarshalManifest(const Manifest& m) { return WriteJson(ManifestToJson(m)); }

}  // namespace zolvex::protocol
