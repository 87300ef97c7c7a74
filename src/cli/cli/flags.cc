// Flag sets: one or two dashes, the value as the next argument or after
// "=", booleans without a value (or "=true"/"=false"), parsing stops at the
// first argument that is no flag or after "--"; unknown flags are refused.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "cli/cli/internal.h"

namespace zolvex::cli {

Error Refuse(int code, std::string reason, std::string msg, std::string details) {
  std::string text = reason + ": " + msg;
  return Error::WithDetail(
      CommandError{code, std::move(reason), std::move(msg), std::move(details)}, std::move(text));
}

FlagSet::Flag& FlagSet::Add(std::string name, Kind kind, std::string help, std::string def) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->kind = kind;
  f->help = std::move(help);
  f->def = std::move(def);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

std::string* FlagSet::Text(std::string name, std::string def, std::string help) {
  texts_.push_back(std::make_unique<std::string>(def));
  Add(std::move(name), Kind::kText, std::move(help), def).text = texts_.back().get();
  return texts_.back().get();
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string help) {
  ints_.push_back(std::make_unique<int64_t>(def));
  Add(std::move(name), Kind::kInt, std::move(help), def == 0 ? "" : std::to_string(def)).number =
      ints_.back().get();
  return ints_.back().get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string help) {
  bools_.push_back(std::make_unique<bool>(def));
  Add(std::move(name), Kind::kBool, std::move(help), def ? "true" : "").boolean =
      bools_.back().get();
  return bools_.back().get();
}

std::vector<std::string>* FlagSet::List(std::string name, std::string help) {
  lists_.push_back(std::make_unique<std::vector<std::string>>());
  Add(std::move(name), Kind::kList, std::move(help), "").list = lists_.back().get();
  return lists_.back().get();
}

bool FlagSet::Seen(std::string_view name) const {
  return std::find(seen_.begin(), seen_.end(), name) != seen_.end();
}

void FlagSet::PrintSummary() const {
  std::string text = name_ + " 的参数:\n";
  for (const auto& f : flags_) {
    text += "  -" + f->name;
    switch (f->kind) {
      case Kind::kText:
      case Kind::kList:
        text += " string";
        break;
      case Kind::kInt:
        text += " int";
        break;
      case Kind::kBool:
        break;
    }
    text += "\n    \t" + f->help;
    if (!f->def.empty()) {
      text +=
          f->kind == Kind::kText ? " (默认 " + QuoteText(f->def) + ")" : " (默认 " + f->def + ")";
    }
    text += "\n";
  }
  std::fputs(text.c_str(), io_.err);
}

Status FlagSet::Failed(std::string text) {
  std::fputs((text + "\n").c_str(), io_.err);
  PrintSummary();
  return Fail(text);
}

Status FlagSet::Set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kText:
      *f.text = std::string(value);
      break;
    case Kind::kList:
      f.list->emplace_back(value);
      break;
    case Kind::kInt: {
      auto n = ParseDecimalInt(value);
      if (!n) return Failed("参数 -" + f.name + " 的值无效: " + QuoteText(value));
      *f.number = *n;
      break;
    }
    case Kind::kBool:
      if (value == "true" || value == "1") {
        *f.boolean = true;
      } else if (value == "false" || value == "0") {
        *f.boolean = false;
      } else {
        return Failed("参数 -" + f.name + " 的值无效: " + QuoteText(value));
      }
      break;
  }
  seen_.push_back(f.name);
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failed("参数写法无效: " + std::string(a));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it =
        std::find_if(flags_.begin(), flags_.end(), [&](const auto& f) { return f->name == name; });
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        PrintSummary();
        return Fail(kErrHelp);
      }
      return Failed("未定义的参数: -" + std::string(name));
    }
    Flag& f = **it;
    if (f.kind == Kind::kBool && !value) {
      ZX_RETURN_IF_ERROR(Set(f, "true"));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Failed("参数 -" + f.name + " 需要一个值");
      value = args[++i];
    }
    ZX_RETURN_IF_ERROR(Set(f, *value));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

Status FlagError(const Status& parsed) {
  if (parsed) return Ok();
  if (parsed.error().Is(kErrHelp)) return Ok();
  return Fail(Refuse(2, "bad_flags", parsed.error().Text()));
}

Status RequireVerb(std::string_view group, const std::vector<std::string>& args,
                   std::string_view verb) {
  if (args.size() < 2) {
    return Fail(Refuse(2, "missing_subcommand",
                       "zadavu " + std::string(group) + " 需要子命令 " + std::string(verb)));
  }
  if (args[1] != verb) {
    return Fail(Refuse(2, "unknown_subcommand",
                       "未知的 canvas " + std::string(group) + " 子命令 " + QuoteText(args[1]) +
                           "（只支持 " + std::string(verb) + "）"));
  }
  return Ok();
}

Status EmitJson(const Io& io, std::string_view compact_json) {
  std::string line(compact_json);
  line += '\n';
  std::fputs(line.c_str(), io.out);
  return Ok();
}

Result<std::string> ReadCapped(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("read"));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(kErrFileTooLarge);
  }
}

void PrintResult(const Io& io, std::string_view raw, bool json) {
  std::string text(raw);
  if (!json) {
    if (auto v = ParseJson(raw)) text = WriteJson(*v, {.indent = 2});
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), io.out);
}

}  // namespace zolvex::cli
