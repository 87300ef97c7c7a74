// `zolvex business` against a fake workspace: its catalogue, the path,
// query and body it builds, the operation id rules and uploads.
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "cli/cli/cli_test_fixture.h"
#include "system/localipc/localipc.h"

namespace zolvex::cli {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

// Runs the `business` command against a fake workspace and checks exit codes, output and the
// requests that arrived. SetUp serves kCatalog and answers other paths with a fixed success, so
// most checks rest on what the command sent. Sent leaves out the catalogue fetches, and a refusal
// before sending is proved by its size not growing. The last test replaces the fake with a handler
// on a local socket. JsonWithStatus sets the content type that makes CallBusiness read a reply as
// an envelope.
FakeResponse JsonWithStatus(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

// The discover test expects seven entries and reads the cost at index 2, so adding or moving
// entries affects it. business_post_resources must stay the id that the upload command's default
// target maps to.
constexpr char kCatalog[] = R"({"tools":[
  {"id":"business_get_assets_id","summary":"GET /assets/:id","method":"GET","path":"/assets/:id","readOnly":true,"params":{"type":"object"}},
  {"id":"business_get_x_id_idx","summary":"GET /x/:id/:idx","method":"GET","path":"/x/:id/:idx","readOnly":true,"params":{"type":"object"}},
  {"id":"business_post_tasks","summary":"POST /tasks","method":"POST","path":"/tasks","readOnly":false,"submitsGeneration":true,"cost":"selected-channel","params":{"type":"object"}},
  {"id":"business_post_asset_folders","summary":"POST /asset-folders","method":"POST","path":"/asset-folders","readOnly":false,"params":{"type":"object"}},
  {"id":"business_post_resources","summary":"POST /resources","method":"POST","path":"/resources","readOnly":false,"params":{"type":"object"}},
  {"id":"business_put_resources_uploads_id_chunks_index","summary":"PUT chunk","method":"PUT","path":"/resources/uploads/:id/chunks/:index","readOnly":false,"params":{"type":"object"}},
  {"id":"business_get_poster","summary":"GET /poster","method":"GET","path":"/poster","readOnly":true,"params":{"type":"object"}}
]})";

class BusinessTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    UseFake();
    // The path test looks for these two values again in the X-Zolvex-Client and Authorization
    // headers.
    env_["ZOLVEX_CLIENT_ID"] = "c1";
    env_["ZOLVEX_CLIENT_TOKEN"] = "t1";
    // The catalogue travels inside an envelope: BusinessTools finds "tools" at the top level only
    // once "data" has been unwrapped.
    fake_.Handle("/api/business/tools", [](const FakeRequest&) {
      return JsonWithStatus(200,
                            std::string(R"({"code":0,"data":)") + kCatalog + R"(,"msg":"ok"})");
    });
    fake_.SetDefault([](const FakeRequest& r) {
      if (r.path == "/api/poster") {
        FakeResponse image;
        // Six bytes encode to exactly eight base64 characters, iVBORw0K, so the expected output
        // has no "=" at its end.
        image.body = std::string("\x89PNG\r\n", 6);
        image.headers.emplace_back("Content-Type", "image/png");
        return image;
      }
      return JsonWithStatus(200, R"({"code":0,"data":{"seen":true},"msg":"ok"})");
    });
  }
  // The requests after the catalogue's.
  std::vector<FakeRequest> Sent() {
    // Rebuilt from everything received since the test began, so tests compare its size with an
    // earlier one or look at the last element.
    std::vector<FakeRequest> out;
    for (auto& r : fake_.Requests()) {
      if (r.path != "/api/business/tools") out.push_back(r);
    }
    return out;
  }
};

