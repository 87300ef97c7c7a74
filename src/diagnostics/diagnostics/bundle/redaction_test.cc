#include "diagnostics/diagnostics/bundle/redaction.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"

namespace zolvex::diagnostics {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RedactTextTest, RemovesCredentialsAddressesAndPaths) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"api_key=abc, x", "api_key=[REDACTED], x"},
      {R"({"api_key": "sk-abcdefghijklmnop1234"})", R"({"api_key": "[REDACTED]"})"},
      {R"({"password":"x","user":"me"})", R"({"password":"[REDACTED]","user":"me"})"},
      {R"({"access_token":"abc.def"})", R"({"access_token":"[REDACTED]"})"},
      {"Authorization: Bearer eyJhbGciOi.eyJzdWIi.c2ln\nnext line",
       "Authorization: [REDACTED]\nnext line"},
      {"token eyJhbGciOi.eyJzdWIi.c2ln here", "token [REDACTED] here"},
      {"key sk-proj_abcdefghijklmnop end", "key [REDACTED] end"},
      {"task-abcdefghijklmnopqrstu stays", "task-abcdefghijklmnopqrstu stays"},
      {"google AIza" + std::string(35, 'x') + " done", "google [REDACTED] done"},
      {"the api_key", "the api_key"},
      {"see https://u:p@h.example/x?y=1#z now", "see https://h.example/x now"},
      {"read /home/me/a.png", "read [PATH_REDACTED]"},
      {"GET /workspace/bootstrap ok", "GET /workspace/bootstrap ok"},
      {"  padded  ", "padded"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactText(c.in, 4000), c.want) << c.in;
}

// {"name": value} written as JSON and then, `depth` times, wrapped as the
// text of a "body" member, the way a task log keeps a provider's payload.
std::string NestedPayload(int depth, std::string_view name, std::string_view value) {
  std::string doc = "{";
  AppendJsonString(doc, name);
  doc += ":";
  AppendJsonString(doc, value);
  doc += "}";
  for (int i = 0; i < depth; ++i) {
    std::string outer = R"({"body":)";
    AppendJsonString(outer, doc);
    doc = outer + "}";
  }
  return doc;
}

TEST(RedactTextTest, HidesCredentialsInJsonHeldInJsonTextAtAnyDepth) {
  const std::string canary = "CanaryQx7Lw9Pm3Xv5Tn1";
  // Names whose value alone goes: the marker step keeps the text's shape,
  // with "[REDACTED]" where the credential was, whatever the depth. (From
  // two levels down the escaped backslashes look like share paths to the
  // path step, which the whole text rule applies after the markers.)
  const std::pair<std::string_view, std::string_view> names[] = {
      {"api_key", "api_key"},
      {"api-key", "api-key"},
      {"apikey", "apikey"},
      {"access_key", "access_key"},
      {"access-key", "access-key"},
      {"secret_key", "secret_key"},
      {"secret-key", "secret-key"},
      {"password", "password"},
      {"access_token", "access_token"},
      {"refresh_token", "refresh_token"},
      {"client_secret", "client_secret"},
      {"x-api-key", "x-api-key"},
      {"token", "\"token\""},
      {"API_KEY", "api_key"},
      {"Token", "\"token\""},
  };
  for (const auto& [name, marker] : names) {
    for (int depth = 0; depth <= 3; ++depth) {
      SCOPED_TRACE(::testing::Message() << name << " at depth " << depth);
      const std::string payload = NestedPayload(depth, name, canary);
      const std::string want = NestedPayload(depth, name, "[REDACTED]");
      EXPECT_EQ(RedactMarker(payload, marker), want);
      const std::string out = RedactText(payload, 4000);
      EXPECT_EQ(out.find(canary), std::string::npos) << out;
      if (depth <= 1) {
        EXPECT_EQ(out, want);
      }
    }
  }
  // Header names lose the rest of the line; a bearer credential its word.
  for (std::string_view name : {"Authorization", "cookie", "Set-Cookie", "x-goog-api-key"}) {
    for (int depth = 0; depth <= 3; ++depth) {
      SCOPED_TRACE(::testing::Message() << name << " at depth " << depth);
      std::string out = RedactText(NestedPayload(depth, name, "Bearer " + canary), 4000);
      EXPECT_EQ(out.find(canary), std::string::npos) << out;
      EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(RedactText(NestedPayload(1, "Authorization", "Bearer " + canary), 4000),
            R"({"body":"{\"Authorization\":\"[REDACTED])");
  for (int depth = 0; depth <= 3; ++depth) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(RedactMarker(NestedPayload(depth, "auth", "Bearer " + canary), "bearer"),
              NestedPayload(depth, "auth", "Bearer [REDACTED]"));
  }
}

TEST(RedactTextTest, TokenIsAMarkerOnlyAsAJsonName) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"token":"abc","max_tokens":4096})", R"({"token":"[REDACTED]","max_tokens":4096})"},
      {R"({"Token": "abc"})", R"({"Token": "[REDACTED]"})"},
      {R"({"max_tokens":"4096","tokens":"12","token_type":"bearer"})",
       R"({"max_tokens":"4096","tokens":"12","token_type":"bearer"})"},
      {"the token was refused", "the token was refused"},
      {R"(say "token" again)", R"(say "token" again)"},
      {R"({"token":""})", R"({"token":""})"},
      // Backslashes that escape no quote are the value's own.
      {R"(password=a\\b done)", R"(password=[REDACTED] done)"},
      {R"(he said \"hello\" to \"x-token\": \"there\")",
       R"(he said \"hello\" to \"x-token\": \"there\")"},
      {R"({\"token\" is \"abc\"})", R"({\"token\" is \"abc\"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactText(c.in, 4000), c.want) << c.in;
}

