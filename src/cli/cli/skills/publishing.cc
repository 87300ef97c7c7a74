/*
 * Packs a local skill folder into a bundle with digests and takes it, one command at a time, to a
 * private draft and a submission on the market. RunPublishing is the entry: inspect and publish
 * stop after InspectBundle, while the other commands lock the state file and go through
 * RunWithState. PublishingState carries progress between runs: authorize stores a device code,
 * poll trades it for a token and binds an account, upload creates or resumes the draft, submit
 * sends the previewed revision. Fields turns market replies into small records, and results leave
 * as one JSON line.
 */
#include "cli/cli/skills/publishing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "agents/skillhub/client.h"
#include "agents/skillhub/paths.h"
#include "agents/skillhub/release_check.h"
#include "base/kernel/json.h"
#include "base/kernel/media_types.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/platform/multipart_writer.h"
#include "base/ziparchive/reproducible.h"
#include "cli/cli/skills/local_files.h"

namespace zolvex::skillhubcli {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr char kPrivateFile[] = "文件疑似含投稿凭据或私钥，请先移除";
constexpr char kUnsafePath[] = "技能包包含不安全路径或重复名称";
constexpr char kFilesTooLarge[] = "技能文件超过发布大小限制";
// Says that the draft is kept because Authorize and revoke clear only the token, its expiry and
// the device code, and leave submission_id alone.
constexpr char kExpired[] = "投稿授权缺失或已过期，请 authorize 后继续，现有草稿会保留";

// ---- market records ----

struct Authorization {
  std::string device_code, user_code, verification_url;
  // Both are only handed on to the user by Authorize; the expiry kept in the state comes from
  // Token.
  int64_t expires_in = 0, interval = 0;
};

// expires_in is a span in seconds counted from the reply; Poll turns it into the absolute time
// kept in the state.
struct Token {
  std::string access_token;
  int64_t expires_in = 0;
};

// The market's view of one submission. An empty content_hash means that no archive has been
// uploaded yet; UploadBundle decides by it whether to send one.
struct Draft {
  std::string review_reason, content_hash, archive_sha256;
  int64_t archive_bytes = 0;
  std::string submission_id;
  int64_t revision = 0;
  std::string status;
  skillhub::Metadata metadata;
  skillhub::OptionalList<skillhub::ReleaseFile> files;
  std::string preview_digest;
  skillhub::OptionalList<std::string> warnings;
};

// What would become public. revision and preview_digest together name the exact content a user
// confirms, and Submit compares both.
struct Preview {
  std::string author, submission_id;
  int64_t revision = 0;
  std::string preview_digest;
  skillhub::OptionalList<skillhub::ReleaseFile> files;
  skillhub::Metadata metadata;
  skillhub::OptionalList<std::string> warnings;
};

zolvex::Error Unreadable(std::string_view key) {
  return zolvex::Error::New("技能市场返回内容无法读取：" + std::string(key));
}

// Members of a market reply; a missing member or null leaves the field
// as it is, a member of another type is an error naming it.
class Fields {
 public:
  explicit Fields(const json::value& v) : obj_(v.if_object()) {
    // A null reply counts as an object with no members, so its fields keep their defaults; a list,
    // string or number is an error named "value".
    if (obj_ == nullptr && !v.is_null()) bad_ = "value";
  }
  Fields& Text(std::string_view key, std::string& out) {
    if (const json::value* v = Find(key)) {
      if (v->is_string()) {
        out = std::string(v->get_string());
      } else {
        Bad(key);
      }
    }
    return *this;
  }
  Fields& Int(std::string_view key, int64_t& out) {
    if (const json::value* v = Find(key)) {
      if (v->is_int64()) {
        // The number must be stored as an integer: 3 is taken, 3.0 is a double and refused.
        // Unsigned values pass only up to INT64_MAX, so the cast below cannot wrap.
        out = v->get_int64();
      } else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
        out = static_cast<int64_t>(v->get_uint64());
      } else {
        Bad(key);
      }
    }
    return *this;
  }
  Fields& Texts(std::string_view key, skillhub::OptionalList<std::string>& out) {
    if (const json::value* v = Find(key)) {
      if (!v->is_array()) return Bad(key);
      // Set before the loop, so that an empty list in the reply becomes a present, empty list,
      // distinct from a missing member, which leaves the field unset. ListJson writes the two
      // differently.
      out.emplace();
      for (const json::value& item : v->get_array()) {
        if (!item.is_string()) return Bad(key);
        out->emplace_back(item.get_string());
      }
    }
    return *this;
  }
  // The metadata and file records, read the way release records are.
  Fields& Metadata(std::string_view key, skillhub::Metadata& out) {
    if (const json::value* v = Find(key)) {
      // Reads the value as a whole release and keeps only its Metadata base part.
      auto read = skillhub::ReleaseFromJson(*v);
      if (!read) return Bad(key);
      out = static_cast<const skillhub::Metadata&>(*read);
    }
    return *this;
  }
  Fields& Files(std::string_view key, skillhub::OptionalList<skillhub::ReleaseFile>& out) {
    if (const json::value* v = Find(key)) {
      // The list is wrapped as the "files" member of an otherwise empty release, so the release
      // reader does the parsing.
      auto read = skillhub::ReleaseFromJson(json::object{{"files", *v}});
      if (!read) return Bad(key);
      out = std::move(read->files);
    }
    return *this;
  }
  Status Done() const {
    // The only place where an error comes out. A chain of reads that does not end in Done loses
    // it.
    if (!bad_.empty()) return Fail(Unreadable(bad_));
    return Ok();
  }

