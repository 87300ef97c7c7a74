// The desktop program (headless harness mode) on a workspace after a year
// of use (large_workspace.h: 100,000 assets, 50,000 tasks, 1,000 canvases,
// 200 projects) next to the same program on an empty workspace, and each
// page read next to a bare SQLite read of the same rows through the C API
// (statements prepared once; the task list's bare read makes every read
// its route makes), all in one run:
//  - exec until the configuration line, and until /api/health answers
//    (median of rounds, the workspaces in turn, the tenth below beside
//    them): target within 1.5x;
//  - the library's first page (GET /api/assets?page=1) and its searches
//    (&q=: a word in 1 % of the titles, found through the trigram index; a
//    text of two characters, found through the index's terms; one in a
//    third of the titles, its page read by the search column and its total
//    from the index), on a connection kept between requests as the page's
//    browser keeps it, each against the bare SQL of all its answer holds
//    (the rows, the side counts, the recent count and a search's total, as
//    the program reads them, statements prepared once; the rows alone
//    printed beside): target within 2x and under 50 ms; the same on a
//    workspace of a tenth of the size (10,000 assets), and the growth from
//    the one to the other: target no worse than linear. Beside them, the
//    bare SQL of the indexed search read by the search column instead;
//  - the task list (GET /api/tasks?pageSize=50) and the canvas list
//    (GET /api/zadavu-projects), through the bridge the page uses, kept as
//    above (each also on a connection of its own, printed beside), each
//    against its bare read, the two timed in turn round by round: target
//    within 2x and under 50 ms;
//  - a large project's chapter workspace against the bare read of all its
//    answer holds (its rows, and the links, usage roles, images, cards,
//    workflows, candidates and tasks beside them, each read as the route
//    reads it): target within 4x; the raw reads of its rows alone printed
//    beside;
//  - read operations (POST /api/ops/<op> with the owner token) one at a
//    time and 50 at once on 50 connections, beside the empty workspace:
//    target 50 at once within 3x of one; printed beside it, the least time
//    50 calls can take on the processors the program may use, from its
//    processor time per call while they ran;
//  - the diagnostics bundle (POST /api/diagnostics/export) beside the empty
//    workspace's;
//  - the idle program, each workspace sampled every second for 60 s from
//    its start: resident memory and processor time; from 10 s on (the work
//    the start defers to the fast job's first tick, at 5 s, done; the
//    resource clean-up's pass at 20 s inside it) the large workspace's
//    memory within 10 MB of the empty one's and its processor time under
//    1 % of a core, on a settled workspace (the first start waits for the
//    first clean-up pass to keep the canvases' references);
//  - the program's resident memory at the end of that minute, after the
//    reads and 5 s idle, and its peak: target idle under 150 MB; with the
//    allocator the program maps (jemalloc in a release build).
// ZX_BENCH_DESKTOP=<program> runs another build in place of this one's;
// ZX_BENCH_LARGE_KEEP=<folder> keeps a copy of the large workspace (of the
// library of many folders with ZX_BENCH_LARGE_FOLDERS_ONLY=1);
// ZX_BENCH_LARGE_START_ONLY=1 stops after the start readings,
// ZX_BENCH_LARGE_IDLE_ONLY=1 after the idle minute (ZX_BENCH_LARGE_IDLE_TRACE=1
// prints each of its seconds).
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/kernel/json.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "bench_load.h"
#include "bench_stats.h"
#include "large_workspace.h"
#include "store/database/open.h"
#include "store/model/task_records.h"
#include "system/http/test_client.h"

namespace {

using namespace zolvex;
using zolvex::bench::Median;
using zolvex::bench::Ms;
using zolvex::bench::ProcessorMs;
using zolvex::bench::Steady;

constexpr int kFanOut = 50;
constexpr int kStartRounds = 7;
constexpr int kReadRounds = 15;
// A route held to its bare read: more rounds, taken in turn with the read's.
constexpr int kPairedRounds = 31;

// One connection to the bridge kept between requests, as the page's
// browser keeps its connections.
struct KeptLink {
  int fd = -1;
  std::unique_ptr<http::test::RawReader> reader;
  ~KeptLink() {
    if (fd >= 0) ::close(fd);
  }
};

struct Program {
  std::unique_ptr<testing::ChildProcess> child;
  std::shared_ptr<KeptLink> link = std::make_shared<KeptLink>();
  double config_ms = 0;  // exec until the configuration line
  double health_ms = 0;  // exec until /api/health answers 200
  uint16_t bridge = 0;
  uint16_t api = 0;
  std::string token;
  std::string owner;
};

uint16_t PortOf(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string ProgramPath() {
  const char* other = std::getenv("ZX_BENCH_DESKTOP");
  return other != nullptr && *other != '\0' ? other : ZX_DESKTOP_PROGRAM;
}

Program Open(const std::string& data) {
  Program p;
  const auto start = Steady::now();
  p.child = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{ProgramPath(), "--harness-runtime", "--data-dir", data});
  auto config = ParseJsonObject(p.child->Line());
  p.config_ms = Ms(start);
  if (!config) {
    std::fprintf(stderr, "no configuration line from the program\n");
    std::exit(1);
  }
  p.token = StringValue(&config->at("bridgeToken"));
  p.bridge = PortOf(StringValue(&config->at("bridgeURL")));
  p.api = PortOf(StringValue(&config->at("baseURL")));
  for (;;) {
    auto res = http::test::Exchange(http::test::ConnectTcp(p.bridge),
                                    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "X-Zolvex-Harness-Token: " +
                                        p.token + "\r\n\r\n");
    if (res.status == 200) break;
  }
  p.health_ms = Ms(start);
  std::ifstream in(data + "/agent_owner_token");
  std::getline(in, p.owner);
  return p;
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string f(field);
  while (std::getline(in, line)) {
    if (line.starts_with(f)) return std::stol(line.substr(f.size()));
  }
  return -1;
}

// How many processors the program may run on.
int ProcessorsOf(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// The allocator the program runs on, from the libraries it maps.
const char* AllocatorOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("libjemalloc") != std::string::npos) return "jemalloc";
    if (line.find("libmimalloc") != std::string::npos) return "mimalloc";
  }
  return "glibc";
}

struct Answer {
  int status = 0;
  size_t bytes = 0;
};

// How a page request is sent: on the kept connection, as the page sends
// it, or on a connection of its own, closed after the answer.
enum class Link { kKept, kNew };

Answer Page(const Program& p, const std::string& method, const std::string& path,
            const std::string& body = {}, Link how = Link::kKept) {
  std::string req = method + " /api" + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zolvex-Harness-Token: " + p.token + "\r\n";
  if (!body.empty() || method == "POST") {
    req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  req += "\r\n" + body;
  if (how == Link::kNew) {
    auto res = http::test::Exchange(http::test::ConnectTcp(p.bridge), req);
    return {res.status, res.body.size()};
  }
  KeptLink& k = *p.link;
  // A connection the server let go is made again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (k.fd < 0) {
      k.fd = http::test::ConnectTcp(p.bridge);
      k.reader = std::make_unique<http::test::RawReader>(k.fd);
    }
    if (http::test::SendText(k.fd, req)) {
      auto res = k.reader->Read();
      if (res.complete) return {res.status, res.body.size()};
    }
    ::close(k.fd);
    k.fd = -1;
  }
  return {};
}

std::string OpRequest(const Program& p, const std::string& op, const std::string& body) {
  return fmt::format(
      "POST /api/ops/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zolvex-Owner: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      op, p.owner, body.size(), body);
}

// Median of timed runs of `fn` after two untimed ones.
double MedianMs(int rounds, const std::function<void()>& fn) {
  fn();
  fn();
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Steady::now();
    fn();
    v.push_back(Ms(start));
  }
  return Median(v);
}

// Medians of `a` and `b` timed in turn, a round of each after the other
// (after two untimed runs of each), so a change in the machine's speed
// while they are read falls on both alike and leaves their ratio.
std::pair<double, double> PairedMedianMs(int rounds, const std::function<void()>& a,
                                         const std::function<void()>& b) {
  for (int i = 0; i < 2; ++i) {
    a();
    b();
  }
  std::vector<double> va, vb;
  for (int i = 0; i < rounds; ++i) {
    auto start = Steady::now();
    a();
    va.push_back(Ms(start));
    start = Steady::now();
    b();
    vb.push_back(Ms(start));
  }
  return {Median(va), Median(vb)};
}

