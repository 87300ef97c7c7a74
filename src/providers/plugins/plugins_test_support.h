// Test support of the plug-in runtime tests: manifests with one declarative
// provider, plug-in package archives written by libarchive, a store that can
// be told to refuse commits, and a fixture with a real workspace database
// file, a data folder and a fake clock.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::plugins {

// A v3 manifest of plug-in `id` contributing provider `provider`.
inline std::string ManifestDoc(std::string_view id, std::string_view provider,
                               std::string_view version = "1.0.0", std::string_view extra = "") {
  // The arguments go into the JSON unescaped, so they must not hold quotes or backslashes that
  // need escaping. `extra` is one or more whole members without a leading comma, such as "x":1,
  // and lands at the top level before "contributes".
  std::string doc = R"({"apiVersion":"zolvex.plugin/v3","id":")" + std::string(id) +
                    R"(","name":"Plug )" + std::string(id) + R"(","version":")" +
                    std::string(version) + "\"";
  if (!extra.empty()) doc += "," + std::string(extra);
  doc += R"(,"contributes":{"providers":[{"id":")" + std::string(provider) +
         R"(","label":"P","capabilities":["image"],"scopes":["creation"],)"
         R"("create":{"method":"post","path":"/v1/images"}}]}})";
  return doc;
}

// A zip archive with the given files, then the given symbolic links
// (name, target).
inline std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& files,
                         const std::vector<std::pair<std::string, std::string>>& links = {}) {
  // libarchive hands its output to the callback below, which appends to this string through the
  // client pointer, so the string must stay in place until the archive is closed.
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        // Returning the full count tells libarchive that the whole buffer was taken.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the entry before the header is written, because libarchive accepts no
    // more data than the header announced.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  for (const auto& [name, target] : links) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
    archive_write_header(a, e);
    archive_entry_free(e);
  }
  // The close writes the zip's central directory through the callback, so `out` is complete only
  // after it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string PackageOf(std::string_view id, std::string_view provider,
                             std::string_view version = "1.0.0") {
  // The smallest package: a lone manifest.json at the archive root.
  return ZipOf({{"manifest.json", ManifestDoc(id, provider, version)}});
}

