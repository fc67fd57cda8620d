/*
 * Turns a camera model name into its built-in look: the name is normalised and matched against the
 * profile table, the document found is read and checked, and its matrix is carried into the
 * photo's working space. Reading takes two passes: the JSON parser's events are first collected
 * into a flat token list, then a cursor walks that list with one method per kind of value. Those
 * methods return nothing on success and a message on failure, and their callers stop at the first
 * message. Lookup results, failures included, stay in a cache guarded by a mutex.
 */
#include "rawload/camera_preview/profile.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "rawload/camera_preview/diagnostics.h"
#include "rawload/rawload_data.h"
#include "sandrel/develop/json_read.h"

namespace rawload::camera_preview {

namespace jr = sandrel_develop::json_read;

namespace {

// The document as the events of the JSON reader, in order, ending in End or in the reader's own
// error at the place it stopped; the record readers walk them, so the first fault in document
// order is the one reported.
enum class Tok : std::uint8_t { Null, Bool, Int, Uint, Float, String, BeginObject, Key, EndObject, BeginArray, EndArray, Error, End };

// The kind decides which members mean anything: flag for Bool, i for Int, u for Uint, d and text
// for Float, text alone for String, Key and Error. The others keep their defaults.
struct Token {
  Tok kind = Tok::End;
  bool flag = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0.0;
  std::string text{};  // string, key, number text of a float, error message
};

// Event handler for nlohmann's sax_parse: a callback that returns true lets the parse go on, false
// stops it. It accepts a document of any shape, since the shape is checked later by Reader.
class Collector {
 public:
  using Json = nlohmann::json;
  std::vector<Token> tokens;

  bool null() { return push(Tok::Null); }
  bool boolean(bool v) {
    tokens.push_back(Token{.kind = Tok::Bool, .flag = v});
    return true;
  }
  bool number_integer(Json::number_integer_t v) {
    tokens.push_back(Token{.kind = Tok::Int, .i = v});
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    tokens.push_back(Token{.kind = Tok::Uint, .u = v});
    return true;
  }
  // The source text is kept beside the double because read_f32 converts it again at single
  // precision.
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    tokens.push_back(Token{.kind = Tok::Float, .d = v, .text = text});
    return true;
  }
  bool string(Json::string_t& v) {
    tokens.push_back(Token{.kind = Tok::String, .text = std::move(v)});
    return true;
  }
  // JSON text has no binary values, so this only completes the interface the parser asks for; the
  // empty array keeps the brackets balanced.
  bool binary(Json::binary_t&) { return push(Tok::BeginArray) && push(Tok::EndArray); }
  bool start_object(std::size_t) { return push(Tok::BeginObject); }
  bool key(Json::string_t& k) {
    tokens.push_back(Token{.kind = Tok::Key, .text = std::move(k)});
    return true;
  }
  bool end_object() { return push(Tok::EndObject); }
  bool start_array(std::size_t) { return push(Tok::BeginArray); }
  bool end_array() { return push(Tok::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed id is not ours.
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The tokens recorded before the error stay in the list, so a wrong type earlier in the
    // document is reported ahead of a syntax error further on.
    tokens.push_back(Token{.kind = Tok::Error, .text = std::string(what)});
    return false;
  }

 private:
  bool push(Tok kind) {
    tokens.push_back(Token{.kind = kind});
    return true;
  }
};

using Error = std::optional<std::string>;

constexpr std::string_view kToneFault = "invalid camera tone curve";
constexpr std::string_view kChromaFault = "invalid camera chroma curve";

// A cursor over the token list. The value readers look with peek() and call take() only once they
// accept the token, so after a mismatch the cursor still stands on the offending value and
// wrong_type() can describe it. An output parameter may be partly filled when a message is
// returned.
class Reader {
 public:
  explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    // A successful parse records no closing token, so End is added here; a failed one already ends
    // in Error. Even an empty list thus gives peek() something to return.
    if (tokens_.empty() || (tokens_.back().kind != Tok::Error && tokens_.back().kind != Tok::End))
      tokens_.push_back(Token{.kind = Tok::End});
  }

  const Token& peek() const { return tokens_[at_]; }
  // Never steps past the last token (End or Error), which every reader refuses.
  const Token& take() {
    // The reference stays good after the cursor moves, because no method changes tokens_ once the
    // constructor is done.
    const Token& t = tokens_[at_];
    if (at_ + 1 < tokens_.size()) ++at_;
    return t;
  }

