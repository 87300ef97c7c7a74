/*
 * Turns the registered routes open to outside agents into tools, matches requests against them and
 * serves the list of tools. The constructor filters routes through BusinessRouteAllowed, sorts the
 * resulting tools by id and fills segments_ in the same order, so one index addresses both
 * vectors. Match reads only that plain data. Tools works on a separate copy: EnrichFromOpenAPI
 * runs first, then EnrichQueriesAndBodies fills query names still absent and replaces the bodies
 * it has typed records for. The discovery handler converts that copy to JSON through tag_invoke.
 */
#include "app/handler/business_catalog.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "app/handler/business_gateway.h"
#include "app/handler/guards.h"
#include "app/handler/root.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Each prefix opens itself and everything below it at a segment boundary. Refusals in
// BusinessRouteAllowed run before this list is consulted, so adding a prefix here does not reopen
// a route refused there.
constexpr std::string_view kOpenPrefixes[] = {"/assets",
                                              "/asset-folders",
                                              "/resources",
                                              "/zadavu-projects",
                                              "/zadavu-folders",
                                              "/projects",
                                              "/project-folders",
                                              "/voice-profiles",
                                              "/style-profiles",
                                              "/tasks",
                                              "/timeline",
                                              "/depth-captures",
                                              "/creation-runs",
                                              "/creation-conversations",
                                              "/skills",
                                              "/plugins",
                                              "/settings/prompt-templates"};

// Compared as whole route patterns, parameter names included: if the router registers ":skillId"
// under another name, that route drops out of the catalogue.
constexpr std::string_view kMarketReads[] = {
    "/skills/market/public", "/skills/market/search", "/skills/market/catalog",
    "/skills/market/versions/:skillId", "/skills/market/releases/:skillId/:releaseId"};

// Routes that run code outside an agent's sandbox stay out of reach.
constexpr std::string_view kCodeRunning[] = {
    "POST /plugins", "DELETE /plugins/:id", "POST /skills/install", "POST /skills/:id/scripts/run"};

struct QueryRow {
  std::string_view route;
  std::string_view words;
};
// Method and path suffix; QueryTable joins each row to three plugin prefixes, which gives 18
// routes.
constexpr std::string_view kEagleRows[][2] = {{"GET", "/library"},
                                              {"GET", "/items"},
                                              {"GET", "/items/:itemId/file"},
                                              {"GET", "/items/:itemId/thumbnail"},
                                              {"POST", "/items"},
                                              {"POST", "/folders"}};

// Maps "METHOD /path" to a space-separated list of query words. A word is a name, or a name with
// its default after "=": "page=1 q" declares page with default "1" and q without one.
// EnrichQueriesAndBodies does the splitting.
std::vector<std::pair<std::string, std::string>> QueryTable() {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"GET /resources", "pageSize=200"},
      {"GET /resources/:id/file", "direct proxy variant"},
      {"GET /assets",
       "page=1 pageSize=40 folderId kind category uncategorized status q favorite recent project "
       "generated"},
      {"DELETE /assets/:id", "expectedStatus"},
      {"GET /zadavu-projects", "page=1 pageSize=40 projectId q sort"},
      {"GET /projects", "page=1 pageSize=50 assetId"},
      {"GET /projects/:id/assets", "page=1 pageSize=40 folderId category mediaType status q usage"},
      {"GET /projects/:id/asset-candidates", "page=1 pageSize=100 unitId status category q"},
      {"GET /projects/:id/chapter-apply-receipts", "taskIds"},
      {"GET /tasks", "pageSize=50 projectId activeOnly"},
      {"GET /tasks/:id/text-events", "after"},
      {"GET /skills", "page=1 pageSize=20 scope=public search tag sort=popular"},
      {"GET /skills/:id/file", "path"},
      {"GET /skills/:id/file/raw", "path"},
      {"GET /skills/:id/search", "q"},
      {"DELETE /creation-conversations/:id", "expectedRevision"},
      {"GET /plugins/catalog", "scope=user.custom-channel capability"},
  };
  for (std::string_view prefix : {"/plugins/zolvex-plugin-eagle-asset-connector", "/plugins/eagle",
                                  "/plugins/eagle-asset-connector"}) {
    for (const auto& row : kEagleRows) {
      // Only the item listing takes paging and filter words; the other five rows take just the
      // base address.
      std::string words = row[1] == std::string_view("/items") && row[0] == std::string_view("GET")
                              ? "baseUrl folderId keyword limit=60 offset=0"
                              : "baseUrl";
      rows.emplace_back(std::string(row[0]) + " " + std::string(prefix) + std::string(row[1]),
                        words);
    }
  }
  return rows;
}

