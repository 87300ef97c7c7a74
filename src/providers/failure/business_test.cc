/*
 * Runs reply bodies through ResponseBusinessFailure and compares flag, code and message, then
 * checks length limits and number handling on values built in code.
 */
#include "providers/failure/business.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zolvex::failure {
namespace {

TEST(BusinessFailureTest, Table) {
  struct Case {
    const char* body;
    bool failed;
    const char* code;
    const char* message;
  };
  // Beyond success and failure, the rows fix the order of sources: "error" beats "data", and
  // "data" beats the top level. A code of true fails yet yields an empty code, since a boolean has
  // no code text.
  const Case cases[] = {
      {R"({"code":0,"data":{}})", false, "", ""},
      {R"({"code":"OK"})", false, "", ""},
      {R"({"code":200})", false, "", ""},
      {R"({"code":1})", true, "1", ""},
      {R"({"code":"error","msg":"bad"})", true, "error", "bad"},
      {R"({"result":1})", false, "", ""},
      {R"({"success":false})", true, "", ""},
      {R"({"success":true,"code":500,"msg":"busy"})", true, "500", "busy"},
      {R"({"error":"quota exceeded","code":429})", true, "429", "quota exceeded"},
      {R"({"error":"   ","code":0})", false, "", ""},
      {R"({"error":{"code":"x"},"data":{"code":"y"},"code":"z"})", true, "x", ""},
      {R"({"success":false,"data":{"code":"y","message":"m"},"code":"z"})", true, "y", "m"},
      {R"({"code":1e6})", true, "1e+06", ""},
      {R"({"code":true})", true, "", ""},
      {"not json", false, "", ""},
      {"", false, "", ""},
      {"[1]", false, "", ""},
  };
  for (const Case& c : cases) {
    BusinessFailure got = ResponseBusinessFailure(c.body);
    EXPECT_EQ(got.failed, c.failed) << c.body;
    EXPECT_EQ(got.code, c.code) << c.body;
    EXPECT_EQ(got.message, c.message) << c.body;
  }
}

// Both strings are longer than their limits, 100 against 80 and 600 against 500, so the results
// must be cut to exactly those lengths.
TEST(BusinessFailureTest, Limits) {
  boost::json::object o;
  o["code"] = std::string(100, 'c');
  o["message"] = std::string(600, 'm');
  BusinessFailure f = PayloadBusinessFailure(o);
  EXPECT_TRUE(f.failed);
  EXPECT_EQ(f.code, std::string(80, 'c'));
  EXPECT_EQ(f.message, std::string(500, 'm'));
  // A null pointer stands for a payload without "code", which is no failure.
  EXPECT_FALSE(BusinessCodeFailed(nullptr));
  boost::json::value zero = 0;
  EXPECT_EQ(NormalizedUpstreamErrorCode(&zero), "");
  // A whole number held as a double must print without a fraction.
  boost::json::value whole = 1001.0;
  EXPECT_EQ(NormalizedUpstreamErrorCode(&whole), "1001");
}

}  // namespace
}  // namespace zolvex::failure
