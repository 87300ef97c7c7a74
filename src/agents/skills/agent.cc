/*
 * Resolves a user's pinned skill version and reads text from its package a page at a time. The
 * agent reads that take a pin go through AgentPackage, which settles form, user, enabled state,
 * version and hash before an archive is opened. Content then passes through ReadPackageFile to
 * ReadSkillArchiveTextPage, which streams the whole entry through a digest, a UTF-8 check and
 * PageReader, and releases a page only once the last byte has agreed with the file row. Finished
 * pages go into a cache shared under a lock; unpaged reads go round it. Separate functions write
 * the results as JSON.
 */
#include "agents/skills/agent.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstring>
#include <memory>
#include <set>

#include "agents/skills/file_kind.h"
#include "agents/skills/market.h"
#include "agents/skills/package.h"
#include "agents/skills/refusal.h"
#include "agents/skills/service.h"
#include "agents/skills/service_shared.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/ziparchive/reader.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/catalogue/skill_version_store.h"

namespace zolvex::skills {

namespace {

constexpr int64_t kDefaultPageLines = 2000;
constexpr int64_t kDefaultPageBytes = 51200;
constexpr size_t kPageReadChunk = 32768;

Error AgentRefusal(int status, std::string message) {
  return NewAppError(status, std::move(message)).ToError();
}

Error UnreadablePackage(const Error& cause) {
  return WrapAppError(400, "所选技能版本文件不可读取，请重新安装或选择可用版本", cause).ToError();
}

Error ContentMismatch() { return AgentRefusal(409, "技能文件内容校验失败，请重新选择"); }

// Accepts 1 to 80 ASCII letters, digits, underscores and hyphens. Dots and slashes are refused, so
// an accepted id stays a single segment in a package key of the form "skill/version.zip".
bool IsPinID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// How many bytes a lead byte announces, and the allowed range of the
// second byte (RFC 3629); 0 for a byte that leads nothing.
struct Lead {
  int length = 0;
  unsigned char second_lo = 0x80, second_hi = 0xBF;
};
// The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). ED has to be tested before the E1 to EF range that contains it, or it would
// get the wide default range.
Lead LeadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// The 1 to 3 bytes at the end that begin a character the next read
// completes; 0 when the bytes end on a boundary or in something invalid.
size_t IncompleteUtf8Tail(std::string_view bytes) {
  const size_t n = bytes.size();
  // Walks back over continuation bytes to the nearest lead byte. For bytes ending in E4 BD, the
  // second step finds E4, which announces 3 bytes while only 2 are there, so the answer is 2. For
  // E0 80 the second byte is below A0, so the answer is 0 and the full validity check gets to
  // reject the pair.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if (IsContinuation(c)) continue;
    const Lead lead = LeadOf(c);
    if (lead.length <= static_cast<int>(back)) return 0;
    if (back >= 2) {
      const unsigned char second = static_cast<unsigned char>(bytes[n - back + 1]);
      if (second < lead.second_lo || second > lead.second_hi) return 0;
    }
    return back;  // a third byte, when present, is a continuation byte
  }
  return 0;
}

std::string HexOf(const unsigned char* digest, unsigned int len) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

void WritePin(JsonWriter& w, const Pin& pin) {
  w.BeginObject("pin")
      .Text("skillId", pin.skill_id)
      .Text("versionId", pin.version_id)
      .Text("contentHash", pin.content_hash)
      .TextUnlessEmpty("skillName", pin.skill_name)
      .TextUnlessEmpty("version", pin.version)
      .EndObject();
}

void WriteFileItem(JsonWriter& w, const SkillPackageFileItem& f) {
  w.BeginObject()
      .Text("path", f.path)
      .Text("kind", f.kind)
      .Text("mimeType", f.mime_type)
      .Int("size", f.size)
      .Text("sha256", f.sha256)
      .EndObject();
}

void WritePagination(JsonWriter& w, const std::optional<SkillTextPagination>& p) {
  // No pagination key is written when the content is the complete file, so readers of the JSON can
  // take its absence to mean nothing was left out.
  if (!p) return;
  w.BeginObject("pagination")
      .Int("startLine", p->start_line)
      .Int("endLine", p->end_line)
      .Int("totalLines", p->total_lines)
      .Bool("truncated", p->truncated);
  if (p->first_line_exceeds_limit) w.Bool("firstLineExceedsLimit", true);
  w.IntUnlessZero("firstLineBytes", p->first_line_bytes);
  w.EndObject();
}

SkillPackageFileItem FileItem(const model::SkillFile& f) {
  return {f.path, f.kind, f.mime_type, f.size, f.sha256};
}

}  // namespace

