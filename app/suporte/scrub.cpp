// The report scrubber's passes. Positions are byte offsets on character boundaries; every
// comparison that ignores case folds the 26 ASCII letters only, so a position found in a folded
// copy is the same position in the text itself.
#include <algorithm>
#include <array>

#include "app/suporte/suporte.h"
#include "app/text.h"
#include "engine/diag.h"

namespace app::suporte {
namespace {

// Matched with case, both before a colon and at the end of a word, so "scan.cpp:12" and "scan.cpp"
// count as source locations and "scan.CPP" does not.
constexpr std::string_view kSourceSuffix = ".cpp";
// Later passes look for this exact text: scrub_user_folders keeps a folder name that starts with
// '<', and scrub_emails steps over the whole placeholder. A new spelling must keep the leading
// '<'.
constexpr std::string_view kUserPlaceholder = "<usuario>";
constexpr std::string_view kSecretPlaceholder = "<segredo>";

// Written without the dot and in lower case, because photo_cut adds the dot and searches a folded
// copy. An upper-case entry would never match.
constexpr std::array<std::string_view, 22> kPhotoExtensions = {
    "jpg", "jpeg", "png", "tif", "tiff", "heic", "heif", "webp", "arw", "cr2", "cr3",
    "nef", "dng",  "raf", "orf", "rw2",  "raw",  "xmp",  "mp4",  "mov", "mxf", "psd"};

// Compared with case, and each with its closing slash, so "/tmpfile" is not taken for a path under
// "/tmp/".
constexpr std::array<std::string_view, 12> kUnixPrefixes = {
    "/Volumes/", "/mnt/", "/media/", "/home/", "/Users/", "/private/",
    "/tmp/",     "/var/", "/opt/",   "/srv/",  "/root/",  "/data/"};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_letter(c) || ascii_digit(c); }
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Changes bytes in place and never the length. The passes below rely on this when they use an
// offset found in the folded copy to cut the unfolded text.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

char32_t char_at(std::string_view s, std::size_t pos, std::size_t* length = nullptr) {
  return text::code_point_at(s, pos, length);
}

std::size_t char_length(std::string_view s, std::size_t pos) {
  std::size_t length = 0;
  text::code_point_at(s, pos, &length);
  return length;
}

// Neither alphanumeric nor the underscore: what may stand beside a whole name.
bool boundary_char(char32_t c) { return c != U'_' && !text::is_alphanumeric(c); }

// Lets file-and-line references survive, so that a report still says where in the code something
// happened.
bool is_source_location(std::string_view s) {
  const std::string colon = std::string(kSourceSuffix) + ":";
  return s.find(colon) != std::string_view::npos || s.ends_with(kSourceSuffix);
}

// An empty result means the name has no anonymised form. Each caller then decides whether to drop
// the name or keep it as written.
std::optional<std::string> anon(std::string_view name) {
  return engine::diag::anon_name(name);
}

bool path_prefix_at(std::string_view s, std::size_t p) {
  const std::string_view rest = s.substr(p);
  if (rest.size() >= 3 && ascii_letter(rest[0]) && rest[1] == ':' && is_separator(rest[2])) {
    return true;
  }
  if (rest.size() >= 3 && rest[0] == '\\' && rest[1] == '\\' && rest[2] != '\\') return true;
  if (rest.starts_with("file://") || rest.starts_with("~/")) return true;
  return std::any_of(kUnixPrefixes.begin(), kUnixPrefixes.end(),
                     [&](std::string_view prefix) { return rest.starts_with(prefix); });
}

// ASCII only, so a run of these bytes stops before any multi-byte character and its end is a
// character boundary.
bool value_char(char c) {
  return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

bool address_char(char32_t c) {
  return c == U'%' || c == U'+' || c == U'-' || c == U'.' || c == U'_' ||
         text::is_alphanumeric(c);
}

// The colon, slash, backslash and at sign are absent on purpose: a path, a "file.cpp:12" or an
// address has to reach scrub_token as one word. The angle brackets are present, so a placeholder
// such as "<pasta>" is split, and what follows it becomes a word of its own.
bool token_delimiter(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'(': case U')': case U'*': case U',': case U';': case U'<':
    case U'=': case U'>': case U'?': case U'[': case U']': case U'{': case U'}': case U'|':
      return true;
    default:
      return text::is_white_space(c);
  }
}

// The end of the earliest photo extension in a candidate path, or npos.
std::size_t photo_cut(std::string_view candidate) {
  // Returns the smallest end over all extensions, so a line naming several photos is cut after the
  // first: "/mnt/a.jpg e b.png" gives 10. The character after the extension must not be
  // alphanumeric, which is why ".tif" is refused inside "a.tiff" and ".tiff" matches instead.
  const std::string lower = fold(candidate);
  std::size_t cut = std::string::npos;
  for (const std::string_view ext : kPhotoExtensions) {
    std::string needle = ".";
    needle += ext;
    for (std::size_t at = lower.find(needle); at != std::string::npos;
         at = lower.find(needle, at + 1)) {
      const std::size_t end = at + needle.size();
      if (end == candidate.size() || !text::is_alphanumeric(char_at(candidate, end))) {
        cut = std::min(cut, end);
        break;  // later occurrences of this extension end later
      }
    }
  }
  return cut;
}

}  // namespace

