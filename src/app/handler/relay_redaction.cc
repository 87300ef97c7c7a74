#include "app/handler/relay_redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "base/kernel/utf8.h"

namespace zolvex::handler {
namespace {

// One character of a secret with the spellings a JSON text may give it:
// its own bytes, a \u escape (a surrogate pair beyond the first plane)
// and, for the few characters that have one, a short escape.
struct RelaySecretChar {
  std::vector<std::string> spellings;
};

using CompiledSecret = std::vector<RelaySecretChar>;

CompiledSecret RelaySecretChars(std::string_view secret) {
  static constexpr std::pair<int32_t, const char*> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'/', "\\/"},  {'\b', "\\b"},
      {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"}, {'\t', "\\t"}};
  CompiledSecret out;
  for (size_t i = 0, len = 0; i < secret.size(); i += len) {
    const int32_t rune = DecodeRune(secret, i, len);
    RelaySecretChar c;
    c.spellings.emplace_back(secret.substr(i, len));
    if (rune >= 0) {
      if (rune <= 0xFFFF) {
        c.spellings.push_back(fmt::format("\\u{:04x}", rune));
      } else {
        const int32_t v = rune - 0x10000;
        c.spellings.push_back(
            fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)));
      }
      for (const auto& [r, spelled] : kShort) {
        if (r == rune) c.spellings.emplace_back(spelled);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CompiledSecret> CompileSecrets(const std::vector<std::string>& secrets) {
  std::vector<CompiledSecret> out;
  for (const std::string& s : secrets) {
    if (!s.empty()) out.push_back(RelaySecretChars(s));
  }
  return out;
}

enum class SpellingFit { kNone, kPartial, kFull };

// Whether `text` at `pos` begins with `spelling`; the hex digits of an
// escape match in either case. kPartial: the text ends while it still
// agrees.
SpellingFit SpellingAt(std::string_view text, size_t pos, std::string_view spelling) {
  const bool escape = spelling.size() > 2 && spelling[0] == '\\' && spelling[1] == 'u';
  for (size_t k = 0; k < spelling.size(); ++k) {
    if (pos + k >= text.size()) return SpellingFit::kPartial;
    char a = text[pos + k], b = spelling[k];
    if (escape && std::isxdigit(static_cast<unsigned char>(b))) {
      a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
    }
    if (a != b) return SpellingFit::kNone;
  }
  return SpellingFit::kFull;
}

// Whether a spelling of the whole secret begins at `pos`, each character
// spelled its own way; on kFull, `end` is where the longest one ends.
SpellingFit SecretAt(std::string_view text, size_t pos, const CompiledSecret& secret, size_t& end) {
  if (secret.empty()) return SpellingFit::kNone;
  // Most places start no spelling at all: settle those before any list.
  bool starts = false;
  for (const std::string& spelling : secret.front().spellings) {
    starts = starts || SpellingAt(text, pos, spelling) != SpellingFit::kNone;
  }
  if (!starts) return SpellingFit::kNone;
  std::vector<size_t> at = {pos}, next;
  bool partial = false;
  for (const RelaySecretChar& c : secret) {
    next.clear();
    for (size_t p : at) {
      for (const std::string& spelling : c.spellings) {
        const SpellingFit fit = SpellingAt(text, p, spelling);
        if (fit == SpellingFit::kPartial) partial = true;
        if (fit == SpellingFit::kFull &&
            std::find(next.begin(), next.end(), p + spelling.size()) == next.end()) {
          next.push_back(p + spelling.size());
        }
      }
    }
    at.swap(next);
    if (at.empty()) return partial ? SpellingFit::kPartial : SpellingFit::kNone;
  }
  end = *std::max_element(at.begin(), at.end());
  return SpellingFit::kFull;
}

using Span = std::pair<size_t, size_t>;

// The spellings of the secrets in `text`, in order and apart. With
// `partial`, the search stops where the text ends inside what could still
// become a spelling, and `*partial` tells where that begins (the text's
// size when nowhere).
std::vector<Span> FindSpellings(std::string_view text, const std::vector<CompiledSecret>& all,
                                size_t* partial) {
  std::vector<Span> found;
  if (partial != nullptr) *partial = text.size();
  for (size_t pos = 0; pos < text.size();) {
    bool open = false;
    size_t end = 0;
    for (const auto& secret : all) {
      size_t e = 0;
      const SpellingFit fit = SecretAt(text, pos, secret, e);
      if (fit == SpellingFit::kFull) end = std::max(end, e);
      if (fit == SpellingFit::kPartial) open = true;
    }
    if (end > pos) {
      found.emplace_back(pos, end);
      pos = end;
      continue;
    }
    if (open && partial != nullptr) {
      *partial = pos;
      return found;
    }
    ++pos;
  }
  return found;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" at s[i], or -1.
int32_t EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = Hex(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The contents of one string literal as a reader decodes them, with the
// way back from a decoded byte to the literal's own characters. Pieces
// tile both texts: a run of bytes taken as they stand, or one escape.
struct DecodedLiteral {
  struct Piece {
    size_t decoded = 0, source = 0, decoded_len = 0, source_len = 0;
    bool verbatim = false;
  };
  std::string text;
  std::vector<Piece> pieces;
  // Where an escape that the text cuts short begins (npos when none).
  size_t cut_escape = std::string::npos;

  const Piece& PieceAt(size_t d) const {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), d,
                               [](size_t v, const Piece& p) { return v < p.decoded; });
    return *std::prev(it);
  }
  // The literal's offset of the character that decoded byte `d` belongs to.
  size_t SourceBegin(size_t d) const {
    const Piece& p = PieceAt(d);
    return p.verbatim ? p.source + (d - p.decoded) : p.source;
  }
  // The literal's offset just past the character of decoded byte `d - 1`.
  size_t SourceEnd(size_t d) const {
    const Piece& p = PieceAt(d - 1);
    return p.verbatim ? p.source + (d - p.decoded) : p.source + p.source_len;
  }
};

DecodedLiteral DecodeLiteral(std::string_view s) {
  DecodedLiteral out;
  out.text.reserve(s.size());
  auto verbatim = [&](size_t at, size_t n) {
    auto& pieces = out.pieces;
    if (!pieces.empty() && pieces.back().verbatim &&
        pieces.back().source + pieces.back().source_len == at) {
      pieces.back().source_len += n;
      pieces.back().decoded_len += n;
    } else {
      pieces.push_back({out.text.size(), at, n, n, true});
    }
    out.text.append(s.substr(at, n));
  };
  auto escaped = [&](size_t at, size_t n, std::string decoded) {
    out.pieces.push_back({out.text.size(), at, decoded.size(), n, false});
    out.text += decoded;
  };
  for (size_t i = 0; i < s.size();) {
    const size_t run = s.find('\\', i);
    if (run != i) {
      const size_t n = (run == std::string_view::npos ? s.size() : run) - i;
      verbatim(i, n);
      i += n;
      continue;
    }
    if (i + 1 >= s.size()) {
      out.cut_escape = i;
      verbatim(i, 1);
      break;
    }
    const char c = s[i + 1];
    static constexpr std::string_view kShort = "\"\\/bfnrt";
    static constexpr std::string_view kDecoded = "\"\\/\b\f\n\r\t";
    if (size_t k = kShort.find(c); k != std::string_view::npos) {
      escaped(i, 2, std::string(1, kDecoded[k]));
      i += 2;
      continue;
    }
    if (c == 'u') {
      const int32_t unit = EscapedUnit(s, i);
      if (unit < 0) {
        // Too short for a whole escape: cut at the end, or not an escape.
        bool hex_so_far = true;
        for (size_t k = i + 2; k < s.size() && k < i + 6; ++k) hex_so_far &= Hex(s[k]) >= 0;
        if (hex_so_far && i + 6 > s.size()) out.cut_escape = i;
        verbatim(i, 1);
        ++i;
        continue;
      }
      std::string decoded;
      size_t n = 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int32_t low = EscapedUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendRune(decoded, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          n = 12;
        } else {
          // A high half waiting for its low half at the end of the text.
          if (i + 6 == s.size()) out.cut_escape = i;
          decoded.push_back('\0');
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        decoded.push_back('\0');  // a lone half spells no character
      } else {
        AppendRune(decoded, unit);
      }
      escaped(i, n, std::move(decoded));
      i += n;
      continue;
    }
    verbatim(i, 1);  // not an escape JSON knows: the backslash itself
    ++i;
  }
  return out;
}

// A text cut at its string literals: the quotes, the literals' contents
// and the runs between them. A line end closes a literal (no valid JSON
// string holds one), which keeps an event stream's lines apart.
struct Tile {
  size_t begin = 0, end = 0;
  enum Kind { kOutside, kLiteral, kQuote } kind = kOutside;
};

std::vector<Tile> CutTiles(std::string_view s, bool in_string, bool* ends_in_string) {
  std::vector<Tile> tiles;
  size_t i = 0;
  while (i < s.size()) {
    if (!in_string) {
      size_t quote = s.find('"', i);
      if (quote == std::string_view::npos) quote = s.size();
      if (quote > i) tiles.push_back({i, quote, Tile::kOutside});
      if (quote == s.size()) break;
      tiles.push_back({quote, quote + 1, Tile::kQuote});
      i = quote + 1;
      in_string = true;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] != '"' && s[j] != '\n' && s[j] != '\r') {
      const bool escape = s[j] == '\\' && j + 1 < s.size() && s[j + 1] != '\n' && s[j + 1] != '\r';
      j += escape ? 2 : 1;
    }
    j = std::min(j, s.size());
    tiles.push_back({i, j, Tile::kLiteral});
    if (j == s.size()) break;
    in_string = false;
    if (s[j] == '"') {
      tiles.push_back({j, j + 1, Tile::kQuote});
      i = j + 1;
    } else {
      i = j;
    }
  }
  // A text that ends just after an opening quote is inside a literal.
  if (ends_in_string != nullptr) *ends_in_string = in_string;
  return tiles;
}

bool TokenByte(char c) {
  return std::string_view("{}[],:\" \t\r\n").find(c) == std::string_view::npos;
}

struct Masked {
  std::string out;
  size_t held = 0;  // where the text left out of `out` begins
  bool held_in_string = false;
};

// Masks `s`, which begins inside a literal when `in_string`. With `keep`,
// the tail that a later piece could complete into a spelling is left out.
// With `json_document`, a spelling outside literals takes its whole
// token's place as a string.
Masked MaskTiles(std::string_view s, const std::vector<CompiledSecret>& all, bool in_string,
                 bool keep, bool json_document) {
  Masked m;
  m.out.reserve(s.size());
  bool ends_in_string = false;
  const std::vector<Tile> tiles = CutTiles(s, in_string, &ends_in_string);
  m.held = s.size();
  m.held_in_string = ends_in_string;
  for (size_t t = 0; t < tiles.size(); ++t) {
    const Tile& tile = tiles[t];
    const std::string_view body = s.substr(tile.begin, tile.end - tile.begin);
    const bool last_open = keep && t + 1 == tiles.size();
    if (tile.kind == Tile::kQuote) {
      m.out.append(body);
      continue;
    }
    size_t stop = body.size();
    std::vector<Span> spans;
    if (tile.kind == Tile::kOutside) {
      size_t partial = body.size();
      spans = FindSpellings(body, all, last_open ? &partial : nullptr);
      stop = partial;
      if (json_document) {
        for (Span& span : spans) {
          while (span.first > 0 && TokenByte(body[span.first - 1])) --span.first;
          while (span.second < body.size() && TokenByte(body[span.second])) ++span.second;
        }
      }
    } else {
      const DecodedLiteral lit = DecodeLiteral(body);
      size_t partial = lit.text.size();
      const std::vector<Span> decoded =
          FindSpellings(lit.text, all, last_open ? &partial : nullptr);
      for (const Span& d : decoded)
        spans.emplace_back(lit.SourceBegin(d.first), lit.SourceEnd(d.second));
      if (last_open) {
        if (partial < lit.text.size()) stop = lit.SourceBegin(partial);
        if (lit.cut_escape != std::string::npos) stop = std::min(stop, lit.cut_escape);
      }
    }
    size_t copied = 0;
    for (const Span& span : spans) {
      if (span.first < copied) continue;  // swallowed by the token before
      m.out.append(body.substr(copied, span.first - copied));
      m.out += json_document && tile.kind == Tile::kOutside
                   ? std::string("\"") + kRelayRedacted + "\""
                   : std::string(kRelayRedacted);
      copied = span.second;
    }
    if (stop < copied) stop = copied;
    m.out.append(body.substr(copied, stop - copied));
    if (stop < body.size()) {
      m.held = tile.begin + stop;
      m.held_in_string = tile.kind == Tile::kLiteral;
      return m;
    }
  }
  return m;
}

}  // namespace

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  const auto compiled = CompileSecrets(secrets);
  if (compiled.empty()) return text;
  return MaskTiles(text, compiled, false, false, false).out;
}

std::string MaskSecretsInJson(std::string text, const std::vector<std::string>& secrets) {
  const auto compiled = CompileSecrets(secrets);
  if (compiled.empty()) return text;
  return MaskTiles(text, compiled, false, false, true).out;
}

RelayStreamRedactor::RelayStreamRedactor(std::vector<std::string> secrets)
    : secrets_(std::move(secrets)) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
}

std::string RelayStreamRedactor::Push(std::string_view chunk, bool final) {
  pending_.append(chunk);
  if (secrets_.empty()) return std::exchange(pending_, {});
  const auto compiled = CompileSecrets(secrets_);
  Masked m = MaskTiles(pending_, compiled, in_string_, !final, false);
  pending_.erase(0, m.held);
  in_string_ = m.held_in_string;
  if (final) pending_.clear();
  return std::move(m.out);
}

}  // namespace zolvex::handler
