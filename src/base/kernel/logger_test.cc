/*
 * Checks the logger from the outside, by giving it sinks that store what they receive and
 * comparing that with the expected lines. The sinks come in three forms: Capture keeps whole
 * records, a plain function gets the message alone, and FormattedLogSink yields the finished text.
 * The tests cover level filtering, line layout, locking between threads, redaction and the swap of
 * the process logger. The sinks refer to local variables, so each logger must stop being used
 * before those variables go.
 */
#include "base/kernel/logger.h"

#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"

namespace zolvex {
namespace {

// Owns its strings, because the views in a LogRecord are good only during the sink call.
struct Captured {
  LogLevel level;
  std::string component;
  std::string message;
};

// A sink that keeps every record it is given.
class Capture {
 public:
  LogSink Sink() {
    // Holds a pointer to this Capture, which must stay in place and outlive each logger that uses
    // the sink. It needs no lock here, as the logger calls it for one record at a time.
    return [this](const LogRecord& r) {
      records.push_back({r.level, std::string(r.component), std::string(r.message)});
    };
  }
  std::vector<Captured> records;
};

TEST(LoggerTest, DropsLinesBelowItsLevel) {
  struct Case {
    LogLevel min_level;
    std::vector<std::string> kept;
  };
  // The letters are the messages logged below, one per level, in rising order. With kWarning as
  // the minimum, "d" and "i" are dropped and "w" and "e" stay.
  const Case cases[] = {
      {LogLevel::kDebug, {"d", "i", "w", "e"}},
      {LogLevel::kInfo, {"i", "w", "e"}},
      {LogLevel::kWarning, {"w", "e"}},
      {LogLevel::kError, {"e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LogLevelName(c.min_level));
    Capture capture;
    Logger log(LoggerOptions{capture.Sink(), nullptr, c.min_level});
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    std::vector<std::string> kept;
    for (const Captured& r : capture.records) kept.push_back(r.message);
    EXPECT_EQ(kept, c.kept);
    // Enabled must agree with what Log does: debug is on only in the first case.
    EXPECT_EQ(log.Enabled(LogLevel::kDebug), c.min_level == LogLevel::kDebug);
  }
  // Without a level named, debug lines go.
  Capture capture;
  Logger log(LoggerOptions{capture.Sink()});
  log.Debug("d");
  log.Warn("w");
  // Stops the test here on a wrong count, since the next line reads the first record.
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].level, LogLevel::kWarning);
}

// Goes through the same local-time conversion as the logger, so the expected text is right in
// whatever time zone the test runs.
std::string LocalStamp(TimePoint t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&s, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

TEST(LoggerTest, LinesCarryTheClocksTimeTheLevelAndTheComponent) {
  testing::FakeClock clock;  // far from the real now
  std::string out;
  Logger log(LoggerOptions{FormattedLogSink([&](std::string_view text) { out += text; }), &clock,
                           LogLevel::kDebug});
  log.WithComponent("playback").Warn("playback copy failed: resource=r1");
  // 61 seconds move both the minute and the second, so a line that carried the wrong one of the
  // two times would show.
  clock.Advance(std::chrono::seconds(61));
  log.Info("no component here");
  log.WithComponent("worker").Error("loop failed");
  log.WithComponent("db").Debug("step");

  // The clock has already moved on, so the time of the first line is found by going back the same
  // 61 seconds.
  const std::string first = LocalStamp(clock.Now() - std::chrono::seconds(61));
  const std::string later = LocalStamp(clock.Now());
  EXPECT_EQ(out, first + " WARN playback: playback copy failed: resource=r1\n" + later +
                     " INFO no component here\n" + later + " ERROR worker: loop failed\n" + later +
                     " DEBUG db: step\n");
  // The comparison above builds both sides with the same strftime pattern; this one checks the
  // shape of the stamp on its own.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << first;
}

TEST(LoggerTest, ConcurrentWritersProduceWholeLines) {
  // The writer appends a byte at a time: without the logger's own lock the
  // lines of several threads would come out mixed (and race on `out`).
  std::string out;
  Logger log(LoggerOptions{FormattedLogSink([&](std::string_view text) {
    for (char c : text) {
      out.push_back(c);
      // Gives other threads a chance to run in the middle of a line, which makes missing locking
      // likely to show.
      std::this_thread::yield();
    }
  })});
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  {
    // The jthreads join when this block ends, so `out` is read below only after the last writer
    // has finished.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs; the
      // rest is shared by reference and outlives the threads.
      writers.emplace_back([&, t] {
        // Each thread its own copy: copies share the sink and its lock.
        Logger mine = log.WithComponent("writer" + std::to_string(t));
        for (int i = 0; i < kLines; ++i) mine.Info("line " + std::to_string(i) + " of this writer");
      });
    }
  }
  // Group 1 is the writer's number and group 2 the line's number within that writer.
  const std::regex shape(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO writer(\d+): line (\d+) of this writer)");
  std::map<int, std::set<int>> seen;
  size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Must stop the test: with npos, end + 1 would wrap to 0 and the loop would start over without
    // end.
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    const std::string line = out.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    // insert reports false for a number already seen, so a line written twice fails here.
    EXPECT_TRUE(seen[std::stoi(m[1])].insert(std::stoi(m[2])).second) << line;
    ++lines;
    start = end + 1;
  }
  // 6 writers of 150 lines give 900. Together with the check for repeats, this shows that no line
  // was lost.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LoggerTest, NoSinkReceivesASecret) {
  // A key-shaped secret goes wherever it stands; another one goes where a
  // marker or an address says it is one.
  const std::string key = "sk-canaryQx7Lw9Pm3Xv5Tn1";
  const std::string plain = "CanaryZq81Plain";
  struct Case {
    std::string line;
    // Text to look for in the output. In the last case it is an ordinary path that must stay, so
    // line and want are the same there.
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {"provider refused api_key=" + plain + " twice", plain,
       "provider refused api_key=[REDACTED] twice"},
      {"call with Authorization: Bearer " + plain, plain, "call with Authorization: [REDACTED]"},
      {"fetch https://user:" + plain + "@cdn.example/v.mp4?sig=" + plain + " failed", plain,
       "fetch https://cdn.example/v.mp4 failed"},
      {"reply {\"error\":\"bad key " + key + "\"}", key,
       "reply {\"error\":\"bad key [REDACTED]\"}"},
      {"nothing secret at /home/me/a.png", "/home/me", "nothing secret at /home/me/a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Capture records;
    std::vector<std::string> lines;
    std::string formatted;
    // The same line goes through each form of sink, to show that redaction happens before the sink
    // and not in one of them.
    Logger(LoggerOptions{records.Sink()}).Warn(c.line);
    Logger([&](std::string_view line) { lines.emplace_back(line); }).Warn(c.line);
    Logger(LoggerOptions{FormattedLogSink([&](std::string_view t) {
      formatted += t;
    })}).Warn(c.line);
    ASSERT_EQ(records.records.size(), 1u);
    EXPECT_EQ(records.records[0].message, c.want);
    EXPECT_EQ(lines, std::vector<std::string>{c.want});
    // Only the end is compared, because the stamp in front comes from the real clock.
    EXPECT_TRUE(formatted.ends_with(" WARN " + c.want + "\n")) << formatted;
    // Skipped where the wanted text itself contains the string, as in the path case.
    if (c.want.find(c.secret) == std::string::npos) {
      EXPECT_EQ(formatted.find(c.secret), std::string::npos) << formatted;
    }
  }
}

TEST(LoggerTest, DefaultLoggersFollowTheSwappedProcessLogger) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The function becomes a Logger by implicit conversion. It refers to lines and mu, so it has to
  // be swapped out before this test returns.
  Logger previous = SwapProcessLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // Made before the swap or after it, a default logger finds the current one.
  struct Options {
    Logger log;
  } options;
  std::function<void(std::string_view)> empty;
  // An empty std::function leaves core_ null, which makes this a default logger and not one that
  // calls nothing.
  const Logger from_empty = empty;
  options.log.Info("options default");
  ProcessLogger("http").Warn("named component");
  from_empty.Error("empty function");
  // Brings back the earlier logger and returns the one installed above, which still reaches
  // `lines` though it is no longer the process logger.
  Logger mine = SwapProcessLogger(previous);
  mine.Info("through the returned logger");
  options.log.Debug("after the swap back: not ours");
  EXPECT_EQ(lines, (std::vector<std::string>{"options default", "named component", "empty function",
                                             "through the returned logger"}));
}

}  // namespace
}  // namespace zolvex
