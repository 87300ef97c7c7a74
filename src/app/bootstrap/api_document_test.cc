// The published API description (app/handler/openapi.yaml) against the
// program itself: every route it describes is one the route tree
// registers, every registered route is described or named as one the page
// does not call, and every example body it gives is taken by its route as
// a real workspace runs it, with an answer of the described shape. The
// page's types are generated from the description, so a route whose shape
// moved in the code and not in the description fails here rather than in
// the page.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/bootstrap/runtime.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/testing/temp_dir.h"
#include "system/http/in_process.h"
#include "system/http/router.h"

namespace zolvex::bootstrap {
namespace {

namespace bj = boost::json;

// Lower case, because these are compared with the description's own keys and with registered
// methods after ToLowerAscii. A key of a path item outside this list, such as "parameters", is not
// taken for an operation.
constexpr std::string_view kMethods[] = {"get", "post", "put", "patch", "delete"};

// A YAML scalar as JSON: quoted text stays text, plain words are read as
// YAML 1.2's core schema reads them.
bj::value Scalar(const YAML::Node& n) {
  // The order of the readings decides the type. Plain 40 is used up whole by strtoll and becomes
  // an integer; 1.5 stops it at the dot, so strtod gets its turn; 1.5x stops both and stays text.
  // The end pointer must reach the terminator for a number to count.
  const std::string& text = n.Scalar();
  // yaml-cpp gives a quoted scalar the tag "!", so "40" or "true" in quotes leaves here as text,
  // before the tests below could turn it into a number or a boolean.
  if (n.Tag() == "!") return bj::value(text);
  if (text == "true") return true;
  if (text == "false") return false;
  if (text == "null" || text == "~") return nullptr;
  char* end = nullptr;
  long long i = std::strtoll(text.c_str(), &end, 10);
  // Empty text also leaves the end pointer at the terminator, so without the emptiness test it
  // would come out as 0.
  if (!text.empty() && *end == '\0') return static_cast<int64_t>(i);
  double d = std::strtod(text.c_str(), &end);
  if (!text.empty() && *end == '\0') return d;
  return bj::value(text);
}

bj::value FromYaml(const YAML::Node& n) {
  if (n.IsMap()) {
    bj::object o;
    // A key is taken as its text whatever it looks like, so an unquoted 200 under "responses"
    // becomes the member "200" that AnswerSchema looks up.
    for (const auto& kv : n) o[kv.first.Scalar()] = FromYaml(kv.second);
    return o;
  }
  if (n.IsSequence()) {
    bj::array a;
    for (const auto& e : n) a.push_back(FromYaml(e));
    return a;
  }
  if (n.IsScalar()) return Scalar(n);
  // A key with no value is a null node, neither map, sequence nor scalar, and ends up here.
  return nullptr;
}

// Empty pieces are dropped, so leading, trailing and doubled slashes make no difference:
// "/asset-folders/{id}" gives "asset-folders" and "{id}", and "/" gives an empty list.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes path.size() so that a last piece without a slash behind it is taken; j is
  // then the size, and i = j + 1 ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Whether a described path names a registered one: "{x}" for ":x", a fixed
// segment for itself or, as one operation of "/ops/:op" is, for a
// parameter of the table.
bool Names(const std::vector<std::string>& described, const std::vector<std::string>& route) {
  // Equal length comes first because the loop indexes both lists by the route's length.
  if (described.size() != route.size()) return false;
  for (size_t i = 0; i < route.size(); ++i) {
    const std::string& d = described[i];
    const std::string& r = route[i];
    if (d.starts_with("{")) {
      // The parameter names must agree as well as the places: "{id}" names ":id" but not
      // ":folder", and it does not name a fixed segment.
      if (!r.starts_with(":") || d.substr(1, d.size() - 2) != r.substr(1)) return false;
    } else if (!r.starts_with(":") && d != r) {
      return false;
    }
  }
  return true;
}

struct Route {
  std::string method;  // lower case
  std::string path;    // below "/api", as registered
};

// Reduces the router's table to what the description can speak of: the methods in kMethods, below
// "/api/". Everything else is dropped here and so is not asked of the description.
std::vector<Route> TableOf(const std::vector<http::RouteInfo>& routes) {
  std::vector<Route> out;
  for (const auto& r : routes) {
    std::string method = ToLowerAscii(r.method);
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) continue;
    if (!r.path.starts_with("/api/")) continue;
    // Four characters are cut, "/api" without its second slash, so "/api/asset-folders" becomes
    // "/asset-folders", the form the description's paths have.
    out.push_back({method, r.path.substr(4)});
  }
  return out;
}

// What the description says against the table: a described route the
// program does not register, a registered route neither described nor
// named as not called, a path parameter the description does not declare.
std::vector<std::string> CoverageProblems(const bj::object& doc, const std::vector<Route>& table) {
  // Works in three passes: each described operation is matched to a route and recorded in
  // `covered`, the entries of "x-not-called" are recorded in `named`, and what is left of the
  // table in neither set is reported. Problems are collected rather than stopping at the first, so
  // one run shows them all.
  std::vector<std::string> problems;
  std::set<std::pair<std::string, std::string>> covered;
  const bj::object& paths = doc.at("paths").as_object();
  for (const auto& [path, item] : paths) {
    std::vector<std::string> segs = Split(path);
    for (const auto& [method, operation] : item.as_object()) {
      if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
        continue;
      // As the router does, a fixed segment wins over a parameter.
      const Route* best = nullptr;
      // Starts below zero so that a route made of parameters alone, with 0 fixed segments, can
      // still be chosen. For a described "/ops/start", a registered "/ops/start" counts 2 and
      // beats "/ops/:op", which counts 1; on a tie the earlier route in the table stays.
      int best_fixed = -1;
      for (const Route& r : table) {
        std::vector<std::string> route = Split(r.path);
        if (r.method != method || !Names(segs, route)) continue;
        int fixed = 0;
        for (const std::string& seg : route) fixed += seg.starts_with(":") ? 0 : 1;
        if (fixed > best_fixed) {
          best = &r;
          best_fixed = fixed;
        }
      }
      // The registered path is recorded, not the described one, so several described operations
      // may share one parameter route, and the last pass can look routes up by their own spelling.
      if (best != nullptr) covered.insert({best->method, best->path});
      if (best == nullptr) {
        problems.push_back("described but not registered: " + ToUpperAscii(method) + " " +
                           std::string(path));
      }
      // OpenAPI lets parameters stand on the path item, shared by its operations, or on the
      // operation itself, so a path parameter counts as declared when either list has it.
      std::set<std::string> declared;
      for (const bj::object* params :
           {item.as_object().if_contains("parameters") != nullptr ? &item.as_object() : nullptr,
            &operation.as_object()}) {
        if (params == nullptr) continue;
        const bj::value* list = params->if_contains("parameters");
        if (list == nullptr || !list->is_array()) continue;
        for (const bj::value& p : list->as_array()) {
          const bj::object* po = p.if_object();
          if (po == nullptr || !po->contains("in")) continue;
          if (po->at("in") == "path") declared.insert(std::string(po->at("name").as_string()));
        }
      }
      // This runs for an unregistered route too, so one operation can be reported twice:
      // "/asset-folders/{id}/cover" without parameters gives both "described but not registered"
      // and "path parameter not declared".
      for (const std::string& seg : segs) {
        if (seg.starts_with("{") && !declared.contains(seg.substr(1, seg.size() - 2))) {
          problems.push_back("path parameter not declared: " + ToUpperAscii(method) + " " +
                             std::string(path) + " " + seg);
        }
      }
    }
  }
  // Each list under "x-not-called" is keyed by a reason, which is not used here. An entry is a
  // method and a path with one space between, or "*" for every method registered on that path.
  std::set<std::pair<std::string, std::string>> named;
  if (const bj::value* listed = doc.if_contains("x-not-called")) {
    for (const auto& [why, routes] : listed->as_object()) {
      for (const bj::value& entry : routes.as_array()) {
        std::string text(entry.as_string());
        size_t space = text.find(' ');
        std::string method = ToLowerAscii(text.substr(0, space));
        // An entry without a space gets an empty path, which no route in the table has, so it is
        // reported as not registered.
        std::string path = space == std::string::npos ? "" : text.substr(space + 1);
        bool any = method == "*";
        bool found = false;
        for (const Route& r : table) {
          // The path is compared as registered, so an entry must write ":id" where the
          // description's own paths write "{id}".
          if ((any || r.method == method) && r.path == path) {
            named.insert({r.method, r.path});
            found = true;
            // A route may be in one of the two sets but not both; otherwise an entry would stay in
            // the list after the page began to call the route.
            if (covered.contains({r.method, r.path})) {
              problems.push_back("described and listed as not called: " + text);
            }
          }
        }
        if (!found) problems.push_back("listed as not called but not registered: " + text);
      }
    }
  }
  for (const Route& r : table) {
    if (!covered.contains({r.method, r.path}) && !named.contains({r.method, r.path})) {
      problems.push_back("registered but not described: " + ToUpperAscii(r.method) + " " + r.path);
    }
  }
  return problems;
}

// The schema a "$ref" names, or the schema itself.
const bj::value& Deref(const bj::object& doc, const bj::value& schema) {
  // References are followed until a schema that is not one, so a name that stands for another name
  // resolves fully. The result refers into `doc` or to `schema` itself and lives no longer than
  // they do. A reference outside the schemas section, or to a name not found there, comes back
  // unchanged.
  const bj::object* o = schema.if_object();
  if (o == nullptr) return schema;
  const bj::value* ref = o->if_contains("$ref");
  if (ref == nullptr || !ref->is_string()) return schema;
  std::string_view name = ref->as_string();
  constexpr std::string_view kPrefix = "#/components/schemas/";
  if (!name.starts_with(kPrefix)) return schema;
  const bj::value* target =
      doc.at("components").at("schemas").as_object().if_contains(name.substr(kPrefix.size()));
  return target != nullptr ? Deref(doc, *target) : schema;
}

// The names are those of the description's "type" keyword. Both whole-number kinds of boost::json
// give "integer", while a double gives "number" even when its value is whole.
std::string TypeName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
      return "integer";
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "?";
}