// The order matters. Paths go first because they may contain spaces, at which the token pass would
// split them. User names come after tokens, since the brackets of "<usuario>" are delimiters and
// would break a path into pieces. Folders and e-mails follow the names because both recognise that
// placeholder.
std::string scrub(std::string_view text, std::span<const std::string> user_names) {
  std::string out = scrub_paths(text);
  out = scrub_tokens(out);
  out = scrub_user_names(out, user_names);
  out = scrub_user_folders(out);
  out = scrub_emails(out);
  return scrub_secrets(out);
}

std::string scrub_paths(std::string_view s) {
  std::string out;
  std::size_t p = 0;
  while (p < s.size()) {
    // A path may only begin after a character that cannot belong to a name. This keeps the
    // "/home/" in "site.com/home/x" from being read as a root.
    const bool word_start = p == 0 || boundary_char(char_at(s, text::previous_start(s, p)));
    if (word_start && path_prefix_at(s, p)) {
      // A path may contain spaces, so the candidate runs to the end of the line or the next quote,
      // and the cut below decides how much of it is path.
      const std::size_t end = s.find_first_of("\n\r\"'", p);
      const std::string_view candidate = s.substr(p, end == std::string_view::npos ? s.npos : end - p);
      const std::string_view first_word = candidate.substr(0, candidate.find(' '));
      // Only the first word is tested, so a ".cpp" later on the line does not spare a real folder
      // at its start.
      if (!is_source_location(first_word)) {
        std::size_t cut = photo_cut(candidate);
        const bool photo = cut != std::string::npos;
        if (!photo) {
          // With no photo in it, the path ends at the first ": " or "; ", and otherwise takes the
          // whole candidate: "/mnt/x y: erro" becomes "<pasta>: erro". npos is the largest value,
          // so min also works when only one of the two is found.
          cut = std::min(candidate.find(": "), candidate.find("; "));
          if (cut == std::string_view::npos) cut = candidate.size();
        }
        if (cut > 0) {
          out += "<pasta>";
          if (photo) {
            const std::string_view before = candidate.substr(0, cut);
            const std::size_t sep = before.find_last_of("/\\");
            const std::string_view name = sep == std::string_view::npos ? before : before.substr(sep + 1);
            if (auto anonymised = anon(name)) {
              out += '/';
              out += *anonymised;
            }
          }
          // Scanning resumes right after the cut, so a second path on the same line is found too.
          p += cut;
          continue;
        }
      }
    }
    const std::size_t length = char_length(s, p);
    out.append(s.substr(p, length));
    p += length;
  }
  return out;
}