// Checks BuildPath and the query from outside: accepted values by the exact target that arrives,
// refused ones by the message and by nothing being sent.
TEST_F(BusinessTest, PathParametersAreRebuiltSegmentBySegment) {
  struct Case {
    std::string tool;
    std::string params;
    std::string target;  // "" when the call must fail before sending
    std::string error;
  };
  // In the fourth case "é" is two bytes in UTF-8 and becomes %C3%A9 while the colon stays, and "a"
  // comes before "z" because the query is held in a sorted map. The case with {} shows that a
  // parameter left out is refused like a bad one.
  const std::vector<Case> cases = {
      {"business_get_assets_id", R"({"path":{"id":"a b"}})", "/api/assets/a%20b", ""},
      {"business_get_x_id_idx", R"({"path":{"id":"1","idx":"2"}})", "/api/x/1/2", ""},
      // A value naming another parameter is sent as it is, not substituted.
      {"business_get_x_id_idx", R"({"path":{"id":":idx","idx":"2"}})", "/api/x/:idx/2", ""},
      {"business_get_assets_id", R"({"path":{"id":"é:1"},"query":{"z":"1","a":"x y&"}})",
       "/api/assets/%C3%A9:1?a=x+y%26&z=1", ""},
      {"business_get_assets_id", R"({"path":{"id":"../x"}})", "", "invalid path parameter id"},
      {"business_get_assets_id", R"({"path":{"id":".."}})", "", "invalid path parameter id"},
      {"business_get_assets_id", R"({"path":{"id":"."}})", "", "invalid path parameter id"},
      {"business_get_assets_id", R"({})", "", "invalid path parameter id"},
      {"business_get_x_id_idx", R"({"path":{"id":"1","idx":"a\\b"}})", "",
       "invalid path parameter idx"},
      {"business_get_x_id_idx", R"({"path":{"id":"1","idx":"50%"}})", "",
       "invalid path parameter idx"},
      {"business_get_x_id_idx", R"({"path":{"id":"1","idx":"a?b"}})", "",
       "invalid path parameter idx"},
      {"business_get_x_id_idx", R"({"path":{"id":"1","idx":"a#b"}})", "",
       "invalid path parameter idx"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, since accepted cases add a request and refused ones must not.
    size_t before = Sent().size();
    auto r = Run({"business", "call", "--tool", c.tool, "--params", c.params});
    auto sent = Sent();
    if (c.target.empty()) {
      EXPECT_EQ(r.code, 1) << c.params;
      EXPECT_EQ(r.err, "zolvex: " + c.error + "\n") << c.params;
      EXPECT_EQ(sent.size(), before) << c.params;
      continue;
    }
    EXPECT_EQ(r.code, 0) << c.params << r.err;
    EXPECT_EQ(r.out, "{\"seen\":true}\n");
    ASSERT_EQ(sent.size(), before + 1) << c.params;
    EXPECT_EQ(sent.back().target, c.target);
    EXPECT_EQ(sent.back().method, "GET");
    // Read calls carry the credentials but no idempotency key.
    EXPECT_EQ(sent.back().Header("X-Zolvex-Client"), "c1");
    EXPECT_EQ(sent.back().Header("Authorization"), "Bearer t1");
    // No operation id was given, and CallBusiness adds the header only for a non-empty one.
    EXPECT_FALSE(sent.back().HasHeader("X-Idempotency-Key"));
    EXPECT_FALSE(sent.back().HasHeader("X-Zolvex-MCP"));
  }
}

// Follows the operation id through CallBusiness: trimmed once, then written to both the task's
// body and the header. The refusals cover conflicts in the body and between flag and params, a
// body of the wrong shape, a missing id and unparsable params.
TEST_F(BusinessTest, TaskSubmissionsCarryTheOperationIdInBodyAndHeader) {
  // The blanks round the id must be gone in both places. No --params are given, so the default {}
  // leaves the body empty and WithTaskClientOperationId builds every level itself.
  auto sent_ok =
      Run({"business", "call", "--tool", "business_post_tasks", "--operation-id", " op-12345 "});
  ASSERT_EQ(sent_ok.code, 0) << sent_ok.err;
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].body, R"({"input":{"metadata":{"clientOperationId":"op-12345"}}})");
  EXPECT_EQ(Sent()[0].Header("X-Idempotency-Key"), "op-12345");
  EXPECT_EQ(Sent()[0].Header("Content-Type"), "application/json");

  // An equal id in the body is kept and the rest of the body sorted.
  auto equal = Run(
      {"business", "call", "--tool", "business_post_tasks", "--operation-id", "op-12345",
       "--params",
       R"({"body":{"z":1,"input":{"prompt":"p","metadata":{"clientOperationId":"op-12345"}}}})"});
  ASSERT_EQ(equal.code, 0) << equal.err;
  EXPECT_EQ(Sent().back().body,
            R"({"input":{"metadata":{"clientOperationId":"op-12345"},"prompt":"p"},"z":1})");

  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // The first two are refused while the body is rewritten, the others already in RunBusiness. An
  // empty line means that only the exit code is checked, as for the JSON parse error.
  const std::vector<Refusal> refusals = {
      {{"--operation-id", "op-12345", "--params",
        R"({"body":{"input":{"metadata":{"clientOperationId":"other-1"}}}})"},
       8,
       "zolvex: operation_id_conflict: operationId 与 body.input.metadata.clientOperationId "
       "不一致\n"},
      {{"--operation-id", "op-12345", "--params", R"({"body":{"input":"text"}})"},
       8,
       "zolvex: invalid_body: 提交任务的 body 必须是 JSON 对象，input 和 input.metadata "
       "也必须是对象\n"},
      {{"--operation-id", "op-12345", "--params", R"({"operationId":"op-99999"})"},
       8,
       "zolvex: operation_id_conflict: --operation-id 与 --params 里的 operationId 不一致\n"},
      {{},
       8,
       "zolvex: missing_operation_id: 提交生成会扣费，必须用 --operation-id "
       "提供幂等键，重试时复用同一个值\n"},
      {{"--params", "{not json"}, 1, ""},
  };
  // Measured after the two accepted calls, so the comparison below the loop covers all refusals at
  // once.
  size_t before = Sent().size();
  for (const auto& c : refusals) {
    std::vector<std::string> args = {"business", "call", "--tool", "business_post_tasks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.line.empty()) {
      EXPECT_EQ(r.err, c.line);
    }
  }
  EXPECT_EQ(Sent().size(), before) << "nothing was sent for a refused call";

  // Another write route goes without a key and without the header.
  auto folder = Run({"business", "call", "--tool", "business_post_asset_folders", "--params",
                     R"({"body":{"name":"f"}})"});
  ASSERT_EQ(folder.code, 0) << folder.err;
  EXPECT_EQ(Sent().back().body, R"({"name":"f"})");
  EXPECT_FALSE(Sent().back().HasHeader("X-Idempotency-Key"));
}