std::string PinJson(const Pin& pin) {
  JsonWriter w;
  w.BeginObject()
      .Text("skillId", pin.skill_id)
      .Text("versionId", pin.version_id)
      .Text("contentHash", pin.content_hash)
      .TextUnlessEmpty("skillName", pin.skill_name)
      .TextUnlessEmpty("version", pin.version)
      .EndObject();
  return w.Done();
}

Status ValidatePin(const Pin& pin) {
  if (!IsPinID(pin.skill_id) || !IsPinID(pin.version_id) || pin.content_hash.size() != 64) {
    return Fail(BadSkillRequest("技能选择必须包含技能、版本和内容摘要"));
  }
  for (char c : pin.content_hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Fail(BadSkillRequest("技能内容摘要无效"));
    }
  }
  return Ok();
}

bool IsSkillScriptPath(std::string_view path) {
  auto normal = NormalizeSkillPath(path);
  // A path that normalizing would alter is refused, not corrected, so one file has one accepted
  // spelling.
  if (!normal || *normal != path) return false;
  for (std::string_view prefix : {std::string_view("scripts/"), std::string_view("script/")}) {
    // The length test demands something after the slash; "scripts/" alone is no script.
    if (path.size() > prefix.size() && path.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> SkillScriptInterpreter(std::string_view path) {
  if (!IsSkillScriptPath(path)) return std::nullopt;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A last dot that stands before the last slash belongs to a directory: "scripts/v1.2/run" has no
  // extension and gets no interpreter, while "scripts/v1.2/run.PY" gives python3.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  const std::string ext = ToLowerAscii(path.substr(dot));
  if (ext == ".js" || ext == ".cjs" || ext == ".mjs") return "node";
  if (ext == ".py") return "python3";
  if (ext == ".sh" || ext == ".bash") return "bash";
  return std::nullopt;
}

std::string AgentCatalogJson(const std::vector<AgentCatalogItem>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const AgentCatalogItem& item : items) {
    w.BeginObject();
    WritePin(w, item.pin);
    w.Text("name", item.name).Text("description", item.description).EndObject();
  }
  w.EndArray();
  return w.Done();
}

std::string AgentResourceJson(const AgentResource& r) {
  JsonWriter w;
  w.BeginObject();
  WritePin(w, r.pin);
  w.Text("name", r.name)
      .Text("description", r.description)
      .Text("version", r.version)
      .Text("instruction", r.instruction);
  WritePagination(w, r.pagination);
  w.BeginArray("files");
  for (const auto& f : r.files) WriteFileItem(w, f);
  w.EndArray();
  w.Texts("unsupportedCapabilities", r.unsupported_capabilities);
  w.EndObject();
  return w.Done();
}

std::string AgentFileJson(const AgentFile& f) {
  JsonWriter w;
  w.BeginObject();
  WritePin(w, f.pin);
  w.Key("file");
  WriteFileItem(w, f.file);
  w.Text("content", f.content);
  WritePagination(w, f.pagination);
  w.Bool("executionSupported", f.execution_supported).EndObject();
  return w.Done();
}

Result<std::vector<std::string>> StoredReleaseRequirements(std::string_view release_json) {
  ZX_ASSIGN_OR_RETURN(std::optional<skillhub::Release> release,
                      MarketReleaseMetadata(release_json));
  // A missing release and a release without a requirements list give the same empty result; only a
  // decoding failure is an error.
  if (!release || !release->requirements) return std::vector<std::string>{};
  return *release->requirements;
}

// ---- the verified page cache ----

std::optional<VerifiedPageCache::Page> VerifiedPageCache::Lookup(const std::string& key) {
  // Readers share the lock, and the page is returned as a copy, so it stays valid after another
  // thread clears the cache.
  std::shared_lock lock(mu);
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

void VerifiedPageCache::Store(const std::string& key, const Page& page) {
  if (page.content.size() > kMaxPageBytes) return;
  std::unique_lock lock(mu);
  // There is no eviction by age: reaching the entry count, or a page that would push the total
  // over its limit, empties the whole cache before the new page goes in. The loss costs only fresh
  // reads, since each page can be rebuilt from its package.
  if (entries.size() >= kMaxEntries || total_bytes + page.content.size() > kMaxTotalBytes) {
    entries.clear();
    total_bytes = 0;
  }
  // Overwriting a key first takes the old page's size off, which keeps total_bytes equal to the
  // sum of the stored contents. Without this, repeated stores of one key would inflate the total
  // and trigger needless clearing.
  if (auto it = entries.find(key); it != entries.end()) total_bytes -= it->second.content.size();
  entries[key] = page;
  total_bytes += page.content.size();
}

// ---- the service's agent reads ----

Result<PinnedPackage> Service::AgentPackage(std::string_view user_id, const Pin& pin) const {
  // The form check comes first, so malformed ids never reach the repository. The checks that
  // follow run from the user to the skill, then the version, then its content, and the first to
  // fail decides the error.
  ZX_RETURN_IF_ERROR(ValidatePin(pin));
  const std::string user = TrimmedText(user_id);
  if (!repo_.valid() || user.empty()) return Fail(AgentRefusal(403, "无法读取当前用户技能"));
  ZX_ASSIGN_OR_RETURN(model::Skill skill, VisibleSkill(user, pin.skill_id));
  ZX_ASSIGN_OR_RETURN(auto state, repository::UserSkillState(repo_, user, skill.id));
  if (skill.status != model::kSkillStatusActive || !state || !state->added) {
    return Fail(AgentRefusal(403, "技能已停用或未安装，请重新选择可用技能"));
  }
  auto version = repository::SkillVersion(repo_, pin.version_id);
  if (!version || version->skill_id != skill.id) {
    AppError refusal = NewAppError(400, "所选技能版本不存在");
    // The store's error is kept as the cause only when the lookup itself failed. AgentSkillChecks
    // reads it to tell a missing row from a failing store; a version that belongs to another skill
    // carries no cause.
    if (!version) refusal.cause = version.error();
    return Fail(refusal);
  }
  if (version->content_hash != pin.content_hash) {
    return Fail(AgentRefusal(409, "技能版本内容已变化，请重新选择"));
  }
  // The stored key must be exactly the one derived from the two ids, such as "s1/v2.zip" for skill
  // s1 and version v2, because ReadSkillArchiveTextPage later turns this key into a file path.
  if (version->package_key != skill.id + "/" + version->id + ".zip") {
    return Fail(AgentRefusal(403, "技能包位置无效"));
  }
  ZX_ASSIGN_OR_RETURN(auto files, repository::SkillFiles(repo_, version->id));
  return PinnedPackage{std::move(skill), std::move(*version), std::move(files)};
}

Result<std::vector<AgentCatalogItem>> Service::AgentCatalog(std::string_view user_id) const {
  const std::string user = TrimmedText(user_id);
  if (!repo_.valid() || user.empty()) return Fail(AgentRefusal(403, "无法读取当前用户技能"));
  ZX_ASSIGN_OR_RETURN(std::vector<SkillItem> added, AddedSkills(user));
  std::vector<AgentCatalogItem> out;
  for (const SkillItem& item : added) {
    const model::Skill& s = item.row;
    if (s.status != model::kSkillStatusActive) continue;
    Pin pin{s.id, s.current_version_id, s.content_hash};
    // Rows without a usable current version or hash are left out without an error, so one
    // incomplete skill doesn't hide the others. A failing state lookup below, by contrast, fails
    // the whole catalogue.
    if (!ValidatePin(pin)) continue;
    ZX_ASSIGN_OR_RETURN(auto state, repository::UserSkillState(repo_, user, s.id));
    if (!state || !state->added) continue;
    pin.skill_name = s.name;
    pin.version = s.version_label;
    out.push_back({std::move(pin), s.name, s.description});
  }
  // Ordering by skill id makes the result independent of the order in which AddedSkills returns
  // its rows.
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentCatalogItem& a, const AgentCatalogItem& b) {
                     return a.pin.skill_id < b.pin.skill_id;
                   });
  return out;
}

namespace {

// Expects a package that AgentPackage has already accepted. The path must match a file row of that
// version exactly, and the row's type must be previewable text, before the archive is touched; the
// row then supplies the size and hash the content is checked against.
Result<AgentFile> ReadPackageFile(const Service& service, const PinnedPackage& pkg,
                                  std::string_view path, const Pin& pin,
                                  const SkillReadOptions& options) {
  ZX_ASSIGN_OR_RETURN(std::string normal, NormalizeSkillPath(path));
  if (normal != path) return Fail(BadSkillRequest("技能文件路径必须是包内相对路径"));
  const model::SkillFile* row = nullptr;
  for (const model::SkillFile& f : pkg.files) {
    if (f.path == normal) {
      row = &f;
      break;
    }
  }
  if (row == nullptr) return Fail(BadSkillRequest("这个文件不在所选技能版本中"));
  if (!IsPreviewText(row->mime_type, row->path)) {
    return Fail(BadSkillRequest("辅助文件只支持 UTF-8 文本"));
  }
  ZX_ASSIGN_OR_RETURN(Service::TextPage page,
                      service.ReadSkillArchiveTextPage(pkg.version, options, *row));
  AgentFile out;
  out.pin = pin.Identity();
  out.file = FileItem(*row);
  out.content = std::move(page.content);
  out.pagination = page.pagination;
  out.execution_supported = SkillScriptInterpreter(row->path).has_value();
  return out;
}

}  // namespace

Result<AgentResource> Service::AgentVersion(std::string_view user_id, const Pin& pin,
                                            const std::optional<SkillReadOptions>& options) const {
  const Pin identity = pin.Identity();
  ZX_ASSIGN_OR_RETURN(PinnedPackage pkg, AgentPackage(user_id, identity));
  AgentResource out;
  out.pin = identity;
  out.name = pkg.skill.name;
  out.description = pkg.skill.description;
  out.version = pkg.version.version_label;
  for (const model::SkillFile& f : pkg.files) {
    out.files.push_back(FileItem(f));
    // The capability is reported at most once, however many scripts lack an interpreter, and it
    // doesn't stop the version from being read.
    if (IsSkillScriptPath(f.path) && !SkillScriptInterpreter(f.path) &&
        out.unsupported_capabilities.empty()) {
      out.unsupported_capabilities.push_back("unsupported_script_interpreter");
    }
  }
  // The instruction is the version's entry file, read with the caller's paging options, so a long
  // one arrives as a page with its pagination beside it.
  ZX_ASSIGN_OR_RETURN(skills::AgentFile entry,
                      ReadPackageFile(*this, pkg, pkg.version.entry_path, identity,
                                      options.value_or(SkillReadOptions{})));
  out.instruction = std::move(entry.content);
  out.pagination = entry.pagination;
  return out;
}

Result<skills::AgentFile> Service::AgentFile(std::string_view user_id, std::string_view path,
                                             const Pin& pin,
                                             const std::optional<SkillReadOptions>& options) const {
  const Pin identity = pin.Identity();
  ZX_ASSIGN_OR_RETURN(PinnedPackage pkg, AgentPackage(user_id, identity));
  return ReadPackageFile(*this, pkg, path, identity, options.value_or(SkillReadOptions{}));
}

Result<std::vector<Pin>> Service::ValidateAgentSkills(std::string_view user_id,
                                                      const std::vector<Pin>& pins) const {
  std::vector<Pin> out;
  std::set<std::string> seen;
  for (const Pin& pin : pins) {
    // Uniqueness is by skill id alone, so the same pin given twice is refused just like two
    // versions of one skill.
    if (!seen.insert(pin.skill_id).second) {
      return Fail(BadSkillRequest("同一轮不能选择同一技能的多个版本"));
    }
    // Going through AgentVersion means the entry file is read as well as the rows, so a pin whose
    // package can't be read fails here. The first failure ends the whole list. The names in the
    // result come from the stored skill, not from the caller's pin.
    ZX_ASSIGN_OR_RETURN(AgentResource resource, AgentVersion(user_id, pin));
    Pin done = pin.Identity();
    done.skill_name = resource.name;
    done.version = resource.version;
    out.push_back(std::move(done));
  }
  return out;
}

Result<std::vector<std::string>> Service::AgentRequirements(std::string_view user_id,
                                                            const Pin& pin) const {
  ZX_ASSIGN_OR_RETURN(PinnedPackage pkg, AgentPackage(user_id, pin));
  return StoredReleaseRequirements(pkg.version.market_release_json);
}

// ---- the verified text page ----

namespace {

// The streaming state of one page read.
class PageReader {
 public:
  PageReader(int64_t start, int64_t limit, int64_t byte_cap, bool paged, bool unpaged)
      : start_(start), limit_(limit), byte_cap_(byte_cap), paged_(paged), unpaged_(unpaged) {}

  // Takes the next chunk of the file, cut at any byte. Lines and characters split between chunks
  // are carried over in line_ and held_, so the result doesn't depend on where the reads happen to
  // end.
  void Feed(std::string_view chunk) {
    if (utf8_ok_) CheckUtf8(chunk);
    if (unpaged_) {
      whole_.append(chunk);
      return;
    }
    if (!paged_ && raw_.size() <= static_cast<size_t>(byte_cap_)) {
      // raw_ holds at most one byte more than the cap. Finish uses it only when the file fits the
      // cap, and in that case raw_ has the complete file, final newline included.
      const size_t room = static_cast<size_t>(byte_cap_) + 1 - raw_.size();
      raw_.append(chunk.substr(0, std::min(room, chunk.size())));
    }
    size_t pos = 0;
    while (pos < chunk.size()) {
      const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
      const size_t end = nl ? static_cast<const char*>(nl) - chunk.data() : chunk.size();
      const std::string_view seg = chunk.substr(pos, end - pos);
      if (collecting_ && line_index_ >= start_) {
        // Only the cap plus 4 bytes of a line are stored, which bounds memory for a huge line and
        // still leaves the byte at the cap available when FinishLine looks for a character
        // boundary. line_len_ goes on counting the full length.
        const size_t keep = static_cast<size_t>(byte_cap_) + 4;
        if (line_.size() < keep)
          line_.append(seg.substr(0, std::min(seg.size(), keep - line_.size())));
      }
      line_len_ += static_cast<int64_t>(seg.size());
      // An unfinished line stays in line_ and line_len_; the next chunk continues it, or Finish
      // closes it at the end of the file.
      if (!nl) break;
      FinishLine();
      ++line_index_;
      pos = end + 1;
    }
    last_lf_ = !chunk.empty() && chunk.back() == '\n';
  }

  void Reserve(size_t n) { whole_.reserve(n); }
  bool Utf8Complete() const { return utf8_ok_ && held_.empty(); }
  std::string TakeWhole() { return std::move(whole_); }

  // After the last read: the page or the whole file.
  Service::TextPage Finish(int64_t total_bytes, int64_t line_cap, int64_t registered_size) {
    int64_t total_lines = 0;
    if (total_bytes > 0) {
      // A final newline ends the last line and opens no new one: "a\nb\n" and "a\nb" both count 2
      // lines. In the second case the last line is still pending and must be finished here.
      if (last_lf_) {
        total_lines = line_index_;
      } else {
        FinishLine();
        total_lines = line_index_ + 1;
      }
    }
    // With the default caps, a file of 1200 lines and 40000 bytes read without offset or limit
    // comes back verbatim and without pagination. The same file read with offset 1 is paged: its
    // lines are rejoined, the final newline is dropped and pagination is set.
    if (!paged_ && !first_cut_ && total_lines <= line_cap && registered_size <= byte_cap_) {
      return {std::move(raw_), std::nullopt};
    }
    SkillTextPagination p;
    p.start_line = start_ + 1;
    if (total_bytes == 0) return {"", p};
    p.total_lines = total_lines;
    // An offset past the end is no error. Offset 11 in a file of 5 lines gives empty content with
    // start_line 11, end_line 5 and truncated false.
    if (start_ >= total_lines) {
      p.end_line = total_lines;
      return {"", p};
    }
    // start_ is 0-based, so adding the kept lines gives the 1-based last line: offset 3 with 2
    // lines kept means start_ 2 and end_line 4.
    p.end_line = start_ + kept_;
    p.truncated = first_cut_ || p.end_line < total_lines;
    p.first_line_exceeds_limit = first_cut_;
    p.first_line_bytes = first_line_bytes_;
    return {std::move(out_), p};
  }

 private:
  void CheckUtf8(std::string_view chunk) {
    std::string joined = held_;
    joined.append(chunk);
    // A character split between two reads would look invalid in each half, so its first bytes, at
    // most 3, wait in held_ for the next chunk. Bytes still held after the last read mean the file
    // ends inside a character, and Utf8Complete then returns false.
    const size_t tail = IncompleteUtf8Tail(joined);
    held_ = joined.substr(joined.size() - tail);
    if (!IsValidUtf8(std::string_view(joined).substr(0, joined.size() - tail))) utf8_ok_ = false;
  }

  void FinishLine() {
    if (line_index_ >= start_ && collecting_) {
      // The separator depends on kept_ and not on out_ being empty, because an empty first line is
      // a kept line too and needs its newline before the second.
      const size_t sep = kept_ > 0 ? 1 : 0;
      // Whole lines are added while they fit. With a cap of 10 and lines of 4 bytes, the second
      // makes 4+1+4=9 and fits; the third would make 14, so the page ends at two lines. Lines
      // after that are still counted for the total.
      if (static_cast<int64_t>(out_.size() + sep) + line_len_ <= byte_cap_) {
        if (kept_ > 0) out_.push_back('\n');
        out_.append(line_);
        ++kept_;
        if (kept_ >= limit_) collecting_ = false;
      } else if (kept_ > 0) {
        collecting_ = false;
      } else {
        // The first wanted line alone exceeds the cap, so it is cut, backing up to a character
        // start. With a cap of 4 and "ab" followed by a 3-byte character, bytes 4 and 3 are
        // continuations, so the cut falls at 2 and leaves "ab".
        size_t cut = static_cast<size_t>(byte_cap_);
        while (cut > 0 && IsContinuation(static_cast<unsigned char>(line_[cut]))) --cut;
        out_ = line_.substr(0, cut);
        kept_ = 1;
        first_cut_ = true;
        first_line_bytes_ = line_len_;
        collecting_ = false;
      }
    }
    line_.clear();
    line_len_ = 0;
  }

  const int64_t start_, limit_, byte_cap_;
  const bool paged_, unpaged_;
  bool utf8_ok_ = true;
  std::string held_;
  std::string whole_;
  std::string raw_;
  // Turns false once the page is full or cut and stays false; line counting goes on without it.
  bool collecting_ = true;
  int64_t line_index_ = 0;
  std::string line_;
  int64_t line_len_ = 0;
  bool last_lf_ = false;
  std::string out_;
  int64_t kept_ = 0;
  bool first_cut_ = false;
  int64_t first_line_bytes_ = 0;
};

std::string PageKey(const model::SkillVersion& v, const model::SkillFile& f, int64_t start,
                    int64_t limit, int64_t line_cap, int64_t byte_cap, bool paged) {
  // The row's hash and size are part of the key, so a changed row misses the old page. The paged
  // flag is needed because offsets 0 and 1 start at the same line but can give different results.
  const std::string parts[] = {v.id,
                               v.package_key,
                               v.content_hash,
                               f.path,
                               f.sha256,
                               std::to_string(f.size),
                               std::to_string(start),
                               std::to_string(limit),
                               std::to_string(line_cap),
                               std::to_string(byte_cap),
                               paged ? "true" : "false"};
  std::string key;
  for (size_t i = 0; i < std::size(parts); ++i) {
    // The NUL keeps neighbouring numbers apart: without it, start 1 with limit 23 and start 12
    // with limit 3 would run together into the same text.
    if (i > 0) key.push_back('\0');
    key.append(parts[i]);
  }
  return key;
}

struct DigestCtx {
  DigestCtx() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  // The destructor frees the context, so a copy would free it twice.
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  // Finalizes the digest, so it may be called only once and after the last update.
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    return HexOf(digest, len);
  }
  EVP_MD_CTX* ctx;
};

}  // namespace

