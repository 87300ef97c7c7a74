/*
 * Tests how operation errors are built, found and translated, and how results are scrubbed for
 * clients. The error tests make a domain failure, usually with App, pass it through a mapping and
 * read the outcome with FindOpError, checking also that the original stays reachable as the cause.
 * The sanitiser tests compare whole outputs, and the last one holds the hand-written ASCII matcher
 * against the regular expression it stands in for.
 */
#include "agents/ops/error.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/sqldb/errors.h"

namespace zolvex::ops {
namespace {

// Gives code the same number as status; the mappings under test look only at status, reason and
// message.
AppError App(int status, std::string reason, std::string message) {
  AppError e;
  e.status = status;
  e.code = status;
  e.reason = std::move(reason);
  e.message = std::move(message);
  return e;
}

// An empty reason must leave no empty parentheses behind.
TEST(OpsErrorTest, TextHasReasonInParenthesesOnlyWhenThereIsOne) {
  EXPECT_EQ(MakeError(kConflict, "stale_revision", "画布已变化").Text(),
            "conflict: 画布已变化 (stale_revision)");
  EXPECT_EQ(MakeError(kInternal, "", "坏了").Text(), "internal: 坏了");
}

// Covers each status in the mapping table with an empty reason, which must yield the fallback, and
// for 400 and 409 also with a specific one, which must survive. A 409 with the reason "conflict"
// is the exception and gives stale_revision.
TEST(OpsErrorTest, DomainErrorsMapByStatus) {
  struct Case {
    int status;
    std::string reason;
    std::string code;
    std::string want_reason;
  };
  const Case cases[] = {
      {400, "", "invalid_argument", "invalid_request"},
      {400, "bad_size", "invalid_argument", "bad_size"},
      {403, "", "permission_denied", "permission_denied"},
      {404, "", "not_found", "not_found"},
      {409, "conflict", "conflict", "stale_revision"},
      {409, "", "conflict", "stale_revision"},
      {409, "revision_conflict", "conflict", "revision_conflict"},
      {412, "", "precondition_failed", "precondition_failed"},
  };
  for (const Case& c : cases) {
    const zolvex::Error mapped = MapDomainError(App(c.status, c.reason, "消息"));
    const Error* got = FindOpError(mapped);
    ASSERT_NE(got, nullptr) << c.status;
    EXPECT_EQ(got->code, c.code) << c.status << " " << c.reason;
    EXPECT_EQ(got->reason, c.want_reason) << c.status << " " << c.reason;
    EXPECT_EQ(got->message, "消息");
    // The mapped error carries no details of its own; whoever needs the refusal's own data reads
    // it from the cause, as checked next.
    EXPECT_TRUE(got->details.empty());
    // The refusal stays reachable, details and all, for callers that ran
    // the operation for themselves.
    ASSERT_NE(mapped.As<AppError>(), nullptr);
    EXPECT_EQ(mapped.As<AppError>()->status, c.status);
  }
}

// 500 has no row in the table, so the error takes the AsError path: the reason "boom" gives way to
// operation_failed, the message is kept, and the original AppError can still be found behind it.
TEST(OpsErrorTest, OtherStatusesBecomeInternalAndKeepTheCause) {
  const zolvex::Error app = App(500, "boom", "服务出错");
  const zolvex::Error mapped = MapDomainError(app);
  const Error* got = FindOpError(mapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, "internal");
  EXPECT_EQ(got->reason, "operation_failed");
  EXPECT_EQ(got->message, "服务出错");
  EXPECT_TRUE(mapped.Is(app));
  ASSERT_NE(mapped.As<AppError>(), nullptr);
  EXPECT_EQ(mapped.As<AppError>()->status, 500);
}

TEST(OpsErrorTest, MissingRowIsNotFound) {
  // Wrapped on purpose, to show that the missing row is recognised anywhere along the chain and
  // not just at its head.
  const zolvex::Error wrapped = zolvex::Error::Wrap("read canvas", sqldb::kErrNoRows);
  const zolvex::Error mapped = MapDomainError(wrapped);
  const Error* got = FindOpError(mapped);
  ASSERT_NE(got, nullptr);
  // The text is fixed and does not repeat "read canvas", so the wording of the storage layer stays
  // out of the message and remains only in the cause.
  EXPECT_EQ(got->Text(), "not_found: 资源不存在 (not_found)");
  // The three forms of "does not exist": a missing row, an AppError with 404 and an operation
  // error with the not_found code.
  EXPECT_TRUE(IsNotFoundError(wrapped));
  EXPECT_TRUE(IsNotFoundError(App(404, "", "x")));
  EXPECT_TRUE(IsNotFoundError(MakeError(kNotFound, "", "x")));
  EXPECT_FALSE(IsNotFoundError(App(409, "", "x")));
}

TEST(OpsErrorTest, AsErrorReturnsTheCarriedErrorWithItsDetails) {
  boost::json::object details;
  details["opId"] = "op-1";
  const zolvex::Error inner = MakeError(kConflict, "operation_in_progress", "进行中", details);
  const zolvex::Error outer = zolvex::Error::Wrap("journal", inner);
  const zolvex::Error got = AsError(outer);
  // SameAs, not merely an equal text: the very link is handed back, so its details come along and
  // the "journal" wrapper is gone.
  EXPECT_TRUE(got.SameAs(inner));
  EXPECT_EQ(FindOpError(got)->details.at("opId"), "op-1");

  // With no operation error in the chain a new one is made around the plain error, whose text
  // becomes the message.
  const zolvex::Error plain = zolvex::Error::New("disk I/O error");
  const zolvex::Error internal = AsError(plain);
  EXPECT_EQ(internal.Text(), "internal: disk I/O error (operation_failed)");
  EXPECT_TRUE(internal.Is(plain));
}

// Includes an empty code and one in the wrong case; both must fall to 500, as codes match exactly.
TEST(OpsErrorTest, EveryCodeHasItsHttpStatus) {
  const std::pair<std::string_view, int> cases[] = {
      {kInvalidArgument, 400},    {kPermissionDenied, 403}, {kReadOnly, 403},
      {kUnsupported, 403},        {kNotFound, 404},         {kConflict, 409},
      {kPreconditionFailed, 412}, {kInternal, 500},         {"", 500},
      {"Conflict", 500},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(HTTPStatus(code), status) << code;
}

// 422 is not among the mapped statuses, so the code is internal, but the message still reaches the
// caller and the empty reason becomes bind_failed.
TEST(OpsErrorTest, BindErrorsMapByStatusWithAFallbackReason) {
  EXPECT_EQ(MapBindError(422, "", "不能绑定").Text(), "internal: 不能绑定 (bind_failed)");
  EXPECT_EQ(MapBindError(412, "resource_not_ready", "任务资源未就绪").Text(),
            "precondition_failed: 任务资源未就绪 (resource_not_ready)");
}

// Each member shows one rule: maxTokens is hidden although it is a number, because its name
// contains "token"; plainLink keeps its query since no secret word occurs in it; leading and
// noQuery stay whole because there is nothing to keep before the '?' or no '?' at all.
TEST(OpsErrorTest, SanitizeRedactsSecretKeysAtAnyDepthAndCutsSecretLinks) {
  auto input = ParseJson(R"({
    "maxTokens": 5,
    "Authorization": {"nested": true},
    "items": [{"inner": {"apiKey": "sk-1", "name": "ok"}}],
    "link": "https://cdn.example/a.png?token=abc",
    "plainLink": "https://cdn.example/a.png?w=1",
    "leading": "?token=abc",
    "noQuery": "my secret note",
    "pathWord": "https://x.example/token/file?x=1"
  })");
  ASSERT_TRUE(input);
  // A copy taken beforehand, so the last line can show that the input was not altered.
  const boost::json::value before = *input;
  const boost::json::value out = SanitizeForClient(*input);
  const auto& o = out.get_object();
  EXPECT_EQ(o.at("maxTokens"), "[redacted]");
  EXPECT_EQ(o.at("Authorization"), "[redacted]");
  EXPECT_EQ(o.at("items").at(0).at("inner").at("apiKey"), "[redacted]");
  EXPECT_EQ(o.at("items").at(0).at("inner").at("name"), "ok");
  EXPECT_EQ(o.at("link"), "https://cdn.example/a.png");
  EXPECT_EQ(o.at("plainLink"), "https://cdn.example/a.png?w=1");
  EXPECT_EQ(o.at("leading"), "?token=abc");
  EXPECT_EQ(o.at("noQuery"), "my secret note");
  // The secret word is in the path, not in the query, yet the query is cut: the whole text is
  // searched and only the part from the '?' is dropped.
  EXPECT_EQ(o.at("pathWord"), "https://x.example/token/file");
  EXPECT_EQ(*input, before);
}

TEST(OpsErrorTest, SanitizeRedactsTheKeysThatNameASecretInAnyCaseOrScript) {
  // Which names hide their value is the pattern's word: ASCII names in any
  // case, and names whose letters fold to its words beyond ASCII (the
  // Kelvin sign folds to 'k', the long s to 's').
  const re2::RE2 names_secret(
      "(?i)(api[_-]?key|secret|token|authorization|password|credential|private[_-]?key)");
  // Chosen close to the edges of the pattern: "api-key" and "apikeys" match, whereas "api__key"
  // and "api_-key" have one separator too many and "private-" has no key after it.
  std::vector<std::string> keys = {
      "apiKey",       "API_KEY",       "api-key",       "api__key",     "apikeys",
      "ap_ikey",      "privateKey",    "private-",      "PRIVATE",      "priv_key",
      "secrets",      "Secretary",     "tokens",        "tok_en",       "pass_word",
      "Credentialed", "authorisation", "AUTHORIZATION", "api_-key",     "xapi_keyx",
      "api\u212Aey",  "\u017Fecret",   "s\u00e9cret",   "\u4e2d\u6587", "privat\u0065key"};
  // A fixed seed, so that a failing key turns up again on the next run.
  std::mt19937 rng(42);
  // Fragments of the secret words, separators and two non-ASCII letters. Joined at random they
  // give many near misses, and keys for both the ASCII path and the one through the regular
  // expression.
  const std::vector<std::string_view> pieces = {
      "api", "API", "_",    "-",    "key", "KEY", "Key", "private", "secret",
      "tok", "en",  "pass", "word", "a",   "x",   "1",   "\u212A",  "\u00e9"};
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), length(1, 6);
  for (int i = 0; i < 3000; ++i) {
    std::string key;
    for (size_t n = length(rng); n > 0; --n) key += pieces[pick(rng)];
    keys.push_back(std::move(key));
  }
  for (const std::string& escaped : keys) {
    auto parsed = ParseJson("{\"" + escaped + "\": \"v\"}");
    ASSERT_TRUE(parsed) << escaped;
    // Read back from the parsed object, so the pattern is applied to the key exactly as
    // SanitizeForClient sees it.
    const std::string key(parsed->get_object().begin()->key());
    const boost::json::value out = SanitizeForClient(*parsed);
    // The pattern above is this test's own copy and decides what is right. A change to the secret
    // words has to be made here, in the implementation's pattern and in its ASCII matcher, or the
    // three disagree.
    const bool secret = re2::RE2::PartialMatch(key, names_secret);
    ASSERT_EQ(out.get_object().at(key), secret ? "[redacted]" : "v") << key;
  }
}

}  // namespace
}  // namespace zolvex::ops