// One read of a page route that must answer 200, its size into `bytes`.
std::function<void()> PageRead(const Program& p, const std::string& method, const std::string& path,
                               const std::string& body, size_t* bytes = nullptr,
                               Link how = Link::kKept) {
  return [&p, method, path, body, bytes, how] {
    const Answer a = Page(p, method, path, body, how);
    if (a.status != 200) {
      std::fprintf(stderr, "%s %s: %d\n", method.c_str(), path.c_str(), a.status);
      std::exit(1);
    }
    if (bytes != nullptr) *bytes = a.bytes;
  };
}

double PageMs(const Program& p, const std::string& method, const std::string& path,
              const std::string& body, size_t* bytes = nullptr, Link how = Link::kKept) {
  return MedianMs(kReadRounds, PageRead(p, method, path, body, bytes, how));
}

struct FanOut {
  double one = 0;   // one call alone, median ms
  double many = 0;  // kFanOut released together until the last answers
  // The program's processor time per call while the kFanOut ran: kFanOut
  // calls on `processors` cannot end sooner than kFanOut * cpu_per_call /
  // processors, however well they run side by side.
  double cpu_per_call = 0;
  int processors = 1;
  double Floor() const { return kFanOut * cpu_per_call / processors; }
};

// One operation call alone, and kFanOut released together until the last
// answers: medians.
FanOut OneAndFanOut(const Program& p, const std::string& request) {
  std::vector<double> one, many;
  const pid_t pid = p.child->pid();
  double cpu_ms = 0;
  for (int i = 0; i < 5; ++i) http::test::Exchange(http::test::ConnectTcp(p.api), request);
  for (int i = 0; i < 30; ++i) {
    const auto start = Steady::now();
    const int status = http::test::Exchange(http::test::ConnectTcp(p.api), request).status;
    one.push_back(Ms(start));
    if (status != 200) {
      std::fprintf(stderr, "operation: %d\n", status);
      std::exit(1);
    }
  }
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::barrier gate(kFanOut + 1);
    std::vector<int> fds(kFanOut), status(kFanOut);
    for (int& fd : fds) fd = http::test::ConnectTcp(p.api);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kFanOut; ++i) {
      callers.emplace_back([&, i] {
        gate.arrive_and_wait();
        status[i] = http::test::Exchange(fds[i], request).status;
      });
    }
    const double cpu_before = ProcessorMs(pid);
    const auto start = Steady::now();
    gate.arrive_and_wait();
    callers.clear();
    many.push_back(Ms(start));
    cpu_ms += ProcessorMs(pid) - cpu_before;
    for (int s : status) {
      if (s != 200) {
        std::fprintf(stderr, "operation at once: %d\n", s);
        std::exit(1);
      }
    }
  }
  return {Median(one), Median(many), cpu_ms / (kRounds * kFanOut), ProcessorsOf(pid)};
}

// The bare side: the workspace file opened read-only through the C API,
// every value of every row read. Each statement is prepared once and kept,
// as the program's connection keeps its statements.
class Bare {
 public:
  explicit Bare(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "open %s\n", file.c_str());
      std::exit(1);
    }
    // The page cache of the program's own connection to the file.
    sqlite3_exec(db_, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
  }
  ~Bare() {
    for (auto& [sql, st] : prepared_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  // Rows read by the statement, bound to `args` (texts, or integers where
  // given as such), `on_row` called on each.
  using Arg = std::variant<std::string, int64_t>;
  int Step(const std::string& sql, const std::vector<Arg>& args,
           const std::function<void(sqlite3_stmt*)>& on_row = {}) {
    sqlite3_stmt*& st = prepared_[sql];
    if (st == nullptr && sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st,
                                            nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
    const int params = sqlite3_bind_parameter_count(st);
    for (int i = 0; i < params && i < static_cast<int>(args.size()); ++i) {
      if (const auto* text = std::get_if<std::string>(&args[static_cast<size_t>(i)])) {
        sqlite3_bind_text(st, i + 1, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(st, i + 1, std::get<int64_t>(args[static_cast<size_t>(i)]));
      }
    }
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      // Each value read as text: for these rows no slower than asking each
      // value's type first and reading it as that.
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        (void)sqlite3_column_text(st, c);
        sink_ += static_cast<size_t>(sqlite3_column_bytes(st, c));
      }
      if (on_row) on_row(st);
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rows;
  }
  int Read(const std::vector<std::string>& sqls, const std::vector<std::string>& args) {
    const std::vector<Arg> bound(args.begin(), args.end());
    int rows = 0;
    for (const std::string& sql : sqls) rows += Step(sql, bound);
    return rows;
  }
  // The first column of the first row, as text ("" without a row).
  std::string One(const std::string& sql, const std::vector<std::string>& args) {
    std::string out;
    Step(sql, std::vector<Arg>(args.begin(), args.end()), [&](sqlite3_stmt* st) {
      if (out.empty() && sqlite3_column_text(st, 0) != nullptr)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    });
    return out;
  }
  double Ms(const std::function<int()>& read, int* rows = nullptr) {
    return MedianMs(kReadRounds, [&] {
      const int n = read();
      if (rows != nullptr) *rows = n;
    });
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> prepared_;
  size_t sink_ = 0;
};

// A JSON array of texts, as the program binds a list of ids (the ids here
// need no escapes).
std::string TextArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ",\"" : "\"") + values[i] + '"';
  return out + ']';
}

// The task list's page, read as the route reads it: its 50 rows' listed
// columns (and the row past the page, whose time says whether a run of
// equal times goes on), then for the page's tasks their stored outputs,
// for its ended ones their dispatch evidence (with a kept create's time),
// and for ended ones whose row names no provider request the latest one
// from the call log. The answer holds what each of these gives (outputs,
// outcome, request id).
class TaskListPeer {
 public:
  TaskListPeer(Bare& bare, std::string user) : bare_(bare), user_(std::move(user)) {}
  int Read(bool rows_alone) {
    ids_.clear();
    ended_.clear();
    unnamed_.clear();
    int rows = bare_.Step(kPage, {user_, int64_t{51}}, [&](sqlite3_stmt* st) {
      if (ids_.size() == 50) return;
      auto text = [&](int c) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        return std::string(p != nullptr ? p : "");
      };
      const std::string id = text(0), status = text(10);
      ids_.push_back(id);
      if (model::IsActiveTaskStatus(status) || status == model::kTaskStatusSucceeded) return;
      ended_.push_back(id);
      const std::string recovery = text(3);
      const bool open = sqlite3_column_type(st, 3) == SQLITE_NULL ||
                        (recovery != model::kRecoveryOutcomeNoResult &&
                         recovery != model::kRecoveryOutcomeUnrecoverable);
      if ((status == model::kTaskStatusFailed || status == model::kTaskStatusCancelled) &&
          text(22).empty() && open) {
        unnamed_.push_back(id);
      }
    });
    if (rows_alone) return rows;
    if (!unnamed_.empty()) rows += bare_.Step(kProviderIds, {TextArray(unnamed_)});
    std::vector<std::string> sorted = ids_;
    std::sort(sorted.begin(), sorted.end());
    rows += bare_.Step(Outputs(), {TextArray(sorted)});
    if (!ended_.empty()) rows += bare_.Step(kEvidence, {TextArray(ended_)});
    return rows;
  }

 private:
  static std::string Outputs() {
    return "SELECT " + model::Result::Table().select_list() +
           " FROM (SELECT value AS listed_task_id FROM json_each(?)) CROSS JOIN results ON "
           "results.task_id = listed_task_id WHERE kind = 'generation_output'";
  }
  static constexpr const char* kPage =
      "SELECT \"id\", \"user_id\", \"route_run\", \"recovery_outcome\", \"nolt_usage_state\", "
      "\"nolt_billing_state\", \"nolt_reconcile_deadline\", \"image_job_id\", \"project_id\", "
      "\"type\", \"status\", \"stage\", \"progress\", \"prompt\", \"operation\", \"provider\", "
      "\"model\", \"input_json\", \"result_json\", \"error\", \"error_code\", "
      "\"failure_diagnostics\", \"provider_request_id\", \"provider_cancel_status\", "
      "\"provider_cancel_error\", \"provider_cancel_attempts\", \"provider_cancel_requested_at\", "
      "\"provider_cancelled_at\", \"provider_cancel_next_check_at\", \"attempts\", "
      "\"started_at\", \"completed_at\", \"created_at\", \"updated_at\", typeof(\"created_at\") = "
      "'text' AND typeof(\"id\") = 'text', \"created_at\" FROM \"tasks\" WHERE \"user_id\" = ? "
      "ORDER BY \"created_at\" DESC LIMIT ?";
  static constexpr const char* kProviderIds =
      "SELECT \"task_id\", \"provider_request_id\", \"created_at\" FROM \"api_call_logs\" WHERE "
      "\"task_id\" IN (SELECT value FROM json_each(?)) AND \"provider_request_id\" <> '' AND "
      "(\"status\" <> 'failed' OR (\"request_kind\" IS NOT NULL AND \"request_kind\" <> '' AND "
      "\"request_kind\" <> 'create')) ORDER BY \"created_at\" DESC";
  static constexpr const char* kEvidence =
      "SELECT ids.value, a.id, a.route_run, a.channel_id, a.dispatch_state, a.started_at, "
      "s.attempt_id, s.user_id, s.response_accepted, k.created_at, EXISTS (SELECT 1 FROM "
      "api_call_logs l JOIN "
      "tasks ON tasks.id = l.task_id AND tasks.user_id = l.user_id WHERE l.task_id = ids.value "
      "AND +l.capability = 'image' AND +l.request_kind = 'create' AND +l.method = 'POST') FROM "
      "json_each(?) ids LEFT JOIN route_attempts a ON a.id = (SELECT CASE WHEN y.route_run IS "
      "NOT NULL AND y.attempt_number IS NOT NULL THEN y.id ELSE (SELECT x.id FROM route_attempts "
      "x WHERE x.task_id = ids.value ORDER BY x.route_run DESC, x.attempt_number DESC, x.id ASC "
      "LIMIT 1) END FROM route_attempts y WHERE y.task_id = ids.value ORDER BY y.route_run DESC, "
      "y.attempt_number DESC LIMIT 1) LEFT JOIN image_submissions s ON s.attempt_id = a.id AND "
      "s.task_id = ids.value LEFT JOIN managed_legacy_creates k ON k.attempt_id = a.id AND "
      "k.task_id = ids.value";

  Bare& bare_;
  std::string user_;
  std::vector<std::string> ids_, ended_, unnamed_;
};