 private:
  const json::value* Find(std::string_view key) const {
    // After the first bad member every later lookup finds nothing, so the rest of the chain leaves
    // its fields untouched and the first error is the one reported.
    if (obj_ == nullptr || !bad_.empty()) return nullptr;
    const json::value* v = obj_->if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  Fields& Bad(std::string_view key) {
    if (bad_.empty()) bad_ = std::string(key);
    return *this;
  }
  const json::object* obj_;
  std::string bad_;
};

// Checks types only: a missing member stays empty or 0 without an error. The same holds for the
// other readers below, so callers test the values they depend on, as Poll does with the token and
// its lifetime.
Result<Authorization> AuthorizationFrom(const json::value& v) {
  Authorization a;
  ZX_RETURN_IF_ERROR(Fields(v)
                         .Text("deviceCode", a.device_code)
                         .Text("userCode", a.user_code)
                         .Text("verificationUrl", a.verification_url)
                         .Int("expiresIn", a.expires_in)
                         .Int("interval", a.interval)
                         .Done());
  return a;
}

Result<Token> TokenFrom(const json::value& v) {
  Token t;
  ZX_RETURN_IF_ERROR(
      Fields(v).Text("accessToken", t.access_token).Int("expiresIn", t.expires_in).Done());
  return t;
}

Result<skillhub::PublishingAccount> AccountFrom(const json::value& v) {
  skillhub::PublishingAccount a;
  ZX_RETURN_IF_ERROR(Fields(v)
                         .Int("userId", a.user_id)
                         .Text("username", a.username)
                         .Text("displayName", a.display_name)
                         .Done());
  return a;
}

Result<Draft> DraftFrom(const json::value& v) {
  Draft d;
  ZX_RETURN_IF_ERROR(Fields(v)
                         .Text("reviewReason", d.review_reason)
                         .Text("contentHash", d.content_hash)
                         .Text("archiveSha256", d.archive_sha256)
                         .Int("archiveBytes", d.archive_bytes)
                         .Text("submissionId", d.submission_id)
                         .Int("revision", d.revision)
                         .Text("status", d.status)
                         .Metadata("metadata", d.metadata)
                         .Files("files", d.files)
                         .Text("previewDigest", d.preview_digest)
                         .Texts("warnings", d.warnings)
                         .Done());
  return d;
}

Result<Preview> PreviewFrom(const json::value& v) {
  Preview p;
  ZX_RETURN_IF_ERROR(Fields(v)
                         .Text("author", p.author)
                         .Text("submissionId", p.submission_id)
                         .Int("revision", p.revision)
                         .Text("previewDigest", p.preview_digest)
                         .Files("files", p.files)
                         .Metadata("metadata", p.metadata)
                         .Texts("warnings", p.warnings)
                         .Done());
  return p;
}

// ---- writing records ----

// The metadata members in their fixed order, as a release carries them at
// its top level.
json::object MetadataJson(const skillhub::Metadata& m) {
  // Filters the full release JSON down to the metadata. A member added to the metadata record must
  // be added here and in CheckMetadataShape, or it is left out of what is sent and refused in the
  // metadata file.
  static const std::set<std::string_view> kKeys = {
      "skillId",      "name",         "description",      "license",  "sourceUrl",
      "versionLabel", "requirements", "requirementNotes", "showcase", "minClientVersion",
      "tags",         "aliases"};
  skillhub::Release carrier;
  static_cast<skillhub::Metadata&>(carrier) = m;
  const json::value whole = skillhub::ToJson(carrier);
  json::object out;
  // Copies in the order ToJson gave, not in the order of the set. UploadBundle hashes the written
  // text, so a changed order would give a different metadata_hash and stop uploads begun with an
  // older state file.
  for (const auto& member : whole.as_object()) {
    if (kKeys.contains(member.key())) out[member.key()] = member.value();
  }
  return out;
}

json::value FileJson(const skillhub::ReleaseFile& f) {
  json::object o;
  o["path"] = f.path;
  o["sha256"] = f.sha256;
  o["size"] = f.size;
  o["mimeType"] = f.mime_type;
  return o;
}

template <class T, class Fn>
json::value ListJson(const skillhub::OptionalList<T>& list, Fn each) {
  // An unset list is written as null, an empty one as [].
  if (!list) return nullptr;
  json::array a;
  for (const T& v : *list) a.push_back(each(v));
  return a;
}

json::value TextJson(const std::string& s) { return json::string(s); }

json::value DraftJson(const Draft& d) {
  json::object o;
  // Left out when empty, unlike the other members, which are written even when empty or 0.
  if (!d.review_reason.empty()) o["reviewReason"] = d.review_reason;
  o["contentHash"] = d.content_hash;
  o["archiveSha256"] = d.archive_sha256;
  o["archiveBytes"] = d.archive_bytes;
  o["submissionId"] = d.submission_id;
  o["revision"] = d.revision;
  o["status"] = d.status;
  o["metadata"] = MetadataJson(d.metadata);
  o["files"] = ListJson(d.files, FileJson);
  o["previewDigest"] = d.preview_digest;
  o["warnings"] = ListJson(d.warnings, TextJson);
  return o;
}

json::value PreviewJson(const Preview& p) {
  json::object o;
  o["author"] = p.author;
  o["submissionId"] = p.submission_id;
  o["revision"] = p.revision;
  o["previewDigest"] = p.preview_digest;
  o["files"] = ListJson(p.files, FileJson);
  o["metadata"] = MetadataJson(p.metadata);
  o["warnings"] = ListJson(p.warnings, TextJson);
  return o;
}

json::value AccountJson(const skillhub::PublishingAccount& a) {
  json::object o;
  o["userId"] = a.user_id;
  o["username"] = a.username;
  o["displayName"] = a.display_name;
  return o;
}

json::value BundleJson(const Bundle& b) {
  json::object o;
  o["metadata"] = MetadataJson(b.metadata);
  json::array files;
  for (const skillhub::ReleaseFile& f : b.files) files.push_back(FileJson(f));
  o["files"] = std::move(files);
  o["contentHash"] = b.content_hash;
  o["archiveSha256"] = b.archive_sha256;
  o["archiveBytes"] = b.archive_bytes;
  return o;
}

// One JSON line with "<", ">" and "&" escaped. Objects keep the order they
// were built in: results are built with their keys sorted, records in
// their own order.
// ---- metadata ----

zolvex::Error NotJson(std::string_view why) {
  return zolvex::Error::New("投稿元信息不是有效 JSON：" + std::string(why));
}

Status CheckKeys(const json::object& o, const std::set<std::string_view>& allowed,
                 std::string_view where) {
  // The prefix in where makes the message name the full path: "showcase." and an unknown "foo" are
  // reported as "showcase.foo".
  for (const auto& member : o) {
    if (!allowed.contains(member.key())) {
      return Fail(
          NotJson("unknown field \"" + std::string(where) + std::string(member.key()) + "\""));
    }
  }
  return Ok();
}

Status CheckTextList(const json::value& v, std::string_view key) {
  // null passes as if the member were absent; a null inside the list does not.
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(NotJson(std::string(key) + " must be a list of strings"));
  for (const json::value& item : v.get_array()) {
    if (!item.is_string()) return Fail(NotJson(std::string(key) + " must be a list of strings"));
  }
  return Ok();
}

// Strict: every member must be one the metadata record has, of its type.
Status CheckMetadataShape(const json::value& v) {
  static const std::set<std::string_view> kText = {
      "skillId",   "name",         "description",      "license",
      "sourceUrl", "versionLabel", "requirementNotes", "minClientVersion"};
  static const std::set<std::string_view> kLists = {"requirements", "tags", "aliases"};
  static const std::set<std::string_view> kShowcase = {"url", "type", "caption"};
  // A bare null passes the shape check. CheckMetadata later refuses metadata without a name, so it
  // does not become a bundle.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(NotJson("the metadata must be an object"));
  // The text keys, the list keys and showcase together are the allowed set. Since CheckKeys has
  // run by then, the last branch of the loop below can only be showcase.
  std::set<std::string_view> all(kText.begin(), kText.end());
  all.insert(kLists.begin(), kLists.end());
  all.insert("showcase");
  ZX_RETURN_IF_ERROR(CheckKeys(v.get_object(), all, ""));
  for (const auto& member : v.get_object()) {
    const json::value& value = member.value();
    const std::string key(member.key());
    if (kText.contains(key)) {
      if (!value.is_null() && !value.is_string()) {
        return Fail(NotJson(key + " must be a string"));
      }
    } else if (kLists.contains(key)) {
      ZX_RETURN_IF_ERROR(CheckTextList(value, key));
    } else if (!value.is_null()) {
      if (!value.is_array()) return Fail(NotJson("showcase must be a list"));
      for (const json::value& item : value.get_array()) {
        // A null entry is let through here, while a string or number in its place is refused.
        if (item.is_null()) continue;
        if (!item.is_object()) return Fail(NotJson("showcase entries must be objects"));
        ZX_RETURN_IF_ERROR(CheckKeys(item.get_object(), kShowcase, "showcase."));
        for (const auto& field : item.get_object()) {
          if (!field.value().is_null() && !field.value().is_string()) {
            return Fail(NotJson("showcase." + std::string(field.key()) + " must be a string"));
          }
        }
      }
    }
  }
  return Ok();
}

// Gathers short reads until the end of the file or the limit, and returns at most limit bytes
// without saying whether more follow. A caller that must notice a longer file asks for one byte
// more than it allows, as ReadCollected does.
Result<std::string> ReadUpTo(int fd, int64_t limit, const std::string& name) {
  std::string out;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < limit) {
    // Never asks for more than is still allowed: with a limit of 70000, full reads ask for 65536
    // bytes and then 4464.
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof(buf), limit - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(fd, buf, want);
    // A signal came before any data was read; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(zolvex::Error::Errno(name));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<skillhub::Metadata> ReadMetadata(const std::string& file) {
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO with no writer.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(zolvex::Error::Errno(file));
  auto text = ReadUpTo(fd, kMetadataFileLimit, file);
  ::close(fd);
  if (!text) return Fail(text.error());

  // One JSON value from the start of what was read; what follows it is
  // not looked at.
  json::parse_options po;
  // Bounds nesting, so that a deeply nested file ends in a parse error.
  po.max_depth = kJsonMaxDepth;
  json::stream_parser parser({}, po);
  boost::system::error_code ec;
  parser.write_some(text->data(), text->size(), ec);
  // A top-level number such as 12 is complete only once the input is known to end, so the parser
  // may not be done yet. finish tells it so, and turns a value that was cut short into an error.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return Fail(NotJson(ec.message()));
  const json::value v = parser.release();
  // Must come before ReleaseFromJson, which is given the value as a release; this check holds the
  // file to the metadata keys and gives errors that name the field.
  ZX_RETURN_IF_ERROR(CheckMetadataShape(v));
  auto read = skillhub::ReleaseFromJson(v);
  if (!read) return Fail(NotJson(read.error().Text()));
  skillhub::Metadata m = static_cast<const skillhub::Metadata&>(*read);
  // Leaving out requirements or showcase and giving an empty list thus yield the same record, and
  // so the same metadata_hash. tags and aliases stay as they were read.
  if (!m.requirements) m.requirements.emplace();
  if (!m.showcase) m.showcase.emplace();
  return m;
}

Status CheckMetadata(const skillhub::Metadata& m) {
  for (const std::string* field : {&m.name, &m.description, &m.license, &m.version_label}) {
    // A field of nothing but blanks counts as missing.
    if (TrimSpace(*field).empty()) {
      return Fail(NewError(2, "invalid_metadata", "投稿元信息需要名称、简介、许可证和版本"));
    }
  }
  // Counts characters, not bytes: 1024 Chinese characters pass although they take 3072 bytes in
  // UTF-8.
  if (RuneCount(m.description) > 1024) {
    return Fail(NewError(2, "invalid_metadata", "投稿元信息简介不能超过 1024 字"));
  }
  return Ok();
}

// ---- the folder walk ----

// Version-control folders, editor files, macOS resource forks and
// installed packages are not part of a skill. Environment files are not
// skipped: they must be refused, not silently left behind.
bool Skipped(std::string_view name) {
  const std::string lower = ToLowerAscii(name);
  if (name.starts_with('.')) return !(name == ".env" || lower.starts_with(".env."));
  return name == "__MACOSX" || lower == "node_modules";
}

// Judges the last path component alone, in lower case. The first list needs the whole name, the
// second matches anywhere in it, and the endings come last: "old_id_rsa.txt" and "Server.PEM" are
// both private.
bool PrivateName(std::string_view name) {
  const std::string lower = ToLowerAscii(name);
  for (std::string_view exact :
       {".env", "credentials.json", "tokens.json", "secrets.json", "auth.json"}) {
    if (lower == exact) return true;
  }
  for (std::string_view part : {"private_key", "id_rsa", "id_ed25519"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return lower.starts_with(".env.") || lower.ends_with(".pem") || lower.ends_with(".key");
}

// Simple per-character lower case, so names that only a case-blind file
// system would take for one are found as one.
std::string FoldCase(std::string_view s) {
  // The result serves only as a comparison key; files keep their own spelling. "Docs/A.md" and
  // "docs/a.md" both fold to "docs/a.md".
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // DecodeRune sets len to the bytes the character took, and the loop moves on by that much.
    size_t len = 1;
    const int32_t r = DecodeRune(s, i, len);
    AppendRune(out, static_cast<int32_t>(u_tolower(r)));
    i += len;
  }
  return out;
}

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(zolvex::Error::Errno(dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 before each call. The reset inside the loop undoes what emplace_back may have left
  // there.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(zolvex::Error::FromErrno(err, dir));
  // readdir gives names in an order the file system chooses; sorting makes the walk, and which
  // error is met first, the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// The file at path, read through a descriptor opened without following a
// link and found to be the regular file the walk saw.
Result<std::string> ReadCollected(const std::string& path, const struct stat& seen,
                                  int64_t allowance) {
  // With O_NOFOLLOW a link put in place of the file after the lstat fails with ELOOP and gets the
  // same message as one found by the walk. O_NONBLOCK keeps a FIFO put there from blocking the
  // open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(NewError(2, "invalid_package", "技能包不能包含软链接"));
    return Fail(zolvex::Error::Errno(path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before close, which may change errno.
    zolvex::Error e = zolvex::Error::Errno(path);
    ::close(fd);
    return Fail(e);
  }
  // Same device and inode as the lstat saw, or the path was given to another file in between and
  // the checks made on the first one do not hold for it.
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    ::close(fd);
    return Fail(NewError(2, "invalid_package", kUnsafePath));
  }
  // One byte more than allowed, so that a file that grew after the lstat shows up: with 10 bytes
  // left and 50 in the file, 11 are read, and the caller's total passes the limit by one and is
  // refused.
  auto bytes = ReadUpTo(fd, allowance + 1, path);
  ::close(fd);
  return bytes;
}

Result<skillhub::FileMap> CollectFiles(const fs::path& root) {
  skillhub::FileMap files;
  // Folded paths of the files taken so far; a second insert of the same key means two names that
  // differ only in case.
  std::set<std::string> folded;
  int64_t total = 0;
  // Depth first in lexical order, with a stack of its own so a deep tree
  // cannot exhaust the call stack.
  std::vector<std::string> stack;
  {
    ZX_ASSIGN_OR_RETURN(std::vector<std::string> top, SortedNames(root.string()));
    // Pushed in reverse, since the stack gives back the last entry first: for a, b and c the order
    // of pushing is c, b, a, and a is popped first.
    for (auto it = top.rbegin(); it != top.rend(); ++it) stack.push_back(*it);
  }
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    // For a top-level entry rfind gives npos, and npos + 1 wraps to 0, so the whole of rel is the
    // name.
    const std::string name = rel.substr(rel.rfind('/') + 1);
    // Comes before the lstat and the listing, so a skipped folder drops out with all it holds, and
    // nothing in it can cause an error.
    if (Skipped(name)) continue;
    const std::string path = (root / rel).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(zolvex::Error::Errno(path));
    // Any link is refused, even one that points inside the folder. lstat is what makes it visible,
    // as stat would report the target instead.
    if (S_ISLNK(st.st_mode)) return Fail(NewError(2, "invalid_package", "技能包不能包含软链接"));
    if (S_ISDIR(st.st_mode)) {
      ZX_ASSIGN_OR_RETURN(std::vector<std::string> children, SortedNames(path));
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        // Children go on top of the stack, so a folder is finished before its next sibling. Empty
        // folders leave no trace in the result.
        stack.push_back(rel + "/" + *it);
      }
      continue;
    }
    // Tested before the file is opened, and before the path checks, so a private name gets its own
    // message.
    if (PrivateName(name)) return Fail(NewError(2, "private_file", kPrivateFile));
    // The order matters: the insert runs only for a regular file with an accepted path, and its
    // failure is the duplicate case.
    if (!S_ISREG(st.st_mode) || !skillhub::DataFilePath(rel) ||
        !folded.insert(FoldCase(rel)).second) {
      return Fail(NewError(2, "invalid_package", kUnsafePath));
    }
    const int64_t allowance = kBundleFilesLimit - total;
    // Refuses by the size lstat gave, before anything is read; the check after the read covers a
    // file that grew meanwhile.
    if (st.st_size > allowance) return Fail(NewError(2, "package_too_large", kFilesTooLarge));
    ZX_ASSIGN_OR_RETURN(std::string bytes, ReadCollected(path, st, allowance));
    if (skillhub::ContainsPrivateData(bytes)) {
      return Fail(NewError(2, "private_file", kPrivateFile));
    }
    total += static_cast<int64_t>(bytes.size());
    if (total > kBundleFilesLimit) return Fail(NewError(2, "package_too_large", kFilesTooLarge));
    files.emplace(rel, std::move(bytes));
  }
  // Paths are relative to the root with "/" between parts, whatever the root was. An empty folder
  // gives an empty map and no error.
  return files;
}

// ---- publishing steps ----

int64_t UnixNow(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// Asks the market which account a token belongs to. Poll uses it to bind the account,
// CheckPublishingAccount to confirm it.
Result<skillhub::PublishingAccount> Session(const Context& ctx, const skillhub::Client& client,
                                            const std::string& token) {
  json::value data;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "GET", "session", token, "", nullptr, &data));
  return AccountFrom(data);
}

Status CheckPublishingAccount(const Context& ctx, const skillhub::Client& client,
                              const PublishingState& state) {
  ZX_ASSIGN_OR_RETURN(skillhub::PublishingAccount account,
                      Session(ctx, client, state.access_token));
  // The account is asked for anew and compared with the one Poll saved. A state without a bound
  // account has user_id 0 and fails too, so two zeros never count as a match.
  if (state.account.user_id <= 0 || state.account.user_id != account.user_id) {
    return Fail(NewError(4, "account_changed", "投稿账号与当前授权不一致，请重新核对账号"));
  }
  return Ok();
}

// For the id "s1" and "/preview" this gives "submissions/s1/preview". submission_id must not be
// empty: RunWithState checks that for the later commands, and UploadBundle sets it first.
std::string SubmissionRoute(const PublishingState& state, std::string_view rest = {}) {
  return "submissions/" + state.submission_id + std::string(rest);
}

Result<Draft> GetDraft(const Context& ctx, const skillhub::Client& client,
                       const PublishingState& state) {
  json::value data;
  ZX_RETURN_IF_ERROR(
      client.JSON(ctx, "GET", SubmissionRoute(state), state.access_token, "", nullptr, &data));
  return DraftFrom(data);
}

Result<Preview> GetPreview(const Context& ctx, const skillhub::Client& client,
                           const PublishingState& state) {
  json::value data;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "GET", SubmissionRoute(state, "/preview"), state.access_token,
                                 "", nullptr, &data));
  return PreviewFrom(data);
}

