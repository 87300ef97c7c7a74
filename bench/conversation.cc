// See conversation.cmake: the normalisation of a large saved conversation
// and a result written into one, each next to the plain parse and
// canonical write of the same bytes.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/kernel/json.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "workbench/conversation/document.h"
#include "workbench/conversation/service.h"

namespace zolvex::bench {
namespace {

namespace json = boost::json;

// Times four operations on one generated conversation and prints two cost ratios. The first
// benchmark to run builds the shared 8 MiB body, and later ones reuse it. Each benchmark collects
// its own samples and leaves a median in a global, which main reads after the run. Normalisation
// is compared with a parse and write of the padded body, the attached result with a parse and
// write of the smaller stored form.
constexpr size_t kBodyBytes = 8 * 1024 * 1024;
constexpr size_t kStoredBytes = 4 * 1024 * 1024;
constexpr int kNesting = 20;

// A conversation of `messages` messages, each with two attachments (one
// with a temporary address its storage key restores) and free-form data
// nested kNesting deep.
json::object Conversation(int messages) {
  json::array list;
  for (int i = 0; i < messages; ++i) {
    json::value data =
        json::object{{"note", "第 " + std::to_string(i) + " 条的补充"}, {"weight", 0.25 * i}};
    // Each pass wraps the value built so far, so level 0 sits next to the note and level 19 is
    // outermost. The inner value is copied into the new object before the assignment replaces it.
    for (int d = 0; d < kNesting; ++d) data = json::object{{"level", d}, {"inner", data}};
    json::array attachments{
        json::object{{"storageKey", "resource:r" + std::to_string(i)},
                     {"url", "blob:http://app/" + std::to_string(i)},
                     {"name", "参考图.png"},
                     {"width", 1024}},
        json::object{{"storageKey", "resource:s" + std::to_string(i)}, {"kind", "video"}}};
    // Ids count from zero and even messages are the user's. Message m1 is therefore an assistant
    // message with task t1, the pair that BM_AttachMessageResult names in its input.
    list.push_back(json::object{
        {"id", "m" + std::to_string(i)},
        {"role", i % 2 ? "assistant" : "user"},
        {"mode", "image"},
        {"content",
         "请把这一镜改成雨夜，人物从左侧入画，镜头缓慢推进。第 " + std::to_string(i) + " 版"},
        {"taskIds", json::array{"t" + std::to_string(i)}},
        {"resultUrls", json::array{"/api/resources/r" + std::to_string(i) + "/file"}},
        {"attachments", std::move(attachments)},
        {"data", std::move(data)}});
  }
  return json::object{{"id", "c1"}, {"title", "雨夜"}, {"messages", std::move(list)}};
}

// The body a page would send: indented, with its compact form inside the
// stored limit, padded with blanks to kBodyBytes.
const std::string& Body() {
  // The initialiser runs once, on the first call. The benchmarks fetch the reference before their
  // loops, so building the text is not in their samples.
  static const std::string body = [] {
    int n = 1;
    while (WriteJson(Conversation(n * 2)).size() < kStoredBytes - 64 * 1024) n *= 2;
    // The doubling loop ended with n messages fitting and 2n not fitting. The bisection keeps lo
    // on the fitting side and hi on the other until they are neighbours, so lo ends as the largest
    // count whose compact form is below 4 MiB less 64 KiB, or 4,128,768 bytes. From n = 2048 that
    // takes 11 probes.
    int lo = n, hi = n * 2;
    while (hi - lo > 1) {
      int mid = (lo + hi) / 2;
      (WriteJson(Conversation(mid)).size() < kStoredBytes - 64 * 1024 ? lo : hi) = mid;
    }
    std::string text = WriteJson(Conversation(lo), JsonWriteOptions{.indent = 1});
    // The padding length below is an unsigned subtraction, so a text longer than kBodyBytes would
    // wrap round to a huge count. The compact form is under 4 MiB and fits in any case. Trailing
    // blanks are JSON whitespace and do not change the parsed value.
    if (text.size() > kBodyBytes) text = WriteJson(Conversation(lo));
    text.append(kBodyBytes - text.size(), ' ');
    return text;
  }();
  return body;
}

// CPU time of the calling thread: the result write also waits on the
// database file, which the peer does not touch.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds are joined into milliseconds: 1 s and 500,000,000 ns give 1500. Only
  // the difference of two readings on the same thread has a meaning.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double g_attach_cpu_ms = 0;
// Zero means not measured. A benchmark that is filtered out or returns on an error leaves its
// median at zero, and main then omits the line that needs it.
double g_normalize_ms = 0, g_parse_write_ms = 0, g_attach_ms = 0, g_stored_parse_write_ms = 0;
size_t g_stored_size = 0;

void BM_NormalizeDocument(benchmark::State& state) {
  const std::string& body = Body();
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Steady::now();
    auto got = conversation::NormalizeDocument("c1", body);
    // The sample is taken before the result is checked, so error handling and bookkeeping stay
    // outside the measured time.
    ms.push_back(Ms(start));
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    g_stored_size = got->stored.size();
    benchmark::DoNotOptimize(got->stored.data());
  }
  g_normalize_ms = Median(ms);
}

void BM_ParseAndCanonicalWrite(benchmark::State& state) {
  const std::string& body = Body();
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Steady::now();
    auto v = ParseJson(body);
    std::string out = WriteJson(*v, JsonWriteOptions{.sort_keys = true});
    ms.push_back(Ms(start));
    benchmark::DoNotOptimize(out.data());
  }
  g_parse_write_ms = Median(ms);
}

