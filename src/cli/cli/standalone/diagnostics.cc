// `diagnostics analyze`: a user's diagnostic bundle read offline, without a
// workspace, and its findings printed as one JSON line.
#include <fcntl.h>
#include <unistd.h>

#include "base/kernel/files.h"
#include "cli/cli/internal.h"
#include "cli/cli/standalone/standalone.h"
#include "diagnostics/diagnostics/bundle/bundle_analysis.h"

namespace zolvex::cli {

// Each refusal carries its own code: 2 for a wrong command line, 3 for a file that cannot be
// opened, 8 for content that cannot be read or analysed.
Status RunDiagnostics(const std::vector<std::string>& args, const Io& io) {
  if (args.empty() || args[0] != "analyze") {
    return Fail(Refuse(2, "invalid_diagnostics_command",
                       "用法：zolvex diagnostics analyze --file <diagnostics.zip>"));
  }
  FlagSet fs("diagnostics analyze", io);
  auto* file = fs.Text("file", "", "诊断 ZIP 文件");
  // The returned pointer is dropped because the output is JSON either way; registering the flag
  // only lets `--json` parse.
  fs.Bool("json", true, "输出 JSON");
  Status parsed = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed) return FlagError(parsed);
  if (file->empty() || !fs.Rest().empty()) {
    return Fail(Refuse(2, "diagnostics_file_required", "请通过 --file 指定诊断 ZIP 文件"));
  }
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Refuse(3, "diagnostics_file_unavailable", "无法读取诊断文件"));
  // The cap bounds how much is taken into memory. The descriptor is closed before the result is
  // looked at, so the refusal below does not leak it, and one message covers both a failed read
  // and an oversized file.
  auto bytes = ReadCapped(fd, static_cast<size_t>(diagnostics::kBundleFileLimit));
  ::close(fd);
  if (!bytes) {
    return Fail(Refuse(8, "diagnostics_input_invalid", "诊断文件无法读取或超过 16 MiB"));
  }
  auto findings = diagnostics::AnalyzeBundle(*bytes);
  if (!findings) {
    return Fail(
        Refuse(8, "diagnostics_bundle_invalid", "诊断包损坏或格式不受支持，需要 schema 3 诊断包"));
  }
  return EmitJson(io, diagnostics::FindingsJson(*findings));
}

}  // namespace zolvex::cli
