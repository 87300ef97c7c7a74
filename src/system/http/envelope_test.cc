/*
 * Runs the answer writers against a recording response writer and compares status, headers and
 * exact body text with what a client should get. RunWriter supplies a request with a fixed method
 * and route, while LogCapture takes the place of the process logger, so it has to be alive before
 * the writer under test runs. A table of failures checks the answer together with the number of
 * log lines, which shows whether a text was shown, replaced or only logged. The tests that need an
 * observer on the context or a look at Content-Length build their own request and writer.
 */
#include "system/http/envelope.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "system/http/in_process.h"

namespace zolvex::http {
namespace {

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // The installed logger holds `this`, so the object must stay where it was built until the
  // destructor puts the old logger back. Each line arrives as a view and is copied into `lines`,
  // which the tests read after the writer has returned.
  LogCapture() {
    old_ = SwapProcessLogger([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Restores the logger that was in place at construction; captures that overlap must therefore
  // end in the reverse of the order they began.
  ~LogCapture() { SwapProcessLogger(std::move(old_)); }
  std::vector<std::string> lines;

 private:
  Logger old_;
};

// Builds an AppError in one expression. A code of 0 makes WriteAppError use the status as the
// code, and an empty reason makes it take ReasonForStatus, so App(502, 0, "", "") is answered with
// code 502 and reason "bad_gateway".
AppError App(int status, int code, std::string reason, std::string message,
             std::shared_ptr<const json::object> details = nullptr,
             std::optional<Error> cause = std::nullopt) {
  AppError e;
  e.status = status;
  e.code = code;
  e.reason = std::move(reason);
  e.message = std::move(message);
  e.details = std::move(details);
  e.cause = std::move(cause);
  return e;
}

struct Written {
  int status;
  std::string body;
};

// Runs one writer on a fresh request and returns what it recorded. The method and route set here
// are the ones the expected log lines spell out, so a change to them breaks
// LogLineNamesTheCauseWithoutItsSecrets. The Content-Type check sits here so that success and
// failure answers are both held to it.
template <class F>
Written RunWriter(F write) {
  Request request;
  request.method = "POST";
  request.route = "/api/tasks/:id";
  RecordingResponseWriter writer;
  write(request, writer);
  EXPECT_EQ(writer.headers().Get("Content-Type"), "application/json; charset=utf-8");
  return {writer.StatusCode(), writer.body()};
}

TEST(EnvelopeTest, OkWritesSortedSuccess) {
  auto w = RunWriter([](Request& r, ResponseWriter& w) { Ok(r, w); });
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"code":0,"data":null,"msg":"ok"})");
  // The keys go in as z, a and must come out as a, z: sorting reaches the nested data, not just
  // the envelope's own members.
  auto d = RunWriter([](Request& r, ResponseWriter& w) {
    Ok(r, w, json::value{{"z", 1}, {"a", 2.5}});
  });
  EXPECT_EQ(d.body, R"({"code":0,"data":{"a":2.5,"z":1},"msg":"ok"})");
}

TEST(EnvelopeTest, FailureCases) {
  // An empty map still counts as details: WriteFailure tests the pointer, not the size, so the
  // answer carries "details":{}.
  auto details = std::make_shared<const json::object>();
  struct Case {
    const char* name;
    std::function<void(Request&, ResponseWriter&)> write;
    int status;
    std::string body;
    // How many lines the whole call logs. A replaced text must give 1, not 2, although both Fail
    // and WriteFailure can log a refusal.
    size_t log_lines;
  };
  // Two spaces trim to nothing, so the default message is used. It holds Han characters, so
  // WriteFailure shows it as it is and logs nothing.
  AppError blank404 = App(404, 0, "", "  ");
  AppError rate = App(429, 42901, "rate_limited", "慢一点");
  // The cause's text belongs in the log line only; the exact body comparison would fail if any of
  // it reached the answer.
  AppError bad_gateway = App(502, 0, "", "", nullptr, Error::New("secret upstream text"));
  AppError with_details = App(400, 0, "", "缺少名称", details);
  // 302 lies outside 400 to 599, so FailService treats the error as a plain one: status 500,
  // default text, and "moved" is not shown.
  AppError redirect = App(302, 0, "", "moved");
  AppError own_reason = App(400, 0, "invalid_argument", "不许");
  std::vector<Case> cases = {
      {"blank message takes the default, unlogged",
       [&](Request& r, ResponseWriter& w) { FailService(r, w, blank404); }, 404,
       R"({"code":404,"data":null,"msg":"系统处理失败，请稍后重试","reason":"not_found"})", 0},
      {"own code", [&](Request& r, ResponseWriter& w) { FailService(r, w, rate); }, 429,
       R"({"code":42901,"data":null,"msg":"慢一点","reason":"rate_limited"})", 0},
      {"502 default message, logged",
       [&](Request& r, ResponseWriter& w) { FailService(r, w, bad_gateway); }, 502,
       R"({"code":502,"data":null,"msg":"上游服务暂时不可用，请稍后重试","reason":"bad_gateway"})",
       1},
      {"empty details map", [&](Request& r, ResponseWriter& w) { FailService(r, w, with_details); },
       400, R"({"code":400,"data":null,"details":{},"msg":"缺少名称","reason":"invalid_argument"})",
       0},
      {"plain error is internal",
       [&](Request& r, ResponseWriter& w) { FailService(r, w, Error::New("db path /x")); }, 500,
       R"({"code":500,"data":null,"msg":"系统处理失败，请稍后重试","reason":"internal"})", 1},
      {"status outside the error range is internal",
       [&](Request& r, ResponseWriter& w) { FailService(r, w, redirect); }, 500,
       R"({"code":500,"data":null,"msg":"系统处理失败，请稍后重试","reason":"internal"})", 1},
      // A refusal the user meets is in their words; the developer's text
      // (a standard phrase, an error chain) is logged instead.
      {"fail without error says the status in the user's words",
       [&](Request& r, ResponseWriter& w) { Fail(r, w, 413); }, 413,
       R"({"code":413,"data":null,"msg":"请求内容超过大小上限","reason":"invalid_argument"})", 1},
      {"a 405 in the user's words", [&](Request& r, ResponseWriter& w) { Fail(r, w, 405); }, 405,
       R"({"code":405,"data":null,"msg":"该接口不支持这种请求方法","reason":"invalid_argument"})",
       1},
      {"a developer's text is not shown",
       [&](Request& r, ResponseWriter& w) {
         // Fail passes this text on unchanged and logs nothing itself; WriteFailure finds no Han
         // character, swaps in the words for 400 and writes the one line.
         Error e = Error::New("JSON member \"source\" must be a string");
         Fail(r, w, 400, &e);
       },
       400,
       R"({"code":400,"data":null,"msg":"请求内容无效，请检查后重试","reason":"invalid_argument"})",
       1},
      {"an English application error is not shown either",
       [&](Request& r, ResponseWriter& w) {
         FailService(r, w, App(404, 0, "", "record not found"));
       },
       404, R"({"code":404,"data":null,"msg":"请求的内容不存在","reason":"not_found"})", 1},
      {"a body over the limit is 413, whatever the route's status",
       [&](Request& r, ResponseWriter& w) {
         // The sentinel is wrapped to show that it is found along the chain. Fail turns 400 into
         // 413 and logs the original text because the message changed; the new message is already
         // in the user's language, so WriteFailure adds no second line.
         Error e = Error::Wrap("read body", kErrBodyTooLarge);
         Fail(r, w, 400, &e);
       },
       413, R"({"code":413,"data":null,"msg":"请求内容超过大小上限","reason":"invalid_argument"})",
       1},
      {"a body that does not parse says so",
       [&](Request& r, ResponseWriter& w) {
         // The text stops after the colon, so parsing fails with an error that carries a
         // JsonParsePosition. Fail looks for that detail only when the status is 400. `parsed`
         // owns the error and has to outlive the call, which takes a pointer.
         auto parsed = ParseJson("{\"a\":");
         Fail(r, w, 400, &parsed.error());
       },
       400,
       R"({"code":400,"data":null,"msg":"请求内容不是有效的 JSON","reason":"invalid_argument"})",
       1},
      {"fail keeps only the message",
       [&](Request& r, ResponseWriter& w) {
         // The AppError says 400 and "invalid_argument", yet the answer is 403 and "forbidden":
         // Fail takes just the text from the error and derives code and reason from its own status
         // argument.
         Error e = own_reason;
         Fail(r, w, 403, &e);
       },
       403, R"({"code":403,"data":null,"msg":"不许","reason":"forbidden"})", 0},
      {"failInternal 200 becomes 500",
       [&](Request& r, ResponseWriter& w) {
         Error e = Error::New("x");
         FailInternal(r, w, 200, &e);
       },
       500, R"({"code":500,"data":null,"msg":"系统处理失败，请稍后重试","reason":"internal"})", 1},
      {"failInternal 404 logs too",
       [&](Request& r, ResponseWriter& w) {
         // 404 is within the error range and is kept, but unlike a 404 through FailService it is
         // logged, since FailInternal logs before it writes.
         Error e = Error::New("x");
         FailInternal(r, w, 404, &e);
       },
       404, R"({"code":404,"data":null,"msg":"系统处理失败，请稍后重试","reason":"not_found"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts the count at zero.
    LogCapture log;
    auto w = RunWriter(c.write);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(log.lines.size(), c.log_lines);
  }
}

TEST(EnvelopeTest, LogLineNamesTheCauseWithoutItsSecrets) {
  LogCapture log;
  // The AppError has a cause, so WriteAppError logs that cause alone. The outer "load" is
  // therefore absent from the expected line, and the kind is zolvex::Error because the cause has
  // no typed detail.
  AppError wrapped =
      App(503, 0, "", "x", nullptr, Error::New("dial upstream: api_key=sk-live0123456789abcdef"));
  RunWriter(
      [&](Request& r, ResponseWriter& w) { FailService(r, w, Error::Wrap("load", wrapped)); });
  RunWriter([&](Request& r, ResponseWriter& w) {
    FailService(r, w, Error::Wrap("open database", Error::New("disk I/O error\nsecond line")));
  });
  // An assertion, not an expectation: the lines are indexed next, and a missing one would be read
  // out of bounds.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "handler request failed: method=POST route=/api/tasks/:id status=503 "
            "error_type=zolvex::Error cause=\"dial upstream: api_key=[REDACTED]\"");
  EXPECT_EQ(log.lines[1],
            "handler request failed: method=POST route=/api/tasks/:id status=500 "
            "error_type=zolvex::Error cause=\"open database: disk I/O error\\nsecond line\"");
  for (const auto& line : log.lines) EXPECT_EQ(line.find("sk-live"), std::string::npos) << line;
  AppError app = App(500, 0, "", "x");
  // The wrapping link has no detail of its own, so the walk goes on to the AppError beneath it.
  EXPECT_EQ(ErrorKindName(Error::Wrap("ctx", app)), "zolvex::AppError");
}

TEST(EnvelopeTest, LoggedCauseIsBounded) {
  std::string long_text(3 * kMaxLoggedCauseBytes, 'a');
  long_text += "终";
  std::string cause = ErrorCauseText(Error::New(long_text));
  // 1024 bytes of text, 3 for the ellipsis and 2 for the quotes make 1029, within the 1032 allowed
  // here.
  EXPECT_LE(cause.size(), kMaxLoggedCauseBytes + 8);
  // The ellipsis is added before quoting, so it stands inside the closing quote.
  EXPECT_TRUE(cause.ends_with("…\""));
}

TEST(EnvelopeTest, OkHandsDataToTheObserver) {
  Request request;
  std::vector<std::string> seen;
  // `wants` is left empty, which counts as wanting each kind. The observer gets the bare data,
  // without code or msg.
  request.ctx = request.ctx.WithValue(ResultObserver{[&](const json::value& v, OkKind kind) {
    seen.push_back(WriteJson(v) + (kind == OkKind::kTask ? " task" : ""));
  }});
  RecordingResponseWriter writer;
  Ok(request, writer, json::value{{"id", "t1"}}, OkKind::kTask);
  EXPECT_EQ(seen, std::vector<std::string>{R"({"id":"t1"} task)"});
}

TEST(EnvelopeTest, WrittenDataIsAnsweredAsOkAnswersItsValue) {
  const json::value data = json::array{json::object{{"z", 1}, {"a", "x"}}};
  // Counts how often the value is built, which is the work OkWritten is meant to spare.
  int values = 0;
  auto value = [&] {
    ++values;
    return data;
  };
  auto write = [&](std::string& out) {
    out += WriteJson(data, {.sort_keys = true});
    // Qualified because a plain Ok here would name the answer writers of zolvex::http, not the
    // kernel's success status.
    return zolvex::Ok();
  };
  auto written = RunWriter([&](Request& r, ResponseWriter& w) { OkWritten(r, w, write, value); });
  auto plain = RunWriter([&](Request& r, ResponseWriter& w) { Ok(r, w, data); });
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.body, plain.body);
  // With no observer the text path is taken and `data()` is not called.
  EXPECT_EQ(values, 0);

