// The workspace commands: list and call operations, read and edit
// canvases, read assets and tasks, register a client and, on the owner's
// channel, list and approve orders and list and undo outside writes.
#include <cstdio>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "cli/cli/internal.h"

namespace zolvex::cli {
namespace {

Status Usage(int code, std::string reason, std::string msg) {
  return Fail(Refuse(code, std::move(reason), std::move(msg)));
}

// Calls an operation and prints its result.
Status CallAndPrint(Command& c, std::string_view op, std::string_view key, std::string params,
                    bool json) {
  // An error returns from here before anything is printed, so output appears only for a call that
  // succeeded. key goes out as opId, and the lookup commands pass it empty.
  ZX_ASSIGN_OR_RETURN(std::string data, c.client.CallOp(Context::Background(), op, key, params));
  PrintResult(c.io, data, json);
  return Ok();
}

// For routes that are not operations: it sends the body as given, without the opId and params
// wrapper that CallOp adds.
Status DoAndPrint(Command& c, std::string_view method, const std::string& path,
                  std::optional<std::string> body, bool json) {
  ZX_ASSIGN_OR_RETURN(std::string data,
                      c.client.Do(Context::Background(), method, path, std::move(body)));
  PrintResult(c.io, data, json);
  return Ok();
}

// Gives the words past the first n, or none when there are n or fewer. For "node update --canvas
// c1" and n = 2 that leaves "--canvas c1".
std::vector<std::string> After(const std::vector<std::string>& args, size_t n) {
  if (args.size() <= n) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(n), args.end()};
}

// Shows the pattern of the flag-based commands below: declare the flags, parse, check, build the
// parameters, call. The declared pointers are read only after Parse, which fills them in.
Status ZadavuGet(Command& c, const std::vector<std::string>& args) {
  FlagSet fs("zadavu get", c.io);
  auto* canvas = fs.Text("canvas", "", "画布 ID");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(args);
  if (!parsed) return FlagError(parsed);
  if (canvas->empty()) return Usage(2, "missing_flag", "--canvas 必填");
  JsonWriter w;
  w.BeginObject().Text("zadavuId", *canvas).EndObject();
  return CallAndPrint(c, "zadavu.get", "", w.Done(), *json);
}

Status CanvasSearch(Command& c, const std::vector<std::string>& args) {
  FlagSet fs("zadavu search", c.io);
  auto* query = fs.Text("query", "", "搜索关键字");
  auto* page = fs.Int("page", 1, "页码");
  auto* size = fs.Int("page-size", 20, "每页数量");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(args);
  if (!parsed) return FlagError(parsed);
  JsonWriter w;
  w.BeginObject().Int("page", *page).Int("pageSize", *size).Text("query", *query).EndObject();
  return CallAndPrint(c, "zadavu.search", "", w.Done(), *json);
}

// Only the idempotency key is required. It goes out beside the parameters, as opId, while an
// optional field left empty is omitted, so the workspace sees no title at all instead of an empty
// one.
Status CanvasCreate(Command& c, const std::vector<std::string>& args) {
  FlagSet fs("zadavu create", c.io);
  auto* canvas = fs.Text("canvas", "", "可选自定义画布 ID");
  auto* title = fs.Text("title", "", "画布标题（默认：未命名画布）");
  auto* project = fs.Text("project", "", "可选关联项目 ID");
  auto* folder = fs.Text("folder", "", "可选画布文件夹 ID");
  auto* op_id = fs.Text("op-id", "", "幂等键（必填）");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(args);
  if (!parsed) return FlagError(parsed);
  if (op_id->empty()) return Usage(2, "missing_flag", "--op-id 必填");
  JsonWriter w;
  w.BeginObject()
      .TextUnlessEmpty("folderId", *folder)
      .TextUnlessEmpty("projectId", *project)
      .TextUnlessEmpty("title", *title)
      .TextUnlessEmpty("zadavuId", *canvas)
      .EndObject();
  return CallAndPrint(c, "zadavu.create", *op_id, w.Done(), *json);
}

// Changes one node of a canvas. The revision must be above 0, because the default 0 stands for a
// flag that was not given.
Status CanvasNodeUpdate(Command& c, const std::vector<std::string>& args) {
  FlagSet fs("zadavu node update", c.io);
  auto* canvas = fs.Text("canvas", "", "画布 ID");
  auto* node = fs.Text("node", "", "节点 ID");
  auto* revision = fs.Int("expected-revision", 0, "读取画布时的 revision（必填）");
  auto* title = fs.Text("title", "", "新标题");
  auto* prompt = fs.Text("prompt", "", "新的生成提示词");
  auto* content = fs.Text("content", "", "新的内容");
  auto* op_id = fs.Text("op-id", "", "幂等键（必填）");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(args);
  if (!parsed) return FlagError(parsed);
  if (canvas->empty() || node->empty() || op_id->empty() || *revision <= 0) {
    return Usage(2, "missing_flag", "--zadavu/--node/--op-id/--expected-revision 均为必填");
  }
  // Only the fields given on the command line change, even to empty.
  if (!fs.Seen("title") && !fs.Seen("prompt") && !fs.Seen("content")) {
    return Usage(2, "empty_patch", "至少要给出 --title/--prompt/--content 之一");
  }
  // With --title "" and revision 7 the result is
  // {"expectedRevision":7,"nodeId":"n1","patch":{"title":""},"zadavuId":"c1"}: the empty title is
  // sent, and prompt and content are absent. The two EndObject calls close the patch, then the
  // whole.
  JsonWriter w;
  w.BeginObject().Int("expectedRevision", *revision).Text("nodeId", *node).BeginObject("patch");
  if (fs.Seen("content")) w.Text("content", *content);
  if (fs.Seen("prompt")) w.Text("prompt", *prompt);
  if (fs.Seen("title")) w.Text("title", *title);
  w.EndObject().Text("zadavuId", *canvas).EndObject();
  return CallAndPrint(c, "zadavu.node.update", *op_id, w.Done(), *json);
}

// Creates the given nodes in one call. All the specifications are read before anything is sent, so
// one bad entry stops the whole request.
Status CanvasNodesCreate(Command& c, const std::vector<std::string>& args) {
  FlagSet fs("zadavu nodes create", c.io);
  auto* canvas = fs.Text("canvas", "", "画布 ID");
  auto* revision = fs.Int("expected-revision", 0, "读取画布时的 revision（必填）");
  auto* op_id = fs.Text("op-id", "", "幂等键（必填）");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto* nodes = fs.List("node", "节点，格式 title:type[:prompt]，可重复");
  auto parsed = fs.Parse(args);
  if (!parsed) return FlagError(parsed);
  if (canvas->empty() || op_id->empty() || *revision <= 0 || nodes->empty()) {
    return Usage(2, "missing_flag", "--zadavu/--op-id/--expected-revision/--node 必填");
  }
  JsonWriter w;
  w.BeginObject().Int("expectedRevision", *revision).BeginArray("nodes");
  for (const std::string& spec : *nodes) {
    // Only the first two colons split the text. "Intro:text:a: b" has them at 5 and 10, which
    // gives the title Intro, the type text (10 - 5 - 1 = 4 characters) and the prompt "a: b" with
    // its own colon intact.
    size_t first = spec.find(':');
    if (first == std::string::npos) {
      return Usage(2, "bad_node_spec", "节点格式应为 title:type[:prompt]：" + spec);
    }
    size_t second = spec.find(':', first + 1);
    std::string_view whole = spec;
    w.BeginObject();
    // Without a second colon the prompt is left out and the type runs to the end; "Intro:text:"
    // instead sends an empty prompt.
    if (second != std::string::npos) w.Text("prompt", whole.substr(second + 1));
    w.Text("title", whole.substr(0, first));
    w.Text("type", whole.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                       : second - first - 1));
    w.EndObject();
  }
  w.EndArray().Text("zadavuId", *canvas).EndObject();
  return CallAndPrint(c, "zadavu.nodes.create", *op_id, w.Done(), *json);
}

