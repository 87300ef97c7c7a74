#include "providers/failure/provider_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/kernel/text.h"
#include "providers/failure/classify.h"

namespace zolvex::failure {
namespace {

struct CodeCase {
  const char* code;
  const char* category;
};

// Every known provider code with the category it stands for.
constexpr CodeCase kKnownCodes[] = {
    {"contentmoderationfailed", "moderation_input"},
    {"invalidparameter.voilationcontent", "moderation_input"},
    {"invalidparameter.violationcontent", "moderation_input"},
    {"sensitive_words_detected", "moderation_input"},
    {"content_filter", "moderation_input"},
    {"content_filter_error", "moderation_input"},
    {"content_policy_violation", "moderation_input"},
    {"content_policy", "moderation_input"},
    {"datainspectionfailed", "moderation_input"},
    {"prohibited_content", "moderation_input"},
    {"safety", "moderation_input"},
    {"blocked_reason_safety", "moderation_input"},
    {"violation_fee.grok.csam", "moderation_input"},
    {"prompt_blocked", "moderation_input"},
    {"local_disk_full", "local_disk_full"},
    {"local_credential_failed", "local_credential"},
    {"local_storage_failed", "local_storage"},
    {"contentsecuritydetectionerror", "provider_unavailable"},
    {"video_reference_upload_unavailable", "provider_unavailable"},
    {"model_temporarily_unavailable", "provider_unavailable"},
    {"model_route_unavailable", "provider_unavailable"},
    {"unavailable", "provider_unavailable"},
    {"overloaded", "provider_unavailable"},
    {"internal_error", "provider_unavailable"},
    {"server_error", "provider_unavailable"},
    {"bad_gateway", "provider_unavailable"},
    {"internal", "provider_unavailable"},
    {"get_channel_failed", "provider_unavailable"},
    {"no_available_channel", "provider_unavailable"},
    {"channel:no_available_key", "provider_unavailable"},
    {"channel:aws_client_error", "provider_unavailable"},
    {"channel:invalid_key", "provider_unavailable"},
    {"upstream_unavailable", "provider_unavailable"},
    {"image_reference_upload_failed", "provider_unavailable"},
    {"reference_media_upload_failed", "provider_unavailable"},
    {"reference_preupload_failed", "provider_unavailable"},
    {"upscale_unavailable", "provider_unavailable"},
    {"fal_billing_unavailable", "provider_unavailable"},
    {"accountoverdueerror", "quota_upstream"},
    {"operationdenied.serviceoverdue", "quota_upstream"},
    {"billing_hard_limit_reached", "quota_upstream"},
    {"arrearage", "quota_upstream"},
    {"account_deactivated", "quota_upstream"},
    {"setlimitexceeded", "quota_limit"},
    {"insufficient_quota", "quota_unknown"},
    {"insufficient_balance", "quota_unknown"},
    {"billing_not_active", "quota_unknown"},
    {"allocationquota", "quota_unknown"},
    {"quota_exceeded", "quota_unknown"},
    {"insufficient_user_quota", "quota_user"},
    {"inflightbatchsizeexceeded", "concurrency"},
    {"channel_concurrency_wait_timeout", "concurrency"},
    {"channel_concurrency_unavailable", "concurrency"},
    {"media_request_capacity_exceeded", "concurrency"},
    {"modelnotopen", "permission"},
    {"operationdenied.servicenotopen", "permission"},
    {"permission_denied", "permission"},
    {"forbidden", "permission"},
    {"access_denied", "permission"},
    {"model_permission", "permission"},
    {"channel_excluded", "permission"},
    {"invalid_api_key", "auth"},
    {"invalid_authentication", "auth"},
    {"authentication_error", "auth"},
    {"unauthenticated", "auth"},
    {"unauthorized", "auth"},
    {"invalid_api_key_error", "auth"},
    {"key_site_mismatch", "auth"},
    {"invalid_request", "invalid_params"},
    {"invalid_video_parameters", "invalid_params"},
    {"invalid_reference_image", "invalid_params"},
    {"invalid_reference_audio", "invalid_params"},
    {"invalid_reference_video", "invalid_params"},
    {"invalid_media_format", "invalid_params"},
    {"media_submission_rejected", "invalid_params"},
    {"video_reference_upload_invalid", "invalid_params"},
    {"video_reference_upload_mismatch", "invalid_params"},
    {"video_reference_upload_incomplete", "invalid_params"},
    {"video_reference_upload_expired", "invalid_params"},
    {"invalid_request_error", "invalid_params"},
    {"invalid_parameter", "invalid_params"},
    {"invalidparameter", "invalid_params"},
    {"invalid_argument", "invalid_params"},
    {"requestparameteriswrong", "invalid_params"},
    {"model_capability_not_supported", "invalid_params"},
    {"invalid_model_selection", "invalid_params"},
    {"failed_precondition", "invalid_params"},
    {"bad_request_body", "invalid_params"},
    {"responses_encrypted_context_mismatch", "invalid_params"},
    {"invalid_upscale_source", "invalid_params"},
    {"invalid_upscale_parameters", "invalid_params"},
    {"invalid_reference_url", "input_inaccessible"},
    {"url_error", "input_inaccessible"},
    {"invalid_image_url", "input_inaccessible"},
    {"invalid_image", "input_inaccessible"},
    {"download_error", "input_inaccessible"},
    {"provider_reference_invalid", "input_inaccessible"},
    {"reference_unavailable", "input_inaccessible"},
    {"context_length_exceeded", "context_too_long"},
    {"context_length", "context_too_long"},
    {"max_tokens", "context_too_long"},
    {"string_above_max_length", "context_too_long"},
    {"contentlengthexceeded", "context_too_long"},
    {"context_media_limit_exceeded", "context_too_long"},
    {"file_too_large", "input_too_large"},
    {"payload_too_large", "input_too_large"},
    {"video_request_body_too_large", "input_too_large"},
    {"model_not_found", "model_missing"},
    {"model_not_exist", "model_missing"},
    {"invalid_model", "model_missing"},
    {"not_found", "model_missing"},
    {"model_catalog_mismatch", "model_missing"},
    {"invalid_upscale_model", "model_missing"},
    {"invalid_upscale_channel", "model_missing"},
    {"rate_limit_exceeded", "throttled"},
    {"rate_limit_error", "throttled"},
    {"throttling", "throttled"},
    {"too_many_requests", "throttled"},
    {"resource_exhausted", "throttled"},
    {"rate_limited", "throttled"},
    {"upstream_crowded", "throttled"},
    {"upstream_timeout", "timeout"},
    {"deadline_exceeded", "timeout"},
    {"request_timeout", "timeout"},
    {"requesttimeout", "timeout"},
    {"channel:response_time_exceeded", "timeout"},
    {"request_cancelled", "cancelled"},
    {"task_failed", "async_failed"},
    {"provider_query_failed", "async_failed"},
    {"provider_submission_unknown", "submission_uncertain"},
    {"video_submission_unknown", "submission_uncertain"},
    {"image_result_unknown", "submission_uncertain"},
    {"image_submission_pending", "submission_uncertain"},
    {"image_result_expired", "submission_uncertain"},
    {"image_result_unavailable", "submission_uncertain"},
    {"idempotency_conflict", "submission_uncertain"},
    {"do_request_failed", "submission_uncertain"},
    {"read_response_body_failed", "submission_uncertain"},
    {"video_delivery_failed", "delivery_failed"},
    {"bad_response", "malformed_response"},
    {"bad_response_body", "malformed_response"},
    {"empty_response", "results_missing"},
    {"provider_request_failed", "unknown"},
    {"count_token_failed", "unknown"},
    {"model_price_error", "unknown"},
    {"invalid_api_type", "unknown"},
    {"json_marshal_failed", "unknown"},
    {"gen_relay_info_failed", "unknown"},
    {"channel:param_override_invalid", "unknown"},
    {"channel:header_override_invalid", "unknown"},
    {"channel:model_mapped_error", "unknown"},
    {"read_request_body_failed", "unknown"},
    {"convert_request_failed", "unknown"},
    {"bad_response_status_code", "unknown"},
    {"aws_invoke_error", "unknown"},
    {"query_data_error", "unknown"},
    {"update_data_error", "unknown"},
    {"pre_consume_token_quota_failed", "unknown"},
    {"upstream_rejected", "unknown"},
    {"upstream_error", "unknown"},
};

std::string Relabelled(std::string code) {
  // Providers write the same code in upper case and with hyphens or blanks.
  code = ToUpperAscii(code);
  for (char& c : code) {
    if (c == '_') c = '-';
  }
  return code;
}

TEST(ProviderCodeTest, EveryKnownCodeMapsToItsCategory) {
  EXPECT_EQ(std::size(kKnownCodes), 160u);
  for (const CodeCase& c : kKnownCodes) {
    EXPECT_EQ(CategoryFromProviderCode({c.code}).value_or("-"), c.category) << c.code;
    EXPECT_EQ(CategoryFromProviderCode({Relabelled(c.code)}).value_or("-"), c.category) << c.code;
    // Known codes are shown and stored as given, even when they hold a word
    // the id screen refuses ("channel:invalid_key").
    EXPECT_EQ(SanitizeProviderCode(c.code), c.code);
    // End to end: a reply that carries the code classifies to its category.
    std::string body =
        std::string(R"({"error":{"code":")") + c.code + R"(","message":"upstream said no"}})";
    Failure f = ClassifyText(body);
    EXPECT_EQ(f.category, c.category) << c.code;
    EXPECT_TRUE(f.structured) << c.code;
    EXPECT_EQ(f.provider_code, c.code);
    if (std::string_view(c.code) == "invalid_reference_audio") {
      // This code carries the reference audio copy in place of the message.
      EXPECT_EQ(f.reason, "参考音频不符合模型要求");
    } else {
      EXPECT_EQ(f.provider_message, "upstream said no") << c.code;
    }
  }
}

TEST(ProviderCodeTest, WordRulesAndSkippedCandidates) {
  struct Case {
    std::vector<std::string_view> candidates;
    const char* want;  // "-" for none
  };
  const Case cases[] = {
      {{"Rate-Limit Exceeded"}, "throttled"},
      {{"success", "0", "ok", "rate_limit_exceeded"}, "throttled"},
      {{"timeout"}, "timeout"},  // a category word is its own category
      {{"OutputAudioSensitiveContentDetected.PolicyViolation"}, "moderation_output"},
      {{"InputTextRiskDetection"}, "moderation_input"},
      {{"InputVideoSensitiveContentDetected"}, "moderation_reference"},
      {{"SensitiveContentDetected.Severe"}, "moderation_input"},
      {{"azure_content_filter_hit"}, "moderation_input"},
      {{"user_insufficient_balance_x"}, "quota_unknown"},
      {{"upstream_throttled"}, "throttled"},
      {{"max_tokens_reached"}, "context_too_long"},
      {{"model_not_ready"}, "model_missing"},
      {{"auth_failed"}, "auth"},
      {{"no_permission"}, "permission"},
      {{"weird", "", "also weird"}, "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CategoryFromProviderCode(c.candidates).value_or("-"), c.want) << c.candidates[0];
  }
  EXPECT_TRUE(GenericProviderCode("invalid_request"));
  EXPECT_TRUE(GenericProviderCode("503"));
  EXPECT_TRUE(GenericProviderCode(" "));
  EXPECT_FALSE(GenericProviderCode("rate_limit_exceeded"));
  EXPECT_TRUE(NonAuthoritativeInvalidParamsCode("InvalidParameter"));
  EXPECT_FALSE(NonAuthoritativeInvalidParamsCode("invalid_request"));
}

TEST(ProviderFieldsTest, FindsTheObjectThatEndsTheText) {
  std::string body =
      R"(接口请求失败: {"error":{"code":"rate_limit_exceeded","message":"slow down"}})";
  ProviderFields f = ExtractProviderFields(body);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.code, "rate_limit_exceeded");
  EXPECT_EQ(f.message, "slow down");
  EXPECT_EQ(CategoryFromProviderCode({f.code}).value_or(""), "throttled");

  EXPECT_FALSE(ExtractProviderFields(body + " and more words").found);

  ProviderFields suffix = ExtractProviderFields(R"({"message":"bad"} (request id: abcdef123456))");
  EXPECT_EQ(suffix.message, "bad");
  EXPECT_EQ(suffix.request_id, "abcdef123456");
  // An id too short for a gateway id leaves the suffix in the text, so no
  // object ends it.
  EXPECT_FALSE(ExtractProviderFields(R"({"message":"bad"} (request id: abcde))").found);
}

TEST(ProviderFieldsTest, BracesInsideStringsAndDeepNesting) {
  struct Case {
    const char* text;
    const char* code;  // "-" when nothing is found
  };
  const Case cases[] = {
      {R"(x {"message":"a } b { c","code":"rate_limit_exceeded"})", "rate_limit_exceeded"},
      {R"({"a":"}"} {"code":"second"})", "second"},
      {R"(say "{" then {"code":"after_quote"})", "after_quote"},
      {R"(path C:\dir\"{" {"code":"esc\"aped"})", "esc\"aped"},
      {R"({"code":"outer","data":{"code":"inner"}})", "inner"},
      {R"({"code":"unterminated")", "-"},
      {R"(}{"code":"x"}})", "-"},
      {R"({"a":[{"b":1}],"code":"arrays"})", "arrays"},
  };
  for (const Case& c : cases) {
    ProviderFields f = ExtractProviderFields(c.text);
    EXPECT_EQ(f.found ? f.code : "-", c.code) << c.text;
  }
  // Thousands of unclosed objects closed by one brace: only the innermost
  // object runs to the end.
  std::string nested;
  while (nested.size() < 16000) nested += R"({"code":"outer","x":)";
  nested += R"({"code":"innermost"})";
  EXPECT_EQ(ExtractProviderFields(nested).code, "innermost");
}

TEST(ProviderFieldsTest, SizeLimitCountsBytes) {
  const std::string object = R"({"code":"insufficient_quota"})";
  std::string at_limit = std::string(kMaxProviderFieldsText - object.size(), 'x') + object;
  ASSERT_EQ(at_limit.size(), kMaxProviderFieldsText);
  EXPECT_EQ(ExtractProviderFields(at_limit).code, "insufficient_quota");
  std::string over = "x" + at_limit;
  ProviderFields none = ExtractProviderFields(over);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.code, "");
  EXPECT_EQ(ClassifyText(over).provider_code, "");
}

TEST(ProviderFieldsTest, NestedObjectsAndNumbers) {
  struct Case {
    const char* body;
    const char* code;
    const char* message;
    const char* request_id;
  };
  const Case cases[] = {
      {R"({"code":"top","error":{"code":"inner"}})", "inner", "", ""},
      {R"({"code":"top","error":{"code":"inner"},"data":{"code":"data"}})", "data", "", ""},
      {R"({"code":"unknown","request_id":"req-outer-1","message":"{\"code\":\"insufficient_quota\",\"request_id\":\"req-inner-1\"}"})",
       "insufficient_quota", R"({"code":"insufficient_quota","request_id":"req-inner-1"})",
       "req-outer-1"},
      // 503 already says provider_unavailable: the message object is not read.
      {R"({"code":503,"message":"{\"code\":\"x\"}"})", "503", R"({"code":"x"})", ""},
      {R"({"code":418,"message":"{\"code\":\"x\",\"message\":\"inner\"}"})", "x", "inner", ""},
      {R"({"code":400,"message":"{\"code\":\"x\"}"})", "x", R"({"code":"x"})", ""},
      {R"({"code":0,"msg":"zero is no code"})", "", "zero is no code", ""},
      {R"({"code":1.5e7,"detail":"d"})", "15000000", "d", ""},
      {R"({"code":2.5,"message":true})", "2.5", "", ""},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", "SAFETY",
       "blocked by content safety policy", ""},
      {R"({"message":"see request id: req_12345678 for details"})", "",
       "see request id: req_12345678 for details", "req_12345678"},
  };
  for (const Case& c : cases) {
    ProviderFields f = ExtractProviderFields(c.body);
    EXPECT_TRUE(f.found) << c.body;
    EXPECT_EQ(f.code, c.code) << c.body;
    EXPECT_EQ(f.message, c.message) << c.body;
    EXPECT_EQ(f.request_id, c.request_id) << c.body;
  }
  // Deeper than five levels is not read.
  ProviderFields deep = ExtractProviderFields(
      R"({"error":{"error":{"error":{"error":{"error":{"error":{"code":"deep"}}}}}}})");
  EXPECT_TRUE(deep.found);
  EXPECT_EQ(deep.code, "");
}

