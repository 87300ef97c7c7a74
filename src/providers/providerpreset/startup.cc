/*
 * Builds the package's lookup tables in one pass and publishes them through a single process-wide
 * pointer. BuildTables stops at the first table that fails and returns its error. LoadedTables
 * runs it once and turns an error into a log line and an abort, so a caller gets the complete set
 * or the process ends.
 */
#include "providers/providerpreset/startup.h"

#include <re2/re2.h>

#include <cstdlib>
#include <mutex>

#include "base/kernel/logger.h"

namespace zolvex::providerpreset {

namespace {

Result<std::shared_ptr<const re2::RE2>> Compile(const char* pattern) {
  auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
  // RE2 reports a bad pattern through ok() instead of throwing, so it must be asked before the
  // pattern is handed out.
  if (!re->ok()) return Fail("compile prompt pattern " + std::string(pattern) + ": " + re->error());
  return re;
}

}  // namespace

Result<Tables> BuildTables(std::span<const CatalogFile> catalog) {
  Tables t;
  ZX_ASSIGN_OR_RETURN(t.builtins, LoadCatalog(catalog));
  auto images = DecodeImageContracts(ImageContractJSON());
  if (!images) return Fail(Error::Wrap("decode image contracts", images.error()));
  t.image_contracts = std::move(*images);
  // Group 1 is the ratio value and stays unset when nothing follows the flag.
  ZX_ASSIGN_OR_RETURN(t.mj_ratio_flag, Compile(R"((?i)(?:^|\s)--(?:ar|aspect)\b(?:\s+([^\s]+))?)"));
  ZX_ASSIGN_OR_RETURN(
      t.mj_unsupported_flag,
      Compile(
          R"((?i)--(?:sd|q|quality|hd|draft|turbo|fast|relax|repeat|r|v|version|niji)(?:\s|=|$))"));
  auto defaults = DecodeProtocolDefaults(ProtocolDefaultsJSON());
  if (!defaults) return Fail(Error::Wrap("decode protocol defaults", defaults.error()));
  t.defaults = std::move(*defaults);
  auto videos = DecodeVideoContracts(VideoContractJSON());
  if (!videos) return Fail(Error::Wrap("decode video contracts", videos.error()));
  t.video_contracts = std::move(*videos);
  return t;
}

const Tables& LoadedTables() {
  static std::once_flag once;
  static const Tables* tables = nullptr;
  // Nothing reached from BuildTables may call LoadedTables, for instance through
  // ZolvexVideoContract: re-entering the same once flag on one thread would deadlock.
  std::call_once(once, [] {
    auto built = BuildTables(EmbeddedCatalogFiles());
    if (!built) {
      ProcessLogger("providerpreset").Error(built.error().Text());
      std::abort();
    }
    tables = new Tables(std::move(*built));  // lives as long as the process
  });
  return *tables;
}

void MustLoad() { (void)LoadedTables(); }

}  // namespace zolvex::providerpreset
