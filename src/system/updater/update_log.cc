/*
 * Turns the updater's raw log into lines for a diagnostic bundle. CollectUpdateLog reads the tail
 * of the previous log and then of the current one, splits each line into time, version and
 * message, and hands the message to SanitizeUpdateLogMessage. That tries the fixed forms first,
 * then the install failure and download start forms, and leaves the rest to
 * SummarizeUpdateFailure, whose empty result drops the line. A message comes out either as a full
 * match of a fixed form or rebuilt from captured pieces and reason words, so one of an unlisted
 * form does not appear.
 */
#include "system/updater/update_log.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "system/updater/failure_meta.h"

namespace zolvex::updater {
namespace {

// Compiled while the program starts, shared by every reader.
const RE2& KeptForms() {
  // The pattern spans the whole message, since a match is copied out unchanged. The name after
  // "versions/" must start with a letter or digit and cannot hold a slash, which is why
  // "versions/../../etc" is refused.
  static const RE2 re(
      "^(update phase=(downloading|verifying|extracting|preparing|restarting)"
      "|download complete bytes=[0-9]+ resumedFrom=[0-9]+ elapsed=[0-9.hmsµ]+"
      "|install preparation elapsed=[0-9.hmsµ]+"
      "|install prepared version=v?[0-9.]+; requesting exit"
      "|download resumed file failed verification, restarting from zero"
      "|install helper log unavailable"
      "|install helper did not exit; update files retained"
      "|install update files retained after cleanup failure"
      "|install helper prepared version=v[0-9.]+"
      "|install helper switched current=versions/[0-9A-Za-z][0-9A-Za-z.+_-]*"
      "|install helper started version=v[0-9.]+"
      "|install rolled back version=v[0-9.]+ restarted=(true|false)"
      "|check skipped version=v[0-9.]+: its install failed before)$");
  return re;
}
const RE2& InstallFailure() {
  // The last group takes whatever follows the timeout; it goes through the meta sanitiser and is
  // not printed as it stands.
  static const RE2 re(
      "^install failure phase=([a-z]+) completedFiles=([0-9]+) totalFiles=([0-9]+) "
      "timeout=(true|false)(?: (.*))?$");
  return re;
}
const RE2& DownloadStart() {
  // The route must end at a space or at the end of the message, so "proxyish" fails. What follows
  // the space, such as a proxy address, is not captured and so cannot be copied.
  static const RE2 re(
      "^download start size=([0-9]+) resumeFrom=([0-9]+) "
      "route=(direct|custom-client|unknown|proxy-error|proxy)(?: |$)");
  return re;
}
const RE2& AttemptFailed() {
  static const RE2 re("^(check|download) attempt=([0-9]+) failed: ");
  return re;
}
const RE2& Version() {
  static const RE2 re("^v?[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][A-Za-z0-9.-]+)?$");
  return re;
}
// The comma expression calls each getter once, which moves the compiling to start-up. A getter
// called even earlier still works, as it builds its own static on first use.
[[maybe_unused]] const bool kCompiledAtStart =
    (KeptForms(), InstallFailure(), DownloadStart(), AttemptFailed(), Version(), true);

// Reads the last kUpdateLogTailBytes of one file; false when it exists but
// cannot be read as a regular file.
enum class TailRead { kMissing, kUnreadable, kRead };

TailRead ReadTail(const std::string& path, std::string& out, bool& cut) {
  // O_NOFOLLOW makes a symbolic link at the final name fail to open, and O_NONBLOCK keeps a named
  // pipe without a writer from blocking the call; a pipe or folder that does open is turned down
  // by the S_ISREG test. Just ENOENT counts as missing, so a file without read permission is
  // unreadable.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? TailRead::kMissing : TailRead::kUnreadable;
  struct stat st {};
  TailRead result = TailRead::kUnreadable;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A file of 307216 bytes is read from offset 45072, one of 262144 bytes or fewer from 0.
    off_t start = st.st_size > kUpdateLogTailBytes ? st.st_size - kUpdateLogTailBytes : 0;
    if (::lseek(fd, start, SEEK_SET) == start) {
      cut = start > 0;
      out.clear();
      char buf[65536];
      result = TailRead::kRead;
      while (static_cast<int64_t>(out.size()) < kUpdateLogTailBytes) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          cut = true;  // what was read still counts, the rest is lost
          break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      // The file can grow while it is read, so the last chunk may pass the limit.
      if (static_cast<int64_t>(out.size()) > kUpdateLogTailBytes) out.resize(kUpdateLogTailBytes);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::optional<std::string> SanitizeInstallFailureLine(std::string_view message) {
  std::string phase, done, total, timeout, rest;
  if (!RE2::FullMatch(message, InstallFailure(), &phase, &done, &total, &timeout, &rest)) {
    return std::nullopt;
  }
  std::string out = "install failure phase=" + phase + " completedFiles=" + done +
                    " totalFiles=" + total + " timeout=" + timeout;
  std::string meta = SanitizeUpdateFailureMeta(rest);
  if (!meta.empty()) out += " " + meta;
  return out;
}

std::string SummarizeUpdateFailure(std::string_view message) {
  std::string prefix;
  std::string step, attempt;
  if (RE2::PartialMatch(message, AttemptFailed(), &step, &attempt)) {
    prefix = step + " attempt=" + attempt + " failed";
  } else {
    static constexpr std::string_view kPrefixes[] = {"check failed",
                                                     "download failed",
                                                     "install preparation failed",
                                                     "install quit failed",
                                                     "install helper stopped",
                                                     "install helper kill failed",
                                                     "install helper failed",
                                                     "install failure record not written"};
    for (std::string_view p : kPrefixes) {
      if (!message.starts_with(p)) continue;
      std::string_view after = message.substr(p.size());
      // The prefix must be closed off, or "check failedness" would pass for "check failed".
      if (after.starts_with(":") || after.starts_with(" route=")) {
        prefix = std::string(p);
        break;
      }
    }
  }
  if (prefix.empty()) return "";
  // These three kinds may carry a meta line right after the colon. It names the step and reason
  // outright, so it is tried before the words are classified.
  if (prefix == "install preparation failed" || prefix == "install helper stopped" ||
      prefix == "install helper failed") {
    std::string_view after = message.substr(prefix.size());
    if (after.starts_with(": ")) {
      std::string meta = SanitizeUpdateFailurePrefix(after.substr(2));
      if (!meta.empty()) return prefix + ": " + meta;
    }
  }
  // The whole message is classified, prefix included. Hyphens replace underscores on this path,
  // giving "permission-denied", while a meta line returned above keeps its underscores.
  std::string reason = ClassifyUpdateFailureText(message).value;
  if (!reason.empty()) {
    for (char& ch : reason) {
      if (ch == '_') ch = '-';
    }
    return prefix + ": " + reason;
  }
  return prefix + ": details-redacted";
}

std::string SanitizeUpdateLogMessage(std::string_view message) {
  if (RE2::FullMatch(message, KeptForms())) return std::string(message);
  if (auto line = SanitizeInstallFailureLine(message)) return *line;
  std::string size, from, route;
  if (RE2::PartialMatch(message, DownloadStart(), &size, &from, &route)) {
    return "download start size=" + size + " resumeFrom=" + from + " route=" + route;
  }
  return SummarizeUpdateFailure(message);
}

std::optional<UpdateLogSummary> CollectUpdateLog(std::string_view folder, TimePoint from,
                                                 TimePoint to) {
  std::string dir = Trim(folder);
  if (dir.empty()) return std::nullopt;
  UpdateLogSummary s;
  s.status = "missing";
  for (const char* name : {"update.log.1", "update.log"}) {
    std::string bytes;
    bool cut = false;
    TailRead r = ReadTail(dir + "/" + name, bytes, cut);
    if (r == TailRead::kMissing) continue;
    if (r == TailRead::kUnreadable) {
      s.status = "unreadable";
      continue;
    }
    // An unreadable older file fixes the status, yet the newer file still adds its lines.
    if (s.status != "unreadable") s.status = "available";
    if (cut) s.truncated = true;
    size_t pos = 0;
    bool first = true;
    while (pos < bytes.size()) {
      size_t nl = bytes.find('\n', pos);
      bool complete = nl != std::string::npos;
      std::string_view line(bytes.data() + pos, (complete ? nl : bytes.size()) - pos);
      pos = complete ? nl + 1 : bytes.size();
      // The tail of a longer file starts inside a line.
      if (first && cut && bytes.size() > 0) {
        first = false;
        continue;
      }
      first = false;
      // Reached, for example, by a file of exactly 262144 bytes without a line feed; in a longer
      // file the first piece has already been skipped.
      if (!complete && static_cast<int64_t>(line.size()) >= kUpdateLogTailBytes) {
        s.truncated = true;  // one line fills the whole tail
        break;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      size_t sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) continue;
      size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) continue;
      std::string_view time = line.substr(0, sp1);
      std::string_view version = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view message = line.substr(sp2 + 1);
      // The version is copied to the output as it stands, so its form is checked first; "1.2"
      // lacks the third number and drops the line.
      if (!RE2::FullMatch(version, Version())) continue;
      auto at = ParseRfc3339(time);
      if (!at || *at < from || *at > to) continue;
      std::string kept = SanitizeUpdateLogMessage(message);
      if (kept.empty()) continue;
      s.text += FormatRfc3339Seconds(*at);
      s.text += ' ';
      s.text += version;
      s.text += ' ';
      s.text += kept;
      s.text += '\n';
      ++s.lines;
    }
  }
  return s;
}

}  // namespace zolvex::updater
