// `zolvex mcp serve`: the workspace's operations and business routes as
// tools of a Model Context Protocol server on standard input and output.
// Every call is one request to the workspace; nothing runs here.
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/kernel/base64.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "cli/cli/internal.h"

namespace zolvex::cli {
namespace {

using namespace std::chrono_literals;

// Used for a decoded part whose type is neither image/ nor audio/, whatever that type is.
constexpr char kVideoNote[] =
    "视频片段未附带：MCP 没有视频内容类型。看画面请用 mode=frames，看连续动作或听声音请用 "
    "media.review。";
constexpr char kUndecodableNote[] = "媒体数据无法解码，未附带";

// Cancels a context on Ctrl-C. SIGINT is blocked in this thread (and so in
// the threads it starts) and read from a signalfd by one watching thread.
class InterruptWatch {
 public:
  explicit InterruptWatch(Context ctx) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Threads inherit the mask of the thread that starts them, so this object must be built before
    // any thread that should leave SIGINT alone. The previous mask is kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::jthread([this, ctx] {
      // Waits for either an interrupt or the destructor's byte on the stop pipe. Only the first
      // cancels the context.
      pollfd p[2] = {{signal_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (p[0].revents != 0) {
        signalfd_siginfo info;
        // Reading takes the pending signal off the queue, so it is not delivered when the
        // destructor restores the old mask.
        [[maybe_unused]] ssize_t n = ::read(signal_fd_, &info, sizeof info);
        ctx.Cancel();
      }
    });
  }
  ~InterruptWatch() {
    // The thread is stopped and joined before its descriptors are closed, and the mask is restored
    // last.
    if (thread_.joinable()) {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int fd : {signal_fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  sigset_t old_;
  int signal_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::jthread thread_;
};

bool Offered(const OpDescriptor& op) {
  // The first two tests drop whole families by prefix, the dot included; the last two drop single
  // operations by their exact id.
  return !op.id.starts_with("conversation.") && !op.id.starts_with("skill.publish.") &&
         op.id != "skill.script.run" && op.id != "zadavu.document.patch";
}

// Media operations answer their parts inline; the image and audio parts
// become blocks of their own and each part leaves a fact in the text.
mcp::ToolResult OpToolContent(const std::string& raw) {
  // Hands the reply on unchanged as one text block. A single part of unexpected shape sends the
  // whole reply this way, so the media is converted completely or not at all.
  auto fallback = [&] { return mcp::TextResult(raw); };
  auto parsed = ParseJson(raw);
  if (!parsed || !parsed->is_object()) return fallback();
  json::object& top = parsed->as_object();
  if (!JsonString(top, "op").value_or("").starts_with("media.")) return fallback();
  json::value* result = top.if_contains("result");
  if (result == nullptr || !result->is_object()) return fallback();
  json::value* content = result->as_object().if_contains("content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) {
    return fallback();
  }
  std::vector<mcp::Content> blocks;
  json::array facts;
  for (const json::value& item : content->as_array()) {
    if (!item.is_object()) return fallback();
    const json::object& part = item.as_object();
    for (const char* key : {"type", "mimeType", "data", "sha256"}) {
      const json::value* v = part.if_contains(key);
      // A missing or null member is accepted and read as an empty string below; another type makes
      // the reply fall back.
      if (v != nullptr && !v->is_null() && !v->is_string()) return fallback();
    }
    std::string type = JsonString(part, "type").value_or("");
    std::string mime = JsonString(part, "mimeType").value_or("");
    std::string sha = JsonString(part, "sha256").value_or("");
    json::object fact;
    fact["type"] = type;
    fact["mimeType"] = mime;
    if (!sha.empty()) fact["sha256"] = sha;
    if (const json::value* source = part.if_contains("source");
        source != nullptr && !source->is_null()) {
      fact["source"] = *source;
    }
    auto bytes = Base64DecodePadded(JsonString(part, "data").value_or(""));
    // Also covers a part without "data", which decodes from an empty string to no bytes.
    if (!bytes || bytes->empty()) {
      fact["note"] = kUndecodableNote;
    } else if (mime.starts_with("image/")) {
      fact["attached"] = "image";
      blocks.push_back({mcp::Content::Kind::kImage, std::move(*bytes), mime});
    } else if (mime.starts_with("audio/")) {
      fact["attached"] = "audio";
      blocks.push_back({mcp::Content::Kind::kAudio, std::move(*bytes), mime});
    } else {
      fact["note"] = kVideoNote;
    }
    facts.push_back(std::move(fact));
  }
  *content = std::move(facts);
  // The facts have replaced the parts by now, so the text no longer carries the base64 data. It
  // comes first, and the media blocks follow in the order of their parts.
  mcp::ToolResult r = mcp::TextResult(WriteJson(*parsed, {.sort_keys = true}));
  for (auto& b : blocks) r.content.push_back(std::move(b));
  return r;
}

mcp::ToolResult CallOpTool(Client& client, const OpDescriptor& op, const Context& ctx,
                           const json::value* args) {
  json::object params;
  if (args != nullptr && !args->is_null()) {
    if (!args->is_object()) {
      return ToolError(
          Refuse(8, "invalid_arguments",
                 "arguments must be a JSON object, not " + std::string(JsonKindName(*args))));
    }
    params = args->as_object();
  }
  std::string key;
  if (!op.read_only) {
    // The key is trimmed, so one made only of blanks counts as missing. For a read-only operation
    // it stays empty, even if the caller sent one.
    key = Trim(JsonString(params, "operationId").value_or(""));
    if (key.empty()) {
      return ToolError(Refuse(8, "missing_operation_id",
                              "写操作必须在参数里提供 operationId，并在重试时复用同一个值"));
    }
  }
  // The key travels as an argument of its own, so neither name is passed on among the operation's
  // parameters.
  params.erase("operationId");
  params.erase("opId");
  auto data = client.CallOp(ctx, op.id, key, WriteJson(params, {.sort_keys = true}));
  if (!data) return ToolError(data.error());
  return OpToolContent(*data);
}

}  // namespace

// Failures become a tool result with the error flag, not a JSON-RPC error, so the agent reads the
// reason as the call's content. `details` is inserted raw and must already be JSON text.
mcp::ToolResult ToolError(const Error& err) {
  JsonWriter w;
  w.BeginObject();
  if (const auto* ce = err.As<CommandError>()) {
    w.Int("code", ce->code);
    if (!ce->details.empty()) w.Raw("details", ce->details);
    w.Text("message", ce->msg).Text("reason", ce->reason);
  } else {
    w.Text("message", err.Text()).Text("reason", "operation_failed");
  }
  w.EndObject();
  return mcp::TextResult(w.Done(), true);
}

Status RunMCP(Command& c, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "serve") {
    return Fail(Refuse(2, "missing_subcommand", "mcp 需要 serve"));
  }
  FlagSet fs("mcp serve", c.io);
  bool* read_only = fs.Bool("read-only", false, "只暴露只读工具");
  // The environment variable sets only the default, and only the exact value "1" turns it on; the
  // flag can then change it.
  bool* all_business = fs.Bool(
      "all-business-tools", c.env(kEnvZolvexMCPAllBusinessTools) == "1",
      "把每个底层业务接口注册成单独的工具（默认只给 business.list / business.call 两个入口）");
  auto parsed = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed) return FlagError(parsed);

