/*
 * Serves the skill library over HTTP: each handler resolves the calling user, decodes the request,
 * calls the skills service and turns the result into a JSON envelope or, for raw files, plain
 * bytes. RegisterDesktopSkillRoutes is the way in; it registers the market routes and then a
 * shared SkillRoutes object, or a single 503 handler when a service is absent. The registered
 * handlers hold the SkillRoutes object alive through shared pointers. It keeps only references to
 * the services and nothing about a request, so concurrent requests share no changing state here.
 * Malformed input is answered with 400 before the service is called, while service errors go
 * through FailService.
 */
#include "app/handler/skill_routes.h"

#include <boost/json.hpp>
#include <climits>
#include <memory>
#include <string>

#include "agents/skills/service.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "system/http/envelope.h"
#include "system/http/media_headers.h"

namespace zolvex::handler {

// Declared outside the unnamed namespace on purpose: inside it, the name would mean a separate
// function local to this file. The port is passed as a shared_ptr by value, so the market routes
// can share its ownership.
void RegisterSkillMarketRoutes(http::Group& api, const Services& services, skills::Service& skills,
                               std::shared_ptr<SkillPublishing> publishing);

namespace {

namespace bj = boost::json;

// The upload cap: one MiB above the library's largest skill file.
constexpr int64_t kSkillUploadLimit = 210763776;
// 32 KiB, enough for a small JSON object of URL, ref, subdirectory, tag and two flags.
constexpr int64_t kGitHubInstallLimit = 32768;
// Creating and editing send one Markdown instruction and the listing
// fields; a body this long is no such request.
constexpr int64_t kSkillMutationLimit = 1 << 20;

// Answers both a form that could not be read within the cap and a form without a file, so the
// client cannot tell the two apart.
constexpr char kPickSkillFile[] = "请选择 Markdown 或 ZIP 技能文件";
constexpr char kBadPrivateFlag[] = "isPrivate 必须是布尔值";
constexpr char kBadGitHubBody[] = "GitHub 技能数据格式无效";
constexpr char kBadSkillBody[] = "技能数据格式无效";

// Turns JSON text written by the skills library back into a value, so that it nests in a reply as
// an object and not as a quoted string. This overload of parse throws on malformed text, so use it
// only for text the library has just serialized; BundleRoute parses stored text with an error code
// instead.
bj::value ParsedJson(const std::string& text) { return bj::parse(text); }

bj::value SkillJson(const skills::SkillItem& item) {
  return ParsedJson(skills::SkillItemJson(item));
}

// Shared by the file list and the single-file reply, so both describe a file with the same keys.
bj::object FileItemJson(const model::SkillFile& f) {
  return {{"path", f.path},
          {"kind", f.kind},
          {"mimeType", f.mime_type},
          {"size", f.size},
          {"sha256", f.sha256}};
}

// The source type an upload declares, else the one its name's extension
// gives; "" for any other file.
std::string UploadSourceType(std::string_view declared, std::string_view file_name) {
  // A declared type wins over the extension and is returned trimmed and lowercased without being
  // checked against a list: " ZIP " gives "zip", and an unknown word is passed on to the service
  // as it is.
  std::string type = ToLowerAscii(Trim(declared));
  if (!type.empty()) return type;
  // The directory part is cut off first, with either slash, so that a dot in a folder name is not
  // taken for an extension: "pack.v1\skill" leaves "skill", which has no dot, and gives "".
  // "Notes.v2.MD" takes the last dot, lowercases ".MD" and gives "markdown".
  size_t slash = file_name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = ToLowerAscii(base.substr(dot));
  if (ext == ".md" || ext == ".markdown") return "markdown";
  if (ext == ".zip") return "zip";
  return "";
}

// Copies the body's fields into a request and stops at the first one that does not bind. The
// detailed error stays inside the server, since Create and Update answer any failure with
// kBadSkillBody.
Result<skills::SkillMutationRequest> DecodeMutation(const bj::object& o) {
  skills::SkillMutationRequest req;
  ZX_RETURN_IF_ERROR(BindText(o, "skillName", &req.skill_name));
  ZX_RETURN_IF_ERROR(BindText(o, "description", &req.description));
  ZX_RETURN_IF_ERROR(BindText(o, "instruction", &req.instruction));
  ZX_RETURN_IF_ERROR(BindText(o, "tag", &req.tag));
  ZX_RETURN_IF_ERROR(BindBool(o, "isPrivate", &req.is_private));
  ZX_RETURN_IF_ERROR(BindText(o, "markdownUrl", &req.markdown_url));
  ZX_RETURN_IF_ERROR(BindText(o, "extraInfo", &req.extra_info));
  // An absent or null list leaves showcase_media empty. Anything else must be an array of objects;
  // the kind is tested before get_array and get_object because those require the value to hold
  // that kind.
  if (const bj::value* media = JsonFind(o, "showcaseMedia"); media && !media->is_null()) {
    if (!media->is_array()) return Fail("showcaseMedia must be a list");
    for (const bj::value& item : media->get_array()) {
      if (!item.is_object()) return Fail("showcaseMedia must hold objects");
      skills::SkillShowcaseMedia m;
      ZX_RETURN_IF_ERROR(BindText(item.get_object(), "type", &m.type));
      ZX_RETURN_IF_ERROR(BindText(item.get_object(), "showcaseUri", &m.showcase_uri));
      ZX_RETURN_IF_ERROR(BindText(item.get_object(), "showcaseUrl", &m.showcase_url));
      req.showcase_media.push_back(std::move(m));
    }
  }
  return req;
}

// A body that cannot be read and one that cannot be decoded both come back as an error, so callers
// need a single check.
Result<skills::SkillMutationRequest> ReadMutation(http::Request& r) {
  ZX_ASSIGN_OR_RETURN(bj::object body, ReadJsonObjectBody(r, kSkillMutationLimit));
  return DecodeMutation(body);
}

// The skills library routes; `skills` and `services` outlive the router.
class SkillRoutes : public std::enable_shared_from_this<SkillRoutes> {
 public:
  SkillRoutes(const Services& services, skills::Service& skills)
      : services_(services), skills_(skills) {}

