/*
 * Turns an import folder into a list of photos and gives each photo of a batch an output folder
 * and file name. Text is decoded to code points, cleaned or folded there, and encoded again, with
 * bytes that are not UTF-8 carried through unchanged. Name planning compares folded forms against
 * what the output folders already hold and against names handed out earlier in the same call.
 * Photo indices tie the steps together: the same index picks the split folder, the planned name
 * and the default number, so the photo list must keep its order between calls. The only state kept
 * between calls is two constant lookup tables.
 */
#include "engine/pipeline/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/core.h>

#include "base/utf8.h"
#include "base/file.h"
#include "engine/jpeg/jpeg.h"
#include "engine/pipeline/pipeline.h"
#include "engine/raw_loader.h"
#include "engine/text_util.h"

namespace engine::pipeline {
namespace fs = std::filesystem;

namespace {

// ---- code points -------------------------------------------------------------------------

// A name the system gives need not be UTF-8 (a card written by an old camera holds Latin-1
// names), and an output name made from it keeps its bytes: each byte outside a UTF-8 sequence
// is carried as one of the low surrogates U+DC80..U+DCFF, which no UTF-8 text can hold, and
// written back as that byte. Such a code point is no letter, space or mark to the rules below.
constexpr char32_t kByteBase = 0xDC00;

bool is_byte(char32_t c) { return c >= kByteBase + 0x80 && c <= kByteBase + 0xFF; }

// Together with encode this round-trips text holding stray bytes: a lone Latin-1 byte 0xE9 becomes
// U+DCE9 here and is written back as 0xE9 there.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const auto c = static_cast<char32_t>(text::next_code_point(s, i));
    // A broken sequence gives U+FFFD for its first byte alone; U+FFFD itself takes three.
    out.push_back(c == 0xFFFD && i - at == 1 ? kByteBase + static_cast<unsigned char>(s[at]) : c);
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (is_byte(c)) {
      out.push_back(static_cast<char>(c - kByteBase));
    } else {
      base::utf8::append(out, c);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Full (not just one-to-one) case mapping of a code point string through ICU's root locale.
enum class Case { Lower, Upper };
// Code points go to UTF-16 for ICU and back. The result may be longer than the input, so callers
// must not assume that positions match.
std::u32string map_case(std::u32string_view in, Case which) {
  std::u16string src;
  src.reserve(in.size() * 2);
  for (char32_t c : in) {
    UChar units[2];
    std::int32_t n = 0;
    UBool error = false;
    // A stray byte carried as a low surrogate is below 0x10000, so it is written as one unit
    // without error; only values above U+10FFFF take the error branch.
    U16_APPEND(units, n, 2, static_cast<UChar32>(c), error);
    if (error) {
      src.push_back(u'\uFFFD');
    } else {
      src.append(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(n));
    }
  }
  // Full case mapping can turn one unit into as many as three, so this size normally makes the
  // second pass below unnecessary.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const auto* s = reinterpret_cast<const UChar*>(src.data());
  auto* d = reinterpret_cast<UChar*>(dst.data());
  const auto cap = static_cast<std::int32_t>(dst.size());
  const auto len = static_cast<std::int32_t>(src.size());
  std::int32_t got = which == Case::Lower ? u_strToLower(d, cap, s, len, "", &status)
                                          : u_strToUpper(d, cap, s, len, "", &status);
  // On overflow ICU returns the length it needs. The status must be reset before the retry,
  // because ICU calls return at once when handed a failed status, and the pointer must be taken
  // again because assign may move the buffer.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<std::size_t>(got) + 1, u'\0');
    status = U_ZERO_ERROR;
    d = reinterpret_cast<UChar*>(dst.data());
    got = which == Case::Lower
              ? u_strToLower(d, static_cast<std::int32_t>(dst.size()), s, len, "", &status)
              : u_strToUpper(d, static_cast<std::int32_t>(dst.size()), s, len, "", &status);
  }
  // If ICU fails, the text is returned with its case unchanged rather than lost.
  if (U_FAILURE(status)) return std::u32string(in);
  std::u32string out;
  out.reserve(static_cast<std::size_t>(got));
  for (std::int32_t i = 0; i < got;) {
    UChar32 c;
    // Reads a surrogate pair as one code point and a lone surrogate as itself, which is what lets
    // the carried bytes survive the mapping.
    U16_NEXT(d, i, got, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string lower_full(std::string_view s) { return encode(map_case(decode(s), Case::Lower)); }

// ---- names and extensions ------------------------------------------------------------------

// The name without the text after its last ".", when that "." is not its first character.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.b.jpg" gives "a.b", while ".jpg" is returned whole, so a stem is empty only when the name
  // is.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The path without the extension of its file name.
std::string stem_path(const fs::path& path) {
  const std::string name = path.filename().string();
  // The parent folder stays in the result, so two files share a stem path only when they lie in
  // the same folder.
  return (path.parent_path() / std::string(stem_of(name))).string();
}

// Only `s` is folded, and only its ASCII letters, so `suffix` must be given in lower case.
bool ends_with_ci(std::u32string_view s, std::u32string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const auto tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char32_t c = tail[i];
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c != suffix[i]) return false;
  }
  return true;
}

// Zero-width characters, direction controls, the word joiner and the byte order mark: they would
// make two names look alike while differing, or show a name in another order than it is stored.
bool is_invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200D) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Control characters and the characters that Windows refuses in file names. Tab, line feed and
// U+0085 are also white space, so a caller that replaces before trimming gets "_" for them even at
// the ends of the text.
bool is_forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return false;
  }
}

