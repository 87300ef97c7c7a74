#include "providers/protocol/request_url.h"

#include <gtest/gtest.h>

namespace zolvex::protocol {
namespace {

RequestSpec Spec(std::string method, std::string path) {
  RequestSpec s;
  s.method = std::move(method);
  s.path = std::move(path);
  return s;
}

TEST(RequestURLTest, JoinsBaseAndPathOrTakesTheOrigin) {
  EXPECT_EQ(AppendProtocolQuery("https://h/p?b=2", {{"b", {"3"}}, {"a", {"1"}}}).value(),
            "https://h/p?a=1&b=2&b=3");
  EXPECT_EQ(AppendProtocolQuery("not a url %%", {}).value(), "not a url %%");

  RequestSpec spec = Spec("GET", "/v1/files?x=1");
  spec.origin_path = true;
  EXPECT_EQ(ProtocolRequestURL("https://u:p@h.test:8443/api/v3/", spec).value(),
            "https://u:p@h.test:8443/v1/files?x=1");
  spec.path = "files";
  auto relative = ProtocolRequestURL("https://h.test/api", spec);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Text(), "协议根路径请求必须使用绝对路径");
  spec.path = "/f";
  EXPECT_EQ(ProtocolRequestURL("not-a-base", spec).error().Text(),
            "协议根路径请求的 Base URL 无效");

  RequestSpec joined = Spec("GET", "tasks/1");
  joined.query = {{"z", {"1"}}};
  EXPECT_EQ(ProtocolRequestURL("https://h.test", joined).value(), "https://h.test/v1/tasks/1?z=1");
  joined.default_path_prefix = "/api/v3";
  EXPECT_EQ(ProtocolRequestURL("https://h.test", joined).value(),
            "https://h.test/api/v3/tasks/1?z=1");
}

}  // namespace
}  // namespace zolvex::protocol
