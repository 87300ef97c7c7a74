/*
 * Formats each statement log entry as text and writes it to a C stream, flushing every time.
 */
#include "store/sqldb/statement_log.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace zolvex::sqldb {
namespace {

class StreamLog final : public StatementLog {
 public:
  StreamLog(std::FILE* out, const Clock& clock) : out_(out), clock_(clock) {}

  void Write(const StatementLogEntry& e) override {
    std::time_t now = std::chrono::system_clock::to_time_t(clock_.Now());
    std::tm local{};
    // localtime_r fills a buffer of this call's own, so formatting needs no lock.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    double ms = std::chrono::duration<double, std::milli>(e.elapsed).count();
    std::string head = e.level == StatementLogEntry::Level::kError
                           ? fmt::format("[error] {}", e.error)
                           : std::string("SLOW SQL >= 1s");
    std::string line =
        fmt::format("\r\n{} {}\n[{:.3f}ms] [rows:{}] {}\n", stamp, head, ms, e.rows, e.sql);
    // Just the write and flush are guarded, which keeps entries from different threads whole and
    // unmixed.
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
  // Held by reference, so the clock must outlive the log.
  const Clock& clock_;
};

}  // namespace

std::shared_ptr<StatementLog> NewStreamStatementLog(std::FILE* out, const Clock& clock) {
  return std::make_shared<StreamLog>(out, clock);
}

std::shared_ptr<StatementLog> StdoutStatementLog() {
  // Built once on first use, an initialisation C++ makes thread-safe; later calls share its mutex.
  static const std::shared_ptr<StatementLog> log = NewStreamStatementLog(stdout);
  return log;
}

}  // namespace zolvex::sqldb
