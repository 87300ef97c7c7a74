/*
 * Runs a Router in memory through CallInProcess and checks which registered pattern answers a
 * method and target. The handlers echo their name, the matched route and its parameters, so one
 * string comparison shows both the route chosen and the values captured. Middleware is followed
 * through a shared trace, and LaterGroupRouterTest gives several tests one route table mixing real
 * routes with AnyBelow fallbacks. The last tests leave the router out and exercise body limits and
 * query decoding on a bare Request.
 */
#include "system/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/http/in_process.h"

namespace zolvex::http {
namespace {

// The answer spells out the match: "task" on /api/tasks/t1 writes "task /api/tasks/:id id=t1".
// Parameters follow in the order r.params yields them, which expectations with both id and
// filepath depend on.
HandlerFunc Answer(std::string name) {
  return [name](Request& r, ResponseWriter& w) {
    std::string text = name + " " + r.route;
    for (const auto& [k, v] : r.params) text += " " + k + "=" + v;
    w.Write(text);
  };
}

// Records its entry before calling next, so the trace lists middleware from the outermost inward,
// each with the route known at that moment. It keeps the pointer, so the trace must outlive the
// requests.
Middleware Mark(std::vector<std::string>* trace, std::string name) {
  return [trace, name](Request& r, ResponseWriter& w, const HandlerFunc& next) {
    trace->push_back(name + ":" + r.route);
    next(r, w);
  };
}

// Flattens the response to "status body". A handler that sets no status shows up as 200, and an
// error carries its JSON body after the code, which is why callers often compare a prefix.
std::string Get(const Router& router, std::string method, std::string target) {
  InProcessRequest in;
  in.method = method;
  in.target = target;
  auto res = CallInProcess(router, in);
  return std::to_string(res.status) + " " + res.body;
}

// The parameter route is registered ahead of the fixed one, so registration order cannot explain
// the result. For /tasks/active/logs the fixed "active" has no "logs" below it, and the match
// falls back to :id=active. An escaped "1" (%31) is decoded into the parameter, while an escaped
// slash matches nothing.
TEST(RouterTest, FixedSegmentsWinOverParameters) {
  Router router;
  auto& api = router.NewGroup("/api");
  api.Get("/tasks/:id", Answer("task"));
  api.Get("/tasks/active", Answer("active"));
  api.Get("/tasks/:id/logs", Answer("logs"));
  api.Get("/tasks/active/x", Answer("active-x"));
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/api/tasks/active", "200 active /api/tasks/active"},
      {"/api/tasks/t1", "200 task /api/tasks/:id id=t1"},
      {"/api/tasks/active/logs", "200 logs /api/tasks/:id/logs id=active"},
      {"/api/tasks/active/x", "200 active-x /api/tasks/active/x"},
      {"/api/tasks/a%2Fb", "404"},
      {"/api/tasks/t%31", "200 task /api/tasks/:id id=t1"},
      {"/api/tasks/", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string got = Get(router, "GET", c.target);
    // Compares no more than the length of want, so "404" stands for any body behind that status.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

// Ranking goes segment by segment and may have to back up: plugins/partners/files/a first fits
// "partners" with id=files, fails there because "a" is not "icon", and ends at :id=partners with
// the rest "a". The method counts too: DELETE on plugins/status passes over the fixed GET route
// and lands on :id.
TEST(RouterTest, StaticSegmentsBeforeParametersBeforeTheRest) {
  Router router;
  auto& api = router.NewGroup("/api");
  api.Get("/plugins", Answer("list"));
  api.Get("/plugins/status", Answer("status"));
  api.Get("/plugins/:id/files/*filepath", Answer("file"));
  api.Get("/plugins/partners/:id/icon", Answer("icon"));
  api.Delete("/plugins/:id", Answer("delete"));
  api.Get("/skills/added", Answer("added"));
  api.Get("/skills/market/search", Answer("market"));
  api.Get("/skills/:id", Answer("skill"));
  api.Get("/skills/:id/file/raw", Answer("raw"));
  api.Get("/static/*path", Answer("static"));
  // Registered after the catch-all on the same prefix and still preferred for /static/index; one
  // segment more and *path takes it as "index/more".
  api.Get("/static/index", Answer("index"));
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/api/plugins/status", "200 status /api/plugins/status"},
      {"DELETE", "/api/plugins/status", "200 delete /api/plugins/:id id=status"},
      {"GET", "/api/plugins/p1/files/app.js",
       "200 file /api/plugins/:id/files/*filepath id=p1 filepath=app.js"},
      {"GET", "/api/plugins/p1/files/@rev-ab/dist/app.js",
       "200 file /api/plugins/:id/files/*filepath id=p1 filepath=@rev-ab/dist/app.js"},
      {"GET", "/api/plugins/p1/files/a/../b.js",
       "200 file /api/plugins/:id/files/*filepath id=p1 filepath=a/../b.js"},
      // The rest holds one segment or more; an empty one is still one.
      {"GET", "/api/plugins/p1/files/",
       "200 file /api/plugins/:id/files/*filepath id=p1 filepath="},
      {"GET", "/api/plugins/p1/files", "404"},
      {"GET", "/api/plugins/partners/x/icon", "200 icon /api/plugins/partners/:id/icon id=x"},
      {"GET", "/api/plugins/partners/files/a", "200 file /api/plugins/:id/files/*filepath"},
      {"GET", "/api/skills/added", "200 added /api/skills/added"},
      {"GET", "/api/skills/market/search", "200 market /api/skills/market/search"},
      {"GET", "/api/skills/market", "200 skill /api/skills/:id id=market"},
      {"GET", "/api/skills/s1/file/raw", "200 raw /api/skills/:id/file/raw id=s1"},
      {"GET", "/api/static/index", "200 index /api/static/index"},
      {"GET", "/api/static/index/more", "200 static /api/static/*path path=index/more"},
      {"GET", "/api/static/a%2Fb", "404"},
      {"POST", "/api/plugins/p1/files/app.js", "405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string got = Get(router, c.method, c.target);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

// A route runs the group middleware that was in place when it was registered. Router-level
// middleware runs ahead of matching, so it sees "<unmatched>" even for requests that do find a
// route.
TEST(RouterTest, GroupMiddlewareAppliesToLaterRoutesInOrder) {
  Router router;
  std::vector<std::string> trace;
  router.Use(Mark(&trace, "global"));
  auto& api = router.NewGroup("/api");
  // No group middleware exists yet, so the a and b added further down must not show in this
  // route's trace.
  api.Get("/early", Answer("early"));
  api.Use(Mark(&trace, "a"));
  // An empty prefix adds nothing to the path: /sub is served as /api/sub. The subgroup runs its
  // parent's "a" before its own middleware, but not "b", which joins the parent after /sub is
  // registered.
  auto& sub = api.SubGroup("");
  sub.Use(Mark(&trace, "sub"));
  sub.Get("/sub", Answer("sub"));
  api.Use(Mark(&trace, "b"));
  api.Get("/late", Answer("late"));

  Get(router, "GET", "/api/early");
  EXPECT_EQ(trace, (std::vector<std::string>{"global:<unmatched>"}));
  // Entries pile up across requests, so the trace is emptied before the next one.
  trace.clear();
  Get(router, "GET", "/api/sub");
  EXPECT_EQ(trace, (std::vector<std::string>{"global:<unmatched>", "a:/api/sub", "sub:/api/sub"}));
  trace.clear();
  Get(router, "GET", "/api/late");
  EXPECT_EQ(trace, (std::vector<std::string>{"global:<unmatched>", "a:/api/late", "b:/api/late"}));
  trace.clear();
  // A request without a route still passes the router-level middleware, and no group's.
  EXPECT_EQ(Get(router, "GET", "/nope").substr(0, 3), "404");
  EXPECT_EQ(trace, (std::vector<std::string>{"global:<unmatched>"}));
}

TEST(RouterTest, MiddlewareStopsTheChain) {
  Router router;
  auto& api = router.NewGroup("/api");
  // Does not call next, so neither the handler's text nor its status can reach the response.
  api.Use([](Request&, ResponseWriter& w, const HandlerFunc&) {
    w.WriteHeader(403);
    w.Write("no");
  });
  api.Get("/x", Answer("x"));
  EXPECT_EQ(Get(router, "GET", "/api/x"), "403 no");
}

TEST(RouterTest, AnyMethodAndRouteList) {
  Router router;
  auto& api = router.NewGroup("/api");
  api.Any("/ai/custom", Answer("relay"));
  // Shares its path with the Any route above and takes POST from it, while PUT still reaches
  // "relay".
  api.Post("/ai/custom", Answer("post"));
  api.Get("/features", Answer("features"));
  EXPECT_EQ(Get(router, "PUT", "/api/ai/custom"), "200 relay /api/ai/custom");
  EXPECT_EQ(Get(router, "POST", "/api/ai/custom"), "200 post /api/ai/custom");
  EXPECT_EQ(Get(router, "POST", "/api/features").substr(0, 3), "405");
  // Post and Get add one entry each, so Any accounts for the other nine: 9 + 1 + 1 = 11. ASSERT
  // stops the test before the list is indexed with an unexpected size.
  ASSERT_EQ(router.Routes().size(), 11u);
  EXPECT_EQ(router.Routes()[0].method, "GET");
  EXPECT_EQ(router.Routes().back().path, "/api/features");
}

TEST(RouterTest, AnyBelowRanksLast) {
  Router router;
  auto& api = router.NewGroup("/api");
  api.AnyBelow("/tasks", Answer("below"));
  api.Get("/tasks/:id/logs", Answer("logs"));
  EXPECT_EQ(Get(router, "DELETE", "/api/tasks"), "200 below /api/tasks/*");
  EXPECT_EQ(Get(router, "POST", "/api/tasks/a/b/c"), "200 below /api/tasks/*");
  EXPECT_EQ(Get(router, "GET", "/api/tasks/a/logs"), "200 logs /api/tasks/:id/logs id=a");
  EXPECT_EQ(Get(router, "GET", "/api/tasksx").substr(0, 3), "404");
  // AnyBelow does not appear in the list; the one entry is the logs route.
  EXPECT_TRUE(router.Routes().size() == 1u);
}

// The shape of the API: a group whose services are not built answers
// everything below it through AnyBelow, also where some of its routes are.
class LaterGroupRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& api = router_.NewGroup("/api");
    api.Get("/features", Answer("features"));
    api.Get("/resources/storage-usage", Answer("usage"));
    api.Handle("PATCH", "/resources/storage-usage", Answer("usage-patch"));
    api.Get("/resources/:id", Answer("resource"));
    api.Delete("/resources/:id", Answer("resource-delete"));
    api.Get("/resources/:id/file", Answer("file"));
    api.Get("/jobs/active", Answer("active"));
    api.Delete("/jobs/:id", Answer("job-delete"));
    // /tasks has no route of its own, whereas /resources and /jobs have some, so both a pure
    // fallback and a mixed one are covered.
    for (const char* later : {"/resources", "/tasks", "/jobs"}) {
      api.AnyBelow(later, [](Request& r, ResponseWriter& w) {
        WriteFailure(r, w, 503, 503, "unavailable", "not built");
      });
    }
  }
  // Keeps the whole response, since these tests look at the Allow header and the exact body too.
  InProcessResponse Call(std::string method, std::string target) const {
    InProcessRequest in;
    in.method = std::move(method);
    in.target = std::move(target);
    return CallInProcess(router_, std::move(in));
  }
  Router router_;
};

// A path that some route serves is answered 405 under a method it lacks, even where the AnyBelow
// fallback would otherwise say 503. HEAD is refused as well: a GET route does not take it over.
TEST_F(LaterGroupRouterTest, UnregisteredMethodOnAKnownPathIsRefusedWithAllow) {
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"PUT", "/api/resources/r1", "DELETE, GET"},
      // The parameter route serves the fixed path's other methods too.
      {"POST", "/api/resources/storage-usage", "DELETE, GET, PATCH"},
      {"POST", "/api/features", "GET"},
      {"HEAD", "/api/resources/r1/file", "GET"},
      // Both the fixed and the parameter route serve the path.
      {"PUT", "/api/jobs/active", "DELETE, GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    InProcessResponse res = Call(c.method, c.target);
    EXPECT_EQ(res.status, 405);
    // The methods are the union over every matching route, sorted and without repeats:
    // storage-usage has GET and PATCH, :id has GET and DELETE, which gives "DELETE, GET, PATCH".
    EXPECT_EQ(res.headers.Get("Allow"), c.allow);
    EXPECT_EQ(
        res.body,
        R"({"code":405,"data":null,"msg":"该接口不支持这种请求方法","reason":"invalid_argument"})");
  }
}

// The refusal also holds below /resources and /tasks, where the fallback would otherwise answer
// 503, and for both %2F and %2f.
TEST_F(LaterGroupRouterTest, EncodedSlashInASegmentMatchesNoRoute) {
  for (const char* target : {"/api/resources/a%2Fb", "/api/resources/a%2ffile",
                             "/api/resources/x/a%2Fb", "/api/tasks/a%2Fb", "/api/features%2F"}) {
    SCOPED_TRACE(target);
    InProcessResponse res = Call("GET", target);
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(res.body,
              R"({"code":404,"data":null,"msg":"请求的内容不存在","reason":"not_found"})");
  }
  // An escaped percent sign is not a slash.
  EXPECT_EQ(Call("GET", "/api/resources/a%252Fb").body, "resource /api/resources/:id id=a%2Fb");
}

// A trailing slash leaves an empty last segment, so /api/tasks/ is 404 although /api/tasks itself
// gets the fallback's 503.
TEST_F(LaterGroupRouterTest, EmptyOrDotSegmentBelowAGroupNotBuiltIsNotFound) {
  for (const char* target :
       {"/api/resources//etc/passwd", "/api/resources/....//....//x", "/api/resources/../x",
        "/api/resources/./r1/file/extra", "/api/tasks/", "/api/tasks/a//b", "/api/tasks/.."}) {
    SCOPED_TRACE(target);
    InProcessResponse res = Call("GET", target);
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(res.body,
              R"({"code":404,"data":null,"msg":"请求的内容不存在","reason":"not_found"})");
  }
  // A segment with dots and more is an ordinary name.
  EXPECT_EQ(Call("GET", "/api/resources/..r1").body, "resource /api/resources/:id id=..r1");
  // The dot inside "a.b" is harmless to matching; no playback route exists, so the fallback
  // answers.
  EXPECT_EQ(Call("POST", "/api/resources/a.b/playback").status, 503);
}

// The fallback takes what no route's path fits: file/extra is one segment longer than :id/file.
// DELETE on jobs/active still reaches :id, because the fixed route has GET alone.
TEST_F(LaterGroupRouterTest, RoutesNotBuiltKeepAnsweringUnavailable) {
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/api/resources/r1", "200 resource /api/resources/:id id=r1"},
      {"DELETE", "/api/jobs/active", "200 job-delete /api/jobs/:id id=active"},
      {"GET", "/api/jobs/active", "200 active /api/jobs/active"},
      {"POST", "/api/resources/r1/playback", "503"},
      {"GET", "/api/resources/r1/file/extra", "503"},
      {"POST", "/api/resources", "503"},
      {"DELETE", "/api/tasks", "503"},
      {"POST", "/api/tasks/a/b/c", "503"},
      {"GET", "/api/unknown", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    InProcessResponse res = Call(c.method, c.target);
    std::string got = std::to_string(res.status) + " " + res.body;
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    // Allow belongs to the 405 answers, so neither a success, a 503 nor a 404 may carry it.
    EXPECT_EQ(res.headers.Get("Allow"), "");
  }
}

TEST(RouterTest, NotFoundIsTheEnvelope) {
  Router router;
  InProcessRequest in;
  in.target = "/missing";
  auto res = CallInProcess(router, in);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"code":404,"data":null,"msg":"请求的内容不存在","reason":"not_found"})");
  // "%zz" is not a valid escape, so the target itself is refused with 400 instead of being
  // reported as not found.
  in.target = "/bad%zz";
  auto bad = CallInProcess(router, in);
  EXPECT_EQ(bad.status, 400);
}

// The limit is inclusive: 100 bytes fail against 99, while 3 bytes pass against 3. An oversized
// body is an error and not a shortened result.
TEST(RequestTest, BodyReadStopsAtItsLimit) {
  Request r;
  StringBodyReader body(std::string(100, 'x'));
  r.body = &body;
  auto over = r.ReadBody(99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "http: request body too large");
  Request announced;
  // No body reader is attached here; the announced length of 5 against a limit of 4 is enough to
  // fail.
  announced.content_length = 5;
  EXPECT_FALSE(announced.ReadBody(4));
  Request exact;
  StringBodyReader body2("abc");
  exact.body = &body2;
  EXPECT_EQ(*exact.ReadBody(3), "abc");
}

// The first of two equal names wins in Query, while QueryParams keeps both, hence 4 entries. A
// name without "=" reads as an empty string, which differs from the nullopt of an absent one.
TEST(RequestTest, QueryValuesDecode) {
  Request r;
  ASSERT_TRUE(SetRequestTarget(r, "/p?a=1&b=x%20y&a=2&flag"));
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.Query("b"), "x y");
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("none"), std::nullopt);
  EXPECT_EQ(r.QueryParams()->size(), 4u);
}

}  // namespace
}  // namespace zolvex::http