Status CanvasEdgeCreate(Command& c, const std::vector<std::string>& args) {
  FlagSet fs("zadavu edge create", c.io);
  auto* canvas = fs.Text("canvas", "", "画布 ID");
  auto* from = fs.Text("from", "", "起点节点 ID");
  auto* to = fs.Text("to", "", "终点节点 ID");
  auto* revision = fs.Int("expected-revision", 0, "读取画布时的 revision（必填）");
  auto* op_id = fs.Text("op-id", "", "幂等键（必填）");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(args);
  if (!parsed) return FlagError(parsed);
  if (canvas->empty() || from->empty() || to->empty() || op_id->empty() || *revision <= 0) {
    return Usage(2, "missing_flag", "--zadavu/--from/--to/--op-id/--expected-revision 必填");
  }
  JsonWriter w;
  w.BeginObject()
      .Int("expectedRevision", *revision)
      .Text("fromNodeId", *from)
      .Text("toNodeId", *to)
      .Text("zadavuId", *canvas)
      .EndObject();
  return CallAndPrint(c, "zadavu.edge.create", *op_id, w.Done(), *json);
}

// The owner-channel lists: the canvas filter, trimmed, as a query value.
Status OwnerList(Command& c, const char* name, const std::string& route,
                 const std::vector<std::string>& args) {
  FlagSet fs(name, c.io);
  auto* canvas = fs.Text("canvas", "", "按画布 ID 过滤");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(args);
  if (!parsed) return FlagError(parsed);
  // The flags are parsed first, so a mistyped one ends the command before the owner's file is
  // read.
  c.client.EnsureLocalOwnerToken();
  std::string path = route;
  std::string filter = Trim(*canvas);
  // The canvas " c 1 " is trimmed and encoded to ?zadavuId=c+1; a blank one leaves the route
  // unfiltered.
  if (!filter.empty()) path += "?zadavuId=" + QueryValue(filter);
  return DoAndPrint(c, "GET", path, std::nullopt, *json);
}