  // Must be called on an object already owned by a shared_ptr, since Bind and Mark use
  // shared_from_this, which throws std::bad_weak_ptr otherwise. "/skills/added" also fits the
  // pattern "/skills/:id" and is registered ahead of it. Adding and liking use POST to set the
  // mark and DELETE to clear it on the same path.
  void Register(http::Group& api) {
    api.Post("/skills/install", Bind(&SkillRoutes::Install));
    api.Post("/skills/install/github", Bind(&SkillRoutes::InstallGitHub));
    api.Get("/skills", Bind(&SkillRoutes::List));
    api.Get("/skills/added", Bind(&SkillRoutes::Added));
    api.Get("/skills/:id", Bind(&SkillRoutes::Detail));
    api.Get("/skills/:id/files", Bind(&SkillRoutes::Files));
    api.Get("/skills/:id/file", Bind(&SkillRoutes::File));
    api.Get("/skills/:id/file/raw", Bind(&SkillRoutes::RawFile));
    api.Get("/skills/:id/bundle", Bind(&SkillRoutes::BundleRoute));
    api.Get("/skills/:id/search", Bind(&SkillRoutes::Search));
    api.Post("/skills/:id/sync", Bind(&SkillRoutes::Sync));
    api.Post("/skills", Bind(&SkillRoutes::Create));
    api.Put("/skills/:id", Bind(&SkillRoutes::Update));
    api.Delete("/skills/:id", Bind(&SkillRoutes::Delete));
    api.Post("/skills/:id/add", Mark(&skills::Service::SetSkillAdded, true));
    api.Delete("/skills/:id/add", Mark(&skills::Service::SetSkillAdded, false));
    api.Post("/skills/:id/like", Mark(&skills::Service::SetSkillLiked, true));
    api.Delete("/skills/:id/like", Mark(&skills::Service::SetSkillLiked, false));
  }

