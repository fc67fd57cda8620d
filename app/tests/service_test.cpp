// Report upload and the general request against a loopback HTTPS server.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/preset_cmd.h"
#include "app/suporte/api.h"
#include "app/suporte/cmd.h"
#include "app/suporte/upload.h"
#include "app/tests/command_host.h"
#include "app/tests/test_service.h"
#include "platform/net/tests/https_server.h"

namespace {

using app::dispatch::Answer;
using Kind = app::dispatch::Answer::Kind;
using nlohmann::json;
using platform_net::testing::HttpsServer;
using platform_net::testing::Request;
using platform_net::testing::Response;
namespace up = app::suporte_cmd;

// Points the support commands at a loopback HTTPS server. Every request is answered with the
// current answer_ until a test replaces it, and the server keeps the requests, so a test can check
// both what the page got and what went over the wire.
class Service : public app_test::CommandHost {
 protected:
  void SetUp() override {
    CommandHost::SetUp();
    // Both an e-mail and a token are set here, because the authorization header goes out only when
    // a report is sent with an e-mail.
    configure("/api", "pessoa@exemplo.com", "segredo-do-token");
  }
  // The settings are global to the process and hold this fixture's server address, so they are
  // withdrawn before the server goes away.
  void TearDown() override {
    app_test::set_test_service(std::nullopt);
    CommandHost::TearDown();
  }

  // Starts from fresh settings on each call, so whatever is not passed returns to its default; the
  // limit goes back to 20 seconds. The server's own certificate authority has to be named, or the
  // connection is refused, as the end of TheGeneralRequest shows.
  void configure(const std::string& base_path, std::string email, std::string token,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    app::ServiceSettings s;
    s.service_base = server_.base() + base_path;
    s.contact_email = std::move(email);
    s.service_token = std::move(token);
    s.extra_ca_file = server_.ca_file();
    s.http_limit = limit;
    app_test::set_test_service(s);
  }

  // The server's handler copies answer_ under the same lock, so a request gets either the old
  // response or the new one, never a mixture.
  void answer_with(Response r) {
    std::lock_guard hold(answer_lock_);
    answer_ = std::move(r);
  }

  // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  std::string new_report() {
    const auto a = call("suporte_novo");
    EXPECT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
    return json::parse(a.answer.text)["id"].get<std::string>();
  }

  Answer send(const std::string& id, bool include_email) {
    return call("suporte_enviar", json{{"id", id}, {"includeEmail", include_email}}.dump()).answer;
  }

  // Looks in the data folder itself, not at the command's answer, to tell whether the report was
  // kept.
  bool stored(const std::string& id) { return app::suporte::load_pending(data_, id).has_value(); }

  // The lock and the answer are declared before the server because members are destroyed in
  // reverse order: the server, whose handler uses both, goes first.
  std::mutex answer_lock_;
  Response answer_;
  HttpsServer server_{[this](const Request&) {
    std::lock_guard hold(answer_lock_);
    return answer_;
  }};
};

Answer send_refusal(std::string text) { return Answer{Kind::Refusal, std::move(text), {}}; }

TEST_F(Service, ASentReportIsDeletedAndTheAnswerReachesThePage) {
  const std::string id = new_report();
  // Loaded before sending, because a successful send deletes the report and the body is compared
  // with it further down.
  const auto pending = app::suporte::load_pending(data_, id);
  ASSERT_TRUE(pending);
  // The id carries a line feed on purpose: it must not split the log line in two. The page's
  // answer leaves the id out altogether.
  answer_with({200, {}, R"({"id":"R1\n2","status":"conhecido","fixed_in":"6.0.1","duplicate":true})"});
  EXPECT_EQ(send(id, true), (Answer{Kind::Value, R"({"status":"conhecido","fixed_in":"6.0.1","duplicate":true,"has_email":true})", {}}));
  EXPECT_FALSE(stored(id));
  ASSERT_EQ(server_.count(), 1u);
  const Request r = server_.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/suporte/relatorio");
  EXPECT_EQ(r.header("user-agent"), "dravik/6.0.0");
  EXPECT_EQ(r.header("x-requested-with"), "lyn");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("authorization"), "Bearer segredo-do-token");
  EXPECT_FALSE(r.has("x-dravik-version"));
  // What the preview showed, the e-mail included.
  EXPECT_EQ(json::parse(r.body), app::suporte::payload_to_send(*pending, "pessoa@exemplo.com"));
  // The line feed of the id is logged as U+FFFD, written here as its three UTF-8 bytes. The
  // literal is broken before the 2 because a hex escape takes in every hex digit that follows it.
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(), "relatório enviado (código R1\xEF\xBF\xBD" "2) com o e-mail da conta"));

  const std::string second = new_report();
  // With status 200 a body that is not JSON still counts as sent. The answer then falls back to
  // "novo", no fixed_in and no duplicate, and the logged code is empty.
  answer_with({200, {}, "não é json"});
  EXPECT_EQ(send(second, false).text, R"({"status":"novo","fixed_in":null,"duplicate":false,"has_email":false})");
  // Without the e-mail neither the token nor the account part leaves the machine, although both
  // settings are still configured.
  const Request plain = server_.requests()[1];
  EXPECT_FALSE(plain.has("authorization"));
  EXPECT_FALSE(json::parse(plain.body).contains("account"));
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(), "relatório enviado (código )"));
  EXPECT_EQ(slurp(data_ / "dravik.log").find("segredo-do-token"), std::string::npos);
}

