/*
 * Writes the same sequence of calls either as JSON text or as a value tree. TextWriter passes each
 * value through before_value, which decides on the comma; TreeWriter passes it through place,
 * which finds its slot. Neither checks the call order: a member's key must precede its value, and
 * each begin needs its end.
 */
#include "sandrel/develop/json_write.h"

#include <charconv>
#include <cmath>

#include "base/float_text.h"

namespace sandrel_develop::json_write {

// For `{"a":1,"b":2}` the comma is written when key("b") calls this; the 2 then finds after_key_
// set and adds none.
void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) text_.push_back(',');
    has_element_.back() = true;
  }
}

void TextWriter::open(char c) {
  // Must run before the push, so that the comma is settled in the enclosing container and not in
  // the new one.
  before_value();
  text_.push_back(c);
  has_element_.push_back(false);
}

void TextWriter::close(char c) {
  text_.push_back(c);
  has_element_.pop_back();
}

void TextWriter::key(std::string_view k) {
  before_value();
  quoted(k);
  text_.push_back(':');
  after_key_ = true;
}

void TextWriter::f64(double v) {
  // Tested first because null() makes its own before_value call; a second one would add a stray
  // comma.
  if (!std::isfinite(v)) return null();
  before_value();
  char buf[base::kFloatTextMax];
  text_.append(buf, base::float_text_to(buf, v));
}

void TextWriter::f32(float v) {
  if (!std::isfinite(v)) return null();
  before_value();
  char buf[base::kFloatTextMax];
  text_.append(buf, base::float_text_to(buf, v));
}

void TextWriter::u32(std::uint32_t v) {
  before_value();
  char buf[16];
  // A 32-bit number has at most 10 digits, so the buffer suffices and the error code is not read.
  text_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void TextWriter::boolean(bool v) {
  before_value();
  text_.append(v ? "true" : "false");
}

void TextWriter::string(std::string_view v) {
  before_value();
  quoted(v);
}

void TextWriter::null() {
  before_value();
  text_.append("null");
}

void TextWriter::quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  text_.push_back('"');
  for (const char ch : s) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative and be escaped as control
    // characters.
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': text_.append("\\\""); break;
      case '\\': text_.append("\\\\"); break;
      case 0x08: text_.append("\\b"); break;
      case 0x09: text_.append("\\t"); break;
      case 0x0A: text_.append("\\n"); break;
      case 0x0C: text_.append("\\f"); break;
      case 0x0D: text_.append("\\r"); break;
      default:
        if (b < 0x20) {
          text_.append("\\u00");
          text_.push_back(kHex[b >> 4]);
          text_.push_back(kHex[b & 15]);
        } else {
          text_.push_back(ch);
        }
    }
  }
  text_.push_back('"');
}

void TreeWriter::f64(double v) {
  if (!std::isfinite(v)) return null();
  place(nlohmann::json(v));
}

// The returned pointer goes onto stack_ for containers. It stays valid because a parent gains no
// elements until its open child is closed.
nlohmann::json* TreeWriter::place(nlohmann::json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  nlohmann::json& top = *stack_.back();
  if (top.is_object()) {
    nlohmann::json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  top.push_back(std::move(v));
  return &top.back();
}

}  // namespace sandrel_develop::json_write