// The value of a hand-scanned flag written as "--name v", "-name v" or
// "--name=v"; nothing when `arg` is not that flag.
std::optional<Status> ScanValue(const std::vector<std::string>& args, size_t& i,
                                std::string_view name, std::string& into) {
  // There are three outcomes: no value when the word is something else, Ok when into was set, and
  // a failure when the value is missing. i moves on only when the value is a separate word: with
  // "--canvas c1 --json" and i = 0 it ends at 1, and the caller's loop goes on at 2. A repeated
  // flag overwrites the earlier value.
  std::string a = Trim(args[i]);
  std::string two = "--" + std::string(name);
  std::string one = "-" + std::string(name);
  if (a == two || a == one) {
    if (i + 1 >= args.size()) return Usage(2, "missing_flag", two + " 需要参数");
    into = Trim(args[++i]);
    return Ok();
  }
  if (a.starts_with(two + "=")) {
    into = Trim(std::string_view(a).substr(two.size() + 1));
    return Ok();
  }
  return std::nullopt;
}

}  // namespace

// Prints the operations as a JSON array or as one line each. The filter is applied by ListOps,
// after the whole list has been fetched.
Status RunOpsList(Command& c, const std::vector<std::string>& args) {
  FlagSet fs("ops", c.io);
  auto* read_only = fs.Bool("read-only", false, "只列出只读操作");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(args);
  if (!parsed) return FlagError(parsed);
  ZX_ASSIGN_OR_RETURN(auto ops, c.client.ListOps(Context::Background(), *read_only));
  if (*json) {
    JsonWriter w;
    w.BeginArray();
    for (const auto& d : ops) {
      // params is already JSON text and goes in raw; Text would turn it into a quoted string.
      // submitsGeneration appears only when true, so readers must take its absence as false.
      w.BeginObject()
          .Text("id", d.id)
          .Text("summary", d.summary)
          .Bool("readOnly", d.read_only)
          .Text("scope", d.scope)
          .Raw("params", d.params);
      if (d.submits_generation) w.Bool("submitsGeneration", true);
      w.EndObject();
    }
    w.EndArray();
    return EmitJson(c.io, w.Done());
  }
  std::string text;
  for (const auto& d : ops) {
    std::string id = d.id;
    // Pads short IDs so that the columns line up: zadavu.get has 10 characters and gets 14 spaces.
    // An ID longer than 24 is not cut and pushes the rest of its line to the right.
    if (id.size() < 24) id.append(24 - id.size(), ' ');
    text += id + " " + (d.read_only ? "read " : "write") + "  scope=" + d.scope + "  " + d.summary +
            "\n";
  }
  std::fputs(text.c_str(), c.io.out);
  return Ok();
}

