// Tokens of a WGSL source. The lexer also runs WGSL's template-list discovery, so the parser sees
// the '<' and '>' that open and close template lists (vec3<f32>, array<u32, 4>) as tokens of their
// own, distinct from the comparison and shift operators; a '>>' or '>=' whose first '>' closes a
// template list is split for that purpose.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/gpu/wgsl/diag.h"

namespace platform_gpu::wgsl {

enum class Tok : std::uint8_t {
  End,
  Ident,
  IntLit,
  FloatLit,
  // keywords
  KwAlias, KwBreak, KwCase, KwConst, KwConstAssert, KwContinue, KwContinuing, KwDefault,
  KwDiagnostic, KwDiscard, KwElse, KwEnable, KwFalse, KwFn, KwFor, KwIf, KwLet, KwLoop,
  KwOverride, KwRequires, KwReturn, KwStruct, KwSwitch, KwTrue, KwVar, KwWhile,
  // punctuation
  Amp, AmpAmp, Arrow, At, Slash, Bang, LBracket, RBracket, LBrace, RBrace, Colon, Comma, Equal,
  EqualEqual, NotEqual, Greater, GreaterEqual, Shr, Less, LessEqual, Shl, Percent, Minus,
  MinusMinus, Period, Plus, PlusPlus, Bar, BarBar, LParen, RParen, Semicolon, Star, Tilde,
  Underscore, Caret, PlusEqual, MinusEqual, StarEqual, SlashEqual, PercentEqual, AmpEqual,
  BarEqual, CaretEqual, ShrEqual, ShlEqual,
  TemplateStart,  // a '<' that opens a template list
  TemplateEnd,    // a '>' that closes one
};

struct Token {
  Tok kind = Tok::End;
  std::string_view text;
  SrcPos pos;
};

// Tokenises a whole source (comments and blank space dropped); the list ends with Tok::End.
// Throws CompileError on a malformed source.
std::vector<Token> lex(std::string_view source);

// Printable spelling of a token kind, for messages.
std::string_view spelling(Tok kind);

}  // namespace platform_gpu::wgsl
