/*
 * Sends one WAV file to a speech server as a multipart POST and turns the JSON answer into timed
 * segments or SRT text. Transcribe drives it: BuildForm reads the open file into a body held in
 * memory, LimitedSink gathers the answer, and DecodeVerboseJSON turns it into a Transcript.
 * Whether a model is set decides the address, the size check, the key header and the wording of
 * several failures. Errors come back as Result values, and no state outlives a call.
 */
#include "media/transcription/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/multipart_writer.h"
#include "media/editing/timeline.h"

namespace zolvex::transcription {
namespace {

namespace json = boost::json;

// Applies when Client::http is absent; a client handed in keeps its own timeout.
constexpr auto kTranscriptionTimeout = std::chrono::minutes(20);
// 8 << 20 is 8,388,608 bytes, the most of an answer that is held in memory.
constexpr int64_t kAnswerLimit = int64_t{8} << 20;
constexpr size_t kRefusalBodyLimit = 2048;

// A shared value, so that Transcribe can tell the sink's own stop from a transport failure with
// Is().
inline const Error kErrAnswerCut = Error::New("transcription answer cut at its limit");

// Keeps the head of the answer; once it holds `limit` bytes the transfer
// stops, and the caller decodes the cut body (which then fails).
class LimitedSink final : public outbound::ResponseSink {
 public:
  explicit LimitedSink(int64_t limit) : limit_(limit) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    // body_ never grows past limit_, so this cannot wrap. With a limit of 10 and 7 bytes held,
    // room is 3: a chunk of 3 is kept whole and passes, a chunk of 5 is cut to 3 and ends the
    // transfer.
    const size_t room = static_cast<size_t>(limit_) - body_.size();
    body_.append(data.substr(0, room));
    if (data.size() > room) return Fail(kErrAnswerCut);
    return Ok();
  }
  const outbound::HttpResponse& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  int64_t limit_;
  outbound::HttpResponse head_;
  std::string body_;
};

int64_t SecondsToMs(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1000)); }

// The local form relies on base_url having no trailing "/"; the cloud form strips slashes itself.
std::string AnswerAddress(const Client& c) {
  if (!c.Cloud()) return c.base_url + "/inference";
  std::string_view base = c.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  // Works once the slashes are gone: a base ending in "/v1/" becomes "/v1", then loses it, so the
  // joined path holds "/v1" once.
  if (base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base) + "/v1/audio/transcriptions";
}

Result<std::string> ReadWhole(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; that is no failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      return Fail(Error::Errno());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> BuildForm(const Client& c, int fd, const std::string& wav_path,
                              std::string_view language, std::string* content_type) {
  std::string body;
  // The writer hands its bytes to this callback, which holds `body` by reference, so `body` is
  // declared first and outlives the writer.
  ZX_ASSIGN_OR_RETURN(platform::MultipartWriter form,
                      platform::MultipartWriter::New([&body](std::string_view bytes) -> Status {
                        body.append(bytes);
                        return Ok();
                      }));
  if (c.Cloud()) {
    // Measured on the descriptor that is read below, so the check and the upload concern the same
    // file even if the path is replaced meanwhile. Exactly kCloudAudioLimit bytes still pass.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail("读取音频大小失败");
    if (st.st_size > kCloudAudioLimit) return Fail("云端转写音频超过 25 MB，请缩短素材后重试");
    ZX_RETURN_IF_ERROR(form.WriteField("model", c.model));
  }
  // The last path component alone is sent, which keeps local folder names out of the request.
  const std::string name = std::filesystem::path(wav_path).filename().string();
  ZX_RETURN_IF_ERROR(form.CreatePart(
      {{"Content-Disposition", fmt::format("form-data; name=\"file\"; filename=\"{}\"", name)},
       {"Content-Type", "application/octet-stream"}}));
  auto audio = ReadWhole(fd);
  if (!audio) return Fail(Error::Wrap("上传音频失败", audio.error()));
  ZX_RETURN_IF_ERROR(form.Write(*audio));
  ZX_RETURN_IF_ERROR(form.WriteField("response_format", "verbose_json"));
  const std::string hint = Trim(language);
  if (!hint.empty()) ZX_RETURN_IF_ERROR(form.WriteField("language", hint));
  // Ends the form, so it has to follow the last field and precede the return of the body.
  ZX_RETURN_IF_ERROR(form.Close());
  *content_type = form.FormDataContentType();
  return body;
}

// Owns one descriptor. Copying is deleted because two owners would close it twice; a negative
// value from a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Client NewClient(std::string_view base_url) {
  // Blanks go first, as trailing ones would hide the slashes from the loop.
  std::string url = Trim(base_url);
  while (url.ends_with('/')) url.pop_back();
  Client c;
  c.base_url = std::move(url);
  return c;
}