void BM_AttachMessageResult(benchmark::State& state) {
  auto store = OpenBenchStore();
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  conversation::Service service = conversation::Service::New(&store->repo);
  // The conversation is saved once, before the loop, so the samples hold only the attach calls and
  // not the cost of the first write.
  auto saved = service.Put("u1", "c1", 0, Body());
  if (!saved) {
    state.SkipWithError(saved.error().Text().c_str());
    return;
  }
  std::vector<double> ms, cpu;
  int i = 0;
  for (auto _ : state) {
    // The counter gives each iteration its own key. Braced initialisers are evaluated left to
    // right, so the first iteration has a key ending in 0 and a URL with x1.
    conversation::AttachInput in{"c1",
                                 "m1",
                                 "t1",
                                 "attach-message:t1:m1:" + std::to_string(i++),
                                 {"/api/resources/x" + std::to_string(i) + "/file"},
                                 "done",
                                 "图片已生成"};
    auto start = Steady::now();
    // The CPU readings lie inside the wall-clock span. Work that the call hands to another thread,
    // or time it spends blocked, shows in ms but not in cpu.
    const double cpu_start = ThreadCpuMs();
    auto got = service.AttachMessageResult("u1", in);
    cpu.push_back(ThreadCpuMs() - cpu_start);
    ms.push_back(Ms(start));
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
  }
  g_attach_ms = Median(ms);
  g_attach_cpu_ms = Median(cpu);
}

void BM_StoredParseAndCanonicalWrite(benchmark::State& state) {
  auto normalized = conversation::NormalizeDocument("c1", Body());
  if (!normalized) {
    state.SkipWithError(normalized.error().Text().c_str());
    return;
  }
  // The peer reads the bytes that normalisation returned, without the indentation and padding of
  // the request body.
  const std::string stored = normalized->stored;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Steady::now();
    auto v = ParseJson(stored);
    std::string out = WriteJson(*v, JsonWriteOptions{.sort_keys = true});
    ms.push_back(Ms(start));
    benchmark::DoNotOptimize(out.data());
  }
  g_stored_parse_write_ms = Median(ms);
}

// A fixed count of seven gives every median the same number of samples.
BENCHMARK(BM_NormalizeDocument)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndCanonicalWrite)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachMessageResult)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredParseAndCanonicalWrite)
    ->Iterations(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

int main(int argc, char** argv) {
  using namespace zolvex::bench;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_normalize_ms > 0 && g_parse_write_ms > 0) {
    std::printf(
        "8 MiB body (stored %.1f MiB): NormalizeDocument %.1f ms, parse + canonical write %.1f ms, "
        "ratio %.2f (target <= 2.5)\n",
        static_cast<double>(g_stored_size) / (1 << 20), g_normalize_ms, g_parse_write_ms,
        g_normalize_ms / g_parse_write_ms);
  }
  if (g_attach_ms > 0 && g_stored_parse_write_ms > 0) {
    // Both ratios divide by the same wall-clock median of the peer; only the numerator changes
    // from elapsed to CPU time.
    std::printf(
        "stored document: AttachMessageResult %.1f ms (%.1f ms on its thread's CPU), parse + "
        "canonical write %.1f ms, ratio %.2f, on CPU %.2f (target <= 2)\n",
        g_attach_ms, g_attach_cpu_ms, g_stored_parse_write_ms,
        g_attach_ms / g_stored_parse_write_ms, g_attach_cpu_ms / g_stored_parse_write_ms);
  }
  return 0;
}