// Calls whichever operation is named, with parameters given as JSON text. The name is the first
// word and the flags follow it; without --operation-id an empty opId is sent.
Status RunOpsCall(Command& c, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("ops call requires an operation ID");
  FlagSet fs("ops call", c.io);
  auto* params = fs.Text("params", "{}", "operation JSON parameters");
  auto* op_id = fs.Text("operation-id", "", "stable write idempotency key");
  (void)fs.Bool("json", true, "JSON output");
  // An operation name never starts with a dash: "ops call -h" (or a flag in
  // the name's place) is read by the flag set, so that a help request ends
  // as it does after a name, and nothing is sent.
  const bool flag_first = args[0].starts_with("-");
  ZX_RETURN_IF_ERROR(fs.Parse(flag_first ? args : After(args, 1)));
  if (flag_first) return Fail("ops call requires an operation ID");
  // CallOp pastes the parameters into the body without escaping, so text that does not parse must
  // stop here or it would break the request around it.
  if (!ParseJson(*params)) return Fail("invalid JSON params");
  ZX_ASSIGN_OR_RETURN(std::string data,
                      c.client.CallOp(Context::Background(), args[0], *op_id, Trim(*params)));
  // The result is JSON whatever --json says; the flag is declared so that passing it is not an
  // error.
  return EmitJson(c.io, data);
}

// Routes on the first word. get, search and create take their flags from the second word on; node,
// nodes and edge need a verb first, which RequireVerb checks before After skips both words.
Status RunZadavu(Command& c, const std::vector<std::string>& args) {
  if (args.empty()) {
    return Usage(2, "missing_subcommand", "zadavu 需要 create|get|search|node|nodes|edge");
  }
  const std::string& word = args[0];
  if (word == "get") return ZadavuGet(c, After(args, 1));
  if (word == "search") return CanvasSearch(c, After(args, 1));
  if (word == "create") return CanvasCreate(c, After(args, 1));
  if (word == "node") {
    ZX_RETURN_IF_ERROR(RequireVerb("node", args, "update"));
    return CanvasNodeUpdate(c, After(args, 2));
  }
  if (word == "nodes") {
    ZX_RETURN_IF_ERROR(RequireVerb("nodes", args, "create"));
    return CanvasNodesCreate(c, After(args, 2));
  }
  if (word == "edge") {
    ZX_RETURN_IF_ERROR(RequireVerb("edge", args, "create"));
    return CanvasEdgeCreate(c, After(args, 2));
  }
  return Usage(2, "unknown_subcommand", "未知 canvas 子命令: " + word);
}

Status RunAsset(Command& c, const std::vector<std::string>& args) {
  if (args.empty()) return Usage(2, "missing_subcommand", "asset 需要 list|get");
  if (args[0] == "list") {
    FlagSet fs("asset list", c.io);
    auto* query = fs.Text("query", "", "搜索关键字");
    auto* kind = fs.Text("kind", "", "素材类型");
    auto* favorite = fs.Bool("favorite", false, "只列出收藏");
    auto* recent = fs.Bool("recent", false, "只列出最近使用");
    auto* project = fs.Text("project", "", "项目来源");
    auto* generated = fs.Bool("generated", false, "只列出生成历史");
    auto* page = fs.Int("page", 1, "页码");
    auto* size = fs.Int("page-size", 40, "每页数量");
    auto* json = fs.Bool("json", false, "输出 JSON");
    auto parsed = fs.Parse(After(args, 1));
    if (!parsed) return FlagError(parsed);
    JsonWriter w;
    // Every filter is sent, also when false or empty, so the workspace receives the same set of
    // keys on each list call.
    w.BeginObject()
        .Bool("favorite", *favorite)
        .Bool("generated", *generated)
        .Text("kind", *kind)
        .Int("page", *page)
        .Int("pageSize", *size)
        .Text("project", *project)
        .Text("query", *query)
        .Bool("recent", *recent)
        .EndObject();
    return CallAndPrint(c, "asset.list", "", w.Done(), *json);
  }
  if (args[0] == "get") {
    FlagSet fs("asset get", c.io);
    auto* asset = fs.Text("asset", "", "素材 ID");
    auto* json = fs.Bool("json", false, "输出 JSON");
    auto parsed = fs.Parse(After(args, 1));
    if (!parsed) return FlagError(parsed);
    if (asset->empty()) return Usage(2, "missing_flag", "--asset 必填");
    JsonWriter w;
    w.BeginObject().Text("assetId", *asset).EndObject();
    return CallAndPrint(c, "asset.get", "", w.Done(), *json);
  }
  return Usage(2, "unknown_subcommand", "未知 asset 子命令: " + args[0]);
}

