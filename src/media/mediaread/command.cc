/*
 * Runs ffmpeg for a media read and turns what it leaves behind, a log or a file, into values.
 * MediaCommand adds the whitelists to the arguments, runs the program and returns the log, which
 * the two parsers then scan for black frames, loudness and silences. MediaFilePart takes a
 * produced file instead and packs its bytes with their hash. Times in the log are seconds from the
 * start of the inspected stretch, so the parsers shift them into source milliseconds.
 */
#include "media/mediaread/command.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include "base/kernel/base64.h"
#include "base/kernel/random.h"
#include "base/procrun/runner.h"

namespace zolvex::mediaread {
namespace {

constexpr char kProcessingFailed[] = "媒体处理失败或超时，请缩小检查区间后重试";

// A number as ffmpeg prints it; nullopt when it does not parse whole.
std::optional<double> ParseNumber(std::string_view s) {
  // std::from_chars accepts a minus sign but no leading plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Infinities and NaN are refused because converting them to an integer later would be undefined.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int64_t TruncMs(double seconds) { return static_cast<int64_t>(std::trunc(seconds * 1000)); }

}  // namespace

std::vector<std::string> WithInputWhitelists(const std::vector<std::string>& args) {
  // Whether `option` stands two or four places before position i.
  auto before = [&](size_t i, std::string_view option) {
    // Options come in name and value pairs, so the two whitelists, in either order, put their
    // names two and four places before "-i".
    return (i >= 2 && args[i - 2] == option) || (i >= 4 && args[i - 4] == option);
  };
  std::vector<std::string> out;
  out.reserve(args.size() + 8);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-i") {
      if (!before(i, "-protocol_whitelist"))
        out.insert(out.end(), {"-protocol_whitelist", "file,pipe"});
      if (!before(i, "-format_whitelist")) {
        out.insert(out.end(), {"-format_whitelist", std::string(kMediaDemuxers)});
      }
    }
    out.push_back(args[i]);
  }
  return out;
}

Result<std::string> MediaCommand(const Context& ctx, const std::string& ffmpeg,
                                 const std::vector<std::string>& args) {
  const Context run_ctx = ctx.WithCancel();
  std::string log;
  bool overflow = false;
  procrun::Options o;
  o.program = ffmpeg;
  o.args = WithInputWhitelists(args);
  o.stdout_cap = 0;
  o.stderr_cap = 0;
  o.on_output = [&](procrun::Stream, std::string_view chunk) {
    // Chunks may still arrive after the cancel; dropping them keeps the log within its limit.
    if (overflow) return;
    if (static_cast<int64_t>(log.size() + chunk.size()) > kMediaLogLimit) {
      overflow = true;
      run_ctx.Cancel(Error::New("media output limit"));
      return;
    }
    log.append(chunk);
  };
  auto outcome = procrun::Run(run_ctx, o);
  run_ctx.Cancel();
  // Overflow is tested by itself, since the program may have exited successfully before the cancel
  // reached it. The outcome must be tested before it is dereferenced.
  if (!outcome || overflow || !outcome->Succeeded()) {
    return Fail(Refuse(kPreconditionFailed, "media_processing_failed", kProcessingFailed));
  }
  return log;
}

Result<MediaPart> MediaFilePart(const std::string& path, std::string_view type,
                                std::string_view mime_type, const MediaSource& source) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return Fail(Refuse(kPreconditionFailed, "media_processing_failed", "媒体处理未产生有效内容"));
  }
  // The size is checked before the file is read, so an oversized file is never loaded into memory.
  // Exactly 8 MiB passes.
  if (st.st_size > kMediaPartLimit) {
    return Fail(Refuse(kPreconditionFailed, "media_part_too_large", "片段过大，请缩小检查区间"));
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    return Fail(Refuse(kPreconditionFailed, "media_processing_failed", "媒体处理结果无法读取"));
  }
  MediaPart part;
  part.type = std::string(type);
  part.mime_type = std::string(mime_type);
  // Inline media travels as padded base64.
  part.data = Base64Encode(bytes);
  // The outer remainder turns a padding of 4 into 0: 6 characters get two "=", 8 get none.
  part.data.append((4 - part.data.size() % 4) % 4, '=');
  // The hash covers the file's bytes, not their base64 form.
  part.sha256 = Sha256Hex(bytes);
  part.source = source;
  return part;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

MediaChecks ParseMediaChecks(std::string_view log, int64_t offset_ms) {
  // The patterns are compiled once, on first use; a const RE2 can be shared between threads.
  static const RE2 kBlack(R"(black_start:([\d.]+) black_end:([\d.]+) black_duration:([\d.]+))");
  static const RE2 kVolume(R"((mean|max)_volume: ([-\d.]+) dB)");
  MediaChecks out;
  re2::StringPiece input(log.data(), log.size());
  std::string start, end, duration;
  while (RE2::FindAndConsume(&input, kBlack, &start, &end, &duration)) {
    out.black.push_back({offset_ms + TruncMs(ParseNumber(start).value_or(0)),
                         offset_ms + TruncMs(ParseNumber(end).value_or(0))});
  }
  // FindAndConsume moves the input forward, so the volume pass has to begin again from the whole
  // log.
  input = re2::StringPiece(log.data(), log.size());
  std::string which, number;
  while (RE2::FindAndConsume(&input, kVolume, &which, &number)) {
    auto v = ParseNumber(number);
    // The pattern also lets through text such as "1-2", which is no number; skipping it keeps the
    // earlier reading.
    if (!v) continue;
    (which == "mean" ? out.mean_db : out.peak_db) = *v;
  }
  return out;
}

std::vector<MediaInterval> ParseMediaSilence(std::string_view log, int64_t start_ms,
                                             int64_t end_ms) {
  static const RE2 kSilence(
      R"(silence_(start|end):\s*([-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?))");
  const double length = static_cast<double>(end_ms - start_ms) / 1000;
  std::vector<MediaInterval> out;
  std::optional<int64_t> open;
  re2::StringPiece input(log.data(), log.size());
  std::string which, number;
  while (RE2::FindAndConsume(&input, kSilence, &which, &number)) {
    auto seconds = ParseNumber(number);
    if (!seconds) continue;
    // Clamping comes before the conversion to milliseconds, so a huge value cannot overflow the
    // integer. The inner max keeps the upper bound from falling below the lower one, which
    // std::clamp does not allow.
    double s = std::clamp(*seconds, 0.0, std::max(length, 0.0));
    int64_t t = std::max(start_ms, start_ms + TruncMs(s));
    if (which == "start") {
      if (!open) open = t;
      continue;
    }
    // An end with no start means the silence was already running when the interval began.
    int64_t from = std::max(open.value_or(start_ms), start_ms);
    int64_t to = std::min(t, end_ms);
    if (to > from) out.push_back({from, to});
    open.reset();
  }
  // A silence with no end runs to the end of the interval.
  if (open && end_ms > *open) out.push_back({*open, end_ms});
  return out;
}

std::string Seconds(int64_t ms) {
  const bool negative = ms < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit the signed type.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  std::string frac = std::to_string(v % 1000);
  // Without the zeros, 7 ms would read as "0.7" instead of "0.007".
  frac.insert(0, 3 - frac.size(), '0');
  return (negative ? "-" : "") + std::to_string(v / 1000) + "." + frac;
}

}  // namespace zolvex::mediaread