Result<Service::TextPage> Service::ReadSkillArchiveTextPage(const model::SkillVersion& version,
                                                            const SkillReadOptions& options,
                                                            const model::SkillFile& file) const {
  const int64_t line_cap = options.max_lines > 0 ? options.max_lines : kDefaultPageLines;
  const int64_t byte_cap = options.max_bytes > 0 ? options.max_bytes : kDefaultPageBytes;
  // Converts the 1-based offset to a 0-based line: 3 becomes 2, and 0 or 1 becomes 0. A limit can
  // only lower the line cap: with the default of 2000, 50 gives 50 and 5000 gives 2000.
  const int64_t start = options.offset > 1 ? options.offset - 1 : 0;
  const int64_t limit = options.limit > 0 && options.limit < line_cap ? options.limit : line_cap;
  const bool paged = options.offset >= 1 || options.limit >= 1;
  const std::filesystem::path package = PackagePath(version.package_key);
  // Read before the cache is asked, so a page outlives no removed package.
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0) return Fail(UnreadablePackage(Error::Errno("stat")));

  std::string key;
  if (!options.unpaged) {
    key = PageKey(version, file, start, limit, line_cap, byte_cap, paged);
    if (auto hit = shared_->pages.Lookup(key)) return TextPage{hit->content, hit->pagination};
  }
  auto reader = ziparchive::Reader::Open(package);
  if (!reader) return Fail(UnreadablePackage(reader.error()));
  const auto& entries = (*reader)->entries();
  size_t index = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == file.path) {
      index = i;
      break;
    }
  }
  if (index == entries.size()) return Fail(BadSkillRequest("技能文件不存在"));
  auto entry = (*reader)->OpenEntry(index);
  if (!entry) return Fail(UnreadablePackage(entry.error()));
  // Checked before Reserve, so the size in the row can't ask for a buffer beyond the package
  // limit. The loop applies the same limit to the bytes that really come out of the entry.
  if (file.size > kMaxSkillPackageBytes) return Fail(ContentMismatch());

  PageReader page(start, limit, byte_cap, paged, options.unpaged);
  if (options.unpaged) page.Reserve(static_cast<size_t>(file.size));
  DigestCtx digest;
  int64_t total = 0;
  std::unique_ptr<char[]> buf(new char[kPageReadChunk]);
  // Runs to the end of the entry even when the page is already full, because the hash, the size
  // and the total line count need every byte.
  for (;;) {
    auto got = (*entry)->Read(buf.get(), kPageReadChunk);
    if (!got) {
      // A checksum failure means the content is damaged and is reported like a hash mismatch, with
      // 409; other read failures report an unreadable package, with 400.
      if (got.error().Is(ziparchive::kErrEntryChecksum)) return Fail(ContentMismatch());
      return Fail(UnreadablePackage(got.error()));
    }
    if (*got == 0) break;
    total += static_cast<int64_t>(*got);
    if (total > kMaxSkillPackageBytes) return Fail(ContentMismatch());
    EVP_DigestUpdate(digest.ctx, buf.get(), *got);
    page.Feed(std::string_view(buf.get(), *got));
  }
  if (!page.Utf8Complete() || total != file.size || digest.Hex() != file.sha256) {
    return Fail(ContentMismatch());
  }
  if (options.unpaged) return TextPage{page.TakeWhole(), std::nullopt};
  TextPage out = page.Finish(total, line_cap, file.size);
  // Stored only after the checks above have passed, which is why a cache hit can be returned
  // without hashing again.
  shared_->pages.Store(key, {out.content, out.pagination});
  return out;
}

}  // namespace zolvex::skills