void trim_white(std::u32string& s) {
  std::size_t a = 0;
  while (a < s.size() && is_white_space(s[a])) ++a;
  std::size_t b = s.size();
  while (b > a && is_white_space(s[b - 1])) --b;
  s = s.substr(a, b - a);
}

// Expects an upper-cased name without extension. The set is built once, on the first call, and
// holds COM0 to COM9 and LPT0 to LPT9 beside the four fixed names.
bool is_device_name(const std::u32string& upper) {
  static const std::set<std::u32string> names = [] {
    std::set<std::u32string> n = {U"CON", U"PRN", U"AUX", U"NUL"};
    for (char32_t d = U'0'; d <= U'9'; ++d) {
      n.insert(std::u32string(U"COM") + d);
      n.insert(std::u32string(U"LPT") + d);
    }
    return n;
  }();
  return names.contains(upper);
}

std::size_t utf8_length(std::u32string_view s) {
  std::size_t n = 0;
  // The stray-byte test must come before the range tests: a carried byte is written as one byte,
  // but its code point would otherwise be counted as three.
  for (char32_t c : s) n += c < 0x80 || is_byte(c) ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

// ---- folding -------------------------------------------------------------------------------

const std::map<char32_t, char32_t>& fold_table() {
  // The rows hold lower-case letters only, so a character must be lower-cased before it is looked
  // up. They cover precomposed characters; accents and voicing marks stored as separate code
  // points are caught by is_combining_mark.
  static const std::map<char32_t, char32_t> table = [] {
    const std::pair<std::u32string_view, char32_t> rows[] = {
        {U"àáâãäåāăą", U'a'}, {U"çćĉċč", U'c'}, {U"ďđ", U'd'},        {U"èéêëēĕėęě", U'e'},
        {U"ĝğġģ", U'g'},      {U"ĥħ", U'h'},    {U"ìíîïĩīĭįı", U'i'}, {U"ĵ", U'j'},
        {U"ķ", U'k'},         {U"ĺļľŀł", U'l'}, {U"ñńņňŉ", U'n'},     {U"òóôõöøōŏő", U'o'},
        {U"ŕŗř", U'r'},       {U"śŝşš", U's'},  {U"ţťŧ", U't'},       {U"ùúûüũūŭůűų", U'u'},
        {U"ŵ", U'w'},         {U"ýÿŷ", U'y'},   {U"źżž", U'z'},       {U"が", U'か'},
        {U"ぎ", U'き'},       {U"ぐ", U'く'},   {U"げ", U'け'},       {U"ご", U'こ'},
        {U"ざ", U'さ'},       {U"じ", U'し'},   {U"ず", U'す'},       {U"ぜ", U'せ'},
        {U"ぞ", U'そ'},       {U"だ", U'た'},   {U"ぢ", U'ち'},       {U"づ", U'つ'},
        {U"で", U'て'},       {U"ど", U'と'},   {U"ばぱ", U'は'},     {U"びぴ", U'ひ'},
        {U"ぶぷ", U'ふ'},     {U"べぺ", U'へ'}, {U"ぼぽ", U'ほ'},     {U"ゔ", U'う'},
        {U"ガ", U'カ'},       {U"ギ", U'キ'},   {U"グ", U'ク'},       {U"ゲ", U'ケ'},
        {U"ゴ", U'コ'},       {U"ザ", U'サ'},   {U"ジ", U'シ'},       {U"ズ", U'ス'},
        {U"ゼ", U'セ'},       {U"ゾ", U'ソ'},   {U"ダ", U'タ'},       {U"ヂ", U'チ'},
        {U"ヅ", U'ツ'},       {U"デ", U'テ'},   {U"ド", U'ト'},       {U"バパ", U'ハ'},
        {U"ビピ", U'ヒ'},     {U"ブプ", U'フ'}, {U"ベペ", U'ヘ'},     {U"ボポ", U'ホ'},
        {U"ヴ", U'ウ'},
    };
    std::map<char32_t, char32_t> t;
    for (const auto& [chars, to] : rows) {
      for (char32_t c : chars) t.emplace(c, to);
    }
    return t;
  }();
  return table;
}

bool is_combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x3099 && c <= 0x309A);
}

