/*
 * Drives the image runner against a local fake HTTP server and checks both sides: the request that
 * goes out and the result or typed error that comes back. Helpers build deterministic PNG and JPEG
 * bytes, and fixtures supply a ready request plus steps that start out null, so a plain request
 * falls through to the built-in OpenAI Images client. Later tests hand in recording steps, a
 * protocol registry or a submission port, then run whole tasks through the executor with stored
 * resources. Server request counts accumulate within a test, so a count that stays put proves a
 * refusal happened before sending.
 */
#include "providers/generation/image/image_runner.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "base/kernel/base64.h"
#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/fake_reply_test_support.h"
#include "providers/generation/image/local_mask.h"
#include "providers/generation/media.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/registry.h"
#include "providers/generation/runner_test_support.h"
#include "providers/generation/runners/provider_runners.h"
#include "providers/generation/transport/receipt_test_support.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Opaque colour noise that depends only on the size and the seed: equal arguments give equal
// pixels, while the different seeds used below give images that can be told apart by their bytes.
RgbaImage ImageNoise(int w, int h, uint32_t seed) {
  // The size_t casts come before the multiplication so it is not done in int. The fill of 255 also
  // sets alpha, which the loop leaves alone because it writes just the first three bytes of each
  // pixel.
  RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4, 255)};
  uint32_t v = seed;
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on any
    // platform. The low byte is not used, since the low bits of such a generator repeat after
    // short periods.
    v = v * 1664525u + 1013904223u;
    img.pixels[i] = uint8_t(v >> 24);
    img.pixels[i + 1] = uint8_t(v >> 16);
    img.pixels[i + 2] = uint8_t(v >> 8);
  }
  return img;
}

// Encodes through the production mask encoder, which yields a data URL, and decodes that again, so
// callers get the raw file bytes to search for in a multipart body or to wrap in base64.
std::string PngBytes(int w, int h, uint32_t seed) {
  auto url = LocalMaskPNG(ImageNoise(w, h, seed));
  EXPECT_TRUE(url);
  auto decoded = DecodeProviderDataURL(*url);
  EXPECT_TRUE(decoded);
  return decoded->bytes;
}

// A JPEG made by the repaint's reference encoder: noise compresses worse
// as PNG, so a small byte limit makes it choose JPEG.
std::string JpegBytes() {
  auto encoded = LocalMaskReferenceBytes(ImageNoise(48, 48, 7), 200);
  EXPECT_TRUE(encoded);
  // The answer test relies on these bytes being sniffed as JPEG; if the encoder chose PNG here,
  // that case would no longer test the label.
  EXPECT_EQ(encoded->mime_type, "image/jpeg");
  return encoded->bytes;
}

// A reference that carries its bytes in the data URL and has no link, which is the form the runner
// can send without fetching anything. The id may be empty; it feeds the file name of the part.
Media InlineImage(std::string id, const std::string& png) {
  Media m;
  m.id = std::move(id);
  m.data_url = DataURL("image/png", png);
  return m;
}

// The names of the parts of a multipart body, in order.
std::vector<std::string> PartNames(const std::string& body) {
  std::vector<std::string> names;
  // Group 1 is the optional opening quote and \1 demands the same at the end, so both name=image
  // and name="image" match. The [; ] before name keeps filename= from matching, because there the
  // preceding character is an "e". Excluding CR and LF holds a match to one header line.
  static const std::regex disposition(
      R"re(Content-Disposition: form-data;[^\r\n]*?[; ]name=("?)([^";\r\n]+)\1)re",
      std::regex::icase);
  // The scan covers the whole body, raw image bytes included, and yields matches from front to
  // back, which lets callers compare the order of the parts and not just their presence.
  for (auto it = std::sregex_iterator(body.begin(), body.end(), disposition);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[2].str());
  }
  return names;
}