// The archive as the multipart form the market takes: the file part, then
// the revision the upload is meant for.
Result<Draft> UploadArchive(const Context& ctx, const skillhub::Client& client,
                            const PublishingState& state, const Bundle& bundle, int64_t revision) {
  // Collects the whole form in memory. The writer's callback refers to it, so it may be moved into
  // the request only after Close.
  std::string body;
  ZX_ASSIGN_OR_RETURN(platform::MultipartWriter form,
                      platform::MultipartWriter::New([&body](std::string_view bytes) -> Status {
                        body.append(bytes);
                        return Ok();
                      }));
  ZX_RETURN_IF_ERROR(
      form.CreatePart({{"Content-Disposition", "form-data; name=\"file\"; filename=\"skill.zip\""},
                       {"Content-Type", "application/octet-stream"}}));
  ZX_RETURN_IF_ERROR(form.Write(bundle.archive));
  // The draft's revision as the market last gave it.
  ZX_RETURN_IF_ERROR(form.WriteField("revision", std::to_string(revision)));
  // Writes the closing boundary; without it the form is incomplete.
  ZX_RETURN_IF_ERROR(form.Close());
  // A failure to send is this machine's or the way's, not a market refusal.
  ZX_ASSIGN_OR_RETURN(
      skillhub::MarketResponse response,
      client.Request(ctx, "POST", SubmissionRoute(state, "/uploads"), state.access_token,
                     form.FormDataContentType(), "", std::move(body)));
  json::value data;
  ZX_RETURN_IF_ERROR(client.Decode(response, &data));
  return DraftFrom(data);
}

