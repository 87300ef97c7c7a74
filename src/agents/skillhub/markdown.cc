#include "agents/skillhub/markdown.h"

#include <unicode/uscript.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <vector>

#include "base/kernel/utf8.h"

namespace zolvex::skillhub {

namespace {

std::string TrimmedText(std::string_view s) { return std::string(TrimSpace(s)); }

std::vector<std::string_view> SplitLines(const std::string& text) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (true) {
    size_t at = rest.find('\n');
    if (at == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  return lines;
}

std::string NormaliseLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

struct FrontFields {
  std::string name;
  std::string description;
  std::string version;
};

// The text of a YAML scalar or nothing for a missing or null value; a
// list or a map where text belongs is an error.
std::optional<std::string> YamlText(const YAML::Node& node, bool& failed) {
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    failed = true;
    return std::nullopt;
  }
  return node.Scalar();
}

// The first pass: the lines read as YAML, all or nothing.
std::optional<FrontFields> ReadFrontYaml(const std::string& joined) {
  try {
    YAML::Node root = YAML::Load(joined);
    if (!root || root.IsNull()) return FrontFields{};
    if (!root.IsMap()) return std::nullopt;
    bool failed = false;
    FrontFields f;
    f.name = YamlText(root["name"], failed).value_or("");
    f.description = YamlText(root["description"], failed).value_or("");
    f.version = YamlText(root["version"], failed).value_or("");
    std::string nested;
    YAML::Node metadata = root["metadata"];
    if (metadata && !metadata.IsNull()) {
      if (!metadata.IsMap()) return std::nullopt;
      nested = YamlText(metadata["version"], failed).value_or("");
    }
    if (failed) return std::nullopt;
    f.name = TrimmedText(f.name);
    f.description = TrimmedText(f.description);
    f.version = TrimmedText(f.version);
    if (f.version.empty()) f.version = TrimmedText(nested);
    return f;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A C-style double-quoted literal; nothing when it is not one.
std::optional<std::string> UnquoteDouble(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string_view in = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') return std::nullopt;
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= in.size()) return std::nullopt;
    char e = in[i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits >= in.size()) return std::nullopt;
        uint32_t value = 0;
        for (size_t k = 1; k <= digits; ++k) {
          int h = HexValue(in[i + k]);
          if (h < 0) return std::nullopt;
          value = value * 16 + static_cast<uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out.push_back(static_cast<char>(value));
        } else {
          if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
          AppendRune(out, static_cast<int32_t>(value));
        }
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 >= in.size()) return std::nullopt;
        uint32_t value = 0;
        for (size_t k = 0; k < 3; ++k) {
          char d = in[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + static_cast<uint32_t>(d - '0');
        }
        if (value > 255) return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
      }
    }
  }
  return out;
}

std::string YamlScalarValue(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v == "|" || v == ">" || v == "|-" || v == "|+" || v == ">-" || v == ">+") return "";
  if (v.size() >= 2 && v.front() == '"') {
    if (auto unquoted = UnquoteDouble(v)) return TrimmedText(*unquoted);
    return std::string(v);
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return TrimmedText(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

size_t IndentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

void ParseFrontmatterBlock(const std::vector<std::string_view>& lines, SkillMarkdownMetadata& out) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(lines[i]);
  }
  if (auto f = ReadFrontYaml(joined)) {
    out.technical_name = f->name;
    out.description = f->description;
    out.version = f->version;
  }
  std::optional<size_t> metadata_indent;
  for (std::string_view line : lines) {
    size_t indent = IndentOf(line);
    if (indent == 0) metadata_indent.reset();
    std::string_view trimmed = TrimSpace(line);
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = TrimmedText(trimmed.substr(0, colon));
    std::string value = YamlScalarValue(trimmed.substr(colon + 1));
    if (value.empty()) {
      if (key == "metadata" && indent == 0) metadata_indent = 0;
      continue;
    }
    if (indent == 0) {
      if (key == "name" && out.technical_name.empty()) out.technical_name = value;
      if (key == "description" && out.description.empty()) out.description = value;
      if (key == "version" && out.version.empty()) out.version = value;
      if (key == "metadata") metadata_indent = 0;
    } else if (key == "version" && out.version.empty() && metadata_indent &&
               indent > *metadata_indent) {
      out.version = value;
    }
  }
}