TEST_F(Service, FailuresKeepTheReportAndSayWhy) {
  const std::string id = new_report();
  const std::string limited = "Já chegaram relatórios demais por agora (o limite é do servidor). Tente de novo em ";
  const std::string refused = "O servidor não aceitou o relatório (o servidor recusou o relatório (";
  const std::string tail = ")). Use \"Salvar em arquivo\" e mande o arquivo para o suporte.";
  // Seconds are rounded up to whole minutes, with one as the least: 0 gives 1, 61 gives 2 and 120
  // stays 2. A wait that is missing, negative or fractional reads as 10 minutes. In a 404 an error
  // that is not a string, or a body that is not JSON, shows as "?". A 503 is worded as an
  // unreachable server, not as a refusal.
  const std::vector<std::pair<Response, std::string>> cases = {
      {{429, {}, R"({"retry_after_s":0})"}, limited + "1 minuto(s)."},
      {{429, {}, R"({"retry_after_s":61})"}, limited + "2 minuto(s)."},
      {{429, {}, R"({"retry_after_s":120})"}, limited + "2 minuto(s)."},
      {{429, {}, "{}"}, limited + "10 minuto(s)."},
      {{429, {}, R"({"retry_after_s":-1})"}, limited + "10 minuto(s)."},
      {{429, {}, R"({"retry_after_s":1.5})"}, limited + "10 minuto(s)."},
      {{404, {}, R"({"error":"x"})"}, refused + "404: x" + tail},
      {{404, {}, R"({"error":5})"}, refused + "404: ?" + tail},
      {{404, {}, "nada"}, refused + "404: ?" + tail},
      {{503, {}, "{}"}, std::string(up::kSendUnreachable)},
  };
  // One report serves for all the rows, which works only because each failure leaves it stored.
  for (const auto& [response, sentence] : cases) {
    answer_with(response);
    EXPECT_EQ(send(id, true), send_refusal(sentence)) << response.body;
    EXPECT_TRUE(stored(id));
  }
}

TEST_F(Service, AServerThatNeverAnswersIsUnreachableAndAGoneReportSendsNothing) {
  // A limit of 300 milliseconds, so that the hanging response ends by timeout soon and not after
  // the default 20 seconds.
  configure("/api", "", "", std::chrono::milliseconds(300));
  const std::string id = new_report();
  Response hang;
  hang.hang = true;
  answer_with(hang);
  EXPECT_EQ(send(id, true), send_refusal(std::string(up::kSendUnreachable)));
  EXPECT_TRUE(stored(id));
  app::suporte::remove_pending(data_, id);
  // Counted after the hanging attempt, so that an unchanged number shows that a report which no
  // longer exists is refused before any request is made.
  const std::size_t before = server_.count();
  EXPECT_EQ(send(id, true), send_refusal("O servidor não aceitou o relatório (Esse relatório não existe mais.). Use "
                                    "\"Salvar em arquivo\" e mande o arquivo para o suporte."));
  EXPECT_EQ(server_.count(), before);
}

TEST_F(Service, TheAddressAndTheAuthorizationOfTheBlockingStep) {
  answer_with({200, {}, "{}"});
  // Slashes at the end of the base are dropped, however many: "/api/" and "/api//" lead to the
  // same target as "/api".
  for (const char* base : {"/api/", "/api//"}) {
    configure(base, "", "");
    ASSERT_EQ(send(new_report(), false).kind, Kind::Value);
    EXPECT_EQ(server_.requests().back().target, "/api/suporte/relatorio") << base;
  }
  // Calls the blocking step directly, without the dispatcher, to hand it an e-mail made of spaces.
  // That counts as no e-mail, so the token given beside it is not sent.
  app::suporte::SupportContext context = app::suporte::context(data_);
  auto sent = up::send_report_blocking(context, new_report(), std::string("   "), std::string("tok"));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(server_.requests().back().has("authorization"));
  // Asked for, but no e-mail is known: none is attached and no authorization goes.
  configure("/api", "", "tok");
  // has_email tells what was attached, not what was asked for.
  EXPECT_EQ(send(new_report(), true).text, R"({"status":"novo","fixed_in":null,"duplicate":false,"has_email":false})");
  EXPECT_FALSE(server_.requests().back().has("authorization"));
}

