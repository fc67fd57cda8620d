// The update commands through the dispatcher, against a loopback update service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/main/batch_launcher.h"
#include "app/tests/command_host.h"
#include "app/tests/test_service.h"
#include "app/update.h"
#include "platform/net/tests/https_server.h"
#include "tools/update_sign.h"

namespace {

using app::dispatch::Answer;
using Kind = app::dispatch::Answer::Kind;
using nlohmann::json;
using platform_net::testing::HttpsServer;
using platform_net::testing::Request;
using platform_net::testing::Response;
namespace fs = std::filesystem;

// Every failed check of a package ends in this one sentence, whatever the cause was.
const std::string kSecurity =
    "A atualização não passou na conferência de segurança e não foi instalada. Baixe a versão nova pelo site.";

// Installs over a throwaway program file. The loopback server gives the manifest at one path and
// the package at any other, while the host's hooks record the events and the restart, so no test
// replaces or restarts the real program.
class Updates : public app_test::CommandHost {
 protected:
  void SetUp() override {
    CommandHost::SetUp();
    target_ = root_ / "programa" / "dravik";
    fs::create_directories(target_.parent_path());
    write(target_, "old program");
    ::chmod(target_.c_str(), 0755);
    // 40,005 bytes, enough to need several pieces when it is sent in chunks of 5000.
    package_ = std::string(40'000, 'P') + "6.0.1";
    host_.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard hold(events_lock_);
      events_.push_back({std::string(event), std::move(payload)});
    };
    host_.restart = [this] { restarted_.store(true); };
    // The running version is 6.0.0, against which every offered version is compared.
    host_.updater = app::update::make_updater(settings(), target_, "6.0.0");
  }

  app::ServiceSettings settings() const {
    app::ServiceSettings s;
    s.update_manifest = server_.base() + "/rel/latest.json";
    s.update_pubkey = update_sign::public_key_text(key_);
    s.extra_ca_file = server_.ca_file();
    return s;
  }

  // Sets what the server gives from now on. No signature leaves the key out of the manifest, which
  // is not the same as an empty one. `extra` is copied first, so version and platforms win over
  // it. A chunk other than 0 sends the package in pieces, with no total known to the client.
  // Manifest and package settings change under one lock, so they always belong together.
  void offer(std::string version, std::optional<std::string> signature, json extra = json::object(),
             int package_status = 200, std::size_t chunk = 0) {
    json m = extra;
    m["version"] = version;
    json entry{{"url", server_.base() + "/rel/dravik"}};
    if (signature) entry["signature"] = *signature;
    m["platforms"] = json{{"linux-x86_64", entry}};
    std::lock_guard hold(serve_lock_);
    manifest_ = m.dump();
    package_status_ = package_status;
    chunk_ = chunk;
  }

  // Returns a copy, so a test can go through the events while more may still arrive.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard hold(events_lock_);
    return events_;
  }

  // Counts downloads only, leaving out the requests for the manifest.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const Request& r : server_.requests()) n += r.target == "/rel/dravik";
    return n;
  }

  // Only for installations that are refused or fail, since one that succeeds restarts and never
  // answers.
  Answer install() {
    const auto a = call("update_install");
    EXPECT_TRUE(a.answered);
    return a.answer;
  }

  fs::path target_;
  std::string package_;
  // A new key pair for each test; settings() gives its public half to the updater and the tests
  // sign with the whole pair.
  update_sign::KeyPair key_ = update_sign::generate();
  std::mutex events_lock_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::atomic<bool> restarted_{false};
  std::mutex serve_lock_;
  std::string manifest_ = "{}";
  int package_status_ = 200;
  std::size_t chunk_ = 0;
  // Declared last, and so destroyed first, while the lock and the texts its handler uses still
  // exist.
  HttpsServer server_{[this](const Request& r) {
    std::lock_guard hold(serve_lock_);
    if (r.target == "/rel/latest.json") return Response{200, {}, manifest_};
    return Response{package_status_, {}, package_, chunk_};
  }};
};

Answer update_refusal(std::string text) { return Answer{Kind::Refusal, std::move(text), {}}; }

TEST_F(Updates, NoNewerVersion) {
  offer("6.0.0", "");
  EXPECT_EQ(call("update_check").answer, (Answer{Kind::Value, "null", {}}));
  // Asked twice: a flag left set by the first refusal would make the second one say that an
  // installation is already running.
  EXPECT_EQ(install(), update_refusal(std::string(app::update::kUpToDate)));
  EXPECT_FALSE(state_.updating.load());
  // Not refused as already running.
  EXPECT_EQ(install(), update_refusal(std::string(app::update::kUpToDate)));
  for (const Request& r : server_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("user-agent"), "dravik/6.0.0");
    EXPECT_FALSE(r.has("authorization") || r.has("x-dravik-version"));
  }
}

