/*
 * Runs the local storage port against a fake object store and real files in a temporary data
 * folder. The fixture builds a port whose opener reads from the asset service, and a test enables
 * the storage by saving the fake store's settings where the port loads them. Besides the returned
 * link or error, the tests check two side effects: no temporary copy is left behind, and a refused
 * or cancelled upload makes no call to the store.
 */
#include "providers/generation/references/reference_storage_port.h"

#include <gtest/gtest.h>

#include "base/kernel/files.h"
#include "media/referencestorage/upload_test_support.h"
#include "providers/generation/references/reference_test_support.h"
#include "system/outbound/request_signing.h"

namespace zolvex::generation {
namespace {

// Keeps each report as "label:state" in order of arrival. The reporting method is const, so the
// list and its mutex have to be mutable.
class RecordingProgress final : public ReferenceProgressPort {
 public:
  void ReportReference(const ReferenceProgress& p) const override {
    std::lock_guard l(mu);
    stages.push_back(p.label + ":" + p.state);
  }
  void ClearReference() const override {}
  mutable std::mutex mu;
  mutable std::vector<std::string> stages;
};

class ReferenceStoragePortTest : public ReferencePrepTest {
 protected:
  void SetUp() override {
    ReferencePrepTest::SetUp();
    // The folder starts without a settings file, which the port treats as a disabled storage until
    // EnableStorage is called.
    data_dir_ = dir_.path() / "data";
    std::filesystem::create_directories(data_dir_);
  }
  void EnableStorage() {
    auto saved = referencestorage::Save(data_dir_, store_.Settings());
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  // The opener holds a plain pointer to the fixture's service, so a port must not be used after
  // the fixture is torn down. The mode is fixed per port by the captured value.
  localReferenceStoragePort Port(bool local) {
    asset::Service* service = service_.get();
    return localReferenceStoragePort(
        [local] { return local; }, data_dir_,
        [service](std::string_view user, std::string_view id) -> Result<OpenedResource> {
          ZX_ASSIGN_OR_RETURN(auto opened, service->Open(user, id));
          OpenedResource out;
          out.info = InfoOf(opened.resource);
          out.body = std::make_unique<AssetBodyReader>(std::move(opened.body));
          return out;
        });
  }
  // A folder that does not exist sets ec and counts as 0, so the result also holds for refusals
  // that come before the folder is created.
  size_t TempFiles(const localReferenceStoragePort& port) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(port.TempDir(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  std::filesystem::path data_dir_;
  referencestorage::FakeObjectStore store_;
};

TEST_F(ReferenceStoragePortTest, UploadsAResourceByItsContent) {
  EnableStorage();
  const std::string content = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p');
  const std::string id = Store(content);
  auto port = Port(true);
  ASSERT_EQ(port.Enabled(), true);

  CallRuntime rt;
  auto progress = std::make_shared<RecordingProgress>();
  rt.reference_progress = progress;
  const Context ctx = WithRuntime(Context::Background(), rt);
  auto link = port.Upload(ctx, "u", id);
  ASSERT_TRUE(link) << link.error().Text();
  // The object's name is the SHA-256 of its content. That is why the upload as a buffer further
  // down must give the same link and leave the object count at 1.
  const std::string want =
      store_.Settings().public_base_url + "/zolvex/references/" + outbound::Sha256Hex(content);
  EXPECT_EQ(*link, want);
  EXPECT_EQ(store_.Object("zolvex/references/" + outbound::Sha256Hex(content)), content);
  ASSERT_FALSE(progress->stages.empty());
  EXPECT_EQ(progress->stages.front(), "参考素材:preparing");
  EXPECT_EQ(TempFiles(port), 0u);
  // The copy folder is the owner's alone.
  EXPECT_EQ(std::filesystem::status(port.TempDir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The same bytes as a buffer land on the same object.
  auto again = port.UploadBytes(Context::Background(), content);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, want);
  EXPECT_EQ(store_.ObjectCount(), 1u);
}

TEST_F(ReferenceStoragePortTest, RefusalsBeforeAnythingIsWritten) {
  // Local mode off: disabled without reading settings, uploads refused.
  auto remote = Port(false);
  std::filesystem::create_directories(data_dir_);
  // Broken settings make the next check meaningful: had the port loaded them before looking at the
  // mode, Enabled would return an error instead of false.
  ASSERT_TRUE(WriteFileAtomic(data_dir_ / referencestorage::kSettingsFileName, "{broken"));
  EXPECT_EQ(remote.Enabled(), false);
  auto s = remote.Upload(Context::Background(), "u", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "当前工作区未启用本地素材上传");

  // Unreadable settings: Enabled reports the load error.
  auto local = Port(true);
  EXPECT_FALSE(local.Enabled().has_value());
  // Settings are loaded before the temporary copy is made, so this fails without writing the three
  // bytes anywhere.
  s = local.UploadBytes(Context::Background(), "abc");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "参考素材对象存储配置无法读取");
  std::filesystem::remove(data_dir_ / referencestorage::kSettingsFileName);

  // No settings file: disabled, no error.
  EXPECT_EQ(local.Enabled(), false);
  // Upload opens the resource before it loads any settings, so a missing resource is reported as
  // such even while the storage is disabled.
  s = local.Upload(Context::Background(), "u", "missing");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "参考素材无法读取，请检查素材是否仍在当前工作区");

  // A disabled storage refuses with its own message and leaves no copy.
  s = local.UploadBytes(Context::Background(), "abc");
  ASSERT_FALSE(s);
  EXPECT_EQ(TempFiles(local), 0u);
  EXPECT_TRUE(store_.Calls().empty());

  // A cancelled task stops before the copy.
  EnableStorage();
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // The storage is enabled by now, so cancellation is the only reason left for the refusal.
  s = local.UploadBytes(cancelled, "abc");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCanceled));
  EXPECT_EQ(TempFiles(local), 0u);
  EXPECT_TRUE(store_.Calls().empty());
}

// A reader that cancels the task while its bytes are being copied, so the
// check after the copy is what stops the upload.
class CancellingReader final : public platform::PayloadReader {
 public:
  explicit CancellingReader(Context ctx) : ctx_(std::move(ctx)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The first call delivers one byte and the second reports the end with 0, so the copy itself
    // succeeds.
    if (done_) return size_t{0};
    done_ = true;
    // Cancelling this copy of the context has to reach the test's own ctx, which is the one
    // UploadReader checks.
    ctx_.Cancel();
    buf[0] = 'x';
    return n > 0 ? size_t{1} : size_t{0};
  }

 private:
  Context ctx_;
  bool done_ = false;
};

TEST_F(ReferenceStoragePortTest, CancelledDuringTheCopyStopsBeforeTheUpload) {
  EnableStorage();
  auto port = Port(true);
  Context ctx = Context::Background().WithCancel();
  CancellingReader reader(ctx);
  // Called directly because the public uploads build their own readers. The task is still live at
  // the first check; the single byte is copied, and the check after closing the file returns the
  // cancellation while the temporary copy is removed.
  auto s = port.UploadReader(ctx, reader);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCanceled));
  EXPECT_EQ(TempFiles(port), 0u);
  EXPECT_TRUE(store_.Calls().empty());
}

}  // namespace
}  // namespace zolvex::generation
