/*
 * Posts one stored report and turns the reply into an outcome, then words that outcome for the
 * page and the log. The send loads the record, builds address, headers and body, and sorts the
 * reply by status: 200 removes the stored copy, while the other outcomes return a failure and
 * leave it in place. The remaining functions format what the send returned and touch neither disk
 * nor network.
 */
#include "app/suporte/upload.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/service_settings.h"
#include "app/text.h"
#include "platform/net/https.h"

namespace app::suporte_cmd {

namespace {

using json = nlohmann::json;

// Does not throw: a body that is broken or not an object becomes an empty object, so callers can
// look up fields without checking.
json parsed_object(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

std::string text_or(const json& j, const char* name, std::string fallback) {
  const auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::expected<ReportAnswer, SendFailure> send_report_blocking(
    const suporte::SupportContext& context, std::string_view id,
    const std::optional<std::string>& email, const std::optional<std::string>& authorization) {
  const std::optional<suporte::Pending> pending = suporte::load_pending(context.data_dir, id);
  if (!pending) return std::unexpected(Refused{std::string(suporte::kReportGone)});

  // The path begins with a slash, so those at the end of the base are dropped to avoid doubling
  // it.
  std::string_view base = context.service_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + std::string(kReportPath);

  std::vector<platform_net::Header> headers{
      {"x-requested-with", "lyn"},
      {"user-agent", context.product + "/" + context.version},
      {"content-type", "application/json; charset=utf-8"},
  };
  const bool has_email = email && !text::trim(*email).empty();
  // The token goes along only with an e-mail address; a report without one is sent without the
  // account's authorization.
  if (has_email && authorization && !authorization->empty()) {
    headers.push_back({"authorization", "Bearer " + *authorization});
  }
  const ServiceSettings settings = service_settings();
  platform_net::Options options;
  options.limit = settings.http_limit;
  options.extra_ca_file = settings.extra_ca_file;
  // Invalid UTF-8 is replaced here, where the default would throw.
  const std::string body =
      suporte::payload_to_send(*pending, email).dump(-1, ' ', false, json::error_handler_t::replace);
  auto reply = platform_net::post(url, headers, body, options);
  if (!reply || reply->status >= 500 || reply->status < 100) return std::unexpected(Unreachable{});

  const json answer = parsed_object(reply->body);
  if (reply->status == 200) {
    // The status alone decides that the report was taken; an unreadable body just leaves the
    // defaults in the answer.
    suporte::remove_pending(context.data_dir, id);
    ReportAnswer out;
    out.id = text_or(answer, "id", "");
    out.status = text_or(answer, "status", "novo");
    if (auto it = answer.find("fixed_in"); it != answer.end() && it->is_string()) {
      out.fixed_in = it->get<std::string>();
    }
    if (auto it = answer.find("duplicate"); it != answer.end() && it->is_boolean()) {
      out.duplicate = it->get<bool>();
    }
    return out;
  }
  if (reply->status == 429) {
    RateLimited limited;
    // A negative, fractional or textual value is ignored and the default wait stays.
    if (auto it = answer.find("retry_after_s"); it != answer.end() && it->is_number_unsigned()) {
      limited.seconds = it->get<std::uint64_t>();
    }
    return std::unexpected(limited);
  }
  // Any other status ends here, even 201 or a redirect.
  return std::unexpected(Refused{fmt::format("o servidor recusou o relatório ({}: {})", reply->status,
                                             text_or(answer, "error", "?"))});
}

std::string send_failure_text(const SendFailure& failure) {
  if (std::holds_alternative<Unreachable>(failure)) return std::string(kSendUnreachable);
  if (const auto* limited = std::get_if<RateLimited>(&failure)) {
    // Rounds up with at least one minute: 0 and 60 give 1, 61 gives 2. Using the remainder avoids
    // the overflow that adding 59 first could cause.
    const std::uint64_t minutes = std::max<std::uint64_t>(1, limited->seconds / 60 + (limited->seconds % 60 != 0));
    return fmt::format(
        "Já chegaram relatórios demais por agora (o limite é do servidor). Tente de novo em {} minuto(s).",
        minutes);
  }
  return fmt::format(
      "O servidor não aceitou o relatório ({}). Use \"Salvar em arquivo\" e mande o arquivo para o suporte.",
      std::get<Refused>(failure).text);
}

std::string report_sent_json(const ReportAnswer& answer, bool has_email) {
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  // Formatted by hand because the JSON type would sort the keys; dump still quotes and escapes the
  // strings.
  return fmt::format(R"({{"status":{},"fixed_in":{},"duplicate":{},"has_email":{}}})", dump(answer.status),
                     answer.fixed_in ? dump(*answer.fixed_in) : "null", answer.duplicate, has_email);
}

std::string report_sent_log_line(std::string_view code, bool has_email) {
  std::string clean;
  for (const char ch : code) {
    // Where char is signed, the bytes of accented letters are negative and would pass for control
    // characters.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F) {
      clean += "\xEF\xBF\xBD";
    } else {
      clean += ch;
    }
  }
  return fmt::format("relatório enviado (código {}){}", clean, has_email ? " com o e-mail da conta" : "");
}

}  // namespace app::suporte_cmd
