/*
 * Runs CopyEagleItemTo against a fake Eagle server and a small library on disk, with an access
 * check that records the ids it is asked about. One test follows the successful copy under each
 * plug-in id; the other provokes each refusal in turn and checks that the files keep their bytes.
 * The server's request count shows how far the calls got.
 */
#include "app/bootstrap/eagle_connector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "library/eagle/fake_eagle_test_support.h"

namespace zolvex::bootstrap {
namespace {

namespace fs = std::filesystem;
using eagle::testing_support::FakeEagle;
using eagle::testing_support::PortForwarder;
using eagle::testing_support::WriteBytes;

// The workspace owner, without stored resources: the Eagle copy reads none.
class EagleSaveOwner final : public OwnedResources {
 public:
  Result<std::string> LocalOwner(const Context&) override { return std::string("owner"); }
  Result<OwnedResourceRecord> Resource(std::string_view, std::string_view) override {
    return Fail("no resources here");
  }
  Result<int> OpenObject(std::string_view) override { return Fail("no resources here"); }
};

// A file that cannot be read gives a marker text, so the comparison fails with a readable
// difference.
std::string ReadText(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string("<missing>");
}

class EagleConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eagle_.server.ok());
    fs::path root = fs::canonical(tmp_.path()) / "Lib.library";
    item_dir_ = root / "images" / "PHOTO1.info";
    WriteBytes(item_dir_ / "photo.png", "ORIGINAL");
    WriteBytes(item_dir_ / "photo_thumbnail.png", "THUMB");
    eagle_.SetLibraryPath(root.string());
    eagle_.SetThumbnail("PHOTO1", (item_dir_ / "photo_thumbnail.png").string());
    fs::create_directories(out_);
  }

  // Allows the ids in `usable` and records every id asked about.
  PluginAccessCheck Access(std::vector<std::string> usable) {
    // `usable` is copied into the function because the check outlives this call; `asked_` is
    // reached through the fixture and collects across calls until a test clears it.
    return [this, usable](std::string_view user, std::string_view id) -> Status {
      asked_.push_back(std::string(user) + "/" + std::string(id));
      for (const std::string& u : usable) {
        if (u == id) return Ok();
      }
      return Fail(NewAppError(403, "refused " + std::string(id)));
    };
  }

  testing::TempDir tmp_;
  fs::path item_dir_;
  // Initialised from tmp_, as client_ is from the port of eagle_, so both sources must stay
  // declared above their users.
  fs::path out_ = tmp_.path() / "out";
  FakeEagle eagle_;
  eagle::Client client_{std::make_shared<PortForwarder>(eagle_.server.port())};
  EagleSaveOwner owner_;
  std::vector<std::string> asked_;
};

TEST_F(EagleConnectorTest, CopiesTheItemWhileEitherPluginIdIsUsable) {
  const std::string dest = (out_ / "saved.png").string();
  ASSERT_TRUE(
      CopyEagleItemTo(&owner_, Access({"eagle-asset-connector"}), client_, "", "PHOTO1", dest));
  EXPECT_EQ(ReadText(dest), "ORIGINAL");
  // Two entries in this order show that the current id was tried, refused, and followed by the
  // older one.
  EXPECT_EQ(asked_, (std::vector<std::string>{"owner/zolvex-plugin-eagle-asset-connector",
                                              "owner/eagle-asset-connector"}));

  // New bytes in the original make the second copy visible: with the old ones, a call that wrote
  // nothing would look the same. The record is cleared so that it holds this call's question
  // alone.
  WriteBytes(item_dir_ / "photo.png", "CHANGED");
  asked_.clear();
  ASSERT_TRUE(CopyEagleItemTo(&owner_, Access({"zolvex-plugin-eagle-asset-connector"}), client_, "",
                              "PHOTO1", dest));
  EXPECT_EQ(ReadText(dest), "CHANGED");
  EXPECT_EQ(asked_, (std::vector<std::string>{"owner/zolvex-plugin-eagle-asset-connector"}));
}

TEST_F(EagleConnectorTest, RefusalsComeInOrderAndLeaveTheDestination) {
  const fs::path dest = out_ / "kept.png";
  WriteBytes(dest, "KEPT");
  struct Case {
    const char* name;
    OwnedResources* resources;
    std::vector<std::string> usable;
    std::string item;
    std::string destination;
    std::string message;
  };
  // The first two cases have no usable plug-in either, so their messages prove the order: the
  // backend and the destination are judged before access. The last two allow just the older id, so
  // they get past access to the item and the copy.
  const Case cases[] = {
      {"no backend", nullptr, {}, "PHOTO1", dest.string(), "本地后端尚未就绪"},
      {"a folder", &owner_, {}, "PHOTO1", out_.string(), "保存位置不能是文件夹"},
      {"no plug-in",
       &owner_,
       {},
       "PHOTO1",
       dest.string(),
       "refused zolvex-plugin-eagle-asset-connector"},
      {"bad item", &owner_, {"eagle-asset-connector"}, "..", dest.string(), "Eagle 素材 ID 无效"},
      {"the original itself",
       &owner_,
       {"eagle-asset-connector"},
       "PHOTO1",
       (item_dir_ / "photo.png").string(),
       "不能覆盖正在导出的原文件"},
  };
  for (const Case& c : cases) {
    Status st = CopyEagleItemTo(c.resources, Access(c.usable), client_, "", c.item, c.destination);
    // A success has no error to read, so the test stops here rather than go on to error().
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.message) << c.name;
  }
  EXPECT_EQ(ReadText(dest), "KEPT");
  EXPECT_EQ(ReadText(item_dir_ / "photo.png"), "ORIGINAL");
  // Only the same-file case got as far as Eagle (library, then thumbnail).
  EXPECT_EQ(eagle_.server.RequestCount(), 2u);
}

}  // namespace
}  // namespace zolvex::bootstrap
