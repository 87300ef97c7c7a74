/*
 * Turns skill-market command lines into client requests and reports results as JSON lines or typed
 * errors. Run is the outer entry: it calls RunParsed, which parses the arguments, settles the
 * market address and builds one client, then hands over to Search, ReleaseCommand or RunPublishing
 * by command name. Failures travel back as Status values through ZX_ASSIGN_OR_RETURN, and Run
 * finally converts market failures into this module's own Error. No state is kept between calls
 * apart from the constant flag table.
 */
#include "cli/cli/skills/skills.h"

#include <boost/json.hpp>
#include <charconv>

#include "agents/skillhub/client.h"
#include "agents/skillhub/release_check.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "cli/cli/skills/local_files.h"
#include "cli/cli/skills/publishing.h"

namespace zolvex::skillhubcli {
namespace {

namespace json = boost::json;

// Help text only. Parsing follows FlagTable, so a flag added there must be described here
// separately.
constexpr char kUsage[] =
    "zolvex skills — 无需运行 Zolvex 的技能市场客户端\n"
    "\n"
    "search QUERY [--target codex|claude-code|zolvex] [--json]\n"
    "show SKILL_ID --release RELEASE_ID\n"
    "fetch SKILL_ID --release RELEASE_ID --output DIRECTORY\n"
    "install SKILL_ID --release RELEASE_ID --agent codex|claude-code --scope project|user\n"
    "inspect DIRECTORY --metadata FILE\n"
    "authorize --state FILE\n"
    "poll --state FILE\n"
    "upload DIRECTORY --metadata FILE --state FILE --confirm-upload --content-hash HASH "
    "--archive-sha256 HASH\n"
    "preview|status|revoke --state FILE\n"
    "submit --state FILE --confirm-submit --revision NUMBER --preview-digest DIGEST\n"
    "\n"
    "公共查询不登录。投稿需浏览器授权，上传和发布分别确认。\n"
    "所有网络命令可使用 --market 指定可信 HTTPS 市场或本机测试服务。\n";

constexpr char kBuiltInMarket[] = "https://zolvex.app/api/zolvex/skillhub/v1";

enum class FlagKind { kBool, kValue };

// Decides how Parse reads a flag: kBool takes no argument and is stored as "true", while kValue
// consumes the next argument. The table is shared by the commands, so a known flag that a command
// does not use is accepted without complaint.
const std::map<std::string, FlagKind>& FlagTable() {
  static const std::map<std::string, FlagKind> table = {
      {"help", FlagKind::kBool},
      {"json", FlagKind::kBool},
      {"market", FlagKind::kValue},
      {"capabilities", FlagKind::kValue},
      {"target", FlagKind::kValue},
      {"page", FlagKind::kValue},
      {"page-size", FlagKind::kValue},
      {"release", FlagKind::kValue},
      {"output", FlagKind::kValue},
      {"agent", FlagKind::kValue},
      {"scope", FlagKind::kValue},
      {"project", FlagKind::kValue},
      {"metadata", FlagKind::kValue},
      {"state", FlagKind::kValue},
      {"confirm-upload", FlagKind::kBool},
      {"content-hash", FlagKind::kValue},
      {"archive-sha256", FlagKind::kValue},
      {"confirm-submit", FlagKind::kBool},
      {"revision", FlagKind::kValue},
      {"preview-digest", FlagKind::kValue},
  };
  return table;
}

// Maps an HTTP status to the error code used by this module. For example, 404 gives 3 and 409
// gives 4, while statuses not listed, such as 429 or 500, fall through to 9.
int CodeForStatus(int status) {
  switch (status) {
    case 400:
    case 422:
      return 8;
    case 401:
    case 403:
      return 6;
    case 404:
      return 3;
    case 409:
      return 4;
    default:
      return 9;
  }
}

// One JSON line: "<", ">" and "&" escaped; map-shaped results sorted.
std::vector<std::string> Capabilities(const Arguments& args) {
  // An absent option gives an empty list. A present one is split at commas and trimmed, so "a, b"
  // gives "a" and "b"; empty pieces are kept, so "a,,b" gives three entries.
  std::vector<std::string> out;
  auto it = args.options.find("capabilities");
  if (it == args.options.end()) return out;
  std::string_view rest = it->second;
  for (;;) {
    size_t comma = rest.find(',');
    out.emplace_back(TrimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<int64_t> PositiveNumber(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "12x", which from_chars alone would read as 12.
  // Overflow sets ec, and zero or negative numbers fail the last test.
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) {
    return Fail(NewError(2, "invalid_pagination", "分页参数无效"));
  }
  return v;
}

struct PageOptions {
  int64_t page = 1;
  int64_t page_size = 20;
};

Result<PageOptions> ReadPageOptions(const Arguments& args) {
  PageOptions p;
  if (std::string v = args.Option("page"); !v.empty()) {
    ZX_ASSIGN_OR_RETURN(p.page, PositiveNumber(v));
  }
  if (std::string v = args.Option("page-size"); !v.empty()) {
    ZX_ASSIGN_OR_RETURN(p.page_size, PositiveNumber(v));
  }
  // A size above 20 is refused, not reduced: 20 passes and 21 fails.
  if (p.page_size > 20) return Fail(NewError(2, "invalid_pagination", "分页参数无效"));
  return p;
}

Status Search(const Context& ctx, const skillhub::Client& client, const Arguments& args,
              const std::vector<std::string>& caps, std::FILE* out) {
  ZX_ASSIGN_OR_RETURN(PageOptions page, ReadPageOptions(args));
  std::string query;
  // Separate words become one query joined by single spaces. With no words the query stays empty
  // and is still sent to the client.
  for (const std::string& p : args.positional) {
    if (!query.empty()) query += " ";
    query += p;
  }
  ZX_ASSIGN_OR_RETURN(skillhub::SearchResult found, client.Search(ctx, query, args.Option("target"),
                                                                  caps, page.page, page.page_size));
  return EmitJsonLine(out, skillhub::ToJson(found), false);
}

// Shared path for show, fetch and install. Each needs exactly one skill ID and a release ID. Show
// stops after discovery; the other two download, verify and then write.
Status ReleaseCommand(const Context& ctx, const skillhub::Client& client, const Arguments& args,
                      const std::vector<std::string>& caps, const EnvLookup& env, std::FILE* out) {
  const std::string release_id = args.Option("release");
  if (args.positional.size() != 1 || release_id.empty()) {
    return Fail(NewError(2, "release_required", "请指定技能 ID 和 --release 发布版本 ID"));
  }
  const bool install = args.command == "install";
  // Install takes its target from --agent and ignores --target; show and fetch do the reverse.
  const std::string target = install ? args.Option("agent") : args.Option("target");
  ZX_ASSIGN_OR_RETURN(skillhub::DiscoveryRelease found,
                      client.Discover(ctx, args.positional[0], release_id, target, caps));
  if (args.command == "show") return EmitJsonLine(out, skillhub::ToJson(found), false);

  const skillhub::Release& release = found.release;
  // These gates apply to install alone, and run before the download so that a refused release
  // costs no transfer. Fetch skips them.
  if (install) {
    if (found.compatibility.status != "supported") {
      return Fail(NewError(2, "capability_check_required",
                           "目标助手尚不满足这个版本声明的使用要求，请先检查详情"));
    }
    // Names must match exactly. Without --capabilities the list is empty, so one declared
    // requirement is enough to stop the install.
    if (release.requirements) {
      for (const std::string& need : *release.requirements) {
        if (std::find(caps.begin(), caps.end(), need) == caps.end()) {
          return Fail(NewError(2, "capability_check_required", "目标助手缺少声明的能力：" + need));
        }
      }
    }
    // The minimum version is not compared with anything here; a release that states one is always
    // refused for install.
    if (!release.min_client_version.empty()) {
      return Fail(NewError(2, "client_version_unverified",
                           "该技能要求特定客户端版本，请先在目标应用确认兼容性"));
    }
  }
  ZX_ASSIGN_OR_RETURN(std::string archive, client.ArchiveWithToken(ctx, release.download_url, ""));
  // Verification must come before WriteRelease, so a failed check ends the command with code 4
  // before that call.
  auto verified = skillhub::VerifyArchive(archive, release);
  if (!verified) return Fail(NewError(4, "archive_integrity", verified.error().Text()));
  // Releases the download's memory before writing. Nothing used below may point into archive.
  archive.clear();
  archive.shrink_to_fit();

  fs::path destination;
  if (install) {
    ZX_ASSIGN_OR_RETURN(destination, InstallDestination(args, release, *verified, env));
  } else {
    destination = args.Option("output");
  }
  if (destination.empty()) {
    return Fail(NewError(2, "output_required", "fetch 需要 --output 目标目录"));
  }
  ZX_ASSIGN_OR_RETURN(fs::path written,
                      WriteRelease(destination, *verified, release, client.BaseURL()));
  json::object o;
  o["skillId"] = release.skill_id;
  o["releaseId"] = release.release_id;
  o["contentHash"] = release.content_hash;
  o["path"] = written.string();
  // Only this flag tells install from fetch; the activated, integrity and verification values are
  // constants, not results worked out here.
  o["installed"] = install;
  o["activated"] = false;
  o["integrity"] = "origin-and-content-digests";
  o["verification"] = "unverified";
  return EmitJsonLine(out, o, true);
}

Status RunParsed(const Context& ctx, const std::vector<std::string>& raw, std::FILE* out,
                 const Options& options) {
  ZX_ASSIGN_OR_RETURN(Arguments args, Parse(raw));
  // Handled before the client is built, so help works even with an unusable market address. Parse
  // still runs first, so an unknown flag beside --help is an error.
  if (args.command == "help" || args.command == "--help" || args.Option("help") == "true") {
    if (std::fputs(kUsage, out) < 0 || std::fflush(out) != 0) return Fail("无法写出结果");
    return Ok();
  }
  const EnvLookup env = options.env ? options.env : ProcessEnv();
  // The first non-empty source wins: the --market flag, then the environment, then the built-in
  // address.
  std::string market = args.Option("market");
  if (market.empty()) market = env(kEnvZolvexSkillhubURL);
  if (market.empty()) market = kBuiltInMarket;
  skillhub::ClientOptions client_options;
  client_options.network = options.network;
  client_options.env = env;
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, skillhub::Client::New(market, client_options));
  const std::vector<std::string> caps = Capabilities(args);

  const std::string& c = args.command;
  if (c == "search") return Search(ctx, client, args, caps, out);
  if (c == "show" || c == "fetch" || c == "install") {
    return ReleaseCommand(ctx, client, args, caps, env, out);
  }
  if (c == "inspect" || c == "publish" || c == "authorize" || c == "poll" || c == "upload" ||
      c == "preview" || c == "status" || c == "submit" || c == "revoke") {
    return RunPublishing(ctx, client, args, options.clock ? *options.clock : RealClock(), out);
  }
  // Reached only after the client was created, so a bad market address is reported ahead of an
  // unknown command.
  return Fail(NewError(2, "unknown_command", "未知技能命令：" + c));
}

}  // namespace

zolvex::Error NewError(int code, std::string reason, std::string message, std::string retry_after) {
  // Copied first because message is moved into the Error while the same text is also needed as the
  // second argument.
  std::string text = message;
  return zolvex::Error::WithDetail(
      Error{code, std::move(reason), std::move(message), std::move(retry_after)}, std::move(text));
}

const Error* FindError(const zolvex::Error& e) { return e.As<Error>(); }

// The first argument is always taken as the command, even if it starts with dashes. Flags and
// positional words may then be mixed in any order, and an empty list means help.
Result<Arguments> Parse(const std::vector<std::string>& args) {
  Arguments out;
  if (args.empty()) {
    out.command = "help";
    return out;
  }
  out.command = args[0];
  const auto& table = FlagTable();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      out.positional.push_back(a);
      continue;
    }
    const std::string name = a.substr(2);
    auto flag = table.find(name);
    if (flag == table.end()) return Fail(NewError(2, "invalid_arguments", "未知参数：" + a));
    if (flag->second == FlagKind::kBool) {
      out.options[name] = "true";
      continue;
    }
    // A value may not start with "--", so "--output --json" reports a missing value instead of
    // using "--json" as the directory.
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
      return Fail(NewError(2, "invalid_arguments", "缺少 --" + name + " 的值"));
    }
    // Repeating a value flag is an error, whereas repeating a boolean flag merely stores "true"
    // again.
    if (out.options.contains(name)) {
      return Fail(NewError(2, "invalid_arguments", "参数重复：--" + name));
    }
    out.options[name] = args[++i];
  }
  return out;
}

Status Run(const Context& ctx, const std::vector<std::string>& args, std::FILE* out,
           const Options& options) {
  Status st = RunParsed(ctx, args, out, options);
  if (st) return st;
  // An error already carrying this module's type keeps its code and reason. Only market errors are
  // translated below, with fallback text if their message is empty; others, such as a failed help
  // write, pass through unchanged.
  if (FindError(st.error()) != nullptr) return st;
  if (const skillhub::MarketError* m = skillhub::FindMarketError(st.error())) {
    return Fail(NewError(CodeForStatus(m->status), m->reason,
                         m->message.empty() ? "技能市场请求失败" : m->message, m->retry_after));
  }
  return st;
}

}  // namespace zolvex::skillhubcli