void scrub_token(std::string word, std::string& out) {
  if (word.empty()) return;
  // Closing punctuation is set aside and put back at the end; otherwise "a.jpg." would not end in
  // its extension when the name is examined.
  std::size_t core_end = word.size();
  while (core_end > 0 && (word[core_end - 1] == '.' || word[core_end - 1] == ':' ||
                          word[core_end - 1] == '!')) {
    --core_end;
  }
  const std::string_view core(word.data(), core_end);
  const std::string_view tail(word.data() + core_end, word.size() - core_end);
  // Text that already holds "<pasta>/foto-..." arrives here as "/foto-...", because '>' ends a
  // word. Passing it through keeps it from being anonymised again or given a second "<pasta>".
  if (core.size() >= 6 && core.starts_with("/foto-")) {
    out += word;
    return;
  }
  const bool windows_absolute =
      core.size() >= 3 && ((ascii_letter(core[0]) && core[1] == ':' && is_separator(core[2])) ||
                           (core[0] == '\\' && core[1] == '\\'));
  // Needs a second slash: "/a/b" counts as a folder path, while "/a" alone goes on to the branches
  // below.
  const bool unix_deep = !core.empty() && core[0] == '/' && core.find('/', 1) != std::string_view::npos;
  const bool source = is_source_location(core);
  const std::size_t sep = core.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? core : core.substr(sep + 1);
  const auto whole_or_anon = [&] {
    if (auto anonymised = anon(core)) out += *anonymised;
    else out += core;
  };
  if ((windows_absolute || unix_deep) && !source) {
    out += "<pasta>";
    // The folder is dropped in any case, and the file name is kept only in anonymised form.
    if (auto anonymised = anon(name)) {
      out += '/';
      out += *anonymised;
    }
  } else if (sep == std::string_view::npos || source) {
    whole_or_anon();
  } else if (auto anonymised = anon(name)) {
    // A relative path loses its folders only when its last part has an anonymised form; otherwise
    // the whole word is tried and, failing that, kept.
    out += "<pasta>/" + *anonymised;
  } else {
    whole_or_anon();
  }
  out += tail;
}

std::string scrub_tokens(std::string_view s) {
  std::string out;
  std::string word;
  for (std::size_t p = 0; p < s.size();) {
    std::size_t length = 0;
    const char32_t c = char_at(s, p, &length);
    if (token_delimiter(c)) {
      scrub_token(std::move(word), out);
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
      out.append(s.substr(p, length));
    } else {
      word.append(s.substr(p, length));
    }
    p += length;
  }
  // The last word has no delimiter after it and would be lost without this call.
  scrub_token(std::move(word), out);
  return out;
}

// Names are replaced in the order given, each on the result of the one before. user_names_with
// lists home paths ahead of logins: replacing "maria" first would leave "/home/maria" with nothing
// to match.
std::string scrub_user_names(std::string_view s, std::span<const std::string> user_names) {
  std::string current(s);
  for (const std::string& name : user_names) {
    const bool is_path = name.find_first_of("/\\") != std::string::npos;
    // Short names are skipped, since they would hit ordinary words. The minimum also guarantees a
    // needle that is not empty, so the search below always advances.
    if (is_path ? name.size() < 2 : text::count_code_points(name) < 4) continue;
    const std::string needle = fold(name);
    const std::string folded = fold(current);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = folded.find(needle); at != std::string::npos;
         at = folded.find(needle, from)) {
      const std::size_t end = at + needle.size();
      bool replace = true;
      if (!is_path) {
        const bool before_ok = at == 0 || boundary_char(char_at(current, text::previous_start(current, at)));
        const bool after_ok = end == current.size() || boundary_char(char_at(current, end));
        replace = before_ok && after_ok;
      }
      // A rejected match is copied through and the search goes on after it. With the name "maria",
      // "mariana Maria" becomes "mariana <usuario>".
      out.append(current, from, (replace ? at : end) - from);
      if (replace) out += kUserPlaceholder;
      from = end;
    }
    out.append(current, from, std::string::npos);
    current = std::move(out);
  }
  return current;
}