const char* Verdict(bool met) { return met ? "met" : "missed"; }

// The idle minute: the resident memory (KiB) and processor time (ms) of two
// programs, sampled together once a second from the later one's start.
struct IdleTrace {
  static constexpr int kSeconds = 60;
  // From here on the deferred work is done.
  static constexpr int kSettled = 10;
  std::vector<long> rss_l, rss_e;
  std::vector<double> cpu_l, cpu_e;
};

IdleTrace TraceIdle(const Program& l, const Program& e, Steady::time_point started) {
  IdleTrace t;
  for (int s = 0; s <= IdleTrace::kSeconds; ++s) {
    std::this_thread::sleep_until(started + std::chrono::seconds(s));
    t.rss_l.push_back(StatusKb(l.child->pid(), "VmRSS:"));
    t.rss_e.push_back(StatusKb(e.child->pid(), "VmRSS:"));
    t.cpu_l.push_back(ProcessorMs(l.child->pid()));
    t.cpu_e.push_back(ProcessorMs(e.child->pid()));
  }
  return t;
}

// Prints the trace in windows of 10 s and its verdict.
void PrintIdle(const IdleTrace& t) {
  std::printf("idle minute, large / empty workspace, each 10 s: ");
  for (int s = 10; s <= IdleTrace::kSeconds; s += 10) {
    std::printf("%s%d s %.1f / %.1f MB, %.0f / %.0f ms", s == 10 ? "" : "; ", s,
                t.rss_l[s] / 1024.0, t.rss_e[s] / 1024.0, t.cpu_l[s] - t.cpu_l[s - 10],
                t.cpu_e[s] - t.cpu_e[s - 10]);
  }
  // ZX_BENCH_LARGE_IDLE_TRACE=1 prints every second of the large workspace.
  if (const char* each = std::getenv("ZX_BENCH_LARGE_IDLE_TRACE");
      each != nullptr && std::string_view(each) == "1") {
    std::printf("\nlarge workspace, each second (MB, ms):");
    for (int s = 1; s <= IdleTrace::kSeconds; ++s) {
      std::printf(" %d:%.1f/%.0f", s, t.rss_l[s] / 1024.0, t.cpu_l[s] - t.cpu_l[s - 1]);
    }
  }
  long worst = 0, at = IdleTrace::kSettled;
  for (int s = IdleTrace::kSettled; s <= IdleTrace::kSeconds; ++s) {
    const long above = t.rss_l[s] - t.rss_e[s];
    if (s == IdleTrace::kSettled || above > worst) {
      worst = above;
      at = s;
    }
  }
  const long end = t.rss_l.back() - t.rss_e.back();
  const double span_ms = (IdleTrace::kSeconds - IdleTrace::kSettled) * 1000.0;
  const double share_l = (t.cpu_l.back() - t.cpu_l[IdleTrace::kSettled]) / span_ms * 100;
  const double share_e = (t.cpu_e.back() - t.cpu_e[IdleTrace::kSettled]) / span_ms * 100;
  std::printf(
      "\nidle from %d to %d s: the large workspace's resident memory above the empty one's at "
      "most %.1f MB (at %ld s), %.1f MB at the end (target within 10 MB: %s); at 5 s %.1f / %.1f "
      "MB; processor %.2f %% / %.2f %% of a core (target under 1 %%: %s); the first %d s %.0f / "
      "%.0f ms\n",
      IdleTrace::kSettled, IdleTrace::kSeconds, worst / 1024.0, at, end / 1024.0,
      Verdict(worst <= 10 * 1024), t.rss_l[5] / 1024.0, t.rss_e[5] / 1024.0, share_l, share_e,
      Verdict(share_l < 1.0), IdleTrace::kSettled, t.cpu_l[IdleTrace::kSettled],
      t.cpu_e[IdleTrace::kSettled]);
}

// The text as it goes into a query string.
std::string QueryEscaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A library read: its route, and the bare SQL of all its answer holds
// (the page's rows, the side counts, the recent count and, for a search,
// its total): `sqls` with the page's rows first, bound to `args`, or, for
// a read in steps, `steps` (the rows alone when told so).
struct LibraryRead {
  std::string name, path;
  std::vector<std::string> sqls;
  std::vector<std::string> args;
  std::function<int(Bare&, bool rows_alone)> steps = {};
  // A bare read the program does not make, printed as a peer.
  bool peer_only = false;
};

// The side counts' totals, read as the program reads them for a page
// without a status rule: the facets it shows (the kinds, categories and
// folders summed over every status) through the index holding them whole.
constexpr const char* kSideCounts =
    "SELECT facet, key, status, status_known, personal, asset_count FROM asset_library_facets "
    "INDEXED BY idx_asset_library_facets_read WHERE user_id = ?1 AND facet IN "
    "('any_status_kind', 'any_status_category', 'any_status_folder', 'project', 'favorite', "
    "'generated')";

// The total of a search alone that the trigram index holds too many
// matches of to read their rows, as the program counts it: the index's
// matches among the user's assets, less the user's entity cards and rows
// without a kind among them (?1 the user, ?2 the LIKE pattern, ?4 the
// phrase).
constexpr const char* kBroadTotal =
    "SELECT COUNT(*) FROM asset_library_search AS s CROSS JOIN assets AS a INDEXED BY "
    "idx_assets_user_id WHERE s.asset_library_search MATCH ?4 AND a.user_id = ?1 AND a.rowid = "
    "s.rowid";
// The total of a search alone of two characters that matches too many
// assets to read their rows, as the program counts it: the documents of
// the index's terms that start with the two (?5 the text, ?6 the text with
// its last byte one higher), among the user's assets, less the cards
// counted as above.
constexpr const char* kPairTotal =
    "SELECT COUNT(*) FROM (SELECT DISTINCT doc AS id FROM asset_library_search_terms WHERE term "
    ">= ?5 AND term < ?6) AS s CROSS JOIN assets AS a INDEXED BY idx_assets_user_id WHERE "
    "a.user_id = ?1 AND a.rowid = s.id";

// The bound just past every term that starts with `text`.
std::string TermsPast(std::string text) {
  if (!text.empty()) text.back() = static_cast<char>(static_cast<unsigned char>(text.back()) + 1);
  return text;
}