TEST(RedactTextTest, CutsByCodePoints) {
  const std::string long_text = Repeat("字", 4001);
  EXPECT_EQ(RedactText(long_text, 4000), Repeat("字", 4000) + "...");
  EXPECT_EQ(RedactText(Repeat("字", 4000), 4000), Repeat("字", 4000));
}

TEST(IdentifierRulesTest, IdentifiersOperationIdsAndPaths) {
  EXPECT_EQ(SanitizeIdentifier("  req-1.a:b_c  "), "req-1.a:b_c");
  EXPECT_EQ(SanitizeIdentifier("a/b"), "");
  EXPECT_EQ(SanitizeIdentifier("café"), "");
  EXPECT_EQ(SanitizeIdentifier(std::string(96, 'a')), std::string(96, 'a'));
  EXPECT_EQ(SanitizeIdentifier(std::string(97, 'a')), "");

  EXPECT_EQ(SanitizeOperationID("op.1"), "");
  EXPECT_EQ(SanitizeOperationID(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(SanitizeOperationID(std::string(129, 'a')), "");
  EXPECT_EQ(SanitizeOperationID(" op"), "");

  EXPECT_EQ(SanitizePath("/workspace/model-config?x=1"), "/workspace/model-config");
  EXPECT_EQ(SanitizePath("/api/files/C:\\Users\\me\\a.png"), "/api/files/[PATH_REDACTED]");
  EXPECT_EQ(SanitizePath("/api/tasks/1#frag"), "/api/tasks/1");
}

TEST(EvidenceTest, NumbersAreClamped) {
  MediaEvidence m;
  m.phase = "error";
  m.ready_state = 7;
  m.network_state = -1;
  m.width = 70000;
  auto out = SanitizeMedia(m);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ready_state, 4);
  EXPECT_EQ(out->network_state, 0);
  EXPECT_EQ(out->width, 65535);
  EXPECT_FALSE(out->height.has_value());

  ClientEvent e;
  e.duration_ms = -5;
  e.http_status = 700;
  e.message = "password=hunter2";
  e.client_operation_id = "op.1";
  e.zadavu_binding.emplace();
  e.zadavu_binding->source = "browser";
  ClientEvent c = SanitizeClientEvent(e);
  EXPECT_EQ(c.duration_ms, 0);
  EXPECT_EQ(c.http_status, 599);
  EXPECT_EQ(c.message, "password=[REDACTED]");
  EXPECT_EQ(c.client_operation_id, "");
  EXPECT_FALSE(c.zadavu_binding.has_value());
  e.duration_ms = 90000000;
  EXPECT_EQ(SanitizeClientEvent(e).duration_ms, 86400000);

  ZadavuBindingEvidence b;
  b.source = "server";
  b.output_index = 1200;
  b.revision = -3;
  b.node_id = "node 1";
  auto bound = SanitizeZadavuBinding(b);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->output_index, 999);
  EXPECT_EQ(bound->revision, 0);
  EXPECT_EQ(bound->node_id, "");
}