// Covers the three body forms of BuildBody and its refusals, with the size limit tested on both
// sides: a file of exactly 64 MiB goes through and one byte more fails.
TEST_F(BusinessTest, UploadsReadTheLocalFileUpToSixtyFourMebibytes) {
  fs::path dir = tmp_ / "files";
  fs::create_directories(dir);
  // 64 shifted left by 20 is 67108864 bytes. Different first and last bytes make a lost or shifted
  // end show up in the comparison. The blocks round the streams below close both files before the
  // command reads them.
  std::string full(size_t{64} << 20, 'x');
  full[0] = 'A';
  full.back() = 'Z';
  { std::ofstream(dir / "big.bin", std::ios::binary) << full; }
  { std::ofstream(dir / "over.bin", std::ios::binary) << full << 'y'; }

  auto up = Run({"business", "upload", "--file", (dir / "big.bin").string(), "--params",
                 R"({"body":{"kind":"image","width":640,"flag":true}})", "--operation-id", "up-1"});
  ASSERT_EQ(up.code, 0) << up.err;
  auto sent = Sent().back();
  EXPECT_EQ(sent.target, "/api/resources");
  EXPECT_EQ(sent.Header("X-Idempotency-Key"), "up-1");
  std::string type = sent.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  std::string boundary = type.substr(std::string("multipart/form-data; boundary=").size());
  // The file part comes first and its parameters are in alphabetical order, filename before name,
  // so the body's beginning can be compared exactly.
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; filename=big.bin; "
                     "name=file\r\nContent-Type: application/octet-stream\r\n\r\n";
  ASSERT_TRUE(sent.body.starts_with(head)) << sent.body.substr(0, 300);
  EXPECT_EQ(sent.body.compare(head.size(), full.size(), full), 0);
  // Fields are searched for after the file's bytes, in no fixed order. They show FieldText at
  // work: the string arrives without quotes, the number as 640 and the boolean as true.
  for (std::string field :
       {"name=kind\r\n\r\nimage\r\n", "name=width\r\n\r\n640\r\n", "name=flag\r\n\r\ntrue\r\n"}) {
    EXPECT_NE(sent.body.find(field, head.size() + full.size()), std::string::npos) << field;
  }
  // The two dashes after the boundary end the form; they are there only if the writer was closed
  // before the form was moved out.
  EXPECT_TRUE(sent.body.ends_with("--" + boundary + "--\r\n"));

  // The refusals from here on run without a single request reaching an upload route; the count is
  // compared once after the last of them.
  size_t before = Sent().size();
  auto over = Run({"business", "upload", "--file", (dir / "over.bin").string()});
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.err, "zolvex: upload exceeds 64 MiB; use chunked resource upload\n");

  // --file sets filePath while params bring a "file" object, and the pair is refused before the 64
  // MiB file is read.
  auto both = Run({"business", "upload", "--file", (dir / "big.bin").string(), "--params",
                   R"({"file":{"name":"a.png","data":"AAAA"}})"});
  EXPECT_EQ(both.err, "zolvex: provide filePath or file, not both\n");
  auto target = Run({"business", "upload", "--file", (dir / "big.bin").string(), "--target", "x"});
  EXPECT_EQ(target.err, "zolvex: unknown upload target\n");
  // The file is checked before the target and before the catalogue lookup, so this message comes
  // first.
  auto no_file = Run({"business", "upload"});
  EXPECT_EQ(no_file.err, "zolvex: --file is required\n");
  auto not_upload = Run({"business", "call", "--tool", "business_post_asset_folders", "--params",
                         R"({"file":{"name":"a.png","data":"AAAA"}})"});
  EXPECT_EQ(not_upload.err, "zolvex: this handler does not accept file uploads\n");
  // One base64 character holds six bits, less than a byte, so decoding fails. Only the exit code
  // is checked.
  auto bad_data = Run({"business", "call", "--tool", "business_post_resources", "--params",
                       R"({"file":{"name":"a.png","data":"A"}})"});
  EXPECT_EQ(bad_data.code, 1);
  // BaseName turns the empty name into ".", which BuildBody reports as missing.
  auto no_name = Run({"business", "call", "--tool", "business_post_resources", "--params",
                      R"({"file":{"name":"","data":"AAAA"}})"});
  EXPECT_EQ(no_name.err, "zolvex: file name is required\n");
  EXPECT_EQ(Sent().size(), before);

  // Inline content on the upload route: the base name, and octet-stream
  // whatever the caller's type says.
  auto inline_file =
      Run({"business", "call", "--tool", "business_post_resources", "--params",
           R"({"file":{"name":"../dir/a.png","mimeType":"image/png","data":"aGk="}})"});
  ASSERT_EQ(inline_file.code, 0) << inline_file.err;
  EXPECT_NE(
      Sent().back().body.find("filename=a.png; name=file\r\nContent-Type: application/octet-stream"
                              "\r\n\r\nhi\r\n"),
      std::string::npos);

  // A chunk is the raw body.
  auto chunk = Run(
      {"business", "call", "--tool", "business_put_resources_uploads_id_chunks_index", "--params",
       R"({"path":{"id":"u1","index":"3"},"file":{"name":"c","data":"aGk="},"body":{"ignored":1}})"});
  ASSERT_EQ(chunk.code, 0) << chunk.err;
  EXPECT_EQ(Sent().back().target, "/api/resources/uploads/u1/chunks/3");
  EXPECT_EQ(Sent().back().body, "hi");
  EXPECT_EQ(Sent().back().Header("Content-Type"), "application/octet-stream");
}