// Can be run again after a failure at any step: the state file and the draft on the market tell
// which steps are done, and those are passed over. The caller has already checked the account.
Status UploadBundle(const Context& ctx, const skillhub::Client& client, const Arguments& args,
                    PublishingState& state, const std::string& state_file, std::FILE* out) {
  if (args.positional.size() != 1) {
    return Fail(NewError(2, "directory_required", "请指定技能目录"));
  }
  // The folder is read and packed anew, not taken from an earlier inspect, so the digests below
  // describe what is on disk now.
  ZX_ASSIGN_OR_RETURN(Bundle bundle, InspectBundle(args.positional[0], args.Option("metadata")));
  // Both digests must be the ones inspect printed. If a file changed since then, they differ and
  // nothing is sent.
  if (args.Option("confirm-upload") != "true" ||
      args.Option("content-hash") != bundle.content_hash ||
      args.Option("archive-sha256") != bundle.archive_sha256) {
    return Fail(NewError(2, "upload_confirmation_required",
                         "请用户确认 inspect 的确切文件清单，并提供相同内容摘要和 ZIP 摘要"));
  }
  const json::value metadata = MetadataJson(bundle.metadata);
  const std::string metadata_hash = skillhub::Digest(WriteJson(metadata, {.escape_html = true}));
  // One state file stands for one publication. An empty content_hash means the first upload; after
  // that both the files and the metadata must stay the same, since a draft may already exist for
  // them.
  if (!state.content_hash.empty() &&
      (state.content_hash != bundle.content_hash || state.metadata_hash != metadata_hash)) {
    return Fail(NewError(4, "bundle_changed",
                         "这份状态文件对应其他投稿内容；请检查原草稿，使用新状态文件准备新投稿"));
  }
  state.content_hash = bundle.content_hash;
  state.metadata_hash = metadata_hash;
  // Made once and kept, so that a rerun sends the same key.
  if (state.create_key.empty()) {
    ZX_ASSIGN_OR_RETURN(state.create_key, NewCreateKey());
  }
  // Saved before the draft is created: a repeated upload sends the same
  // key, and the market answers with the draft it already made.
  ZX_RETURN_IF_ERROR(SaveState(state_file, state));
  if (state.submission_id.empty()) {
    json::value data;
    ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", "submissions", state.access_token, state.create_key,
                                   &metadata, &data));
    ZX_ASSIGN_OR_RETURN(Draft created, DraftFrom(data));
    // The id becomes part of later request paths and is stored, so its form is checked before
    // either.
    if (!skillhub::ValidResourceID(created.submission_id)) {
      return Fail(Unreadable("submissionId"));
    }
    state.submission_id = created.submission_id;
    // Saved at once, so that a failure in the steps below does not lose the draft; the next run
    // skips creation.
    ZX_RETURN_IF_ERROR(SaveState(state_file, state));
  }
  // Fetched even just after creation, so that new and resumed uploads go on from the same current
  // revision, status and digests.
  ZX_ASSIGN_OR_RETURN(Draft draft, GetDraft(ctx, client, state));
  // An empty content_hash is a draft still waiting for its archive. Anything else must be this
  // very bundle, or the draft holds other files than the user confirmed.
  if (!draft.content_hash.empty() && (draft.content_hash != bundle.content_hash ||
                                      draft.archive_sha256 != bundle.archive_sha256)) {
    return Fail(NewError(4, "draft_changed", "服务器草稿文件已改变，请先检查草稿"));
  }
  // Nothing is left to upload, so a rerun reports the status and ends well.
  if (draft.status == "submitted" || draft.status == "published") {
    json::object o;
    o["status"] = draft.status;
    o["submissionId"] = state.submission_id;
    return EmitJsonLine(out, o);
  }
  // When the archive is already there, as after a run that failed at validation, it is not sent
  // again. Otherwise the reply replaces draft, and validation uses the revision from that reply.
  if (draft.content_hash.empty()) {
    ZX_ASSIGN_OR_RETURN(draft, UploadArchive(ctx, client, state, bundle, draft.revision));
  }
  json::value validated;
  const json::value revision = json::object{{"revision", draft.revision}};
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", SubmissionRoute(state, "/validate"),
                                 state.access_token, "", &revision, &validated));
  ZX_ASSIGN_OR_RETURN(draft, DraftFrom(validated));
  // Unlike the check above, an empty digest fails here too: after validation the market must name
  // exactly the confirmed content.
  if (draft.content_hash != bundle.content_hash) {
    return Fail(NewError(4, "draft_changed", "服务器校验的内容与确认的文件不符"));
  }
  ZX_ASSIGN_OR_RETURN(Preview preview, GetPreview(ctx, client, state));
  json::object o;
  o["account"] = AccountJson(state.account);
  // The upload ends with the preview and goes no further; submitting takes a separate command with
  // its own confirmation.
  o["next"] = "请用户确认此次公开预览，再显式 submit。";
  o["preview"] = PreviewJson(preview);
  o["status"] = draft.status;
  o["submissionId"] = state.submission_id;
  o["submitted"] = false;
  return EmitJsonLine(out, o);
}

