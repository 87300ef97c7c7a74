/*
 * Turns the protocol records into their JSON forms and checks a built request for completeness.
 * The ToJson overloads chain calls on a small builder, Fields, that decides per key whether an
 * empty value is dropped or written, and they call one another for nested records. Keys and their
 * omission are part of the plug-in contract, so changing a key or its write mode changes what
 * templates can read.
 */
#include "protocol/types.h"

namespace zolvex::protocol {
namespace {

// By default an empty text, zero, false or empty container leaves its key out, so a reader cannot
// tell "set to 0" from "not set". kAlways keeps the key for fields that must be present.
enum Write { kOmitEmpty, kAlways };

// Builds one record's JSON object in field order.
class Fields {
 public:
  Fields& Text(const char* key, const std::string& v, Write w = kOmitEmpty) {
    if (w == kAlways || !v.empty()) o_[key] = v;
    return *this;
  }
  Fields& Int(const char* key, int64_t v, Write w = kOmitEmpty) {
    if (w == kAlways || v != 0) o_[key] = v;
    return *this;
  }
  Fields& Double(const char* key, double v, Write w = kOmitEmpty) {
    if (w == kAlways || v != 0) o_[key] = v;
    return *this;
  }
  Fields& Bool(const char* key, bool v, Write w = kOmitEmpty) {
    if (w == kAlways || v) o_[key] = v;
    return *this;
  }
  // With kAlways an empty object is written as null, not as {}. List does the same for an empty
  // array.
  Fields& Object(const char* key, const json::object& v, Write w = kOmitEmpty) {
    if (!v.empty()) {
      o_[key] = v;
    } else if (w == kAlways) {
      o_[key] = nullptr;
    }
    return *this;
  }
  // Writes the key unconditionally, null included; a caller that wants it left out tests first.
  Fields& Value(const char* key, json::value v) {
    o_[key] = std::move(v);
    return *this;
  }
  template <class T>
  Fields& List(const char* key, const std::vector<T>& items, Write w = kOmitEmpty) {
    if (items.empty()) {
      if (w == kAlways) o_[key] = nullptr;
      return *this;
    }
    json::array a;
    a.reserve(items.size());
    for (const T& x : items) {
      // Strings go into the array directly; other element types need a ToJson overload. Capability
      // and Surface are strings and take this branch.
      if constexpr (std::is_same_v<T, std::string>) {
        a.emplace_back(x);
      } else {
        a.push_back(ToJson(x));
      }
    }
    o_[key] = std::move(a);
    return *this;
  }
  // Moves the object out, so the builder is used up after this call.
  json::value Done() { return std::move(o_); }