inline void WriteText(const std::filesystem::path& path, std::string_view data) {
  // Missing parent folders are created, and an old file is replaced. The temporary stream closes
  // at the end of its statement, so the next line of a test can read the file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// An npm package folder of plug-in `id` with its manifest under "zolvex";
// the id comes from the package name (`name`, the id when empty).
inline void WritePackageFolder(const std::filesystem::path& dir, std::string_view id,
                               std::string_view provider, std::string_view version = "1.0.0",
                               std::string_view name = "") {
  // When `name` is given, `id` shows only in the display name "Plug <id>". The version is the
  // package's own, not a member of the "zolvex" block.
  WriteText(dir / "package.json",
            R"({"name":")" + std::string(name.empty() ? id : name) + R"(","version":")" +
                std::string(version) + R"(","zolvex":{"name":"Plug )" + std::string(id) +
                R"(","contributes":{"providers":[{"id":")" + std::string(provider) +
                R"(","label":"P","capabilities":["image"],"scopes":["creation"],)"
                R"("create":{"method":"post","path":"/v1/images"}}]}}})");
}

// One entry of a tar archive written by the tests: any type flag, any
// name, pax records of its own.
struct TarEntry {
  std::string name{};
  std::string data{};
  // The ustar type flag: '0' is a regular file, '1' a hard link, '2' a symbolic link, '5' a
  // folder.
  char type = '0';
  // The target, which matters for the link types only.
  std::string link{};
  int mode = 0644;
  std::string pax{};  // "<len> key=value\n" records put in an "x" header first
};

inline std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length at the front counts its own digits, so it is searched for. For path=ab the body has
  // 9 bytes: 10 is tried first, but two digits and 9 bytes make 11, so the record starts with
  // "11".
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

inline void AppendTarHeader(std::string& out, std::string_view name, size_t size, char type,
                            std::string_view link, int mode) {
  // Zeroed, so unset fields and the tails of short names read as NUL. A name or link over 100
  // bytes is cut to fit its field; a longer one needs a pax record.
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Numbers are octal text ended by a NUL: a size of 512 becomes "00000001000".
  std::snprintf(h + 124, 12, "%011zo", size);
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  // Six bytes take in the literal's NUL, which belongs to the ustar magic; the version after it
  // has no NUL.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is defined over the header with its own field read as eight spaces, so this comes
  // after the other fields are filled and before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // Unsigned bytes keep a non-ASCII name from lowering the sum.
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  // The field ends as six digits, a NUL and a space; snprintf has written the first seven bytes.
  h[155] = ' ';
  out.append(h, 512);
}

inline void AppendTarData(std::string& out, std::string_view data) {
  out.append(data);
  // Pads to a whole 512-byte block: 2 bytes get 510 NULs. The outer modulo keeps 512 bytes, or
  // none, from getting a needless extra block.
  out.append((512 - data.size() % 512) % 512, '\0');
}

inline std::string Gzip(std::string_view raw) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single Z_FINISH call can write the whole stream; the string is
  // then cut to the bytes produced.
  std::string out(deflateBound(&zs, raw.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string TarGz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& e : entries) {
    // A pax header applies to the entry right after it, so it is written first.
    if (!e.pax.empty()) {
      AppendTarHeader(tar, "PaxHeader", e.pax.size(), 'x', "", 0644);
      AppendTarData(tar, e.pax);
    }
    AppendTarHeader(tar, e.name, e.data.size(), e.type, e.link, e.mode);
    AppendTarData(tar, e.data);
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  return Gzip(tar);
}

// A gzip under 1 MiB of pax headers and folders (no file bytes) that
// inflates past 128 MiB.
inline std::string GzipBomb(std::string_view folder) {
  // The record is 133136 bytes, padded to 133632. With its header and the folder's, each round
  // adds 134656 bytes, so 1000 rounds give 134656000, just over the 134217728 of 128 MiB. The
  // repeated letter is what makes it compress so well.
  const std::string pad = PaxRecord("comment", std::string(130 << 10, 'a'));
  std::string tar;
  for (int i = 0; i < 1000; ++i) {
    AppendTarHeader(tar, "PaxHeader", pad.size(), 'x', "", 0644);
    AppendTarData(tar, pad);
    AppendTarHeader(tar, std::string(folder) + "/d" + std::to_string(i) + "/", 0, '5', "", 0755);
  }
  tar.append(1024, '\0');
  return Gzip(tar);
}

// The repository store, with commits refused on demand.
class SwitchableStore final : public Store {
 public:
  explicit SwitchableStore(repository::Repository repo) : inner_(std::move(repo)) {}
  // Atomic, so a test can flip the switches while another thread is using the store.
  std::atomic<bool> refuse_commits{false};
  std::atomic<bool> refuse_loads{false};

  Status CommitPluginRegistry(const RegistryCommit& commit) override {
    // Refused before the inner store is reached, so the database keeps its previous registry.
    if (refuse_commits) return Fail("database is locked");
    return inner_.CommitPluginRegistry(commit);
  }
  Status DeletePluginStates(std::string_view id) override { return inner_.DeletePluginStates(id); }
  Result<std::map<std::string, int64_t>> EnabledPluginUserCounts() override {
    return inner_.EnabledPluginUserCounts();
  }
  Result<std::optional<std::vector<RegistryRecord>>> LoadPluginRegistry() override {
    if (refuse_loads) return Fail("disk I/O error");
    return inner_.LoadPluginRegistry();
  }
  Result<std::optional<model::PluginPlatformState>> PluginPlatformState(
      std::string_view id) override {
    return inner_.PluginPlatformState(id);
  }
  Status SavePluginPlatformState(const model::PluginPlatformState& s) override {
    return inner_.SavePluginPlatformState(s);
  }
  Status SaveUserPluginState(const model::UserPluginState& s) override {
    return inner_.SaveUserPluginState(s);
  }
  Result<std::optional<model::UserPluginState>> UserPluginState(std::string_view user,
                                                                std::string_view id) override {
    return inner_.UserPluginState(user, id);
  }

 private:
  RepositoryStore inner_;
};

class RuntimeTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Built on the base fixture's repository, so StoreTest::SetUp has to run first.
    store_ = std::make_shared<SwitchableStore>(repo_);
    std::filesystem::create_directories(OfficialDir());
    places_.official_dir = [dir = OfficialDir()]() -> Result<std::filesystem::path> { return dir; };
  }

  // The official package folder beside the "program" (empty by default).
  std::filesystem::path OfficialDir() const { return dir_.path() / "official"; }

  std::filesystem::path DataDir() const { return dir_.path() / "data"; }
  std::filesystem::path PackageDir() const { return DataDir() / "plugin-packages"; }

  // Each call uses the same data folder and store, so opening a second runtime in one test shows
  // what a restart would find.
  Result<std::unique_ptr<PluginRuntime>> TryOpen(std::shared_ptr<ReferenceSource> refs = nullptr) {
    return PluginRuntime::NewRuntimeWithReferences(DataDir().string(), store_, std::move(refs),
                                                   clock_, places_);
  }
  std::unique_ptr<PluginRuntime> Open() {
    auto rt = TryOpen();
    // A failed open fails the test without stopping it and gives null, so the caller must check
    // before using the pointer.
    EXPECT_TRUE(rt) << rt.error().Text();
    return rt ? std::move(*rt) : nullptr;
  }

  // Writes the registry setting directly.
  void Seed(const std::vector<RegistryRecord>& records) {
    // ASSERT_TRUE leaves only this helper, not the test. The commit goes through the switchable
    // store, so it fails while refuse_commits is set.
    ASSERT_TRUE(store_->CommitPluginRegistry(RegistryCommit{records, std::nullopt, ""}));
  }
  std::string StoredRegistry() {
    auto v = db_->QueryValue("SELECT value_json FROM system_settings WHERE key = ?",
                             {sqldb::Value(std::string("plugin_registry"))});
    EXPECT_TRUE(v);
    return v && *v ? (*v)->AsText() : "<none>";
  }
  std::vector<std::string> Blobs() const {
    std::vector<std::string> names;
    // The folder must exist, or the iterator throws. Every entry is listed, leftover temporary
    // files included, and sorted because the iteration order is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(PackageDir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<SwitchableStore> store_;
  ShippedPlaces places_;
};

inline RegistryRecord RecordOf(std::string id, std::string raw, std::string source = "uploaded") {
  RegistryRecord r;
  r.id = std::move(id);
  r.raw = std::move(raw);
  r.source = std::move(source);
  return r;
}

// Ends a loop's context when a test leaves, before the loop's thread is
// joined.
struct StopOnExit {
  Context ctx;
  // Declare it after the std::jthread: locals are destroyed in reverse order, so the cancel comes
  // before the join. Without it, an ASSERT that returns early would leave the join waiting for a
  // loop nobody told to end.
  ~StopOnExit() { ctx.Cancel(); }
};

}  // namespace zolvex::plugins