 private:
  using Body = void (SkillRoutes::*)(http::Request&, http::ResponseWriter&, const model::User&);
  using MarkFn = Result<skills::SkillItem> (skills::Service::*)(std::string_view, std::string_view,
                                                                bool);

  // Wraps a member function as a route handler. The captured self keeps this object alive for as
  // long as the router holds the handler; the shared_ptr made at registration is gone by then.
  http::HandlerFunc Bind(Body body) {
    return [self = shared_from_this(), body](http::Request& r, http::ResponseWriter& w) {
      // Without a user the handler stops and writes nothing itself; ActingUser has been given the
      // writer for that case.
      auto user = ActingUser(r, w, self->services_);
      if (!user) return;
      (self.get()->*body)(r, w, *user);
    };
  }
  // One handler for the four mark routes. SetSkillAdded and SetSkillLiked have the same signature,
  // so the route differs only in the method pointer and the flag.
  http::HandlerFunc Mark(MarkFn fn, bool flag) {
    return [self = shared_from_this(), fn, flag](http::Request& r, http::ResponseWriter& w) {
      auto user = ActingUser(r, w, self->services_);
      if (!user) return;
      ReplySkill(r, w, (self->skills_.*fn)(user->id, r.Param("id"), flag));
    };
  }

  static void ReplySkill(http::Request& r, http::ResponseWriter& w,
                         const Result<skills::SkillItem>& item) {
    if (!item) return http::FailService(r, w, item.error());
    http::Ok(r, w, bj::object{{"skill", SkillJson(*item)}});
  }
  // A new skill is answered the way its detail reads.
  void ReplyNewSkill(http::Request& r, http::ResponseWriter& w, const model::User& user,
                     const Result<model::Skill>& made) {
    // Installing yields the stored model, while clients expect the item shape of SkillDetail,
    // hence the second call by the new id. That call can fail on its own, and its error is then
    // the reply.
    if (!made) return http::FailService(r, w, made.error());
    ReplySkill(r, w, skills_.SkillDetail(user.id, made->id));
  }

  void Install(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    CappedForm form;
    // Read has to run before any of the form's values are used, and the cap bounds how much of the
    // upload is accepted.
    if (!form.Read(r, kSkillUploadLimit, "file") || !form.has_file()) {
      return http::Fail(r, w, 400, kPickSkillFile);
    }
    // An empty value means false. The test below looks at whether parsing succeeded, not at the
    // boolean itself, so a valid "false" passes.
    auto is_private = ParseOptionalBool(form.Value("isPrivate"));
    if (!is_private) return http::Fail(r, w, 400, kBadPrivateFlag);
    std::string source_type = UploadSourceType(form.Value("sourceType"), form.file_name());
    // The read callback holds the form by reference, so upload must not be kept beyond this
    // function. It asks for one byte more than the limit so that a file that is too long can be
    // told from one that just fits: for a limit of 100 it requests 101. INT64_MAX is passed
    // unchanged because adding one would overflow.
    skills::SkillUpload upload{
        .file_name = form.file_name(),
        .size = form.file_size(),
        .read = [&form](int64_t max_bytes) {
          return form.FileBytes(max_bytes == INT64_MAX ? max_bytes : max_bytes + 1);
        }};
    skills::SkillInstallRequest request{.name = form.Value("name"),
                                        .description = form.Value("description"),
                                        .tag = form.Value("tag"),
                                        .is_private = *is_private};
    ReplyNewSkill(r, w, user, skills_.InstallSkillUpload(user.id, source_type, &upload, request));
  }

  void InstallGitHub(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto body = ReadJsonObjectBody(r, kGitHubInstallLimit);
    std::string url, ref, subdir, tag;
    bool is_private = false, auto_update = false;
    // The body is tested first, and the short-circuit keeps it from being dereferenced when
    // reading failed. Any field that does not bind gives the same 400.
    if (!body || !BindText(*body, "url", &url) || !BindText(*body, "ref", &ref) ||
        !BindText(*body, "subdir", &subdir) || !BindText(*body, "tag", &tag) ||
        !BindBool(*body, "isPrivate", &is_private) ||
        !BindBool(*body, "autoUpdate", &auto_update)) {
      return http::Fail(r, w, 400, kBadGitHubBody);
    }
    ReplyNewSkill(
        r, w, user,
        skills_.InstallGitHubSkill(user.id, url, ref, subdir, tag, is_private, auto_update));
  }

