/*
 * Builds manifest structs by hand, converts them with ToJson and compares the WriteJson text with
 * literal strings, so a renamed, reordered or newly omitted member breaks an expectation. The same
 * filled parameter and auth values are checked alone first and then inside Metadata and
 * RequestSpec, which shows that nesting leaves their text unchanged.
 */
#include "providers/protocol/types.h"

#include <gtest/gtest.h>

namespace zolvex::protocol {
namespace {

// Templates and module providers read these forms, and manifests written
// back carry the same members: keys in field order, empty optional members
// left out, the required ones written even when empty.
TEST(TypesTest, ParameterAndAuthFormsKeepTheirBytes) {
  EXPECT_EQ(WriteJson(ToJson(Parameter{})), R"({"name":"","type":""})");
  // Positional initialisation ties this line to the declaration order of the fields. The explicit
  // minimum of 0 is expected in the text, while the default Parameter above writes no min: an
  // unset bound and a bound of zero differ.
  Parameter p{"size", "enum", true, "Size", {"1k", "2k"}, 0, 4096, "image.size"};
  EXPECT_EQ(WriteJson(ToJson(p)),
            R"({"name":"size","type":"enum","required":true,"description":"Size",)"
            R"("values":["1k","2k"],"min":0,"max":4096,"mapping":"image.size"})");

  EXPECT_EQ(WriteJson(ToJson(ManifestAuth{})), R"({"type":"","field":""})");
  ManifestAuth a{"hmac", "apiKey", "secret", "X-Key", "Bearer ", "key", "user", "cv", "cn"};
  EXPECT_EQ(WriteJson(ToJson(a)),
            R"({"type":"hmac","field":"apiKey","secretField":"secret","header":"X-Key",)"
            R"("prefix":"Bearer ","query":"key","username":"user","service":"cv",)"
            R"("region":"cn"})");

  // Categories and scopes stay unset here and are expected as null, neither left out nor written
  // as [].
  Metadata m;
  m.id = "p";
  Parameter n;
  n.name = "n";
  n.type = "int";
  m.parameters = {p, n};
  EXPECT_EQ(WriteJson(ToJson(m)),
            R"({"id":"p","version":"","name":"","vendor":"","categories":null,"scopes":null,)"
            R"("parameters":[{"name":"size","type":"enum","required":true,)"
            R"("description":"Size","values":["1k","2k"],"min":0,"max":4096,)"
            R"("mapping":"image.size"},{"name":"n","type":"int"}],"enabled":false,)"
            R"("installable":false})");

  RequestSpec s;
  s.method = "POST";
  s.path = "/v1";
  s.auth = a;
  EXPECT_EQ(WriteJson(ToJson(s)),
            R"({"method":"POST","path":"/v1","contentType":"",)"
            R"("auth":{"type":"hmac","field":"apiKey","secretField":"secret","header":"X-Key",)"
            R"("prefix":"Bearer ","query":"key","username":"user","service":"cv",)"
            R"("region":"cn"}})");
}

}  // namespace
}  // namespace zolvex::protocol
