/*
 * Checks declared providers from JSON text to request and result. Most tests splice a fragment
 * into a small provider document, load it through the real loader into an adapter, then call that
 * adapter's Build and Parse methods with hand-made contexts and literal reply bodies. The
 * validation tests stop earlier, at decoding and checking the document. The tests share no fixture
 * or changing state, so they can run in any order. Many compare whole error texts, so rewording a
 * message in the library breaks them.
 */
#include "providers/protocol/manifest_adapter.h"

#include <gtest/gtest.h>

#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "providers/protocol/manifest_eval.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/manifest_response.h"
#include "providers/protocol/manifest_validate.h"
#include "providers/protocol/module_provider.h"
#include "providers/protocol/registry.h"

namespace zolvex::protocol {
namespace {

// A v3 manifest with one provider whose members are merged over a small
// valid declarative provider.
std::string Doc(std::string_view provider_extra, std::string_view version = "zolvex.plugin/v3",
                std::string_view top_extra = "") {
  // The extra members are appended after the defaults, so one that repeats a name, such as
  // "create" or "capabilities", stands twice in the text. The cases rely on the later one taking
  // effect: a second "create" with method PATCH must be the one reported.
  std::string provider = R"({"id":"p","label":"P","capabilities":["image"],"scopes":["creation"],
      "create":{"method":"post","path":"/v1/images"})";
  if (!provider_extra.empty()) provider += std::string(",") + std::string(provider_extra);
  provider += "}";
  std::string doc = R"({"apiVersion":")" + std::string(version) +
                    R"(","id":"plug","name":"Plug","version":"1.0.0")";
  if (!top_extra.empty()) doc += std::string(",") + std::string(top_extra);
  doc += R"(,"contributes":{"providers":[)" + provider + "]}}";
  return doc;
}

// Folds decoding and validation into one comparable string. The "decode: " prefix keeps a document
// that could not be read at all from passing for one that a validation rule refused.
std::string ValidationText(std::string_view doc) {
  auto m = UnmarshalManifest(doc);
  if (!m) return "decode: " + m.error().Text();
  auto s = ValidateManifest(*m);
  return s ? std::string("ok") : s.error().Text();
}

// A failed load is recorded with EXPECT, which lets the test go on, and comes back as null for the
// caller's ASSERT to stop at. The cast also gives null for an adapter of another class, such as a
// module provider, so use this only for declarative providers.
std::shared_ptr<const ManifestAdapter> Load(std::string_view doc,
                                            const ManifestRules& rules = DefaultManifestRules()) {
  auto a = LoadManifest(doc, rules);
  EXPECT_TRUE(a) << (a ? "" : a.error().Text());
  if (!a) return nullptr;
  return std::dynamic_pointer_cast<const ManifestAdapter>(*a);
}

Context Bg() { return Context::Background(); }

std::string BodyText(const RequestSpec& spec) { return ValueJsonText(spec.body); }