  void List(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto paging = ParsePaginationQuery(r, 20);
    if (!paging) return http::Fail(r, w, 400, &paging.error());
    // The query parser yields 64-bit numbers and the list request takes int, so 3000000000 becomes
    // 2147483647 instead of wrapping to a negative page. Only the upper end is limited here.
    auto clamp = [](int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); };
    skills::SkillListRequest request;
    request.page = clamp(paging->first);
    request.page_size = clamp(paging->second);
    // The defaults apply when the query gives no value; the words themselves are handed to the
    // service unchecked.
    request.scope = r.Query("scope").value_or("public");
    request.sort = r.Query("sort").value_or("popular");
    request.search = r.Query("search").value_or("");
    request.tag = r.Query("tag").value_or("");
    auto list = skills_.Skills(user.id, request);
    if (!list) return http::FailService(r, w, list.error());
    http::Ok(r, w, ParsedJson(skills::SkillListJson(*list)));
  }

  void Added(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto added = skills_.AddedSkills(user.id);
    if (!added) return http::FailService(r, w, added.error());
    bj::array out;
    for (const auto& item : *added) out.push_back(SkillJson(item));
    http::Ok(r, w, bj::object{{"skills", std::move(out)}});
  }

  void Detail(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    ReplySkill(r, w, skills_.SkillDetail(user.id, r.Param("id")));
  }

  void Files(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto files = skills_.SkillPackageFiles(user.id, r.Param("id"));
    if (!files) return http::FailService(r, w, files.error());
    bj::array out;
    for (const auto& f : *files) out.push_back(FileItemJson(f));
    http::Ok(r, w, bj::object{{"files", std::move(out)}});
  }

  void File(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto file = skills_.SkillPackageFile(user.id, r.Param("id"), r.Query("path").value_or(""));
    if (!file) return http::FailService(r, w, file.error());
    // The reply nests twice: the outer "file" holds the content, the binary flag and an inner
    // "file" with the path, kind, size and hash.
    bj::object content{
        {"file", FileItemJson(file->file)}, {"content", file->content}, {"binary", file->binary}};
    http::Ok(r, w, bj::object{{"file", std::move(content)}});
  }

  void RawFile(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto raw = skills_.SkillPackageRawFile(user.id, r.Param("id"), r.Query("path").value_or(""));
    if (!raw) return http::FailService(r, w, raw.error());
    // All headers must be set before WriteHeader sends the status. Package content is shown inline
    // from the API's own origin, so nosniff holds the browser to the stated type, and the policy
    // blocks loading of resources and runs the document sandboxed, without scripts. Dropping
    // either changes what a packaged HTML file can do in the browser.
    auto& h = w.Header();
    h.Set("Cache-Control", "private, no-store");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
    h.Set("Content-Disposition", http::ContentDisposition("inline", raw->file_name));
    h.Set("Content-Type",
          raw->mime_type.empty() ? std::string("application/octet-stream") : raw->mime_type);
    h.Set("Content-Length", std::to_string(raw->bytes.size()));
    w.WriteHeader(200);
    // A HEAD reply carries the same headers, Content-Length included, but no body.
    if (r.method != "HEAD") w.Write(raw->bytes);
  }