// Where `value` leaves the described `schema`, as "at <place>: <what>";
// "" when it fits. The description's own keywords only: type, nullable,
// enum, properties, required, items, additionalProperties, allOf, oneOf.
std::string Misfit(const bj::object& doc, const bj::value& schema_ref, const bj::value& value,
                   const std::string& at) {
  // Goes down schema and value together and returns at the first misfit. `at` grows on the way, by
  // ".name" for a member and "[0]" for an element, which is how a message comes to say
  // "answer.data.folders[0].name".
  const bj::value& schema = Deref(doc, schema_ref);
  const bj::object* s = schema.if_object();
  if (s == nullptr) return "";
  // Null is settled before the other keywords, so a nullable enum need not list null. It fits when
  // the schema says nullable, or when the schema has none of type, allOf, oneOf and properties and
  // so leaves the kind of value open.
  if (value.is_null()) {
    const bj::value* nullable = s->if_contains("nullable");
    if (nullable != nullptr && nullable->is_bool() && nullable->as_bool()) return "";
    if (!s->contains("type") && !s->contains("allOf") && !s->contains("oneOf") &&
        !s->contains("properties")) {
      return "";
    }
    return "at " + at + ": null where the description allows none";
  }
  // Each part is checked against the whole value, and afterwards the keywords beside allOf still
  // apply. A part that sets additionalProperties to false therefore refuses members that just a
  // sibling part describes.
  if (const bj::value* all = s->if_contains("allOf")) {
    for (const bj::value& part : all->as_array()) {
      if (std::string m = Misfit(doc, part, value, at); !m.empty()) return m;
    }
  }
  // One fitting part is enough, and the search ends there; whether a second would fit too is not
  // looked at. When none fits, the first part's complaint is the one returned.
  if (const bj::value* one = s->if_contains("oneOf")) {
    std::string first;
    for (const bj::value& part : one->as_array()) {
      std::string m = Misfit(doc, part, value, at);
      if (m.empty()) {
        // Parts tried earlier may have left their complaint here; without clearing it, a value
        // that fits the second part would still be reported.
        first.clear();
        break;
      }
      if (first.empty()) first = m;
    }
    if (!first.empty()) return first;
  }
  if (const bj::value* type = s->if_contains("type")) {
    std::string want(type->as_string());
    std::string got = TypeName(value);
    // An integer passes for "number", since JSON writes a whole number without a fraction, but a
    // double does not pass for "integer".
    bool fits = want == got || (want == "number" && got == "integer");
    if (!fits) return "at " + at + ": " + got + " where the description says " + want;
  }
  if (const bj::value* options = s->if_contains("enum")) {
    const bj::array& list = options->as_array();
    if (std::find(list.begin(), list.end(), value) == list.end()) {
      return "at " + at + ": " + WriteJson(value) + " is none of " + WriteJson(*options);
    }
  }
  if (const bj::array* items = value.if_array()) {
    if (const bj::value* item = s->if_contains("items")) {
      for (size_t i = 0; i < items->size(); ++i) {
        if (std::string m = Misfit(doc, *item, (*items)[i], at + "[" + std::to_string(i) + "]");
            !m.empty()) {
          return m;
        }
      }
    }
  }
  if (const bj::object* members = value.if_object()) {
    const bj::value* props = s->if_contains("properties");
    // This asks for presence alone. A required member that is null passes here and is judged by
    // its own schema in the loop below.
    if (const bj::value* required = s->if_contains("required")) {
      for (const bj::value& key : required->as_array()) {
        if (!members->contains(key.as_string())) {
          return "at " + at + ": no \"" + std::string(key.as_string()) + "\"";
        }
      }
    }
    for (const auto& [key, v] : *members) {
      const bj::value* prop =
          props != nullptr && props->is_object() ? props->as_object().if_contains(key) : nullptr;
      if (prop != nullptr) {
        if (std::string m = Misfit(doc, *prop, v, at + "." + std::string(key)); !m.empty()) {
          return m;
        }
        // A member with its own schema is done; additionalProperties speaks for the others alone.
        continue;
      }
      // Three outcomes for an undescribed member: false refuses it, a schema is applied to it, and
      // true or no keyword lets it through.
      const bj::value* extra = s->if_contains("additionalProperties");
      if (extra != nullptr && extra->is_bool() && !extra->as_bool()) {
        return "at " + at + ": \"" + std::string(key) + "\" is not described";
      }
      if (extra != nullptr && extra->is_object()) {
        if (std::string m = Misfit(doc, *extra, v, at + "." + std::string(key)); !m.empty()) {
          return m;
        }
      }
    }
  }
  return "";
}