// Catches folder names that are not among the known user names, for instance in a source location
// that the earlier passes left readable: "/home/ana/x.cpp:12" becomes "/home/<usuario>/x.cpp:12".
std::string scrub_user_folders(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {
      "\\Users\\", "/Users/", "/home/", "\\Documents and Settings\\"};
  std::string current(s);
  for (const std::string_view prefix : kPrefixes) {
    const std::string folded = fold(current);
    const std::string needle = fold(prefix);
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at = folded.find(needle, pos); at != std::string::npos;
         at = folded.find(needle, pos)) {
      const std::size_t seg_start = at + needle.size();
      out.append(current, pos, seg_start - pos);
      std::size_t seg_end = current.find_first_of("/\\\"'\n\r", seg_start);
      const bool terminated = seg_end != std::string::npos;
      if (!terminated) seg_end = current.size();
      const std::size_t seg_len = seg_end - seg_start;
      const auto first_space_from = [&](std::size_t from, std::size_t limit) {
        for (std::size_t q = from; q < limit;) {
          std::size_t length = 0;
          if (text::is_white_space(char_at(current, q, &length))) return q;
          q += length;
        }
        return std::string::npos;
      };
      std::size_t stretch_end = seg_start;
      if (seg_len == 0) {
        stretch_end = seg_start;
      } else if (seg_len <= 40 && terminated) {
        // A closing separator or quote shows where the name ends, so a name with spaces is hidden
        // whole.
        stretch_end = seg_end;
      } else if (seg_len <= 40) {
        // Without a terminator the segment may run on into prose, so only its first word is taken:
        // "/home/ana abriu" becomes "/home/<usuario> abriu".
        const std::size_t space = first_space_from(seg_start, seg_end);
        stretch_end = space == std::string::npos ? seg_end : space;
      } else {
        const std::size_t space = first_space_from(seg_start, current.size());
        stretch_end = space == std::string::npos ? seg_end : space;
      }
      const std::string_view stretch(current.data() + seg_start, stretch_end - seg_start);
      if (!stretch.empty()) {
        // A segment starting with '<' is taken as already replaced and left alone, so a
        // placeholder is not nested or renamed.
        if (stretch == kUserPlaceholder || stretch.front() == '<') out += stretch;
        else out += kUserPlaceholder;
      }
      pos = stretch_end;
    }
    out.append(current, pos, std::string::npos);
    current = std::move(out);
  }
  return current;
}

// At each '@' the local part is looked for backwards in the output, where it has already been
// copied, and the domain forwards in the input.
std::string scrub_emails(std::string_view s) {
  std::string out;
  for (std::size_t p = 0; p < s.size();) {
    std::size_t length = 0;
    const char32_t c = char_at(s, p, &length);
    if (c != U'@') {
      out.append(s.substr(p, length));
      p += length;
      continue;
    }
    // A user name that the earlier pass replaced inside an address is part of it: the address
    // goes whole, not only around its placeholder.
    std::size_t local_start = out.size();
    while (local_start > 0) {
      // Tested before the single character, because the placeholder's brackets are not address
      // characters and would end the walk.
      if (std::string_view(out).substr(0, local_start).ends_with(kUserPlaceholder)) {
        local_start -= kUserPlaceholder.size();
        continue;
      }
      const std::size_t start = text::previous_start(out, local_start);
      if (!address_char(char_at(out, start))) break;
      local_start = start;
    }
    std::size_t domain_end = p + 1;
    while (domain_end < s.size()) {
      if (s.substr(domain_end).starts_with(kUserPlaceholder)) {
        domain_end += kUserPlaceholder.size();
        continue;
      }
      std::size_t l = 0;
      if (!address_char(char_at(s, domain_end, &l))) break;
      domain_end += l;
    }
    const std::string_view domain = s.substr(p + 1, domain_end - p - 1);
    // Needs a local part and a domain that has a dot but does not begin with one, so "x@host"
    // stays as it is.
    if (local_start < out.size() && !domain.empty() && domain.find('.') != std::string_view::npos &&
        domain.front() != '.') {
      out.resize(local_start);
      out += "<e-mail>";
      p = domain_end;
    } else {
      out += '@';
      p += 1;
    }
  }
  return out;
}