  void BundleRoute(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto bundle = skills_.SkillPackageBundle(user.id, r.Param("id"));
    if (!bundle) return http::FailService(r, w, bundle.error());
    bj::array files;
    for (const auto& f : bundle->files) {
      files.push_back(bj::object{
          {"path", f.path}, {"mimeType", f.mime_type}, {"contentBase64", f.content_base64}});
    }
    bj::object out{{"skillId", bundle->skill_id},        {"name", bundle->name},
                   {"description", bundle->description}, {"versionId", bundle->version_id},
                   {"version", bundle->version},         {"contentHash", bundle->content_hash},
                   {"files", std::move(files)}};
    // The release record is optional. Blank text is skipped, and text that does not parse leaves
    // "marketRelease" out, so the rest of the bundle is still delivered; the error-code overload
    // is used so that a bad record does not throw.
    if (!Trim(bundle->market_release_json).empty()) {
      boost::system::error_code ec;
      bj::value release = bj::parse(bundle->market_release_json, ec);
      if (!ec) out["marketRelease"] = std::move(release);
    }
    // Set before Ok, which writes the reply. The bundle holds full file contents of a user's
    // skill, so caches are told not to keep it.
    w.Header().Set("Cache-Control", "private, no-store");
    http::Ok(r, w, bj::object{{"bundle", std::move(out)}});
  }

  void Search(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto hits = skills_.SearchSkillPackage(user.id, r.Param("id"), r.Query("q").value_or(""));
    if (!hits) return http::FailService(r, w, hits.error());
    bj::array out;
    for (const auto& h : *hits) {
      out.push_back(bj::object{{"path", h.path}, {"line", h.line}, {"snippet", h.snippet}});
    }
    http::Ok(r, w, bj::object{{"results", std::move(out)}});
  }

  void Sync(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    ReplySkill(r, w, skills_.SyncGitHubSkill(user.id, r.Param("id")));
  }

  void Create(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto request = ReadMutation(r);
    if (!request) return http::Fail(r, w, 400, kBadSkillBody);
    // The request is moved, so it must not be read after this call.
    ReplySkill(r, w, skills_.CreateSkill(user.id, std::move(*request)));
  }

  void Update(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    auto request = ReadMutation(r);
    if (!request) return http::Fail(r, w, 400, kBadSkillBody);
    ReplySkill(r, w, skills_.UpdateSkill(user.id, r.Param("id"), std::move(*request)));
  }

  void Delete(http::Request& r, http::ResponseWriter& w, const model::User& user) {
    if (auto deleted = skills_.DeleteSkill(user.id, r.Param("id")); !deleted) {
      return http::FailService(r, w, deleted.error());
    }
    http::Ok(r, w, bj::object{{"deleted", true}});
  }

  const Services& services_;
  skills::Service& skills_;
};

}  // namespace

// Matching is exact after trimming: " TRUE " is true, while "yes" and "tRUE" are errors. Callers
// must check the Result before reading the boolean, because false is also a valid outcome.
Result<bool> ParseOptionalBool(std::string_view text) {
  std::string t(Trim(text));
  if (t.empty()) return false;
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == no) return false;
  }
  return Fail("invalid boolean \"" + std::string(t) + "\"");
}

void RegisterDesktopSkillRoutes(http::Group& api, const Services* services, skills::Service* skills,
                                SkillPublishing* publishing) {
  // This check comes before either pointer is dereferenced below, and the early return keeps the
  // real routes from being registered beside the 503 handler.
  if (services == nullptr || skills == nullptr) {
    api.AnyBelow("/skills", [](http::Request& r, http::ResponseWriter& w) {
      http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    });
    return;
  }
  // A port given by the caller stays the caller's; otherwise the routes own
  // one over the library.
  std::shared_ptr<SkillPublishing> port =
      publishing != nullptr ? std::shared_ptr<SkillPublishing>(publishing, [](SkillPublishing*) {})
                            : LibrarySkillPublishing(*skills);
  // A port supplied by the caller is wrapped with a deleter that does nothing, so the shared_ptr
  // does not extend its life: the caller must keep it alive while the market routes can use it.
  // Market routes go in first because a path such as "/skills/market" also has the shape of
  // "/skills/:id".
  RegisterSkillMarketRoutes(api, *services, *skills, std::move(port));
  std::make_shared<SkillRoutes>(*services, *skills)->Register(api);
}

}  // namespace zolvex::handler