bj::object Str() { return {{"type", "string"}}; }
bj::object Int() { return {{"type", "integer"}}; }
bj::object OpenObject() { return {{"type", "object"}, {"additionalProperties", true}}; }
// Builds a closed object: a field not listed is refused by the schema, but no "required" list is
// set, so each listed field may be left out.
bj::object Record(std::initializer_list<std::pair<std::string_view, bj::object>> fields) {
  bj::object props;
  for (const auto& [k, v] : fields) props[k] = v;
  return {{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
}

// The request records of the six tools whose bodies are typed.
std::map<std::string, bj::object> TypedBodies() {
  return {
      {"POST /tasks", Record({{"projectId", Str()},
                              {"type", Str()},
                              {"operation", Str()},
                              {"prompt", Str()},
                              {"provider", Str()},
                              {"model", Str()},
                              {"logicalModelId", Str()},
                              {"input", OpenObject()}})},
      {"POST /resources",
       Record({{"kind", Str()}, {"width", Int()}, {"height", Int()}, {"durationMs", Int()}})},
      {"POST /depth-captures", Record({{"projectId", Str()},
                                       {"nodeId", Str()},
                                       {"resourceId", Str()},
                                       {"clientOperationId", Str()}})},
      {"POST /timeline/renders", Record({{"projectId", Str()},
                                         {"timeline", OpenObject()},
                                         {"options", OpenObject()},
                                         {"clientOperationId", Str()}})},
      {"PUT /workspace/model-config",
       Record({{"config", OpenObject()}, {"expectedRevision", Int()}})},
      {"POST /timeline/transcriptions", Record({{"model", Str()},
                                                {"resourceId", Str()},
                                                {"language", Str()},
                                                {"projectId", Str()},
                                                {"clientOperationId", Str()}})},
  };
}

// Slashes and hyphens both become "_" and colons vanish, so "GET" with "/tasks/:id/text-events"
// gives "business_get_tasks_id_text_events". The mapping is not reversible: "/a-b" and "/a/b"
// share an id, which is why the constructor checks for duplicates.
std::string ToolID(std::string_view method, std::string_view path) {
  std::string id = "business_" + ToLowerAscii(method) + "_";
  for (char c : path.substr(path.starts_with("/") ? 1 : 0)) {
    if (c == '/' || c == '-') {
      id.push_back('_');
    } else if (c != ':') {
      id.push_back(c);
    }
  }
  return id;
}

// Splits on "/" and keeps empty pieces: "/tasks/:id" gives "", "tasks", ":id", and a trailing
// slash adds a final "". The views point into the caller's buffer, which has to outlive the
// result.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The "<=" lets the loop run once more when the path ends in a slash, or is empty, and so
  // produces the last empty piece.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Lays down the schema that the enrichment steps edit later: "path", "query" and "body" under
// "properties". QuerySchema and the body replacements rely on exactly this shape.
bj::value BaseParams(std::string_view method, std::string_view path) {
  bj::object path_props;
  bj::array required;
  for (std::string_view seg : Segments(path)) {
    if (seg.starts_with(":")) {
      // Path parameters are required and at least one character long, in line with Match, which
      // refuses an empty segment.
      path_props[seg.substr(1)] = bj::object{{"type", "string"}, {"minLength", 1}};
      required.emplace_back(seg.substr(1));
    }
  }
  bj::object props;
  props["path"] = bj::object{{"type", "object"},
                             {"properties", path_props},
                             {"required", required},
                             {"additionalProperties", false}};
  // Until names are known, any query key is accepted as long as its value is a string.
  props["query"] = bj::object{{"type", "object"}, {"additionalProperties", Str()}};
  props["body"] = OpenObject();
  std::string route = std::string(method) + " " + std::string(path);
  if (route == "POST /resources" || route == "POST /plugins" || path == "/skills/install") {
    props["file"] = bj::object{
        {"type", "object"},
        {"properties", bj::object{{"name", Str()},
                                  {"mimeType", Str()},
                                  {"data", bj::object{{"type", "string"},
                                                      {"description", "Base64 file bytes"}}}}},
        {"required", bj::array{"name", "data"}},
        {"additionalProperties", false}};
  }
  return bj::object{{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
}

bj::value YamlScalar(const YAML::Node& n) {
  std::string text = n.Scalar();
  // yaml-cpp tags quoted scalars "!", so a quoted "true" or "200" stays text and only plain
  // scalars are converted below.
  if (n.Tag() == "!") return bj::value(text);
  if (text == "true") return true;
  if (text == "false") return false;
  if (text == "null" || text == "~") return nullptr;
  char* end = nullptr;
  long long i = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be consumed: "200" becomes an integer, "1.5" stops at the dot and falls
  // through to the double, and "v1" fails both and stays text. The empty check keeps an empty
  // scalar from being read as 0.
  if (!text.empty() && end != nullptr && *end == '\0') return static_cast<int64_t>(i);
  double d = std::strtod(text.c_str(), &end);
  if (!text.empty() && end != nullptr && *end == '\0') return d;
  return bj::value(text);
}

// The YAML node as JSON, with "#/..." references resolved; nesting beyond
// 12 levels (reference cycles among them) becomes {"type":"object"}.
bj::value Resolve(const YAML::Node& root, const YAML::Node& n, int depth) {
  if (depth > 12) return bj::object{{"type", "object"}};
  if (n.IsMap()) {
    // The node is const here, so looking up an absent key yields an undefined node and leaves the
    // document as it is.
    YAML::Node ref = n["$ref"];
    if (ref && ref.IsScalar() && ref.Scalar().starts_with("#/")) {
      // reset() rebinds the handle; assigning a node would write into the
      // document.
      YAML::Node target;
      target.reset(root);
      std::string rest = ref.Scalar().substr(2);
      size_t i = 0;
      while (i <= rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        std::string seg = rest.substr(i, j - i);
        // A reference that tries to pass through something other than a map yields an empty
        // object, which as a schema accepts anything.
        if (!target.IsMap()) return bj::object();
        const YAML::Node next = std::as_const(target)[seg];
        // A missing last segment gives null, a missing earlier one gives {}. For
        // "#/components/schemas/X", an absent X is null while an absent "schemas" is {}. The const
        // lookup again avoids adding keys to the document.
        if (!next) return j == rest.size() ? bj::value(nullptr) : bj::value(bj::object());
        target.reset(next);
        i = j + 1;
      }
      // Following a reference counts as a level too; otherwise a reference that leads back to
      // itself would never reach the depth limit. Keys standing beside "$ref" are not carried
      // over.
      return Resolve(root, target, depth + 1);
    }
    bj::object out;
    for (const auto& kv : n) out[kv.first.Scalar()] = Resolve(root, kv.second, depth + 1);
    return out;
  }
  if (n.IsSequence()) {
    bj::array out;
    for (const auto& e : n) out.push_back(Resolve(root, e, depth + 1));
    return out;
  }
  if (n.IsScalar()) return YamlScalar(n);
  return nullptr;
}

// Rewrites the router's parameter form to the one used as a key in the document:
// "/tasks/:id/text-events" becomes "/tasks/{id}/text-events".
std::string OpenAPIPath(std::string_view path) {
  std::string out;
  for (std::string_view seg : Segments(path)) {
    // Skips the separator for the empty piece before the leading slash, so the result starts with
    // one slash and not two.
    if (!out.empty() || !seg.empty()) out.push_back('/');
    if (seg.starts_with(":")) {
      out += "{" + std::string(seg.substr(1)) + "}";
    } else {
      out += seg;
    }
  }
  return out.empty() ? "/" : out;
}

// Returns a reference into tool.params. get_object presumes the kind of the value, so call this
// only on a tool whose params came from BaseParams.
bj::object& QuerySchema(BusinessTool& tool) {
  return tool.params.get_object()["properties"].get_object()["query"].get_object();
}

// Creates "properties" on first need and overwrites a property of the same name.
void AddQueryProperty(BusinessTool& tool, const std::string& name, bj::object property) {
  bj::object& q = QuerySchema(tool);
  if (!q.contains("properties")) q["properties"] = bj::object();
  q["properties"].get_object()[name] = std::move(property);
}

// Enrichment is optional: if the document cannot be parsed or has no "paths" map, the tools keep
// the generic schema from BaseParams.
void EnrichFromOpenAPI(std::vector<BusinessTool>& tools) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(OpenAPIDocument()));
  } catch (const std::exception&) {
    return;
  }
  YAML::Node paths = doc["paths"];
  if (!paths || !paths.IsMap()) return;
  for (BusinessTool& tool : tools) {
    // One try block per tool, so a malformed operation costs only that tool its remaining details
    // and the loop goes on with the next.
    try {
      // tool.path has already lost "/api", so the document's keys are looked up without that
      // prefix.
      YAML::Node item = paths[OpenAPIPath(tool.path)];
      if (!item || !item.IsMap()) continue;
      YAML::Node op = item[ToLowerAscii(tool.method)];
      if (!op || !op.IsMap()) continue;
      if (op["summary"] && op["summary"].IsScalar()) {
        tool.summary = op["summary"].Scalar() + " (" + tool.method + " " + tool.path + ")";
      }
      // Parameters shared by the whole path come first, those of the operation second. As
      // AddQueryProperty overwrites, the operation's version of a repeated name wins.
      for (const YAML::Node& list : {item["parameters"], op["parameters"]}) {
        if (!list || !list.IsSequence()) continue;
        for (const auto& p : list) {
          bj::value param = Resolve(doc, p, 0);
          if (!param.is_object()) continue;
          const bj::object& po = param.get_object();
          const bj::value* in = po.if_contains("in");
          const bj::value* name = po.if_contains("name");
          // Only query parameters are taken. Path parameters are already in the schema from
          // BaseParams, and other locations have no place in a tool's params.
          if (in == nullptr || !in->is_string() || in->get_string() != "query" || name == nullptr ||
              !name->is_string() || name->get_string().empty()) {
            continue;
          }
          bj::object prop{{"type", "string"}};
          const bj::value* desc = po.if_contains("description");
          prop["description"] = desc != nullptr && desc->is_string() ? desc->get_string() : "";
          const bj::value* schema = po.if_contains("schema");
          // Query values travel as text, so the property itself is typed "string" and the declared
          // schema is kept beside it for the caller's information.
          prop["x-value-schema"] = schema != nullptr ? *schema : bj::value(bj::object());
          if (schema != nullptr && schema->is_object()) {
            if (const bj::value* d = schema->get_object().if_contains("default")) {
              // The default has to fit the "string" type above, so a value that isn't a string
              // goes through StringValue.
              prop["default"] = d->is_string() ? std::string(d->get_string()) : StringValue(d);
            }
          }
          std::string pname(name->get_string());
          AddQueryProperty(tool, pname, std::move(prop));
          const bj::value* req = po.if_contains("required");
          if (req != nullptr && req->is_bool() && req->get_bool()) {
            bj::object& q = QuerySchema(tool);
            if (!q.contains("required")) q["required"] = bj::array();
            q["required"].get_array().emplace_back(pname);
          }
        }
      }
      // Only an "application/json" schema replaces the open body object; an operation without one
      // keeps what BaseParams set.
      YAML::Node schema = op["requestBody"]["content"]["application/json"]["schema"];
      if (schema) {
        tool.params.get_object()["properties"].get_object()["body"] = Resolve(doc, schema, 0);
      }
    } catch (const std::exception&) {
      continue;
    }
  }
}

// Runs after EnrichFromOpenAPI, and the order decides who wins: for query names the document's
// entry is kept and the table fills the gaps, while for bodies the typed record replaces whatever
// the document supplied.
void EnrichQueriesAndBodies(std::vector<BusinessTool>& tools) {
  auto table = QueryTable();
  auto bodies = TypedBodies();
  for (BusinessTool& tool : tools) {
    std::string route = tool.method + " " + tool.path;
    for (const auto& [row, words] : table) {
      if (row != route) continue;
      size_t i = 0;
      while (i < words.size()) {
        size_t j = words.find(' ', i);
        if (j == std::string::npos) j = words.size();
        std::string word = words.substr(i, j - i);
        i = j + 1;
        if (word.empty()) continue;
        // With no "=", find returns npos and substr(0, npos) takes the whole word as the name. For
        // "pageSize=40" the name is "pageSize" and the default, set below, is the text "40".
        size_t eq = word.find('=');
        std::string name = word.substr(0, eq);
        bj::object& q = QuerySchema(tool);
        // A name the document described keeps its description, value schema and default.
        if (q.contains("properties") && q["properties"].get_object().contains(name)) continue;
        bj::object prop{
            {"type", "string"},
            {"description", "URL query value; validated by the existing business handler"}};
        if (eq != std::string::npos) prop["default"] = word.substr(eq + 1);
        AddQueryProperty(tool, name, std::move(prop));
      }
      if (route == "DELETE /creation-conversations/:id") {
        // Assigned rather than appended, so this route ends with exactly one required query name,
        // whatever was there before.
        QuerySchema(tool)["required"] = bj::array{"expectedRevision"};
      }
    }
    if (auto it = bodies.find(route); it != bodies.end()) {
      tool.params.get_object()["properties"].get_object()["body"] = it->second;
    }
  }
}

// Match applies this to request segments. Percent signs are refused because an escape could stand
// for a slash or dots that a later decoding step would bring out, making the path mean something
// other than what was matched.
bool SafeSegment(std::string_view seg) {
  return !seg.empty() && seg != "." && seg != ".." && seg.find('\\') == std::string_view::npos &&
         seg.find('%') == std::string_view::npos;
}

}  // namespace