TEST(ProviderFieldsTest, ExplicitStatus) {
  EXPECT_EQ(ExtractExplicitHTTPStatus("upstream HTTP 502 Bad Gateway"), 502);
  EXPECT_EQ(ExtractExplicitHTTPStatus("Request failed with status code 429"), 429);
  EXPECT_EQ(ExtractExplicitHTTPStatus("status code: 200; HTTP 502"), 0);
  EXPECT_EQ(ExtractExplicitHTTPStatus("status: 404"), 404);
  EXPECT_EQ(ExtractExplicitHTTPStatus("no status here"), 0);
}

TEST(SanitizeTest, ProviderTexts) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"prompt: a cat on a roof", "[已隐藏]"},
      {"see https://cdn.example.com/a.png?x=1 now", "see now"},
      {"<!DOCTYPE html><html></html>", ""},
      {"  many   spaces\n\tand lines  ", "many spaces and lines"},
      {"bad key sk-canary1234567890abcdef here", "bad key here"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig", "[已隐藏]"},
      {"token bearer abc.def.ghi left", "token left"},
      {"api_key=\"abc 123\" and password: hunter2", "and"},
      {"POST \"https://api.example.com/v1\": refused", "refused"},
      {"读取 C:\\Users\\me\\a.png 失败", "读取 [路径已隐藏]"},
      {"5 &lt; 6 &amp;&nbsp;more", "5 < 6 & more"},
      {"{\"code\":1}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeProviderText(c.text), c.want) << c.text;
  EXPECT_EQ(SanitizeProviderText(std::string(300, 'x')), std::string(240, 'x'));
  std::string han(250 * 3, ' ');
  han.clear();
  for (int i = 0; i < 250; ++i) han += "字";
  EXPECT_EQ(SanitizeProviderText(han).size(), 240u * 3);

  EXPECT_EQ(SanitizeProviderCode(" InvalidParameter.Foo "), "InvalidParameter.Foo");
  EXPECT_EQ(SanitizeProviderCode("my_secret_code"), "");
  EXPECT_EQ(SanitizeProviderCode("9code"), "");
  EXPECT_EQ(SanitizeProviderCode(std::string(81, 'a')), "");
  EXPECT_EQ(SanitizeProviderCode("timeout"), "timeout");
}

TEST(SanitizeTest, DebugIDs) {
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {" task_000123 ", "task_000123"},
      {"req-7f3a9c", "req-7f3a9c"},
      {"abcde", ""},        // too short
      {"-abcdef", ""},      // must start with a letter or digit
      {"task-123456", ""},  // its "sk-" reads as a key prefix
      {"my-token-123", ""},
      {"id with space", ""},
      {"a.b:c_d-e", "a.b:c_d-e"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeDebugID(c.id), c.want) << c.id;
  EXPECT_EQ(SanitizeDebugID(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(SanitizeDebugID(std::string(81, 'a')), "");
}

TEST(LocalPathTest, FindsAndRedactsPaths) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {"读取 C:\\Users\\me\\a.png 失败", "读取 [P]"},
      {"打开 'C:\\a b.png' 失败", "打开 '[P]' 失败"},
      {"see https://example.com/home/x", "see https://example.com/home/x"},
      {"GET /workspace/bootstrap", "GET /workspace/bootstrap"},
      {"/workspace/bootstrap", "[P]"},
      {"open /home/user/file.txt: denied", "open [P]: denied"},
      {"abc/home/user", "abc/home/user"},
      {"share \\\\server\\dir\\f", "share [P]"},
      {"file:///tmp/x.png", "[P]"},
      {"nothing here", "nothing here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactLocalPaths(c.text, "[P]"), c.redacted) << c.text;
    EXPECT_EQ(HasLocalPath(c.text), std::string(c.text) != c.redacted) << c.text;
  }
}

}  // namespace
}  // namespace zolvex::failure
