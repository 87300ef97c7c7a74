/*
 * Turns the protocol records into their JSON forms and checks a request spec before sending. Each
 * ToJson feeds its fields to a small builder that leaves out empty values unless told to always
 * write them, then takes the finished object from it. Nested records and lists go through the
 * ToJson overloads again, so a request's media and messages follow the same rules.
 */
#include "providers/protocol/types.h"

#include "providers/protocol/member_write.h"

namespace zolvex::protocol {
namespace {

// Builds one record's JSON object in field order.
class Fields {
 public:
  // The key must be given as it appears in the JSON. With kAlways an empty text is still written,
  // as "".
  Fields& Text(const char* key, const std::string& v, Write w = kOmitEmpty) {
    if (w == kAlways || !v.empty()) o_[key] = v;
    return *this;
  }
  // Zero counts as unset and is left out, but a negative value such as a duration of -1 is
  // written.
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
  // An empty map written with kAlways becomes null, not {}.
  Fields& Object(const char* key, const json::object& v, Write w = kOmitEmpty) {
    if (!v.empty()) {
      o_[key] = v;
    } else if (w == kAlways) {
      o_[key] = nullptr;
    }
    return *this;
  }
  // Writes without any test, even a null, so callers check optional values themselves before
  // calling.
  Fields& Value(const char* key, json::value v) {
    o_[key] = std::move(v);
    return *this;
  }
  template <class T>
  Fields& List(const char* key, const std::vector<T>& items, Write w = kOmitEmpty) {
    // As with maps, an empty list is null under kAlways and otherwise absent.
    if (items.empty()) {
      if (w == kAlways) o_[key] = nullptr;
      return *this;
    }
    json::array a;
    a.reserve(items.size());
    for (const T& x : items) {
      // Texts have no ToJson overload here and are added directly; this also covers Capability and
      // Surface, which are string aliases.
      if constexpr (std::is_same_v<T, std::string>) {
        a.emplace_back(x);
      } else {
        a.push_back(ToJson(x));
      }
    }
    o_[key] = std::move(a);
    return *this;
  }
  // Moves the object out of the builder, so it has to be the last call on it.
  json::value Done() { return std::move(o_); }

