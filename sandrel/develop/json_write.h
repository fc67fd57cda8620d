// The two forms the settings are written in, behind one interface so that each record has one
// writer: compact JSON text (no spaces, members in the order written, floats in shortest
// round-trip form with ".0" kept, strings with the JSON escapes) and a JSON value tree (objects
// sorted by key, floats as floating numbers even when integral). A float that is not finite is
// written as null in both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sandrel_develop::json_write {

class TextWriter {
 public:
  TextWriter() { text_.reserve(128); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next member of the open object.
  void key(std::string_view k);

  void f64(double v);
  void f32(float v);
  void u32(std::uint32_t v);
  void boolean(bool v);
  void string(std::string_view v);
  void null();

  const std::string& text() const { return text_; }

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void quoted(std::string_view s);

  std::string text_;
  // Per open container: whether it already holds an element; after a key no comma is due.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

class TreeWriter {
 public:
  void begin_object() { open(nlohmann::json::object()); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(nlohmann::json::array()); }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view k) { key_.assign(k); }

  void f64(double v);
  void f32(float v) { f64(static_cast<double>(v)); }
  void u32(std::uint32_t v) { place(nlohmann::json(v)); }
  void boolean(bool v) { place(nlohmann::json(v)); }
  void string(std::string_view v) { place(nlohmann::json(std::string(v))); }
  void null() { place(nlohmann::json(nullptr)); }

  // The value written, once every container is closed.
  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json* place(nlohmann::json v);
  void open(nlohmann::json container) { stack_.push_back(place(std::move(container))); }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

}  // namespace sandrel_develop::json_write