// The preview includes the e-mail and still stays local: the server's count must be zero after all
// four commands.
TEST_F(Service, CreatingPreviewingAndSavingSendNothing) {
  const std::string id = new_report();
  const std::string args = json{{"id", id}, {"includeEmail", true}}.dump();
  EXPECT_EQ(call("suporte_previa", args).answer.kind, Kind::Value);
  EXPECT_EQ(call("suporte_salvar", args).answer.kind, Kind::Value);
  EXPECT_EQ(call("suporte_pendentes").answer.kind, Kind::Value);
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(Service, TheGeneralRequest) {
  using app::suporte::ApiReply;
  const std::string base = server_.base() + "/api";
  answer_with({200, {}, R"({"ok":true})"});
  ApiReply ok = app::suporte::api_request(base, "/x", std::string("t"), json{{"a", 1}});
  EXPECT_EQ(ok.kind, ApiReply::Kind::Ok);
  EXPECT_EQ(ok.body, json({{"ok", true}}));
  const Request r = server_.requests().back();
  EXPECT_EQ(r.target, "/api/x");
  // This request names itself with a capital letter and adds a version header, while the report
  // upload uses the lower-case name and sends no such header.
  EXPECT_EQ(r.header("user-agent"), "Dravik/6.0.0");
  EXPECT_EQ(r.header("x-dravik-version"), "6.0.0");
  EXPECT_EQ(r.header("x-requested-with"), "lyn");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("authorization"), "Bearer t");
  EXPECT_EQ(r.body, R"({"a":1})");

  // A status of 201 is not taken as Ok: the reply is Refused and carries the status together with
  // the error and message from the body. A 500 below is Unreachable instead.
  answer_with({201, {}, R"({"error":"e","message":"m"})"});
  ApiReply created = app::suporte::api_request(base, "/x", std::nullopt, json::object());
  EXPECT_EQ(created.kind, ApiReply::Kind::Refused);
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.error, "e");
  EXPECT_EQ(created.message, "m");
  answer_with({500, {}, "{}"});
  EXPECT_EQ(app::suporte::api_request(base, "/x", std::nullopt, json::object()).kind, ApiReply::Kind::Unreachable);

  // None of the calls from here on may reach the server's handler. A token with a line feed cannot
  // stand in a header, and a plain http address is not used at all.
  const std::size_t before = server_.count();
  EXPECT_EQ(app::suporte::api_request(base, "/x", std::string("a\nb"), json::object()).kind,
            ApiReply::Kind::Unreachable);
  // substr(5) cuts "https" off the base, so this is the same address under the http scheme.
  EXPECT_EQ(app::suporte::api_request("http" + base.substr(5), "/x", std::nullopt, json::object()).kind,
            ApiReply::Kind::Unreachable);
  EXPECT_EQ(server_.count(), before);
  // The address is right but extra_ca_file is left out, so the server's certificate is not
  // accepted and the connection ends before a request is sent.
  app::ServiceSettings untrusting;
  untrusting.service_base = base;
  app_test::set_test_service(untrusting);
  EXPECT_EQ(app::suporte::api_request(base, "/x", std::nullopt, json::object()).kind, ApiReply::Kind::Unreachable);
  EXPECT_EQ(server_.count(), before);
}

TEST_F(Service, PresetsReachBelvane) {
  const std::string base = server_.base() + "/api";
  answer_with({200, {}, R"({"ok":true,"replaced":true})"});
  // The returned value is the body's `replaced`, so false on the later call is also a success: a
  // result holding an error would not compare equal to it.
  EXPECT_EQ(app::preset_cmd::send_preset_blocking(base, "Praia", "<x/>"), true);
  EXPECT_EQ(server_.requests().back().target, "/api/dravik/presets");
  answer_with({200, {}, R"({"ok":true,"replaced":false})"});
  EXPECT_EQ(app::preset_cmd::send_preset_blocking(base, "Praia", "<x/>"), false);
  // A 404 has a sentence of its own, saying that sending is not offered by this server.
  answer_with({404, {}, "{}"});
  EXPECT_EQ(app::preset_cmd::send_preset_blocking(base, "Praia", "<x/>"),
            std::unexpected(std::string(app::preset_cmd::kSendNotOffered)));
}

}  // namespace
