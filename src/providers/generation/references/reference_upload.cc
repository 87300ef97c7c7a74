/*
 * Carries the identity of an upload step through the call context, builds upload errors that bear
 * it, and turns byte counts into progress samples. Meta and reporter travel as context values, and
 * each change derives a new context while the caller's stays as it was. A reporter is fed either
 * by a wrapped payload reader that counts bytes or by an observer callback that is handed counts.
 * Both routes end in ReportSample, whose lock guards the sample and the rate shared by parallel
 * workers.
 */
#include "providers/generation/references/reference_upload.h"

#include <algorithm>

#include "base/kernel/text.h"
#include "providers/failure/failure.h"
#include "providers/failure/provider_text.h"

namespace zolvex::generation {
namespace {

// Context values are looked up by type, and these wrappers are local to this file, so other code
// must go through the functions below to set or read them.
struct ReferenceUploadMetaValue {
  failure::ReferenceUploadMeta meta;
};
struct ReferenceReporterValue {
  std::shared_ptr<referenceReporter> reporter;
};

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "Not Found" out of a status line such as "404 Not Found".
std::string ReasonPhrase(const failure::HTTPError& http) {
  // For "404 Not Found" the loop stops at 3 and the trimmed rest is "Not Found". A bare "404"
  // gives an empty phrase.
  std::string status = Trim(http.status);
  size_t i = 0;
  while (i < status.size() && status[i] >= '0' && status[i] <= '9') ++i;
  return Trim(status.substr(i));
}

// The result is trimmed whichever argument wins, and empty when both are blank.
std::string FirstNonBlank(std::string a, std::string b) {
  a = Trim(a);
  return a.empty() ? Trim(b) : a;
}

}  // namespace

failure::ReferenceUploadMeta ReferenceUploadMetaFromContext(const Context& ctx) {
  const auto* v = ctx.Value<ReferenceUploadMetaValue>();
  return v ? v->meta : failure::ReferenceUploadMeta{};
}

Context WithReferenceUploadMeta(const Context& ctx, failure::ReferenceUploadMeta meta) {
  return ctx.WithValue(ReferenceUploadMetaValue{std::move(meta)});
}

Context ReferenceUploadStage(const Context& ctx, std::string stage) {
  failure::ReferenceUploadMeta meta = ReferenceUploadMetaFromContext(ctx);
  // The kind is built before stage is moved into the meta; the other way round it could lose the
  // stage name.
  Context kinded = WithRequestKind(ctx, "reference_" + stage);
  meta.stage = std::move(stage);
  return WithReferenceUploadMeta(kinded, std::move(meta));
}

Context ReferenceUploadAttempt(const Context& ctx, int attempt) {
  failure::ReferenceUploadMeta meta = ReferenceUploadMetaFromContext(ctx);
  meta.attempt = attempt;
  return WithReferenceUploadMeta(ctx, std::move(meta));
}

Error ReferenceUploadError(const Context& ctx, Error err) {
  // Steps can wrap errors at several levels; this check makes the first wrap win and keeps the
  // meta it was given.
  if (failure::FindLink<failure::ReferenceUploadError>(err)) return err;
  failure::ReferenceUploadError e;
  e.meta = ReferenceUploadMetaFromContext(ctx);
  e.detail = err.Text();
  // For an HTTP failure the provider's own message replaces the error text, with the status phrase
  // as fallback. If both are blank the detail ends up empty. The request id recorded with the
  // error is preferred over one found in the body.
  if (const auto* http = err.As<failure::HTTPError>()) {
    e.http_status = http->status_code;
    failure::ProviderFields fields = failure::ExtractProviderFields(http->body);
    e.code = failure::SanitizeProviderCode(fields.code);
    e.request_id = FirstNonBlank(failure::SanitizeDebugID(http->request_id),
                                 failure::SanitizeDebugID(fields.request_id));
    e.detail = FirstNonBlank(fields.message, ReasonPhrase(*http));
  }
  // The summary screens secrets, paths and signed links; a bracketed
  // internal tag says nothing to the user.
  if (Trim(e.detail).starts_with("[")) e.detail.clear();
  // The error is moved last because the fields above are still read from it.
  return failure::NewReferenceUploadError(std::move(e), std::move(err));
}

referenceReporter::referenceReporter(Context ctx, std::shared_ptr<const ReferenceProgressPort> port,
                                     std::string label, int64_t total_bytes, const Clock& clock)
    : ctx_(std::move(ctx)), port_(std::move(port)), clock_(clock) {
  value_.label = std::move(label);
  value_.total_bytes = total_bytes;
  value_.started_at = UnixMillis(clock_.Now());
}

// The port is called with the lock held and the mutex is not recursive, so a port must not call
// back into this reporter from ReportReference.
void referenceReporter::ReportSample(std::string_view phase, int64_t loaded, bool reset) {
  std::lock_guard lock(mu_);
  // A dropped sample leaves value_ untouched, so Current keeps the last sample that was passed on.
  if (!port_ || ctx_.Done()) return;
  const TimePoint now = clock_.Now();
  // A count below the last one means the upload started over.
  if (reset || loaded < value_.sent_bytes) rate_ = outbound::ProgressRate();
  rate_.Observe(now, loaded);
  value_.state = std::string(phase);
  // The shown count is held between 0 and the total, while the rate uses the raw count. With a
  // total of 100, a count of 120 is stored as 100, and a following 110 does not reset the rate
  // because it is not below 100.
  value_.sent_bytes = std::clamp<int64_t>(loaded, 0, std::max<int64_t>(value_.total_bytes, 0));
  value_.bytes_per_second = rate_.Rate(now, loaded);
  value_.updated_at = UnixMillis(now);
  // Still under the lock, so parallel workers' samples reach the task in
  // the order they were taken.
  port_->ReportReference(value_);
}

ReferenceProgress referenceReporter::Current() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool referenceReporter::ReaderReportDue(int64_t count, bool failed) {
  const TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    // The last byte and a failure skip the 300 ms wait, so the end of a body is not lost to the
    // throttle. A read 100 ms after the previous report is otherwise silent.
    const bool due = failed || count == value_.total_bytes ||
                     now - last_reader_report_ >= std::chrono::milliseconds(300);
    if (!due) return false;
    last_reader_report_ = now;
  }
  // The lock has been released by now, which lets the reader call report, which takes it again.
  return true;
}