// The JSON answer schema of an operation's 200, or nullptr for one that
// answers something else (a file, a stream).
const bj::value* AnswerSchema(const bj::object& operation) {
  // "responses" is read with at(), which throws when it is missing, while each later step may be
  // absent and gives nullptr.
  const bj::value* ok = operation.at("responses").as_object().if_contains("200");
  if (ok == nullptr) return nullptr;
  const bj::value* content = ok->as_object().if_contains("content");
  if (content == nullptr) return nullptr;
  const bj::value* media = content->as_object().if_contains("application/json");
  return media != nullptr ? media->as_object().if_contains("schema") : nullptr;
}

// A parameter's example value, as text for a path or a query.
std::string ExampleText(const bj::object& param) {
  const bj::value* example = param.if_contains("example");
  if (example == nullptr) return "";
  // A string is used without quotes, as a path or query needs it; any other value is written as
  // JSON, so 40 becomes "40". An empty string reads the same as no example to the callers.
  return example->is_string() ? std::string(example->as_string()) : WriteJson(*example);
}

// Filled by position in ExampleCall and OpenUiSession, so the order of the members matters.
// OpenUiSession leaves out the last one and gets its default.
struct Call {
  std::string method;
  std::string target;  // below "/api"
  std::string body;    // JSON, or empty
  // Every path value came from an example of the description.
  bool named = true;
};

