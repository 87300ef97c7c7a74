/*
 * Checks the validation of a RequestSpec, the errors of UnavailableAdapter and the exact JSON text
 * of the protocol records. The JSON cases compare whole strings, so a change in key order, or in
 * which empty members are written, fails them.
 */
#include "providers/protocol/adapter.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"

namespace zolvex::protocol {
namespace {

// Only empty strings count as missing, so a method of " " passes. With file parts the content type
// must equal "multipart/form-data" exactly: an added boundary or a leading blank is refused.
// Without files any content type will do.
TEST(RequestSpecTest, ValidateChecksCompletenessAndMultipartExactly) {
  struct Case {
    std::string method, path, content_type;
    bool files;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {" ", "/v1/x", "application/json", false, ""},  // no trimming
      {"POST", "", "application/json", false, "protocol request spec is incomplete"},
      {"", "/x", "", false, "protocol request spec is incomplete"},
      {"POST", "/x", "multipart/form-data", true, ""},
      {"POST", "/x", "multipart/form-data; boundary=b", true,
       "protocol file parts require multipart/form-data"},
      {"POST", "/x", " multipart/form-data", true,
       "protocol file parts require multipart/form-data"},
      {"POST", "/x", "text/whatever", false, ""},
  };
  for (const Case& c : cases) {
    RequestSpec spec;
    spec.method = c.method;
    spec.path = c.path;
    spec.content_type = c.content_type;
    if (c.files) {
      RequestFilePart part;
      part.name = "file";
      spec.files.push_back(part);
    }
    auto st = spec.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.content_type;
    } else {
      // ASSERT ends the test on an unexpected success, so error() is not read from a result that
      // holds none.
      ASSERT_FALSE(st) << c.content_type;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(UnavailableAdapterTest, EveryOperationFailsWithTypedReason) {
  // The empty reason and the given one take the two branches of UnavailableError::Text, without
  // and with the ": reason" ending.
  for (std::string reason : {std::string(), std::string("plugin disabled")}) {
    protocol::Metadata info;
    info.id = "vendor-x";
    info.version = "1.0.0";
    info.unavailable_reason = reason;
    UnavailableAdapter adapter(info);
    EXPECT_EQ(adapter.Metadata().unavailable_reason, reason);
    std::string want = reason.empty() ? "protocol vendor-x is unavailable"
                                      : "protocol vendor-x is unavailable: plugin disabled";
    Context ctx = Context::Background();
    std::vector<Error> errors = {
        adapter.BuildCreate(ctx, {}).error(), adapter.ParseCreate(ctx, "{}").error(),
        adapter.BuildPoll(ctx, {}).error(), adapter.ParsePoll(ctx, {}, "{}").error(),
        adapter.BuildCancel(ctx, {}).error()};
    for (const Error& e : errors) {
      EXPECT_EQ(e.Text(), want);
      // As finds the typed record inside the general error, which shows that the id and reason
      // survive as fields and not just as text.
      const UnavailableError* detail = e.As<UnavailableError>();
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->protocol, "vendor-x");
      EXPECT_EQ(detail->reason, reason);
    }
  }
}

TEST(RecordJsonTest, EmptyRecordsKeepTheirAlwaysWrittenKeys) {
  EXPECT_EQ(WriteJson(ToJson(GenerationRequest{})), R"({"model":"","output":{}})");
  EXPECT_EQ(WriteJson(ToJson(CreateResult{})), R"({"status":""})");
  PollResult poll;
  poll.task_id = "t";
  // An empty result that is set is written as {}, whereas the bare CreateResult above writes only
  // its status.
  poll.result = protocol::Result{};
  EXPECT_EQ(WriteJson(ToJson(poll)), R"({"taskId":"t","status":"","result":{}})");
  EXPECT_EQ(WriteJson(ToJson(protocol::Metadata{})),
            R"({"id":"","version":"","name":"","vendor":"","categories":null,"scopes":null,)"
            R"("enabled":false,"installable":false})");
  EXPECT_EQ(WriteJson(ToJson(RequestSpec{})),
            R"({"method":"","path":"","contentType":"","auth":{"type":"","field":""}})");
}

TEST(RecordJsonTest, RequestKeysFollowThePluginContract) {
  GenerationRequest r;
  r.model = "m";
  r.duration = 5;
  MediaReference image;
  image.url = "https://x/a.png";
  image.order = 2;
  image.weight = 0.5;
  r.images.push_back(image);
  r.output.fps = 24;
  // The double 1.0 is expected back as 1 in the text, without a fraction.
  r.provider_options["p"] = json::object{{"k", 1.0}};
  r.extra["draft_task_id"] = "t";
  EXPECT_EQ(WriteJson(ToJson(r)),
            R"({"model":"m","images":[{"url":"https://x/a.png","order":2,"weight":0.5}],)"
            R"("duration":5,"output":{"fps":24},"providerOptions":{"p":{"k":1}},)"
            R"("extra":{"draft_task_id":"t"}})");
}

}  // namespace
}  // namespace zolvex::protocol