namespace {

// Holds the inner reader by reference, so that reader must outlive this one.
class referenceReader final : public platform::PayloadReader {
 public:
  referenceReader(platform::PayloadReader& inner, std::shared_ptr<referenceReporter> reporter)
      : inner_(inner), reporter_(std::move(reporter)) {
    // Counting goes on from the reporter's position: a reader made after ResumeAt(600) that reads
    // 100 bytes reports 700.
    if (reporter_) count_ = reporter_->Current().sent_bytes;
  }
  zolvex::Result<size_t> Read(char* buf, size_t n) override {
    auto got = inner_.Read(buf, n);
    if (!reporter_) return got;
    if (got) count_ += static_cast<int64_t>(*got);
    // A failed read adds nothing to the count but still causes a report, and the error itself is
    // returned unchanged.
    if (reporter_->ReaderReportDue(count_, !got)) {
      const bool all = count_ == reporter_->Current().total_bytes;
      reporter_->report(all ? "processing" : "transferring", count_);
    }
    return got;
  }

 private:
  platform::PayloadReader& inner_;
  std::shared_ptr<referenceReporter> reporter_;
  int64_t count_ = 0;
};

}  // namespace

std::unique_ptr<platform::PayloadReader> ReferenceUploadReader(const Context& ctx,
                                                               platform::PayloadReader& inner) {
  auto reporter = ReferenceReporterFromContext(ctx);
  // Without a port there is nobody to report to, so the reporter is dropped and reads skip its
  // locks and clock.
  if (reporter && !reporter->HasPort()) reporter.reset();
  return std::make_unique<referenceReader>(inner, std::move(reporter));
}

std::pair<Context, std::shared_ptr<referenceReporter>> BeginReferenceProgress(const Context& ctx,
                                                                              std::string label,
                                                                              int64_t total_bytes,
                                                                              const Clock& clock) {
  auto [runtime, present] = RuntimeFromContext(ctx);
  // The reporter keeps the original context, not the returned one. The returned context owns the
  // reporter, so storing it inside would make the reporter own itself and never be freed.
  auto reporter = std::make_shared<referenceReporter>(ctx, runtime.reference_progress,
                                                      std::move(label), total_bytes, clock);
  reporter->report("preparing", 0);
  return {ctx.WithValue(ReferenceReporterValue{reporter}), reporter};
}

std::shared_ptr<referenceReporter> ReferenceReporterFromContext(const Context& ctx) {
  const auto* v = ctx.Value<ReferenceReporterValue>();
  return v ? v->reporter : nullptr;
}

ReferenceUploadProgress ReferenceUploadObserver(const Context& ctx, std::string label,
                                                const Clock& clock) {
  struct State {
    std::mutex mu;
    std::shared_ptr<referenceReporter> reporter;
  };
  // std::function must be copyable and a mutex is not, so the state is shared; copies of the
  // callback feed the same reporter.
  auto state = std::make_shared<State>();
  // The clock is captured by reference and must outlive the callback.
  return [state, ctx, label = std::move(label), &clock](int64_t loaded, int64_t total,
                                                        std::string_view phase) {
    std::lock_guard lock(state->mu);
    // Later totals are ignored. If the first call is "resuming" at 600, the task sees "preparing"
    // at 0 and then "transferring" at 600. The lock keeps two workers from each starting a
    // reporter.
    if (!state->reporter) state->reporter = BeginReferenceProgress(ctx, label, total, clock).second;
    if (phase == "resuming") {
      state->reporter->ResumeAt(loaded);
    } else {
      state->reporter->report(phase, loaded);
    }
  };
}

}  // namespace zolvex::generation