// ---- folders -------------------------------------------------------------------------------

// The entry names of a folder; none when it cannot be listed.
std::optional<std::vector<std::string>> entry_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // A listing that breaks off partway still returns the names gathered so far; only a folder that
  // cannot be opened gives nullopt.
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::vector<fs::path> split_folders(const fs::path& dest, const std::optional<SplitPlan>& split) {
  // The destination itself comes first even when a split is in use, so files lying directly in it
  // are considered as well.
  std::vector<fs::path> folders{dest};
  if (split) {
    for (const auto& name : split->folders) folders.push_back(dest / name);
  }
  return folders;
}

// "1".."9" ASCII digits followed by ".jpg" or ".jpeg": the number.
std::optional<std::uint64_t> numbered_suffix(std::string_view rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Nine digits at most keep the value far below the 64-bit limit, so the loop needs no overflow
  // check. "0007.jpg" gives 7; "0007_1.jpg" gives nothing. The extension is matched in lower case,
  // so callers pass folded names.
  if (digits < 1 || digits > 9) return std::nullopt;
  const auto tail = rest.substr(digits);
  if (tail != ".jpg" && tail != ".jpeg") return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < digits; ++i) n = n * 10 + static_cast<std::uint64_t>(rest[i] - '0');
  return n;
}

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The comparison is made against max - b because a + b itself would wrap around before it could
  // be tested.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// ---- photo list ----------------------------------------------------------------------------