bool IsIndentedLine(std::string_view line) {
  size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces >= 4) return true;
  return spaces < line.size() && line[spaces] == '\t';
}

struct Fence {
  char ch = 0;
  size_t run = 0;
};

std::optional<Fence> CodeFence(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.size() < 3 || (t[0] != '`' && t[0] != '~')) return std::nullopt;
  size_t run = 0;
  while (run < t.size() && t[run] == t[0]) ++run;
  if (run < 3) return std::nullopt;
  return Fence{t[0], run};
}

std::string TitleText(std::string_view trimmed_line) {
  std::string_view text = TrimSpace(trimmed_line.substr(2));
  size_t end = text.size();
  size_t start = end;
  while (start > 0 && text[start - 1] == '#') --start;
  if (start < end && (start == 0 || text[start - 1] == ' ' || text[start - 1] == '\t')) {
    text = TrimSpace(text.substr(0, start));
  }
  return std::string(text);
}

bool HasHan(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t r = DecodeRune(s, i, len);
    i += len;
    if (r < 0) continue;
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(r, &status) == USCRIPT_HAN && U_SUCCESS(status)) return true;
  }
  return false;
}

bool IsTechnicalName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string DisplaySkillName(const std::string& name, std::string_view body) {
  if (IsTechnicalName(name)) {
    std::string title = FirstMarkdownTitle(body);
    if (HasHan(title) && RuneCount(title) <= 80) return title;
  }
  return name;
}

std::string FirstParagraph(const std::vector<std::string_view>& body) {
  std::string paragraph;
  bool any = false;
  for (std::string_view raw : body) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("#") || line.starts_with("```")) continue;
    if (line.empty()) {
      if (any) break;
      continue;
    }
    if (any) paragraph.push_back(' ');
    paragraph.append(line);
    any = true;
  }
  return FitSkillRunes(paragraph, 1024);
}

std::string JoinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::string FitSkillRunes(std::string_view text, size_t limit) {
  if (RuneCount(text) <= limit) return std::string(text);
  std::string head = limit > 0 ? FirstRunes(text, limit - 1) : std::string();
  std::string out = TrimmedText(head);
  out.append("\u2026");
  return out;
}

std::string FirstMarkdownTitle(std::string_view body) {
  std::optional<Fence> open;
  std::string_view rest = body;
  while (true) {
    size_t at = rest.find('\n');
    std::string_view line = rest.substr(0, at);
    bool indented = IsIndentedLine(line);
    std::optional<Fence> fence = CodeFence(line);
    if (!fence || indented) {
      std::string_view trimmed = TrimSpace(line);
      if (!open && !indented && trimmed.starts_with("# ")) return TitleText(trimmed);
    } else if (!open) {
      open = fence;
    } else if (fence->ch == open->ch && fence->run >= open->run &&
               TrimSpace(line).find_first_not_of(open->ch) == std::string_view::npos) {
      open.reset();
    }
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return "";
}

SkillMarkdownMetadata ParseSkillMarkdown(std::string_view markdown) {
  std::string text = NormaliseLineEnds(markdown);
  std::vector<std::string_view> lines = SplitLines(text);
  SkillMarkdownMetadata out;
  std::vector<std::string_view> body = lines;
  if (!lines.empty() && TrimSpace(lines[0]) == "---") {
    size_t close = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (TrimSpace(lines[i]) == "---") {
        close = i;
        break;
      }
    }
    if (close == 0) {
      out.malformed_frontmatter = true;
    } else {
      ParseFrontmatterBlock({lines.begin() + 1, lines.begin() + static_cast<ptrdiff_t>(close)},
                            out);
      body.assign(lines.begin() + static_cast<ptrdiff_t>(close) + 1, lines.end());
    }
  }
  out.technical_name = TrimmedText(out.technical_name);
  std::string body_text = JoinLines(body);
  out.name = DisplaySkillName(out.technical_name, body_text);
  if (out.name.empty()) out.name = FirstMarkdownTitle(body_text);
  if (TrimSpace(out.description).empty()) out.description = FirstParagraph(body);
  out.name = TrimmedText(out.name);
  out.description = TrimmedText(out.description);
  out.version = TrimmedText(out.version);
  return out;
}

}  // namespace zolvex::skillhub