TEST_F(Updates, TheOfferAsThePageReceivesIt) {
  offer("6.0.1", "");
  EXPECT_EQ(call("update_check").answer.text, R"({"version":"6.0.1","current":"6.0.0","notes":"","date":""})");
  // A two-part version is newer than 6.0.0 and is shown as the manifest writes it. The manifest's
  // pub_date reaches the page as `date`; in the offer above, missing notes and date became empty
  // strings.
  offer("6.1", "", json{{"notes", "Novidades\nmais"}, {"pub_date", "2026-12-01T10:00:00Z"}});
  EXPECT_EQ(call("update_check").answer.text,
            R"({"version":"6.1","current":"6.0.0","notes":"Novidades\nmais","date":"2026-12-01T10:00:00Z"})");
}

TEST_F(Updates, AVerifiedInstallIsStagedAndRestarts) {
  // The first round sends the package with its length, the second in pieces of 5000 bytes without
  // one.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{5000}}) {
    SCOPED_TRACE(chunk);
    write(target_, "old program");
    restarted_.store(false);
    // Cleared by hand, because a successful installation leaves the flag set until the restart.
    state_.updating.store(false);
    {
      std::lock_guard hold(events_lock_);
      events_.clear();
    }
    offer("6.0.1", update_sign::manifest_signature(key_, package_, "6.0.1"), json::object(), 200, chunk);
    // A successful installation never answers; the restart hook says it ended.
    auto ended = std::make_shared<std::promise<std::string>>();
    // The restart hook and the answer below fulfil the same promise, so its text tells which of
    // them came: "restart" is right, and any answer would show up as the wrong text. It is shared
    // because both callbacks may outlive this round.
    host_.restart = [this, ended] {
      restarted_.store(true);
      ended->set_value("restart");
    };
    app::dispatch::dispatch(host_, "update_install", "{}", [ended](Answer a) { ended->set_value(a.text); });
    auto outcome = ended->get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(outcome.get(), "restart");
    EXPECT_TRUE(state_.updating.load());
    EXPECT_EQ(slurp(target_), package_);
    EXPECT_FALSE(fs::exists(target_.string() + ".part"));
    const auto seen = events();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"update_installing", "null"}));
    std::uint64_t last = 0;
    // Everything before the last event is progress. `done` has to grow with each event, starting
    // above 0, and finish at the package's size; `total` is null when the length was not
    // announced.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      ASSERT_EQ(seen[i].first, "update_progress");
      const json p = json::parse(seen[i].second);
      EXPECT_GT(p["done"].get<std::uint64_t>(), last);
      last = p["done"].get<std::uint64_t>();
      EXPECT_EQ(p["total"], chunk == 0 ? json(package_.size()) : json(nullptr));
    }
    EXPECT_EQ(last, package_.size());
  }
}

TEST_F(Updates, ARestartThatFailsIsAnsweredAndLogged) {
  offer("6.0.1", update_sign::manifest_signature(key_, package_, "6.0.1"));
  // The completion of the pool work fails after the install: the page still gets its answer.
  host_.restart = [] { throw std::runtime_error("não reiniciou"); };
  EXPECT_EQ(install(), update_refusal(std::string(app::dispatch::kInternalFailure)));
  // The new program is already in place when the restart fails, so only the restart is missing.
  EXPECT_EQ(slurp(target_), package_);
}

TEST_F(Updates, RefusedPackagesLeaveTheProgramAsItWas) {
  const update_sign::KeyPair other = update_sign::generate();
  std::string flipped = package_;
  // Changes one bit, turning a P into a p, so the package keeps its length and only its content
  // differs from what was signed.
  flipped[3] ^= 0x20;
  // Made with the right key over the right package, but marked "Ed", minisign's tag for a
  // signature over the file itself and not over its hash.
  const std::string unhashed = update_sign::signature_text(key_, package_, {"Ed", "dravik 6.0.1"});
  const std::string cases[] = {
      update_sign::manifest_signature(key_, flipped, "6.0.1"),
      update_sign::manifest_signature(other, package_, "6.0.1"),
      update_sign::to_base64(std::span(reinterpret_cast<const std::uint8_t*>(unhashed.data()), unhashed.size())),
      // An older signed package offered under a newer manifest version.
      update_sign::manifest_signature(key_, package_, "5.9.0"),
  };
  for (const std::string& signature : cases) {
    {
      std::lock_guard hold(events_lock_);
      events_.clear();
    }
    offer("6.0.1", signature);
    EXPECT_EQ(install(), update_refusal(kSecurity));
    EXPECT_FALSE(state_.updating.load());
    EXPECT_EQ(slurp(target_), "old program");
    EXPECT_FALSE(fs::exists(target_.string() + ".part"));
    ASSERT_FALSE(events().empty());
    // update_installing is sent before the package has been accepted, so the page may see it and
    // still get a refusal.
    EXPECT_EQ(events().back().first, "update_installing");
  }
  EXPECT_FALSE(restarted_.load());
}

