/*
 * Turns WGSL text into a token list in two passes that lex() runs in order. The first walks the
 * source once, dropping blanks and comments, and gives each token its text, kind and line/column.
 * The second works on the finished list and rewrites '<' and '>' tokens that delimit template
 * lists, because that choice depends on tokens further on. The keyword and punctuation tables
 * serve both directions: text to kind while scanning, and kind to text in spelling(). A malformed
 * source stops the scan at its first error.
 */
#include "platform/gpu/wgsl/lexer.h"

#include <algorithm>
#include <array>
#include <utility>

namespace platform_gpu::wgsl {
namespace {

struct Keyword {
  std::string_view text;
  Tok kind;
};

// Searched by whole word in next_token() and by kind in spelling(), so an entry here is enough for
// both scanning and messages.
constexpr std::array kKeywords{
    Keyword{"alias", Tok::KwAlias},         Keyword{"break", Tok::KwBreak},
    Keyword{"case", Tok::KwCase},           Keyword{"const", Tok::KwConst},
    Keyword{"const_assert", Tok::KwConstAssert}, Keyword{"continue", Tok::KwContinue},
    Keyword{"continuing", Tok::KwContinuing}, Keyword{"default", Tok::KwDefault},
    Keyword{"diagnostic", Tok::KwDiagnostic}, Keyword{"discard", Tok::KwDiscard},
    Keyword{"else", Tok::KwElse},           Keyword{"enable", Tok::KwEnable},
    Keyword{"false", Tok::KwFalse},         Keyword{"fn", Tok::KwFn},
    Keyword{"for", Tok::KwFor},             Keyword{"if", Tok::KwIf},
    Keyword{"let", Tok::KwLet},             Keyword{"loop", Tok::KwLoop},
    Keyword{"override", Tok::KwOverride},   Keyword{"requires", Tok::KwRequires},
    Keyword{"return", Tok::KwReturn},       Keyword{"struct", Tok::KwStruct},
    Keyword{"switch", Tok::KwSwitch},       Keyword{"true", Tok::KwTrue},
    Keyword{"var", Tok::KwVar},             Keyword{"while", Tok::KwWhile},
};

// Words WGSL reserves for future use; a declaration may not take them as names.
constexpr std::string_view kReserved[] = {
    "NULL", "Self", "abstract", "active", "alignas", "alignof", "as", "asm", "asm_fragment",
    "async", "attribute", "auto", "await", "become", "cast", "catch", "class", "co_await",
    "co_return", "co_yield", "coherent", "column_major", "common", "compile",
    "compile_fragment", "concept", "const_cast", "consteval", "constexpr", "constinit",
    "crate", "debugger", "decltype", "delete", "demote", "demote_to_helper", "do",
    "dynamic_cast", "enum", "explicit", "export", "extends", "extern", "external",
    "fallthrough", "filter", "final", "finally", "friend", "from", "fxgroup", "get", "goto",
    "groupshared", "highp", "impl", "implements", "import", "inline", "instanceof",
    "interface", "layout", "lowp", "macro", "macro_rules", "match", "mediump", "meta", "mod",
    "module", "move", "mut", "mutable", "namespace", "new", "nil", "noexcept", "noinline",
    "nointerpolation", "non_coherent", "noncoherent", "noperspective", "null", "nullptr",
    "of", "operator", "package", "packoffset", "partition", "pass", "patch",
    "pixelfragment", "precise", "precision", "premerge", "priv", "protected", "pub",
    "public", "readonly", "ref", "regardless", "register", "reinterpret_cast", "require",
    "resource", "restrict", "self", "set", "shared", "sizeof", "smooth", "snorm", "static",
    "static_assert", "static_cast", "std", "subroutine", "super", "target", "template",
    "this", "thread_local", "throw", "trait", "try", "type", "typedef", "typeid",
    "typename", "typeof", "union", "unless", "unorm", "unsafe", "unsized", "use", "using",
    "varying", "virtual", "volatile", "wgsl", "where", "with", "writeonly", "yield",
};

// The text of a punctuation token points into this table, not into the source.
struct Punct {
  std::string_view text;
  Tok kind;
};

// Longest first, so the first match is the maximal munch.
constexpr std::array kPuncts{
    Punct{">>=", Tok::ShrEqual}, Punct{"<<=", Tok::ShlEqual},  Punct{"&&", Tok::AmpAmp},
    Punct{"->", Tok::Arrow},     Punct{"==", Tok::EqualEqual}, Punct{"!=", Tok::NotEqual},
    Punct{">=", Tok::GreaterEqual}, Punct{">>", Tok::Shr},     Punct{"<=", Tok::LessEqual},
    Punct{"<<", Tok::Shl},       Punct{"--", Tok::MinusMinus}, Punct{"++", Tok::PlusPlus},
    Punct{"||", Tok::BarBar},    Punct{"+=", Tok::PlusEqual},  Punct{"-=", Tok::MinusEqual},
    Punct{"*=", Tok::StarEqual}, Punct{"/=", Tok::SlashEqual}, Punct{"%=", Tok::PercentEqual},
    Punct{"&=", Tok::AmpEqual},  Punct{"|=", Tok::BarEqual},   Punct{"^=", Tok::CaretEqual},
    Punct{"&", Tok::Amp},        Punct{"@", Tok::At},          Punct{"/", Tok::Slash},
    Punct{"!", Tok::Bang},       Punct{"[", Tok::LBracket},    Punct{"]", Tok::RBracket},
    Punct{"{", Tok::LBrace},     Punct{"}", Tok::RBrace},      Punct{":", Tok::Colon},
    Punct{",", Tok::Comma},      Punct{"=", Tok::Equal},       Punct{">", Tok::Greater},
    Punct{"<", Tok::Less},       Punct{"%", Tok::Percent},     Punct{"-", Tok::Minus},
    Punct{".", Tok::Period},     Punct{"+", Tok::Plus},        Punct{"|", Tok::Bar},
    Punct{"(", Tok::LParen},     Punct{")", Tok::RParen},      Punct{";", Tok::Semicolon},
    Punct{"*", Tok::Star},       Punct{"~", Tok::Tilde},       Punct{"^", Tok::Caret},
};

// Bytes of 0x80 and above fail these range tests whether char is signed or not, so the ASCII
// helpers may be called on any byte of a UTF-8 sequence.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ident_start_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_ascii(char c) { return is_ident_start_ascii(c) || is_digit(c); }

// Single forward walk over the source. at_ is a byte offset that stays on a code point boundary,
// and line_ and col_ move with it, so each step must go through advance(), advance_ascii() or the
// identifier loop, which update both.
class Lexer {
 public:
  // Only a view is kept, and names and literals are views of it in turn, so the source text must
  // outlive the tokens.
  explicit Lexer(std::string_view src) : src_(src) {}