  Context serving = Context::Background().WithCancel();
  // Started before the first request to the workspace, so Ctrl-C can cancel the startup as well as
  // the serving.
  InterruptWatch interrupt(serving);

  // A child of `serving`, so it ends after 5 s or on an interrupt, whichever is first. It bounds
  // the listing of operations only; the catalog below is fetched under `serving`.
  Context startup = serving.WithTimeout(5s);
  auto ops = c.client.ListOps(startup, *read_only);
  Status started = startup.Err();
  if ((!started && started.error().Is(kErrDeadlineExceeded)) ||
      (startup.Remaining() && *startup.Remaining() == std::chrono::nanoseconds::zero())) {
    // Decided before `ops` is looked at, so a request that ran out of time gets this message and
    // not its own error. No time remaining counts as a timeout even if the context does not report
    // one yet.
    return Fail(Refuse(9, "mcp_startup_timeout",
                       "连接 Zolvex 工作区超过 5 秒，请确认 Zolvex 已启动且工作区可以访问"));
  }
  if (!ops) return Fail(ops.error());

  mcp::Server server({"zolvex", "1.0.0"});
  std::vector<OpDescriptor> kept;
  for (const auto& op : *ops) {
    if (Offered(op)) kept.push_back(op);
  }

  size_t business = 0;
  auto catalog = BusinessTools(c.client, serving);
  if (!catalog) {
    const auto* ce = catalog.error().As<CommandError>();
    // The business routes take registered clients; the owner's token
    // serves the operations alone, so its server starts without them.
    const bool owner_refused = ce != nullptr && ce->code == 6 && c.client.OwnerChannelOnly();
    if (owner_refused) {
      std::fputs(
          "zolvex mcp serve: 所有者令牌不能调用业务接口，未提供 business.* 工具；需要时请在 Zolvex "
          "的「外部 Agent」页登记客户端\n",
          c.io.err);
    } else if (ce == nullptr || ce->code != 3) {
      // Two refusals do not stop the start: the owner case above, with a notice, and code 3,
      // silently. In both the server runs without business tools.
      return Fail(catalog.error());
    }
  } else if (*all_business) {
    business = static_cast<size_t>(RegisterBusinessMCP(server, c.client, *catalog, *read_only));
  } else {
    business = static_cast<size_t>(RegisterBusinessGateway(server, c.client, *catalog, *read_only));
  }

  for (const OpDescriptor& op : kept) {
    // The handler shares ownership of its own copy of the descriptor, so it does not depend on the
    // loop variable or on `kept`.
    auto bound = std::make_shared<const OpDescriptor>(op);
    Client& client = c.client;
    // The workspace sends object schemas; anything else would be refused by
    // the agent's client, so such a tool takes any object.
    auto schema = ParseJson(op.params);
    // A `params` text that does not parse, or parses to something like an array, is replaced by
    // {"type":"object"}. The server pastes the schema into its tool list as raw JSON, so it has to
    // be valid.
    std::string input_schema =
        schema && schema->is_object() ? op.params : std::string(R"({"type":"object"})");
    server.AddTool({op.id, op.summary, input_schema, op.read_only,
                    [&client, bound](const Context& ctx, const json::value* call_args) {
                      return CallOpTool(client, *bound, ctx, call_args);
                    }});
  }

  std::string base = c.client.CurrentEndpoint().first;
  std::string who = c.client.ClientId().empty() ? "(未登记的本机调用)" : c.client.ClientId();
  std::string line = "zolvex mcp serve: " + std::to_string(kept.size() + business) +
                     " 个工具，base=" + base + "（" + c.client.BaseSource() + "），client=" + who +
                     "\n";
  // Goes to the error stream, because the output stream carries the protocol and a client would
  // take this line for a message.
  std::fputs(line.c_str(), c.io.err);
  std::fflush(c.io.err);

  c.client.MarkServingMCP();
  // Serve writes to the descriptor directly, past the stdio buffer. Text still buffered here would
  // otherwise come out later, among the protocol lines.
  std::fflush(c.io.out);
  return server.Serve(serving, STDIN_FILENO, ::fileno(c.io.out));
}

}  // namespace zolvex::cli
