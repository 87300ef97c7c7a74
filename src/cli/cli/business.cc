// The business gateway: the workspace's catalogue of lower-level routes,
// one request builder for them, the `business` command and the gateway
// tools of the tool server.
//
// Local files named by the caller are read here and sent as the request
// body; the workspace never reads the caller's file system.
#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/platform/media_type.h"
#include "base/platform/multipart_writer.h"
#include "cli/cli/internal.h"

namespace zolvex::cli {
namespace {

// Turns a route from the workspace's catalogue plus caller-supplied JSON into one request, and the
// reply into JSON text or tool content. BusinessTools fetches the catalogue, DecodeBusinessArgs
// checks the caller's JSON, and CallBusiness joins the two: path, query, operation id, body,
// exchange, then the reply's envelope. The command and both tool registrations end in
// CallBusiness, so request rules belong there, while its callers decide beforehand whether an
// operation id is required. Tool handlers hold a reference to the client, which must therefore
// outlive the server they are registered on.
constexpr char kNotFound[] = "未发现运行中的 Zolvex 工作区，请先打开 Zolvex";
constexpr char kMissingToolOperationId[] =
    "写接口必须在参数里提供 operationId，并在重试时复用同一个值";

// Matches the catalogue's template, not a filled-in path, so /resources/uploads/:id/chunks/:index
// qualifies whatever id is sent.
bool IsChunkRoute(const BusinessTool& t) {
  return t.method == "PUT" && t.path.starts_with("/resources/uploads/") &&
         t.path.find("/chunks/") != std::string::npos;
}

// Gate for BuildBody: a file given to a route outside these is refused before it is read. The
// three POST paths are compared whole and take a multipart form; a chunk route takes the bare
// bytes.
bool IsUploadRoute(const BusinessTool& t) {
  if (t.method == "POST" &&
      (t.path == "/resources" || t.path == "/skills/install" || t.path == "/plugins")) {
    return true;
  }
  return IsChunkRoute(t);
}

// The last element of a slash-separated path, "." for an empty one.
std::string BaseName(std::string_view p) {
  // BuildBody takes this "." as a missing file name.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are gone by now: "a/b/" is "a/b" and will yield "b", while "///" has shrunk
  // to "/", which the cut after the last slash would leave empty.
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// Fills the text up to a multiple of four characters: two bytes give three characters and one "=",
// six bytes give eight and need none.
std::string PaddedBase64(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// The path rebuilt from its template one segment at a time: each ":name"
// segment becomes its value escaped as one segment, and nothing a value
// holds is looked at again.
Result<std::string> BuildPath(const BusinessTool& tool, const BusinessArgs& args) {
  std::string out;
  std::string_view rest = tool.path;
  // A template starts with a slash, so its first segment is empty and must not get a slash of its
  // own. "/assets/:id" splits into "", "assets" and ":id" and comes out as "/assets/" plus the
  // value.
  bool first = true;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (!first) out += '/';
    first = false;
    if (segment.starts_with(':')) {
      std::string name(segment.substr(1));
      auto it = args.path.find(name);
      // A parameter the caller left out becomes an empty value and meets the same refusal as an
      // empty one.
      std::string_view value = it == args.path.end() ? std::string_view() : it->second;
      // These are refused rather than escaped: "/" stands for a second segment, "?" and "#" end a
      // path, "%" reads as an escape already made, and "." and ".." are steps, not names. So "50%"
      // fails, while "a b" goes on to become "a%20b".
      if (value.empty() || value == "." || value == ".." ||
          value.find_first_of("/\\%?#") != std::string_view::npos) {
        return Fail("invalid path parameter " + name);
      }
      out += PathSegment(value);
    } else {
      out += segment;
    }
    // With no slash left, substr above took the whole remainder, so this was the last segment.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// A form field's text: strings unchanged, numbers and booleans in their
// JSON form, anything else as compact JSON.
std::string FieldText(const json::value& v) {
  // Taken before WriteJson, which would put quotes round the text: "image" is sent as image, and
  // 640 as 640.
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_null()) return "";
  return WriteJson(v);
}

// Unset bytes mean no body at all, while a set but empty string is a body of length zero, as for
// an empty chunk.
struct Body {
  std::optional<std::string> bytes;
  std::string content_type = "application/json";
};

// Picks one of three forms: the JSON text when no file is given, the file's bare bytes on a chunk
// route, or a multipart form with the file first and the JSON body's members as fields after it.
// The JSON comes in as json_body, not from args.body, because a task's operation id may have been
// added to it.
Result<Body> BuildBody(const BusinessTool& tool, const BusinessArgs& args, std::string json_body) {
  Body out;
  if (args.file_path.empty() && !args.file) {
    if (!json_body.empty()) out.bytes = std::move(json_body);
    return out;
  }
  if (!args.file_path.empty() && args.file) return Fail("provide filePath or file, not both");
  if (!IsUploadRoute(tool)) return Fail("this handler does not accept file uploads");
  std::string content;
  std::string name;
  const Error too_large = Error::New("upload exceeds 64 MiB; use chunked resource upload");
  if (!args.file_path.empty()) {
    auto read = ReadFileLimited(args.file_path, kUploadLimit);
    if (!read && read.error().Is(kErrFileTooLarge)) return Fail(too_large);
    if (!read) return Fail(read.error());
    content = std::move(*read);
    name = BaseName(args.file_path);
  } else {
    auto decoded = Base64DecodePadded(args.file->data);
    if (!decoded) return Fail(Error::Wrap("decode file data", decoded.error()));
    content = std::move(*decoded);
    name = BaseName(args.file->name);
  }
  // Inline data is measured here for the first time, after decoding; a local file has already
  // passed the reader's limit. Exactly kUploadLimit bytes are accepted.
  if (content.size() > kUploadLimit) return Fail(too_large);
  if (name.empty() || name == ".") return Fail("file name is required");
  // A raw body has no room for fields, so a JSON body given along with a chunk is dropped. The
  // name check above applies to chunks too.
  if (IsChunkRoute(tool)) {
    out.bytes = std::move(content);
    out.content_type = "application/octet-stream";
    return out;
  }
  // Parsed before the form is begun. A body that isn't an object, such as a list, has no member
  // names to use as fields and fails here.
  std::optional<json::object> fields;
  if (!json_body.empty()) {
    ZX_ASSIGN_OR_RETURN(fields, ParseJsonObject(json_body));
  }
  // The writer's callback appends to this string by reference, so it is declared before the writer
  // and moved out only after Close has added the closing boundary.
  std::string form;
  ZX_ASSIGN_OR_RETURN(auto writer, platform::MultipartWriter::New([&form](std::string_view bytes) {
                        form.append(bytes);
                        return Ok();
                      }));
  ZX_RETURN_IF_ERROR(writer.CreatePart(
      {{"Content-Disposition",
        platform::FormatMediaType("form-data", {{"name", "file"}, {"filename", name}})},
       {"Content-Type", "application/octet-stream"}}));
  ZX_RETURN_IF_ERROR(writer.Write(content));
  // The form has its own copy of the file by now, so the source, up to 64 MiB, is dropped before
  // the rest is built.
  content.clear();
  content.shrink_to_fit();
  if (fields) {
    for (const auto& field : *fields) {
      ZX_RETURN_IF_ERROR(writer.WriteField(field.key(), FieldText(field.value())));
    }
  }
  ZX_RETURN_IF_ERROR(writer.Close());
  out.content_type = writer.FormDataContentType();
  out.bytes = std::move(form);
  return out;
}

// Copies an object of strings into a map. The returned string is always empty; only success or the
// error matters. Absent and null both mean nothing was given. Numbers are refused, not converted:
// {"path":{"id":5}} fails with "path.id must be a string". Entries before the bad one are already
// in the map, so callers give it up on failure.
Result<std::string> Texts(const json::object& o, std::string_view key,
                          std::map<std::string, std::string>& into) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_object()) return Fail("invalid arguments: " + std::string(key) + " must be an object");
  for (const auto& kv : v->as_object()) {
    if (!kv.value().is_string()) {
      return Fail("invalid arguments: " + std::string(key) + "." + std::string(kv.key()) +
                  " must be a string");
    }
    into[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return std::string();
}

// Absent, null and "" all come back as an empty string, so callers treat the three alike as not
// given.
Result<std::string> OptionalText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail("invalid arguments: " + std::string(key) + " must be a string");
  return std::string(v->as_string());
}

// Trims too, so a query made of blanks becomes empty and filters nothing.
std::string Lower(std::string_view s) { return ToLowerAscii(Trim(s)); }

}  // namespace

// Params are inserted raw, so t.params must already be JSON text; BusinessTools writes it from a
// parsed value.
std::string BusinessToolJson(const BusinessTool& t) {
  JsonWriter w;
  w.BeginObject()
      .Text("id", t.id)
      .Text("summary", t.summary)
      .Text("method", t.method)
      .Text("path", t.path)
      .Bool("readOnly", t.read_only)
      .Bool("submitsGeneration", t.submits_generation)
      .TextUnlessEmpty("cost", t.cost)
      .Raw("params", t.params)
      .EndObject();
  return w.Done();
}

// Checks types only; whether the route takes a file or needs an operation id is settled later.
// Unknown members are ignored, which lets business.call pass its whole argument object, "tool"
// included.
Result<BusinessArgs> DecodeBusinessArgs(const json::value& v) {
  if (!v.is_object()) return Fail("invalid arguments: want a JSON object");
  const json::object& o = v.as_object();
  BusinessArgs a;
  ZX_RETURN_IF_ERROR(Texts(o, "path", a.path));
  ZX_RETURN_IF_ERROR(Texts(o, "query", a.query));
  // Kept as JSON text, so a string body keeps its quotes. Null counts as no body and leaves a.body
  // empty.
  if (const json::value* body = o.if_contains("body"); body != nullptr && !body->is_null()) {
    a.body = WriteJson(*body);
  }
  ZX_ASSIGN_OR_RETURN(a.file_path, OptionalText(o, "filePath"));
  ZX_ASSIGN_OR_RETURN(a.operation_id, OptionalText(o, "operationId"));
  // Even an empty object sets a.file and so counts as a given file.
  if (const json::value* f = o.if_contains("file"); f != nullptr && !f->is_null()) {
    if (!f->is_object()) return Fail("invalid arguments: file must be an object");
    BusinessFile file;
    ZX_ASSIGN_OR_RETURN(file.name, OptionalText(f->as_object(), "name"));
    ZX_ASSIGN_OR_RETURN(file.mime_type, OptionalText(f->as_object(), "mimeType"));
    ZX_ASSIGN_OR_RETURN(file.data, OptionalText(f->as_object(), "data"));
    a.file = std::move(file);
  }
  return a;
}

// All or nothing: one entry with a wrong type fails the whole catalogue, so callers never work
// from a shortened list. Absent or null members keep BusinessTool's defaults, and an absent list
// is an empty catalogue, not an error.
Result<std::vector<BusinessTool>> BusinessTools(Client& client, const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(std::string data, client.Do(ctx, "GET", "/business/tools", std::nullopt));
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(data));
  std::vector<BusinessTool> out;
  const json::value* tools = o.if_contains("tools");
  if (tools == nullptr || tools->is_null()) return out;
  if (!tools->is_array()) return Fail("business catalogue: tools is not a list");
  for (const json::value& item : tools->as_array()) {
    if (!item.is_object()) return Fail("business catalogue: an entry is not an object");
    const json::object& e = item.as_object();
    BusinessTool t;
    // The helpers can only clear this flag, so one check after the seven reads covers them all.
    bool ok = true;
    auto text = [&](std::string_view key, std::string& into) {
      const json::value* v = e.if_contains(key);
      if (v == nullptr || v->is_null()) return;
      if (!v->is_string())
        ok = false;
      else
        into = std::string(v->as_string());
    };
    auto flag = [&](std::string_view key, bool& into) {
      const json::value* v = e.if_contains(key);
      if (v == nullptr || v->is_null()) return;
      if (!v->is_bool())
        ok = false;
      else
        into = v->as_bool();
    };
    text("id", t.id);
    text("summary", t.summary);
    text("method", t.method);
    text("path", t.path);
    text("cost", t.cost);
    flag("readOnly", t.read_only);
    flag("submitsGeneration", t.submits_generation);
    if (!ok) return Fail("business catalogue: an entry's fields have the wrong types");
    if (const json::value* p = e.if_contains("params"); p != nullptr && !p->is_null()) {
      t.params = WriteJson(*p);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Puts op_id into body.input.metadata.clientOperationId, creating missing levels: with "op-1", an
// empty body becomes {"input":{"metadata":{"clientOperationId":"op-1"}}}. An equal id is accepted,
// a different one refused, an empty or non-string one replaced. Keys are sorted, so the caller's
// key order has no effect on the text sent.
Result<std::string> WithTaskClientOperationId(std::string_view body, std::string_view op_id) {
  const auto invalid = [] {
    return Fail(Refuse(8, "invalid_body",
                       "提交任务的 body 必须是 JSON 对象，input 和 input.metadata 也必须是对象"));
  };
  std::string text = Trim(body);
  json::value v = json::object();
  if (!text.empty()) {
    auto parsed = ParseJson(text);
    if (!parsed) return invalid();
    if (!parsed->is_null()) v = std::move(*parsed);
  }
  if (!v.is_object()) return invalid();
  // parent[key] inserts null for an absent key, so absent and null both turn into an empty object.
  // A null pointer means the slot holds something else, such as "input":"text", which is left as
  // it is and refused.
  auto child = [&](json::object& parent, std::string_view key) -> json::object* {
    json::value& slot = parent[key];
    if (slot.is_null()) slot = json::object();
    return slot.is_object() ? &slot.as_object() : nullptr;
  };
  json::object* input = child(v.as_object(), "input");
  if (input == nullptr) return invalid();
  json::object* metadata = child(*input, "metadata");
  if (metadata == nullptr) return invalid();
  const json::value* given = metadata->if_contains("clientOperationId");
  if (given != nullptr && given->is_string() && !given->as_string().empty()) {
    if (given->as_string() != op_id) {
      return Fail(Refuse(8, "operation_id_conflict",
                         "operationId 与 body.input.metadata.clientOperationId 不一致"));
    }
  } else {
    (*metadata)["clientOperationId"] = op_id;
  }
  return WriteJson(v, {.sort_keys = true});
}

// Returns the reply's data as JSON text. Path parameters, the task body and the file are checked
// before Exchange, so a mistake in them sends nothing. A missing operation id is not refused here;
// callers that require one check first.
Result<std::string> CallBusiness(Client& client, const Context& ctx, const BusinessTool& tool,
                                 const BusinessArgs& args) {
  ZX_ASSIGN_OR_RETURN(std::string path, BuildPath(tool, args));
  // Keys come out in the map's order: {"z":"1","a":"x y&"} becomes ?a=x+y%26&z=1.
  if (!args.query.empty()) {
    char sep = '?';
    for (const auto& [k, v] : args.query) {
      path += sep;
      path += QueryValue(k) + "=" + QueryValue(v);
      sep = '&';
    }
  }
  // One trimmed value serves both body and header, so the two can't differ by stray blanks.
  std::string op_id = Trim(args.operation_id);
  std::string json_body = args.body;
  // This route alone carries the id inside its body as well; others get it in the header only.
  if (tool.method == "POST" && tool.path == "/tasks" && !op_id.empty()) {
    ZX_ASSIGN_OR_RETURN(json_body, WithTaskClientOperationId(json_body, op_id));
  }
  ZX_ASSIGN_OR_RETURN(Body body, BuildBody(tool, args, std::move(json_body)));

  Client::Request r;
  r.method = tool.method;
  r.path = path;
  r.content_type = body.content_type;
  r.body = std::move(body.bytes);
  // The message for kErrReplyTooLarge below names this limit in words, so the two change together.
  r.reply_limit = kUploadLimit;
  r.always_send_client = true;
  if (!op_id.empty()) r.headers.emplace_back("X-Idempotency-Key", op_id);
  auto reply = client.Exchange(ctx, r);
  if (!reply) {
    if (reply.error().Is(kErrReplyTooLarge)) return Fail("response exceeds 64 MiB");
    if (const auto* ce = reply.error().As<CommandError>();
        ce && ce->reason == "runtime_not_found") {
      return Fail(Refuse(9, "runtime_not_found", kNotFound));
    }
    return Fail(reply.error());
  }
  // A failed status may come with a body that isn't an envelope; then the status alone decides the
  // error.
  if (reply->status < 200 || reply->status > 299) {
    auto envelope = ParseJsonObject(reply->body);
    if (!envelope) return Fail(MapEnvelopeError(reply->status, "", "", ""));
    return Fail(client.Refusal(reply->status, EnvelopeText(*envelope, "reason"),
                               EnvelopeText(*envelope, "msg"), EnvelopeDetails(*envelope)));
  }
  // Searched rather than compared, since the type may end in "; charset=utf-8". Any other type has
  // no envelope and is wrapped in the shape BusinessToolContent looks for.
  if (reply->content_type.find("application/json") == std::string::npos) {
    JsonWriter w;
    w.BeginObject()
        .Text("data", PaddedBase64(reply->body))
        .Text("mimeType", reply->content_type)
        .EndObject();
    return w.Done();
  }
  ZX_ASSIGN_OR_RETURN(json::object envelope, ParseJsonObject(reply->body));
  // An envelope can report failure under a 2xx status. A missing code counts as 0, success.
  int64_t code = JsonInt(envelope, "code").value_or(0);
  if (code != 0) {
    return Fail(MapEnvelopeError(static_cast<int>(code), EnvelopeText(envelope, "reason"),
                                 EnvelopeText(envelope, "msg"), ""));
  }
  // Absent data gives "" and null data gives "null"; RunBusiness prints null for both.
  const json::value* data = envelope.if_contains("data");
  return data == nullptr ? std::string() : WriteJson(*data);
}

// Turns wrapped image or audio data into media content, preceded by a short text such as
// {"bytes":6,"mimeType":"image/png"}. Whatever doesn't fit, be it another type or empty or
// undecodable data, goes back as the unchanged reply text, so a successful call stays one. It goes
// by shape: a JSON reply with the same two members is treated alike.
mcp::ToolResult BusinessToolContent(std::string_view reply) {
  auto fallback = [&] { return mcp::TextResult(std::string(reply)); };
  auto parsed = ParseJson(reply);
  if (!parsed || !parsed->is_object()) return fallback();
  std::string data = JsonString(parsed->as_object(), "data").value_or("");
  std::string type = JsonString(parsed->as_object(), "mimeType").value_or("");
  mcp::Content::Kind kind;
  if (type.starts_with("image/")) {
    kind = mcp::Content::Kind::kImage;
  } else if (type.starts_with("audio/")) {
    kind = mcp::Content::Kind::kAudio;
  } else {
    return fallback();
  }
  if (data.empty()) return fallback();
  auto bytes = Base64DecodePadded(data);
  if (!bytes || bytes->empty()) return fallback();
  JsonWriter w;
  w.BeginObject()
      .Int("bytes", static_cast<int64_t>(bytes->size()))
      .Text("mimeType", type)
      .EndObject();
  mcp::ToolResult r = mcp::TextResult(w.Done());
  r.content.push_back({kind, std::move(*bytes), type});
  return r;
}

namespace {

constexpr char kListSchema[] =
    R"({"additionalProperties":false,"properties":{"query":{"description":"按 ID、说明或路径里的关键字筛选，例如 assets、folders、timeline","type":"string"},"readOnly":{"description":"true 只列只读接口，false 只列写接口；不填列全部","type":"boolean"}},"type":"object"})";

// Mirrors what DecodeBusinessArgs reads, plus "tool", so a new argument goes into both. Only
// "tool" is required, because the need for operationId depends on the chosen route and is checked
// by CallForTool.
constexpr char kCallSchema[] =
    R"({"additionalProperties":false,"properties":{"body":{"description":"JSON 请求体"},"file":{"description":"直接传文件内容（base64），与 filePath 二选一","properties":{"data":{"description":"base64 编码的文件内容","type":"string"},"mimeType":{"type":"string"},"name":{"type":"string"}},"required":["name","data"],"type":"object"},"filePath":{"description":"上传接口要读的本机文件，由本命令行读取，受外部 Agent 的文件权限约束","type":"string"},"operationId":{"description":"写接口必填的稳定幂等键（8–128 位字母、数字或 :_-），重试同一操作时复用同一个值；提交生成任务时同时作为任务的 clientOperationId","type":"string"},"path":{"additionalProperties":{"type":"string"},"description":"路径参数，如 {\"id\": \"...\"}","type":"object"},"query":{"additionalProperties":{"type":"string"},"type":"object"},"tool":{"description":"business.list 返回的接口 ID","type":"string"}},"required":["tool"],"type":"object"})";

// Runs one business call for a tool: the write rule, the request and the
// reply's content.
mcp::ToolResult CallForTool(Client& client, const Context& ctx, const BusinessTool& tool,
                            const BusinessArgs& args) {
  // Stricter than the command line: every write needs an id here, while RunBusiness asks for one
  // only when the route submits generation.
  if (!tool.read_only && Trim(args.operation_id).empty()) {
    return ToolError(Refuse(8, "missing_operation_id", kMissingToolOperationId));
  }
  auto reply = CallBusiness(client, ctx, tool, args);
  if (!reply) return ToolError(reply.error());
  return BusinessToolContent(*reply);
}

std::vector<BusinessTool> Eligible(const std::vector<BusinessTool>& catalog, bool read_only) {
  std::vector<BusinessTool> out;
  for (const auto& t : catalog) {
    if (!read_only || t.read_only) out.push_back(t);
  }
  return out;
}

}  // namespace

// Offers the catalogue through two tools and returns how many were added: 2, or 0 when no entry is
// eligible. Both handlers share the snapshot, so what was eligible at registration bounds what can
// later be listed or called.
int RegisterBusinessGateway(mcp::Server& server, Client& client,
                            const std::vector<BusinessTool>& catalog, bool read_only) {
  auto snapshot = std::make_shared<std::map<std::string, BusinessTool>>();
  // When two entries have the same id, emplace keeps the first.
  for (auto& t : Eligible(catalog, read_only)) snapshot->emplace(t.id, std::move(t));
  if (snapshot->empty()) return 0;

  server.AddTool(
      {"business.list",
       "列出 Zolvex 本地工作区的底层业务接口（素材库、文件夹、项目、任务、时间线、设置等），"
       "返回接口 ID、说明、方法、路径和参数结构。画布、素材、媒体、技能操作已有专门工具，"
       "覆盖不到时再用这里找接口，然后用 business.call 调用。",
       kListSchema, true, [&client, snapshot](const Context& ctx, const json::value* args) {
         // Lenient: whatever decodes is used.
         std::string query;
         std::optional<bool> only;
         if (args != nullptr && args->is_object()) {
           query = Lower(JsonString(args->as_object(), "query").value_or(""));
           only = JsonBool(args->as_object(), "readOnly");
         }
         // Fetched anew on each call, so the details shown are current. Ids outside the snapshot
         // are skipped, because business.call would refuse them.
         auto current = BusinessTools(client, ctx);
         if (!current) return ToolError(current.error());
         std::string list;
         int64_t count = 0;
         for (const auto& t : *current) {
           if (!snapshot->contains(t.id)) continue;
           if (only && t.read_only != *only) continue;
           // The query is matched as one piece, not word by word: "assets" finds a path, while two
           // words match only where they stand side by side.
           if (!query.empty() && ToLowerAscii(t.id + " " + t.summary + " " + t.path).find(query) ==
                                     std::string::npos) {
             continue;
           }
           if (count++ > 0) list += ',';
           list += BusinessToolJson(t);
         }
         return mcp::TextResult(R"({"count":)" + std::to_string(count) + R"(,"tools":[)" + list +
                                "]}");
       }});
  server.AddTool(
      {"business.call",
       read_only ? "调用 business.list 找到的只读底层业务接口。"
                 : "调用 business.list 找到的底层业务接口。写接口必须带 operationId；"
                   "写接口会真实修改工作区，提交生成的接口按所选渠道计费，"
                   "执行前由你（外部调用方）向用户确认。",
       kCallSchema, read_only, [&client, snapshot](const Context& ctx, const json::value* args) {
         if (args == nullptr) return ToolError(Error::New("missing tool arguments"));
         std::string id;
         if (args->is_object()) {
           const json::value* tool = args->as_object().if_contains("tool");
           if (tool != nullptr && !tool->is_null() && !tool->is_string()) {
             return ToolError(Error::New("invalid arguments: tool must be a string"));
           }
           id = JsonString(args->as_object(), "tool").value_or("");
         }
         // Decoding also refuses arguments that aren't an object, which the block above passes
         // over.
         auto decoded = DecodeBusinessArgs(*args);
         if (!decoded) return ToolError(decoded.error());
         auto it = snapshot->find(Trim(id));
         if (it == snapshot->end()) {
           return ToolError(Refuse(3, "unknown_business_tool",
                                   "没有这个底层接口，请先用 business.list 查找：" + id));
         }
         // Calls the entry as it was at registration, not a freshly fetched one.
         return CallForTool(client, ctx, it->second, *decoded);
       }});
  return 2;
}

// Registers one tool per eligible route, under the route's own id, and returns the count. Each
// tool gets the route's own schema plus the arguments this program handles itself.
int RegisterBusinessMCP(mcp::Server& server, Client& client,
                        const std::vector<BusinessTool>& catalog, bool read_only) {
  int count = 0;
  for (BusinessTool& t : Eligible(catalog, read_only)) {
    std::string schema = t.params;
    // Params that don't parse to an object are registered unchanged, without the added arguments.
    if (auto parsed = ParseJson(schema); parsed && parsed->is_object()) {
      json::object& o = parsed->as_object();
      json::value& props = o["properties"];
      if (!props.is_object()) props = json::object();
      json::object& p = props.as_object();
      if (p.contains("file") || IsChunkRoute(t)) {
        p["filePath"] = {{"type", "string"},
                         {"description",
                          "Local file read by this external CLI, subject to the external agent's "
                          "filesystem approval"}};
      }
      p["operationId"] = {
          {"type", "string"},
          {"description", "Stable idempotency key where supported by the business handler"}};
      schema = WriteJson(*parsed);
    }
    // The list that t belongs to ends with this function, so the handler keeps a copy of its own.
    auto bound = std::make_shared<const BusinessTool>(t);
    server.AddTool({t.id, t.summary, schema, t.read_only,
                    [&client, bound](const Context& ctx, const json::value* args) {
                      if (args == nullptr) return ToolError(Error::New("missing tool arguments"));
                      auto decoded = DecodeBusinessArgs(*args);
                      if (!decoded) return ToolError(decoded.error());
                      return CallForTool(client, ctx, *bound, *decoded);
                    }});
    ++count;
  }
  return count;
}

// The catalogue is fetched before the subcommand is judged, so even an unknown one first needs a
// workspace that answers. Call and upload differ in how they find the id and the file, then share
// the lookup, the paid-call check and the request.
Status RunBusiness(Command& c, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("business requires discover, call or upload");
  const std::string& sub = args[0];
  FlagSet fs("business " + sub, c.io);
  auto* tool_id = fs.Text("tool", "", "discovered business tool ID");
  auto* params = fs.Text("params", "{}", "JSON path/query/body/file parameters");
  auto* file = fs.Text("file", "", "local file to upload; read by CLI, never server");
  auto* target = fs.Text("target", "resource", "resource, skill or plugin");
  auto* op_flag = fs.Text("operation-id", "",
                          "stable idempotency key; reuse the same value when retrying (required "
                          "when submitting paid generation)");
  fs.Bool("json", true, "JSON output");
  ZX_RETURN_IF_ERROR(fs.Parse(std::vector<std::string>(args.begin() + 1, args.end())));

  ZX_ASSIGN_OR_RETURN(auto catalog, BusinessTools(c.client, Context::Background()));
  if (sub == "discover") {
    std::string line = "[";
    for (size_t i = 0; i < catalog.size(); ++i) {
      if (i > 0) line += ',';
      line += BusinessToolJson(catalog[i]);
    }
    line += "]";
    return EmitJson(c.io, line);
  }
  ZX_ASSIGN_OR_RETURN(json::value params_value, ParseJson(*params));
  ZX_ASSIGN_OR_RETURN(BusinessArgs call_args, DecodeBusinessArgs(params_value));
  // An id given in both places must agree; a differing pair is refused instead of letting one win.
  if (std::string flag = Trim(*op_flag); !flag.empty()) {
    if (!call_args.operation_id.empty() && call_args.operation_id != flag) {
      return Fail(
          Refuse(8, "operation_id_conflict", "--operation-id 与 --params 里的 operationId 不一致"));
    }
    call_args.operation_id = flag;
  }
  std::string id;
  if (sub == "upload") {
    if (file->empty()) return Fail("--file is required");
    // Replaces a filePath from --params. A "file" object there stays and makes BuildBody refuse
    // the pair.
    call_args.file_path = *file;
    // Targets lead to catalogue ids, not paths, so the route must also be in the fetched catalogue
    // or the lookup below fails.
    static const std::map<std::string, std::string> kTargets = {
        {"resource", "business_post_resources"},
        {"skill", "business_post_skills_install"},
        {"plugin", "business_post_plugins"}};
    auto it = kTargets.find(*target);
    if (it == kTargets.end()) return Fail("unknown upload target");
    id = it->second;
  } else if (sub == "call") {
    id = *tool_id;
  } else {
    return Fail("unknown business subcommand");
  }
  auto entry = std::find_if(catalog.begin(), catalog.end(),
                            [&](const BusinessTool& t) { return t.id == id; });
  if (entry == catalog.end()) {
    return Fail("unknown business tool " + QuoteText(id) + "; run business discover");
  }
  if (entry->submits_generation && Trim(call_args.operation_id).empty()) {
    return Fail(Refuse(8, "missing_operation_id",
                       "提交生成会扣费，必须用 --operation-id 提供幂等键，重试时复用同一个值"));
  }
  ZX_ASSIGN_OR_RETURN(std::string data,
                      CallBusiness(c.client, Context::Background(), *entry, call_args));
  // Keeps the output valid JSON when the reply had no data member.
  return EmitJson(c.io, data.empty() ? "null" : data);
}

}  // namespace zolvex::cli
