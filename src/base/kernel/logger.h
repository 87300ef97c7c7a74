// The process log. A Logger writes one line per event: the local date and
// time from its clock, the level, the component that owns the line and the
// message ("2025/03/01 08:00:00 WARN playback: ..."), on standard error
// unless it was given another sink. Every message passes RedactSecrets
// (base/kernel/secret_redaction.h) before any sink sees it, so no sink, a
// test's included, ever receives a credential the rule knows.
//
// A Logger is a small value: its copies share one sink. A default Logger
// is the process logger, found anew for each line, so options that leave
// it as it is follow whatever SwapProcessLogger installed. Packages take
// one in their options (`Logger log;`) and name their component with
// WithComponent; a test hands the options a function instead, which then
// receives each message alone, without date, level or component.
//
// Thread safety: every function may be called from any thread. A sink
// receives one record at a time (each sink has its own lock), so lines of
// concurrent writers never interleave; a sink must not log itself.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/kernel/clock.h"

namespace zolvex {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LogLevelName(LogLevel level);

struct LogRecord {
  TimePoint time;
  LogLevel level = LogLevel::kInfo;
  std::string_view component;  // "" when the logger names none
  std::string_view message;    // already redacted
};

// Receives the records of one logger, one at a time.
using LogSink = std::function<void(const LogRecord& record)>;

// "YYYY/MM/DD HH:MM:SS LEVEL component: message" in local time, without
// "component: " when there is none, and without a line end.
std::string FormatLogLine(const LogRecord& record);
// A sink that hands each record, formatted and with its "\n", to `write`
// in one call.
LogSink FormattedLogSink(std::function<void(std::string_view text)> write);
// FormattedLogSink over standard error, one write per line.
LogSink StandardErrorLogSink();

struct LoggerOptions {
  LogSink sink;                          // standard error when empty
  const Clock* clock = nullptr;          // the real clock when null; outlives the logger
  LogLevel min_level = LogLevel::kInfo;  // lines below it are dropped
};

namespace logger_internal {
// A std::function or a function pointer may be empty; a lambda never is.
template <class F>
inline constexpr bool kMayBeEmpty = std::is_pointer_v<F>;
template <class R, class... A>
inline constexpr bool kMayBeEmpty<std::function<R(A...)>> = true;
}  // namespace logger_internal

class Logger {
 public:
  // The process logger.
  Logger() = default;
  explicit Logger(LoggerOptions options);
  // A logger that hands every message of every level, redacted and alone,
  // to `lines`: the form in which tests read what a package logs. Not
  // explicit, so that options take a function where they take a logger
  // (`options.log = [&](std::string_view line) {...}`). An empty
  // std::function or a null function pointer is the process logger.
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, Logger> && std::invocable<F&, const std::string&>)
      Logger(F lines) {
    if constexpr (logger_internal::kMayBeEmpty<std::remove_cvref_t<F>>) {
      if (!lines) return;
    }
    core_ = LineCore(std::function<void(const std::string&)>(std::move(lines)));
  }

  // The same sink with lines owned by `component`.
  Logger WithComponent(std::string_view component) const;
  const std::string& component() const { return component_; }

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view message) const;
  void Debug(std::string_view message) const { Log(LogLevel::kDebug, message); }
  void Info(std::string_view message) const { Log(LogLevel::kInfo, message); }
  void Warn(std::string_view message) const { Log(LogLevel::kWarning, message); }
  void Error(std::string_view message) const { Log(LogLevel::kError, message); }

  struct Core;  // sink, clock, level and lock, shared by copies

 private:
  friend Logger SwapProcessLogger(Logger logger);
  static std::shared_ptr<Core> LineCore(std::function<void(const std::string&)> lines);
  std::shared_ptr<Core> Resolve() const;

  std::shared_ptr<Core> core_;  // null: the process logger at each line
  std::string component_;
};

// The process logger with lines owned by `component`.
Logger ProcessLogger(std::string_view component = {});

// Makes `logger`'s sink, clock and level the process logger's (a default
// Logger brings back standard error) and returns the one it replaces, to
// be swapped back. The component of `logger` is not used.
Logger SwapProcessLogger(Logger logger);

}  // namespace zolvex