// The same submission and preview give the same key, so a repeated submit is recognisable as the
// same request, while a changed preview gives a new one.
std::string SubmitKey(const std::string& submission_id, const std::string& preview_digest) {
  std::string material = submission_id;
  // Keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give the same
  // material. push_back is needed, because appending the literal "\0" would add nothing.
  material.push_back('\0');
  material += preview_digest;
  return "cli-submit-" + skillhub::Digest(material);
}

Status Submit(const Context& ctx, const skillhub::Client& client, const Arguments& args,
              const PublishingState& state, std::FILE* out) {
  ZX_RETURN_IF_ERROR(CheckPublishingAccount(ctx, client, state));
  const std::optional<int64_t> revision = ParseDecimalInt(args.Option("revision"));
  const std::string digest = args.Option("preview-digest");
  // Checked before the preview is fetched. A revision that is missing, not a number, 0 or negative
  // is refused like a missing confirmation.
  if (!revision || *revision <= 0 || digest.empty() || args.Option("confirm-submit") != "true") {
    return Fail(
        NewError(2, "submit_confirmation_required",
                 "请用户确认完整预览，再提供 --confirm-submit、--revision 和 --preview-digest"));
  }
  ZX_ASSIGN_OR_RETURN(Preview preview, GetPreview(ctx, client, state));
  // Fetched afresh and compared with what the user confirmed; if either value moved on, the user
  // must look at the preview again.
  if (preview.revision != *revision || preview.preview_digest != digest) {
    return Fail(NewError(4, "preview_changed", "公开内容已改变，请重新预览并确认"));
  }
  json::object body;
  // Revision and digest go along as well, so the request itself names the content that was
  // confirmed.
  body["revision"] = *revision;
  body["previewDigest"] = digest;
  const json::value input = std::move(body);
  json::value data;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", SubmissionRoute(state, "/submit"), state.access_token,
                                 SubmitKey(state.submission_id, digest), &input, &data));
  ZX_ASSIGN_OR_RETURN(Draft draft, DraftFrom(data));
  json::object o;
  o["account"] = AccountJson(state.account);
  o["revision"] = draft.revision;
  o["status"] = draft.status;
  o["submissionId"] = draft.submission_id;
  return EmitJsonLine(out, o);
}