// With steps_ left at its null defaults, anything that is not handled by the built-in client must
// fail by name, so tests add a step only when they want that road to work.
class ImageRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // The handler reads reply_ when a request arrives, not when it is installed, so a test can
    // assign a new reply_ between runs without touching the server.
    server_.SetDefault([this](const FakeRequest&) { return JsonFakeReply(200, reply_); });
  }
  // Leaves image_capability unset, so the body follows the defaults for a model without a declared
  // capability. An empty interface_type means no edit protocol is declared, which matters for
  // masks.
  Input Request(std::string interface_type = "openai-image") {
    Input in;
    in.prompt = "a red fox";
    in.config.base_url = server_.URL("");
    in.config.api_key = "sk-image";
    in.config.api_format = "openai";
    in.config.interface_type = std::move(interface_type);
    in.config.model = "gpt-image-1";
    in.config.image_capabilities_version = "1";  // keep the capability as the test sets it
    return in;
  }
  json::object SentJson() {
    // Makes sure back() is the request the test means. The helper therefore suits only tests that
    // have sent exactly one request, and only JSON bodies, not the multipart ones of edits.
    EXPECT_EQ(server_.RequestCount(), 1u);
    return json::parse(server_.Requests().back().body).as_object();
  }

  FakeHttpServer server_;
  // Four base64 characters carry just three bytes, which are no real image, so the result is
  // labelled with the PNG fallback.
  std::string reply_ = R"({"data":[{"b64_json":"AAAA"}],"usage":{"total_tokens":7}})";
  ImageRunnerSteps steps_;
};

// Without a capability the runner sends its full default set of fields and normalises quality
// itself; only the values in the table change what is present.
TEST_F(ImageRunnerTest, GenerationBodyWithoutCapability) {
  struct Case {
    const char* quality;
    const char* transparent;
    const char* want_quality;  // "" for no field
    bool want_background;
  };
  // "2K" becomes "medium" and "4k" becomes "high" whatever the letter case, " AUTO " is trimmed
  // and drops the field, and an unknown value such as "hd" passes through. Transparency is
  // stricter: "true" adds the background field, "True" does not.
  for (Case c : {Case{"2K", "true", "medium", true}, Case{"4k", "True", "high", false},
                 Case{" AUTO ", "", "", false}, Case{"", "false", "", false},
                 Case{"hd", "true", "hd", true}}) {
    SCOPED_TRACE(std::string(c.quality) + "/" + c.transparent);
    Input in = Request("");
    // The padding checks that the system prompt is trimmed before it is put in front of the user's
    // prompt with one blank line between them.
    in.config.system_prompt = "  be vivid \n";
    in.config.quality = c.quality;
    in.config.transparent_background = c.transparent;
    in.config.size = "1024x1024";
    auto out = RunImageTask(Context::Background(), in, steps_);
    ASSERT_TRUE(out) << out.error().Text();

    // Every case adds a request to the same server, so the last one belongs to the current case.
    FakeRequest got = server_.Requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/images/generations");
    EXPECT_EQ(got.Header("Authorization"), "Bearer sk-image");
    json::object body = json::parse(got.body).as_object();
    EXPECT_EQ(body.at("model"), "gpt-image-1");
    EXPECT_EQ(body.at("prompt"), "be vivid\n\na red fox");
    EXPECT_EQ(body.at("n"), 1);
    EXPECT_EQ(body.at("response_format"), "b64_json");
    EXPECT_EQ(body.at("output_format"), "png");
    EXPECT_EQ(body.at("size"), "1024x1024");
    if (*c.want_quality) {
      EXPECT_EQ(body.at("quality"), c.want_quality);
    } else {
      EXPECT_FALSE(body.contains("quality"));
    }
    EXPECT_EQ(body.contains("background"), c.want_background);
    if (c.want_background) {
      EXPECT_EQ(body.at("background"), "transparent");
    }
    EXPECT_FALSE(body.contains("sequential_image_generation"));

    const json::object& map = *out->get();
    EXPECT_EQ(map.at("mode"), "image");
    EXPECT_EQ(map.at("images"), json::parse(R"([{"dataUrl":"data:image/png;base64,AAAA"}])"));
    EXPECT_EQ(map.at("usage"), json::parse(R"({"total_tokens":7})"));
  }
}