 private:
  json::object o_;
};

}  // namespace

// Compares exactly, so an unknown or differently spelled status counts as still running.
bool IsTerminalStatus(const Status& status) {
  return status == kStatusSucceeded || status == kStatusFailed || status == kStatusCancelled;
}

// Both keys are written even when empty; absent content shows up as null.
json::value ToJson(const Message& m) {
  return Fields().Text("role", m.Role, kAlways).Value("content", m.Content).Done();
}

json::value ToJson(const MediaReference& m) {
  return Fields()
      .Text("id", m.ID)
      .Text("url", m.URL)
      .Text("dataUrl", m.DataURL)
      .Text("kind", m.Kind)
      .Text("role", m.Role)
      .Text("mimeType", m.MIMEType)
      .Text("name", m.Name)
      .Int("order", m.Order)
      .Double("weight", m.Weight)
      .Object("metadata", m.Metadata)
      .Bool("ephemeral", m.Ephemeral)
      .Done();
}

json::value ToJson(const OutputOptions& o) {
  return Fields()
      .Int("count", o.Count)
      .Int("duration", o.Duration)
      .Text("aspectRatio", o.AspectRatio)
      .Int("width", o.Width)
      .Int("height", o.Height)
      .Text("resolution", o.Resolution)
      .Text("quality", o.Quality)
      .Double("fps", o.FPS)
      .Bool("generateAudio", o.GenerateAudio)
      .Bool("watermark", o.Watermark)
      .Text("format", o.Format)
      .Object("options", o.Options)
      .Done();
}

// "model" and "output" are present in each result, the latter as {} when no output option is set.
// A template can thus look inside "output" without testing for it.
json::value ToJson(const GenerationRequest& r) {
  Fields f;
  f.Text("capability", r.Capability)
      .Text("model", r.Model, kAlways)
      .Text("prompt", r.Prompt)
      .Text("instructions", r.Instructions)
      .List("messages", r.Messages)
      .List("inputs", r.Inputs)
      .List("images", r.Images)
      .List("videos", r.Videos)
      .List("audios", r.Audios)
      .Int("duration", r.Duration)
      .Text("aspectRatio", r.AspectRatio)
      .Text("resolution", r.Resolution)
      .Text("quality", r.Quality)
      .Bool("generateAudio", r.GenerateAudio)
      .Bool("watermark", r.Watermark)
      .Int("imageCount", r.ImageCount)
      .Text("operation", r.Operation)
      .Value("output", ToJson(r.Output));
  // An id whose options are empty still appears, with {}; the key itself goes when there are no
  // ids.
  if (!r.ProviderOptions.empty()) {
    json::object po;
    for (const auto& [id, options] : r.ProviderOptions) po[id] = options;
    f.Value("providerOptions", std::move(po));
  }
  f.Object("extra", r.Extra);
  return f.Done();
}

json::value ToJson(const ManifestAuth& a) {
  return Fields()
      .Text("type", a.Type, kAlways)
      .Text("field", a.Field, kAlways)
      .Text("secretField", a.SecretField)
      .Text("header", a.Header)
      .Text("prefix", a.Prefix)
      .Text("query", a.Query)
      .Text("username", a.Username)
      .Text("service", a.Service)
      .Text("region", a.Region)
      .Done();
}

// The in-memory Data has no key here, so a part built from it shows its name but not its content.
// "reference" is written even if it comes out as {}.
json::value ToJson(const RequestFilePart& p) {
  return Fields()
      .Text("name", p.Name, kAlways)
      .Text("filename", p.Filename)
      .Text("mimeType", p.MIMEType)
      .Value("reference", ToJson(p.Reference))
      .Done();
}

// Describes the request for a reader; method, path, contentType and auth are written even when
// blank.
json::value ToJson(const RequestSpec& s) {
  Fields f;
  f.Text("defaultPathPrefix", s.DefaultPathPrefix)
      .Text("method", s.Method, kAlways)
      .Text("path", s.Path, kAlways)
      .Bool("originPath", s.OriginPath)
      .Text("contentType", s.ContentType, kAlways);
  if (!s.Headers.empty()) {
    json::object h;
    for (const auto& [k, v] : s.Headers) h[k] = v;
    f.Value("headers", std::move(h));
  }
  // Values form an array even when there is just one: tag with "a" and "b" gives
  // {"tag":["a","b"]}, and tag with "a" gives {"tag":["a"]}.
  if (!s.Query.empty()) {
    json::object q;
    for (const auto& [k, vs] : s.Query) {
      json::array a;
      for (const std::string& v : vs) a.emplace_back(v);
      q[k] = std::move(a);
    }
    f.Value("query", std::move(q));
  }
  // A body of nothing means the request has none, so the key is left out instead of being written
  // as null.
  if (!s.Body.IsNothing()) f.Value("body", ValueToJson(s.Body));
  f.List("files", s.Files).Value("auth", ToJson(s.Auth));
  return f.Done();
}

json::value ToJson(const protocol::Result& r) {
  return Fields()
      .List("images", r.Images)
      .List("videos", r.Videos)
      .List("audios", r.Audios)
      .Text("text", r.Text)
      .Text("reasoning", r.Reasoning)
      .Object("usage", r.Usage)
      .Done();
}

namespace {

// CreateResult and PollResult are separate types with the same members; one template keeps their
// JSON identical. "result" appears only once the optional is filled.
template <class R>
json::value TaskResultJson(const R& r) {
  Fields f;
  f.Text("taskId", r.TaskID).Text("status", r.Status, kAlways);
  if (r.Result) f.Value("result", ToJson(*r.Result));
  f.Text("message", r.Message);
  return f.Done();
}

}  // namespace

json::value ToJson(const CreateResult& r) { return TaskResultJson(r); }
json::value ToJson(const PollResult& r) { return TaskResultJson(r); }

json::value ToJson(const Parameter& p) {
  Fields f;
  f.Text("name", p.Name, kAlways)
      .Text("type", p.Type, kAlways)
      .Bool("required", p.Required)
      .Text("description", p.Description)
      .List("values", p.Values);
  // Written through Value because Int would drop a zero: a minimum of 0 is a real bound and must
  // give "min":0. Absence is carried by the optional.
  if (p.Min) f.Value("min", *p.Min);
  if (p.Max) f.Value("max", *p.Max);
  f.Text("mapping", p.Mapping);
  return f.Done();
}

// A selection of the record: BaseURL, LegacyAliases, Execution and MediaUpload, among others, get
// no key. Empty categories and scopes appear as null, and both flags are written even when false.
json::value ToJson(const Metadata& m) {
  return Fields()
      .Text("id", m.ID, kAlways)
      .Text("version", m.Version, kAlways)
      .Text("name", m.Name, kAlways)
      .Text("vendor", m.Vendor, kAlways)
      .Text("description", m.Description)
      .List("categories", m.Categories, kAlways)
      .List("scopes", m.Scopes, kAlways)
      .List("parameters", m.Parameters)
      .Text("documentation", m.Documentation)
      .Bool("enabled", m.Enabled, kAlways)
      .Bool("installable", m.Installable, kAlways)
      .Done();
}

// Looks for a method and path without judging their form. With files the content type must equal
// "multipart/form-data" exactly; upper case or a boundary parameter makes it fail, unlike in
// ValidateManifestOperation, which folds case and cuts parameters.
zolvex::Status RequestSpec::Validate() const {
  if (Method.empty() || Path.empty()) return Fail("protocol request spec is incomplete");
  if (!Files.empty() && ContentType != "multipart/form-data") {
    return Fail("protocol file parts require multipart/form-data");
  }
  return Ok();
}

}  // namespace zolvex::protocol