// Starts a new authorization. The account and the draft in the state are kept, so that Poll can
// insist on the same account and the publication can go on.
Status Authorize(const Context& ctx, const skillhub::Client& client, PublishingState& state,
                 const std::string& state_file, std::FILE* out) {
  const json::value input = json::object{{"clientName", "Zolvex Skills CLI"}};
  json::value data;
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", "authorizations", "", "", &input, &data));
  ZX_ASSIGN_OR_RETURN(Authorization a, AuthorizationFrom(data));
  state.device_code = a.device_code;
  // Any earlier token is given up here, even if it was still valid; until Poll succeeds, the
  // commands that need one are refused.
  state.access_token.clear();
  state.expires_at = 0;
  // Saved before anything is shown, so that the code the user confirms belongs to a device code
  // that Poll will find.
  ZX_RETURN_IF_ERROR(SaveState(state_file, state));
  json::object o;
  o["expiresIn"] = a.expires_in;
  o["interval"] = a.interval;
  o["next"] = "请用户在浏览器确认授权，再运行 poll。";
  o["userCode"] = a.user_code;
  o["verificationUrl"] = a.verification_url;
  return EmitJsonLine(out, o);
}

Status Poll(const Context& ctx, const skillhub::Client& client, const Clock& clock,
            PublishingState& state, const std::string& state_file, std::FILE* out) {
  if (state.device_code.empty()) {
    return Fail(NewError(2, "authorization_required", "请先 authorize"));
  }
  const json::value input = json::object{{"deviceCode", state.device_code}};
  json::value data;
  // Asks once and does not wait. While the market answers with an error, the state stays as it was
  // and poll can be run again.
  ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", "authorizations/token", "", "", &input, &data));
  ZX_ASSIGN_OR_RETURN(Token token, TokenFrom(data));
  if (token.access_token.empty() || token.expires_in <= 0) {
    return Fail(NewError(2, "invalid_token_response", "投稿授权响应无效"));
  }
  // The new token is used to learn the account before it is stored; if this or a check below
  // fails, the state file is unchanged.
  ZX_ASSIGN_OR_RETURN(skillhub::PublishingAccount account,
                      Session(ctx, client, token.access_token));
  if (account.user_id <= 0) return Fail(NewError(2, "invalid_account", "无法确认投稿账号"));
  // 0 means that no account is bound yet. Once one is, a token of another account is refused,
  // since the draft belongs to the first.
  if (state.account.user_id != 0 && state.account.user_id != account.user_id) {
    return Fail(NewError(4, "account_changed",
                         "这份投稿属于另一个账号，请用原账号重新授权或为新投稿使用新状态文件"));
  }
  state.account = account;
  state.access_token = token.access_token;
  const int64_t now = UnixNow(clock);
  // Compared by subtraction, as the sum itself could overflow. At 1000 a lifetime of 600 gives
  // 1600; one that would pass INT64_MAX is held at INT64_MAX.
  state.expires_at = token.expires_in > INT64_MAX - now ? INT64_MAX : now + token.expires_in;
  ZX_RETURN_IF_ERROR(SaveState(state_file, state));
  json::object o;
  o["account"] = AccountJson(account);
  o["authorized"] = true;
  o["expiresAt"] = state.expires_at;
  return EmitJsonLine(out, o);
}

