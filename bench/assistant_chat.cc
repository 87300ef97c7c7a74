// One assistant turn through the product: the release desktop program in
// its headless harness mode on a fresh workspace, its agent host the real
// agent-host/server.mjs, the model a loopback
// fake of the chat-completions API. A canvas holds one text node "a"; each
// turn is posted to the program's own chat route as the assistant panel
// posts it, with the desktop window's credentials and the page's UI
// session, and read as the page reads it: the stream's lines until the
// stream ends. The model asks for zadavu_node_move at the canvas's current
// revision in the first round and closes with a text in the round after the
// tool's answer, so the operation runs against the program's registry.
//
// Its peer, in the same run and interleaved with it turn by turn: the same
// two model requests (the very bodies the host sent in that turn) straight
// to the fake, the same operation posted straight to the program's
// operations route with the owner token (as an outside agent calls it),
// and the turn's durable writes done the plainest way (one synced line of
// a turn's size, one SQLite commit). Target: the turn within 2x of it.
//
// Where the turn's time goes is read off the fake: the first model request
// after the send (the chat route, the turn's opening and the host's work
// before the model), the second after the first's answer (the tool call,
// the operation and the host's round), and the end after the second's
// answer (the closing round, the kept turn, the turn-end facts and the
// settle). The first turn (the host's session made, its store opened, code
// cold) is read apart.
//
// The host starts as the program starts the one it ships, from the copy
// the build stages beside the program.
// ZX_BENCH_DESKTOP=<program> runs another build in place of this one's
// and ZX_BENCH_HOST_SCRIPT=<server.mjs> another agent host (the command
// line then holds that script and ZX_BENCH_HOST_ARGS alone);
// ZX_BENCH_TURNS=<n> times n turns in place of 50 (a longer run to profile);
// ZX_BENCH_NODES=<n> puts n more text nodes on the canvas (a large one);
// ZX_BENCH_HOST_ARGS=<args> puts node options before the host's script
// (space-separated, "--perf-basic-prof" say); ZX_BENCH_LOG=<file> keeps
// the program's log there; ZX_BENCH_BUSY=<n> spins a process on each of n
// of the processors the benchmark may use while the turns are timed (a
// loaded machine: on two cores, 1 takes one of them and 2 both).
//
// Beside the times it prints the processor time each process spent per
// turn and its peer: the program, the agent host (and its main thread)
// and this process (the fake model, the page's reading of the stream and
// the peer's own client and writes). A turn spends more of it than its
// critical path, on threads and processes that run at once; on a machine
// with a core to spare that costs nothing, and on a loaded one it is what
// the turn waits for.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "bench_load.h"
#include "bench_stats.h"
#include "harness_open.h"
#include "system/http/test_client.h"
#include "turn_keeper.h"