PhotoList list_photos(const fs::path& root, bool raw_on) {
  std::vector<fs::path> listed;
  std::vector<fs::path> aside;
  // Every folder is entered once, known by its device and inode: a path that leads back to a
  // folder already listed (a bind mount of its parent, a path the system reads differently than
  // it is spelt) would otherwise make the walk go round for ever.
  std::set<std::pair<dev_t, ino_t>> entered;
  // Folders still to visit. The order in which they are taken does not matter, since the photos
  // are sorted at the end.
  std::vector<fs::path> stack;
  // The system would read such a root only up to the NUL, which is another folder.
  if (root.native().find('\0') == std::string::npos) stack.push_back(root);
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    // Below the root, a folder that became a link since it was seen is not followed either.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (entered.empty() ? 0 : O_NOFOLLOW);
    const int fd = ::open(folder.c_str(), flags);
    if (fd < 0) continue;
    struct stat facts {};
    // The identity is read from the open descriptor, not from the path, so it belongs to the very
    // folder that will be listed even if the path changes meanwhile.
    if (::fstat(fd, &facts) != 0 || !entered.emplace(facts.st_dev, facts.st_ino).second) {
      ::close(fd);
      continue;
    }
    // From here on the stream owns `fd`, and closedir closes it. Only when this call fails must
    // the descriptor be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      // Skips "." and ".." as well as hidden files and whole hidden folders.
      if (name.empty() || name.front() == '.') continue;
      struct stat own {};
      // The entry's own type is read without following links, so a link to a folder is not taken
      // for a folder. It is resolved further down and dropped there, because its target is not a
      // regular file.
      if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      fs::path path = folder / name;
      if (S_ISDIR(own.st_mode)) {
        stack.push_back(std::move(path));
        continue;
      }
      // Only regular files (or links to one) can be photos: reading a FIFO or a device named
      // like a photo would block or never end.
      struct stat target = own;
      if (S_ISLNK(own.st_mode) && ::fstatat(fd, entry->d_name, &target, 0) != 0) continue;
      if (!S_ISREG(target.st_mode)) continue;
      if (is_jpeg_path(path)) {
        listed.push_back(std::move(path));
      } else if (is_raw_path(path)) {
        (raw_on ? listed : aside).push_back(std::move(path));
      }
    }
    ::closedir(dir);
  }

  PhotoList out;
  // All JPEG stems must be known before any raw file is judged, hence the separate passes. Take
  // JPEG a, raw a and raw b in one folder: with raw reading on, the list holds JPEG a and raw b
  // and pares is 1; with it off, the list holds JPEG a, raw_skipped is 1 and pares stays 0.
  std::unordered_set<std::string> jpeg_stems;
  for (const auto& p : listed) {
    if (is_jpeg_path(p)) jpeg_stems.insert(stem_path(p));
  }
  for (auto& p : listed) {
    const bool jpeg = is_jpeg_path(p);
    if (!jpeg && jpeg_stems.contains(stem_path(p))) {
      ++out.pares;
      continue;
    }
    ++(jpeg ? out.jpeg : out.raw);
    out.photos.push_back(std::move(p));
  }
  for (const auto& p : aside) {
    if (!jpeg_stems.contains(stem_path(p))) ++out.raw_skipped;
  }
  std::stable_sort(out.photos.begin(), out.photos.end(),
                   [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  return out;
}

std::expected<std::vector<fs::path>, std::string> apply_selection(
    const std::vector<fs::path>& photos, const std::optional<std::vector<std::string>>& selection) {
  // No selection and an empty selection are different cases: the first keeps every photo, the
  // second is an error for the user.
  if (!selection) return photos;
  if (selection->empty()) {
    return std::unexpected(std::string(
        "Nenhuma foto foi selecionada. Aprove pelo menos uma foto, ou pule a seleção para tratar "
        "todas."));
  }
  // The page holds a path whose bytes are not UTF-8 as the text it was shown (each broken
  // sequence as U+FFFD), so that text names the photo too: every listed photo shown so.
  std::set<fs::path> listed(photos.begin(), photos.end());
  // A multimap, because different byte names can be shown as the same text. The pointers refer
  // into `photos`, which does not change during the call.
  std::multimap<std::string, const fs::path*> shown;
  for (const auto& p : photos) {
    if (!base::utf8::valid(p.native())) shown.emplace(base::utf8::lossy(p.native()), &p);
  }
  std::set<fs::path> chosen;
  for (const auto& text : *selection) {
    fs::path p(text);
    if (listed.contains(p)) {
      chosen.insert(std::move(p));
      continue;
    }
    const auto [from, to] = shown.equal_range(text);
    // One entry that matches nothing rejects the whole selection, so a batch is not run on part of
    // what the user chose.
    if (from == to) {
      return std::unexpected(std::string(
          "As fotos da pasta mudaram depois da seleção. Volte ao passo 1 e escolha a pasta de "
          "novo."));
    }
    for (auto it = from; it != to; ++it) chosen.insert(*it->second);
  }
  // Walking `photos` instead of the selection gives list order and makes a photo selected twice
  // appear once.
  std::vector<fs::path> out;
  for (const auto& p : photos) {
    if (chosen.contains(p)) out.push_back(p);
  }
  return out;
}

// ---- names ---------------------------------------------------------------------------------

std::optional<std::string> clean_output_name(std::string_view text, unsigned reserve) {
  std::u32string s;
  for (char32_t c : decode(text)) {
    if (is_invisible(c)) continue;
    s.push_back(is_forbidden(c) ? U'_' : c);
  }
  // The trailing dots and spaces must go before the extension is looked for: "foto.jpg. " becomes
  // "foto.jpg" and then "foto". One extension is removed at most, so "a.jpg.jpg" keeps "a.jpg".
  trim_white(s);
  while (!s.empty() && (is_white_space(s.back()) || s.back() == U'.')) s.pop_back();
  if (ends_with_ci(s, U".jpeg")) {
    s.resize(s.size() - 5);
  } else if (ends_with_ci(s, U".jpg")) {
    s.resize(s.size() - 4);
  }
  {
    // Removing the extension can bare new spaces or dots, as in "foto .jpg", so both ends are
    // trimmed again.
    std::size_t a = 0;
    while (a < s.size() && (is_white_space(s[a]) || s[a] == U'.')) ++a;
    std::size_t b = s.size();
    while (b > a && (is_white_space(s[b - 1]) || s[b - 1] == U'.')) --b;
    s = s.substr(a, b - a);
  }
  const bool only_filler = std::all_of(s.begin(), s.end(), [](char32_t c) {
    return c == U' ' || c == U'.' || c == U'_' || is_white_space(c);
  });
  if (s.empty() || only_filler) return std::nullopt;

  {
    // Windows reserves device names even when an extension follows, so the part before the first
    // dot decides: "con.txt" becomes "_con.txt".
    std::u32string head = s.substr(0, s.find(U'.'));
    while (!head.empty() && is_white_space(head.back())) head.pop_back();
    std::u32string upper = map_case(head, Case::Upper);
    // Windows also takes the superscript digits for port numbers, so "COM¹" has to be recognised
    // as COM1.
    for (char32_t& c : upper) {
      if (c == U'¹') c = U'1';
      if (c == U'²') c = U'2';
      if (c == U'³') c = U'3';
    }
    if (is_device_name(upper)) s.insert(s.begin(), U'_');
  }

  // File systems commonly allow 255 bytes per name; a reserve of 32 leaves 223. Whole code points
  // are dropped, so a UTF-8 sequence is never cut in half. The cut may bare a dot or space at the
  // end, which is why the end is trimmed once more, and it may leave nothing at all.
  const std::size_t limit = reserve >= 254 ? 1 : 255 - reserve;
  while (!s.empty() && utf8_length(s) > limit) s.pop_back();
  while (!s.empty() && (s.back() == U'.' || s.back() == U' ')) s.pop_back();
  if (s.empty()) return std::nullopt;
  return encode(s);
}

std::string fold_name(std::string_view text) {
  const auto& table = fold_table();
  std::u32string out;
  out.reserve(text.size());
  for (char32_t ch : decode(text)) {
    // A stray byte has no case or accent, so it bypasses both the mapping and the table.
    if (is_byte(ch)) {
      out.push_back(ch);
      continue;
    }
    const char32_t one[1] = {ch};
    // Each code point is lower-cased alone, so rules that look at neighbours do not apply: a
    // capital sigma gives the same letter at the end of a word as inside it. One code point can
    // give several, as "İ" gives "i" and a combining dot, which is then dropped.
    for (char32_t c : map_case(std::u32string_view(one, 1), Case::Lower)) {
      if (c < 0x80) {
        out.push_back(c);
      } else if (is_combining_mark(c)) {
        // dropped
      } else if (c >= 0xAC00 && c <= 0xD7A3) {
        // Splits a composed Hangul syllable into its jamo, so it compares equal to the same
        // syllable stored decomposed. There are 588 = 21 * 28 syllables per leading consonant. For
        // U+D55C, s is 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 gives vowel 0,
        // U+1161, and 10588 % 28 = 4 gives the final U+11AB.
        const char32_t s = c - 0xAC00;
        out.push_back(0x1100 + s / 588);
        out.push_back(0x1161 + (s % 588) / 28);
        if (s % 28 != 0) out.push_back(0x11A7 + s % 28);
      } else if (auto it = table.find(c); it != table.end()) {
        out.push_back(it->second);
      } else {
        out.push_back(c);
      }
    }
  }
  return encode(out);
}

std::vector<std::string> plan_outputs(const std::vector<fs::path>& photos, const fs::path& dest,
                                      const std::optional<SplitPlan>& split,
                                      const std::optional<std::string>& user_name) {
  const std::size_t n = photos.size();
  const std::optional<std::string> clean =
      user_name ? clean_output_name(*user_name, kNameReserve) : std::nullopt;

  // Per output folder, the folded names that are in use. Each folder is listed once, however many
  // photos go to it, and an unreadable one starts out empty.
  std::map<fs::path, std::unordered_set<std::string>> taken;
  std::vector<fs::path> folder_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    folder_of[i] = output_folder(dest, split, i);
    if (taken.contains(folder_of[i])) continue;
    auto& set = taken[folder_of[i]];
    for (const auto& name : entry_names(folder_of[i]).value_or(std::vector<std::string>{})) {
      std::string folded = fold_name(name);
      // A name with ".part" also blocks the name it would have when finished: "x.jpg.part"
      // reserves "x.jpg". The shortened copy must be taken before `folded` is moved into the set.
      if (folded.size() >= 5 && folded.ends_with(".part")) {
        set.insert(folded.substr(0, folded.size() - 5));
      }
      set.insert(std::move(folded));
    }
  }

  // One numbering runs over all output folders, starting after the highest number found in any of
  // them. With the name "viagem" and an existing "viagem-0007.jpg", the batch starts at 8.
  std::uint64_t start = 1;
  if (clean && n > 1) {
    const std::string prefix = fold_name(*clean) + "-";
    for (const auto& [folder, set] : taken) {
      for (const auto& name : set) {
        if (!name.starts_with(prefix)) continue;
        if (auto number = numbered_suffix(std::string_view(name).substr(prefix.size()))) {
          start = std::max(start, *number + 1);
        }
      }
    }
  }
  // The width comes from the last number of the batch, so its names all have equally many digits
  // and sort in order. With start 9998 and five photos the last is 10002, so the first is written
  // as 09998.
  const std::size_t width = std::max<std::size_t>(4, decimal_digits(saturating_add(start, n) - 1));

  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string base;
    if (clean && n > 1) {
      // The number follows the photo's index in the whole batch, so a split folder can show gaps.
      base = fmt::format("{}-{:0{}}", *clean, start + i, width);
    } else if (clean) {
      base = *clean;
    } else {
      const std::string file = photos[i].filename().string();
      base = clean_output_name(stem_of(file), kNameReserve).value_or("foto");
    }
    auto& set = taken[folder_of[i]];
    // The folded set catches names differing only by case or accents. The disk is asked as well,
    // for files that the listing did not give or that came after it; symlink_status makes a link
    // with a missing target count as taken too.
    auto is_taken = [&](const std::string& candidate) {
      if (set.contains(fold_name(candidate))) return true;
      std::error_code ec;
      const auto st = fs::symlink_status(folder_of[i] / candidate, ec);
      return !ec && fs::exists(st);
    };
    std::string candidate = base + ".jpg";
    for (std::uint64_t k = 1; is_taken(candidate); ++k) {
      candidate = fmt::format("{}_{}.jpg", base, k);
    }
    // Must happen before the next photo is planned, otherwise two photos with the same stem would
    // get the same name.
    set.insert(fold_name(candidate));
    names.push_back(std::move(candidate));
  }
  return names;
}