// The request asks for quality, transparency and a size, yet the capability has the last word:
// unsupported fields are left out even though the configuration sets them, and supported ones take
// the form it prescribes.
TEST_F(ImageRunnerTest, CapabilityDecidesTheOptionalFields) {
  Input in = Request();
  modelcatalog::ImageCapabilityConfig cap;
  // The declared value is upper case, while the body must carry "url": the runner lowers the case
  // before sending.
  cap.response_format = {true, "URL"};
  cap.output_format.supported = false;
  cap.quality.supported = false;
  cap.transparent_background.supported = false;
  // This switch is what brings the sequential fields into the body; the test without a capability
  // checks that they are absent by default.
  cap.sequential_generation.supported = true;
  // No count is configured here, so the 3 in the body can come only from the fixed number of
  // outputs.
  cap.fixed_outputs = 3;
  // Renames the size field and changes its value: 1920x1080 divided by the common factor 120 gives
  // "16:9", sent as aspect_ratio, and no "size" field remains.
  cap.size.parameter = "aspect_ratio";
  in.image_capability = cap;
  in.config.quality = "2k";
  in.config.transparent_background = "true";
  in.config.size = "1920x1080";
  // Configured as text but sent as the JSON number 4 inside the options object.
  in.config.seedream.max_images = "4";
  ASSERT_TRUE(RunImageTask(Context::Background(), in, steps_));
  json::object body = SentJson();
  EXPECT_EQ(body.at("n"), 3);
  EXPECT_EQ(body.at("response_format"), "url");
  EXPECT_EQ(body.at("aspect_ratio"), "16:9");
  EXPECT_EQ(body.at("sequential_image_generation"), "auto");
  EXPECT_EQ(body.at("sequential_image_generation_options"), json::parse(R"({"max_images":4})"));
  for (const char* absent : {"output_format", "quality", "background", "size"}) {
    EXPECT_FALSE(body.contains(absent)) << absent;
  }
}

// The task's count reaches the provider as the one request's "n", within
// what the model's capability allows; a fixed count wins.
TEST_F(ImageRunnerTest, TheCountAsksForThatManyPicturesInOneRequest) {
  struct Case {
    const char* count;
    std::optional<int64_t> max_outputs;  // none: no capability
    int64_t fixed;
    int64_t want;
  };
  // " 3 " is trimmed to 3 and, with no capability, has no limit applied here. An empty, zero or
  // unreadable count falls back to 1, and "6" is cut to the maximum of 4. In the last case the
  // fixed 4 beats the valid request for 2.
  for (Case c :
       {Case{"2", 4, 0, 2}, Case{" 3 ", std::nullopt, 0, 3}, Case{"", 4, 0, 1}, Case{"6", 4, 0, 4},
        Case{"0", 4, 0, 1}, Case{"two", 4, 0, 1}, Case{"2", 4, 4, 4}}) {
    SCOPED_TRACE(std::string(c.count) + "/" + std::to_string(c.max_outputs.value_or(-1)));
    // Taken anew for each case because the server keeps counting; the check for before + 1 then
    // shows that a count of several still costs one request.
    const size_t before = server_.RequestCount();
    Input in = Request("");
    in.config.count = c.count;
    if (c.max_outputs) {
      modelcatalog::ImageCapabilityConfig cap;
      cap.response_format.supported = true;
      cap.output_format.supported = true;
      cap.max_outputs = *c.max_outputs;
      cap.fixed_outputs = c.fixed;
      cap.size.parameter = "none";
      in.image_capability = cap;
    }
    ASSERT_TRUE(RunImageTask(Context::Background(), in, steps_));
    ASSERT_EQ(server_.RequestCount(), before + 1);
    EXPECT_EQ(json::parse(server_.Requests().back().body).at("n"), c.want);
  }
}

TEST_F(ImageRunnerTest, ReferencesAndMaskGoAsEditParts) {
  // Three seeds give three different files of the same size. The difference lets the body search
  // tell the parts apart, and the equal size meets the rule that a mask must match its source
  // image.
  const std::string first = PngBytes(8, 8, 1), second = PngBytes(8, 8, 2), mask = PngBytes(8, 8, 3);
  Input in = Request();
  in.config.quality = "2K";
  // The ids exercise the file names: the slash in "img/1" is dropped to give reference-img1.png,
  // and an empty id falls back to "reference", giving reference-reference.png.
  in.reference_images = {InlineImage("img/1", first), InlineImage("", second)};
  in.mask = InlineImage("mask", mask);
  auto out = RunImageTask(Context::Background(), in, steps_);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(server_.RequestCount(), 1u);
  FakeRequest got = server_.Requests().back();
  EXPECT_EQ(got.target, "/v1/images/edits");
  EXPECT_EQ(got.Header("Authorization"), "Bearer sk-image");
  EXPECT_TRUE(got.Header("Content-Type").starts_with("multipart/form-data; boundary="));
  // Text fields come first, then one "image" part for each reference under the same repeated name,
  // then the mask. The comparison is on the exact list, so a new field or another order fails
  // here.
  EXPECT_EQ(PartNames(got.body),
            (std::vector<std::string>{"model", "prompt", "n", "response_format", "output_format",
                                      "quality", "image", "image", "mask"}));
  // Quality is mapped for edits as it is for generations, "2K" to "medium". The search also pins
  // the unquoted form of the part name.
  EXPECT_NE(got.body.find("name=quality\r\n\r\nmedium\r\n"), std::string::npos);
  EXPECT_NE(got.body.find("filename=reference-img1.png"), std::string::npos);
  EXPECT_NE(got.body.find("filename=reference-reference.png"), std::string::npos);
  for (const std::string* bytes : {&first, &second, &mask}) {
    EXPECT_NE(got.body.find(*bytes), std::string::npos);
  }
}

