#include "agents/skillhub/records.h"

#include <boost/json.hpp>
#include <functional>

#include "base/kernel/json.h"

namespace zolvex::skillhub {

namespace {

// ---- writing ----

void PutText(json::object& o, std::string_view key, const std::string& v, bool omit_empty = false) {
  if (omit_empty && v.empty()) return;
  o[key] = json::string(v);
}

template <class T, class Fn>
void PutList(json::object& o, std::string_view key, const OptionalList<T>& list, Fn each,
             bool omit_empty = false) {
  if (!list || list->empty()) {
    if (omit_empty) return;
    if (!list) {
      o[key] = nullptr;
      return;
    }
  }
  json::array a;
  for (const T& v : *list) a.push_back(each(v));
  o[key] = std::move(a);
}

json::value TextValue(const std::string& s) { return json::string(s); }

json::value FileJson(const ReleaseFile& f) {
  json::object o;
  PutText(o, "path", f.path);
  PutText(o, "sha256", f.sha256);
  o["size"] = f.size;
  PutText(o, "mimeType", f.mime_type);
  return o;
}

json::value ShowcaseJson(const Showcase& s) {
  json::object o;
  PutText(o, "url", s.url);
  PutText(o, "type", s.type);
  PutText(o, "caption", s.caption);
  return o;
}

json::value TrialJson(const ReviewTrial& t) {
  json::object o;
  PutText(o, "scenario", t.scenario);
  PutText(o, "target", t.target);
  PutText(o, "runtimeVersion", t.runtime_version);
  PutText(o, "model", t.model);
  PutText(o, "conclusion", t.conclusion);
  PutText(o, "testedAt", t.tested_at);
  return o;
}

json::value CompatibilityJson(const Compatibility& c) {
  json::object o;
  PutText(o, "status", c.status);
  PutList(o, "reasons", c.reasons, TextValue);
  return o;
}

void PutMetadata(json::object& o, const Metadata& m) {
  PutText(o, "skillId", m.skill_id, true);
  PutText(o, "name", m.name);
  PutText(o, "description", m.description);
  PutText(o, "license", m.license);
  PutText(o, "sourceUrl", m.source_url);
  PutText(o, "versionLabel", m.version_label);
  PutList(o, "requirements", m.requirements, TextValue);
  PutText(o, "requirementNotes", m.requirement_notes, true);
  PutList(o, "showcase", m.showcase, ShowcaseJson);
  PutText(o, "minClientVersion", m.min_client_version, true);
  PutList(o, "tags", m.tags, TextValue, true);
  PutList(o, "aliases", m.aliases, TextValue, true);
}

json::value ReleaseValue(const Release& r) {
  json::object o;
  PutMetadata(o, r);
  if (r.review) {
    json::object rv;
    PutText(rv, "reviewedAt", r.review->reviewed_at);
    rv["revision"] = r.review->revision;
    PutText(rv, "contentHash", r.review->content_hash);
    PutText(rv, "archiveSha256", r.review->archive_sha256);
    PutText(rv, "previewDigest", r.review->preview_digest);
    PutList(rv, "trials", r.review->trials, TrialJson);
    o["review"] = std::move(rv);
  }
  PutText(o, "releaseId", r.release_id);
  PutText(o, "author", r.author);
  PutText(o, "contentHash", r.content_hash);
  PutText(o, "archiveSha256", r.archive_sha256);
  o["archiveBytes"] = r.archive_bytes;
  PutList(o, "files", r.files, FileJson);
  PutText(o, "downloadUrl", r.download_url);
  PutText(o, "publishedAt", r.published_at);
  PutText(o, "signature", r.signature, true);
  if (r.attestation) {
    json::object a;
    PutText(a, "algorithm", r.attestation->algorithm);
    PutText(a, "keyId", r.attestation->key_id);
    PutText(a, "payload", r.attestation->payload);
    PutText(a, "signature", r.attestation->signature);
    o["attestation"] = std::move(a);
  }
  if (r.compatibility) o["compatibility"] = CompatibilityJson(*r.compatibility);
  return o;
}

json::value SearchItemJson(const SearchItem& i) {
  json::object o;
  PutText(o, "kind", i.kind);
  PutText(o, "skillId", i.skill_id);
  PutText(o, "releaseId", i.release_id);
  PutText(o, "versionLabel", i.version_label);
  PutText(o, "name", i.name);
  PutText(o, "description", i.description);
  PutText(o, "author", i.author);
  PutText(o, "license", i.license);
  PutText(o, "sourceUrl", i.source_url);
  PutList(o, "requirements", i.requirements, TextValue);
  o["compatibility"] = CompatibilityJson(i.compatibility);
  PutText(o, "verification", i.verification);
  return o;
}

// ---- reading ----

// Reads the members of one object into fields; the first member of a wrong
// type becomes the error, naming its path.
class Reader {
 public:
  Reader(const json::value& v, std::string path, std::optional<Error>& err)
      : path_(std::move(path)), err_(err) {
    if (v.is_null()) return;
    obj_ = v.if_object();
    if (obj_ == nullptr) Refuse(path_, "an object");
  }