// Runs one command with the state file locked and loaded.
Status RunWithState(const Context& ctx, const skillhub::Client& client, const Arguments& args,
                    const Clock& clock, const std::string& state_file, std::FILE* out) {
  const std::string& c = args.command;
  // Only authorize may start without a state file; it is the step that creates one. The market's
  // base URL is passed so that LoadState has it beside the file.
  ZX_ASSIGN_OR_RETURN(PublishingState state,
                      LoadState(state_file, client.BaseURL(), c == "authorize"));
  if (c == "authorize") return Authorize(ctx, client, state, state_file, out);
  if (c == "poll") return Poll(ctx, client, clock, state, state_file, out);
  // The token counts as expired from the very second of expires_at: with 1600 stored, 1599 passes
  // and 1600 does not. authorize and poll are handled above, as they are the way to a new token.
  if (state.access_token.empty() || UnixNow(clock) >= state.expires_at) {
    return Fail(NewError(2, "authorization_required", kExpired));
  }
  if (c == "revoke") {
    // The market comes first: if the call fails, the token stays in the state and revoke can be
    // tried again.
    ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", "authorizations/revoke", state.access_token, "",
                                   nullptr, nullptr));
    state.access_token.clear();
    state.device_code.clear();
    state.expires_at = 0;
    ZX_RETURN_IF_ERROR(SaveState(state_file, state));
    return EmitJsonLine(out, json::object{{"revoked", true}});
  }
  // Stands before the test for submission_id, because upload is the command that creates the
  // submission.
  if (c == "upload") {
    ZX_RETURN_IF_ERROR(CheckPublishingAccount(ctx, client, state));
    return UploadBundle(ctx, client, args, state, state_file, out);
  }
  if (state.submission_id.empty()) {
    return Fail(NewError(2, "submission_required", "尚无已上传的私有草稿"));
  }
  if (c == "status") {
    ZX_ASSIGN_OR_RETURN(Draft draft, GetDraft(ctx, client, state));
    return EmitJsonLine(out, DraftJson(draft));
  }
  if (c == "preview") {
    ZX_ASSIGN_OR_RETURN(Preview preview, GetPreview(ctx, client, state));
    return EmitJsonLine(out, PreviewJson(preview));
  }
  // Whatever is not matched above ends here, so a new command needs its own branch before this
  // line.
  return Submit(ctx, client, args, state, out);
}

}  // namespace

