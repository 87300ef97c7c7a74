/*
 * Checks the limits that make up the runtime policy and the exact texts users read when a limit is
 * refused. Each table test starts from the defaults of a fixed environment, changes one thing and
 * compares the outcome, so the machine's own variables cannot sway a result. The stages are tested
 * apart because they fail differently: default building falls back without an error, decoding
 * gives one plain format error, and validation gives an AppError naming the field. Table loops
 * print the case or variable on a mismatch, since a line number alone would not tell the rows
 * apart.
 */
#include "base/platform/runtime_policy.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <climits>
#include <functional>
#include <map>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"

namespace zolvex::platform {
namespace {

// Turns a literal table into the lookup DefaultRuntimePolicy takes, so no test has to set real
// process variables, which would leak into the other tests.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return FixedEnv({vars.begin(), vars.end()});
}

// With nothing set, all four overridable limits take their built-in values. The decode and
// validation tests rely on this for a known starting point.
const EnvLookup kNoEnv = EnvOf({});

// These numbers are the limits a workspace gets when it has neither a stored policy nor overrides,
// so changing a default means changing it here as well.
TEST(DefaultRuntimePolicyTest, WithoutEnvironmentGivesTheBuiltInLimits) {
  RuntimePolicySetting p = DefaultRuntimePolicy(kNoEnv);
  EXPECT_EQ(p.resource.resource_upload_mb, 50);
  EXPECT_EQ(p.resource.generated_file_mb, 64);
  EXPECT_EQ(p.resource.stored_file_gb, 20);
  EXPECT_EQ(p.resource.api_call_log_count, 100000);
  EXPECT_EQ(p.resource.recycle_bin_retention_days, 30);
  EXPECT_EQ(p.task.worker_concurrency, 3);
  EXPECT_EQ(p.task.channel_concurrency, 3);
  EXPECT_EQ(p.task.active_task_limit, 5);
  EXPECT_EQ(p.task.video_timeout_minutes, 60);
  EXPECT_EQ(p.task.storyboard_timeout_minutes, 20);
  EXPECT_EQ(p.request.system_relay_response_mb, 128);
  EXPECT_EQ(p.request.channel_circuit_failure_count, 5);
  EXPECT_EQ(p.request.channel_circuit_open_seconds, 60);
  EXPECT_FALSE(p.resource.unlimited);
  EXPECT_FALSE(p.request.unlimited);
  // The defaults have to pass validation themselves: a workspace without a stored row gets them
  // through the same check, and a default out of range would make each of its policy reads fail.
  EXPECT_TRUE(ValidateRuntimePolicy(p).has_value());
}

// One override and the field it should move. The getter picks the field, so a single loop can
// cover limits from different sections.
struct EnvCase {
  std::string variable;
  std::string value;
  std::function<int(const RuntimePolicySetting&)> field;
  int want;
};

// Covers how text is parsed and what happens to a number outside its range, which differs between
// the concurrency and the circuit variables.
TEST(DefaultRuntimePolicyTest, EnvironmentOverridesFollowTheirRules) {
  auto worker = [](const RuntimePolicySetting& p) { return p.task.worker_concurrency; };
  auto channel = [](const RuntimePolicySetting& p) { return p.task.channel_concurrency; };
  auto failures = [](const RuntimePolicySetting& p) {
    return p.request.channel_circuit_failure_count;
  };
  auto seconds = [](const RuntimePolicySetting& p) {
    return p.request.channel_circuit_open_seconds;
  };
  // A concurrency above its range falls back to the default, so 1000 workers gives 3, while a
  // circuit value above its range is cut to the maximum: 5000 failures gives 999 and 90000 seconds
  // gives 86400. Zero, negative or unreadable values give the default for both kinds. One sign is
  // accepted, so "+7" is 7, but "+-7" is not a number.
  const EnvCase cases[] = {
      {"ZADAVU_WORKER_CONCURRENCY", "1000", worker, 3},
      {"ZADAVU_WORKER_CONCURRENCY", "  12 ", worker, 12},
      {"ZADAVU_WORKER_CONCURRENCY", "-4", worker, 3},
      {"ZADAVU_WORKER_CONCURRENCY", "+7", worker, 7},
      {"ZADAVU_WORKER_CONCURRENCY", "999", worker, 999},
      {"ZADAVU_WORKER_CONCURRENCY", "7x", worker, 3},
      {"ZADAVU_WORKER_CONCURRENCY", "+-7", worker, 3},
      {"ZADAVU_WORKER_CONCURRENCY", "", worker, 3},
      {"ZADAVU_WORKER_CONCURRENCY", "99999999999999999999", worker, 3},
      {"ZADAVU_CHANNEL_CONCURRENCY", "0", channel, 3},
      {"ZADAVU_CHANNEL_CONCURRENCY", "40", channel, 40},
      {"ZADAVU_CHANNEL_CIRCUIT_FAILURES", "5000", failures, 999},
      {"ZADAVU_CHANNEL_CIRCUIT_FAILURES", "0", failures, 5},
      {"ZADAVU_CHANNEL_CIRCUIT_FAILURES", "12", failures, 12},
      {"ZADAVU_CHANNEL_CIRCUIT_SECONDS", "90000", seconds, 86400},
      {"ZADAVU_CHANNEL_CIRCUIT_SECONDS", "x", seconds, 60},
      {"ZADAVU_CHANNEL_CIRCUIT_SECONDS", "-1", seconds, 60},
  };
  for (const EnvCase& c : cases) {
    // Only the variable under test is set, so the other three cannot influence the field.
    RuntimePolicySetting p = DefaultRuntimePolicy(EnvOf({{c.variable, c.value}}));
    EXPECT_EQ(c.field(p), c.want) << c.variable << "=" << c.value;
  }
}

// SelfUseRuntimePolicy takes no lookup, so no override can reach it.
TEST(SelfUseRuntimePolicyTest, IsUnlimitedAndIgnoresTheEnvironment) {
  RuntimePolicySetting p = SelfUseRuntimePolicy();
  EXPECT_TRUE(p.resource.unlimited);
  EXPECT_TRUE(p.request.unlimited);
  EXPECT_EQ(p.resource.resource_upload_mb, 2048);
  // Zero is a real setting here, meaning no automatic clean-up, and not a missing value.
  EXPECT_EQ(p.resource.recycle_bin_retention_days, 0);
  EXPECT_EQ(p.task.worker_concurrency, 999);
  EXPECT_EQ(p.task.active_task_limit, 999);
  EXPECT_EQ(p.request.channel_circuit_open_seconds, 1);
  // Even with the unlimited flags set, the numbers stay inside the validated ranges: 2048 MB and
  // 999 are upper ends, 1 second and 0 days lower ends.
  EXPECT_TRUE(ValidateRuntimePolicy(p).has_value());
}

// A document and what should come of it. Failing rows leave check empty, and calling an empty
// std::function throws, so the loop may call it only when ok is true.
struct DecodeCase {
  std::string name;
  std::string document;
  bool ok;
  std::function<bool(const RuntimePolicySetting&)> check;
};

TEST(DecodeRuntimePolicyTest, LaysTheDocumentOverTheDefaults) {
  const RuntimePolicySetting defaults = DefaultRuntimePolicy(kNoEnv);
  auto is_defaults = [&](const RuntimePolicySetting& p) { return p == defaults; };
  // Whether a number is whole depends on how it is written: 5.0 and 1e3 are refused just like 5.5.
  // Keys match in any letter case, and a repeated key takes its last value, so 2 followed by 9
  // gives 9. An empty text is an error, whereas an empty object or a null document gives the
  // defaults.
  const DecodeCase cases[] = {
      {"empty object", "{}", true, is_defaults},
      {"null document", "null", true, is_defaults},
      {"null section and null value", R"({"task":null,"resource":{"assetCount":null}})", true,
       is_defaults},
      {"one value", R"({"task":{"workerConcurrency":12}})", true,
       [&](const RuntimePolicySetting& p) {
         // Comparing the whole policy also shows that the other fields kept their defaults, which
         // a check of the one field would miss.
         RuntimePolicySetting want = defaults;
         want.task.worker_concurrency = 12;
         return p == want;
       }},
      {"unknown keys", R"({"task":{"shards":4},"other":{"x":1}})", true, is_defaults},
      {"stored unlimited is ignored", R"({"resource":{"unlimited":true},"unlimited":true})", true,
       [](const RuntimePolicySetting& p) { return !p.resource.unlimited; }},
      {"keys in another case", R"({"Task":{"WORKERCONCURRENCY":7}})", true,
       [](const RuntimePolicySetting& p) { return p.task.worker_concurrency == 7; }},
      {"later key wins", R"({"task":{"activeTaskLimit":2,"activeTaskLimit":9}})", true,
       [](const RuntimePolicySetting& p) { return p.task.active_task_limit == 9; }},
      {"empty text", "", false, nullptr},
      {"blank text", " \n\t", false, nullptr},
      {"malformed", R"({"task":)", false, nullptr},
      {"string for a number", R"({"task":{"workerConcurrency":"5"}})", false, nullptr},
      {"fraction", R"({"task":{"workerConcurrency":5.5}})", false, nullptr},
      {"whole number written as a fraction", R"({"task":{"workerConcurrency":5.0}})", false,
       nullptr},
      {"exponent", R"({"resource":{"assetCount":1e3}})", false, nullptr},
      {"boolean", R"({"request":{"taskCreatePerMinute":true}})", false, nullptr},
      {"section not an object", R"({"task":5})", false, nullptr},
      {"array document", "[1]", false, nullptr},
  };
  for (const DecodeCase& c : cases) {
    Result<RuntimePolicySetting> p = DecodeRuntimePolicy(c.document, defaults);
    // ASSERT leaves the test at once, so neither the value nor the error below is read from a
    // result that does not hold it.
    ASSERT_EQ(p.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_TRUE(c.check(*p)) << c.name;
    } else {
      EXPECT_EQ(p.error().Text(), "资源与请求策略配置格式无效") << c.name;
    }
  }
}

// 5000000000 is a whole number that fits 64 bits but not the int field, so decoding has to succeed
// and still leave a value outside 1-999.
TEST(DecodeRuntimePolicyTest, OutOfRangeIntegersFailValidationNotDecoding) {
  // Values too large for the field still reach validation, so the user
  // reads which field is wrong.
  Result<RuntimePolicySetting> p = DecodeRuntimePolicy(
      R"({"task":{"workerConcurrency":5000000000}})", DefaultRuntimePolicy(kNoEnv));
  ASSERT_TRUE(p.has_value());
  Status v = ValidateRuntimePolicy(*p);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "Worker 并发数必须是 1-999 的整数");
}