// An operation's example call: its path values and query values from the
// parameters' examples ("example-<name>" for a path value without one),
// its body from the request body's example.
Call ExampleCall(const std::string& method, const std::string& path, const bj::object& item,
                 const bj::object& operation) {
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, std::string>> query;
  bool unnamed = false;
  // The path item comes first, so a path value the operation gives under the same name replaces
  // the shared one.
  for (const bj::object* holder : {&item, &operation}) {
    const bj::value* list = holder->if_contains("parameters");
    if (list == nullptr) continue;
    for (const bj::value& p : list->as_array()) {
      const bj::object& po = p.as_object();
      if (!po.contains("in")) continue;
      std::string name(po.at("name").as_string());
      std::string example = ExampleText(po);
      // The placeholder keeps the target well formed: a missing example for "id" sends
      // "example-id".
      if (po.at("in") == "path") values[name] = example.empty() ? "example-" + name : example;
      if (po.at("in") == "path" && example.empty()) unnamed = true;
      if (po.at("in") == "query" && !example.empty()) query.emplace_back(name, example);
    }
  }
  // The method goes to upper case for the request line; the description has it in lower case.
  Call call{ToUpperAscii(method), "", "", !unnamed};
  for (const std::string& seg : Split(path)) {
    call.target += "/";
    // Values go into the target as written, with no escaping, so an example must already be fit
    // for a URL. The braces are cut off to look up the name: "{id}" reads values["id"].
    call.target += seg.starts_with("{") ? values[seg.substr(1, seg.size() - 2)] : seg;
  }
  for (size_t i = 0; i < query.size(); ++i) {
    call.target += (i == 0 ? "?" : "&") + query[i].first + "=" + query[i].second;
  }
  if (const bj::value* body = operation.if_contains("requestBody")) {
    const bj::value* media =
        body->as_object().at("content").as_object().if_contains("application/json");
    const bj::value* example =
        media != nullptr ? media->as_object().if_contains("example") : nullptr;
    // An example of {} gives the two characters "{}", not an empty body. ExampleProblems relies on
    // this, as it takes an empty body to mean that there is no example.
    if (example != nullptr) call.body = WriteJson(*example);
  }
  return call;
}