TEST_F(Updates, UnsignedMissingAndOversizedReleases) {
  offer("6.0.1", std::nullopt);
  EXPECT_EQ(install(), update_refusal(kSecurity));
  // A release without a signature is refused from the manifest alone: nothing is downloaded and no
  // event is sent.
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_TRUE(events().empty());

  offer("6.0.1", update_sign::manifest_signature(key_, package_, "6.0.1"), json::object(), 404);
  EXPECT_EQ(install(), update_refusal("Não foi possível atualizar agora. Baixe a versão nova pelo site. (Download request "
                               "failed with status: 404)"));
  EXPECT_FALSE(state_.updating.load());

  {
    std::lock_guard hold(serve_lock_);
    // 2 << 20 is 2,097,152 characters, all spaces. The sentence ends with the error's own text, so
    // only its beginning is compared.
    manifest_ = std::string(2 << 20, ' ');
  }
  const Answer big = call("update_check").answer;
  EXPECT_EQ(big.kind, Kind::Refusal);
  EXPECT_TRUE(big.text.starts_with("Não foi possível atualizar agora. Baixe a versão nova pelo site. (")) << big.text;
  EXPECT_EQ(slurp(target_), "old program");
}

TEST_F(Updates, BusyFlags) {
  offer("6.0.1", update_sign::manifest_signature(key_, package_, "6.0.1"));
  state_.exporting->store(true);
  EXPECT_EQ(install(), update_refusal(std::string(app::update::kExporting)));
  // The refusal for a running export must not leave the updating flag set, or later installations
  // and batches would be turned away.
  EXPECT_FALSE(state_.updating.load());
  state_.exporting->store(false);
  state_.updating.store(true);
  EXPECT_EQ(install(), update_refusal(std::string(app::update::kRunning)));
  // Here the flag belongs to the installation under way, so a refused second one must not clear
  // it.
  EXPECT_TRUE(state_.updating.load());
  // While an installation runs, no batch starts.
  EXPECT_EQ(app::main::refuse_if_busy(state_, root_ / "saida"),
            std::unexpected(std::string(app::main::kUpdating)));
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(Updates, UnconfiguredBuildsAskNothing) {
  // With empty settings make_updater returns an empty updater, and the commands have to check for
  // that before using it.
  host_.updater = app::update::make_updater(app::ServiceSettings{}, target_, "6.0.0");
  EXPECT_FALSE(host_.updater);
  EXPECT_EQ(call("update_check").answer, update_refusal(std::string(app::update::kNoUpdater)));
  EXPECT_EQ(install(), update_refusal(std::string(app::update::kNoUpdater)));
  EXPECT_FALSE(state_.updating.load());
  EXPECT_EQ(server_.count(), 0u);
}

TEST(UpdateErrorText, RowsInOrderOnTheLowerCasedText) {
  const std::string network = "Não consegui falar com o servidor de atualizações. Confira a internet e tente de novo.";
  const std::string links =
      "Para atualizar sozinho, o Dravik precisa abrir direto da pasta Aplicativos (sem atalhos no caminho). Baixe a "
      "versão nova pelo site.";
  // The rows are tried in order and the first match wins: the text with both "could not fetch" and
  // "Signature" gets the network sentence. Matching ignores case, but a text that fits no row is
  // quoted with its own capitals.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"could not fetch: Timeout was reached", network},
      {"Error Sending Request", network},
      {"DNS lookup", network},
      {"failed to CONNECT", network},
      {"operation timed out", network},
      {"bad Signature and could not fetch", network},
      {"the SIGNATURE does not match", kSecurity},
      {"minisign error", kSecurity},
      {"Symlink in path", links},
      {"Something Else", "Não foi possível atualizar agora. Baixe a versão nova pelo site. (Something Else)"},
  };
  for (const auto& [error, sentence] : cases) EXPECT_EQ(app::update::error_text(error), sentence) << error;
}

}  // namespace