constexpr const char* kBroadCards =
    "SELECT COUNT(*) FROM assets WHERE +user_id = ?1 AND (kind = 'entity' OR kind IS NULL) AND "
    "library_search_text LIKE ?2 ESCAPE '\\'";

// A JSON array of rowids, as the program binds the matches it found.
std::string RowidArray(const std::vector<int64_t>& rowids) {
  std::string out = "[";
  for (size_t i = 0; i < rowids.size(); ++i) out += (i ? "," : "") + std::to_string(rowids[i]);
  return out + ']';
}

// The library's first page and its searches, read as the program reads
// them: the side counts from the running totals kept on the assets, the
// recent count (changed in the last 30 days) from the recent index; a
// search of two characters or more whose matches the index serves (a
// search alone up to 1,000 of them): the rowids of its matches from the
// trigram index (two characters: its terms), one pass over their rows for
// the page's rowids in order and the total, the page's rows by rowid; a
// broader one by the search column's LIKE over the search index in change
// order, its total from the index. Beside the
// indexed search, the plain SQL that answers the same in two statements
// (its total and its page, each asking the index), and the search column
// read for it, as every search was read before the index.
std::vector<LibraryRead> LibraryReads(const bench::LargeWorkspaceFacts& facts) {
  const std::string asset_cols =
      "id, user_id, folder_id, kind, category, status, primary_version_id, title, payload_json, "
      "created_at, updated_at";
  const std::string search_index = "idx_assets_library_search";
  const std::string side_counts = kSideCounts;
  const std::string recent_count =
      "SELECT COUNT(*) FROM assets INDEXED BY idx_assets_library_recent WHERE user_id = ?1 AND "
      "kind <> 'entity' AND status <> 'archived' AND updated_at >= ?3";
  const std::string by_column =
      " FROM assets INDEXED BY " + search_index +
      " WHERE user_id = ?1 AND kind <> 'entity' AND library_search_text LIKE ?2 ESCAPE '\\'";
  const std::string by_index =
      " FROM assets NOT INDEXED WHERE user_id = ?1 AND kind <> 'entity' AND library_search_text "
      "LIKE ?2 ESCAPE '\\' AND rowid IN (SELECT rowid FROM asset_library_search WHERE "
      "asset_library_search MATCH ?4)";
  const std::string month_ago =
      fmt::format("{:%Y-%m-%d %H:%M:%S}+00:00",
                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                           std::chrono::hours(720)));
  const std::string order = " ORDER BY updated_at DESC, id DESC";
  const std::string page = order + " LIMIT 40";
  auto args = [&](const std::string& word) {
    return std::vector<std::string>{facts.user_id, "%" + word + "%", month_ago, "\"" + word + "\""};
  };
  auto by_column_read = [&](std::string name, const std::string& word) {
    return LibraryRead{std::move(name),
                       "/assets?page=1&q=" + QueryEscaped(word),
                       {"SELECT " + asset_cols + by_column + page, "SELECT COUNT(*)" + by_column,
                        side_counts, recent_count},
                       args(word)};
  };
  // A broad text alone: its page by the search column, its total from the
  // trigram index.
  auto broad_read = [&](std::string name, const std::string& text) {
    return LibraryRead{std::move(name),
                       "/assets?page=1&q=" + QueryEscaped(text),
                       {"SELECT " + asset_cols + by_column + page, kBroadTotal, kBroadCards,
                        side_counts, recent_count},
                       args(text)};
  };
  const std::string word = facts.search_word;
  const std::string like = "%" + word + "%", phrase = "\"" + word + "\"";
  const std::string user = facts.user_id;
  const std::string keys =
      "SELECT rowid, COUNT(*) OVER () FROM assets NOT INDEXED WHERE user_id = ?1 AND kind <> "
      "'entity' AND library_search_text LIKE ?2 ESCAPE '\\' AND rowid IN (SELECT value FROM "
      "json_each(?3))" +
      page;
  const std::string rows_by_id = "SELECT " + asset_cols +
                                 " FROM assets WHERE rowid IN (SELECT value FROM json_each(?1))" +
                                 order;
  auto indexed = [=](Bare& b, bool rows_alone) {
    int rows = 0;
    std::vector<int64_t> hits, listed;
    rows += b.Step(
        "SELECT rowid FROM asset_library_search WHERE asset_library_search MATCH ?1 LIMIT ?2",
        {phrase, int64_t{1001}},
        [&](sqlite3_stmt* st) { hits.push_back(sqlite3_column_int64(st, 0)); });
    rows += b.Step(keys, {user, like, RowidArray(hits)},
                   [&](sqlite3_stmt* st) { listed.push_back(sqlite3_column_int64(st, 0)); });
    rows += b.Step(rows_by_id, {RowidArray(listed)});
    if (rows_alone) return rows;
    rows += b.Step(side_counts, {user});
    rows += b.Step(recent_count, {user, like, month_ago});
    return rows;
  };
  // Two characters: the documents of the index's terms that start with
  // them; as few as the index serves are read as the indexed word is, more
  // by the search column in change order, with the total from the terms.
  const std::string two = "雨夜", two_like = "%" + two + "%";
  auto pair = [=](Bare& b, bool rows_alone) {
    // A search alone: its matches' rows are read up to 1,000 of them.
    const int64_t limit = 1000;
    int rows = 0;
    std::vector<int64_t> hits, listed;
    rows += b.Step(
        "SELECT DISTINCT doc FROM asset_library_search_terms WHERE term >= ?1 AND term < ?2 "
        "LIMIT ?3",
        {two, TermsPast(two), limit + 1},
        [&](sqlite3_stmt* st) { hits.push_back(sqlite3_column_int64(st, 0)); });
    if (static_cast<int64_t>(hits.size()) <= limit) {
      rows += b.Step(keys, {user, two_like, RowidArray(hits)},
                     [&](sqlite3_stmt* st) { listed.push_back(sqlite3_column_int64(st, 0)); });
      rows += b.Step(rows_by_id, {RowidArray(listed)});
    } else {
      rows += b.Step("SELECT " + asset_cols + by_column + page, {user, two_like});
      if (rows_alone) return rows;
      const std::vector<Bare::Arg> total_args = {user,          two_like, month_ago,
                                                 std::string(), two,      TermsPast(two)};
      rows += b.Step(kPairTotal, total_args);
      rows += b.Step(kBroadCards, total_args);
    }
    if (rows_alone) return rows;
    rows += b.Step(side_counts, {user});
    rows += b.Step(recent_count, {user, two_like, month_ago});
    return rows;
  };
  LibraryRead plain{"library search, " + word + ", in plain SQL",
                    "",
                    {"SELECT " + asset_cols + " FROM assets WHERE rowid IN (SELECT rowid" +
                         by_index + page + ")" + order,
                     "SELECT COUNT(*)" + by_index, side_counts, recent_count},
                    args(word)};
  plain.peer_only = true;
  LibraryRead column =
      by_column_read("library search, " + word + ", read by the search column", word);
  column.peer_only = true;
  return {
      {"library first page",
       "/assets?page=1",
       {"SELECT " + asset_cols + " FROM assets WHERE user_id = ?1 AND kind <> 'entity'" + page,
        side_counts, recent_count},
       {facts.user_id, "", month_ago}},
      {"library search, " + word, "/assets?page=1&q=" + QueryEscaped(word), {}, {}, indexed},
      plain,
      column,
      {"library search of two characters, " + two,
       "/assets?page=1&q=" + QueryEscaped(two),
       {},
       {},
       pair},
      broad_read("library search of a broad text, 生成图片", "生成图片"),
  };
}

struct LibraryReading {
  double route = 0, bare = 0, rows_only = 0;
  size_t bytes = 0;
  int bare_rows = 0;
};