// Holds its own parsed copy of the description, so a test can change one through the non-const
// doc() without touching another's.
class DescribedApi {
 public:
  explicit DescribedApi(std::string_view text)
      : doc_(FromYaml(YAML::Load(std::string(text))).as_object()) {}
  const bj::object& doc() const { return doc_; }
  bj::object& doc() { return doc_; }

  // Every example body posted, then every read whose path values are all
  // given (records the writes made, such as the example canvas), each
  // answer held to its operation: no refusal of its shape (a 400, or the
  // refusal the operation names for its example instead), and a 200's
  // data of the described shape.
  std::vector<std::string> ExampleProblems(
      const std::function<http::InProcessResponse(const Call&)>& send) const {
    std::vector<std::string> problems;
    // The pointers lead into doc_, which must stay unchanged until both lists are sent.
    std::vector<std::tuple<std::string, std::string, const bj::object*, const bj::object*>> writes,
        reads;
    for (const auto& [path, item] : doc_.at("paths").as_object()) {
      for (const auto& [method, operation] : item.as_object()) {
        if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
          continue;
        const bj::object& op = operation.as_object();
        Call call = ExampleCall(std::string(method), std::string(path), item.as_object(), op);
        auto entry = std::tuple{std::string(method), std::string(path), &item.as_object(), &op};
        // The body decides, not the method: an operation of any method with an example body is a
        // write. A bodyless operation is sent if it is a GET with named path values and a JSON
        // answer schema; the others are not sent.
        if (!call.body.empty()) {
          writes.push_back(entry);
        } else if (method == "get" && call.named && AnswerSchema(op) != nullptr) {
          reads.push_back(entry);
        }
      }
    }
    // Writes go out in the order they were collected, all before the first read, so a later call
    // can find what an earlier one stored.
    for (const auto* list : {&writes, &reads}) {
      for (const auto& [method, path, item, op] : *list) {
        Call call = ExampleCall(method, path, *item, *op);
        http::InProcessResponse answer = send(call);
        std::string route = call.method + " " + path;
        const bj::value* refusal = op->if_contains("x-example-refusal");
        auto parsed = ParseJsonObject(answer.body);
        // The answer's "msg" if it has one, otherwise the start of the body, cut to 200 bytes so
        // that a large or non-JSON answer does not flood the report.
        std::string said = parsed && parsed->contains("msg") && (*parsed)["msg"].is_string()
                               ? std::string((*parsed)["msg"].as_string())
                               : answer.body.substr(0, 200);
        if (refusal != nullptr) {
          // The status and the exact words must both match. A 400 for a different reason would
          // mean the example no longer shows the refusal the description names.
          if (answer.status != 400 || said != refusal->as_string()) {
            problems.push_back(route + ": example not refused as described (" +
                               std::to_string(answer.status) + " " + said + ")");
          }
          continue;
        }
        if (answer.status == 400 || answer.status == 413 || answer.status == 422) {
          problems.push_back(route + ": example refused " + std::to_string(answer.status) + " " +
                             said);
          continue;
        }
        // Other statuses, such as 404 or 503, have no described shape to be held to here and are
        // passed over.
        if (answer.status != 200) continue;
        const bj::value* schema = AnswerSchema(*op);
        // A write may answer with a file or a stream; there is then no schema or no JSON object to
        // compare.
        if (schema == nullptr || !parsed) continue;
        if (std::string m = Misfit(doc_, *schema, bj::value(*parsed), "answer"); !m.empty()) {
          problems.push_back(route + ": " + m);
        }
      }
    }
    return problems;
  }