TEST_F(ImageRunnerTest, MaskRulesRefuseBeforeSending) {
  struct Case {
    const char* interface_type;
    bool with_reference;
    const char* want;
  };
  const std::string png = PngBytes(4, 4, 9);
  // The first case has a usable source image but declares no edit protocol, so the provider might
  // ignore the mask and repaint everything. The second declares the protocol but has no source
  // image for the mask to apply to.
  for (Case c :
       {Case{"", true, "当前渠道未声明 OpenAI Images 编辑协议，已拒绝可能忽略蒙版的整图重绘"},
        Case{"openai-image", false, "蒙版编辑必须提供与蒙版同尺寸的源图片"}}) {
    SCOPED_TRACE(c.interface_type);
    Input in = Request(c.interface_type);
    if (c.with_reference) in.reference_images = {InlineImage("a", png)};
    in.mask = InlineImage("m", png);
    auto out = RunImageTask(Context::Background(), in, steps_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The same request without its mask is an ordinary generation.
  Input plain = Request("");
  ASSERT_TRUE(RunImageTask(Context::Background(), plain, steps_));
  EXPECT_EQ(server_.Requests().back().target, "/v1/images/generations");

  // A reference that has only a link and no inline bytes is an error at this level. The count of 1
  // afterwards is the plain generation above, so nothing was sent for this request.
  Input linked = Request();
  Media link;
  link.id = "x";
  link.url = "https://cdn.example/x.png";
  linked.reference_images = {link};
  auto out = RunImageTask(Context::Background(), linked, steps_);
  ASSERT_FALSE(out);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// Each case changes only the provider's answer, to check which image is picked from it and which
// of the two error texts an unusable answer gets.
TEST_F(ImageRunnerTest, AnswersOfTheProvider) {
  const std::string png = Base64Encode(PngBytes(4, 4, 5));
  const std::string jpeg = Base64Encode(JpegBytes());
  struct Case {
    int status;
    std::string body;
    std::string want_image;  // the first dataUrl, or "" for an error
    std::string want_error;
  };
  // When an item has both forms, the base64 data wins over the link. An item with empty base64 is
  // skipped in favour of a later usable one. A missing "data" reads like an empty list, while a
  // list whose items are all unusable gets its own message.
  const std::vector<Case> cases = {
      {200, R"({"data":[{"url":"https://cdn.example/a.png"}]})", "https://cdn.example/a.png", ""},
      {200, R"({"data":[{"b64_json":")" + png + R"(","url":"https://cdn.example/b.png"}]})",
       "data:image/png;base64," + png, ""},
      {200, R"({"data":[{"b64_json":")" + jpeg + R"("}]})", "data:image/jpeg;base64," + jpeg, ""},
      {200, R"({"data":[{"b64_json":""},{"url":"https://cdn.example/c.png"}]})",
       "https://cdn.example/c.png", ""},
      {200, R"({"data":[]})", "", "接口没有返回图片"},
      {200, R"({"created":1})", "", "接口没有返回图片"},
      {200, R"({"data":[{"b64_json":""},{"revised_prompt":"x"}]})", "", "接口没有返回可用图片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    reply_ = c.body;
    Input in = Request();
    auto out = RunImageTask(Context::Background(), in, steps_);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    const json::object& map = *out->get();
    EXPECT_EQ(map.at("images").as_array().at(0).at("dataUrl"), json::value(c.want_image));
    // None of these replies has a usage object, so the result must omit the key instead of holding
    // an empty value.
    EXPECT_FALSE(map.contains("usage"));
  }
}

// Callers tell failures apart by error type: a 200 answer whose body reports failure comes back as
// a PayloadError, and a failing HTTP status as an HTTPError that keeps the status code.
TEST_F(ImageRunnerTest, ProviderFailuresComeBackTyped) {
  server_.SetDefault([](const FakeRequest& r) {
    if (r.target.starts_with("/busy/"))
      return JsonFakeReply(200, R"({"success":false,"code":500,"msg":"busy"})");
    FakeResponse limited = JsonFakeReply(429, R"({"error":{"message":"slow down"}})");
    return limited;
  });
  Input busy = Request();
  // The trailing "#" marks the base as raw: it is removed and no "/v1" is added, so the target is
  // /busy/images/generations, not /busy/v1/images/generations.
  busy.config.base_url = server_.URL("/busy#");
  auto out = RunImageTask(Context::Background(), busy, steps_);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().As<failure::PayloadError>(), nullptr) << out.error().Text();
  EXPECT_EQ(server_.Requests().back().target, "/busy/images/generations");

  Input limited = Request();
  out = RunImageTask(Context::Background(), limited, steps_);
  ASSERT_FALSE(out);
  const auto* http = out.error().As<failure::HTTPError>();
  ASSERT_NE(http, nullptr) << out.error().Text();
  EXPECT_EQ(http->status_code, 429);
}

TEST(SeedreamArkImageBaseURL, AppendsTheVersionOnlyWhereNeeded) {
  struct Case {
    const char* base;
    const char* want;
  };
  // Trailing slashes are removed only when "/v1" is appended, as in "/api//" to "/api/v1". Bases
  // that need nothing come back untouched: the Ark host is recognised despite its capitals and
  // port and keeps its slash, and the raw marker "#" stays for the later URL building.
  for (Case c : {Case{"https://relay.example", "https://relay.example/v1"},
                 Case{"https://relay.example/api//", "https://relay.example/api/v1"},
                 Case{"https://relay.example/v1", "https://relay.example/v1"},
                 Case{"https://relay.example/api/v3", "https://relay.example/api/v3"},
                 Case{"https://ark.cn-beijing.volces.com", "https://ark.cn-beijing.volces.com"},
                 Case{"https://ARK.ap-southeast.bytepluses.com:443/",
                      "https://ARK.ap-southeast.bytepluses.com:443/"},
                 Case{"https://relay.example/custom#", "https://relay.example/custom#"},
                 Case{"not a url", "not a url"}}) {
    EXPECT_EQ(SeedreamArkImageBaseURL(c.base), c.want) << c.base;
  }
}

// With no steps and no registry, each family must stop with its own message and error type, and
// the zero request count shows that none of them slips through to the built-in client.
TEST_F(ImageRunnerTest, FamiliesWithoutTheirStepAreRefusedByName) {
  // Seedream leaves the OpenAI road for the Ark image interface, whose
  // plug-in is not installed here.
  for (const char* interface_type : {"", "openai-image", "volcengine-ark-image"}) {
    Input seedream = Request(interface_type);
    // The model name alone selects the Ark interface. The three interface types in the loop, even
    // "openai-image", end in the same refusal naming volcengine-ark-image.
    seedream.config.model = "doubao-seedream-4-0-250828";
    auto out = RunImageTask(Context::Background(), seedream, steps_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(),
              "本次请求准备失败：图片协议插件未安装或已停用：volcengine-ark-image");
    EXPECT_NE(out.error().As<failure::RequestPreparationError>(), nullptr);
  }

  Input other = Request("acme-image");
  auto out = RunImageTask(Context::Background(), other, steps_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "本次请求准备失败：图片协议插件未安装或已停用：acme-image");

  Input grok = Request("grok-image");
  out = RunImageTask(Context::Background(), grok, steps_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "Grok Images 图片插件未安装或未启用");
  EXPECT_NE(out.error().As<failure::ProtocolPreparationError>(), nullptr);
  CallMeta resumed;
  // A provider request id marks the call as one already submitted. The text stays the same, but
  // the error is no longer a ProtocolPreparationError, the type used when the request had not been
  // sent yet.
  resumed.provider_request_id = "req-1";
  out = RunImageTask(WithCallMeta(Context::Background(), resumed), grok, steps_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "Grok Images 图片插件未安装或未启用");
  EXPECT_EQ(out.error().As<failure::ProtocolPreparationError>(), nullptr);

  Input managed = Request();
  // The credential reference sends the request down the managed road before its interface type
  // matters, although "openai-image" could be served by the built-in client.
  managed.config.credential_ref = "zolvex";
  managed.mode = "";
  out = RunImageTask(Context::Background(), managed, steps_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "本次请求准备失败：生成执行步骤未接入：managed_image");
  EXPECT_NE(out.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Echoes the mode it is handed. The request left it empty, so the "image" seen in the result
  // shows that the runner fills it in before calling the step.
  ManagedImageRunnerOf managed_image([](const Context&, Input& in) -> Result<JsonMap> {
    return JsonMap(json::object{{"mode", in.mode}, {"managed", true}});
  });
  // The steps hold a plain pointer, so the local runner must stay alive for as long as requests
  // are run through steps_.
  steps_.managed_image = &managed_image;
  out = RunImageTask(Context::Background(), managed, steps_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get()->at("mode"), "image");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Metadata for a declarative adapter. A non-empty reason makes it unavailable even while enabled
// is true, so there are two separate ways to build an adapter that must be refused.
protocol::Metadata DeclaredImage(std::string id, bool enabled = true, std::string why = "") {
  protocol::Metadata m;
  m.id = std::move(id);
  m.version = "1.0.0";
  m.execution = "declarative";
  m.enabled = enabled;
  m.unavailable_reason = std::move(why);
  return m;
}

// Records what reaches the declared step. Ark, acme and OpenAI requests arrive through
// RunDeclared, whereas Grok is resolved in the registry first and arrives through RunAdapter with
// the adapter found.
TEST_F(ImageRunnerTest, DeclaredAdaptersRunThroughTheirSteps) {
  auto registry = std::make_shared<protocol::Registry>();
  for (protocol::Metadata m : {DeclaredImage("volcengine-ark-image"), DeclaredImage("grok-image"),
                               DeclaredImage("acme-image"), DeclaredImage("openai-image")}) {
    auto registered = registry->Register(std::make_shared<MetadataOnlyAdapter>(m));
    ASSERT_TRUE(registered) << registered.error().Text();
  }
  const Context ctx = WithProtocolRegistry(Context::Background(), registry);
  std::vector<std::string> calls;
  // Notes the declared runs it is handed.
  class NotedDeclared final : public DeclaredProtocolRunner {
   public:
    explicit NotedDeclared(std::vector<std::string>& calls) : calls_(calls) {}
    Result<JsonMap> RunDeclared(const Context& c, Input& in) const override {
      EXPECT_NE(ProtocolRegistryFromContext(c), nullptr);
      // The base address is noted along with the interface type because the Seedream re-route
      // changes both before the step sees them.
      calls_.push_back("declared " + in.config.interface_type + " " + in.config.base_url);
      return JsonMap(json::object{{"mode", in.mode}});
    }
    Result<JsonMap> RunAdapter(const Context&, const protocol::Adapter& a,
                               Input& in) const override {
      calls_.push_back("adapter " + a.Metadata().id + " " + in.mode);
      return JsonMap(json::object{});
    }

   private:
    std::vector<std::string>& calls_;
  } declared(calls);
  steps_.declared = &declared;

  Input seedream = Request("openai-image");
  seedream.config.model = "doubao-seedream-4-0-250828";
  seedream.config.base_url = "https://relay.example/";
  ASSERT_TRUE(RunImageTask(ctx, seedream, steps_));
  Input grok = Request("grok-image");
  // Cleared so that the recorded "adapter grok-image image" shows the mode being filled in for the
  // adapter road as well.
  grok.mode = "";
  ASSERT_TRUE(RunImageTask(ctx, grok, steps_));
  Input other = Request("acme-image");
  ASSERT_TRUE(RunImageTask(ctx, other, steps_));
  // A declared adapter for the OpenAI interface takes the request over,
  // mask rules included.
  Input openai = Request("openai-image");
  // A mask without a source image, which the built-in client refuses. The run succeeds here only
  // because the adapter takes over before that check.
  openai.mask = InlineImage("m", PngBytes(4, 4, 1));
  ASSERT_TRUE(RunImageTask(ctx, openai, steps_));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "declared volcengine-ark-image https://relay.example/v1",
                       "adapter grok-image image", "declared acme-image " + server_.URL(""),
                       "declared openai-image " + server_.URL("")}));
  EXPECT_EQ(server_.RequestCount(), 0u);

  // One adapter is switched off, the other is enabled but gives a reason for being unavailable.
  // Both get the same message as a missing plug-in, and the call list stays at four entries.
  for (protocol::Metadata m :
       {DeclaredImage("grok-image", false), DeclaredImage("grok-image", true, "needs update")}) {
    auto grok_only = std::make_shared<protocol::Registry>();
    ASSERT_TRUE(grok_only->Register(std::make_shared<MetadataOnlyAdapter>(m)));
    Input refused = Request("grok-image");
    auto out =
        RunImageTask(WithProtocolRegistry(Context::Background(), grok_only), refused, steps_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "Grok Images 图片插件未安装或未启用");
  }
  EXPECT_EQ(calls.size(), 4u);
}

// Slots are granted at once; nothing else is limited.
class OpenLimits final : public LimitsPort {
 public:
  Result<ChannelSlot> AcquireChannelSlot(const Context&, std::string_view, std::string_view,
                                         std::chrono::nanoseconds) const override {
    return ChannelSlot{[] {}, 1};
  }
  Result<bool> CircuitOpen(const Context&, std::string_view) const override { return false; }
  // 64 << 20 is 67,108,864 bytes, far above the small images used here, so size limits do not
  // influence these tests.
  Result<int64_t> GeneratedFileBytes(const Context&) const override { return int64_t{64} << 20; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  Result<int64_t> ResourceUploadBytes(const Context&) const override { return int64_t{64} << 20; }
};

// Returns a default result, which claims no answer, so the request goes on to the fake server as
// usual.
class PassImages final : public ImageSubmissionPort {
 public:
  Result<InterceptedImageRequest> Intercept(const Context&,
                                            const outbound::HttpRequest&) const override {
    return InterceptedImageRequest{};
  }
};

// Answers every image request from the durable submission path.
class ReplayingImages final : public ImageSubmissionPort {
 public:
  Result<InterceptedImageRequest> Intercept(const Context&,
                                            const outbound::HttpRequest& request) const override {
    seen_url = request.url;
    return InterceptedImageRequest{true, R"({"data":[{"url":"https://replay.example/1.png"}]})",
                                   "application/json"};
  }
  // Mutable because Intercept is const; it lets the test see the address of the request that was
  // held back.
  mutable std::string seen_url;
};

// The port is asked after the request is fully built, as the complete URL shows, and its body goes
// through the same parsing as a provider's answer. The server therefore sees nothing, yet the
// result has the usual shape.
TEST_F(ImageRunnerTest, ImageSubmissionPortAnswersInsteadOfTheProvider) {
  auto images = std::make_shared<ReplayingImages>();
  CallRuntime rt;
  rt.images = images;
  Input in = Request("");
  auto out = RunImageTask(WithRuntime(Context::Background(), rt), in, steps_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->get()->at("images"),
            json::parse(R"([{"dataUrl":"https://replay.example/1.png"}])"));
  EXPECT_EQ(images->seen_url, server_.URL("/v1/images/generations"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Runs whole tasks with the resource service of the reference fixture, so that references are
// loaded from storage and receipts are kept, which the direct runner tests do not cover.
class ExecutedImageTest : public ReferencePrepTest {
 protected:
  // Each call builds a new runtime, but all of them share receipts_, so a test can look at the
  // receipts after the executor has finished with its own copy.
  CallRuntime TaskRuntime() {
    CallRuntime rt;
    rt.resources = std::make_shared<AssetResourcePort>(service_.get(), true, "https://ws.example");
    rt.limits = std::make_shared<OpenLimits>();
    rt.receipts = receipts_;
    rt.images = std::make_shared<PassImages>();
    rt.call.user_id = "u";
    rt.call.task_id = "task-1";
    return rt;
  }
  Context TaskContext() { return WithRuntime(Context::Background(), TaskRuntime()); }
  void TearDown() override {
    receipts_->Clear();
    // The base version has to be called by hand, since this override replaces it and the resource
    // service it looks after would otherwise not be torn down.
    ReferencePrepTest::TearDown();
  }
  FakeHttpServer server_;
  std::shared_ptr<KeepingReceipts> receipts_ = std::make_shared<KeepingReceipts>();
};

TEST_F(ExecutedImageTest, StoredReferenceIsInlinedAndSentAsAnEditPart) {
  const std::string png = PngBytes(16, 12, 4);
  const std::string id = Store(png);
  server_.SetDefault([](const FakeRequest&) {
    return JsonFakeReply(200, R"({"data":[{"url":"https://cdn.example/out.png"}]})");
  });
  const ProviderRunners provider(ProtocolTaskDeps{});
  // A copy of the table, because the end of the test clears one of its entries and must not change
  // the table held by provider.
  Runners runners = provider.Table();

  Input in;
  in.mode = "image";
  in.prompt = "make it night";
  in.config.base_url = server_.URL("");
  in.config.api_key = "sk-x";
  in.config.model = "gpt-image-1";
  in.config.image_capabilities_version = "1";
  // Only the id of the stored image is given. Finding the PNG's raw bytes in the sent body shows
  // that the executor inlined it before the runner built the edit parts.
  in.reference_images = {ResourceMedia(id)};
  auto out = Execute(Context::Background(), TaskRuntime(), in, runners);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->get()->at("images"),
            json::parse(R"([{"dataUrl":"https://cdn.example/out.png"}])"));
  ASSERT_EQ(server_.RequestCount(), 1u);
  FakeRequest got = server_.Requests().back();
  EXPECT_EQ(got.target, "/v1/images/edits");
  EXPECT_NE(got.body.find(png), std::string::npos);
  EXPECT_FALSE(receipts_->seen().empty());

  // The image runner's own managed slot holds the managed image runner: a
  // managed request reaches it (and its unconnected client) instead of
  // being refused as an unbound step.
  Input managed = in;
  managed.config.credential_ref = "zolvex";
  // Calls the runner without the executor, so the runtime has to come in through the context. The
  // call still fails, and the check is that the failure is not the unbound-step message.
  auto direct = runners.image->RunImage(TaskContext(), managed);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text().find("生成执行步骤未接入"), std::string::npos)
      << direct.error().Text();
  EXPECT_EQ(server_.RequestCount(), 1u);

  // Through the executor, a table without its managed entry refuses the
  // request by name.
  runners.managed_image = nullptr;
  in.config.credential_ref = "zolvex";
  out = Execute(Context::Background(), TaskRuntime(), in, runners);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(out.error().Text().find("生成执行步骤未接入：managed_image"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// A program without its official plug-ins still sends an "openai-image"
// task with the built-in OpenAI Images client; a declaration the context
// holds for the protocol is checked before anything is sent, and other
// modes get no such pass.
TEST_F(ExecutedImageTest, OpenAIImagesProtocolNeedsNoPlugInWhenNoneDeclaresIt) {
  // Guards the premise: if the fallback registry ever declared this interface, the test would pass
  // through a plug-in and prove nothing about the built-in client.
  ASSERT_EQ(LoadOfficialFallbackRegistry()->Resolve("openai-image"), nullptr);
  server_.SetDefault([](const FakeRequest&) {
    return JsonFakeReply(200, R"({"data":[{"url":"https://cdn.example/fox.png"}]})");
  });
  const ProviderRunners provider(ProtocolTaskDeps{});
  const Runners& runners = provider.Table();
  // Everything but mode and interface type is fixed, so any refusal below comes from those two
  // values or from the registry in the context.
  auto request = [this](std::string mode, std::string interface_type) {
    Input in;
    in.mode = std::move(mode);
    in.prompt = "a red fox";
    in.config.base_url = server_.URL("");
    in.config.api_key = "sk-x";
    in.config.api_format = "openai";
    in.config.interface_type = std::move(interface_type);
    in.config.model = "gpt-image-1";
    in.config.image_capabilities_version = "1";
    return in;
  };

  auto sent =
      Execute(Context::Background(), TaskRuntime(), request("image", "openai-image"), runners);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->get()->at("images"),
            json::parse(R"([{"dataUrl":"https://cdn.example/fox.png"}])"));
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests().back().target, "/v1/images/generations");

  auto disabled = std::make_shared<protocol::Registry>();
  ASSERT_TRUE(disabled->Register(
      std::make_shared<MetadataOnlyAdapter>(DeclaredImage("openai-image", true, "需要更新"))));
  // A declaration that exists but is unavailable is not bypassed by the built-in client. The video
  // mode and the name with a leading space are both "not installed": the exception holds for image
  // mode and the exact name, with no trimming.
  struct Case {
    const char* name;
    Context ctx;
    Input in;
    const char* error;
  } cases[] = {
      {"declared but unavailable", WithProtocolRegistry(Context::Background(), disabled),
       request("image", "openai-image"), "接口类型 openai-image 当前不可用：需要更新"},
      {"another mode", Context::Background(), request("video", "openai-image"),
       "接口类型 openai-image 未安装"},
      {"padded name", Context::Background(), request("image", " openai-image"),
       "接口类型 openai-image 未安装"},
  };
  for (Case& c : cases) {
    auto out = Execute(c.ctx, TaskRuntime(), c.in, runners);
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(out.error().As<failure::ProtocolPreparationError>(), nullptr) << c.name;
    EXPECT_NE(out.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << out.error().Text();
  }
  // Still the one request of the successful run at the top, so all three refusals came before
  // sending.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace zolvex::generation