// The route's median on the kept connection against the bare read of all
// it answers, printed; the target's verdict only where `judged`.
LibraryReading ReadLibrary(const Program& p, Bare& bare, const LibraryRead& r, bool judged,
                           const char* workspace) {
  LibraryReading out;
  int rows_only = 0;
  auto read = [&](bool rows_alone) {
    if (r.steps) return r.steps(bare, rows_alone);
    return rows_alone ? bare.Read({r.sqls.front()}, r.args) : bare.Read(r.sqls, r.args);
  };
  out.rows_only = bare.Ms([&] { return read(true); }, &rows_only);
  out.bare = bare.Ms([&] { return read(false); }, &out.bare_rows);
  if (r.peer_only) {
    std::printf("%s on %s, bare SQL only: %.3f ms (%d rows); its rows alone %.3f ms (%d rows)\n",
                r.name.c_str(), workspace, out.bare, out.bare_rows, out.rows_only, rows_only);
    return out;
  }
  out.route = PageMs(p, "GET", r.path, "", &out.bytes);
  const std::string verdict =
      judged ? fmt::format(" (target within 2x, under 50 ms: {})",
                           Verdict(out.route / out.bare <= 2 && out.route < 50))
             : std::string();
  std::printf(
      "%s on %s (GET /api%s, %zu bytes): %.2f ms; bare read of its rows and counts %.3f ms (%d "
      "rows), ratio %.2fx%s; bare read of its rows alone %.3f ms (%d rows), ratio %.2fx\n",
      r.name.c_str(), workspace, r.path.c_str(), out.bytes, out.route, out.bare, out.bare_rows,
      out.route / out.bare, verdict.c_str(), out.rows_only, rows_only, out.route / out.rows_only);
  return out;
}

// The library of many folders and long titles (bench::BuildFolderLibrary):
// its first page and three searches, each with its share of the library's
// assets. Each is timed against the bare SQL the program runs for it (the
// page's rows, the side counts' totals, the recent count and, for a
// search, its total); the two-character and the broad search also against
// a bare scan of the same text (the COUNT of the search column's LIKE over
// the search index, the plainest way to count them).
struct FolderReading {
  std::string name;
  double route = 0, statements = 0, scan = 0;
  int64_t hits = 0;
};

std::vector<FolderReading> ReadFolderLibrary(const Program& p, Bare& bare,
                                             const bench::FolderLibraryFacts& facts,
                                             const char* workspace, bool judged) {
  const std::string asset_cols =
      "id, user_id, folder_id, kind, category, status, primary_version_id, title, payload_json, "
      "created_at, updated_at";
  const std::string month_ago =
      fmt::format("{:%Y-%m-%d %H:%M:%S}+00:00",
                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                           std::chrono::hours(720)));
  const std::string recent_count =
      "SELECT COUNT(*) FROM assets INDEXED BY idx_assets_library_recent WHERE user_id = ?1 AND "
      "kind <> 'entity' AND status <> 'archived' AND updated_at >= ?3";
  const std::string by_column =
      " FROM assets INDEXED BY idx_assets_library_search WHERE user_id = ?1 AND kind <> "
      "'entity' AND library_search_text LIKE ?2 ESCAPE '\\'";
  const std::string page = " ORDER BY updated_at DESC, id DESC LIMIT 40";
  const std::string scan = "SELECT COUNT(*)" + by_column;
  auto args = [&](const std::string& text) {
    return std::vector<std::string>{facts.user_id, "%" + text + "%", month_ago, "\"" + text + "\"",
                                    text,          TermsPast(text)};
  };
  const std::string word_like = "%" + facts.word + "%", word_phrase = "\"" + facts.word + "\"";
  const std::string user = facts.user_id;
  // The word: its matches' rowids from the trigram index, one pass over
  // their rows for the page's rowids and the total, the page's rows.
  auto word_statements = [&](Bare& b) {
    int rows = 0;
    std::vector<int64_t> hits, listed;
    rows += b.Step(
        "SELECT rowid FROM asset_library_search WHERE asset_library_search MATCH ?1 LIMIT ?2",
        {word_phrase, int64_t{1001}},
        [&](sqlite3_stmt* st) { hits.push_back(sqlite3_column_int64(st, 0)); });
    rows += b.Step(
        "SELECT rowid, COUNT(*) OVER () FROM assets NOT INDEXED WHERE user_id = ?1 AND kind <> "
        "'entity' AND library_search_text LIKE ?2 ESCAPE '\\' AND rowid IN (SELECT value FROM "
        "json_each(?3))" +
            page,
        {user, word_like, RowidArray(hits)},
        [&](sqlite3_stmt* st) { listed.push_back(sqlite3_column_int64(st, 0)); });
    rows += b.Step("SELECT " + asset_cols +
                       " FROM assets WHERE rowid IN (SELECT value FROM json_each(?1)) ORDER BY "
                       "updated_at DESC, id DESC",
                   {RowidArray(listed)});
    rows += b.Step(kSideCounts, {user});
    rows += b.Step(recent_count, {user, word_like, month_ago});
    return rows;
  };
  struct Read {
    std::string name, text;
    std::vector<std::string> sqls;  // empty: the word's steps
    bool scanned;                   // read against a bare scan of its text
  };
  const std::vector<Read> reads = {
      {"first page",
       "",
       {"SELECT " + asset_cols + " FROM assets WHERE user_id = ?1 AND kind <> 'entity'" + page,
        kSideCounts, recent_count},
       false},
      {"search of a word, " + facts.word, facts.word, {}, false},
      {"search of two characters, " + facts.two_chars,
       facts.two_chars,
       {"SELECT " + asset_cols + by_column + page, kPairTotal, kBroadCards, kSideCounts,
        recent_count},
       true},
      {"search of a broad text, " + facts.broad,
       facts.broad,
       {"SELECT " + asset_cols + by_column + page, kBroadTotal, kBroadCards, kSideCounts,
        recent_count},
       true},
  };
  const int64_t assets = std::stoll(bare.One(
      "SELECT COUNT(*) FROM assets WHERE user_id = ?1 AND kind <> 'entity'", {facts.user_id}));
  std::vector<FolderReading> out;
  for (const Read& r : reads) {
    FolderReading f;
    f.name = r.name;
    const std::vector<std::string> a = args(r.text);
    f.statements = r.sqls.empty() ? bare.Ms([&] { return word_statements(bare); })
                                  : bare.Ms([&] { return bare.Read(r.sqls, a); });
    const std::string path =
        r.text.empty() ? "/assets?page=1" : "/assets?page=1&q=" + QueryEscaped(r.text);
    size_t bytes = 0;
    f.route = PageMs(p, "GET", path, "", &bytes);
    f.hits = r.text.empty() ? assets : std::stoll(bare.One(scan, a));
    std::string line = fmt::format(
        "folder library, {} on {} (GET /api{}, {} bytes): {} of {} assets ({:.1f} %) match; "
        "{:.2f} ms; bare SQL of what it reads {:.3f} ms, {:.2f}x",
        r.name, workspace, path, bytes, f.hits, assets,
        100.0 * f.hits / std::max<int64_t>(assets, 1), f.route, f.statements,
        f.route / f.statements);
    if (r.scanned) {
      f.scan = bare.Ms([&] { return bare.Read({scan}, a); });
      line +=
          fmt::format("; bare scan of the same text {:.3f} ms, {:.2f}x", f.scan, f.route / f.scan);
      if (judged)
        line += fmt::format(" (target within 1.5x: {})", Verdict(f.route / f.scan <= 1.5));
    } else if (judged) {
      const double limit = r.text.empty() ? 20 : 30;
      line += fmt::format(" (target under {:.0f} ms: {})", limit, Verdict(f.route < limit));
    }
    std::printf("%s\n", line.c_str());
    out.push_back(f);
  }
  // What a page reads of the side counts' totals, against all the totals
  // and the rows one total per set of their grouped values would be.
  const std::string rows =
      bare.One("SELECT COUNT(*) FROM (" + std::string(kSideCounts) + ")", {facts.user_id});
  const std::string all =
      bare.One("SELECT COUNT(*) FROM asset_library_facets WHERE user_id = ?1", {facts.user_id});
  const std::string sets = bare.One(
      "SELECT COUNT(*) FROM (SELECT DISTINCT kind, category, folder_id, status, "
      "library_generated, library_kept, library_favorite, library_project_group FROM assets "
      "WHERE user_id = ?1 AND kind <> 'entity')",
      {facts.user_id});
  std::printf(
      "folder library on %s: a page without a status rule reads %s of the %s rows of side "
      "totals (one per facet, key, status and side of the personal rule, the kinds, categories "
      "and folders also over every status); one per set of the values they group by would be "
      "%s\n",
      workspace, rows.c_str(), all.c_str(), sets.c_str());
  return out;
}