TEST(ManifestValidateTest, RulesInOrder) {
  struct C {
    std::string doc;
    std::string want;
  };
  // Spaces around apiVersion are tolerated, but an unknown version is refused. defaultPathPrefix
  // needs v3, while a provider with a module passes with variables even under v1. Dot segments are
  // judged by whole segments of the path before the query, with %2E counting as a dot, so
  // "/v1/a..b/.x/{{model}}?next=../y" passes and "/v1/%2E/x?a=1" does not. Backslashes are refused
  // anywhere in the path.
  const C cases[] = {
      {Doc("", "zolvex.plugin/v4"),
       R"(unsupported protocol manifest apiVersion "zolvex.plugin/v4")"},
      {Doc("", " zolvex.plugin/v3 "), "ok"},
      {Doc(R"("poll":{"method":"GET","path":"/t/{{taskId}}","defaultPathPrefix":"/api"})",
           "zolvex.plugin/v2"),
       R"(provider "p" requires zolvex.plugin/v3 for variables, defaultPathPrefix or image response extensions)"},
      {Doc(R"("poll":{"method":"GET","path":"/t/{{taskId}}","defaultPathPrefix":"/api"})"), "ok"},
      {Doc(R"("module":"../m.js","create":{}, "capabilities":["image"])"),
       R"(provider "p": module must be a path inside the package)"},
      {Doc(R"("module":"lib/m.JS","create":{})"),
       R"(provider "p": module must be a .js or .mjs file)"},
      {Doc(R"("module":"./lib/m.mjs","create":{},"variables":[{"name":"x","value":1}])",
           "zolvex.plugin/v1"),
       "ok"},
      {Doc(R"("module":"lib//m.js","create":{})"),
       R"(provider "p": module must be a path inside the package)"},
      {Doc(R"("mediaTransport":{"image":"link"})"), "ok"},
      {Doc(R"("create":{"method":"PATCH","path":"/x"})"),
       R"(provider "p" create operation: unsupported HTTP method "PATCH")"},
      {Doc(R"("create":{"method":" post ","path":"https://h.example/x"})"),
       R"(provider "p" create operation: path must be relative: "https://h.example/x")"},
      {Doc(R"("create":{"method":"POST","path":"/v1\\..\\x"})"),
       R"(provider "p" create operation: path must not hold backslashes or dot segments: "/v1\\..\\x")"},
      {Doc(R"("create":{"method":"POST","path":"/v1/../x"})"),
       R"(provider "p" create operation: path must not hold backslashes or dot segments: "/v1/../x")"},
      {Doc(R"("create":{"method":"POST","path":"/v1/%2E/x?a=1"})"),
       R"(provider "p" create operation: path must not hold backslashes or dot segments: "/v1/%2E/x?a=1")"},
      {Doc(R"("poll":{"method":"GET","path":"/t/{{taskId}}/.."})"),
       R"(provider "p" poll operation: path must not hold backslashes or dot segments: "/t/{{taskId}}/..")"},
      {Doc(R"("create":{"method":"POST","path":"/v1/a..b/.x/{{model}}?next=../y"})"), "ok"},
      {Doc(R"("create":{"method":"POST","path":"/x","contentType":"text/plain"})"),
       R"(provider "p" create operation: unsupported content type "text/plain")"},
      {Doc(R"("legacyAliases":["p"])"), R"(provider "p" legacyAliases repeats id "p")"},
      {Doc(R"("capabilities":["Image"])"), R"(unsupported protocol capability "Image")"},
      {Doc(R"("presets":[{"id":"a","label":"A","baseUrl":"https://u:p@h.example"}])"),
       R"(provider "p" presets[0].baseUrl must be an http(s) address without credentials or query)"},
      {Doc(R"("presets":[{"id":"a","label":"A","baseUrl":"HTTPS://h.example/v1"}])"), "ok"},
      {Doc("", "zolvex.plugin/v3", R"("runtime":{"backend":"module"})"),
       R"(unsupported plugin backend "module")"},
      {Doc(R"("agent":{"method":"POST","path":"/chat"})"),
       R"(provider "p" agent response mapping is required when agent operation is declared)"},
  };
  // The whole text is compared, not only success or failure, so a document refused by a different
  // rule than the intended one also fails the test.
  for (const C& c : cases) EXPECT_EQ(ValidationText(c.doc), c.want) << c.doc;
}

TEST(ManifestValidateTest, PackageExtensions) {
  struct C {
    const char* top;
    const char* want;
  };
  // The client path may start with "./" and its extension may be in upper case, but renderer names
  // are matched exactly, so "Client" is unsupported. A canvas node is identified by its id or its
  // type in one shared space, which is why id "a" and type "a" in two nodes collide.
  const C cases[] = {
      {R"("client":"./ui/main.MJS")", "ok"},
      {R"("client":"/ui/main.js")", R"(manifest.client "/ui/main.js" must be a relative path)"},
      {R"("client":"ui/../x.js")",
       R"(manifest.client "ui/../x.js" must be a clean relative path without '..')"},
      {R"("client":"node_modules/x.js")",
       R"(manifest.client "node_modules/x.js" cannot reference node_modules)"},
      {R"("client":"ui/main.ts")", R"(manifest.client "ui/main.ts" must end with .js or .mjs)"},
      {R"("contributes":{"zadavuNodes":[{"id":"a","renderer":"Client"}]})",
       R"(zadavu node "a" has unsupported renderer "Client")"},
      {R"("contributes":{"zadavuNodes":[{"id":"a","renderer":"client"}]})",
       R"(zadavu node "a" with client renderer requires manifest.client)"},
      {R"("contributes":{"zadavuNodes":[{"renderer":"declarative"}]})", "ok"},
      {R"("contributes":{"zadavuNodes":[{"id":"a"},{"type":"a"}]})",
       R"(duplicate canvas node contribution "a")"},
      {R"("contributes":{"zadavuNodes":[{"id":"a b"}]})",
       "zadavu node contribution 0 requires a valid id or type"},
      {R"("contributes":{}, "client":"ui/x.js")", "ok"},
      {R"("contributes":{})", "plugin must declare at least one contribution"},
  };
  for (const C& c : cases) {
    std::string doc =
        R"({"apiVersion":"zolvex.plugin/v3","id":"plug","name":"Plug","version":"1",)" +
        std::string(c.top) + "}";
    // A plugin has to contribute something. Cases about the client path alone therefore get a
    // skills entry, or they would end in the "at least one contribution" error instead of the one
    // they are after.
    if (std::string_view(c.top).find("contributes") == std::string_view::npos) {
      doc = R"({"apiVersion":"zolvex.plugin/v3","id":"plug","name":"Plug","version":"1",
                "contributes":{"skills":["s"]},)" +
            std::string(c.top) + "}";
    }
    EXPECT_EQ(ValidationText(doc), c.want) << c.top;
  }
  // 96 characters is the longest identifier accepted. A leading dash, an upper case letter and a
  // trailing space are each refused; identifiers are not trimmed first.
  EXPECT_TRUE(ValidManifestIdentifier(std::string(96, 'a')));
  EXPECT_FALSE(ValidManifestIdentifier(std::string(97, 'a')));
  EXPECT_FALSE(ValidManifestIdentifier("-a"));
  EXPECT_FALSE(ValidManifestIdentifier("aB"));
  EXPECT_FALSE(ValidManifestIdentifier("a "));
}

TEST(ManifestValidateTest, MediaUploadHosts) {
  struct C {
    const char* url;
    const char* want;
  };
  const C cases[] = {
      {"https://up.h.example/v1/upload", "ok"},
      {"https://example/v1/upload", R"(invalid url host "https://example/v1/upload")"},
      {"https://127.0.0.1/u", R"(invalid url host "https://127.0.0.1/u")"},
      {"https://127.1/u", R"(invalid url host "https://127.1/u")"},
      {"https://0x7f.0.0.1/u", R"(invalid url host "https://0x7f.0.0.1/u")"},
      {"https://[::1]/u", R"(invalid url host "https://[::1]/u")"},
      {"https://a.localhost/u", R"(invalid url host "https://a.localhost/u")"},
      {"http://h.example/u", R"(invalid url "http://h.example/u")"},
      {"https://h.example", R"(invalid url "https://h.example")"},
      {"https://UP.H.EXAMPLE:8443/u?x=1", "ok"},
      {"https://other.example/u",
       R"(upload url host "other.example" must match or share domain lineage with provider baseUrl)"},
  };
  // Only the upload address varies. The base stays at h.example, so up.h.example shares its domain
  // lineage and other.example does not.
  for (const C& c : cases) {
    ManifestMediaUpload u;
    u.url = c.url;
    u.url_paths = {"data.url"};
    auto s = ValidateManifestMediaUpload("https://h.example/api", u);
    EXPECT_EQ(s ? std::string("ok") : s.error().Text(), c.want) << c.url;
  }
  // This check is looser than the rule for operation paths: it accepts dot segments, and a space
  // in the query. It refuses a leading "//", which would name a host, broken percent escapes and
  // control characters. Code that must keep dot segments out cannot rely on it alone.
  EXPECT_TRUE(IsRelativePath("/v1/../x"));
  EXPECT_TRUE(IsRelativePath("/tasks/{{taskId}}?a= b"));
  EXPECT_FALSE(IsRelativePath("//h.example/x"));
  EXPECT_FALSE(IsRelativePath("/bad%zz"));
  EXPECT_FALSE(IsRelativePath("/a\x01"));

  ManifestMediaUpload up;
  up.url_paths = {"data.url"};
  up.error_paths = {"code"};
  // The success code is declared as text while the reply carries the number 200, so the two are
  // compared across types. The address found in the reply is also trimmed.
  up.success_codes = {Value::Text("200")};
  up.message_paths = {"msg"};
  EXPECT_EQ(*ParseMediaUploadResponse(up, R"({"code":200,"data":{"url":" https://x/a.png "}})"),
            "https://x/a.png");
  // With no message in the reply, the error falls back to a fixed text. The next reply has neither
  // a code nor an address and still fails, this time with its own message.
  EXPECT_EQ(ParseMediaUploadResponse(up, R"({"code":500})").error().Text(), "参考素材上传失败");
  EXPECT_EQ(ParseMediaUploadResponse(up, R"({"msg":"quota"})").error().Text(), "quota");
}

TEST(ManifestLoaderTest, LoadsProvidersAndRefusesBadTransport) {
  // The same fragment passes ValidateManifest in RulesInOrder above. The transport value is
  // checked only on loading, so a document that validates can still be refused here.
  auto bad = LoadInstalledProviders(Doc(R"("mediaTransport":{"image":"link"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid media transport image: link");

  std::string two = R"({"apiVersion":"zolvex.plugin/v1","id":"openai-videos","name":"V",
    "version":"2","contributes":{"providers":[
     {"id":"newapi","label":"N","capabilities":["video"],"scopes":["creation"],
      "legacyAliases":["old"],"create":{"method":"post","path":"/v1/{{model}}/tasks/{{taskId}}"}},
     {"id":"mod","label":"M","capabilities":["video"],"scopes":["creation"],
      "module":"./lib/gen.mjs"}]}})";
  auto adapters = LoadInstalledProviders(two);
  ASSERT_TRUE(adapters) << adapters.error().Text();
  ASSERT_EQ(adapters->size(), 2u);
  // The metadata is derived, not copied: the name is the manifest's "V" and not the provider's
  // label "N", the method is put in upper case, and the placeholders {{model}} and {{taskId}} are
  // shown as {model} and {task_id}.
  Metadata first = (*adapters)[0]->Metadata();
  EXPECT_EQ(first.id, "newapi");
  EXPECT_EQ(first.name, "V");
  EXPECT_EQ(first.create, "POST /v1/{model}/tasks/{task_id}");
  // The provider itself declares only "old". "openai-videos" is the manifest's id, and
  // "openai-video" appears nowhere in the document, so the loader supplies it. The comparison
  // fixes the order too.
  EXPECT_EQ(first.legacy_aliases,
            (std::vector<std::string>{"openai-video", "openai-videos", "old"}));
  // A provider with a module loads as a stand-alone entry that keeps the plugin id and the module
  // path but cannot build requests itself: BuildCreate fails with kErrModuleProvider.
  auto module = std::dynamic_pointer_cast<const ModuleProvider>((*adapters)[1]);
  ASSERT_TRUE(module);
  EXPECT_EQ(module->plugin, "openai-videos");
  EXPECT_EQ(module->module, "./lib/gen.mjs");
  EXPECT_EQ(module->info.execution, "module");
  EXPECT_TRUE(module->BuildCreate(Bg(), {}).error().Is(kErrModuleProvider));

  // Binding works on a copy of the pointer list. The module entry then has "./lib/gen.mjs"
  // resolved against the package folder, giving "/srv/pkg/lib/gen.mjs", and carries the revision;
  // the declarative entry must remain the very same object.
  std::vector<AdapterPtr> bound = *adapters;
  BindModuleProviders(bound, "/srv/pkg", "abc");
  auto b = std::dynamic_pointer_cast<const ModuleProvider>(bound[1]);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->module, "/srv/pkg/lib/gen.mjs");
  EXPECT_EQ(b->revision, "abc");
  EXPECT_EQ(bound[0], (*adapters)[0]);
  std::vector<AdapterPtr> unbound = *adapters;
  // A folder made only of spaces counts as none. The provider stays in the list, so it can still
  // be found, but each attempt to build a create request says why it is unavailable.
  BindModuleProviders(unbound, "  ", "abc");
  EXPECT_EQ(unbound[1]->BuildCreate(Bg(), {}).error().Text(),
            "protocol mod is unavailable: JS 生成接口只能来自 npm 插件包");

  Registry registry;
  ASSERT_TRUE(registry.RegisterManifest(Doc("")));
  EXPECT_TRUE(registry.Resolve("p"));
}

TEST(ManifestLoaderTest, LoadsFromAManifestAlreadyRead) {
  auto read = UnmarshalManifest(Doc(""));
  ASSERT_TRUE(read);
  // Loading from a decoded manifest has to give the same providers as loading from its text, so
  // that a caller who has already read the document need not decode it twice.
  auto from_manifest = LoadInstalledProvidersOf(*read);
  auto from_document = LoadInstalledProviders(Doc(""));
  ASSERT_TRUE(from_manifest && from_document);
  ASSERT_EQ(from_manifest->size(), 1u);
  EXPECT_EQ((*from_manifest)[0]->Metadata().id, (*from_document)[0]->Metadata().id);
  EXPECT_EQ((*from_manifest)[0]->Metadata().create, (*from_document)[0]->Metadata().create);
  // The manifest is still checked.
  auto bad = UnmarshalManifest(Doc(R"("mediaTransport":{"image":"link"})"));
  ASSERT_TRUE(bad);
  auto refused = LoadInstalledProvidersOf(*bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid media transport image: link");
  auto malformed = LoadInstalledProviders("{");
  ASSERT_FALSE(malformed);
  // Only the prefix is compared, because what follows is the JSON reader's own wording.
  EXPECT_TRUE(malformed.error().Text().starts_with("decode plugin manifest: "));
}

TEST(ManifestBuildTest, PathsBodiesAndHeaders) {
  auto a = Load(Doc(R"("poll":{"method":"GET","path":"/tasks/{{taskId}}"},
      "create":{"method":"POST","path":"/v1/{{request.prompt}}",
        "fields":{"content.0.type":"text","content.0.text":"request.prompt"},
        "headers":{"X-Prompt":"${request.prompt}"}})"));
  ASSERT_TRUE(a);
  PollContext poll;
  poll.task_id = "a/b";
  auto p = a->BuildPoll(Bg(), poll);
  ASSERT_TRUE(p) << p.error().Text();
  // The slash in the task id is escaped to %2F. Left as it is, "a/b" would add a segment and
  // address a different resource.
  EXPECT_EQ(p->path, "/tasks/a%2Fb");
  EXPECT_EQ(p->method, "GET");

  RequestContext create;
  create.request.capability = "image";
  create.request.prompt = "hi";
  auto c = a->BuildCreate(Bg(), create);
  ASSERT_TRUE(c) << c.error().Text();
  // In "fields", the value "text" is kept as a literal while "request.prompt" is read from the
  // request. The dotted names build nested objects, and the one whose only key is "0" becomes a
  // list. Keys are expected in sorted order, "text" before "type", whatever order the manifest
  // has.
  EXPECT_EQ(BodyText(*c), R"({"content":[{"text":"hi","type":"text"}]})");
  EXPECT_EQ(c->path, "/v1/hi");
  EXPECT_EQ(c->headers.at("X-Prompt"), "hi");
  EXPECT_EQ(c->content_type, "application/json");

  // An inserted value is one segment: its slashes are escaped, and only a
  // value that is itself a dot segment is left to refuse.
  struct C {
    std::string prompt;
    std::string path;  // "" when refused with `want`
    std::string want;
  };
  // The percent sign is escaped as well, so "%2e%2e" becomes "%252e%252e" and decodes back to the
  // literal text, not to a dot segment. In ".." and "." there is nothing to escape, which is why
  // these two have to be refused after evaluation.
  const C paths[] = {
      {"../../admin", "/v1/..%2F..%2Fadmin", ""},
      {"%2e%2e", "/v1/%252e%252e", ""},
      {"a?x=1#f", "/v1/a%3Fx=1%23f", ""},
      {"..", "", R"(evaluated request path must be relative: "/v1/..")"},
      {".", "", R"(evaluated request path must be relative: "/v1/.")"},
  };
  for (const C& r : paths) {
    create.request.prompt = r.prompt;
    auto built = a->BuildCreate(Bg(), create);
    if (r.path.empty()) {
      ASSERT_FALSE(built) << r.prompt;
      EXPECT_EQ(built.error().Text(), r.want);
    } else {
      ASSERT_TRUE(built) << r.prompt << ": " << built.error().Text();
      EXPECT_EQ(built->path, r.path);
    }
  }

  auto headed = Load(Doc(R"("create":{"method":"POST","path":"/x",
      "headers":{"X-Prompt":"${request.prompt}"}})"));
  // Line breaks in a header value would let the prompt begin a header of its own. The build fails
  // and names the header without repeating the value.
  create.request.prompt = "a\r\nX-Evil: 1";
  auto header = headed->BuildCreate(Bg(), create);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Text(), R"(evaluate request headers: invalid header "X-Prompt")");

  // The path template takes the place of "path". With an unescaped slash, this prompt would give
  // "//h.example/x", which a URL resolver reads as another host.
  auto hosted = Load(Doc(R"("create":{"method":"POST","path":"/x",
      "pathTemplate":"/{{request.prompt}}"})"));
  create.request.prompt = "/h.example/x";
  auto escaped = hosted->BuildCreate(Bg(), create);
  ASSERT_TRUE(escaped) << escaped.error().Text();
  EXPECT_EQ(escaped->path, "/%2Fh.example%2Fx");

  // A path template whose value is the whole path, and one that is a single
  // placeholder, give whole paths: only the checks of the result apply.
  auto whole = Load(Doc(R"("create":{"method":"POST","path":"/x",
      "pathTemplate":"${request.prompt}"},
      "poll":{"method":"GET","path":"/x","pathTemplate":"{{request.prompt}}"})"));
  // Slashes and a query survive here, since the value is the path itself and not an inserted
  // segment. The form that names a host, dot segments and backslashes are still refused in the
  // finished path.
  const C wholes[] = {
      {"/v2/a/b?c=d", "/v2/a/b?c=d", ""},
      {"//h.example/x", "", R"(evaluated request path must be relative: "//h.example/x")"},
      {"/v2/../admin", "", R"(evaluated request path must be relative: "/v2/../admin")"},
      {"/v2\\..\\admin", "", R"(evaluated request path must be relative: "/v2\\..\\admin")"},
  };
  for (const C& w : wholes) {
    create.request.prompt = w.prompt;
    PollContext polled;
    // The poll templates read the request held in the poll context, so it has to be copied after
    // the prompt is set. Create uses the "${...}" form and poll a lone "{{...}}", and both must
    // give the same outcome.
    polled.request = create.request;
    for (auto built : {whole->BuildCreate(Bg(), create), whole->BuildPoll(Bg(), polled)}) {
      if (w.path.empty()) {
        ASSERT_FALSE(built) << w.prompt;
        EXPECT_EQ(built.error().Text(), w.want);
      } else {
        ASSERT_TRUE(built) << w.prompt << ": " << built.error().Text();
        EXPECT_EQ(built->path, w.path);
      }
    }
  }
}

TEST(ManifestBuildTest, QueryFilesAndFields) {
  auto a = Load(Doc(R"("create":{"method":"post","path":"/x","contentType":"multipart/form-data",
      "query":{"q":{"$literal":[1,"","b"]},"none":"${request.extra.missing}"},
      "headers":{"X-Count":"${request.extra.count}","X-Blank":" "},
      "files":[{"name":"image","source":"${request.images}"}]})"));
  ASSERT_TRUE(a);
  RequestContext ctx;
  ctx.request.capability = "image";
  ctx.request.extra["count"] = 5;
  for (int i = 0; i < 2; ++i) {
    MediaReference m;
    m.url = "https://x/" + std::to_string(i) + ".png";
    ctx.request.images.push_back(m);
  }
  auto spec = a->BuildCreate(Bg(), ctx);
  ASSERT_TRUE(spec) << spec.error().Text();
  // A list becomes repeated query values: the number 1 is written as text and the empty string is
  // dropped. A parameter whose template finds nothing is left out altogether, not sent empty, and
  // the same goes for a blank header.
  EXPECT_EQ(spec->query.at("q"), (std::vector<std::string>{"1", "b"}));
  EXPECT_FALSE(spec->query.contains("none"));
  EXPECT_EQ(spec->headers.at("X-Count"), "5");
  EXPECT_FALSE(spec->headers.contains("X-Blank"));
  // One file entry whose source is a list yields one file per reference. With no filename
  // declared, names are made from the field name and a position counted from one: "image-1",
  // "image-2".
  ASSERT_EQ(spec->files.size(), 2u);
  EXPECT_EQ(spec->files[0].filename, "image-1");
  EXPECT_EQ(spec->files[1].filename, "image-2");
  EXPECT_EQ(spec->files[1].reference.url, "https://x/1.png");
  // A multipart request without declared body members has no body value at all, whereas the JSON
  // request below still sends "{}" when its only field is omitted. That omitted "a.b" must not
  // leave an empty "a" behind either.
  EXPECT_TRUE(spec->body.IsNothing());

  auto empty = Load(Doc(R"("create":{"method":"POST","path":"/x",
      "fields":{"a.b":"request.extra.missing|omit_empty"}})"));
  auto e = empty->BuildCreate(Bg(), ctx);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(BodyText(*e), "{}");
  // Only an unbroken run of keys from "0" makes a list. "a" has 0, 1 and 10, so it stays an
  // object, while the {"0":1} inside it becomes [1]. "b" starts at "1" and is left alone.
  EXPECT_EQ(ValueJsonText(NormalizeManifestValue(*ValueFromJson(
                *ParseJson(R"({"a":{"0":"x","1":{"0":1},"10":"y"},"b":{"1":"z"}})")))),
            R"({"a":{"0":"x","1":[1],"10":"y"},"b":{"1":"z"}})");
}

TEST(ManifestBuildTest, VideoRequestsNeedTheTaskRules) {
  // Empty rules hold no callable functions. A video request must then be refused with the named
  // error before any body is produced.
  auto a = Load(Doc(R"("capabilities":["video"])"), ManifestRules{});
  RequestContext create;
  create.request.capability = "video";
  auto refused = a->BuildCreate(Bg(), create);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrManifestRulesUnavailable));

  // The counter is captured by reference, so it has to outlive the adapter that holds these rules.
  int calls = 0;
  ManifestRules rules;
  rules.task_options = [&](std::string_view, GenerationRequest r) {
    ++calls;
    // The changed request must reach both the body template and body_fields, so task_options has
    // to run before anything is evaluated. The changed prompt and the X-Rule header show that both
    // rules ran, and a count of 2 means each ran just once.
    r.prompt = "normalised";
    return r;
  };
  rules.body_fields = [&](std::string_view id, RequestSpec& spec, const GenerationRequest& r) {
    ++calls;
    EXPECT_EQ(id, "p");
    EXPECT_EQ(r.prompt, "normalised");
    spec.headers["X-Rule"] = "1";
  };
  auto ruled = Load(Doc(R"("capabilities":["video"],
      "create":{"method":"POST","path":"/v","body":{"prompt":"${request.prompt}"}})"),
                    rules);
  auto built = ruled->BuildCreate(Bg(), create);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(BodyText(*built), R"({"prompt":"normalised"})");
  EXPECT_EQ(built->headers.at("X-Rule"), "1");
}

// Declared providers loaded without rules of their own get the system's
// Seedance and draft rules: a draft video request is built at 480p.
TEST(ManifestBuildTest, DefaultRulesNormaliseDeclaredVideoRequests) {
  auto a = Load(Doc(R"("capabilities":["video"],
      "create":{"method":"POST","path":"/v","body":{"resolution":"${request.resolution}"}})"));
  RequestContext create;
  create.request.capability = "video";
  // Starting from 1080p means that a 480p in the body can only have come from the rules, not from
  // the request.
  create.request.resolution = "1080p";
  create.request.extra["draft"] = true;
  auto built = a->BuildCreate(Bg(), create);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_NE(BodyText(*built).find("480p"), std::string::npos) << BodyText(*built);
}

// Variables v0 = the prompt, vN = [vN-1, vN-1]: the last of n is 2^(n-1)
// texts held in n shared nodes.
std::string DoublingVariables(int n) {
  // Returns a JSON member with no comma at either end; callers add their own. For n = 3 and prompt
  // "p", v1 is ["p","p"] and v2 is [["p","p"],["p","p"]], which is four texts.
  std::string out = R"("variables":[{"name":"v0","value":"${request.prompt}"})";
  for (int i = 1; i < n; ++i) {
    std::string prev = "\"${vars.v" + std::to_string(i - 1) + "}\"";
    out += R"(,{"name":"v)" + std::to_string(i) + R"(","value":[)" + prev + "," + prev + "]}";
  }
  return out + "]";
}

// The same doubling in one template: each "$map" lists the item it is given
// twice, so n of them nest 2^n copies of `leaf`.
std::string DoublingMaps(int n, std::string_view leaf) {
  // The leaf is spliced in as JSON, so a text has to bring its own quotes. Every "from" is a list
  // of one item, so each level runs its "in" once; the growth comes from listing that item twice.
  std::string out = "[" + std::string(leaf) + "]";
  for (int i = 0; i < n; ++i) {
    out = R"({"$map":{"from":)" + out + R"(,"in":["${item}","${item}"]}})";
  }
  return out;
}

// A doubled value may run into the step limit or the size limit first, depending on where it is
// used, so either error is accepted.
bool IsBudgetError(const Error& e) { return e.Is(kErrManifestSteps) || e.Is(kErrManifestSize); }

// A doubled value is cheap to build from shared parts, but every walk of it
// (normalising the body, writing it, taking its text for a header) would
// visit each copy; the request build refuses it with the budget's error.
TEST(ManifestBuildTest, DoublingValuesStopAtTheBudget) {
  // v59 stands for 2^59 copies of the prompt. No walk of that finishes, so a place that skips the
  // budget would show up as a hanging test and not as a failed expectation.
  const std::string vars = DoublingVariables(60) + ",";
  const std::string doubled = R"("${vars.v59}")";
  // Each entry puts the doubled value in a different place of the operation: body, header, query,
  // both kinds of path, content type, file source and file name. An operation member that takes a
  // template belongs in this list, as every place has to be charged to the budget.
  const std::string ops[] = {
      R"("create":{"method":"POST","path":"/x","body":{"data":)" + doubled + "}}",
      R"("create":{"method":"POST","path":"/x","body":)" + DoublingMaps(60, R"("p")") + "}",
      R"("create":{"method":"POST","path":"/x","headers":{"X-Data":)" + doubled + "}}",
      R"("create":{"method":"POST","path":"/x","query":{"q":)" + doubled + "}}",
      R"("create":{"method":"POST","path":"/x","pathTemplate":)" + doubled + "}",
      R"("create":{"method":"POST","path":"/x/{{vars.v59}}"})",
      R"("create":{"method":"POST","path":"/x","contentTypeTemplate":)" + doubled + "}",
      R"("create":{"method":"POST","path":"/x","contentType":"multipart/form-data",
          "files":[{"name":"f","source":{"url":)" +
          doubled + "}}]}",
      R"("create":{"method":"POST","path":"/x","contentType":"multipart/form-data",
          "files":[{"name":"f","source":"${request.prompt}","filename":)" +
          doubled + "}]}",
  };
  RequestContext create;
  create.request.capability = "image";
  create.request.prompt = "p";
  for (const std::string& op : ops) {
    auto a = Load(Doc(vars + op));
    // Loading must succeed. The doubling only shows when the templates are evaluated with a
    // request, so the refusal belongs to the build.
    ASSERT_TRUE(a) << op;
    auto built = a->BuildCreate(Bg(), create);
    ASSERT_FALSE(built) << op;
    EXPECT_TRUE(IsBudgetError(built.error())) << op << ": " << built.error().Text();
  }

  auto body =
      Load(Doc(vars + R"("create":{"method":"POST","path":"/x","body":{"data":"${vars.v59}"}})"));
  auto refused = body->BuildCreate(Bg(), create);
  ASSERT_FALSE(refused);
  // Fixes the wording for one place: the prefix names the phase that failed and the text carries
  // the limit, so changing the limit means changing this line.
  EXPECT_EQ(refused.error().Text(),
            "evaluate request body: manifest template evaluation exceeds 1000000 steps");

  // A value shared a few times is kept shared and costs only its copies.
  auto few = Load(Doc(DoublingVariables(4) +
                      R"(,"create":{"method":"POST","path":"/x","body":{"a":"${vars.v3}",
                          "b":"${vars.v3}","c":{"0":"${vars.v2}","1":"${vars.v1}"}}})"));
  // v3 holds 8 texts, v2 holds 4 and v1 holds 2, so the body writes 8 + 8 + 4 + 2 = 22. "c" has
  // the keys "0" and "1" and becomes a list, although its two members differ in depth.
  auto built = few->BuildCreate(Bg(), create);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(
      BodyText(*built),
      R"({"a":[[["p","p"],["p","p"]],[["p","p"],["p","p"]]],)"
      R"("b":[[["p","p"],["p","p"]],[["p","p"],["p","p"]]],"c":[[["p","p"],["p","p"]],["p","p"]]})");
}

// Reply templates can double too; a doubled reading gives nothing, as a
// template that fails to evaluate does, and the rest of the reply is read.
TEST(ManifestParseTest, DoublingTemplatesReadAsNothing) {
  const std::string doubled = DoublingMaps(60, R"("${response.id}")");
  auto a =
      Load(Doc(R"("response":{"taskIdPaths":["id"],"statusPaths":["status"],"text":)" + doubled +
               R"(,"usage":{"n":)" + doubled + R"(},"images":[{"url":"${response.url}",
                    "metadata":{"m":)" +
               doubled + "}}]}"));
  ASSERT_TRUE(a);
  // The id and status come from plain paths, so the failing text, usage and image templates must
  // not turn the reply into an error. "running" is reported as "processing".
  auto r = a->ParseCreate(Bg(), R"({"id":"t1","status":"running","url":"https://x/a.png"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->task_id, "t1");
  EXPECT_EQ(r->status, "processing");
  EXPECT_FALSE(r->result);
}

TEST(ManifestParseTest, RepliesStatusesAndMedia) {
  auto a = Load(Doc(R"("response":{"taskIdPaths":["id"],"statusPaths":["status"],
      "errorPaths":["code"],"successCodes":[200],"messagePaths":["msg"],"textPaths":["text"],
      "resultPaths":["out"],"resultKind":"image"})"));
  struct C {
    const char* body;
    const char* status;
    size_t images;
  };
  // A status in the reply decides first. Without one, a text or media that was found means
  // success, a code outside successCodes means failure, and a null reply is pending. The second
  // row has no code at all, which does not count as a failure. In the third, a single text yields
  // two images, read from its Markdown links.
  const C cases[] = {
      {R"({"id":"t1","status":"running","text":"x"})", "processing", 0},
      {R"({"id":"t1","text":"done"})", "succeeded", 0},
      {R"j({"code":200,"out":"![a](one.png) ![b](two.png)"})j", "succeeded", 2},
      {R"({"code":false,"msg":"bad"})", "failed", 0},
      {"null", "pending", 0},
  };
  for (const C& c : cases) {
    auto r = a->ParseCreate(Bg(), c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->result ? r->result->images.size() : 0u, c.images) << c.body;
  }
  // A null reply is accepted above, but a list at the top level is an error.
  EXPECT_FALSE(a->ParseCreate(Bg(), "[1]"));

  auto media = MediaReferencesFromManifestValue(
      *ValueFromJson(*ParseJson(R"([{"b64_json":"AAAA","output_format":"JPG"}, " u.png ", 5])")),
      "image", false);
  // Three entries give two images. The format "JPG" is turned into the type image/jpeg, the plain
  // text is trimmed and taken as an address, and the number 5 is passed over.
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].data_url, "data:image/jpeg;base64,AAAA");
  EXPECT_EQ(media[1].url, "u.png");

  auto binary = Load(Doc(R"("response":{"binaryPayload":true,"resultKind":"image"})"));
  // The explicit length gives 12 bytes, a multiple of three, whose base64 needs no padding. The
  // loop below adds one, two and three bytes, so 13 bytes need two padding signs, 14 need one and
  // 15 none.
  std::string png("\x89PNG\r\n\x1a\n0000", 12);
  auto b = binary->ParseCreate(Bg(), png);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->result->images[0].data_url.rfind("data:image/png;base64,", 0), 0u);
  // Bodies of every length come back whole through a data URL reader.
  for (std::string body : {png + "1", png + "12", png + "123"}) {
    SCOPED_TRACE(body.size());
    auto r = binary->ParseCreate(Bg(), body);
    ASSERT_TRUE(r);
    const std::string& url = r->result->images[0].data_url;
    auto decoded = Base64DecodePadded(url.substr(url.find(',') + 1));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, body);
  }
}

TEST(ManifestStreamTest, ImagesInPositionOrder) {
  auto a = Load(Doc(R"("response":{"stream":{"typePath":"type","itemEvents":["image.done"],
      "errorEvents":["error"],"messagePaths":["error.message"],"indexPath":"index",
      "images":"${response.url}"}})"));
  ASSERT_TRUE(a);
  // The second event spreads its JSON over two data lines, which have to be joined before parsing.
  // Indexes arrive as 1, 0, 1: the result is sorted by index, and the first image for an index is
  // kept over the later one. Nothing after [DONE] is read, so index 2 never appears.
  std::string body =
      "event: progress\r\ndata: {\"type\":\"progress\"}\r\n\r\n"
      "data: {\"type\":\"image.done\",\r\ndata: \"index\":1,\"url\":\"https://x/1.png\"}\r\n\r\n"
      "data: {\"type\":\"image.done\",\"index\":0,\"url\":\"https://x/0.png\"}\r\n\r\n"
      "data: {\"type\":\"image.done\",\"index\":1,\"url\":\"https://x/dup.png\"}\r\n\r\n"
      "data: [DONE]\r\n\r\n"
      "data: {\"type\":\"image.done\",\"index\":2,\"url\":\"https://x/2.png\"}\r\n\r\n";
  auto r = a->ParseCreateResponse(Bg(), body, "Text/Event-Stream; charset=utf-8");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, "succeeded");
  ASSERT_EQ(r->result->images.size(), 2u);
  EXPECT_EQ(r->result->images[0].url, "https://x/0.png");
  EXPECT_EQ(r->result->images[1].url, "https://x/1.png");

  // With an empty content type, the body is still taken for a stream because it starts with
  // "data:". A stream that ends without an image is an error, not a pending task.
  auto progress = a->ParseCreateResponse(Bg(), "data: {\"type\":\"progress\"}\n\n", "");
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error().Text(), "image stream returned no images");
  // The body ends without the blank line that closes an event, and the event must still be
  // handled. The negative index below relies on this too.
  auto failed = a->ParseCreateResponse(
      Bg(), "data: {\"type\":\"error\",\"error\":{\"message\":\"quota\"}}", "text/event-stream");
  EXPECT_EQ(failed.error().Text(), "quota");
  auto index = a->ParseCreateResponse(
      Bg(), "data: {\"type\":\"image.done\",\"index\":-1,\"url\":\"u\"}", "text/event-stream");
  EXPECT_EQ(index.error().Text(), "image stream contains an invalid image index");

  // A stream reply is refused when the manifest has no stream mapping, since there is nothing to
  // say which events carry images.
  auto plain = Load(Doc(""));
  EXPECT_EQ(plain->ParseCreateResponse(Bg(), "data: {}", "text/event-stream").error().Text(),
            "plugin does not declare an image event stream");
}

TEST(ManifestStreamTest, UsageReadFromEveryEvent) {
  // The last usage that gives a value wins; a later number clears it. The
  // same holds whether the template names members or the whole event.
  const char* usages[] = {R"("${response.usage}")", R"({"$ref":"response.usage"})",
                          R"({"$if":{"condition":"${response}","then":"${response.usage}"}})"};
  for (const char* usage : usages) {
    auto a = Load(Doc(std::string(R"("response":{"stream":{"typePath":"type",
        "itemEvents":["done"],"images":"${response.url}","usage":)") +
                      usage + "}}"));
    ASSERT_TRUE(a) << usage;
    // Usage is read from the progress event too, not only from item events, and the last event,
    // which has none, must not wipe it.
    auto kept = a->ParseCreateResponse(Bg(),
                                       "data: {\"type\":\"progress\",\"usage\":{\"n\":1}}\n\n"
                                       "data: {\"type\":\"done\",\"url\":\"u\"}\n\n"
                                       "data: {\"type\":\"progress\"}\n\n",
                                       "text/event-stream");
    ASSERT_TRUE(kept) << usage;
    EXPECT_EQ(WriteJson(json::value(kept->result->usage)), R"({"n":1})") << usage;
    // The 7 is a value, so it replaces the earlier usage, but it has no members to keep, and the
    // result ends up empty.
    auto cleared =
        a->ParseCreateResponse(Bg(),
                               "data: {\"type\":\"done\",\"url\":\"u\",\"usage\":{\"n\":1}}\n\n"
                               "data: {\"type\":\"progress\",\"usage\":7}\n\n",
                               "text/event-stream");
    ASSERT_TRUE(cleared) << usage;
    EXPECT_TRUE(cleared->result->usage.empty()) << usage;
  }
}

TEST(ManifestStreamTest, DetectedTypesAndBadEvents) {
  auto a = Load(Doc(R"("response":{"detectImageMime":true,"stream":{"typePath":"type",
      "itemEvents":["done"],"images":{"b64_json":"${response.b64}"}}})"));
  // "R0lGODlh" is a GIF: skipped, held, and the PNG still arrives.
  auto r = a->ParseCreateResponse(Bg(),
                                  "data: not json\n\n"
                                  "data: {\"type\":\"done\",\"b64\":\"R0lGODlh\"}\n\n"
                                  "data: {\"type\":\"done\",\"b64\":\"iVBORw0KGgo=\"}\n\n",
                                  "application/json");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->result->images.size(), 1u);
  EXPECT_EQ(r->result->images[0].mime_type, "image/png");
  auto gif = a->ParseCreateResponse(Bg(), "data: {\"type\":\"done\",\"b64\":\"R0lGODlh\"}",
                                    "text/event-stream");
  // No later image makes up for the GIF here, so the held error is returned in place of the
  // general "no images" one. The "[1]" event below works the same way: it parses, but is no
  // object, and its error comes out because nothing else arrived.
  EXPECT_EQ(gif.error().Text(), "unsupported image response type image/gif");
  auto bad = a->ParseCreateResponse(Bg(), "data: [1]", "text/event-stream");
  EXPECT_EQ(bad.error().Text().rfind("protocol response is not JSON: ", 0), 0u);
  // A plain JSON reply still goes to the ordinary create parsing.
  auto plain = a->ParseCreateResponse(Bg(), R"({"x":1})", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, "pending");
}

TEST(ManifestAgentTest, ToolCallsGetStableIds) {
  auto a = Load(Doc(R"("agent":{"method":"POST","path":"/chat",
        "body":"${request.extra.agent.chatCompletion}"},
      "agentResponse":{"textPaths":["choices.0.message.content"],
        "toolCallsPath":"choices.0.message.tool_calls","toolCallIdPaths":["id"],
        "toolCallNamePaths":["function.name"],"toolCallArgumentsPaths":["function.arguments"]})"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->AgentAvailable());
  AgentRequestContext ctx;
  ctx.model = "m";
  ctx.base_url = "https://ignored.example";
  // The agent request is offered to templates under request.extra.agent. As the body is a single
  // placeholder, the object goes in as it is and not as text.
  ctx.request["chatCompletion"] = json::object{{"model", "m"}};
  auto spec = a->BuildAgent(Bg(), ctx);
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(BodyText(*spec), R"({"model":"m"})");

  // Only the last of the three entries is usable: the first has no function name and the second is
  // no object. Both are dropped without failing the reply.
  std::string body = R"({"choices":[{"message":{"content":"hi","tool_calls":[
      {"id":"","function":{"arguments":"{}"}}, "text",
      {"function":{"name":"search","arguments":{"q":"a","b":1}}}]}}]})";
  auto r1 = a->ParseAgent(Bg(), body);
  auto r2 = a->ParseAgent(Bg(), body);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->text, "hi");
  ASSERT_EQ(r1->tool_calls.size(), 1u);
  const AgentToolCall& call = r1->tool_calls[0];
  EXPECT_EQ(call.name, "search");
  // Arguments sent as an object are written out as JSON text with sorted keys, so equal arguments
  // always give equal text.
  EXPECT_EQ(call.arguments, R"({"b":1,"q":"a"})");
  // The made-up id is "call_" plus 16 characters, 21 in all.
  EXPECT_EQ(call.id.size(), 21u);
  EXPECT_EQ(call.id.rfind("call_", 0), 0u);
  // The index is the entry's place in the reply's own list, 2, and not its place among the kept
  // calls, 0. The id depends only on the body and that index, so reading the same reply again
  // gives the same id, while another index gives a different one.
  EXPECT_EQ(call.id, SyntheticAgentToolCallID(body, 2));
  EXPECT_EQ(call.id, r2->tool_calls[0].id);
  EXPECT_NE(SyntheticAgentToolCallID(body, 1), call.id);
}

TEST(ManifestAliasTest, OptionsFollowTheCurrentId) {
  GenerationRequest r;
  r.provider_options["openai-video"] = json::object{{"a", 1}, {"b", 2}};
  r.provider_options["newapi"] = json::object{{"b", 3}};
  Metadata md;
  md.id = "newapi";
  md.legacy_aliases = {"openai-video"};
  GenerationRequest out = WithRequestedAliasOptions("openai-video", r, md);
  // Options stored under the old id fill the gaps, and those under the current id win: "a" comes
  // from the alias, while "b" stays 3 and is not set to 2.
  EXPECT_EQ(WriteJson(json::value(out.provider_options["newapi"])), R"({"a":1,"b":3})");
  EXPECT_TRUE(out.provider_options.contains("openai-video"));
  // The caller's request must be left as it was, so its "newapi" entry still has one option after
  // the merge.
  EXPECT_EQ(r.provider_options["newapi"].size(), 1u);
}

}  // namespace
}  // namespace zolvex::protocol