// One edit to a valid policy and the message it should cause.
struct ValidationCase {
  std::string name;
  std::function<void(RuntimePolicySetting&)> change;
  std::string message;  // empty: valid
};

TEST(ValidateRuntimePolicyTest, ReportsTheFirstBrokenRule) {
  // Where a range has a tricky end, both sides of it are tried: 365 days passes and 366 fails,
  // 86400 seconds passes and 86401 fails.
  const ValidationCase cases[] = {
      {"upload too large", [](auto& p) { p.resource.resource_upload_mb = 2049; },
       "普通资源单文件必须是 1-2048 MB 的整数"},
      {"generated file zero", [](auto& p) { p.resource.generated_file_mb = 0; },
       "单个生成资源必须是 1-2048 MB 的整数"},
      {"daily upload", [](auto& p) { p.resource.daily_upload_mb = 1000000; },
       "每日上传量必须是 1-999999 MB 的整数"},
      {"task data", [](auto& p) { p.resource.task_data_gb = 1000; },
       "账号文件与任务数据容量必须是 1-999 GB 的整数"},
      {"structured data", [](auto& p) { p.resource.structured_data_mb = 0; },
       "结构化数据容量必须是 1-999999 MB 的整数"},
      {"single file above total",
       [](auto& p) {
         // 1 GB is 1024 MB, so an upload limit of 2048 MB is within its own range yet larger than
         // the total, and only the cross-field rule can fail.
         p.resource.stored_file_gb = 1;
         p.resource.resource_upload_mb = 2048;
       },
       "单文件上限不能大于账号文件总容量"},
      {"single file equal to total",
       [](auto& p) {
         // 2 GB is exactly 2048 MB, and a single file may be as large as the whole total.
         p.resource.stored_file_gb = 2;
         p.resource.resource_upload_mb = 2048;
         p.resource.generated_file_mb = 2048;
       },
       ""},
      {"generated above total",
       [](auto& p) {
         // 1025 MB is one above the 1024 MB total. The default upload limit of 50 MB still fits,
         // so this shows that generated files are checked too.
         p.resource.stored_file_gb = 1;
         p.resource.generated_file_mb = 1025;
       },
       "单文件上限不能大于账号文件总容量"},
      {"asset count", [](auto& p) { p.resource.asset_count = 0; },
       "素材数量必须是 1-999999999 的整数"},
      {"call log count", [](auto& p) { p.resource.api_call_log_count = 1000000000; },
       "请求日志数量必须是 1-999999999 的整数"},
      {"retention 0", [](auto& p) { p.resource.recycle_bin_retention_days = 0; }, ""},
      {"retention 365", [](auto& p) { p.resource.recycle_bin_retention_days = 365; }, ""},
      {"retention 366", [](auto& p) { p.resource.recycle_bin_retention_days = 366; },
       "回收站保留天数必须是 0-365 的整数 (0 表示不自动清理)"},
      {"retention -1", [](auto& p) { p.resource.recycle_bin_retention_days = -1; },
       "回收站保留天数必须是 0-365 的整数 (0 表示不自动清理)"},
      {"worker 1000", [](auto& p) { p.task.worker_concurrency = 1000; },
       "Worker 并发数必须是 1-999 的整数"},
      {"active tasks", [](auto& p) { p.task.active_task_limit = 0; },
       "活动任务上限必须是 1-999 的整数"},
      {"video timeout", [](auto& p) { p.task.video_timeout_minutes = 10000; },
       "视频任务超时必须是 1-9999 分钟的整数"},
      {"custom relay rate", [](auto& p) { p.request.custom_relay_per_minute = 0; },
       "自定义渠道频控必须是 1-999999 的整数"},
      {"custom relay concurrency", [](auto& p) { p.request.custom_relay_concurrency = 1000; },
       "自定义渠道并发必须是 1-999 的整数"},
      {"system response size", [](auto& p) { p.request.system_relay_response_mb = 0; },
       "系统渠道响应体必须是 1-999 MB 的整数"},
      {"custom relay timeout", [](auto& p) { p.request.custom_relay_timeout_minutes = 0; },
       "自定义渠道超时必须是 1-9999 分钟的整数"},
      {"circuit failures", [](auto& p) { p.request.channel_circuit_failure_count = 1000; },
       "渠道熔断失败次数必须是 1-999 的整数"},
      {"circuit 86400", [](auto& p) { p.request.channel_circuit_open_seconds = 86400; }, ""},
      {"circuit 86401", [](auto& p) { p.request.channel_circuit_open_seconds = 86401; },
       "渠道熔断时长必须是 1-86400 秒的整数"},
      {"earlier rule wins",
       [](auto& p) {
         // Both fields are broken, and the answer follows the validator's order, task section
         // before request section, not the order of these assignments.
         p.request.channel_circuit_open_seconds = 0;
         p.task.worker_concurrency = 0;
       },
       "Worker 并发数必须是 1-999 的整数"},
  };
  for (const ValidationCase& c : cases) {
    // Each case edits a fresh copy, so broken fields do not pile up from row to row.
    RuntimePolicySetting p = DefaultRuntimePolicy(kNoEnv);
    c.change(p);
    Status s = ValidateRuntimePolicy(p);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a success.
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.name;
    // The error has to carry an AppError, not just the right text, since its status, code and
    // reason are checked as well.
    const AppError* app = FindAppError(s.error());
    ASSERT_NE(app, nullptr) << c.name;
    EXPECT_EQ(app->status, 400) << c.name;
    EXPECT_EQ(app->code, 400) << c.name;
    EXPECT_EQ(app->reason, "invalid_argument") << c.name;
    EXPECT_EQ(app->message, c.message) << c.name;
  }
}

TEST(PublicRuntimeLimitsTest, WritesTheThreeShownLimits) {
  PublicRuntimeLimits limits{
      .active_task_limit = 999, .resource_upload_mb = 2048, .recycle_bin_retention_days = 0};
  // The canonical writer puts keys in alphabetical order, so the expected text differs from the
  // order of the struct's fields.
  EXPECT_EQ(WriteCanonicalJson(boost::json::value_from(limits)),
            R"({"activeTaskLimit":999,"recycleBinRetentionDays":0,"resourceUploadMB":2048})");
}

}  // namespace
}  // namespace zolvex::platform