// Builds the folder library into the data folder `data`, which the
// program made and migrated.
bench::FolderLibraryFacts BuildFolders(const std::string& data,
                                       const bench::FolderLibraryShape& shape) {
  const std::string user = bench::WorkspaceIdOf(data);
  auto db = database::Open("", "", data, nullptr);
  if (user.empty() || !db) {
    std::fprintf(stderr, "no workspace row in %s\n", data.c_str());
    std::exit(1);
  }
  const auto start = Steady::now();
  auto built = bench::BuildFolderLibrary(repository::Repository::New(db->get()), user, shape);
  if (!built) {
    std::fprintf(stderr, "build the folder library: %s\n", built.error().Text().c_str());
    std::exit(1);
  }
  (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)", {});
  std::printf(
      "folder library: %lld assets in %d folders (%.1f MiB of JSON documents) built in "
      "%.2f s\n",
      static_cast<long long>(built->assets), shape.folders, built->payload_bytes / 1048576.0,
      Ms(start) / 1000);
  return *built;
}

// The folder library at 100,000 assets in 3,000 folders and at a tenth of
// both, and the growth from the one to the other.
void FolderLibraryBench(testing::TempDir& tmp) {
  const std::string big = (tmp / "folders").string(), small = (tmp / "folders-tenth").string();
  Open(big);
  Open(small);
  bench::FolderLibraryShape tenth_shape;
  tenth_shape.assets /= 10;
  tenth_shape.folders /= 10;
  const bench::FolderLibraryFacts big_facts = BuildFolders(big, {});
  const bench::FolderLibraryFacts small_facts = BuildFolders(small, tenth_shape);
  // ZX_BENCH_LARGE_KEEP=<folder> keeps a copy of the larger one there.
  if (const char* keep = std::getenv("ZX_BENCH_LARGE_KEEP"); keep != nullptr && *keep != '\0') {
    std::error_code ec;
    std::filesystem::copy(big, keep, std::filesystem::copy_options::recursive, ec);
    if (ec) std::fprintf(stderr, "keep %s: %s\n", keep, ec.message().c_str());
  }
  std::vector<FolderReading> at_big, at_small;
  {
    Program p = Open(big);
    Bare bare(big + "/vexilane.db");
    at_big = ReadFolderLibrary(p, bare, big_facts, "100,000 assets in 3,000 folders", true);
  }
  {
    Program p = Open(small);
    Bare bare(small + "/vexilane.db");
    at_small = ReadFolderLibrary(p, bare, small_facts, "10,000 assets in 300 folders", false);
  }
  for (size_t i = 0; i < at_big.size(); ++i) {
    const double growth = at_big[i].route / at_small[i].route;
    std::printf(
        "folder library, %s from 10,000 to 100,000 assets: route %.2f -> %.2f ms, %.2fx; bare "
        "SQL %.3f -> %.3f ms, %.2fx (target no worse than linear, 10x: %s)\n",
        at_big[i].name.c_str(), at_small[i].route, at_big[i].route, growth, at_small[i].statements,
        at_big[i].statements, at_big[i].statements / at_small[i].statements, Verdict(growth <= 10));
  }
}

}  // namespace