  // An observer sees the value, and the answer is the same.
  Request request;
  std::vector<std::string> seen;
  request.ctx = request.ctx.WithValue(ResultObserver{[&](const json::value& v, OkKind kind) {
    seen.push_back(WriteJson(v) + (kind == OkKind::kTask ? " task" : ""));
  }});
  RecordingResponseWriter writer;
  OkWritten(request, writer, write, value, OkKind::kTask);
  // z comes before a because this WriteJson call does not ask for sorted keys; the answer itself
  // is still sorted.
  EXPECT_EQ(seen, std::vector<std::string>{R"([{"z":1,"a":"x"}] task)"});
  EXPECT_EQ(writer.body(), plain.body);
  EXPECT_EQ(values, 1);

  // One that wants no answer of the kind is not handed one, and the
  // value is not made.
  Request uninterested;
  uninterested.ctx = uninterested.ctx.WithValue(
      ResultObserver{[&](const json::value& v, OkKind) { seen.push_back(WriteJson(v)); },
                     [](OkKind kind) { return kind == OkKind::kTask; }});
  RecordingResponseWriter other;
  // The filter accepts kTask only, so this kind goes out as text, and both the value count and the
  // seen list stay at 1.
  OkWritten(uninterested, other, write, value, OkKind::kOperationResult);
  EXPECT_EQ(other.body(), plain.body);
  EXPECT_EQ(values, 1);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(EnvelopeTest, WrittenDataAnnouncesItsLength) {
  // A large answer written whole is announced, so the connection sends it
  // as it stands rather than copied into a chunk.
  const std::string big(300 * 1024, 'x');
  RecordingResponseWriter writer;
  Request request;
  OkWritten(
      request, writer,
      [&](std::string& out) {
        // Appends, because `out` already holds the envelope's head. The body comes to 17 bytes of
        // head, 307202 of quoted data and 12 of tail: 307231.
        out += '"' + big + '"';
        return zolvex::Ok();
      },
      [&] { return json::value(big); });
  EXPECT_EQ(writer.headers().Get("Content-Length"), std::to_string(writer.body().size()));
  EXPECT_EQ(writer.body(), R"({"code":0,"data":")" + big + R"(","msg":"ok"})");
}

TEST(EnvelopeTest, WrittenDataThatFailsIsAnsweredAsItsError) {
  RecordingResponseWriter writer;
  Request request;
  OkWritten(
      request, writer,
      [&](std::string& out) -> Status {
        // Leaves half an array behind before failing. OkWritten sends no status or text until the
        // data is complete, so this buffer is dropped and a clean 500 can still be written.
        out += "[1,";
        return zolvex::Fail(std::string("stored value unreadable"));
      },
      [&] { return json::value(nullptr); });
  EXPECT_EQ(writer.StatusCode(), 500);
  EXPECT_EQ(writer.body().find("[1,"), std::string::npos) << writer.body();
}

}  // namespace
}  // namespace zolvex::http