std::uint64_t folder_next_number(const fs::path& folder) {
  // A folder that does not exist yet or cannot be read starts at 1, like one without any default
  // names.
  const auto names = entry_names(folder);
  if (!names) return 1;
  std::optional<std::uint64_t> largest;
  for (const auto& raw : *names) {
    const std::string name = lower_full(raw);
    if (!name.starts_with("dravik")) continue;
    const std::string_view rest = std::string_view(name).substr(6);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Default names have at least six digits, so "dravik12.jpg" does not count, while
    // "dravik000012.jpg" makes the next number 13.
    if (digits < 6) continue;
    const auto tail = rest.substr(digits);
    if (tail != ".jpg" && tail != ".jpeg") continue;
    std::uint64_t number = 0;
    bool fits = true;
    for (std::size_t i = 0; i < digits && fits; ++i) {
      const auto d = static_cast<std::uint64_t>(rest[i] - '0');
      // Tests whether number * 10 + d would exceed 64 bits before computing it. A name whose
      // number does not fit is ignored.
      if (number > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        fits = false;
      } else {
        number = number * 10 + d;
      }
    }
    if (fits) largest = std::max(largest.value_or(0), number);
  }
  return largest ? saturating_add(*largest, 1) : 1;
}

std::uint64_t next_output_number(const fs::path& dest, const std::optional<SplitPlan>& split) {
  std::uint64_t next = 1;
  for (const auto& folder : split_folders(dest, split)) {
    // The highest of the per-folder results, so a number is free in the destination and in each
    // split folder at once.
    next = std::max(next, folder_next_number(folder));
  }
  return next;
}