  bool ok() const { return !err_.has_value(); }

  void Text(std::string_view key, std::string& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (const json::string* s = v->if_string()) {
      out.assign(s->data(), s->size());
    } else {
      Refuse(Key(key), "a string");
    }
  }

  void Int(std::string_view key, int64_t& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (v->is_int64()) {
      out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v->as_uint64());
    } else {
      Refuse(Key(key), "an integer");
    }
  }

  void Bool(std::string_view key, bool& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (v->is_bool()) {
      out = v->as_bool();
    } else {
      Refuse(Key(key), "a boolean");
    }
  }

  template <class T>
  void List(std::string_view key, OptionalList<T>& out,
            const std::function<void(const json::value&, const std::string&, T&)>& each) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    const json::array* a = v->if_array();
    if (a == nullptr) {
      Refuse(Key(key), "a list");
      return;
    }
    out.emplace();
    for (size_t i = 0; i < a->size() && ok(); ++i) {
      T item{};
      each((*a)[i], Key(key) + "[" + std::to_string(i) + "]", item);
      out->push_back(std::move(item));
    }
  }

  // A nested record that may be absent: present only for an object.
  template <class T>
  void Optional(std::string_view key, std::optional<T>& out,
                const std::function<void(const json::value&, const std::string&, T&)>& fill) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    T item{};
    fill(*v, Key(key), item);
    out = std::move(item);
  }

  // A nested record that is always there (null leaves it empty).
  template <class T>
  void Nested(std::string_view key, T& out,
              const std::function<void(const json::value&, const std::string&, T&)>& fill) {
    const json::value* v = obj_ == nullptr ? nullptr : obj_->if_contains(key);
    if (v == nullptr || !ok()) return;
    fill(*v, Key(key), out);
  }

 private:
  // The member, or null when missing, JSON null or after an error.
  const json::value* Find(std::string_view key) const {
    if (obj_ == nullptr || !ok()) return nullptr;
    const json::value* v = obj_->if_contains(key);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
  }
  std::string Key(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void Refuse(const std::string& where, std::string_view want) {
    if (err_) return;
    err_ = Error::New("market record: " + (where.empty() ? std::string("value") : where) +
                      " is not " + std::string(want));
  }

  const json::object* obj_ = nullptr;
  std::string path_;
  std::optional<Error>& err_;
};

void ReadText(const json::value& v, const std::string& path, std::string& out,
              std::optional<Error>& err) {
  if (v.is_null()) return;
  if (const json::string* s = v.if_string()) {
    out.assign(s->data(), s->size());
  } else if (!err) {
    err = Error::New("market record: " + path + " is not a string");
  }
}

#define ZX_TEXT_ITEM(err) \
  [&err](const json::value& v, const std::string& p, std::string& out) { ReadText(v, p, out, err); }

void ReadFile(const json::value& v, const std::string& path, ReleaseFile& f,
              std::optional<Error>& err) {
  Reader r(v, path, err);
  r.Text("path", f.path);
  r.Text("sha256", f.sha256);
  r.Int("size", f.size);
  r.Text("mimeType", f.mime_type);
}