// Covers discover, a reply that isn't JSON, local refusals and refusals by the workspace. The
// handlers replaced near the end stay in force for the rest of the test, so the order of the steps
// matters.
TEST_F(BusinessTest, DiscoverFilesAndWorkspaceRefusals) {
  auto discover = Run({"business", "discover"});
  ASSERT_EQ(discover.code, 0) << discover.err;
  auto listed = ParseJson(discover.out);
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ(listed->as_array().size(), 7u);
  // Index 2 is the task route, the only entry with a cost; BusinessToolJson leaves the member out
  // where it is empty.
  EXPECT_EQ(listed->as_array()[2].as_object().at("cost").as_string(), "selected-channel");

  // The image has no envelope, so CallBusiness wraps it in base64 with its type and the command
  // prints that JSON as it is.
  auto poster = Run({"business", "call", "--tool", "business_get_poster"});
  ASSERT_EQ(poster.code, 0) << poster.err;
  EXPECT_EQ(poster.out, "{\"data\":\"iVBORw0K\",\"mimeType\":\"image/png\"}\n");

  auto unknown = Run({"business", "call", "--tool", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "zolvex: unknown business tool \"nope\"; run business discover\n");
  // An unknown subcommand gets this message only after the catalogue was fetched, while the call
  // without arguments below fails before that.
  auto sub = Run({"business", "frobnicate"});
  EXPECT_EQ(sub.err, "zolvex: unknown business subcommand\n");
  auto none = Run({"business"});
  EXPECT_EQ(none.err, "zolvex: business requires discover, call or upload\n");

  // Takes this path over from the default reply. The workspace's reason and msg must reach the
  // output unchanged, with exit code 6 instead of the status 403.
  fake_.Handle("/api/asset-folders", [](const FakeRequest&) {
    return JsonWithStatus(
        403, R"({"code":403,"reason":"read_only_client","msg":"此连接仅支持读取","data":null})");
  });
  auto refused = Run({"business", "call", "--tool", "business_post_asset_folders", "--json"});
  EXPECT_EQ(refused.code, 6);
  EXPECT_EQ(refused.out,
            "{\"code\":6,\"exitCode\":6,\"message\":\"此连接仅支持读取\",\"reason\":\"read_only_"
            "client\"}\n");

  // Now the catalogue itself fails, so the error comes from BusinessTools and discover ends with
  // code 3 without listing anything.
  fake_.Handle("/api/business/tools", [](const FakeRequest&) {
    return JsonWithStatus(404, R"({"code":404,"msg":"no"})");
  });
  auto missing = Run({"business", "discover"});
  EXPECT_EQ(missing.code, 3);
}

// Uses CliTest directly, so the fake isn't set up. Both a binary and a JSON reply have to come
// back through the local socket named in the descriptor.
TEST_F(CliTest, BusinessCallsGoThroughTheWorkspaceSocket) {
  struct Workspace : http::Handler {
    void Serve(http::Request& r, http::ResponseWriter& w) const override {
      if (r.target == "/api/business/tools") {
        w.Header().Set("Content-Type", "application/json");
        w.Write(std::string(R"({"code":0,"msg":"ok","data":)") + kCatalog + "}");
        return;
      }
      // The type decides the path through CallBusiness: the image is wrapped, the JSON is
      // unwrapped from its envelope.
      w.Header().Set("Content-Type", r.target == "/api/poster" ? "image/png" : "application/json");
      w.Write(r.target == "/api/poster"
                  ? std::string("\x89PNG\r\n", 6)
                  : std::string(R"({"code":0,"msg":"ok","data":"via socket"})"));
    }
  } workspace;
  std::string sock = (tmp_ / "xdg/zolvex/ws.sock").string();
  // The handler is declared before the server, so it is destroyed after it, and the server lives
  // until the test ends.
  auto server = localipc::Listen(workspace, sock);
  ASSERT_TRUE(server) << server.error().Text();
  // The descriptor holds an HTTP address as well as the socket. The handler above is reachable
  // only through the socket, so its replies show which of the two was used.
  PlantDescriptor("http://127.0.0.1:9/api", sock);
  auto poster = Run({"business", "call", "--tool", "business_get_poster"});
  ASSERT_EQ(poster.code, 0) << poster.err;
  EXPECT_EQ(poster.out, "{\"data\":\"iVBORw0K\",\"mimeType\":\"image/png\"}\n");
  auto asset = Run({"business", "call", "--tool", "business_get_assets_id", "--params",
                    R"({"path":{"id":"a1"}})"});
  ASSERT_EQ(asset.code, 0) << asset.err;
  // The data is a JSON string, so it is printed with its quotes.
  EXPECT_EQ(asset.out, "\"via socket\"\n");
}

}  // namespace
}  // namespace zolvex::cli
