/*
 * Turns a message into a redacted record and hands it to one sink under that sink's lock. Log gets
 * its Core from Resolve: the logger's own, or the process-wide one when it holds none. It then
 * checks the level, redacts and reads the clock, and only after that locks and calls the sink. The
 * process state has a mutex of its own, held just to copy or swap a pointer, so a slow sink does
 * not hold up a swap.
 */
#include "base/kernel/logger.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "base/kernel/secret_redaction.h"

namespace zolvex {

// Level and clock are fixed once built, so they are read without the lock; only the sink call
// needs mu.
struct Logger::Core {
  Core(LogSink s, const Clock* c, LogLevel level)
      : sink(std::move(s)), clock(c), min_level(level) {}
  const LogSink sink;
  const Clock* const clock;
  const LogLevel min_level;
  std::mutex mu;  // held around each call of the sink
};

namespace {

struct ProcessLog {
  std::shared_ptr<Logger::Core> standard_error =
      std::make_shared<Logger::Core>(StandardErrorLogSink(), nullptr, LogLevel::kInfo);
  std::mutex mu;
  // Never null: it starts as standard_error, which must therefore be declared first, and a swap
  // with a default logger puts that one back.
  std::shared_ptr<Logger::Core> current = standard_error;  // guarded by mu
};

ProcessLog& Process() {
  // Never destroyed: static objects that log while the program ends still
  // find their logger.
  static ProcessLog* log = new ProcessLog;
  return *log;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

std::string FormatLogLine(const LogRecord& record) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  // With a four-digit year the stamp is 19 characters and fits; n leaves out the ending null.
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp, n);
  line += ' ';
  line += LogLevelName(record.level);
  line += ' ';
  if (!record.component.empty()) {
    line += record.component;
    line += ": ";
  }
  line += record.message;
  return line;
}

LogSink FormattedLogSink(std::function<void(std::string_view text)> write) {
  return [write = std::move(write)](const LogRecord& record) {
    std::string line = FormatLogLine(record);
    line += '\n';
    write(line);
  };
}

LogSink StandardErrorLogSink() {
  return FormattedLogSink([](std::string_view text) {
    // One write per line: lines of loggers that share no lock (two
    // programs' worth of libraries) still do not interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
}

Logger::Logger(LoggerOptions options)
    : core_(std::make_shared<Core>(options.sink ? std::move(options.sink) : StandardErrorLogSink(),
                                   options.clock, options.min_level)) {}

std::shared_ptr<Logger::Core> Logger::LineCore(std::function<void(const std::string&)> lines) {
  return std::make_shared<Core>(
      [lines = std::move(lines)](const LogRecord& record) { lines(std::string(record.message)); },
      nullptr, LogLevel::kDebug);
}

// Returns an owning copy, so a sink that another thread swaps out lives until the line being
// written is done.
std::shared_ptr<Logger::Core> Logger::Resolve() const {
  if (core_) return core_;
  ProcessLog& process = Process();
  std::lock_guard lock(process.mu);
  return process.current;
}

Logger Logger::WithComponent(std::string_view component) const {
  // A null core_ is copied as null, so a named default logger goes on following the process
  // logger.
  Logger out = *this;
  out.component_ = std::string(component);
  return out;
}

bool Logger::Enabled(LogLevel level) const { return level >= Resolve()->min_level; }

void Logger::Log(LogLevel level, std::string_view message) const {
  const std::shared_ptr<Core> core = Resolve();
  if (level < core->min_level) return;
  const std::string text = RedactSecrets(message);
  const Clock& clock = core->clock != nullptr ? *core->clock : RealClock();
  // The record only views component_ and text, so a sink that keeps them must copy them before it
  // returns.
  const LogRecord record{clock.Now(), level, component_, text};
  std::lock_guard lock(core->mu);
  core->sink(record);
}

Logger ProcessLogger(std::string_view component) { return Logger().WithComponent(component); }

Logger SwapProcessLogger(Logger logger) {
  ProcessLog& process = Process();
  Logger previous;
  std::lock_guard lock(process.mu);
  // The old core becomes the returned logger's own, so that logger keeps writing there whatever is
  // installed later.
  previous.core_ = std::exchange(process.current,
                                 logger.core_ ? std::move(logger.core_) : process.standard_error);
  return previous;
}

}  // namespace zolvex