void ReadCompatibility(const json::value& v, const std::string& path, Compatibility& c,
                       std::optional<Error>& err) {
  Reader r(v, path, err);
  r.Text("status", c.status);
  r.List<std::string>("reasons", c.reasons, ZX_TEXT_ITEM(err));
}

void ReadRelease(const json::value& v, const std::string& path, Release& out,
                 std::optional<Error>& err) {
  Reader r(v, path, err);
  r.Text("skillId", out.skill_id);
  r.Text("name", out.name);
  r.Text("description", out.description);
  r.Text("license", out.license);
  r.Text("sourceUrl", out.source_url);
  r.Text("versionLabel", out.version_label);
  r.List<std::string>("requirements", out.requirements, ZX_TEXT_ITEM(err));
  r.Text("requirementNotes", out.requirement_notes);
  r.List<Showcase>("showcase", out.showcase,
                   [&err](const json::value& item, const std::string& p, Showcase& s) {
                     Reader sr(item, p, err);
                     sr.Text("url", s.url);
                     sr.Text("type", s.type);
                     sr.Text("caption", s.caption);
                   });
  r.Text("minClientVersion", out.min_client_version);
  r.List<std::string>("tags", out.tags, ZX_TEXT_ITEM(err));
  r.List<std::string>("aliases", out.aliases, ZX_TEXT_ITEM(err));
  r.Optional<ReviewSummary>(
      "review", out.review,
      [&err](const json::value& item, const std::string& p, ReviewSummary& s) {
        Reader sr(item, p, err);
        sr.Text("reviewedAt", s.reviewed_at);
        sr.Int("revision", s.revision);
        sr.Text("contentHash", s.content_hash);
        sr.Text("archiveSha256", s.archive_sha256);
        sr.Text("previewDigest", s.preview_digest);
        sr.List<ReviewTrial>("trials", s.trials,
                             [&err](const json::value& t, const std::string& tp, ReviewTrial& x) {
                               Reader tr(t, tp, err);
                               tr.Text("scenario", x.scenario);
                               tr.Text("target", x.target);
                               tr.Text("runtimeVersion", x.runtime_version);
                               tr.Text("model", x.model);
                               tr.Text("conclusion", x.conclusion);
                               tr.Text("testedAt", x.tested_at);
                             });
      });
  r.Text("releaseId", out.release_id);
  r.Text("author", out.author);
  r.Text("contentHash", out.content_hash);
  r.Text("archiveSha256", out.archive_sha256);
  r.Int("archiveBytes", out.archive_bytes);
  r.List<ReleaseFile>("files", out.files,
                      [&err](const json::value& item, const std::string& p, ReleaseFile& f) {
                        ReadFile(item, p, f, err);
                      });
  r.Text("downloadUrl", out.download_url);
  r.Text("publishedAt", out.published_at);
  r.Text("signature", out.signature);
  r.Optional<Attestation>("attestation", out.attestation,
                          [&err](const json::value& item, const std::string& p, Attestation& a) {
                            Reader ar(item, p, err);
                            ar.Text("algorithm", a.algorithm);
                            ar.Text("keyId", a.key_id);
                            ar.Text("payload", a.payload);
                            ar.Text("signature", a.signature);
                          });
  r.Optional<Compatibility>("compatibility", out.compatibility,
                            [&err](const json::value& item, const std::string& p,
                                   Compatibility& c) { ReadCompatibility(item, p, c, err); });
}

template <class T>
Result<T> Done(T value, const std::optional<Error>& err) {
  if (err) return Fail(*err);
  return value;
}

}  // namespace

json::value ToJson(const Release& r) { return ReleaseValue(r); }

json::value ToJson(const SearchResult& r) {
  json::object o;
  PutList(o, "items", r.items, SearchItemJson);
  o["total"] = r.total;
  o["page"] = r.page;
  o["pageSize"] = r.page_size;
  PutText(o, "target", r.target);
  return o;
}

json::value ToJson(const Catalog& c) {
  json::object o;
  PutList(o, "items", c.items, ReleaseValue);
  o["total"] = c.total;
  o["page"] = c.page;
  o["pageSize"] = c.page_size;
  return o;
}

