/*
 * Builds small requests and manifests in memory and compares the values made from them with
 * canonical JSON text. `Ref` makes the media that go in, and `At` looks up a path in the result
 * and writes what it finds as JSON, so quotes and key order count in the expected strings. What
 * that text can't show, such as an integer kind, a shared text or nothing at all, is asked of the
 * Value itself. The expression table runs each row with prepared request values and again without
 * them, because both ways must agree. The tests share no state.
 */
#include "providers/protocol/manifest_request.h"

#include <gtest/gtest.h>

#include "providers/protocol/manifest_eval.h"
#include "providers/protocol/manifest_path.h"

namespace zolvex::protocol {
namespace {

// `order` stays 0 unless a test sets it, so rising orders in a result were assigned while the
// values were built.
MediaReference Ref(std::string url, std::string data_url = {}, int64_t order = 0) {
  MediaReference r;
  r.url = std::move(url);
  r.data_url = std::move(data_url);
  r.order = order;
  return r;
}

// A text comes back with its JSON quotes, which is why expected texts are written as R"("...")".
std::string At(const Value& v, std::string_view path) {
  return ValueJsonText(ManifestPathValue(v, path));
}

TEST(ManifestRequestValuesTest, ModelIds) {
  struct C {
    const char* model;
    const char* raw;
    const char* id;
  };
  // The second row needs every step: trimming gives "a::b:: Model-X", cutting after the last "::"
  // gives " Model-X", and the second trim removes the space left in front.
  const C cases[] = {{"chan::Vendor-Pro-1 ", "Vendor-Pro-1", "vendor-pro-1"},
                     {" a::b:: Model-X ", "Model-X", "model-x"},
                     {"plain", "plain", "plain"},
                     {"", "", ""}};
  for (const C& c : cases) {
    GenerationRequest r;
    r.model = c.model;
    EXPECT_EQ(ManifestRawModelID(r), c.raw);
    EXPECT_EQ(ManifestModelID(r), c.id);
  }
}

TEST(ManifestRequestValuesTest, MessagesFromPromptInstructionsAndMedia) {
  GenerationRequest only_prompt;
  only_prompt.prompt = "a cat";
  // A prompt without media stays a plain text; the list of typed parts appears only once there is
  // a medium to carry beside it.
  EXPECT_EQ(At(ManifestRequestValues(only_prompt), "messages"),
            R"([{"content":"a cat","role":"user"}])");

  GenerationRequest with_image = only_prompt;
  with_image.images.push_back(Ref("https://x/a.png"));
  with_image.instructions = "  be brief  ";
  EXPECT_EQ(At(ManifestRequestValues(with_image), "messages"),
            R"([{"content":"be brief","role":"system"},{"content":[{"text":"a cat","type":"text"},)"
            R"({"image_url":{"url":"https://x/a.png"},"type":"image_url"}],"role":"user"}])");

  GenerationRequest data_only;
  data_only.prompt = "  ";
  data_only.images.push_back(Ref(" ", "data:image/png;base64,AA"));
  data_only.instructions = "sys";
  // "System" in another case still counts as a system message, so the instructions "sys" are not
  // added. The user message without content ends up with the assembled parts, which hold no text
  // part because the prompt is blank, and the image uses its data address because its url is
  // blank.
  data_only.messages.push_back(Message{"System", json::value("kept")});
  data_only.messages.push_back(Message{"user", nullptr});
  EXPECT_EQ(
      At(ManifestRequestValues(data_only), "messages"),
      R"([{"content":"kept","role":"System"},)"
      R"({"content":[{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}],"role":"user"}])");
}

TEST(ManifestRequestValuesTest, MediaOutputAndFreeFormValues) {
  GenerationRequest r;
  r.images = {Ref("https://x/1.png"), Ref("https://x/2.png", "data:image/png;base64,AA")};
  MediaReference audio = Ref("https://x/a.mp3");
  r.audios = {audio};
  r.image_count = 4;
  // A count of 0 means unset here, so the output takes 4 from `image_count`.
  r.output.count = 0;
  r.extra["n"] = 3;  // kept as the integer it is
  Value v = ManifestRequestValues(r);
  EXPECT_EQ(v.AsObject().size(), 20u);
  // The request sets no inputs, so they are gathered from the two images and then the audio and
  // numbered 0, 1, 2, although each reference came in with order 0.
  EXPECT_EQ(At(v, "inputs.0.order") + At(v, "inputs.1.order") + At(v, "inputs.2.order"), "012");
  EXPECT_EQ(At(v, "inputs.2.url"), R"("https://x/a.mp3")");
  // With both addresses present, `value` takes the url while `source` takes the data form.
  EXPECT_EQ(At(v, "images.1.value"), R"("https://x/2.png")");
  EXPECT_EQ(At(v, "images.1.source.type"), R"("data")");
  EXPECT_EQ(At(v, "images.0.metadata"), "{}");
  EXPECT_EQ(At(v, "output"), R"({"count":4})");
  EXPECT_TRUE(ManifestPathValue(v, "providerOptions").IsNothing());
  EXPECT_TRUE(ManifestPathValue(v, "extra.n").IsInt());
  EXPECT_EQ(At(ManifestRequestValues(GenerationRequest{}), "output"), "{}");

  // Free-form input nested too deeply to embed is left out, not a crash.
  json::value deep = json::array();
  for (int i = 0; i < 10000; ++i) deep = json::array{deep};
  GenerationRequest d;
  d.extra["deep"] = deep;
  // The whole `extra` object becomes nothing, not just its "deep" member.
  EXPECT_TRUE(ManifestPathValue(ManifestRequestValues(d), "extra").IsNothing());
}

TEST(ManifestRequestValuesTest, ALargeDataURLIsHeldOnce) {
  GenerationRequest r;
  r.prompt = "p";
  r.images = {Ref("", "data:image/png;base64," + std::string(1 << 20, 'A'))};
  // Copying the vector gives the input its own string with equal content, so sharing must hold
  // across separate strings too.
  r.inputs = r.images;  // the executor's own copy of the same medium
  Value v = ManifestRequestValues(r);
  Value data = ManifestPathValue(v, "images.0.dataUrl");
  ASSERT_TRUE(data.IsText());
  // Equal JSON would not prove anything about memory: five separate copies of this 1 MiB text
  // would compare equal as well. In the message, part 0 is the prompt and part 1 the image.
  for (const char* path : {"images.0.value", "images.0.source.value", "inputs.0.dataUrl",
                           "messages.0.content.1.image_url.url"}) {
    EXPECT_TRUE(ManifestPathValue(v, path).SharesWith(data)) << path;
  }
}

TEST(ManifestRequestValuesTest, FieldExpressionsAndTransforms) {
  GenerationRequest r;
  r.model = "chan::Vendor-Pro-1 ";
  r.duration = 0;
  r.image_count = 2;
  r.resolution = " 4K ";
  r.extra["res"] = "720";
  r.extra["f"] = 3.9;
  r.extra["t"] = " 3 ";
  r.extra["mode"] = "AUTO";
  struct C {
    const char* expr;
    const char* want;  // canonical JSON or "<nothing>"
  };
  // Model conditions compare with the lower-case id "vendor-pro-1" after trimming and lowering
  // their argument, and an empty argument matches no model. `resolution_p` leaves " 4K "
  // untouched, spaces included, while `video_resolution` normalizes it to "4k". The "request."
  // prefix is case-sensitive, so "Request.duration" is literal text.
  const C cases[] = {
      {"x|omit_unless_model_contains:pro", R"("x")"},
      {"x|omit_unless_model_contains:PRO ", R"("x")"},
      {"x|omit_unless_model_contains:lite", "<nothing>"},
      {"x|omit_unless_model_contains:", "<nothing>"},
      {"x|omit_if_model_contains:pro", "<nothing>"},
      {"x|omit_unless_model_equals:vendor-pro-1", R"("x")"},
      {"x|omit_if_model_equals:other", R"("x")"},
      {"request.duration|omit_zero", "<nothing>"},
      {"request.missing|bool", "false"},
      {"request.missing|trim", "<nothing>"},
      {"request.extra.res|resolution_p", R"("720p")"},
      {"request.resolution|video_resolution", R"("4k")"},
      {"request.resolution|resolution_p", R"(" 4K ")"},
      {"request.extra.mode|omit_auto", "<nothing>"},
      {"request.imageCount|omit_empty", "<nothing>"},
      {"request.extra.f|int", "3"},
      {"request.extra.t|int", "3"},
      {"request.prompt|int", "0"},
      {"taskId", R"("t-9")"},
      {"plainword", R"("plainword")"},
      {"Request.duration", R"("Request.duration")"},
      {" request.imageCount | int | omit_zero ", "2"},
      {"request.extra.t|trim|upper", R"("3")"},
      {"request.missing|unknown_transform", "<nothing>"},
      {"yes|bool", "true"},
  };
  Value values = ManifestRequestValues(r);
  for (const C& c : cases) {
    Value got = ManifestExpressionValue(c.expr, "t-9", r, &values);
    EXPECT_EQ(got.IsNothing() ? "<nothing>" : ValueJsonText(got), c.want) << c.expr;
    // Without the prepared values the answer is the same.
    Value again = ManifestExpressionValue(c.expr, "t-9", r);
    EXPECT_TRUE(SameJson(got, again)) << c.expr;
  }
  EXPECT_EQ(NormalizeLegacyManifestVideoResolution(" 720P "), "720p");
  EXPECT_EQ(NormalizeLegacyManifestVideoResolution("1080"), "1080p");
}

TEST(ManifestRequestValuesTest, WorkflowMatchesModelProviderAndCapability) {
  Manifest m;
  m.metadata.id = " acme ";
  ManifestWorkflow no_cap;
  no_cap.id = "wf";
  no_cap.provider_id = "acme";
  ManifestWorkflow other_provider = no_cap;
  other_provider.capability = "video";
  other_provider.provider_id = "else";
  ManifestWorkflow good = no_cap;
  good.capability = "video";
  good.label = "Good";
  Parameter p;
  p.name = " size ";
  p.mapping = "input.size";
  p.values = {"s", "l"};
  p.min = 1;
  good.parameters = {p};
  // The order matters: the first two entries must be passed over, one for its missing capability
  // and one for its provider, before `good` is reached. The manifest id " acme " has to be trimmed
  // to equal the provider id.
  m.contributes.workflows = {no_cap, other_provider, good};

  GenerationRequest r;
  r.model = "chan::wf";
  Value v = ManifestWorkflowValues(m, r);
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(At(v, "label"), R"("Good")");
  // The allowed values appear under the parameter's mapping and again under its trimmed name.
  EXPECT_EQ(At(v, "values"), R"({"input.size":["s","l"],"size":["s","l"]})");
  EXPECT_EQ(At(v, "parameters.0.min"), "1");
  EXPECT_TRUE(ManifestPathValue(v, "parameters.0.max").IsNothing());

  // Workflow ids are compared with case, unlike the lower-case model id used by the transforms.
  r.model = "WF";
  EXPECT_TRUE(ManifestWorkflowValues(m, r).IsNothing());
  r.model = "wf";
  r.capability = "image";
  EXPECT_TRUE(ManifestWorkflowValues(m, r).IsNothing());
}

}  // namespace
}  // namespace zolvex::protocol