std::string scrub_secrets(std::string_view s) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "token", "key", "secret", "password", "senha", "authorization", "apikey", "api_key"};
  const std::string folded = fold(s);
  const auto value_run = [&](std::size_t from) {
    std::size_t end = from;
    while (end < s.size() && value_char(s[end])) ++end;
    return end - from;
  };
  const auto bearer_at = [&](std::size_t at) {
    return std::string_view(folded).substr(at).starts_with("bearer ");
  };
  std::string out;
  std::size_t p = 0;
  while (p < s.size()) {
    // An underscore or hyphen does not block a match, so "my_token=" is caught while the "key" in
    // "monkey=" is not.
    const bool word_start = p == 0 || !ascii_alnum(s[p - 1]);
    if (word_start) {
      if (bearer_at(p) && p + 7 < s.size() && value_char(s[p + 7])) {
        out += "Bearer <segredo>";
        // 7 is the length of "bearer ", whose case was ignored in the match.
        p += 7 + value_run(p + 7);
        continue;
      }
      const auto key = std::find_if(kKeys.begin(), kKeys.end(), [&](std::string_view k) {
        return std::string_view(folded).substr(p).starts_with(k);
      });
      if (key != kKeys.end()) {
        std::size_t q = p + key->size();
        // A key written as a quoted JSON name keeps its closing quote before the separator, and
        // a quoted value its opening quote after it.
        if (q < s.size() && s[q] == '"') ++q;
        while (q < s.size() && s[q] == ' ') ++q;
        if (q < s.size() && (s[q] == '=' || s[q] == ':')) {
          ++q;
          while (q < s.size() && s[q] == ' ') ++q;
          if (q < s.size() && s[q] == '"') ++q;
          const std::size_t value = value_run(q);
          // "token: Bearer xyz" is left for the bearer branch above. Handled here, the value would
          // stop at the space and only the word "Bearer" would be hidden.
          if (value > 0 && !bearer_at(q)) {
            std::size_t end = q + value;
            std::size_t hidden = q;
            // An authorization value is a scheme and, after one space, the credential: a scheme
            // of letters stays readable, the credential goes whole (and any other first word
            // with it).
            if (*key == "authorization" && end < s.size() && s[end] == ' ') {
              const std::size_t credential = end + 1;
              const std::size_t length = value_run(credential);
              // "Authorization: Basic abc=" keeps "Basic" and hides the rest, while
              // "Authorization: a1 xyz" becomes "Authorization: <segredo>", as "a1" is not all
              // letters.
              const bool scheme = std::all_of(s.begin() + q, s.begin() + end, ascii_letter);
              if (length > 0) {
                if (scheme) hidden = credential;
                end = credential + length;
              } else if (scheme && s.substr(credential).starts_with(kSecretPlaceholder)) {
                hidden = credential;  // already hidden
                end = credential + kSecretPlaceholder.size();
              }
            }
            // Copies the key, its quotes and separator, and a readable scheme unchanged, so a JSON
            // line keeps its shape: "token": "abc" only loses abc.
            out.append(s.substr(p, hidden - p));
            out += kSecretPlaceholder;
            p = end;
            continue;
          }
        }
      }
      const std::size_t run = value_run(p);
      if (run >= 32) {
        const std::string_view token = s.substr(p, run);
        // Catches long tokens without a key before them. A slash suggests a path and fewer than
        // two digits suggest words, so those runs stay. The part after a slash starts a word and
        // is tested again on its own.
        if (token.find('/') == std::string_view::npos &&
            std::count_if(token.begin(), token.end(), ascii_digit) >= 2) {
          out += kSecretPlaceholder;
          p += run;
          continue;
        }
      }
    }
    const std::size_t length = char_length(s, p);
    out.append(s.substr(p, length));
    p += length;
  }
  return out;
}

}  // namespace app::suporte