  // Blanks are skipped before the end test, so trailing space or a final comment yields no token.
  // The End token is appended even for an empty source, which gives users of the list a last
  // element to stop on.
  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skip_blank_and_comments();
      if (at_ >= src_.size()) break;
      out.push_back(next_token());
    }
    out.push_back(Token{Tok::End, {}, pos()});
    return out;
  }

 private:
  SrcPos pos() const { return SrcPos{line_, col_}; }

  // Decodes the code point at `at`, returning it and its byte length; malformed UTF-8 fails.
  std::pair<char32_t, std::size_t> code_point(std::size_t at) const {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
    // pass the ASCII test below.
    auto b0 = static_cast<unsigned char>(src_[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    // The high bits of the first byte give the length, the rest start the value. For E2 80 A8:
    // 0xE2 & 0x0F is 2, then (2 << 6) | 0 is 0x80, then (0x80 << 6) | 0x28 is 0x2028, a line
    // separator.
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      fail(pos(), "invalid UTF-8 in source");
    }
    // Must come before the loop, which reads len - 1 more bytes without a bounds check of its own.
    if (at + len > src_.size()) fail(pos(), "invalid UTF-8 in source");
    for (std::size_t i = 1; i < len; ++i) {
      auto b = static_cast<unsigned char>(src_[at + i]);
      if ((b & 0xC0) != 0x80) fail(pos(), "invalid UTF-8 in source");
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest value that needs a sequence of each length, indexed by len. It refuses overlong
    // forms: C0 80 decodes to 0, which is below 0x80. The other two tests refuse values past the
    // Unicode range and surrogates.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail(pos(), "invalid UTF-8 in source");
    }
    return {cp, len};
  }

  // Advances over one code point, keeping line and column.
  void advance() {
    auto [cp, len] = code_point(at_);
    // A CR followed by LF is consumed as one line break; otherwise CRLF files would count each
    // line twice.
    if (cp == '\r') {
      if (at_ + 1 < src_.size() && src_[at_ + 1] == '\n') len = 2;
      newline();
    } else if (cp == '\n' || cp == 0x0B || cp == 0x0C || cp == 0x85 || cp == 0x2028 ||
               cp == 0x2029) {
      newline();
    } else {
      // Columns count code points, not bytes, so an 'é' of two bytes moves the column by one.
      ++col_;
    }
    at_ += len;
  }
  void newline() {
    ++line_;
    col_ = 1;
  }
  void advance_ascii(std::size_t n) {  // only over ASCII that holds no line break
    at_ += n;
    col_ += static_cast<std::uint32_t>(n);
  }

  // Holds the line breaks as well as spaces, plus the left-to-right and right-to-left marks 0x200E
  // and 0x200F. The same test ends an identifier at a non-ASCII blank.
  static bool is_blank(char32_t cp) {
    return cp == ' ' || cp == '\t' || cp == '\n' || cp == 0x0B || cp == 0x0C || cp == '\r' ||
           cp == 0x85 || cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029;
  }

  // Loops because blanks and comments may alternate in any number. On return at_ is either at the
  // end or on the first character of a token.
  void skip_blank_and_comments() {
    while (at_ < src_.size()) {
      char c = src_[at_];
      if (c == '/' && at_ + 1 < src_.size() && src_[at_ + 1] == '/') {
        // Stops in front of the line break, which the blank branch then consumes through
        // advance(), so the line count changes in one place only. The comment's bytes are still
        // decoded, so bad UTF-8 inside it fails.
        while (at_ < src_.size()) {
          auto cp = code_point(at_).first;
          if (cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x85 ||
              cp == 0x2028 || cp == 0x2029) {
            break;
          }
          advance();
        }
        continue;
      }
      if (c == '/' && at_ + 1 < src_.size() && src_[at_ + 1] == '*') {
        // Kept so that an unterminated comment is reported where it opens rather than at the end
        // of the source.
        SrcPos start = pos();
        advance_ascii(2);
        int depth = 1;
        while (depth > 0) {
          if (at_ >= src_.size()) fail(start, "unterminated block comment");
          if (src_[at_] == '/' && at_ + 1 < src_.size() && src_[at_ + 1] == '*') {
            advance_ascii(2);
            ++depth;
          } else if (src_[at_] == '*' && at_ + 1 < src_.size() && src_[at_ + 1] == '/') {
            advance_ascii(2);
            --depth;
          } else {
            advance();
          }
        }
        continue;
      }
      auto cp = code_point(at_).first;
      if (!is_blank(cp)) return;
      advance();
    }
  }

  // Expects at_ to be inside the source and on a non-blank character. Numbers are tried first so
  // that ".5" is a literal, while a '.' with no digit after it falls through to the punctuation
  // table.
  Token next_token() {
    SrcPos start = pos();
    std::size_t begin = at_;
    char c = src_[at_];
    if (is_digit(c) || (c == '.' && at_ + 1 < src_.size() && is_digit(src_[at_ + 1]))) {
      Tok kind = number();
      return Token{kind, src_.substr(begin, at_ - begin), start};
    }
    auto [cp, len] = code_point(at_);
    if (is_ident_start_ascii(c) || cp >= 0x80) {
      if (cp >= 0x80 && is_blank(cp)) fail(start, "unexpected character");
      // The whole word is read before any table is consulted, so "format" is one identifier and
      // not the keyword "for" with a tail.
      while (at_ < src_.size()) {
        auto [ncp, nlen] = code_point(at_);
        if (ncp < 0x80 ? !is_ident_ascii(static_cast<char>(ncp)) : is_blank(ncp)) break;
        at_ += nlen;
        ++col_;
      }
      std::string_view text = src_.substr(begin, at_ - begin);
      // A lone '_' is a token of its own, used for phony assignment; it never reaches the parser
      // as an identifier.
      if (text == "_") return Token{Tok::Underscore, text, start};
      for (const auto& k : kKeywords) {
        if (k.text == text) return Token{k.kind, text, start};
      }
      if (text.size() >= 2 && text[0] == '_' && text[1] == '_') {
        failf(start, "identifier '{}' must not start with two underscores", text);
      }
      if (std::find(std::begin(kReserved), std::end(kReserved), text) != std::end(kReserved)) {
        failf(start, "'{}' is a reserved word", text);
      }
      return Token{Tok::Ident, text, start};
    }
    for (const auto& p : kPuncts) {
      // Near the end of the source substr() returns fewer characters, so a longer entry just fails
      // to match and nothing is read past the end.
      if (src_.substr(at_, p.text.size()) == p.text) {
        advance_ascii(p.text.size());
        return Token{p.kind, p.text, start};
      }
    }
    (void)len;
    fail(start, "unexpected character");
  }

  // Scans a numeric literal; the parser converts its text. Only the shape is checked here.
  Tok number() {
    SrcPos start = pos();
    std::size_t b = at_;
    // Reads '\0' past the end. That is in none of the character classes tested below, so every
    // digit loop stops there without a bounds check.
    auto peek = [&](std::size_t k) -> char { return b + k < src_.size() ? src_[b + k] : '\0'; };
    std::size_t i = 0;
    Tok kind = Tok::IntLit;
    if (peek(0) == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      i = 2;
      std::size_t digits = 0;
      while (is_hex(peek(i))) ++i, ++digits;
      bool frac = false;
      if (peek(i) == '.') {
        frac = true;
        ++i;
        while (is_hex(peek(i))) ++i, ++digits;
      }
      // Digits on both sides of the point are counted together, so "0x.8" passes while "0x" and
      // "0x." fail.
      if (digits == 0) fail(start, "invalid hexadecimal literal");
      if (peek(i) == 'p' || peek(i) == 'P') {
        ++i;
        if (peek(i) == '+' || peek(i) == '-') ++i;
        if (!is_digit(peek(i))) fail(start, "invalid hexadecimal float exponent");
        while (is_digit(peek(i))) ++i;
        kind = Tok::FloatLit;
        // A float suffix is looked for only after an exponent. Without one, 'f' has already been
        // taken as a hex digit: "0x1f" is the integer 31.
        if (peek(i) == 'f' || peek(i) == 'h') ++i;
      } else if (frac) {
        kind = Tok::FloatLit;
      } else if (peek(i) == 'i' || peek(i) == 'u') {
        ++i;
      }
    } else {
      std::size_t int_digits = 0;
      while (is_digit(peek(i))) ++i, ++int_digits;
      bool is_float = false;
      // After integer digits, a '.' followed by a letter or '_' is left for member access, so
      // "1.x" scans as 1, '.', x. The letters e, E, f and h are excepted because "1.e5" and "1.f"
      // are floats.
      if (peek(i) == '.' && !(int_digits > 0 && is_ident_start_ascii(peek(i + 1)) &&
                              peek(i + 1) != 'e' && peek(i + 1) != 'E' && peek(i + 1) != 'f' &&
                              peek(i + 1) != 'h')) {
        is_float = true;
        ++i;
        while (is_digit(peek(i))) ++i;
      }
      // The exponent is taken only when a digit follows, with or without a sign. The 'e' of "1e"
      // stays unread and is refused by the check at the end.
      if ((peek(i) == 'e' || peek(i) == 'E') &&
          (is_digit(peek(i + 1)) ||
           ((peek(i + 1) == '+' || peek(i + 1) == '-') && is_digit(peek(i + 2))))) {
        is_float = true;
        // Steps over the 'e' and the sign or first digit.
        i += 2;
        while (is_digit(peek(i))) ++i;
      }
      // The suffix alone is enough to make a float, so "1f" is a float literal.
      if (peek(i) == 'f' || peek(i) == 'h') {
        is_float = true;
        ++i;
      } else if (!is_float && (peek(i) == 'i' || peek(i) == 'u')) {
        ++i;
      }
      // Floats are decided first because the zero rule applies to integers alone: "01.5" passes,
      // "012" fails, and so does "00".
      if (is_float) {
        kind = Tok::FloatLit;
      } else if (int_digits > 1 && peek(0) == '0') {
        fail(start, "integer literals must not have leading zeros");
      }
    }
    // Refuses "12abc" or "1u2" as a whole instead of splitting it into a number and an identifier.
    if (is_ident_ascii(peek(i))) fail(start, "invalid numeric literal");
    advance_ascii(i);
    return kind;
  }

  std::string_view src_;
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 1;
};

// WGSL's template-list discovery: an identifier directly followed by '<' may open a template
// list, closed by the first '>' at the same bracket depth unless an assignment, a statement or
// block boundary or a short-circuit operator at that depth rules it out first.
void discover_templates(std::vector<Token>& toks) {
  // A '<' that may still prove to open a template list: its index in the token list and the
  // bracket depth at which it stood.
  struct Pending {
    std::size_t index;
    int depth;
  };
  // Used as a stack whose depths never decrease from bottom to top, so testing the top entry is
  // enough to find the candidates of the current depth.
  std::vector<Pending> pending;
  int depth = 0;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    Token& t = toks[i];
    switch (t.kind) {
      case Tok::Ident:
      case Tok::KwVar:
        if (i + 1 < toks.size() && toks[i + 1].kind == Tok::Less) {
          pending.push_back({i + 1, depth});
          // Steps over the '<' just recorded, so the scan resumes at the first token inside the
          // possible list.
          ++i;
        }
        break;
      case Tok::Greater:
      case Tok::Shr:
      case Tok::GreaterEqual:
      case Tok::ShrEqual:
        // With no candidate at this depth the token keeps its kind and remains a comparison, a
        // shift or an assignment.
        if (!pending.empty() && pending.back().depth == depth) {
          toks[pending.back().index].kind = Tok::TemplateStart;
          pending.pop_back();
          if (t.kind != Tok::Greater) {
            // Only the first '>' closes the list, and the remainder becomes a new token that the
            // loop visits next. In array<vec2<f32>> the '>>' closes the list of vec2, and the
            // inserted '>' then closes that of array.
            Token rest = t;
            rest.text = t.text.substr(1);
            // The remainder starts one character later, and '>' is a single column wide.
            rest.pos.column += 1;
            rest.kind = t.kind == Tok::Shr            ? Tok::Greater
                        : t.kind == Tok::GreaterEqual ? Tok::Equal
                                                      : Tok::GreaterEqual;
            t.text = t.text.substr(0, 1);
            t.kind = Tok::TemplateEnd;
            // The insertion may reallocate the list, so t must be fully edited before it and not
            // used after it. The indices in pending stay valid because they all lie before this
            // position.
            toks.insert(toks.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest);
          } else {
            t.kind = Tok::TemplateEnd;
          }
        }
        break;
      case Tok::LParen:
      case Tok::LBracket:
        ++depth;
        break;
      // A closing bracket ends the candidates that were opened inside it, so the '<' in (a < b)
      // stays a comparison.
      case Tok::RParen:
      case Tok::RBracket:
        while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
        // An unmatched closing bracket must not take the depth below zero; the parser reports it
        // later.
        depth = std::max(0, depth - 1);
        break;
      // None of these tokens can stand inside a template list, so every open candidate is dropped
      // and the depth restarts from zero.
      case Tok::Equal:
      case Tok::PlusEqual:
      case Tok::MinusEqual:
      case Tok::StarEqual:
      case Tok::SlashEqual:
      case Tok::PercentEqual:
      case Tok::AmpEqual:
      case Tok::BarEqual:
      case Tok::CaretEqual:
      case Tok::ShlEqual:
      case Tok::Semicolon:
      case Tok::LBrace:
      case Tok::Colon:
        depth = 0;
        pending.clear();
        break;
      // In a < b || c > d the '||' drops the candidate at a, so the later '>' stays a comparison.
      // Candidates outside the current brackets survive.
      case Tok::AmpAmp:
      case Tok::BarBar:
        while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
        break;
      default:
        break;
    }
  }
}

}  // namespace

// The result holds views of source, so the caller must keep that text alive and unchanged while it
// uses the tokens.
std::vector<Token> lex(std::string_view source) {
  std::vector<Token> toks = Lexer(source).run();
  discover_templates(toks);
  return toks;
}

// The template kinds, literals and end marker are handled first because no table lists them. The
// result always refers to static text.
std::string_view spelling(Tok kind) {
  switch (kind) {
    case Tok::End: return "end of source";
    case Tok::Ident: return "identifier";
    case Tok::IntLit: return "integer literal";
    case Tok::FloatLit: return "float literal";
    case Tok::TemplateStart: return "<";
    case Tok::TemplateEnd: return ">";
    default: break;
  }
  for (const auto& k : kKeywords) {
    if (k.kind == kind) return k.text;
  }
  for (const auto& p : kPuncts) {
    if (p.kind == kind) return p.text;
  }
  if (kind == Tok::Underscore) return "_";
  return "?";
}

}  // namespace platform_gpu::wgsl
