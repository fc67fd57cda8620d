/*
 * Finds built-in camera data from a photo's make and model texts, under two sets of comparison
 * rules. The spectral lookup reduces both sides to upper-case word keys and tries the alias lists
 * before the camera tables. The quirk and preset lookups keep the model's wording and compare it
 * whole, ignoring ASCII case, once a leading make is cut off. All of them split and trim through
 * space_length. The pointers handed out refer to constant tables, so they stay valid for the whole
 * run and are not to be freed.
 */
#include "sandrel/raw/cameras.h"

#include <algorithm>
#include <span>
#include <vector>

#include "sandrel/raw/camera_tables.h"

namespace sandrel_raw {
namespace {

// Bytes taken by the Unicode white-space character that starts at s[i] (UTF-8), 0 when the
// character there is not white space.
std::size_t space_length(std::string_view s, std::size_t i) {
  // Reads past the end give 0, so a multi-byte character cut short by the end of the text is not
  // taken for white space.
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned c = at(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2) return at(1) == 0x85 || at(1) == 0xa0 ? 2 : 0;
  if (c == 0xe1) return at(1) == 0x9a && at(2) == 0x80 ? 3 : 0;
  if (c == 0xe2) {
    const unsigned c1 = at(1);
    const unsigned c2 = at(2);
    if (c1 == 0x80) {
      // These are U+2000 to U+200A, U+2028, U+2029 and U+202F.
      return (c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf ? 3 : 0;
    }
    return c1 == 0x81 && c2 == 0x9f ? 3 : 0;
  }
  if (c == 0xe3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
  return 0;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t n = space_length(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // Stepping by single bytes is enough: UTF-8 continuation bytes (0x80 to 0xbf) equal none of
      // the first bytes space_length looks for, so no space is found inside another character.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_length(s, i);
    if (n == 0) break;
    i += n;
  }
  std::size_t end = i;
  while (end < s.size() && space_length(s, end) == 0) ++end;
  return s.substr(i, end - i);
}

std::string_view skip_spaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_length(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_spaces(std::string_view s) {
  s = skip_spaces(s);
  std::size_t end = s.size();
  // Walk forward so that multi-byte white space at the end is recognised from its first byte.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_length(s, i);
    if (n == 0) {
      ++i;
      // The end follows the last byte that is not white space, so inner spaces stay: "a b " ends
      // at 3. A blank text is already empty after skip_spaces and stays so.
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(0, end);
}

// Bytes outside a to z pass unchanged whatever the locale, which keeps multi-byte UTF-8 characters
// intact.
char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_ascii_text(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upper_ascii);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upper_ascii(x) == upper_ascii(y);
         });
}

bool starts_ignoring_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_ignoring_ascii_case(s.substr(0, prefix.size()), prefix);
}

// The model, trimmed, without a leading "<make> " (the rest trimmed again).
std::string_view without_make_prefix(std::string_view model, std::string_view make) {
  std::string_view m = trim_spaces(model);
  // The strict size test makes m[make.size()] a valid read, and a model that is just the make is
  // left whole. Only a plain space counts as the separator here.
  if (m.size() > make.size() && starts_ignoring_ascii_case(m, make) && m[make.size()] == ' ') {
    m = trim_spaces(m.substr(make.size() + 1));
  }
  return m;
}

}  // namespace

namespace spectral {

std::string make_key(std::string_view make) { return upper_ascii_text(first_word(make)); }

std::string model_key(std::string_view make_key, std::string_view model) {
  std::vector<std::string> words;
  for (std::string_view w : split_words(model)) words.push_back(upper_ascii_text(w));
  std::size_t first = 0;
  // The make has to go first, since the series word is recognised only at the front of what
  // remains. Each is removed once at most.
  if (first < words.size() && words[first] == make_key) ++first;
  if (first < words.size() && words[first] == "EOS") ++first;
  std::size_t last = words.size();
  // The last word is dropped only if another remains, so a model called just "Digital" keeps a
  // key. With make key "FOO", "Foo EOS 10 Digital" becomes "10".
  if (last - first > 1 && words[last - 1] == "DIGITAL") --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

bool matches(const std::optional<std::string>& photo_key, std::string_view photo_model,
             std::string_view make, std::string_view model) {
  const std::string k = make_key(make);
  // An absent photo key fits every maker; the model alone then decides.
  if (photo_key && *photo_key != k) return false;
  // The photo's model is stripped of the listed make rather than its own, so a make repeated in
  // the model text is removed even when the photo has no make.
  const std::string a = model_key(k, photo_model);
  // A model with nothing left after stripping matches no entry.
  return !a.empty() && a == model_key(k, model);
}

const BuiltinCamera* find_camera(std::optional<std::string_view> make, std::string_view model) {
  std::optional<std::string> key;
  if (make) {
    std::string k = make_key(*make);
    // A blank make is treated like an absent one.
    if (!k.empty()) key = std::move(k);
  }
  // The first alias that matches decides: its canonical model or nothing, never a direct match.
  const auto by_alias =
      [&](std::span<const tables::Alias> list) -> std::optional<const BuiltinCamera*> {
    for (const tables::Alias& alias : list) {
      if (!matches(key, model, alias.make, alias.alias)) continue;
      const std::string alias_key = make_key(alias.make);
      for (const BuiltinCamera& c : tables::kMain) {
        if (make_key(c.make) == alias_key && c.model == alias.canonical) return &c;
      }
      // Null and nullopt differ here: null ends the whole search, while nullopt below lets the
      // next list be tried.
      return nullptr;
    }
    return std::nullopt;
  };
  // The condition tests the optional, not the pointer inside it, so a null found through an alias
  // is returned at once.
  if (const auto found = by_alias(tables::kAliases)) return *found;
  if (const auto found = by_alias(tables::kFujifilmAliases)) return *found;
  for (const BuiltinCamera& c : tables::kMain) {
    if (matches(key, model, c.make, c.model)) return &c;
  }
  for (const BuiltinCamera& c : tables::kSecond) {
    if (matches(key, model, c.make, c.model)) return &c;
  }
  return nullptr;
}

}  // namespace spectral

bool model_quirks(std::optional<std::string_view> make, std::string_view model) {
  // Giving a camera built-in presets therefore also makes this function answer true for it.
  if (model_wb_presets(make, model) != nullptr) return true;
  // A make that is present but blank becomes an empty word that equals no listed maker, unlike in
  // find_camera, where it counts as absent.
  const std::optional<std::string_view> photo_make =
      make ? std::optional<std::string_view>(first_word(*make)) : std::nullopt;
  for (const spectral::tables::QuirkCamera& q : spectral::tables::kQuirkCameras) {
    if (photo_make && !equal_ignoring_ascii_case(*photo_make, q.make)) continue;
    // The whole remaining text must agree, so a longer model name that merely begins with a listed
    // one is not taken.
    if (equal_ignoring_ascii_case(without_make_prefix(model, q.make), q.model)) return true;
  }
  const bool fujifilm_make =
      !photo_make ||
      std::any_of(spectral::tables::kQuirkFujifilmMakes.begin(),
                  spectral::tables::kQuirkFujifilmMakes.end(),
                  [&](std::string_view m) { return equal_ignoring_ascii_case(*photo_make, m); });
  if (!fujifilm_make) return false;
  // This one prefix is cut whichever accepted make the photo carries.
  const std::string_view m = without_make_prefix(model, "FUJIFILM");
  return std::any_of(spectral::tables::kQuirkFujifilmModels.begin(),
                     spectral::tables::kQuirkFujifilmModels.end(),
                     [&](std::string_view q) { return equal_ignoring_ascii_case(m, q); });
}

const ModelWbPresets* model_wb_presets(std::optional<std::string_view> make,
                                       std::string_view model) {
  const ModelWbPresets& entry = spectral::tables::kNikonZ5_2;
  std::string_view m = trim_spaces(model);
  // No space is required after the make, unlike in without_make_prefix: make and model run
  // together leave the same text as the two written apart.
  if (starts_ignoring_ascii_case(m, entry.make)) m = skip_spaces(m.substr(entry.make.size()));
  // The make is checked separately from the model's prefix, so a matching prefix cannot make up
  // for a different make.
  if (make && !equal_ignoring_ascii_case(first_word(*make), entry.make)) return nullptr;
  return equal_ignoring_ascii_case(m, entry.model) ? &entry : nullptr;
}

}  // namespace sandrel_raw
