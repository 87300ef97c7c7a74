#include "providers/protocol/registry.h"

#include <gtest/gtest.h>

namespace zolvex::protocol {
namespace {

// A fixed description with no operations; the registry only reads metadata.
class StubAdapter final : public Adapter {
 public:
  explicit StubAdapter(protocol::Metadata m) : meta_(std::move(m)) {}
  protocol::Metadata Metadata() const override { return meta_; }
  zolvex::Result<RequestSpec> BuildCreate(const Context&, const RequestContext&) const override {
    return Fail("not used");
  }
  zolvex::Result<CreateResult> ParseCreate(const Context&, std::string_view) const override {
    return Fail("not used");
  }
  zolvex::Result<RequestSpec> BuildPoll(const Context&, const PollContext&) const override {
    return Fail("not used");
  }
  zolvex::Result<PollResult> ParsePoll(const Context&, const PollContext&,
                                       std::string_view) const override {
    return Fail("not used");
  }
  zolvex::Result<RequestSpec> BuildCancel(const Context&, const PollContext&) const override {
    return Fail("not used");
  }

 private:
  protocol::Metadata meta_;
};

AdapterPtr Make(std::string id, std::vector<std::string> aliases = {},
                std::vector<std::string> categories = {"video"},
                std::vector<std::string> scopes = {"zadavu"}, bool enabled = true,
                std::string reason = {}) {
  protocol::Metadata m;
  m.id = std::move(id);
  m.version = "1.0.0";
  m.categories = std::move(categories);
  m.scopes = std::move(scopes);
  m.legacy_aliases = std::move(aliases);
  m.enabled = enabled;
  m.unavailable_reason = std::move(reason);
  return std::make_shared<StubAdapter>(std::move(m));
}

TEST(RegistryTest, RegisterTrimsAndRefusesDuplicatesKeepingTheFirst) {
  Registry reg;
  AdapterPtr first = Make(" x ");
  ASSERT_TRUE(reg.Register(first));
  auto again = reg.Register(Make(" x "));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), R"(protocol adapter "x" is already registered)");
  EXPECT_EQ(reg.Get("x "), first);
  EXPECT_EQ(reg.Resolve("x"), first);

  EXPECT_EQ(reg.Register(nullptr).error().Text(), "protocol adapter is nil");
  protocol::Metadata blank;
  blank.id = "y";
  blank.version = "  ";
  auto blank_version = std::make_shared<StubAdapter>(blank);
  EXPECT_EQ(reg.Register(blank_version).error().Text(),
            "protocol adapter metadata requires id and version");
  EXPECT_EQ(reg.Get("y"), nullptr);
}

TEST(RegistryTest, ResolveByAliasAnswersTheFirstRegistered) {
  AdapterPtr builtin = Make("newapi", {"openai-video", "openai-videos"});
  AdapterPtr plugin = Make("plugin-video", {"openai-video", " "});
  AdapterPtr gemini = Make("gemini-generate-content");
  AdapterPtr aliased_id = Make("openai-videos");
  auto reg = NewRegistry({builtin, plugin, gemini, aliased_id});
  ASSERT_TRUE(reg);
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*reg)->Resolve(" openai-video"), builtin);
  EXPECT_EQ((*reg)->Resolve("openai-videos"), aliased_id);  // an exact id beats an alias
  EXPECT_EQ((*reg)->Resolve("google-gemini-generate-content"), gemini);
  EXPECT_EQ((*reg)->Resolve("  "), nullptr);
  EXPECT_EQ((*reg)->Resolve(""), nullptr);
  EXPECT_EQ((*reg)->Get("openai-video"), nullptr);  // Get takes ids only

  // The one direction only.
  auto reverse = NewRegistry({Make("google-gemini-generate-content")});
  EXPECT_EQ((*reverse)->Resolve("gemini-generate-content"), nullptr);

  // Once the first is gone the next in registration order answers.
  EXPECT_TRUE((*reg)->Unregister(" newapi"));
  EXPECT_EQ((*reg)->Resolve("openai-video"), plugin);
  EXPECT_FALSE((*reg)->Unregister("newapi"));
  EXPECT_TRUE((*reg)->Unregister("plugin-video"));
  EXPECT_EQ((*reg)->Resolve("openai-video"), nullptr);
}

TEST(RegistryTest, NewRegistryStopsAtTheFirstFailure) {
  auto reg = NewRegistry({Make("a"), Make("a"), nullptr});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Text(), R"(protocol adapter "a" is already registered)");
}

TEST(RegistryTest, ListFiltersAndSortsAndIsCapabilityNeedsAUsableProtocol) {
  auto reg = NewRegistry({
      Make("zeta", {}, {"video"}, {"zadavu", "agent"}),
      Make("alpha", {"al"}, {"text", "image"}, {"agent"}),
      Make("off", {}, {"text"}, {"agent"}, false),
      Make("broken", {"br"}, {"text"}, {"agent"}, true, "manifest failed"),
  });
  ASSERT_TRUE(reg);
  auto ids = [](const std::vector<protocol::Metadata>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids((*reg)->List("", "", false)), (V{"alpha", "zeta"}));
  EXPECT_EQ(ids((*reg)->List("", "", true)), (V{"alpha", "broken", "off", "zeta"}));
  EXPECT_EQ(ids((*reg)->List("agent", "text", true)), (V{"alpha", "broken", "off"}));
  EXPECT_EQ(ids((*reg)->List("zadavu", "", false)), (V{"zeta"}));
  EXPECT_EQ(ids((*reg)->List("", "audio", true)), V{});

  EXPECT_TRUE((*reg)->IsCapability("al", "image"));
  EXPECT_FALSE((*reg)->IsCapability("al", "video"));
  EXPECT_FALSE((*reg)->IsCapability("br", "text"));
  EXPECT_FALSE((*reg)->IsCapability("off", "text"));
  EXPECT_FALSE((*reg)->IsCapability("missing", "text"));
}

}  // namespace
}  // namespace zolvex::protocol
