// Sending one stored report to the maker's support service, when the person pressed send: the
// report goes, as the preview showed it, to <base>/suporte/relatorio; the stored copy is deleted
// once the service has taken it (status 200), and kept after every failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/suporte/suporte.h"

namespace app::suporte_cmd {

// What the service said about a received report.
struct ReportAnswer {
  std::string id;
  std::string status = "novo";
  std::optional<std::string> fixed_in;
  bool duplicate = false;
};

struct Unreachable {};
struct RateLimited {
  std::uint64_t seconds = 600;
};
struct Refused {
  std::string text;
};
using SendFailure = std::variant<Unreachable, RateLimited, Refused>;

inline constexpr std::string_view kReportPath = "/suporte/relatorio";
inline constexpr std::string_view kSendInternal = "Erro interno ao enviar o relatório.";
inline constexpr std::string_view kSendUnreachable =
    "Não consegui falar com o servidor. Confira a internet e tente de novo; o relatório continua "
    "guardado neste computador.";
inline constexpr std::string_view kSendNoService =
    "Esta versão do Dravik não envia relatórios. Use \"Salvar em arquivo\" e mande o arquivo para o "
    "suporte.";

// Loads, posts and, on status 200, deletes the report. Blocks; run it on the blocking pool.
std::expected<ReportAnswer, SendFailure> send_report_blocking(
    const suporte::SupportContext& context, std::string_view id,
    const std::optional<std::string>& email, const std::optional<std::string>& authorization);

// The page's sentence for a failed send.
std::string send_failure_text(const SendFailure& failure);

// {"status","fixed_in","duplicate","has_email"} in that order.
std::string report_sent_json(const ReportAnswer& answer, bool has_email);

// The log line of a sent report; control characters of the service's code are replaced.
std::string report_sent_log_line(std::string_view code, bool has_email);

}  // namespace app::suporte_cmd