  // What an unexpected value is called; a reader error stands for itself.
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::Null: return jr::describe(nullptr);
      case Tok::Bool: return jr::describe(t.flag);
      case Tok::Int: return jr::describe(t.i);
      case Tok::Uint: return jr::describe(t.u);
      case Tok::Float: return jr::describe(t.d);
      case Tok::String: return jr::describe(t.text);
      case Tok::BeginArray: return jr::describe(nlohmann::json::array());
      case Tok::BeginObject: return jr::describe(nlohmann::json::object());
      default: return "end of input";
    }
  }

  // The error for the value at hand when it is not what `expected` names.
  Error wrong_type(std::string_view expected) {
    const Token& t = peek();
    // A syntax error is passed on in the parser's own words instead of being reported as a value
    // of the wrong type.
    if (t.kind == Tok::Error) return t.text;
    if (t.kind == Tok::End || t.kind == Tok::EndArray || t.kind == Tok::EndObject || t.kind == Tok::Key)
      return std::string("unexpected end of value, expected ") + std::string(expected);
    return jr::invalid_type(describe(t), expected);
  }

  Error read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    const Token& t = peek();
    if (t.kind == Tok::Uint) {
      if (t.u > max) return jr::invalid_value(describe(t), expected);
      out = t.u;
      take();
      return std::nullopt;
    }
    // A minus sign makes the parser deliver Int, so -1 is refused here as a bad value, while a
    // Float such as 3.0 falls through and is refused as a bad type.
    if (t.kind == Tok::Int) {
      // The sign is tested before the cast: -1 would turn into 18446744073709551615 and pass when
      // max is UINT64_MAX.
      if (t.i < 0 || static_cast<std::uint64_t>(t.i) > max) return jr::invalid_value(describe(t), expected);
      out = static_cast<std::uint64_t>(t.i);
      take();
      return std::nullopt;
    }
    return wrong_type(expected);
  }

  // Whole numbers are accepted as well, so a matrix entry may be written as 1 instead of 1.0.
  Error read_f64(double& out) {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Uint: out = static_cast<double>(t.u); break;
      case Tok::Int: out = static_cast<double>(t.i); break;
      case Tok::Float: out = t.d; break;
      default: return wrong_type("f64");
    }
    take();
    return std::nullopt;
  }

  // Single precision straight from the number's text, never through the double.
  Error read_f32(float& out) {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Uint: out = static_cast<float>(t.u); break;
      case Tok::Int: out = static_cast<float>(t.i); break;
      case Tok::Float: {
        const char* first = t.text.data();
        const char* last = first + t.text.size();
        // Going through the double would round twice, which can pick the neighbouring float for a
        // text very near the midpoint of two floats.
        const auto [end, ec] = std::from_chars(first, last, out);
        // from_chars leaves `out` unset here and does not tell overflow from underflow, so the
        // double decides: 1e39 becomes +infinity and -1e-60 becomes -0.
        if (ec == std::errc::result_out_of_range) {
          const float sign = std::signbit(t.d) ? -1.0f : 1.0f;
          out = std::fabs(t.d) > 1.0 ? sign * std::numeric_limits<float>::infinity() : sign * 0.0f;
        } else if (ec != std::errc() || end != last) {
          out = static_cast<float>(t.d);
        }
        break;
      }
      default: return wrong_type("f32");
    }
    take();
    return std::nullopt;
  }

  Error read_bool(bool& out) {
    if (peek().kind != Tok::Bool) return wrong_type("a boolean");
    out = take().flag;
    return std::nullopt;
  }

  Error read_string(std::string& out) {
    if (peek().kind != Tok::String) return wrong_type("a string");
    out = take().text;
    return std::nullopt;
  }

  // Skips one whole value of any kind.
  Error skip() {
    // Counts the open brackets: for [1, {"a": 2}] it runs 1, 2, 1, 0 and the loop ends behind the
    // last bracket. A plain value leaves it at 0, so exactly one token is taken.
    std::size_t depth = 0;
    do {
      const Token& t = peek();
      switch (t.kind) {
        // Error and End have to return at once: take() cannot move past them, so inside an open
        // bracket the loop would never finish.
        case Tok::Error: return t.text;
        case Tok::End: return std::string("unexpected end of input");
        case Tok::BeginArray:
        case Tok::BeginObject: ++depth; break;
        case Tok::EndArray:
        case Tok::EndObject: --depth; break;
        default: break;
      }
      take();
    } while (depth > 0);
    return std::nullopt;
  }

  // After the last wanted element of an array: the closing bracket, or the length error naming
  // every element the array holds.
  Error close_array(std::size_t read) {
    if (peek().kind == Tok::EndArray) {
      take();
      return std::nullopt;
    }
    // The surplus is counted to name the true length: five values where three were wanted report
    // 5. A syntax error among the surplus values is returned instead of the length.
    std::size_t count = read;
    while (peek().kind != Tok::EndArray) {
      if (auto e = skip()) return e;
      ++count;
    }
    return jr::invalid_length(count, jr::kFewerElements);
  }

  // An array of exactly n values.
  Error read_fixed(std::size_t n, std::string_view expected, const std::function<Error(std::size_t)>& element) {
    if (peek().kind != Tok::BeginArray) return wrong_type(expected);
    take();
    for (std::size_t i = 0; i < n; ++i) {
      if (peek().kind == Tok::EndArray) return jr::invalid_length(i, expected);
      // The callback has to consume exactly one value, or the index would drift away from the
      // position in the array.
      if (auto e = element(i)) return e;
    }
    return close_array(n);
  }

  // An array of any length.
  Error read_sequence(const std::function<Error()>& element) {
    if (peek().kind != Tok::BeginArray) return wrong_type("a sequence");
    take();
    // End and Error do not stop this loop by themselves; it relies on the element reader refusing
    // them, as the type checks of the readers here do.
    while (peek().kind != Tok::EndArray) {
      if (auto e = element()) return e;
    }
    take();
    return std::nullopt;
  }

  // In object form a field is found by its key, in array form by its place in the list, so the
  // order of a field list is part of the format. `required` counts in object form only; array form
  // uses min_elements. The callbacks capture the caller's locals by reference and must not outlive
  // that call.
  struct Field {
    std::string_view key;
    bool required;
    std::function<Error()> read;
  };

  // A record: an object whose keys name fields, or an array of the fields in order of which the
  // first `min_elements` must be given.
  Error read_record(std::string_view name, std::span<const Field> fields, std::size_t min_elements) {
    const std::string expected = "struct " + std::string(name);
    if (peek().kind == Tok::BeginObject) {
      take();
      std::vector<bool> seen(fields.size(), false);
      while (peek().kind == Tok::Key) {
        const std::string key = take().text;
        std::size_t f = 0;
        while (f < fields.size() && fields[f].key != key) ++f;
        if (f == fields.size()) {
          // The value of an unknown key is stepped over whole; otherwise its tokens would be taken
          // for the next key. Unknown keys are not checked for repeats.
          if (auto e = skip()) return e;
          continue;
        }
        // Tested before the second value is read, so a repeat cannot overwrite the first one.
        if (seen[f]) return base::format("duplicate field `{}`", key);
        seen[f] = true;
        if (auto e = fields[f].read()) return e;
      }
      // The loop stops at the first token that is not a key, which can also be a syntax error
      // inside the object.
      if (peek().kind != Tok::EndObject) return wrong_type(expected);
      take();
      // Missing fields are looked for only after the closing brace, so a fault inside a given
      // value is reported first.
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && !seen[f]) return jr::missing_field(fields[f].key);
      }
      return std::nullopt;
    }
    if (peek().kind == Tok::BeginArray) {
      take();
      const std::string with = base::format("{} with {} elements", expected, fields.size());
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (peek().kind == Tok::EndArray) {
          // With the seven profile fields and a minimum of 6, six values leave the last field at
          // its default, while five give a length error naming 5.
          if (f < min_elements) return jr::invalid_length(f, with);
          break;
        }
        if (auto e = fields[f].read()) return e;
      }
      return close_array(fields.size());
    }
    return wrong_type(expected);
  }

  // An optional value: null reads as none.
  template <class T>
  Error read_optional(std::optional<T>& out, const std::function<Error(T&)>& read) {
    if (peek().kind == Tok::Null) {
      take();
      out.reset();
      return std::nullopt;
    }
    // Read into a temporary, so `out` keeps its old content when the read fails.
    T value{};
    if (auto e = read(value)) return e;
    out = std::move(value);
    return std::nullopt;
  }

  Error read_matrix(Mat3& out) {
    constexpr std::string_view k3 = "an array of length 3";
    return read_fixed(3, k3, [&](std::size_t row) {
      // Rows are stored one after the other: row 1, column 2 lands in m[5].
      return read_fixed(3, k3, [&](std::size_t col) { return read_f64(out.m[row * 3 + col]); });
    });
  }

  // Checks the shape only. Whether the number of cells agrees with the three division counts is
  // left to is_usable().
  Error read_table(HsvTable& out) {
    const Field fields[] = {
        {"hue_divisions", true, [&] { return read_u64(out.hue_divisions, UINT64_MAX, "u64"); }},
        {"sat_divisions", true, [&] { return read_u64(out.sat_divisions, UINT64_MAX, "u64"); }},
        {"val_divisions", true, [&] { return read_u64(out.val_divisions, UINT64_MAX, "u64"); }},
        {"data", true,
         [&] {
           out.entries.clear();
           return read_sequence([&] {
             std::array<float, 3> cell{};
             auto e = read_fixed(3, "an array of length 3", [&](std::size_t i) { return read_f32(cell[i]); });
             if (!e) out.entries.push_back(cell);
             return e;
           });
         }},
        {"srgb_value", true, [&] { return read_bool(out.srgb_value); }},
    };
    return read_record("HsvTable", fields, 5);
  }

  Error read_knots(std::array<CameraTone::Knot, 32>& knots) {
    return read_fixed(32, "an array of length 32", [&](std::size_t k) {
      return read_fixed(2, "an array of length 2", [&](std::size_t i) { return read_f32(knots[k][i]); });
    });
  }

  // A document whose only field is `knots`; every other key is skipped.
  Error read_knots_document(std::array<CameraTone::Knot, 32>& knots) {
    // read_record() would also take the array form, so the object is demanded first.
    if (peek().kind != Tok::BeginObject) return wrong_type("struct Knots");
    const Field fields[] = {{"knots", true, [&] { return read_knots(knots); }}};
    if (auto e = read_record("Knots", fields, 1)) return e;
    return at_end();
  }

  Error at_end() {
    const Token& after = peek();
    // Text after a complete value makes the parser record an Error behind the value's tokens, and
    // that message surfaces here.
    if (after.kind == Tok::Error) return after.text;
    if (after.kind != Tok::End) return std::string("trailing characters");
    return std::nullopt;
  }

  Error read_tone(CameraTone& out) {
    std::array<CameraTone::Knot, 32> knots{};
    std::optional<std::array<float, 8>> chroma;
    const Field fields[] = {
        {"knots", true, [&] { return read_knots(knots); }},
        {"chroma", false,
         [&] {
           return read_optional<std::array<float, 8>>(chroma, [&](std::array<float, 8>& c) {
             return read_fixed(8, "an array of length 8", [&](std::size_t i) { return read_f32(c[i]); });
           });
         }},
    };
    if (auto e = read_record("Wire", fields, 1)) return e;
    // The knots are tried without chroma first, so a failure here is the curve's fault and a later
    // failure of make() can be put down to the chroma values. Chroma that is null or left out
    // keeps this first result.
    auto tone = CameraTone::from_knots(knots);
    if (!tone) return std::string(kToneFault);
    if (chroma) {
      tone = CameraTone::make(knots, *chroma);
      if (!tone) return std::string(kChromaFault);
    }
    out = *tone;
    return std::nullopt;
  }

  Error read_profile(CameraProfile& out) {
    const Field fields[] = {
        {"version", true,
         [&] {
           std::uint64_t v = 0;
           // The limit is applied at 64 bits: 4294967296 is refused here instead of being cut to 0
           // by the cast below.
           auto e = read_u64(v, UINT32_MAX, "u32");
           out.version = static_cast<std::uint32_t>(v);
           return e;
         }},
        {"model", true, [&] { return read_string(out.model); }},
        {"files", true, [&] { return read_u64(out.files, UINT64_MAX, "u64"); }},
        {"samples", true, [&] { return read_u64(out.samples, UINT64_MAX, "u64"); }},
        {"matrix", true, [&] { return read_matrix(out.matrix); }},
        {"hue_sat", false,
         [&] { return read_optional<HsvTable>(out.hue_sat, [&](HsvTable& t) { return read_table(t); }); }},
        {"tone", false,
         [&] { return read_optional<CameraTone>(out.tone, [&](CameraTone& t) { return read_tone(t); }); }},
    };
    // As an object, a profile may leave out hue_sat and tone. As an array it needs six values, so
    // one without a table has to write null in the place of hue_sat.
    if (auto e = read_record("CameraProfile", fields, 6)) return e;
    return at_end();
  }

 private:
  std::vector<Token> tokens_;
  std::size_t at_ = 0;
};