// Escapes "<", ">" and "&" in the output. Callers pass keys in sorted order for results, while
// records such as a draft keep the order they were built in.
Status EmitJsonLine(std::FILE* out, const json::value& v, bool sort_keys) {
  std::string line = WriteJson(v, JsonWriteOptions{.sort_keys = sort_keys, .escape_html = true});
  line += "\n";
  // The flush is part of the check: a full disk or closed pipe may show only when the buffered
  // line is written out.
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return Fail("无法写出结果");
  }
  return Ok();
}

std::string BundleMimeType(std::string_view path) {
  // Cuts at either kind of slash, so that a dot in a folder name is not taken for the start of an
  // extension: "v1.2/README" has none.
  const size_t sep = path.find_last_of("/\\");
  const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // The last dot counts and stays in the extension: "a.tar.gz" is looked up as ".gz". No dot or an
  // unknown extension falls back to the generic binary type.
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string type = MediaTypeOfExtension(base.substr(dot));
    if (!type.empty()) return type;
  }
  return "application/octet-stream";
}

// Works on local files alone and sends nothing. The metadata is read and checked before the
// folder, so a mistake there is reported without a walk through the files.
Result<Bundle> InspectBundle(const std::string& folder, const std::string& metadata_file) {
  if (folder.empty() || metadata_file.empty()) {
    return Fail(NewError(2, "metadata_required", "请指定技能目录和 --metadata 文件"));
  }
  Bundle bundle;
  ZX_ASSIGN_OR_RETURN(bundle.metadata, ReadMetadata(metadata_file));
  ZX_RETURN_IF_ERROR(CheckMetadata(bundle.metadata));

  std::error_code ec;
  // Made absolute and tidied as text only; links are not resolved, so the lstat below still sees
  // one.
  fs::path root = fs::absolute(folder, ec).lexically_normal();
  if (ec) return Fail(zolvex::Error::FromErrno(ec.value(), folder));
  // Without its trailing "/": lstat would otherwise follow a link.
  if (root.filename().empty() && root.has_parent_path()) root = root.parent_path();
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Fail(zolvex::Error::Errno(root.string()));
  // A link to a folder is refused as well, because lstat describes the link itself.
  if (!S_ISDIR(st.st_mode)) {
    return Fail(NewError(2, "invalid_directory", "请提供真实的技能目录"));
  }
  ZX_ASSIGN_OR_RETURN(skillhub::FileMap files, CollectFiles(root));

  const auto skill = files.find("SKILL.md");
  if (skill != files.end() && !IsValidUtf8(skill->second)) {
    return Fail(NewError(2, "invalid_package", "SKILL.md 必须为 UTF-8"));
  }
  // Only the error matters; the name is not used. A folder without SKILL.md passes an empty text,
  // which leaves the verdict to SkillName.
  ZX_RETURN_IF_ERROR(skillhub::SkillName(skill == files.end() ? "" : skill->second));
  // Taken over the unpacked files, while archive_sha256 below covers the ZIP bytes. UploadBundle
  // asks the user to confirm both.
  bundle.content_hash = skillhub::ContentDigest(files);

  std::vector<ziparchive::FileEntry> entries;
  entries.reserve(files.size());
  for (const auto& [path, bytes] : files) {  // byte order of the paths
    entries.push_back({path, bytes});
    bundle.files.push_back(skillhub::ReleaseFile{
        path, skillhub::Digest(bytes), static_cast<int64_t>(bytes.size()), BundleMimeType(path)});
  }
  // Must give the same bytes for the same files: upload packs again and compares the digest with
  // the one confirmed after inspect, so a stored time or changing order would make each upload
  // fail.
  ZX_ASSIGN_OR_RETURN(bundle.archive, ziparchive::ReproducibleArchive(entries));
  // A second limit, on the packed size; CollectFiles has already bounded the sum of the unpacked
  // files.
  if (static_cast<int64_t>(bundle.archive.size()) > kBundleArchiveLimit) {
    return Fail(NewError(2, "package_too_large", "压缩包超过100 MiB"));
  }
  bundle.archive_bytes = static_cast<int64_t>(bundle.archive.size());
  bundle.archive_sha256 = skillhub::Digest(bundle.archive);
  return bundle;
}

Status RunPublishing(const Context& ctx, const skillhub::Client& client, const Arguments& args,
                     const Clock& clock, std::FILE* out) {
  const std::string& c = args.command;
  // Both do the same: they describe the bundle without a state file, a lock or a request to the
  // market. "uploaded" and "submitted" in the result are therefore false.
  if (c == "inspect" || c == "publish") {
    if (args.positional.size() != 1) {
      return Fail(NewError(2, "directory_required", "请指定要检查的技能目录"));
    }
    ZX_ASSIGN_OR_RETURN(Bundle bundle, InspectBundle(args.positional[0], args.Option("metadata")));
    json::object o;
    o["bundle"] = BundleJson(bundle);
    o["next"] =
        "请让用户确认文件清单和摘要，再 authorize、poll、upload；公开发布另行 preview 和 submit。";
    o["submitted"] = false;
    o["uploaded"] = false;
    return EmitJsonLine(out, o);
  }
  const std::string state_file = args.Option("state");
  // Held from before the state is loaded until after its last save, so that two runs cannot each
  // load it and overwrite the other's progress.
  ZX_ASSIGN_OR_RETURN(std::function<void()> unlock, LockState(state_file));
  // The result is kept rather than returned at once, so that the lock is released after a failed
  // command too.
  Status st = RunWithState(ctx, client, args, clock, state_file, out);
  unlock();
  return st;
}

}  // namespace zolvex::skillhubcli