void remove_stale_parts(const fs::path& dest, const std::optional<SplitPlan>& split) {
  for (const auto& folder : split_folders(dest, split)) {
    for (const auto& raw : entry_names(folder).value_or(std::vector<std::string>{})) {
      // The lower-cased form is only for matching; the file is removed under `raw`, its exact name
      // on disk.
      const std::string name = lower_full(raw);
      if (!name.starts_with("dravik") || !name.ends_with(".jpg.part")) continue;
      std::error_code ec;
      const fs::path path = folder / raw;
      // Links and folders that carry such a name are left alone, and a file that cannot be removed
      // is passed over silently.
      if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
    }
  }
}

std::string default_output_name(std::uint64_t number) {
  return fmt::format("dravik{:06}.jpg", number);
}

// ---- size probe and output place -----------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> guess_size_3x2(std::uint64_t length) {
  // The length is taken as a pixel count, one byte per pixel, held between 12 and 102 million.
  // 24,000,000 bytes give a width of sqrt(36,000,000) = 6000 and a height of 4000. The height is
  // derived from the rounded width, which keeps the product close to the count.
  const double n = static_cast<double>(std::clamp<std::uint64_t>(length, 12'000'000, 102'000'000));
  const double max32 = 4'294'967'295.0;
  const double w = std::clamp(std::round(std::sqrt(1.5 * n)), 0.0, max32);
  const double h = w > 0 ? std::clamp(std::round(n / w), 0.0, max32) : 0.0;
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_size(
    const fs::path& path, std::uint32_t long_edge, std::atomic<std::uint64_t>& full_reads,
    std::optional<PhotoFile>* whole) {
  // A long edge of 0 counts as large, like one above 3500. Only then is a raw file's own size
  // worth a full read.
  const bool large = long_edge == 0 || long_edge > 3500;
  if (is_raw_path(path)) {
    bool read_whole = false;
    if (large) {
      std::uint64_t seen = full_reads.load();
      // Claims one of the four full reads. Threads may race here: a failed exchange reloads
      // `seen`, so the counter stops at 4 and no slot is given out twice. A slot stays used even
      // if the read then fails.
      while (seen <= 3 && !full_reads.compare_exchange_weak(seen, seen + 1)) {
      }
      read_whole = seen <= 3;
    }
    if (read_whole) {
      auto file = read_photo_file(path);
      if (!file) return std::nullopt;
      const Bytes bytes = *file;
      constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
      std::pair<std::uint32_t, std::uint32_t> size;
      // Dimensions that are missing or do not fit in 32 bits fall back to the estimate from the
      // file's length.
      if (const auto dims = raw_loader::read_raw_geometry(bytes);
          dims && dims->output_width <= kMax32 && dims->output_height <= kMax32) {
        size = {static_cast<std::uint32_t>(dims->output_width),
                static_cast<std::uint32_t>(dims->output_height)};
      } else {
        size = guess_size_3x2(bytes.size());
      }
      if (whole != nullptr) whole->emplace(std::move(*file));
      return size;
    }
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    // Large, but the four full reads are used up: the file's length alone has to do.
    if (large) return guess_size_3x2(length);
    // For a small target the answer is a square of the long edge, whatever the photo's shape. The
    // length was still queried, so an unreachable file gives nullopt here too.
    return std::pair{long_edge, long_edge};
  }

  // A JPEG is probed from its first 256 KiB only, so it uses no full-read slot and leaves `whole`
  // untouched.
  const auto head = base::file::read_head<std::uint8_t>(path, 262'144);
  if (!head) return std::nullopt;
  return jpeg::frame_size(*head);
}

fs::path output_folder(const fs::path& base, const std::optional<SplitPlan>& split,
                       std::size_t index) {
  if (!split || split->folders.empty()) return base;
  // Out-of-range input is tolerated: an index without a choice goes to the first folder, and a
  // choice past the end goes to the last. With two folders, choice 5 gives folder 1.
  const std::size_t choice = index < split->choices.size() ? split->choices[index] : 0;
  return base / split->folders[std::min(choice, split->folders.size() - 1)];
}

fs::path output_path(const fs::path& base, const std::optional<SplitPlan>& split, std::size_t index,
                     std::uint64_t start) {
  // The addition saturates, so a start near the 64-bit limit repeats the highest number instead of
  // wrapping round to low ones.
  return output_folder(base, split, index) / default_output_name(saturating_add(start, index));
}

bool outputs_collide(std::size_t first, std::size_t last, const fs::path& base,
                     const std::optional<SplitPlan>& split, const std::vector<std::string>& names) {
  // Names are compared exactly, without folding, and only within the same folder; the same name in
  // two split folders is no collision.
  std::set<std::pair<fs::path, std::string>> seen;
  for (std::size_t i = first; i < last; ++i) {
    std::string name = i < names.size() ? names[i] : std::string();
    if (!seen.emplace(output_folder(base, split, i), std::move(name)).second) return true;
  }
  return false;
}

}  // namespace engine::pipeline
