// The assistant chat relay: a stream of 200,000 JSON lines (about 100 MB)
// from the stand-in agent host, read once straight from the host and once
// through POST /api/assistant/chat on a loopback server (the caller guard,
// the message checks, the turn opened in a real ledger, the line-by-line
// relay with a flush per line, the turn settled at its end), both with the
// same HTTP client. Reports lines per second, the microseconds the relay
// adds per line and the resident memory the relay needs above its start.
// Targets: at least 20,000 lines/s, at most 1 ms added per line, under
// 64 MiB above the start. In a sanitizer build, run it with
// ASAN_OPTIONS=quarantine_size_mb=0: the quarantine keeps freed blocks
// resident and would be counted as the relay's memory.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agents/assistantruntime/host.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/store.h"
#include "agents/assistantturns/turn_lifecycle.h"
#include "agents/assistantturns/turn_media.h"
#include "agents/skills/agent_skill_checks.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/ui_sessions.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "bench_store.h"
#include "media/mediaread/records.h"
#include "proc_status.h"
#include "system/http/router.h"
#include "system/http/server.h"
#include "system/localipc/agent_endpoint.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace {

using namespace zolvex;
namespace bj = boost::json;

// Builds the chat route with its ledger, canvas and session store around one launched host, then
// drains the same scripted reply twice: first from the host itself, then through the loopback
// server. Drain measures both streams alike, so the difference in seconds is what the route adds.
// The direct run comes first and is finished before the memory baseline is taken. The exit code is
// 0 only if both streams had the same number of lines; times, memory and the turn end are just
// printed.
constexpr int kLines = 200000;
constexpr int kLineBytes = 500;

// The media and skill checks of the chat; nothing is attached or pinned
// here.
class BenchMedia final : public assistantturns::TurnMediaPort {
 public:
  Status ValidateAssistantAttachments(
      const std::string&, const std::string&,
      const std::vector<assistantturns::Attachment>&) const override {
    return Ok();
  }
  // This and the next call fail instead of reporting a success that never happened, so a chat that
  // came to need a native source could not pass unnoticed as a valid measurement.
  Result<mediaread::MediaResult> RevalidateAssistantNativeSource(
      const Context&, const std::string&, const std::string&, const std::string&,
      const std::string&, const mediaread::MediaSource&) const override {
    return Fail(NotBuilt("bench"));
  }
  Status RegisterAssistantNativeSource(const Context&, const std::string&, const std::string&,
                                       const std::string&, const std::string&,
                                       const mediaread::MediaSource&) const override {
    return Fail(NotBuilt("bench"));
  }
};

class BenchSkills final : public skills::AgentSkillsPort {
 public:
  // Hands the pins back unchanged, so any list passes.
  Result<std::vector<skills::Pin>> ValidateAgentSkills(
      std::string_view, const std::vector<skills::Pin>& pins) const override {
    return pins;
  }
  Result<std::vector<skills::Pin>> InstalledAgentPins(std::string_view) const override {
    return std::vector<skills::Pin>();
  }
  // The returned function captures nothing, so it stays usable even after this object is gone.
  skills::ContextPinValidator ContextValidator(std::string) const override {
    return [](const repository::Repository&, const std::vector<skills::Pin>& pins) {
      return Result<std::vector<skills::Pin>>(pins);
    };
  }
};

// What Drain found in one stream. `seconds` runs from the start time its caller passes in.
struct Count {
  int64_t lines = 0;
  int64_t bytes = 0;
  bool turn_end = false;
  double seconds = 0;
};

