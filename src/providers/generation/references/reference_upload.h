// The per-step vocabulary of a reference upload: the meta that names the
// reference and step in the call context, the upload error made from it,
// and progress reporting of one upload to the task's ReferenceProgressPort.
//
// Progress never fails an upload: without a port, or once the reporter's
// context has ended, samples are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "system/outbound/resumable.h"

namespace zolvex::generation {

// The meta carried by ctx; the zero meta when none is.
failure::ReferenceUploadMeta ReferenceUploadMetaFromContext(const Context& ctx);
Context WithReferenceUploadMeta(const Context& ctx, failure::ReferenceUploadMeta meta);
// The meta with `stage` set; the request kind becomes "reference_<stage>".
Context ReferenceUploadStage(const Context& ctx, std::string stage);
// The meta with `attempt` set; the other members stay.
Context ReferenceUploadAttempt(const Context& ctx, int attempt);
// An upload error for the step named by ctx. An error whose chain already
// holds one comes back unchanged, so the innermost step is the one shown.
Error ReferenceUploadError(const Context& ctx, Error err);

// Progress of one reference upload, shared by every worker of that upload.
class referenceReporter {
 public:
  referenceReporter(Context ctx, std::shared_ptr<const ReferenceProgressPort> port,
                    std::string label, int64_t total_bytes, const Clock& clock);

  void report(std::string_view phase, int64_t loaded) { ReportSample(phase, loaded, false); }
  // An interrupted upload goes on from `loaded` with a fresh rate.
  void ResumeAt(int64_t loaded) { ReportSample("transferring", loaded, true); }
  void ReportSample(std::string_view phase, int64_t loaded, bool reset);

  ReferenceProgress Current() const;
  bool HasPort() const { return port_ != nullptr; }
  // For the counting reader: true, and the throttle restarted, when a read
  // should report now (an error, the last byte, or 300 ms since the last).
  bool ReaderReportDue(int64_t count, bool failed);

 private:
  mutable std::mutex mu_;
  Context ctx_;
  std::shared_ptr<const ReferenceProgressPort> port_;
  const Clock& clock_;
  ReferenceProgress value_;
  outbound::ProgressRate rate_;
  TimePoint last_reader_report_{};
};

// Starts a reporter for the task of ctx and reports "preparing" with 0
// bytes; the returned context carries the reporter.
std::pair<Context, std::shared_ptr<referenceReporter>> BeginReferenceProgress(
    const Context& ctx, std::string label, int64_t total_bytes, const Clock& clock = RealClock());
// The reporter a context carries, or null.
std::shared_ptr<referenceReporter> ReferenceReporterFromContext(const Context& ctx);

// A reader that reports the bytes read through it to the reporter ctx
// carries; without one (or without a port) it only passes reads through.
// One body at a time per reporter.
std::unique_ptr<platform::PayloadReader> ReferenceUploadReader(const Context& ctx,
                                                               platform::PayloadReader& inner);

// For upload clients that count their own bytes: (loaded, total, phase).
using ReferenceUploadProgress = std::function<void(int64_t, int64_t, std::string_view)>;
// The reporter starts on the first call, with that call's total. Phase
// "resuming" restarts the rate and shows "transferring".
ReferenceUploadProgress ReferenceUploadObserver(const Context& ctx, std::string label,
                                                const Clock& clock = RealClock());

}  // namespace zolvex::generation
