#include "agents/skillhub/release_check.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <set>
#include <vector>

#include "agents/skillhub/client.h"
#include "agents/skillhub/markdown.h"
#include "agents/skillhub/paths.h"
#include "agents/skillhub/verify.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/ziparchive/reader.h"

namespace zolvex::skillhub {
namespace {

namespace json = boost::json;

constexpr char kArchiveMismatch[] = "下载包大小或 SHA-256 与指定发布版本不符";
constexpr char kBadManifest[] = "发布文件清单无效";
constexpr char kBadManifestEntry[] = "发布文件路径、数量或大小无效";
constexpr char kNotZip[] = "下载内容不是有效 ZIP";
constexpr char kCountMismatch[] = "ZIP 文件数量与清单不符";
constexpr char kStrayEntry[] = "ZIP 含不在清单中的文件、链接或重复条目";
constexpr char kUnreadableEntry[] = "无法读取 ZIP 文件";
constexpr char kTooLarge[] = "发布文件总大小超过200 MiB";
constexpr char kBadBody[] = "技能正文或内容摘要无效";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A folder, link, device or other non-file entry, as the entry records it.
bool NotPlainFile(const ziparchive::ZipEntry& e) {
  if (e.name.ends_with("/")) return true;
  if (e.FromUnix()) {
    uint32_t type = e.UnixMode() & 0170000;
    return type != 0 && type != 0100000;
  }
  return (e.external_attributes & 0x10) != 0;  // the MS-DOS folder attribute
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

std::string ContentDigest(const FileMap& files) {
  Sha256 h;
  const char zero = '\0';
  for (const auto& [path, content] : files) {  // std::map walks in byte order
    h.Add(path);
    h.Add(std::string_view(&zero, 1));
    h.Add(content);
    h.Add(std::string_view(&zero, 1));
  }
  return h.Hex();
}

Result<std::string> SkillName(std::string_view skill_md) {
  if (skill_md.empty() || !IsValidUtf8(skill_md)) return Fail("SKILL.md 缺少元信息");
  SkillMarkdownMetadata meta = ParseSkillMarkdown(skill_md);
  if (meta.malformed_frontmatter) return Fail("SKILL.md 元信息无效");
  std::string name = meta.technical_name.empty() ? meta.name : meta.technical_name;
  if (name.empty() || RuneCount(name) > kSkillNameRunes || RuneCount(meta.name) > kSkillNameRunes ||
      meta.description.empty() || RuneCount(meta.description) > kSkillDescriptionRunes) {
    return Fail("SKILL.md 名称或简介不符合 Agent Skills 格式");
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Fail("Skill 名称包含无效控制字符");
  }
  return name;
}

Result<FileMap> VerifyArchive(std::string_view archive, const Release& release) {
  if (static_cast<int64_t>(archive.size()) > kArchiveLimit ||
      static_cast<int64_t>(archive.size()) != release.archive_bytes ||
      Digest(archive) != release.archive_sha256) {
    return Fail(kArchiveMismatch);
  }
  if (!release.files || release.files->empty()) return Fail(kBadManifest);

  std::map<std::string, const ReleaseFile*> manifest;
  std::set<std::string> lower_paths;
  int64_t declared = 0;
  for (const ReleaseFile& f : *release.files) {
    if (!DataFilePath(f.path) || !lower_paths.insert(Lower(f.path)).second || f.size < 0 ||
        f.size > kReleaseFilesLimit - declared) {
      return Fail(kBadManifestEntry);
    }
    declared += f.size;
    manifest[f.path] = &f;
  }

  auto opened = ziparchive::Reader::OpenBytes(archive);
  if (!opened) return Fail(kNotZip);
  const ziparchive::Reader& zip = **opened;
  const auto& entries = zip.entries();
  if (entries.size() != manifest.size()) return Fail(kCountMismatch);

  FileMap files;
  int64_t total = 0;
  std::vector<char> buf(65536);
  for (size_t i = 0; i < entries.size(); ++i) {
    const ziparchive::ZipEntry& e = entries[i];
    auto it = manifest.find(e.name);
    if (it == manifest.end() || files.contains(e.name) || NotPlainFile(e) || (e.flags & 1) != 0 ||
        e.uncompressed_size != static_cast<uint64_t>(it->second->size)) {
      return Fail(kStrayEntry);
    }
    const ReleaseFile& want = *it->second;
    auto reader = zip.OpenEntry(i);
    if (!reader) return Fail(kUnreadableEntry);
    const size_t allowance = static_cast<size_t>(kReleaseFilesLimit - total) + 1;
    std::string content;
    bool failed = false;
    while (content.size() < allowance) {
      auto n = (*reader)->Read(buf.data(), std::min(buf.size(), allowance - content.size()));
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      content.append(buf.data(), *n);
    }
    total += static_cast<int64_t>(content.size());
    if (total > kReleaseFilesLimit) return Fail(kTooLarge);
    if (failed || static_cast<int64_t>(content.size()) != want.size ||
        Digest(content) != want.sha256) {
      return Fail("发布文件 " + want.path + " 校验失败");
    }
    if (ContainsPrivateData(content)) return Fail("发布文件 " + want.path + " 含敏感凭据或私钥");
    files.emplace(e.name, std::move(content));
  }

  auto skill = files.find("SKILL.md");
  if (skill == files.end() || skill->second.empty() || !IsValidUtf8(skill->second) ||
      ContentDigest(files) != release.content_hash) {
    return Fail(kBadBody);
  }
  ZX_RETURN_IF_ERROR(SkillName(skill->second));
  return files;
}

Result<DiscoveryRelease> Client::Discover(const Context& ctx, std::string_view skill_id,
                                          std::string_view release_id, std::string_view target,
                                          const std::vector<std::string>& capabilities) const {
  if (!ValidResourceID(skill_id) || !ValidResourceID(release_id)) {
    return Fail("必须指定有效的技能和发布版本");
  }
  std::string query;
  for (const std::string& c : capabilities) {
    if (!query.empty()) query += "&";
    query += "capability=" + QueryEscape(c);
  }
  if (!target.empty()) {
    if (!query.empty()) query += "&";
    query += "target=" + QueryEscape(target);
  }
  json::value data;
  ZX_RETURN_IF_ERROR(JSON(ctx, "GET", ReleaseRoute(skill_id, release_id) + "/discovery?" + query,
                          "", "", nullptr, &data));
  ZX_ASSIGN_OR_RETURN(DiscoveryRelease found, DiscoveryFromJson(data));
  if (found.release.skill_id != skill_id || found.release.release_id != release_id) {
    return Fail("技能市场返回了其他发布版本");
  }
  ZX_RETURN_IF_ERROR(VerifyRelease(found.release, env()));
  if (found.compatibility.status.empty()) found.compatibility.status = "unverified";
  if (found.verification.empty()) found.verification = "unverified";
  return found;
}

}  // namespace zolvex::skillhub