int main() {
  testing::TempDir tmp;
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
  unsetenv("DIDODO_RIVEDIV_OZOD_AVI");
  const std::string empty = (tmp / "empty").string(), large = (tmp / "large").string();
  // A tenth of the large workspace, for the library's growth from 10,000
  // to 100,000 assets.
  const std::string tenth = (tmp / "tenth").string();
  // Each workspace is made and migrated by the program itself.
  // ZX_BENCH_LARGE_FOLDERS_ONLY=1 reads the library of many folders alone.
  if (const char* only = std::getenv("ZX_BENCH_LARGE_FOLDERS_ONLY");
      only != nullptr && std::string_view(only) == "1") {
    FolderLibraryBench(tmp);
    return 0;
  }
  Open(empty);
  Open(large);
  Open(tenth);
  bench::LargeWorkspaceFacts tenth_facts;
  {
    const std::string user = bench::WorkspaceIdOf(tenth);
    auto db = database::Open("", "", tenth, nullptr);
    if (user.empty() || !db) {
      std::fprintf(stderr, "no workspace row in the tenth workspace\n");
      return 1;
    }
    bench::LargeWorkspaceShape shape;
    shape.assets /= 10;
    shape.tasks /= 10;
    shape.canvases /= 10;
    shape.large_canvases = 1;
    shape.projects /= 10;
    shape.large_projects = 1;
    auto built = bench::BuildLargeWorkspace(repository::Repository::New(db->get()), user, shape);
    if (!built) {
      std::fprintf(stderr, "build the tenth: %s\n", built.error().Text().c_str());
      return 1;
    }
    tenth_facts = *built;
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)", {});
  }

  bench::LargeWorkspaceFacts facts;
  {
    const std::string user = bench::WorkspaceIdOf(large);
    auto db = database::Open("", "", large, nullptr);
    if (user.empty() || !db) {
      std::fprintf(stderr, "no workspace row in the large workspace\n");
      return 1;
    }
    auto repo = repository::Repository::New(db->get());
    const auto start = Steady::now();
    auto built = bench::BuildLargeWorkspace(repo, user);
    const double build_ms = Ms(start);
    if (!built) {
      std::fprintf(stderr, "build: %s\n", built.error().Text().c_str());
      return 1;
    }
    facts = *built;
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)", {});
    // ZX_BENCH_LARGE_KEEP=<folder> keeps a copy of the built workspace
    // there, to read or profile the program on it by hand.
    if (const char* keep = std::getenv("ZX_BENCH_LARGE_KEEP"); keep != nullptr && *keep != '\0') {
      std::error_code ec;
      std::filesystem::copy(large, keep, std::filesystem::copy_options::recursive, ec);
      if (ec) std::fprintf(stderr, "keep %s: %s\n", keep, ec.message().c_str());
    }
    auto size_of = [](const std::string& file) -> double {
      std::error_code ec;
      const auto n = std::filesystem::file_size(file, ec);
      return ec ? 0.0 : static_cast<double>(n);
    };
    // The file and what of it is still in the write-ahead log.
    const double file_bytes = size_of(large + "/vexilane.db") + size_of(large + "/vexilane.db-wal");
    std::printf(
        "large workspace: %lld rows (%.1f MiB of JSON documents) built in %.2f s; file %.1f MiB\n",
        static_cast<long long>(facts.rows), facts.payload_bytes / 1048576.0, build_ms / 1000,
        file_bytes / 1048576.0);
  }
  // The first start on the new rows does the one-off work a restart after
  // a session would (recovering the live tasks) and what the first
  // clean-up pass after a canvas changed does once (reading it for the rows
  // of what it references); the rounds below start a settled workspace.
  {
    const auto started = Steady::now();
    Program warm = Open(large);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Bare kept(large + "/vexilane.db");
    const std::string unkept =
        "SELECT COUNT(*) FROM zadavu_projects p WHERE NOT EXISTS (SELECT 1 FROM "
        "zadavu_reference_scans s WHERE s.zadavu_id = p.id)";
    int64_t left = -1;
    for (int polls = 0; polls < 600; ++polls) {
      kept.Step(unkept, {}, [&](sqlite3_stmt* st) { left = sqlite3_column_int64(st, 0); });
      if (left == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("first start: the canvases' references kept %.1f s after the start (%s)\n",
                Ms(started) / 1000, left == 0 ? "every canvas" : "not all");
  }

  {
    Program warm = Open(tenth);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  // The tenth (5,000 tasks) beside them, for the start's growth with the
  // task history.
  std::vector<double> cfg_e, cfg_l, cfg_t, health_e, health_l, health_t;
  for (int i = 0; i < kStartRounds; ++i) {
    {
      Program e = Open(empty);
      cfg_e.push_back(e.config_ms);
      health_e.push_back(e.health_ms);
    }
    {
      Program l = Open(large);
      cfg_l.push_back(l.config_ms);
      health_l.push_back(l.health_ms);
    }
    {
      Program t = Open(tenth);
      cfg_t.push_back(t.config_ms);
      health_t.push_back(t.health_ms);
    }
  }
  {
    const double e = Median(cfg_e), l = Median(cfg_l), t = Median(cfg_t);
    std::printf(
        "start until the configuration line: large %.1f ms, empty %.1f ms, ratio %.2fx (target "
        "within 1.5x: %s); a tenth (5,000 tasks) %.1f ms, %.2fx\n",
        l, e, l / e, Verdict(l / e <= 1.5), t, t / e);
    const double he = Median(health_e), hl = Median(health_l), ht = Median(health_t);
    std::printf(
        "start until /api/health answers: large %.1f ms, empty %.1f ms, ratio %.2fx (target "
        "within 1.5x: %s); a tenth %.1f ms, %.2fx\n",
        hl, he, hl / he, Verdict(hl / he <= 1.5), ht, ht / he);
  }
  // ZX_BENCH_LARGE_START_ONLY=1 stops after the start readings.
  if (const char* only = std::getenv("ZX_BENCH_LARGE_START_ONLY");
      only != nullptr && std::string_view(only) == "1") {
    return 0;
  }

  Program e = Open(empty);
  const auto large_started = Steady::now();
  Program l = Open(large);
  const IdleTrace idle = TraceIdle(l, e, large_started);
  PrintIdle(idle);
  const long idle_start_l = idle.rss_l.back();
  const long idle_start_e = idle.rss_e.back();
  // ZX_BENCH_LARGE_IDLE_ONLY=1 stops after the idle minute.
  if (const char* only = std::getenv("ZX_BENCH_LARGE_IDLE_ONLY");
      only != nullptr && std::string_view(only) == "1") {
    return 0;
  }

  Bare bare(large + "/vexilane.db");
  const std::vector<std::string> user{facts.user_id};
  struct Row {
    std::string name, path;
    std::vector<std::string> sqls;
    std::vector<std::string> args;
    double limit_ratio;
    // An answer that carries more than its rows (the chapter's links,
    // cards and tasks): its peer is the bare SQL of all the answer holds,
    // each statement prepared once as the program's are; the read of the
    // rows alone is printed beside.
    std::vector<std::string> count_sqls = {};
    // A read of its own in place of `sqls`.
    std::function<int()> read = {};
  };
  TaskListPeer task_peer(bare, facts.user_id);
  // The chapter's versions (those its shots reference), their assets and
  // the primary versions of the characters among them, as the route finds
  // them in the rows it reads: bound to the chapter's reads of the rest of
  // what its answer holds.
  const std::string chapter_versions = bare.One(
      "SELECT json_group_array(id) FROM (SELECT DISTINCT r.asset_version_id AS id FROM "
      "shot_asset_references r JOIN shots s ON s.id = r.shot_id WHERE s.project_id = ?1 AND "
      "s.unit_id = ?2)",
      {facts.project_id, facts.unit_id});
  const std::string chapter_assets = bare.One(
      "SELECT json_group_array(id) FROM (SELECT DISTINCT asset_id AS id FROM "
      "asset_versions WHERE id IN (SELECT value FROM json_each(?1)))",
      {chapter_versions});
  const std::string chapter_cards = bare.One(
      "SELECT json_group_array(primary_version_id) FROM assets WHERE id IN (SELECT value FROM "
      "json_each(?1)) AND category = 'character' AND primary_version_id <> ''",
      {chapter_assets});
  // The canvas list's bare read, at either size.
  const std::string canvas_list_sql =
      "SELECT id, title, library_folder_id, revision, created_at, updated_at, rowid FROM "
      "zadavu_projects WHERE user_id = ?1 ORDER BY updated_at DESC";
  // The task list and the canvas list on the tenth (5,000 tasks, 100
  // canvases), for their growth to the large workspace: route, bare.
  std::pair<double, double> tenth_tasks, tenth_canvases;
  // The library's reads, at 100,000 assets and at 10,000.
  std::vector<LibraryReading> at_large, at_tenth;
  for (const LibraryRead& r : LibraryReads(facts)) {
    at_large.push_back(ReadLibrary(l, bare, r, /*judged=*/true, "100,000 assets"));
  }
  {
    Program t = Open(tenth);
    Bare tenth_bare(tenth + "/vexilane.db");
    for (const LibraryRead& r : LibraryReads(tenth_facts)) {
      at_tenth.push_back(ReadLibrary(t, tenth_bare, r, /*judged=*/false, "10,000 assets"));
    }
    TaskListPeer tenth_peer(tenth_bare, tenth_facts.user_id);
    tenth_tasks = PairedMedianMs(kPairedRounds, PageRead(t, "GET", "/tasks?pageSize=50", ""),
                                 [&] { tenth_peer.Read(false); });
    tenth_canvases = PairedMedianMs(kPairedRounds, PageRead(t, "GET", "/zadavu-projects", ""), [&] {
      tenth_bare.Read({canvas_list_sql}, {tenth_facts.user_id});
    });
    const auto reads = LibraryReads(facts);
    for (size_t i = 0; i < reads.size(); ++i) {
      const LibraryReading &big = at_large[i], &small = at_tenth[i];
      if (big.route > 0) {
        std::printf(
            "%s from 10,000 to 100,000 assets: route %.2f -> %.2f ms, %.2fx; bare read %.3f -> "
            "%.3f ms, %.2fx (target no worse than linear, 10x: %s)\n",
            reads[i].name.c_str(), small.route, big.route, big.route / small.route, small.bare,
            big.bare, big.bare / small.bare, Verdict(big.route / small.route <= 10));
      } else {
        std::printf("%s from 10,000 to 100,000 assets: bare read %.3f -> %.3f ms, %.2fx\n",
                    reads[i].name.c_str(), small.bare, big.bare, big.bare / small.bare);
      }
    }
  }

  FolderLibraryBench(tmp);

  const std::vector<Row> rows = {
      {"task list", "/tasks?pageSize=50", {}, user, 2, {}, [&] { return task_peer.Read(false); }},
      {"canvas list", "/zadavu-projects", {canvas_list_sql}, user, 2},
      {"chapter workspace",
       "/projects/" + facts.project_id + "/units/" + facts.unit_id + "/workspace",
       {"SELECT * FROM project_units WHERE id = ?2 AND project_id = ?1",
        "SELECT * FROM shots WHERE project_id = ?1 AND unit_id = ?2 ORDER BY position",
        "SELECT * FROM shot_artifacts WHERE project_id = ?1 AND unit_id = ?2",
        "SELECT r.* FROM shot_revisions r JOIN shots s ON s.id = r.shot_id WHERE s.project_id = "
        "?1 AND s.unit_id = ?2",
        "SELECT r.* FROM shot_asset_references r JOIN shots s ON s.id = r.shot_id WHERE "
        "s.project_id = ?1 AND s.unit_id = ?2",
        "SELECT a.*, (SELECT COUNT(*) FROM asset_versions v WHERE v.asset_id = a.id) FROM assets "
        "a JOIN project_asset_links l ON l.asset_id = a.id WHERE l.project_id = ?1",
        "SELECT v.* FROM asset_versions v JOIN project_asset_links l ON l.asset_id = v.asset_id "
        "WHERE l.project_id = ?1"},
       {facts.project_id, facts.unit_id, facts.user_id, chapter_assets, chapter_versions,
        chapter_cards},
       4,
       // The rest of what the answer holds, read as the route reads it:
       // the project's row (the owner's check), the assets' links, their
       // usage roles (stepped through the project's references, and the
       // representations' roles), the referenced versions' images, the
       // characters' cards, the chapter's workflows and candidates, and
       // the project's recent and active tasks.
       {"SELECT * FROM projects WHERE id = ?1 AND user_id = ?3",
        "SELECT l.* FROM project_asset_links l WHERE l.project_id = ?1 AND l.asset_id IN (SELECT "
        "value FROM json_each(?4))",
        "WITH RECURSIVE g(asset_id, version_id, role) AS (SELECT v.asset_id, v.id, (SELECT "
        "r.role FROM shot_asset_references r CROSS JOIN shots s ON s.id = r.shot_id WHERE "
        "r.asset_version_id = v.id AND r.role IS NOT NULL AND s.project_id = ?1 ORDER BY r.role "
        "LIMIT 1) FROM asset_versions v WHERE v.asset_id IN (SELECT value FROM json_each(?4)) "
        "UNION ALL SELECT g.asset_id, g.version_id, (SELECT r.role FROM shot_asset_references r "
        "CROSS JOIN shots s ON s.id = r.shot_id WHERE r.asset_version_id = g.version_id AND "
        "r.role > g.role AND s.project_id = ?1 ORDER BY r.role LIMIT 1) FROM g WHERE g.role IS "
        "NOT NULL) SELECT g.asset_id, g.role FROM g WHERE g.role IS NOT NULL",
        "SELECT DISTINCT v.asset_id, r.role FROM asset_versions v CROSS JOIN "
        "asset_representations r ON r.asset_version_id = v.id WHERE v.asset_id IN (SELECT value "
        "FROM json_each(?4))",
        "SELECT * FROM asset_representations WHERE asset_version_id IN (SELECT value FROM "
        "json_each(?5)) ORDER BY asset_version_id, role, created_at",
        "SELECT v.*, b.*, p.*, r.* FROM (SELECT DISTINCT value AS id FROM json_each(?6)) j CROSS "
        "JOIN asset_versions v ON v.id = j.id LEFT JOIN character_voice_bindings b ON "
        "b.asset_version_id = v.id LEFT JOIN voice_profiles p ON p.id = b.voice_profile_id AND "
        "p.user_id = ?3 LEFT JOIN asset_representations r ON r.asset_version_id = v.id ORDER BY "
        "v.id, r.role, r.created_at",
        "SELECT * FROM workflow_instances WHERE project_id = ?1 AND unit_id = ?2 ORDER BY "
        "created_at",
        "SELECT * FROM project_asset_candidates WHERE project_id = ?1 AND (unit_id = ?2 OR "
        "unit_id = '') ORDER BY created_at",
        "SELECT * FROM tasks WHERE user_id = ?3 AND project_id = ?1 ORDER BY created_at DESC, id "
        "DESC LIMIT 101",
        "SELECT * FROM tasks WHERE user_id = ?3 AND project_id = ?1 AND (status <> 'cancelled' "
        "AND (status <> 'failed' OR recovery_outcome IS NULL OR recovery_outcome NOT IN "
        "('no_result', 'unrecoverable')) AND (status <> 'succeeded' OR type NOT IN ('text', "
        "'zadavu_text'))) ORDER BY created_at DESC, id DESC LIMIT 101"}},
  };
  for (const Row& r : rows) {
    size_t bytes = 0;
    int read_rows = 0;
    const bool counted = !r.count_sqls.empty();
    const std::function<int()> bare_read =
        r.read ? r.read : std::function<int()>([&] { return bare.Read(r.sqls, r.args); });
    // The route and its bare read in turn, round by round.
    const auto [route, raw] = PairedMedianMs(kPairedRounds, PageRead(l, "GET", r.path, "", &bytes),
                                             [&] { read_rows = bare_read(); });
    // Beside it, each request on a connection of its own (connect, answer,
    // close), as the figures before were read.
    const double route_new = PageMs(l, "GET", r.path, "", nullptr, Link::kNew);
    // The empty workspace answers the same path; a chapter it does not
    // have is left out.
    std::string on_empty = "-";
    if (r.name != "chapter workspace")
      on_empty = fmt::format("{:.2f} ms", PageMs(e, "GET", r.path, ""));
    const bool under = r.limit_ratio > 2 || route < 50;
    if (!counted) {
      std::printf(
          "%s (GET /api%s, %zu bytes): %.2f ms; bare read of its rows %.3f ms (%d rows), ratio "
          "%.2fx (target within %.0fx%s: %s); empty workspace %s; on a new connection each "
          "%.2f ms, %.2fx\n",
          r.name.c_str(), r.path.c_str(), bytes, route, raw, read_rows, route / raw, r.limit_ratio,
          r.limit_ratio > 2 ? "" : ", under 50 ms", Verdict(route / raw <= r.limit_ratio && under),
          on_empty.c_str(), route_new, route_new / raw);
      if (const auto* small = r.name == "task list"     ? &tenth_tasks
                              : r.name == "canvas list" ? &tenth_canvases
                                                        : nullptr) {
        std::printf(
            "  %s from the tenth (%s): route %.2f -> %.2f ms, %.2fx; bare read %.3f -> %.3f ms, "
            "%.2fx\n",
            r.name.c_str(),
            r.name == "task list" ? "5,000 to 50,000 tasks" : "100 to 1,000 canvases", small->first,
            route, route / small->first, small->second, raw, raw / small->second);
      }
      if (r.name == "task list") {
        // What this row compared with before: the page's task rows alone.
        int alone = 0;
        const double tasks_only = bare.Ms([&] { return task_peer.Read(true); }, &alone);
        std::printf("  task list against its task rows alone (%d rows): %.3f ms, ratio %.2fx\n",
                    alone, tasks_only, route / tasks_only);
      }
      continue;
    }
    std::vector<std::string> all = r.sqls;
    all.insert(all.end(), r.count_sqls.begin(), r.count_sqls.end());
    int all_rows = 0;
    const double whole = bare.Ms([&] { return bare.Read(all, r.args); }, &all_rows);
    std::printf(
        "%s (GET /api%s, %zu bytes): %.2f ms; bare read of %s %.3f ms (%d rows), ratio %.2fx "
        "(target within %.0fx%s: %s); bare read of its rows alone %.3f ms (%d rows), ratio "
        "%.2fx; empty workspace %s; on a new connection each %.2f ms, %.2fx\n",
        r.name.c_str(), r.path.c_str(), bytes, route,
        r.limit_ratio > 2 ? "all it answers" : "its rows and counts", whole, all_rows,
        route / whole, r.limit_ratio, r.limit_ratio > 2 ? "" : ", under 50 ms",
        Verdict(route / whole <= r.limit_ratio && under), raw, read_rows, route / raw,
        on_empty.c_str(), route_new, route_new / whole);
  }

  struct Op {
    std::string op, body;
  };
  const std::vector<Op> ops = {
      {"zadavu.search", R"({"params":{}})"},
      {"task.get", R"({"params":{"taskId":"task-0000100"}})"},
  };
  for (const Op& o : ops) {
    const FanOut f = OneAndFanOut(l, OpRequest(l, o.op, o.body));
    std::printf(
        "%s on the large workspace: one call %.3f ms, %d at once %.3f ms, ratio %.2fx (target "
        "within 3x: %s); the program's processor time %.3f ms a call on %d processors: %d at "
        "once cannot end before %.3f ms (%.2fx of one), read %.2fx of that",
        o.op.c_str(), f.one, kFanOut, f.many, f.many / f.one, Verdict(f.many / f.one <= 3),
        f.cpu_per_call, f.processors, kFanOut, f.Floor(), f.Floor() / f.one, f.many / f.Floor());
    if (o.op == "zadavu.search") {
      const FanOut ef = OneAndFanOut(e, OpRequest(e, o.op, o.body));
      std::printf("; empty workspace one %.3f ms, %d at once %.3f ms, ratio %.2fx", ef.one, kFanOut,
                  ef.many, ef.many / ef.one);
    }
    std::printf("\n");
  }

  {
    const std::string body = R"({"runtime":{"browser":"bench"}})";
    size_t lb = 0, eb = 0;
    std::vector<double> lv, ev;
    for (int i = 0; i < 5; ++i) {
      auto start = Steady::now();
      Answer a = Page(l, "POST", "/diagnostics/export", body);
      lv.push_back(Ms(start));
      lb = a.bytes;
      start = Steady::now();
      Answer b = Page(e, "POST", "/diagnostics/export", body);
      ev.push_back(Ms(start));
      eb = b.bytes;
      if (a.status != 200 || b.status != 200) {
        std::fprintf(stderr, "diagnostics export: %d / %d\n", a.status, b.status);
        return 1;
      }
    }
    const double lm = Median(lv), em = Median(ev);
    std::printf(
        "diagnostics bundle: large %.1f ms (%.1f KiB), empty %.1f ms (%.1f KiB), ratio %.2fx\n", lm,
        lb / 1024.0, em, eb / 1024.0, lm / em);
  }

  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long idle_l = StatusKb(l.child->pid(), "VmRSS:"),
             idle_e = StatusKb(e.child->pid(), "VmRSS:");
  const long peak_l = StatusKb(l.child->pid(), "VmHWM:"),
             peak_e = StatusKb(e.child->pid(), "VmHWM:");
  std::printf(
      "memory, large / empty workspace: idle 60 s after start %.1f / %.1f MB, idle 5 s after the "
      "reads %.1f / %.1f MB (target under 150 MB: %s), peak %.1f / %.1f MB, ratio of idle %.2fx; "
      "allocator %s\n",
      idle_start_l / 1024.0, idle_start_e / 1024.0, idle_l / 1024.0, idle_e / 1024.0,
      Verdict(idle_l > 0 && idle_l < 150 * 1024 && idle_start_l < 150 * 1024), peak_l / 1024.0,
      peak_e / 1024.0, static_cast<double>(idle_l) / idle_e, AllocatorOf(l.child->pid()));
  return 0;
}