// A profile's model as a quoted text with quotation marks, backslashes and control characters
// escaped.
std::string escaped_text(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the test for being
    // below 0x20 and be escaped; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

Reader reader_of(std::string_view document) {
  Collector collector;
  // The returned flag can be dropped: a failed parse has left an Error token, which the reader
  // will meet.
  nlohmann::json::sax_parse(document.begin(), document.end(), &collector);
  return Reader(std::move(collector.tokens));
}

}  // namespace

std::expected<std::array<CameraTone::Knot, 32>, std::string> read_tone_knots(std::string_view document) {
  Reader reader = reader_of(document);
  std::array<CameraTone::Knot, 32> knots{};
  if (auto e = reader.read_knots_document(knots)) return std::unexpected(std::move(*e));
  return knots;
}

std::expected<CameraProfile, std::string> read_camera_profile(std::string_view document) {
  Reader reader = reader_of(document);
  CameraProfile profile;
  if (auto e = reader.read_profile(profile)) return std::unexpected(std::move(*e));
  return profile;
}

// The result keeps its sign, and callers testing for a singular matrix take the magnitude
// themselves.
double determinant(const Mat3& a) {
  const auto& m = a.m;
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

bool is_usable(const CameraProfile& p) {
  if (p.version != 1 || p.model.empty()) return false;
  for (const double v : p.matrix.m) {
    // NaN needs the finite test, since comparing it with 8.0 gives false.
    if (!std::isfinite(v) || std::fabs(v) >= 8.0) return false;
  }
  if (!(std::fabs(determinant(p.matrix)) >= 1e-300)) return false;
  if (p.hue_sat) {
    const HsvTable& t = *p.hue_sat;
    // The three range checks have to precede the product below: unbounded 64-bit counts could wrap
    // around to a number that happens to match. A table of 90 by 30 by 1 divisions needs 2700
    // cells.
    if (t.hue_divisions < 1 || t.hue_divisions > 4096) return false;
    if (t.sat_divisions < 2 || t.sat_divisions > 4096) return false;
    if (t.val_divisions < 1 || t.val_divisions > 4096) return false;
    // Each factor is at most 4096, so the product stays far inside 64 bits.
    if (t.hue_divisions * t.sat_divisions * t.val_divisions != t.entries.size()) return false;
    for (const auto& cell : t.entries) {
      for (const float v : cell) {
        if (!std::isfinite(v)) return false;
      }
      // The first number of a cell may have either sign; only the other two must not be negative.
      if (cell[1] < 0.0f || cell[2] < 0.0f) return false;
    }
  }
  return true;
}

std::span<const BuiltinProfile> builtin_camera_profiles() {
  // Only the profiles whose fitted numbers the program has are built in; the other models take
  // the road of a camera without a profile.
  static const std::array<BuiltinProfile, 1> table = [] {
    const auto text = [](std::string_view name) {
      const auto bytes = rawload::data::find(name);
      // An absent data entry gives an empty document, which find() later reports as unreadable,
      // like any malformed one.
      return bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                   : std::string_view();
    };
    return std::array<BuiltinProfile, 1>{{{"Canon EOS D60", text("camera_preview/data/canon_eos_d60.json")}}};
  }();
  return table;
}

std::string model_key(std::string_view model) {
  std::string out;
  std::size_t i = 0;
  // A blank is only noted here and written before the next word, so white space at the ends
  // vanishes and runs shrink to one: "  Canon   EOS D60 " becomes "canon eos d60".
  bool pending_blank = false;
  while (i < model.size()) {
    // One code point at a time: a white-space one ends a word, others are copied as they are.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(model[i]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    // Keeps a sequence cut off at the end of the text from reaching past it.
    len = std::min(len, model.size() - i);
    const std::string_view unit = model.substr(i, len);
    // Bytes that are not valid UTF-8 count as part of a word, so a malformed name keeps them in
    // its key.
    const bool blank = base::utf8::valid(unit) && base::text::trim(unit).empty();
    if (blank) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      // Lowers ASCII letters only and without the locale, so a key does not depend on the system's
      // settings.
      for (const char c : unit) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    i += len;
  }
  return out;
}

ProfileCache& ProfileCache::process() {
  // The language makes the first construction of a local static thread-safe; after that the
  // cache's own mutex protects the entries.
  static ProfileCache cache;
  return cache;
}

std::shared_ptr<const CameraProfile> ProfileCache::find(std::optional<std::string_view> model,
                                                        std::span<const BuiltinProfile> profiles,
                                                        std::span<const ModelAlias> aliases) {
  if (!model) return nullptr;
  const std::string_view trimmed = base::text::trim(*model);
  if (trimmed.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  // The cache is keyed by the trimmed text alone: the two tables matter on the first lookup of a
  // text, and later calls get the stored answer whatever tables they pass. That answer may be
  // null.
  if (const auto hit = entries_.find(trimmed); hit != entries_.end()) return hit->second;

  std::string key = model_key(trimmed);
  for (const ModelAlias& alias : aliases) {
    // Both sides are compared as keys, so "Nikon Z8" turns into "nikon z8", matches its alias and
    // goes on as "nikon z 8". The first match ends the search, so aliases are not chained.
    if (model_key(alias.alias) == key) {
      key = model_key(alias.name);
      break;
    }
  }
  std::shared_ptr<const CameraProfile> value;
  for (const BuiltinProfile& entry : profiles) {
    if (model_key(entry.name) != key) continue;
    const std::string label = base::format("built-in profile {}", trimmed);
    std::optional<std::string> message;
    auto read = read_camera_profile(entry.document);
    if (!read) {
      message = base::format("{}: {}", label, read.error());
    } else if (!is_usable(*read)) {
      message = base::format("{}: not a usable camera profile (version {}, model {})", label, read->version,
                             escaped_text(read->model));
    } else {
      value = std::make_shared<const CameraProfile>(std::move(*read));
    }
    if (message) write_stderr_line(base::format("sandrel: ignoring camera profile {}", *message));
    // The first entry with the right name settles the lookup even when its document was refused; a
    // later entry of the same name is not tried.
    break;
  }
  // A null is stored too, so an unknown model or a refused document costs no second search and no
  // second message.
  entries_.emplace(std::string(trimmed), value);
  return value;
}

std::shared_ptr<const CameraProfile> builtin_camera_profile(std::optional<std::string_view> model) {
  return ProfileCache::process().find(model, builtin_camera_profiles());
}

BuiltinLook look_prior_of(const std::shared_ptr<const CameraProfile>& profile, const Mat3& m) {
  BuiltinLook out;
  if (!profile) return out;
  out.found = true;
  out.tone = profile->tone;
  const double det = determinant(m);
  // Written as a negated >= so that a NaN determinant also ends here. The tone is already set by
  // then, so a singular camera matrix loses only the prior.
  if (!(std::fabs(det) >= 1e-300)) return out;
  const auto& a = m.m;
  // The transposed cofactors, which divided by the determinant give the inverse. For a diagonal of
  // 2, 1, 1 the determinant is 2, the adjugate's diagonal 1, 2, 2 and the inverse's 0.5, 1, 1.
  const Mat3 adjugate{{
      a[4] * a[8] - a[5] * a[7], a[2] * a[7] - a[1] * a[8], a[1] * a[5] - a[2] * a[4],
      a[5] * a[6] - a[3] * a[8], a[0] * a[8] - a[2] * a[6], a[2] * a[3] - a[0] * a[5],
      a[3] * a[7] - a[4] * a[6], a[1] * a[6] - a[0] * a[7], a[0] * a[4] - a[1] * a[3],
  }};
  Mat3 inverse;
  for (std::size_t i = 0; i < 9; ++i) inverse.m[i] = adjugate.m[i] / det;
  // Read from right to left, a working-space colour goes back to camera RGB and then through the
  // profile's matrix. If both matrices were equal, the product would be the identity up to
  // rounding.
  out.prior = LookPrior{Mat3::mul(profile->matrix, inverse), profile->hue_sat};
  return out;
}

// The profile comes from the cache, but the inverse and the product are computed on each call,
// since they depend on the matrix passed in.
BuiltinLook builtin_look_prior(std::string_view model, const Mat3& camera_to_working) {
  return look_prior_of(builtin_camera_profile(model), camera_to_working);
}

}  // namespace rawload::camera_preview