// Reads a stream to its end, counting its lines.
Result<Count> Drain(localipc::EndpointStream& stream, std::chrono::steady_clock::time_point start) {
  Count c;
  // The tail of the stream, kept because a piece can end anywhere, even in the middle of the
  // closing event.
  std::string last;
  while (true) {
    ZX_ASSIGN_OR_RETURN(std::string piece, stream.Next());
    // An empty piece is the end of the stream; an error leaves through the macro above and yields
    // no Count.
    if (piece.empty()) break;
    c.bytes += static_cast<int64_t>(piece.size());
    // Counting newlines works however the pieces cut the lines. Text after the last newline is not
    // counted as a line.
    for (char ch : piece) c.lines += ch == '\n';
    // A piece over 200 bytes replaces the tail with its own last 200 bytes, while a shorter one is
    // appended. If the stream ends with a long piece and then one of 30 bytes, the tail holds 230
    // bytes, and a marker split between the two is still found.
    last = piece.size() > 200 ? piece.substr(piece.size() - 200) : last + piece;
  }
  c.turn_end = last.find("\"turn_end\"") != std::string::npos;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return c;
}

int Run() {
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  testing::FakeClock clock;
  auto canvas = std::make_shared<const canvas::Service>(
      canvas::Service::New(store->repo, nullptr, canvas::AssetLibraryChecks()));
  // Both chat bodies below name canvas z1, and the session token and the middleware use ws-1, so
  // the canvas has to exist under exactly these ids.
  if (!canvas->UpsertUserZadavuProject("ws-1",
                                       R"({"id":"z1","title":"T","revision":0,"nodes":[]})")) {
    std::fprintf(stderr, "cannot save the canvas\n");
    return 1;
  }
  assistantturns::ServiceOptions lo;
  lo.store =
      std::shared_ptr<assistantturns::Store>(assistantturns::NewRepositoryStore(store->repo));
  lo.clock = &clock;
  lo.zadavu = canvas;
  assistantturns::Service ledger(std::move(lo));
  assistantturns::TurnLifecycle lifecycle(
      {.ledger = &ledger, .repo = store->repo, .clock = &clock});
  BenchMedia media;
  BenchSkills skill_checks;

  const std::filesystem::path dir = store->dir.path();
  std::filesystem::create_directories(dir / "ipc");
  {
    bj::object entry{{"generate", bj::object{{"lines", kLines}, {"bytes", kLineBytes}}}};
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // the script is complete on disk before the host is launched.
    std::ofstream(dir / "script.json") << WriteJson(bj::object{{"POST /chat", entry}});
  }
  assistantruntime::Options o;
  o.data_dir = dir.string();
  // Fixed values here and in `environ` keep the variables of the calling shell out of the host's
  // options, so runs from different shells are set up alike.
  o.env = FixedEnv({{kEnvZolvexAgentIPCDir, (dir / "ipc").string()}});
  o.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  o.host_token = [] { return std::string("bench-token"); };
  assistantruntime::Host host(std::move(o));
  if (!host.WriteConfig("", "/usr/bin/node",
                        std::vector<std::string>{ZX_FAKE_AGENT_HOST, "ok",
                                                 "script=" + (dir / "script.json").string()},
                        "")) {
    std::fprintf(stderr, "cannot write the host configuration\n");
    return 1;
  }
  assistant::Provider p;
  p.channel_id = "bench";
  p.model = "m";
  p.base_url = "http://127.0.0.1:9/v1";
  p.api_key = "k";
  if (auto launched = host.Launch("", "", p); !launched) {
    std::fprintf(stderr, "launch: %s\n", launched.error().Text().c_str());
    return 1;
  }

  // Holds plain pointers to the locals above, and its callbacks refer to `host`. Locals are
  // destroyed in reverse order, so the server declared further down goes first and the objects it
  // uses go after it. Keep that order when adding a service.
  handler::test::TestService services(clock);
  services.canvas = canvas.get();
  services.turns = &ledger;
  services.turn_lifecycle = &lifecycle;
  services.turn_media = &media;
  services.agent_skills = &skill_checks;
  // Drops the job and reports false, so no background work runs beside the measurement.
  services.run_worker_job = [](std::function<void(const Context&)>) { return false; };
  services.repo = &store->repo;
  services.data_dir_ = dir.string();
  auto sessions = std::make_shared<handler::UISessionStore>(clock);
  // Issued by the same store that the routes receive below; the relayed request sends it in its
  // session header.
  const std::string token = sessions->Issue("ws-1").token;
  services.assistant_host = [&host] { return &host; };
  services.api_base_url = [] { return std::string("http://127.0.0.1:1/api"); };
  http::Router router;
  router.Use(handler::RequestCorrelationMiddleware());
  router.Use(handler::WorkspaceMiddleware({"ws-1", dir.string()}));
  http::Group& api = router.NewGroup("/api");
  handler::RegisterLocalApi(api, &services, {.ui_sessions = sessions});
  // Port 0 lets the system pick a free port, which is read back when the request URL is built.
  auto server = http::Server::ListenTcp(router, 0);
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().Text().c_str());
    return 1;
  }

  const std::string chat = R"({"zadavuId":"z1","message":"bench","turnId":"direct"})";
  // Straight from the host.
  auto direct_request = host.NewChildRequest("POST", "/chat", chat);
  if (!direct_request) return 1;
  direct_request->headers.emplace_back("Content-Type", "application/json");
  // Started before the stream is opened, so connecting and waiting for the first byte count. The
  // relayed run does the same, which keeps the two comparable.
  auto start = std::chrono::steady_clock::now();
  auto direct_stream =
      host.StreamHTTPClient(std::chrono::seconds(600)).Open(Context::Background(), *direct_request);
  if (!direct_stream) {
    std::fprintf(stderr, "host: %s\n", direct_stream.error().Text().c_str());
    return 1;
  }
  auto direct = Drain(**direct_stream, start);
  // The direct stream is released before the relayed run begins.
  direct_stream->reset();
  if (!direct) return 1;

  // Through the chat route, with the same client over loopback TCP.
  localipc::EndpointHTTPTransport page(localipc::TransportOptions{});
  localipc::EndpointRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/assistant/chat";
  request.headers = {{"X-Zolvex-Ui-Session", token}, {"Content-Type", "application/json"}};
  request.body = R"({"zadavuId":"z1","message":"bench"})";
  // The order matters: take the baseline, reset the peak, then open the stream. Without the reset,
  // the peak could still be that of the direct run. Client, server and ledger share this process,
  // so the figure includes the client's buffers too.
  const int64_t resident_before = ProcStatusBytes("VmRSS:");
  ResetPeakResident();
  start = std::chrono::steady_clock::now();
  auto relayed_stream = page.Open(Context::Background(), request);
  // The status is checked before draining, so an error reply is never measured as a stream.
  if (!relayed_stream || (*relayed_stream)->status() != 200) {
    std::fprintf(stderr, "chat route did not stream\n");
    return 1;
  }
  auto relayed = Drain(**relayed_stream, start);
  relayed_stream->reset();
  const int64_t peak = ProcStatusBytes("VmHWM:");
  if (!relayed) return 1;
  (void)host.Stop();

  std::printf("straight from the host: %lld lines, %.1f MB in %.2f s, %.0f lines/s\n",
              static_cast<long long>(direct->lines), direct->bytes / 1e6, direct->seconds,
              direct->lines / direct->seconds);
  std::printf(
      "through the chat route: %lld lines, %.1f MB in %.2f s, %.0f lines/s (target >= "
      "20000), turn end relayed: %s\n",
      static_cast<long long>(relayed->lines), relayed->bytes / 1e6, relayed->seconds,
      relayed->lines / relayed->seconds, relayed->turn_end ? "yes" : "no");
  // The extra time is spread over the lines: 5 s direct and 7 s relayed would be 2 s over 200,000
  // lines, or 10 us each.
  std::printf(
      "added per line: %.2f us (target <= 1000); peak resident above the start: %.1f MiB "
      "(target < 64)\n",
      (relayed->seconds - direct->seconds) * 1e6 / static_cast<double>(relayed->lines),
      static_cast<double>(peak - resident_before) / (1 << 20));
  return relayed->lines == direct->lines ? 0 : 1;
}

}  // namespace

int main() { return Run(); }