Status RunTask(Command& c, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "get") return Usage(2, "missing_subcommand", "task 需要 get");
  FlagSet fs("task get", c.io);
  auto* task = fs.Text("task", "", "任务 ID");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(After(args, 1));
  if (!parsed) return FlagError(parsed);
  if (task->empty()) return Usage(2, "missing_flag", "--task 必填");
  JsonWriter w;
  w.BeginObject().Text("taskId", *task).EndObject();
  return CallAndPrint(c, "task.get", "", w.Done(), *json);
}

// Mode, approval and kind are passed on without a check against the values named in their help
// text, and an empty label is passed on too. The request goes to its own route instead of through
// CallOp, so it carries no idempotency key.
Status RunClient(Command& c, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "register") {
    return Usage(2, "missing_subcommand", "client 需要 register");
  }
  FlagSet fs("client register", c.io);
  auto* label = fs.Text("label", "", "客户端名称");
  auto* mode = fs.Text("mode", "read-write", "read-only 或 read-write");
  auto* approval = fs.Text("approval", "caller",
                           "生成审批模式：ask（每次问我）、caller（调用方自己批）或 auto（自动）");
  auto* kind = fs.Text("kind", "other", "codex、claude、cursor 或 other");
  auto* json = fs.Bool("json", false, "输出 JSON");
  auto parsed = fs.Parse(After(args, 1));
  if (!parsed) return FlagError(parsed);
  JsonWriter w;
  w.BeginObject()
      .Text("label", *label)
      .Text("mode", *mode)
      .Text("approvalMode", *approval)
      .Text("kind", *kind)
      .EndObject();
  return DoAndPrint(c, "POST", "/ops/clients", w.Done(), *json);
}

Status RunOrders(Command& c, const std::vector<std::string>& args) {
  return OwnerList(c, "orders", "/ops/orders", args);
}

Status RunExternalWrites(Command& c, const std::vector<std::string>& args) {
  return OwnerList(c, "writes", "/ops/external-writes", args);
}

// Scans the words by hand, so the ID may stand before or after --json, or be given as --proposal.
// "approve p1 --json" and "approve --json p1" do the same.
Status RunApprove(Command& c, const std::vector<std::string>& args) {
  bool json = false;
  std::string proposal;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = Trim(args[i]);
    // Help ends the command at once with Ok, so nothing is approved even when an ID came before
    // it.
    if (a == "--help" || a == "-h") {
      std::fputs("用法: zolvex approve <proposalId> [--json]\n", c.io.err);
      return Ok();
    }
    if (a == "--json" || a == "-json") {
      json = true;
      continue;
    }
    // The condition tests whether the word was this flag at all; the status inside then tells
    // whether its value was there. The test must come before the dash check, which would refuse
    // --proposal as unknown.
    if (auto st = ScanValue(args, i, "proposal", proposal)) {
      ZX_RETURN_IF_ERROR(*st);
      continue;
    }
    if (a.starts_with("-")) return Usage(2, "bad_flags", "未知参数: " + a);
    // A second bare word is refused instead of replacing the first, so one command approves at
    // most one order.
    if (!proposal.empty()) return Usage(2, "bad_flags", "多余的参数: " + a);
    proposal = a;
  }
  if (proposal.empty()) {
    return Usage(2, "missing_flag", "请提供生成单编号：zolvex approve <proposalId>");
  }
  // The token must be in place before the request is built. The ID is encoded into the path: a/b
  // gives /ops/orders/a%2Fb/approve.
  c.client.EnsureLocalOwnerToken();
  return DoAndPrint(c, "POST", "/ops/orders/" + PathSegment(proposal) + "/approve", "{}", json);
}

