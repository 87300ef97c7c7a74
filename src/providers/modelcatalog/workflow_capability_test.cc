/*
 * Checks the workflow capability functions by building parameters by hand, applying them to a base
 * section and comparing the fields that result. Most tests go through one helper that parses the
 * defaults from JSON text and returns the changed copy, so no test alters another's base. The
 * default readers are also tested directly, on one object that mixes value types.
 */
#include "providers/modelcatalog/workflow_capability.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "providers/modelcatalog/video_defaults.h"

namespace zolvex::modelcatalog {
namespace {

using Strings = std::vector<std::string>;
using Ints = std::vector<int64_t>;
using protocol::Parameter;

// Leaves the mapping unset, so these parameters are found by name unless a test fills the mapping
// in.
Parameter Param(std::string name, std::string type = "string", std::vector<std::string> values = {},
                std::optional<int64_t> min = {}, std::optional<int64_t> max = {},
                bool required = false) {
  Parameter p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.values = std::move(values);
  p.min = min;
  p.max = max;
  p.required = required;
  return p;
}

// The base is taken by value: a caller's section stays as it was and can be compared with the
// result or used again.
VideoCapabilityConfig Applied(std::vector<Parameter> params, std::string_view defaults = "{}",
                              VideoCapabilityConfig base = DefaultVideoCapabilityConfig("newapi",
                                                                                        "m")) {
  protocol::ManifestWorkflow w;
  w.parameters = std::move(params);
  // Dereferenced unchecked, so the defaults text has to be a valid JSON object.
  w.defaults = *ParseJsonObject(defaults);
  ApplyProtocolWorkflowVideoCapability(&base, w);
  return base;
}

TEST(WorkflowCapabilityTest, RatiosAndResolutions) {
  auto v =
      Applied({Param("ratio", "string", {" 16:9 ", "16:9", "9:16", ""})}, R"({"ratio":"9:16"})");
  EXPECT_EQ(v.ratios, (Strings{"16:9", "9:16"}));
  EXPECT_EQ(v.default_ratio, "9:16");
  // "4:3" is not among the listed ratios, so the first entry becomes the default.
  EXPECT_EQ(
      Applied({Param("ratio", "string", {"16:9", "9:16"})}, R"({"ratio":"4:3"})").default_ratio,
      "16:9");

  // The default differs from the list only in case; the result carries the list's "1080p". The
  // ratios of the base are emptied because only resolutions are declared.
  auto r = Applied({Param("resolution", "string", {"720p", "1080p"})}, R"({"resolution":"1080P"})");
  EXPECT_TRUE(r.ratios.empty());
  EXPECT_EQ(r.default_ratio, "");
  EXPECT_EQ(r.resolutions, (Strings{"720p", "1080p"}));
  EXPECT_EQ(r.default_resolution, "1080p");

  // A parameter found through its mapping.
  Parameter mapped = Param("ar", "string", {"1:1"});
  // The name "ar" matches none of the words looked for, so only the trimmed mapping can find this
  // parameter.
  mapped.mapping = " aspectRatio ";
  EXPECT_EQ(Applied({mapped}).ratios, (Strings{"1:1"}));
}

// Each case runs against the same base range of 1..15 with default 6. The enum cases expect min
// and max of 0, which shows that the old bounds are not carried over.
TEST(WorkflowCapabilityTest, Durations) {
  struct Case {
    const char* name;
    Parameter param;
    const char* defaults;
    std::string selection;
    Ints values;
    int64_t min, max, default_value;
  } cases[] = {
      {"enum drops +, repeats and non-positive",
       Param("duration", "string", {"5", "+10", "10", "10", "0"}),
       "{}",
       "enum",
       {5, 10},
       0,
       0,
       5},
      {"enum takes a listed default",
       Param("duration", "string", {"5", "10"}),
       R"({"duration":"10"})",
       "enum",
       {5, 10},
       0,
       0,
       10},
      {"range with an outside default clamps the previous",
       Param("duration", "integer", {}, 3, 12),
       R"({"duration":20})",
       "range",
       {},
       3,
       12,
       6},
      {"range takes an inside default",
       Param("duration", "integer", {}, 3, 12),
       R"({"duration":8.0})",
       "range",
       {},
       3,
       12,
       8},
      {"only a default", Param("duration"), R"({"duration":8})", "enum", {8}, 0, 0, 8},
      {"durations are held to an hour",
       Param("duration", "integer", {}, 1, 100000),
       "{}",
       "range",
       {},
       1,
       3600,
       6},
      {"a huge listed value is held to an hour",
       Param("duration", "string", {"999999"}),
       "{}",
       "enum",
       {3600},
       0,
       0,
       3600},
  };
  VideoCapabilityConfig base = DefaultVideoCapabilityConfig("newapi", "m");
  // The final 6 is the previous default, which the range cases fall back to when the workflow
  // gives none that fits.
  base.duration = {"range", 1, 15, 1, 0, false, {}, 6};
  for (const Case& c : cases) {
    auto v = Applied({c.param}, c.defaults, base);
    EXPECT_EQ(v.duration.selection, c.selection) << c.name;
    EXPECT_EQ(v.duration.values, c.values) << c.name;
    EXPECT_EQ(v.duration.min, c.min) << c.name;
    EXPECT_EQ(v.duration.max, c.max) << c.name;
    EXPECT_EQ(v.duration.default_value, c.default_value) << c.name;
  }
  // Nothing usable keeps the duration.
  EXPECT_EQ(Applied({Param("duration", "string", {"x"})}, "{}", base).duration.max, 15);
}

TEST(WorkflowCapabilityTest, ReferencesAndOperations) {
  // An array with no declared maximum takes 9 images; being optional and having a prompt, it also
  // allows text alone.
  auto images = Applied({Param("images", "array"), Param("prompt")});
  EXPECT_EQ(images.references.min_images, 0);
  EXPECT_EQ(images.references.max_images, 9);
  EXPECT_EQ(images.operations, (Strings{"text_to_video", "image_to_video", "reference_to_video"}));

  auto without_prompt = Applied({Param("images", "array")});
  EXPECT_EQ(without_prompt.operations, (Strings{"image_to_video", "reference_to_video"}));

  // A required non-array image gives exactly one, which rules out text alone despite the prompt,
  // and a maximum of 1 rules out the reference operation.
  auto single = Applied({Param("image", "string", {}, {}, {}, true), Param("prompt")});
  EXPECT_EQ(single.references.min_images, 1);
  EXPECT_EQ(single.references.max_images, 1);
  EXPECT_EQ(single.operations, (Strings{"image_to_video"}));
  EXPECT_EQ(single.default_operation, "image_to_video");

  VideoCapabilityConfig no_limit = DefaultVideoCapabilityConfig("newapi", "m");
  // Set to 0 so that the byte and duration defaults are filled in, whatever the base config holds.
  no_limit.references.max_video_bytes = 0;
  auto videos = Applied({Param("videos", "array", {}, {}, 2)}, "{}", no_limit);
  EXPECT_EQ(videos.references.max_videos, 2);
  EXPECT_EQ(videos.references.max_video_bytes, 209715200);
  EXPECT_EQ(videos.references.max_video_duration, 15);
  // No image parameter is declared, so the image maximum goes to 0 instead of keeping the base's.
  EXPECT_EQ(videos.references.max_images, 0);

  VideoCapabilityConfig limited = no_limit;
  // A byte limit that is not 0 also protects the duration beside it: 7 stays and is not replaced
  // by 15.
  limited.references.max_video_bytes = 1000;
  limited.references.max_video_duration = 7;
  auto kept = Applied({Param("videos", "array", {}, {}, 2)}, "{}", limited);
  EXPECT_EQ(kept.references.max_video_bytes, 1000);
  EXPECT_EQ(kept.references.max_video_duration, 7);

  // Counts a manifest declares are held to 100.
  EXPECT_EQ(Applied({Param("images", "array", {}, 500, 100000)}).references.max_images, 100);
  // The minimum of 500 is cut to the maximum after that has been held to 100, so both end equal.
  EXPECT_EQ(Applied({Param("images", "array", {}, 500, 100000)}).references.min_images, 100);
}

// A prompt alone is not a media parameter, so the function returns before it touches either part.
TEST(WorkflowCapabilityTest, NoMediaParametersLeaveReferencesAndOperations) {
  VideoCapabilityConfig base = DefaultVideoCapabilityConfig("newapi", "m");
  auto v = Applied({Param("prompt")}, "{}", base);
  EXPECT_EQ(v.operations, base.operations);
  EXPECT_EQ(v.references.max_images, base.references.max_images);
}

TEST(WorkflowCapabilityTest, DefaultReaders) {
  auto d = *ParseJsonObject(R"({"a":"","b":true,"c":2.5,"i":" 7 ","p":"+3","f":4.0,"x":[1]})");
  // The blank key is skipped, "a" is an empty string and "x" an array, so the search ends at the
  // boolean.
  EXPECT_EQ(WorkflowDefaultString(d, {"", "a", "x", "b"}), "true");
  EXPECT_EQ(WorkflowDefaultString(d, {"c"}), "2.5");
  EXPECT_EQ(WorkflowDefaultString(d, {"missing"}), std::nullopt);
  // "+3" is refused for its sign and 2.5 is not whole, so " 7 " is reached and trimmed.
  EXPECT_EQ(WorkflowDefaultInt(d, {"p", "c", "i"}), 7);
  EXPECT_EQ(WorkflowDefaultInt(d, {"f"}), 4);
  // An empty string does not parse and a boolean is not read as 1, unlike in the string reader,
  // which gives it a text form.
  EXPECT_EQ(WorkflowDefaultInt(d, {"a", "b"}), std::nullopt);
}

}  // namespace
}  // namespace zolvex::modelcatalog