 private:
  json::object o_;
};

}  // namespace

// Any other word, the empty one included, counts as not finished.
bool IsTerminalStatus(const Status& status) {
  return status == kStatusSucceeded || status == kStatusFailed || status == kStatusCancelled;
}

// Both keys are always present; absent content appears as null.
json::value ToJson(const Message& m) {
  return Fields().Text("role", m.role, kAlways).Value("content", m.content).Done();
}

json::value ToJson(const MediaReference& m) {
  return Fields()
      .Text("id", m.id)
      .Text("url", m.url)
      .Text("dataUrl", m.data_url)
      .Text("kind", m.kind)
      .Text("role", m.role)
      .Text("mimeType", m.mime_type)
      .Text("name", m.name)
      .Int("order", m.order)
      .Double("weight", m.weight)
      .Object("metadata", m.metadata)
      .Bool("ephemeral", m.ephemeral)
      .Done();
}

json::value ToJson(const OutputOptions& o) {
  return Fields()
      .Int("count", o.count)
      .Int("duration", o.duration)
      .Text("aspectRatio", o.aspect_ratio)
      .Int("width", o.width)
      .Int("height", o.height)
      .Text("resolution", o.resolution)
      .Text("quality", o.quality)
      .Double("fps", o.fps)
      .Bool("generateAudio", o.generate_audio)
      .Bool("watermark", o.watermark)
      .Text("format", o.format)
      .Object("options", o.options)
      .Done();
}

// The model and the output object are written even when empty, so a blank request still gives
// "model":"" and "output":{}.
json::value ToJson(const GenerationRequest& r) {
  Fields f;
  f.Text("capability", r.capability)
      .Text("model", r.model, kAlways)
      .Text("prompt", r.prompt)
      .Text("instructions", r.instructions)
      .List("messages", r.messages)
      .List("inputs", r.inputs)
      .List("images", r.images)
      .List("videos", r.videos)
      .List("audios", r.audios)
      .Int("duration", r.duration)
      .Text("aspectRatio", r.aspect_ratio)
      .Text("resolution", r.resolution)
      .Text("quality", r.quality)
      .Bool("generateAudio", r.generate_audio)
      .Bool("watermark", r.watermark)
      .Int("imageCount", r.image_count)
      .Text("operation", r.operation)
      .Value("output", ToJson(r.output));
  if (!r.provider_options.empty()) {
    json::object po;
    // An entry with no options is kept as {}, so its id stays visible.
    for (const auto& [id, options] : r.provider_options) po[id] = options;
    f.Value("providerOptions", std::move(po));
  }
  f.Object("extra", r.extra);
  return f.Done();
}

// The reference is always written, as {} when nothing in it is set.
json::value ToJson(const RequestFilePart& p) {
  return Fields()
      .Text("name", p.name, kAlways)
      .Text("filename", p.filename)
      .Text("mimeType", p.mime_type)
      .Value("reference", ToJson(p.reference))
      .Done();
}

json::value ToJson(const RequestSpec& s) {
  Fields f;
  f.Text("defaultPathPrefix", s.default_path_prefix)
      .Text("method", s.method, kAlways)
      .Text("path", s.path, kAlways)
      .Bool("originPath", s.origin_path)
      .Text("contentType", s.content_type, kAlways);
  if (!s.headers.empty()) {
    json::object h;
    for (const auto& [k, v] : s.headers) h[k] = v;
    f.Value("headers", std::move(h));
  }
  if (!s.query.empty()) {
    json::object q;
    // Each query key holds a list even for a single value, as in {"a":["1"]}.
    for (const auto& [k, vs] : s.query) {
      json::array a;
      for (const std::string& v : vs) a.emplace_back(v);
      q[k] = std::move(a);
    }
    f.Value("query", std::move(q));
  }
  // Only a missing body drops the key; an empty object is still a body and is written.
  if (!s.body.IsNothing()) f.Value("body", ValueToJson(s.body));
  f.List("files", s.files).Value("auth", ToJson(s.auth));
  return f.Done();
}

json::value ToJson(const protocol::Result& r) {
  return Fields()
      .List("images", r.images)
      .List("videos", r.videos)
      .List("audios", r.audios)
      .Text("text", r.text)
      .Text("reasoning", r.reasoning)
      .Object("usage", r.usage)
      .Done();
}

namespace {

// One template serves both result types, since they share the same four member names.
template <class R>
json::value TaskResultJson(const R& r) {
  Fields f;
  f.Text("taskId", r.task_id).Text("status", r.status, kAlways);
  // Tests whether a result exists, not whether it holds anything: an existing but empty one gives
  // "result":{}.
  if (r.result) f.Value("result", ToJson(*r.result));
  f.Text("message", r.message);
  return f.Done();
}

}  // namespace

json::value ToJson(const CreateResult& r) { return TaskResultJson(r); }
json::value ToJson(const PollResult& r) { return TaskResultJson(r); }

// Empty categories and scopes appear as null while empty parameters are left out. Members such as
// create, poll and base_url are not part of this form.
json::value ToJson(const Metadata& m) {
  return Fields()
      .Text("id", m.id, kAlways)
      .Text("version", m.version, kAlways)
      .Text("name", m.name, kAlways)
      .Text("vendor", m.vendor, kAlways)
      .Text("description", m.description)
      .List("categories", m.categories, kAlways)
      .List("scopes", m.scopes, kAlways)
      .List("parameters", m.parameters)
      .Text("documentation", m.documentation)
      .Bool("enabled", m.enabled, kAlways)
      .Bool("installable", m.installable, kAlways)
      .Done();
}

// The return type is qualified because Status alone means the text alias in this namespace. Checks
// run in order, so a spec without a method or path reports that first.
zolvex::Status RequestSpec::Validate() const {
  if (method.empty() || path.empty()) return Fail("protocol request spec is incomplete");
  // The type must match exactly, so a value with a boundary appended fails when files are present.
  // Without files any content type passes.
  if (!files.empty() && content_type != "multipart/form-data") {
    return Fail("protocol file parts require multipart/form-data");
  }
  return Ok();
}

}  // namespace zolvex::protocol