// Boost.JSON finds this overload through the namespace of BusinessTool when value_from is called,
// so it has to stay in that namespace. "cost" is left out when empty.
void tag_invoke(const bj::value_from_tag&, bj::value& out, const BusinessTool& tool) {
  bj::object o;
  o["id"] = tool.id;
  o["summary"] = tool.summary;
  o["method"] = tool.method;
  o["path"] = tool.path;
  o["readOnly"] = tool.read_only;
  o["submitsGeneration"] = tool.submits_generation;
  if (!tool.cost.empty()) o["cost"] = tool.cost;
  o["params"] = tool.params;
  out = std::move(o);
}

// Decides on route patterns as registered, such as "/api/tasks/:id", not on request paths. The
// refusals must come first, because several of the refused routes lie under an open prefix.
bool BusinessRouteAllowed(std::string_view method, std::string_view full_path) {
  if (!full_path.starts_with("/api/")) return false;
  // Drops "/api" but keeps the slash after it: "/api/tasks" becomes "/tasks".
  std::string_view path = full_path.substr(4);
  if (method == "HEAD") return false;
  // A route taking the rest of a path (package files) has no tool form.
  if (path.find("/*") != std::string_view::npos) return false;
  // These lie under the open "/resources" prefix and would pass the loop below.
  if (path == "/resources/:id/media-ticket" || path == "/resources/:id/asset" ||
      path.starts_with("/resources/:id/asset/")) {
    return false;
  }
  for (std::string_view blocked : kCodeRunning) {
    if (std::string(method) + " " + std::string(path) == blocked) return false;
  }
  // The market branch always returns here, so a market route missing from kMarketReads cannot slip
  // through under the broader "/skills" prefix.
  if (path == "/skills/market" || path.starts_with("/skills/market/")) {
    if (method != "GET") return false;
    return std::find(std::begin(kMarketReads), std::end(kMarketReads), path) !=
           std::end(kMarketReads);
  }
  for (std::string_view prefix : kOpenPrefixes) {
    // The character after the prefix must be a slash: "/tasks" admits "/tasks/:id" but not
    // "/tasks-old".
    if (path == prefix ||
        (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')) {
      return true;
    }
  }
  // Exact paths rather than prefixes, so other routes under "/workspace" and "/ai" stay closed.
  return path == "/workspace/model-config" || path == "/workspace/bootstrap" ||
         path == "/ai/models";
}

BusinessCatalog::BusinessCatalog(const std::vector<http::RouteInfo>& routes) {
  for (const auto& route : routes) {
    if (!BusinessRouteAllowed(route.method, route.path)) continue;
    BusinessTool tool;
    tool.path = route.path.substr(4);
    tool.method = ToUpperAscii(route.method);
    tool.id = ToolID(tool.method, tool.path);
    tool.summary = tool.method + " " + tool.path;
    // The render-plan path counts as read-only whatever its method.
    tool.read_only = tool.method == "GET" || tool.path == "/timeline/render-plan";
    tool.params = BaseParams(tool.method, tool.path);
    // When two routes give the same id, the one registered first stays and the later one is
    // dropped, which keeps ids unique in the list.
    if (std::any_of(tools_.begin(), tools_.end(),
                    [&](const BusinessTool& t) { return t.id == tool.id; })) {
      continue;
    }
    tools_.push_back(std::move(tool));
  }
  // Sorting has to precede the filling of segments_ below; sorting afterwards would pair tools
  // with the segments of others.
  std::sort(tools_.begin(), tools_.end(),
            [](const BusinessTool& a, const BusinessTool& b) { return a.id < b.id; });
  for (BusinessTool& tool : tools_) {
    std::string route = tool.method + " " + tool.path;
    // These three routes start paid work. The flag set here also makes Tools append the billing
    // sentence to the summary.
    if (route == "POST /tasks" || route == "POST /tasks/:id/retry" ||
        route == "POST /creation-runs/:id/execute") {
      tool.submits_generation = true;
      tool.cost = "selected-channel";
    }
  }
  // This tool stands outside tools_, so it is not listed; its id, method and path stay empty and
  // only the read-only flag carries meaning.
  discovery_.read_only = true;
  for (const BusinessTool& tool : tools_) {
    std::vector<std::string>& segs = segments_.emplace_back();
    for (std::string_view seg : Segments(tool.path)) segs.emplace_back(seg);
  }
}

const std::vector<BusinessTool>& BusinessCatalog::Tools() const {
  // Described on first use: the document is parsed only when an outside
  // agent asks for the list, not at every start.
  std::call_once(described_once_, [this] {
    // Works on a copy because Match may be reading tools_ from other threads without a lock. If an
    // exception leaves this block, call_once lets a later call run it again, and that run starts
    // from a fresh copy.
    described_ = tools_;
    EnrichFromOpenAPI(described_);
    EnrichQueriesAndBodies(described_);
    for (BusinessTool& tool : described_) {
      // Comes after the enrichment, which would otherwise overwrite the summary and lose the
      // sentence.
      if (tool.submits_generation) tool.summary += "；提交生成，按所选渠道计费，由外部调用方审批";
    }
  });
  return described_;
}

// The returned pointer refers to a member of the catalogue and is valid only as long as the
// catalogue lives. Methods are compared exactly and stored in upper case, so pass them in upper
// case.
const BusinessTool* BusinessCatalog::Match(std::string_view method, std::string_view path) const {
  if (method == "GET" && path == "/api/business/tools") return &discovery_;
  if (path.starts_with("/api")) path.remove_prefix(4);
  // "/api/tasks/7" becomes "", "tasks", "7" and fits the segments "", "tasks", ":id". A trailing
  // slash adds an empty piece, so "/tasks/" has three segments and does not match the two of
  // "/tasks".
  auto req = Segments(path);
  for (size_t t = 0; t < tools_.size(); ++t) {
    const BusinessTool& tool = tools_[t];
    if (tool.method != method) continue;
    const std::vector<std::string>& segs = segments_[t];
    if (segs.size() != req.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      // Index 0 is exempt because the leading slash makes that piece empty, which SafeSegment
      // would refuse. Later pieces are checked even where a parameter would accept any text.
      if (i > 0 && !SafeSegment(req[i]))
        ok = false;
      else if (segs[i].starts_with(":"))
        continue;
      else if (segs[i] != req[i])
        ok = false;
    }
    // Tools are tried in id order and the first fit is returned.
    if (ok) return &tool;
  }
  return nullptr;
}

// The handler holds the catalogue by reference, so the catalogue has to outlive the router;
// data_dir is copied into it.
void RegisterBusinessDiscovery(http::Group& api, const BusinessCatalog& catalog,
                               std::filesystem::path data_dir) {
  api.Get("/business/tools", [&catalog, data_dir](http::Request& r, http::ResponseWriter& w) {
    auto principal = ExternalBusiness(r);
    if (!principal) {
      // A client header without the gateway's marker never gets here: the
      // outer router refuses it. Everyone else proves ownership.
      if (!Trim(r.Header("X-Zolvex-Client")).empty()) return http::Fail(r, w, 403);
      // Without a data directory there is no owner token to check against, so the answer is 503
      // rather than a refusal.
      if (data_dir.empty()) {
        return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
      }
      if (!RequireOwner(r, w, data_dir)) return;
    }
    bj::array tools;
    // The first request to get here pays for parsing the document; simultaneous ones wait for it
    // inside call_once.
    for (const BusinessTool& t : catalog.Tools()) tools.push_back(bj::value_from(t));
    http::Ok(r, w,
             bj::object{{"tools", tools},
                        {"readOnly", principal && principal->read_only},
                        {"authentication", "registered-client"},
                        {"approval", "external-client"}});
  });
}

}  // namespace zolvex::handler