namespace {

using namespace zolvex;
using zolvex::bench::Median;
using zolvex::bench::Ms;
using zolvex::bench::Steady;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

constexpr int kTurns = 50;
constexpr char kCanvas[] = "bench-canvas";

// The canvas revision the fake model's next tool call names.
std::atomic<int64_t> g_revision{0};

// What the fake model heard from the host in the turn under way: each
// request's arrival and body.
struct Heard {
  Steady::time_point at;
  std::string body;
  bool closing = false;  // the round after the tool's answer
};
std::mutex g_heard_mu;
std::vector<Heard> g_heard;
std::atomic<bool> g_listening{true};

// The round after a tool's answer closes the turn; the session's earlier
// turns, which every request carries, come before the new message.
bool AfterToolAnswer(const std::string& body) {
  const size_t tool = body.rfind("\"role\":\"tool\"");
  return tool != std::string::npos && tool > body.rfind("\"role\":\"user\"");
}

std::string Event(const std::string& delta, const char* finish) {
  return fmt::format(
      "data: {{\"id\":\"fake\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":0,"
      "\"delta\":{},\"finish_reason\":{}}}]}}\n\n",
      delta, finish);
}

std::string ModelAnswer(bool closing) {
  if (closing) {
    return Event(R"({"role":"assistant","content":"已移动"})", "null") + Event("{}", "\"stop\"") +
           "data: [DONE]\n\n";
  }
  const int64_t revision = g_revision.load();
  const std::string args = fmt::format(
      R"({{"zadavuId":"{}","nodeId":"a","expectedRevision":{},"position":{{"x":{},"y":40}}}})",
      kCanvas, revision, 40 + revision % 500);
  return Event(fmt::format(R"({{"role":"assistant","content":null,"tool_calls":[{{"index":0,)"
                           R"("id":"call_1","type":"function","function":{{)"
                           R"("name":"zadavu_node_move","arguments":{}}}}}]}})",
                           WriteJson(json::value(args))),
               "null") +
         Event("{}", "\"tool_calls\"") + "data: [DONE]\n\n";
}

// One kept loopback connection, opened again when the server closed it.
class Connection {
 public:
  explicit Connection(uint16_t port) : port_(port) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `request` (on a new connection when the kept one is gone) and
  // hands back the reader of its answer.
  http::test::RawReader* Send(const std::string& request) {
    if (fd_ >= 0 && !http::test::SendText(fd_, request)) Close();
    if (fd_ < 0) {
      fd_ = http::test::ConnectTcp(port_);
      if (fd_ < 0 || !http::test::SendText(fd_, request)) return nullptr;
      reader_.emplace(fd_);
    }
    return &*reader_;
  }
  // A kept connection the server let go while idle (a long run's last
  // read) is made again once.
  http::test::RawResponse Exchange(const std::string& request) {
    http::test::RawResponse r;
    for (int attempt = 0; attempt < 2 && !r.complete; ++attempt) {
      const bool kept = fd_ >= 0;
      if (auto* reader = Send(request)) r = reader->Read();
      if (!r.complete || r.Header("connection") == "close") Close();
      if (!kept) break;
    }
    return r;
  }
  void Close() {
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  uint16_t port_;
  int fd_ = -1;
  std::optional<http::test::RawReader> reader_;
};

std::string Request(uint16_t port, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body) {
  std::string out =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    out +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

uint16_t PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// One turn as the page sees it: the send, the turn-end line, the stream's
// end; the session the stream named and the revision of its last tool
// result.
struct Turn {
  bool ok = false;
  double end_ms = 0;       // the send to the stream's end
  double turn_end_ms = 0;  // the send to the turn-end line
  Steady::time_point sent;
  std::string session;
  int64_t revision = 0;
  std::string failure;
};

Turn ReadChat(Connection& api, const std::string& request) {
  Turn t;
  t.sent = Steady::now();
  http::test::RawReader* reader = api.Send(request);
  if (reader == nullptr) {
    t.failure = "no connection";
    return t;
  }
  std::string body;
  const auto take = [&](const std::string& piece) {
    body += piece;
    if (t.turn_end_ms == 0 && body.find("\"type\":\"turn_end\"") != std::string::npos) {
      t.turn_end_ms = Ms(t.sent);
    }
  };
  auto status = reader->Line();
  bool chunked = false, closes = false;
  std::optional<size_t> length;
  for (std::optional<std::string> h; (h = reader->Line()) && !h->empty();) {
    const std::string lower = ToLowerAscii(*h);
    if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) {
      chunked = true;
    } else if (lower.starts_with("content-length:")) {
      length = std::stoul(lower.substr(15));
    } else if (lower.starts_with("connection:") && lower.find("close") != std::string::npos) {
      closes = true;
    }
  }
  bool whole = false;
  if (chunked) {
    for (std::optional<std::string> size; (size = reader->Line());) {
      const size_t n = std::stoul(*size, nullptr, 16);
      if (n == 0) {
        whole = reader->Line().has_value();
        break;
      }
      auto piece = reader->Bytes(n);
      if (!piece || !reader->Line()) break;
      take(*piece);
    }
  } else if (length) {
    auto piece = reader->Bytes(*length);
    if ((whole = piece.has_value())) take(*piece);
  } else {
    take(reader->Rest());
    whole = true;
    closes = true;
  }
  t.end_ms = Ms(t.sent);
  if (closes || !whole) api.Close();
  if (!status || status->find(" 200 ") == std::string::npos || !whole) {
    t.failure = (status ? *status : "no answer") + "\n" + body.substr(0, 2000);
    return t;
  }
  bool completed = false;
  for (std::string_view rest = body; !rest.empty();) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    auto event = ParseJsonObject(line);
    if (!event) continue;
    const std::string type = JsonString(*event, "type").value_or("");
    if (type == "turn_start") t.session = JsonString(*event, "sessionId").value_or("");
    if (type == "tool_result") {
      if (JsonBool(*event, "ok") != true) {
        t.failure = "the operation failed: " + std::string(line);
        return t;
      }
      t.revision = JsonInt(*event, "revision").value_or(0);
    }
    if (type == "turn_end") completed = JsonString(*event, "status") == "completed";
  }
  if (!completed || t.revision == 0) {
    t.failure = "the turn did not complete with a move:\n" + body.substr(0, 2000);
    return t;
  }
  t.ok = true;
  return t;
}

int64_t RevisionOf(const std::string& answer) {
  auto o = ParseJsonObject(answer);
  if (!o) return 0;
  const json::value* data = o->if_contains("data");
  if (data == nullptr || !data->is_object()) return 0;
  if (auto r = JsonInt(data->get_object(), "revision")) return *r;
  const json::value* project = data->get_object().if_contains("project");
  if (project == nullptr || !project->is_object()) return 0;
  return JsonInt(project->get_object(), "revision").value_or(0);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

void GiveUp(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int main() {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeHttpServer model;
  model.Handle("/v1/chat/completions", [](const FakeRequest& r) {
    const bool closing = AfterToolAnswer(r.body);
    if (g_listening) {
      std::lock_guard lock(g_heard_mu);
      g_heard.push_back({Steady::now(), r.body, closing});
    }
    FakeResponse out = FakeResponse::Text(200, ModelAnswer(closing));
    out.headers.push_back({"Content-Type", "text/event-stream"});
    return out;
  });

  const std::filesystem::path data = tmp / "data";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  for (const char* d : {"home", "run"}) std::filesystem::create_directories(tmp / d);
  {
    // Without a knob the program starts the host it ships (staged beside
    // it by the build) as it starts it for a user; a knob names the
    // command line whole.
    json::object config{{"model", ""}};
    const std::string script = Env("ZX_BENCH_HOST_SCRIPT");
    const std::string host_args = Env("ZX_BENCH_HOST_ARGS");
    if (!script.empty() || !host_args.empty()) {
      json::array args;
      std::istringstream extra(host_args);
      for (std::string word; extra >> word;) args.emplace_back(word);
      args.emplace_back(script.empty() ? ZX_AGENT_HOST_SCRIPT : script);
      config["hostCommand"] = ZX_NODE_PROGRAM;
      config["hostArgs"] = std::move(args);
    }
    std::ofstream out(data / "agent_config.json");
    out << WriteJson(config);
  }
  std::filesystem::permissions(data / "agent_config.json", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  const std::string other = Env("ZX_BENCH_DESKTOP");
  const std::string program = other.empty() ? ZX_DESKTOP_PROGRAM : other;
  const std::string turns_env = Env("ZX_BENCH_TURNS");
  const int turns = turns_env.empty() ? kTurns : std::max(1, std::stoi(turns_env));

  // The program's log (its request lines, the host's words) goes to a file,
  // where the lists and bindings the turns asked for are counted.
  const std::filesystem::path log = tmp / "program.log";
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_stderr < 0 || log_fd < 0 || ::dup2(log_fd, STDERR_FILENO) < 0) GiveUp("no log file");
  double open_ms = 0;
  std::string base;
  json::object config;
  auto child = zolvex::bench::OpenHarnessUntilHealthy(
      program, data.string(), open_ms, &base, &config,
      {"HOME=" + (tmp / "home").string(), "XDG_RUNTIME_DIR=" + (tmp / "run").string(),
       "ZOLVEX_SKILLHUB_URL=http://127.0.0.1:9", "ZOLVEX_AGENT_BASE_URL=" + model.URL("/v1"),
       "ZOLVEX_AGENT_API_KEY=sk-bench", "ZOLVEX_AGENT_MODEL=bench-model"});
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(log_fd);
  std::printf("program pid %d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  const std::string bridge_token = StringValue(config.if_contains("bridgeToken"));
  const std::vector<std::string> window = {
      "X-Desktop-Token: " + StringValue(config.if_contains("launchToken")),
      "X-Zolvex-Ui-Bootstrap: " + StringValue(config.if_contains("uiBootstrapToken"))};
  std::string owner;
  {
    std::ifstream in(data / "agent_owner_token");
    std::getline(in, owner);
  }
  const uint16_t api_port = PortOf(base.substr(0, base.rfind('/')));
  if (owner.empty() || api_port == 0) GiveUp("no owner token or API port");
  const uint16_t bridge_port = PortOf(StringValue(config.if_contains("bridgeURL")));
  Connection bridge(bridge_port);
  Connection api(api_port);
  Connection peer_api(api_port);
  Connection peer_model(model.port());

  // The canvas, as the page's tests make it: one text node "a", and with
  // ZX_BENCH_NODES=<n> n more text nodes beside it.
  std::string more;
  const char* extra_env = std::getenv("ZX_BENCH_NODES");
  const int extra = extra_env == nullptr ? 0 : std::max(0, std::atoi(extra_env));
  for (int i = 0; i < extra; ++i) {
    more +=
        fmt::format(R"(,{{"id":"t{0}","type":"text","title":"T{0}","position":{{"x":{1},"y":{2}}},)"
                    R"("width":340,"height":240,"metadata":{{"content":"{3}"}}}})",
                    i, 400 + (i % 100) * 360, (i / 100) * 260, std::string(200, 'x'));
  }
  const std::string canvas = fmt::format(
      R"({{"project":{{"id":"{0}","revision":0,"title":"{0}","nodes":[{{"id":"a","type":"text",)"
      R"("title":"A","position":{{"x":40,"y":40}},"width":340,"height":240,)"
      R"("metadata":{{"content":"A"}}}}{1}],"connections":[]}}}})",
      kCanvas, more);
  const std::string harness = "X-Zolvex-Harness-Token: " + bridge_token;
  if (auto r = bridge.Exchange(Request(
          bridge_port, "PUT", std::string("/api/zadavu-projects/") + kCanvas, {harness}, canvas));
      r.status != 200) {
    GiveUp("the canvas was not saved: " + r.body);
  }
  g_revision = RevisionOf(
      bridge
          .Exchange(Request(bridge_port, "GET", std::string("/api/zadavu-projects/") + kCanvas,
                            {harness}, ""))
          .body);
  if (g_revision == 0) GiveUp("no canvas revision");

  // The assistant is ready when its status says so, as the panel waits.
  const auto ready_until = Steady::now() + std::chrono::seconds(60);
  for (;;) {
    auto r = api.Exchange(Request(api_port, "GET", "/api/assistant/status", window, ""));
    if (r.body.find("\"available\":true") != std::string::npos) break;
    if (Steady::now() > ready_until)
      GiveUp(fmt::format("the assistant did not become available: {} {}", r.status, r.body));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> page = window;
  {
    auto r = api.Exchange(Request(api_port, "POST", "/api/assistant/ui-session", window, "{}"));
    auto o = ParseJsonObject(r.body);
    const json::value* d = o ? o->if_contains("data") : nullptr;
    const std::string token =
        d != nullptr && d->is_object() ? JsonString(d->get_object(), "token").value_or("") : "";
    if (token.empty()) GiveUp("no UI session: " + r.body);
    page.push_back("X-Zolvex-Ui-Session: " + token);
  }

  std::string session;
  int sent = 0;
  const auto chat = [&]() {
    const std::string body = WriteJson(json::object{{"zadavuId", kCanvas},
                                                    {"sessionId", session},
                                                    {"message", "把 A 向右移一点"},
                                                    {"permissionMode", "zadavu"},
                                                    {"requestId", fmt::format("bench-{}", ++sent)},
                                                    {"selectedNodeIds", json::array()}});
    // Only this turn's requests are kept: the bodies of the turns before
    // are let go, so that the fake takes in each request in memory it has
    // used before rather than in pages the turn would fault in.
    {
      std::lock_guard lock(g_heard_mu);
      g_heard.clear();
    }
    Turn t = ReadChat(api, Request(api_port, "POST", "/api/assistant/chat", page, body));
    if (!t.ok) GiveUp("turn " + std::to_string(sent) + ": " + t.failure);
    if (session.empty()) session = t.session;
    g_revision = t.revision;
    return t;
  };

  const Turn first = chat();
  if (session.empty()) GiveUp("the first turn named no session");

  // The peer's round: the turn's two model requests, the operation, the
  // turn kept.
  std::filesystem::create_directories(tmp / "floor");
  zolvex::bench::TurnKeeper keeper(tmp / "floor");
  int peer_n = 0;
  const auto peer = [&](const std::string& ask, const std::string& answered) -> double {
    const std::string move = WriteJson(json::object{
        {"opId", fmt::format("bench-peer-{}", ++peer_n)},
        {"params",
         json::object{{"zadavuId", kCanvas},
                      {"nodeId", "a"},
                      {"expectedRevision", g_revision.load()},
                      {"position", json::object{{"x", 40 + g_revision % 500}, {"y", 40}}}}}});
    const std::string owner_header = "X-Zolvex-Owner: " + owner;
    g_listening = false;
    const auto start = Steady::now();
    auto a = peer_model.Exchange(Request(model.port(), "POST", "/v1/chat/completions", {}, ask));
    auto op = peer_api.Exchange(
        Request(api_port, "POST", "/api/ops/zadavu.node.move", {owner_header}, move));
    auto b =
        peer_model.Exchange(Request(model.port(), "POST", "/v1/chat/completions", {}, answered));
    const bool kept = keeper.Keep(peer_n);
    const double ms = Ms(start);
    g_listening = true;
    if (a.status != 200 || b.status != 200 || op.status != 200 || !kept) {
      GiveUp("the peer failed: operation " + std::to_string(op.status) + " " + op.body);
    }
    g_revision = RevisionOf(op.body);
    return ms;
  };
  // The two model requests the last turn sent.
  const auto rounds_of = [&]() {
    std::lock_guard lock(g_heard_mu);
    if (g_heard.size() != 2 || g_heard[0].closing || !g_heard[1].closing) {
      GiveUp("the turn did not ask the model twice (a call, then the close)");
    }
    return std::make_pair(g_heard[0], g_heard[1]);
  };
  {
    const auto [ask, close] = rounds_of();
    (void)peer(ask.body, close.body);
  }

  const auto asked = [&log]() {
    std::ifstream in(log);
    size_t lists = 0, binds = 0;
    for (std::string line; std::getline(in, line);) {
      lists += line.find("\"GET /api/ops\"") != std::string::npos;
      binds += line.find("/bind-session\"") != std::string::npos;
    }
    return std::make_pair(lists, binds);
  };
  const auto [lists_before, binds_before] = asked();
  std::vector<double> product, product_turn_end, straight, before_model, tool_round, closing;
  std::vector<size_t> asked_bytes;
  const std::string busy_env = Env("ZX_BENCH_BUSY");
  const zolvex::bench::BusyCores busy(busy_env.empty() ? 0 : std::stoi(busy_env));
  const pid_t program_pid = child->pid();
  const pid_t host_pid = zolvex::bench::ChildNamed(program_pid, "node");
  if (host_pid == 0) GiveUp("the program runs no agent host");
  struct Spent {
    double program, host, host_main, self;
  };
  const auto spent = [&]() {
    return Spent{zolvex::bench::ProcessorMs(program_pid), zolvex::bench::ProcessorMs(host_pid),
                 zolvex::bench::MainThreadProcessorMs(host_pid),
                 zolvex::bench::ProcessorMs(::getpid())};
  };
  const Spent spent_before = spent();
  for (int i = 0; i < turns; ++i) {
    const Turn t = chat();
    const auto [ask, close] = rounds_of();
    product.push_back(t.end_ms);
    product_turn_end.push_back(t.turn_end_ms);
    before_model.push_back(std::chrono::duration<double, std::milli>(ask.at - t.sent).count());
    tool_round.push_back(std::chrono::duration<double, std::milli>(close.at - ask.at).count());
    closing.push_back(t.end_ms -
                      std::chrono::duration<double, std::milli>(close.at - t.sent).count());
    asked_bytes.push_back(ask.body.size());
    straight.push_back(peer(ask.body, close.body));
  }
  const Spent spent_after = spent();
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;

  // The canvas took every move: each turn's and each peer's.
  const int64_t stored = RevisionOf(
      bridge
          .Exchange(Request(bridge_port, "GET", std::string("/api/zadavu-projects/") + kCanvas,
                            {harness}, ""))
          .body);
  if (stored != g_revision) {
    GiveUp(fmt::format("the canvas is at revision {}, the moves made it {}", stored,
                       g_revision.load()));
  }
  child->CloseInput();
  if (!child->WaitForEnd(std::chrono::seconds(30))) child->Kill();
  const auto [lists_after, binds_after] = asked();
  if (const std::string keep = Env("ZX_BENCH_LOG"); !keep.empty()) {
    std::filesystem::copy_file(log, keep, std::filesystem::copy_options::overwrite_existing);
  }

  const double p = Median(product), s = Median(straight);
  std::printf("program started to health %.1f ms; first turn (session made, code cold) %.2f ms\n",
              open_ms, first.end_ms);
  std::printf(
      "%d turns through the program's chat route (send to the stream's end, median / mean): "
      "%.2f / %.2f ms; to the turn-end line %.2f ms\n",
      turns, p, Mean(product), Median(product_turn_end));
  std::printf(
      "  where it goes (medians): the send to the first model request %.2f ms, the first "
      "answer to the second request (tool call, operation) %.2f ms, the second request to the "
      "stream's end %.2f ms\n",
      Median(before_model), Median(tool_round), Median(closing));
  std::printf(
      "peer (the turn's two model requests straight to the fake, zadavu.node.move on the "
      "operations route with the owner token, a synced line and a SQLite commit), median / "
      "mean: %.2f / %.2f ms\n",
      s, Mean(straight));
  const auto per_turn = [turns](double before, double after) { return (after - before) / turns; };
  std::printf(
      "processor time per turn and its peer: the program %.2f ms, the agent host %.2f ms (its "
      "main thread %.2f ms), this process (the fake model, the stream's reading, the peer's "
      "client and writes) %.2f ms\n",
      per_turn(spent_before.program, spent_after.program),
      per_turn(spent_before.host, spent_after.host),
      per_turn(spent_before.host_main, spent_after.host_main),
      per_turn(spent_before.self, spent_after.self));
  std::string spun;
  for (int cpu : busy.cpus()) spun += (spun.empty() ? "" : ",") + std::to_string(cpu);
  std::printf("while timed: %s; load average %.2f at the end\n",
              spun.empty() ? "no busy process" : ("a busy process on processor(s) " + spun).c_str(),
              load);
  std::printf(
      "the first model request of a turn %.1f KiB in the first timed turn, %.1f KiB in the last\n",
      asked_bytes.front() / 1024.0, asked_bytes.back() / 1024.0);
  std::printf(
      "in the %d timed turns the host read the operations list %zu times and bound %zu turns\n",
      turns, lists_after - lists_before, binds_after - binds_before);
  std::printf("ratio %.2f (means %.2f), target at most 2: %s\n", p / s,
              Mean(product) / Mean(straight), p / s <= 2 ? "met" : "missed");
  return 0;
}