namespace {

struct LatestWrite {
  std::string op_id;
  std::string canvas;
};

// The first write of the list (newest first) not yet undone; a registered
// client only undoes its own writes, so it looks only at those.
Result<LatestWrite> FindLatestUndoableWrite(Command& c) {
  // Relies on the order of the list and returns the first entry that qualifies, without comparing
  // times.
  ZX_ASSIGN_OR_RETURN(std::string data, c.client.Do(Context::Background(), "GET",
                                                    "/ops/external-writes", std::nullopt));
  auto parsed = ParseJsonObject(data);
  if (!parsed) return Fail(Refuse(1, "invalid_envelope", "外部写入列表无法读取"));
  const boost::json::value* writes = parsed->if_contains("writes");
  if (writes != nullptr && writes->is_array()) {
    for (const boost::json::value& item : writes->as_array()) {
      if (!item.is_object()) continue;
      const boost::json::object& o = item.as_object();
      // Only a true undone skips the entry; a missing or non-boolean one counts as not undone.
      const boost::json::value* undone = o.if_contains("undone");
      if (undone != nullptr && undone->is_bool() && undone->as_bool()) continue;
      // With an empty client ID the writes of all clients qualify. For client a, a list that holds
      // b's write followed by a's gives a's.
      if (!c.client.ClientId().empty() && EnvelopeText(o, "clientId") != c.client.ClientId()) {
        continue;
      }
      LatestWrite found{EnvelopeText(o, "opId"), EnvelopeText(o, "zadavuId")};
      // An entry without an opId cannot be named in the undo path, so the search goes on.
      if (!found.op_id.empty()) return found;
    }
  }
  // Also reached when writes is missing or not an array. Code 3 is the one MapEnvelopeError gives
  // for 404.
  return Fail(Refuse(3, "external_write_not_found", "没有可撤销的外部写入"));
}

}  // namespace

// Three forms lead to one request: "undo w1" names the write, "undo --canvas c1" means the latest
// write in c1, and "undo latest" has the write looked up here first. The canvas may stay empty
// when an ID is given.
Status RunUndoExternalWrite(Command& c, const std::vector<std::string>& args) {
  bool json = false;
  std::string canvas;
  std::string op_id;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = Trim(args[i]);
    if (a == "--help" || a == "-h") {
      std::fputs("用法: zolvex undo <opId|latest> [--canvas <id>] [--json]\n", c.io.err);
      return Ok();
    }
    if (a == "--json" || a == "-json") {
      json = true;
      continue;
    }
    if (auto st = ScanValue(args, i, "canvas", canvas)) {
      ZX_RETURN_IF_ERROR(*st);
      continue;
    }
    if (auto st = ScanValue(args, i, "op-id", op_id)) {
      ZX_RETURN_IF_ERROR(*st);
      continue;
    }
    if (a.starts_with("-")) return Usage(2, "bad_flags", "未知参数: " + a);
    if (!op_id.empty()) return Usage(2, "bad_flags", "多余的参数: " + a);
    op_id = a;
  }
  // A bare undo is refused, so undoing the newest write over all canvases takes the explicit word
  // latest.
  if (op_id.empty() && canvas.empty()) {
    return Usage(2, "missing_flag",
                 "请提供写入 opId 或 --canvas：zolvex undo <opId> [--canvas <id>]");
  }
  if (op_id.empty()) op_id = "latest";
  // Must come before the lookup below, which already sends a request with these credentials.
  c.client.EnsureLocalOwnerToken();
  if (op_id == "latest" && canvas.empty()) {
    // The workspace finds "latest" within one canvas; across canvases the
    // newest write the caller may undo is picked here from the write list.
    ZX_ASSIGN_OR_RETURN(LatestWrite latest, FindLatestUndoableWrite(c));
    // The canvas is taken from the same entry as the ID, so the body below names the canvas the
    // write belongs to.
    op_id = std::move(latest.op_id);
    canvas = std::move(latest.canvas);
  }
  JsonWriter w;
  w.BeginObject().Text("zadavuId", canvas).EndObject();
  return DoAndPrint(c, "POST", "/ops/external-writes/" + PathSegment(op_id) + "/undo", w.Done(),
                    json);
}

}  // namespace zolvex::cli
