/*
 * Turns the service settings into an updater, and the updater's results into what the page shows:
 * a Portuguese sentence for an error, picked by searching its text for known words, or a JSON
 * object for an offer.
 */
#include "app/update.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app::update {

namespace {

struct Row {
  std::array<std::string_view, 5> words;
  std::string_view sentence;
};

// The first row with a matching word wins, so order matters: an error holding both "connect" and
// "signature" gets the connection sentence. Words must be in lower case, as the error text is
// lowered before the search.
constexpr std::array kRows{
    Row{{"could not fetch", "error sending request", "dns", "connect", "timed out"},
        "Não consegui falar com o servidor de atualizações. Confira a internet e tente de novo."},
    Row{{"signature", "minisign"},
        "A atualização não passou na conferência de segurança e não foi instalada. Baixe a versão nova "
        "pelo site."},
    Row{{"symlink"},
        "Para atualizar sozinho, o Dravik precisa abrir direto da pasta Aplicativos (sem atalhos no "
        "caminho). Baixe a versão nova pelo site."},
};

}  // namespace

std::shared_ptr<const platform_net::update::Updater> make_updater(const ServiceSettings& settings,
                                                                  const std::filesystem::path& executable,
                                                                  std::string_view version) {
  if (settings.update_manifest.empty() || settings.update_pubkey.empty()) return nullptr;
  platform_net::update::Config c;
  c.manifest_url = settings.update_manifest;
  c.public_key = settings.update_pubkey;
  c.current_version = std::string(version);
  c.executable = settings.update_target ? *settings.update_target : executable;
  c.user_agent = fmt::format("dravik/{}", version);
  c.options.limit = settings.http_limit;
  c.options.extra_ca_file = settings.extra_ca_file;
  return std::make_shared<const platform_net::update::Updater>(std::move(c));
}

std::string error_text(std::string_view error) {
  std::string lower(error);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const Row& row : kRows) {
    for (std::string_view word : row.words) {
      // Rows with fewer than five words leave empty slots; an empty word is found in every string,
      // so without this test the second row would catch all remaining errors.
      if (!word.empty() && lower.find(word) != std::string::npos) return std::string(row.sentence);
    }
  }
  return fmt::format("Não foi possível atualizar agora. Baixe a versão nova pelo site. ({})", error);
}

std::string update_info_json(const platform_net::update::Offer& offer) {
  // Quotes and escapes one string; ill-formed UTF-8 becomes U+FFFD, where the default handler
  // would throw.
  auto dump = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const auto& r = offer.release;
  // The object is formatted by hand because nlohmann::json sorts its keys, which would put current
  // first.
  return fmt::format(R"({{"version":{},"current":{},"notes":{},"date":{}}})", dump(r.version), dump(offer.current),
                     dump(r.notes.value_or("")), dump(r.date.value_or("")));
}

}  // namespace app::update