 private:
  bj::object doc_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Each test gets a running workspace from SetUp, and a test may replace it by calling Close, Open
// and OpenUiSession in that order.
class ApiDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  // A started desktop workspace on a fresh data folder.
  void Open() {
    Config c;
    c.profile = kProfileDesktop;
    // The counter gives each opening its own folder, "data-1", then "data-2", so a reopened
    // workspace sees nothing of the previous one's records. HOME and the runtime folder are shared
    // by all openings of one test.
    c.data_dir = (tmp_.path() / ("data-" + std::to_string(++opened_))).string();
    c.auto_migrate = true;
    // Services outside the machine are a refused port of this one.
    c.env = FixedEnv({{"HOME", (tmp_.path() / "home").string()},
                      {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
                      {"ZOLVEX_SKILLHUB_URL", "http://127.0.0.1:9"},
                      {"ZADAVU_NPM_REGISTRY_URL", "http://127.0.0.1:9"},
                      {"ZADAVU_NPM_MIRROR_URL", "http://127.0.0.1:9"},
                      {"ZOLVEX_UPDATE_FEED_URL", "http://127.0.0.1:9"},
                      {"ZOLVEX_DEPTH_MANIFEST_URL", "http://127.0.0.1:9"}});
    c.log = [](std::string_view) {};
    c.request_log = [](std::string_view) {};
    std::filesystem::create_directories(c.data_dir);
    auto rt = DesktopRuntime::Open(c);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = std::move(*rt);
    ASSERT_TRUE(rt_->Start());
    // A session token from the workspace closed before must not go out with calls to this one;
    // OpenUiSession has to be called again after each Open.
    ui_session_.clear();
  }
  void Close() {
    // The check lets Close run twice, or after an Open that failed before setting rt_, which
    // happens when TearDown follows a test that closed or failed to open a workspace.
    if (rt_) {
      EXPECT_TRUE(rt_->Close(Context::Background()));
    }
    rt_.reset();
  }

  // A call as the desktop page makes it.
  http::InProcessResponse Send(const Call& call) {
    // The launch and bootstrap tokens are read from the current runtime on each call, so nothing
    // needs refreshing after a reopen.
    http::InProcessRequest req;
    req.method = call.method;
    req.target = "/api" + call.target;
    req.headers = {{"Host", "127.0.0.1"},
                   {"Origin", "zolvex://app"},
                   {"X-Desktop-Token", rt_->LaunchToken()},
                   {"X-Zolvex-UI-Bootstrap", rt_->UIBootstrapToken()}};
    // Left out until there is a session, since the call that opens one goes through here too.
    if (!ui_session_.empty()) req.headers.emplace_back("X-Zolvex-Ui-Session", ui_session_);
    if (!call.body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = call.body;
    }
    return http::CallInProcess(rt_->Handler(), std::move(req));
  }
  void OpenUiSession() {
    // Needs a started workspace. The ASSERTs leave just this function, so after a failure the
    // caller goes on with an empty session.
    auto answer = Send({"POST", "/assistant/ui-session", ""});
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto parsed = ParseJsonObject(answer.body);
    ASSERT_TRUE(parsed);
    ui_session_ = std::string((*parsed)["data"].at("token").as_string());
  }

  // Declared before rt_ so that it is destroyed after it: the runtime must be gone before its data
  // folder is.
  testing::TempDir tmp_;
  int opened_ = 0;
  std::unique_ptr<DesktopRuntime> rt_;
  std::string ui_session_;
};

TEST_F(ApiDocumentTest, EveryRegisteredRouteIsDescribedOrNamedAsNotCalled) {
  // Compares the two tables without sending anything, so no UI session is opened.
  DescribedApi api(handler::OpenAPIDocument());
  auto problems = CoverageProblems(api.doc(), TableOf(rt_->Routes()));
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

TEST_F(ApiDocumentTest, EveryExampleIsTakenByItsRouteAndAnsweredAsDescribed) {
  OpenUiSession();
  DescribedApi api(handler::OpenAPIDocument());
  auto problems = api.ExampleProblems([this](const Call& c) { return Send(c); });
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// The check's own faults planted in a copy of the description: each must
// be reported, naming the route, by the same checks the document passes.
TEST_F(ApiDocumentTest, PlantedMismatchesAreReported) {
  // Returns the media object that holds both "schema" and "example", despite the name. A path or
  // method the description lacks makes operator[] insert a null, and as_object then throws, so a
  // stale case fails instead of planting its fault elsewhere.
  auto schema = [](bj::object& doc, std::string_view path, std::string_view method) -> bj::object& {
    return doc["paths"]
        .as_object()[path]
        .as_object()[method]
        .as_object()["requestBody"]
        .as_object()["content"]
        .as_object()["application/json"]
        .as_object();
  };
  struct Case {
    std::string name;
    std::function<void(bj::object&)> plant;
    std::string reported;
    // Found by sending the examples (on a workspace of its own), not by
    // the table alone.
    bool sends = true;
  } cases[] = {
      {"a registered route left out",
       [](bj::object& doc) { doc["paths"].as_object()["/asset-folders"].as_object().erase("get"); },
       "registered but not described: GET /asset-folders", false},
      {"a route the program does not register",
       [](bj::object& doc) {
         // Without "parameters" this also draws a complaint about the undeclared {id}; the case
         // looks for the missing route.
         doc["paths"].as_object()["/asset-folders/{id}/cover"] =
             bj::object{{"get", bj::object{{"responses", bj::object()}}}};
       },
       "described but not registered: GET /asset-folders/{id}/cover", false},
      {"a body whose member the route no longer takes",
       [&schema](bj::object& doc) {
         bj::object& media = schema(doc, "/asset-folders", "post");
         // Example bodies are not compared with their request schema by these checks, so changing
         // both together leaves it to the route itself to refuse "title" with a 400.
         media["schema"].as_object()["properties"] =
             bj::object{{"title", bj::object{{"type", "string"}}}};
         media["example"] = bj::object{{"title", "分镜参考"}};
       },
       "POST /asset-folders: example refused 400"},
      {"a body member of another type",
       [&schema](bj::object& doc) {
         schema(doc, "/asset-folders", "post")["example"] = bj::object{{"name", 40}};
       },
       "POST /asset-folders: example refused 400"},
      {"an answer member of another type",
       [](bj::object& doc) {
         // The schema is shared, so other answers with a folder in them are reported too. The
         // expected line needs at least one folder in the list, because an empty array has no
         // element to misfit.
         doc["components"]
             .as_object()["schemas"]
             .as_object()["AssetFolder"]
             .as_object()["properties"]
             .as_object()["name"] = bj::object{{"type", "integer"}};
       },
       "GET /asset-folders: at answer.data.folders[0].name: string where the description says "
       "integer"},
      {"an answer without a described member",
       [](bj::object& doc) {
         bj::object& folder =
             doc["components"].as_object()["schemas"].as_object()["AssetFolder"].as_object();
         // Making a member required that the answer does not carry shows that absence is reported,
         // as distinct from a wrong type.
         folder["required"].as_array().emplace_back("coverResourceId");
       },
       "POST /asset-folders: at answer.data.folder: no \"coverResourceId\""},
      {"an example refused for a reason other than the one described",
       [](bj::object& doc) {
         // The route still answers 400, so this case passes just because the message is compared
         // as well as the status.
         doc["paths"]
             .as_object()["/asset-folders/{id}"]
             .as_object()["patch"]
             .as_object()["x-example-refusal"] = "素材分类名称不能超过 40 个字符";
       },
       "PATCH /asset-folders/{id}: example not refused as described (400 素材分类不存在)"},
  };
  for (auto& c : cases) {
    // A fresh copy for each case, so planted faults do not add up.
    DescribedApi api(handler::OpenAPIDocument());
    c.plant(api.doc());
    // The table check runs for the sending cases as well, while the runtime is still open.
    std::vector<std::string> problems = CoverageProblems(api.doc(), TableOf(rt_->Routes()));
    if (c.sends) {
      // Each on a workspace of its own, as CI sends the document's once.
      Close();
      Open();
      OpenUiSession();
      for (auto& p : api.ExampleProblems([this](const Call& call) { return Send(call); })) {
        problems.push_back(std::move(p));
      }
    }
    std::string all = Joined(problems);
    // A planted fault may cause further problems, so the expected text is searched for in all of
    // them. EXPECT lets the remaining cases run after a failure.
    EXPECT_NE(all.find(c.reported), std::string::npos) << c.name << ":\n" << all;
  }
}

}  // namespace
}  // namespace zolvex::bootstrap
