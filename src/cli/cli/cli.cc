// The command table, the usage text and the exit path.
#include "cli/cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "cli/cli/internal.h"

namespace zolvex::cli {
namespace {

constexpr char kUsage[] =
    "zolvex — Zolvex 业务操作命令行（连接正在运行的本地工作区）\n"
    "\n"
    "  zolvex skills help（无需运行桌面程序）\n"
    "  zolvex diagnostics analyze --file <diagnostics.zip> [--json]（无需运行桌面程序）\n"
    "  zolvex plugin validate|try <dir> [--json]（无需运行桌面程序）\n"
    "  zolvex ops [--read-only] [--json]\n"
    "  zolvex ops call <operation> [--params <json>] [--operation-id <id>]\n"
    "  zolvex business discover [--json]\n"
    "  zolvex business call --tool <id> [--params <json>] [--operation-id <id>] [--json]\n"
    "  zolvex business upload --file <path> [--target resource|skill|plugin] [--params <json>] "
    "[--operation-id <id>] [--json]\n"
    "  zolvex zadavu create --op-id <id> [--canvas <id>] [--title <text>] [--project <id>] "
    "[--folder <id>] [--json]\n"
    "  zolvex zadavu get --canvas <id> [--json]\n"
    "  zolvex zadavu search [--query <text>] [--page N] [--page-size N] [--json]\n"
    "  zolvex zadavu node update --canvas <id> --node <id> --expected-revision N [--title <text>] "
    "[--prompt <text>] [--content <text>] --op-id <id> [--json]\n"
    "  zolvex zadavu nodes create --canvas <id> --expected-revision N --node "
    "<title:type[:prompt]>... --op-id <id> [--json]\n"
    "  zolvex zadavu edge create --canvas <id> --from <nodeId> --to <nodeId> --expected-revision N "
    "--op-id <id> [--json]\n"
    "  zolvex asset list [--query <text>] [--kind <kind>] [--favorite] [--recent] [--project <id>] "
    "[--generated] [--page N] [--page-size N] [--json]\n"
    "  zolvex asset get --asset <id> [--json]\n"
    "  zolvex task get --task <id> [--json]\n"
    "  zolvex orders [--canvas <id>] [--json]\n"
    "  zolvex approve <proposalId> [--json]\n"
    "  zolvex writes [--canvas <id>] [--json]\n"
    "  zolvex undo <opId|latest> [--canvas <id>] [--json]\n"
    "  zolvex client register [--label <name>] [--mode read-only|read-write] "
    "[--approval ask|caller|auto] [--kind codex|claude|cursor|other] [--json]\n"
    "  zolvex mcp serve [--read-only] [--all-business-tools]\n"
    "\n"
    "未设置 ZOLVEX_BASE_URL 时自动发现正在运行的桌面程序，端口是动态的。\n"
    "ZOLVEX_DATA_DIR 可指向非默认的数据目录；工作区的运行时信息读取自用户主目录下的 "
    ".zolvex/runtime。\n"
    "升级后请重新打开桌面程序。\n"
    "\n"
    "在桌面程序设置中创建的客户端提供 ZOLVEX_CLIENT_ID 与 ZOLVEX_CLIENT_TOKEN，无需桌面令牌。\n"
    "一键连接改用 ZOLVEX_CLIENT_TOKEN_FILE，指向数据目录中的凭据文件，令牌不会出现在进程参数里。\n"
    "两者同时给出时以文件为准；文件缺失或为空按未授权处理。\n"
    "新连接开放全部业务工具，审批交给外部 Agent 自己。\n"
    "工具服务默认列出画布、素材、媒体与技能操作，较底层的业务路由经 business.list 与 business.call "
    "访问。\n"
    "--all-business-tools（或 ZOLVEX_MCP_ALL_BUSINESS_TOOLS=1）把每条业务路由列为单独的工具。\n"
    "旧的只读凭据保持只读，仍可显式签发只读凭据。\n"
    "\n"
    "每次写入都需要幂等键（命令行用 --op-id 或 --operation-id，工具参数用 "
    "operationId），重试同一操作"
    "须复用同一个值。\n"
    "会提交生成（计费）的 business call 必须给出 --operation-id，它会成为任务的 "
    "clientOperationId。\n"
    "\n"
    "环境变量：ZOLVEX_BASE_URL、ZOLVEX_DATA_DIR、ZOLVEX_CLIENT_ID、ZOLVEX_CLIENT_TOKEN、\n"
    "ZOLVEX_CLIENT_TOKEN_FILE、ZOLVEX_OWNER_TOKEN（owner "
    "可信通道）、ZOLVEX_DESKTOP_TOKEN（桌面程序自身调用）。\n"
    "退出码：0 成功；2 用法；3 未找到；4 冲突；5 前置条件；6 只读/未授权；7 不支持；8 参数；9 "
    "连接失败；1 内部\n";

Status Run(const std::vector<std::string>& args, const EnvLookup& env, const Io& io,
           const std::string& version, const StandaloneCommands& standalone) {
  if (args.empty()) {
    std::fputs(kUsage, io.err);
    return Fail(Refuse(2, "missing_command", "需要一个子命令"));
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "--help" || word == "-h" || word == "help") {
    std::fputs(kUsage, io.err);
    return Ok();
  }
  if (word == "--version" || word == "version") {
    std::fputs((version + "\n").c_str(), io.out);
    return Ok();
  }
  if (word == "skills" || word == "diagnostics" || word == "plugin") {
    return standalone(args, env, io);
  }

  ZX_ASSIGN_OR_RETURN(auto client, Client::New(env));
  Command c{*client, env, io};
  if (word == "mcp") return RunMCP(c, rest);
  if (word == "business") return RunBusiness(c, rest);
  if (word == "ops") {
    if (!rest.empty() && rest[0] == "call") {
      return RunOpsCall(c, std::vector<std::string>(rest.begin() + 1, rest.end()));
    }
    return RunOpsList(c, rest);
  }
  if (word == "task") return RunTask(c, rest);
  if (word == "undo") return RunUndoExternalWrite(c, rest);
  if (word == "asset") return RunAsset(c, rest);
  if (word == "orders") return RunOrders(c, rest);
  if (word == "writes") return RunExternalWrites(c, rest);
  if (word == "zadavu") return RunZadavu(c, rest);
  if (word == "client") return RunClient(c, rest);
  if (word == "approve") return RunApprove(c, rest);
  std::fputs(kUsage, io.err);
  return Fail(Refuse(2, "unknown_command", "未知子命令: " + word));
}

}  // namespace

Status ExecStandalone(const std::vector<std::string>& args, const EnvLookup&, const Io&) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "找不到程序自身的位置"));
  std::string program = (self.parent_path() / kStandaloneProgram).string();
  std::vector<char*> argv{program.data()};
  std::vector<std::string> words = args;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  return Fail(Error::Errno("无法运行 " + program));
}

int Main(const std::vector<std::string>& args, const EnvLookup& env, const Io& io,
         std::string version, const StandaloneCommands& standalone) {
  version = Trim(version);
  if (version.empty()) version = "dev";
  Status st = Run(args, env, io, version, standalone);
  if (st) return 0;
  const Error& err = st.error();
  CommandError machine{1, "internal_error", err.Text(), ""};
  std::string text = err.Text();
  if (const auto* ce = err.As<CommandError>()) {
    machine = *ce;
    text = ce->reason + ": " + ce->msg;
  }
  bool json = std::any_of(args.begin(), args.end(),
                          [](const std::string& a) { return a == "--json" || a == "-json"; });
  if (json && !(args.size() > 0 && args[0] == "mcp")) {
    JsonWriter w;
    w.BeginObject().Int("code", machine.code);
    if (!machine.details.empty()) w.Raw("details", machine.details);
    w.Int("exitCode", machine.code).Text("message", machine.msg).Text("reason", machine.reason);
    w.EndObject();
    std::fputs((w.Done() + "\n").c_str(), io.out);
  }
  std::fputs(("zolvex: " + text + "\n").c_str(), io.err);
  return machine.code;
}

}  // namespace zolvex::cli