TEST(RecordTest, TasksKeepTheirShapeWithoutContent) {
  model::Task t;
  t.id = "task-1";
  t.user_id = "user-1";
  t.prompt = "a secret prompt";
  t.project_id = "canvas-1";
  t.progress = 150;
  t.error = "failed at C:\\Users\\me\\x.png";
  t.input_json = R"({"metadata":{"nodeId":"n-1","outputNodeIds":["n-2","bad id"]}})";
  TaskRecord r = SanitizeTask(t);
  EXPECT_EQ(r.progress, 100);
  EXPECT_EQ(r.project_id, "canvas-1");
  EXPECT_EQ(r.output_node_ids, (std::vector<std::string>{"n-2", ""}));
  EXPECT_EQ(r.node_id, "");
  EXPECT_EQ(r.error, "failed at [PATH_REDACTED]");

  t.input_json = R"({"metadata":{"nodeId":"n-1"}})";
  r = SanitizeTask(t);
  EXPECT_EQ(r.output_node_ids, std::vector<std::string>{"n-1"});
  EXPECT_EQ(r.node_id, "n-1");
  t.input_json = "not json";
  EXPECT_TRUE(TaskNodeIDs(t).empty());

  model::ApiCallLog call;
  call.path = "/v1/images?key=abc";
  call.status_code = 700;
  call.poll_count = 20000;
  call.request_body = "prompt";
  APICallRecord a = SanitizeAPICall(call);
  EXPECT_EQ(a.path, "/v1/images");
  EXPECT_EQ(a.status_code, 599);
  EXPECT_EQ(a.poll_count, 10000);

  model::TaskLog log;
  log.payload = R"({"api_key":"sk-abcdefghijklmnop1234"})";
  EXPECT_EQ(SanitizeTaskLog(log).payload, R"({"api_key":"[REDACTED]"})");
}

TEST(ModelConfigSummaryTest, KeepsTheShapeWithoutCredentials) {
  auto s = BuildModelConfigSummary(R"({
    "imageModel": " img-1 ",
    "channels": [{
      "id": "c1", "apiKey": "sk-secret", "baseUrl": "https://user:pw@api.example:8443/v1",
      "models": ["m1", "", "m2"],
      "modelProfiles": [{"model": " m1 ", "capability": "image", "protocol": "openai"}]
    }, {"id": "c2", "enabled": false, "baseUrl": "http://[::1]:8080/"}]
  })");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->defaults.image_model, "img-1");
  ASSERT_EQ(s->channels.size(), 2u);
  const ChannelConfigSummary& c = s->channels[0];
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.base_url_host, "api.example");
  EXPECT_EQ(c.model_count, 3);
  EXPECT_EQ(c.models, (std::vector<ModelConfigEntry>{{"m1", "image", "openai"}, {"m2", "", ""}}));
  EXPECT_FALSE(s->channels[1].enabled);
  EXPECT_EQ(s->channels[1].base_url_host, "::1");

  EXPECT_FALSE(BuildModelConfigSummary("not json"));
  EXPECT_FALSE(BuildModelConfigSummary(""));
  EXPECT_EQ(SafeConfigValue(std::string(161, 'a')), std::string(160, 'a') + "...");
}

TEST(BrandTest, NameAndSlugDefaults) {
  EXPECT_EQ(StaticBrand().NameAndSlug(), (std::pair<std::string, std::string>{"Zolvex", "zolvex"}));
  EXPECT_EQ((Brand{"Studio", ""}.NameAndSlug()),
            (std::pair<std::string, std::string>{"Studio", "zolvex"}));
}

}  // namespace
}  // namespace zolvex::diagnostics