Result<Transcript> Client::Transcribe(const Context& ctx, const std::string& wav_path,
                                      std::string_view language) const {
  // Tested before the file is touched, so an unconfigured client reports just that.
  if (base_url.empty()) {
    return Fail(fmt::format("本地转写服务未配置：请设置 {}", kEnvZadavuWhisperBaseURL));
  }
  Fd file(::open(wav_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Fail(Error::Wrap("读取待转写音频失败", Error::Errno()));
  std::string content_type;
  ZX_ASSIGN_OR_RETURN(std::string body,
                      BuildForm(*this, file.get(), wav_path, language, &content_type));

  outbound::HttpRequest request;
  request.method = "POST";
  request.url = AnswerAddress(*this);
  request.body = std::move(body);
  request.headers.Set("Content-Type", content_type);
  // An api_key without a model is not sent.
  if (Cloud()) request.headers.Set("Authorization", "Bearer " + api_key);

  // Sender and timeout are taken over from this client; its redirect rule is replaced below.
  const outbound::HttpClient base =
      http ? *http : outbound::OutboundHTTPClient(kTranscriptionTimeout);
  // A redirect is an answer like any other: the audio never follows it.
  const outbound::HttpClient no_redirect(
      base.sender(),
      [](const Context&, outbound::HttpRequest&, const std::vector<outbound::HttpRequest>&) {
        return Status(Fail(outbound::kErrUseLastResponse));
      },
      base.timeout());
  LimitedSink sink(kAnswerLimit);
  // A cut answer is not treated as a failed transfer: it goes on to the status check, and with
  // status 200 to the decoder.
  if (Status sent = no_redirect.Do(ctx, std::move(request), sink);
      !sent && !sent.error().Is(kErrAnswerCut)) {
    // Asked first, so a cancelled task reports its context's error and not a connection problem.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (sink.head().status == 200) return Fail(Error::Wrap("读取转写结果失败", sent.error()));
    // Status 0 means that no response head arrived. With any other refusal status the broken body
    // does not matter, and the status is reported below.
    if (sink.head().status == 0) {
      return Fail(
          Error::WithIdentity(Error::New("无法连接转写服务，请检查连接后重试"), sent.error()));
    }
  }
  const int status = sink.head().status;
  if (status != 200) {
    if (Cloud()) {
      return Fail(fmt::format("云端转写失败（HTTP {}），请检查连接、余额或素材后重试", status));
    }
    std::string text = Trim(std::string_view(sink.body()).substr(0, kRefusalBodyLimit));
    return Fail(fmt::format("本地转写服务返回 {}: {}", status, text));
  }
  ZX_ASSIGN_OR_RETURN(Transcript got, DecodeVerboseJSON(sink.body()));
  // The decoder accepts an answer without segments; for a transcription it counts as a failure.
  if (got.segments.empty()) {
    return Fail(Cloud() ? "转写服务未返回带时间的字幕，请检查素材是否包含语音"
                        : "本地转写服务未识别出语音内容");
  }
  return got;
}

Result<Transcript> DecodeVerboseJSON(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(Error::Wrap("转写结果解析失败", parsed.error()));
  if (!parsed->is_object()) return Fail("转写结果解析失败: 结果不是 JSON 对象");
  const json::object& o = parsed->get_object();
  Transcript out;
  if (auto lang = JsonString(o, "language")) out.language = *lang;
  const json::value* segments = JsonFind(o, "segments");
  // Missing or null segments give an empty list, while a value of another type is an error.
  if (segments == nullptr || segments->is_null()) return out;
  if (!segments->is_array()) return Fail("转写结果解析失败: segments 不是数组");
  for (const json::value& item : segments->get_array()) {
    if (!item.is_object()) return Fail("转写结果解析失败: 段落不是 JSON 对象");
    const json::object& s = item.get_object();
    std::string text = Trim(JsonString(s, "text").value_or(""));
    if (text.empty()) continue;
    // An absent start or end counts as 0. Times are neither sorted nor compared with each other.
    out.segments.push_back(Segment{SecondsToMs(JsonNumber(s, "start").value_or(0)),
                                   SecondsToMs(JsonNumber(s, "end").value_or(0)), std::move(text)});
  }
  return out;
}

std::string BuildSRT(const std::vector<Segment>& segments) {
  std::string out;
  // Numbers follow the list position, so segments dropped while decoding leave no gaps.
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, editing::FormatSRTTimestamp(s.start_ms),
                       editing::FormatSRTTimestamp(s.end_ms), s.text);
  }
  return out;
}

}  // namespace zolvex::transcription