json::value ToJson(const FileChunk& c) {
  json::object o;
  o["file"] = FileJson(c.file);
  PutText(o, "encoding", c.encoding);
  PutText(o, "content", c.content);
  o["offset"] = c.offset;
  o["nextOffset"] = c.next_offset;
  o["eof"] = c.eof;
  return o;
}

json::value ToJson(const DiscoveryRelease& d) {
  json::object o;
  o["release"] = ReleaseValue(d.release);
  o["compatibility"] = CompatibilityJson(d.compatibility);
  PutText(o, "verification", d.verification);
  return o;
}

Result<DiscoveryRelease> DiscoveryFromJson(const json::value& v) {
  std::optional<Error> err;
  DiscoveryRelease out;
  Reader r(v, "", err);
  r.Nested<Release>("release", out.release,
                    [&err](const json::value& rv, const std::string& rp, Release& rel) {
                      ReadRelease(rv, rp, rel, err);
                    });
  r.Nested<Compatibility>("compatibility", out.compatibility,
                          [&err](const json::value& cv, const std::string& cp, Compatibility& c) {
                            ReadCompatibility(cv, cp, c, err);
                          });
  r.Text("verification", out.verification);
  return Done(std::move(out), err);
}

Result<Release> ReleaseFromJson(const json::value& v) {
  std::optional<Error> err;
  Release out;
  ReadRelease(v, "", out, err);
  return Done(std::move(out), err);
}

Result<SearchResult> SearchResultFromJson(const json::value& v) {
  std::optional<Error> err;
  SearchResult out;
  Reader r(v, "", err);
  r.List<SearchItem>(
      "items", out.items, [&err](const json::value& item, const std::string& p, SearchItem& s) {
        Reader ir(item, p, err);
        ir.Text("kind", s.kind);
        ir.Text("skillId", s.skill_id);
        ir.Text("releaseId", s.release_id);
        ir.Text("versionLabel", s.version_label);
        ir.Text("name", s.name);
        ir.Text("description", s.description);
        ir.Text("author", s.author);
        ir.Text("license", s.license);
        ir.Text("sourceUrl", s.source_url);
        ir.List<std::string>("requirements", s.requirements, ZX_TEXT_ITEM(err));
        ir.Nested<Compatibility>("compatibility", s.compatibility,
                                 [&err](const json::value& cv, const std::string& cp,
                                        Compatibility& c) { ReadCompatibility(cv, cp, c, err); });
        ir.Text("verification", s.verification);
      });
  r.Int("total", out.total);
  r.Int("page", out.page);
  r.Int("pageSize", out.page_size);
  r.Text("target", out.target);
  return Done(std::move(out), err);
}

Result<Catalog> CatalogFromJson(const json::value& v) {
  std::optional<Error> err;
  Catalog out;
  Reader r(v, "", err);
  r.List<Release>("items", out.items,
                  [&err](const json::value& item, const std::string& p, Release& rel) {
                    ReadRelease(item, p, rel, err);
                  });
  r.Int("total", out.total);
  r.Int("page", out.page);
  r.Int("pageSize", out.page_size);
  return Done(std::move(out), err);
}

json::value ToJson(const Metadata& m) {
  json::object o;
  PutMetadata(o, m);
  return o;
}

json::value ToJson(const ReleaseFile& f) { return FileJson(f); }

Result<Metadata> MetadataFromJson(const json::value& v) {
  std::optional<Error> err;
  Release out;
  ReadRelease(v, "", out, err);
  if (err) return Fail(*err);
  return Metadata(std::move(static_cast<Metadata&>(out)));
}

Result<ReleaseFile> ReleaseFileFromJson(const json::value& v) {
  std::optional<Error> err;
  ReleaseFile out;
  ReadFile(v, "", out, err);
  return Done(std::move(out), err);
}

std::string ReleaseJsonText(const Release& r) { return WriteJson(ReleaseValue(r)); }

Result<Release> ParseReleaseJson(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  return ReleaseFromJson(v);
}

}  // namespace zolvex::skillhub
