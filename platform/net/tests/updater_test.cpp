#include "platform/net/updater.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/net/tests/https_server.h"
#include "tools/update_sign.h"

namespace platform_net::update {
namespace {

namespace fs = std::filesystem;
using platform_net::testing::HttpsServer;
using platform_net::testing::Request;
using platform_net::testing::Response;
using nlohmann::json;

// A file that cannot be opened reads as "", which equals neither the old program nor the package,
// so the comparison fails visibly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(UpdateVersions, CompareAsNumbersWithMissingPartsZero) {
  struct Case {
    const char* a;
    const char* b;
    // 1 when a is the newer version, -1 when b is, 0 when they are equal, and none when either one
    // is not made of dotted decimal numbers.
    std::optional<int> order;
  };
  // "6.0.10" against "6.0.9" would come out wrong if compared as plain text, and the last pair
  // would overflow a 64-bit integer.
  const Case cases[] = {
      {"6.0.1", "6.0.0", 1}, {"6.0", "6.0.0", 0}, {"6.0.10", "6.0.9", 1}, {"5.9.0", "6.0.0", -1},
      {"006.0.0", "6", 0},   {"7", "6.99.99", 1}, {"6.0.0-beta", "6.0.0", std::nullopt},
      {"v6", "6", std::nullopt}, {"6..0", "6", std::nullopt}, {"", "6", std::nullopt},
      {"99999999999999999999999.0", "99999999999999999999998.9", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(UpdateManifest, ReadsThePlatformEntryOrTheTopLevel) {
  // The top level has a url too, and the platform's entry must win over it. Version, notes and
  // date still come from the top level.
  auto platform = read_manifest(
      R"({"version":"6.0.1","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"c2ln"}},"url":"https://h/other"})",
      "linux-x86_64");
  ASSERT_TRUE(platform) << platform.error().message;
  EXPECT_EQ(platform->version, "6.0.1");
  EXPECT_EQ(platform->notes, "n");
  EXPECT_EQ(platform->date, "2026-01-01T00:00:00Z");
  EXPECT_EQ(platform->url, "https://h/p");
  EXPECT_EQ(platform->signature, "c2ln");
  // Without "platforms" the top level is the entry itself, and a missing signature is not an error
  // at this stage.
  auto top = read_manifest(R"({"version":"6.0.1","url":"https://h/p"})", "linux-x86_64");
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->notes || top->date || top->signature);
  // In order: an address that is not https, no address, a version that is not a number, platforms
  // without this target, JSON that is not an object, and text that is not JSON.
  const char* refused[] = {
      R"({"version":"6.0.1","url":"http://h/p"})",
      R"({"version":"6.0.1"})",
      R"({"version":"seis","url":"https://h/p"})",
      R"({"version":"6.0.1","platforms":{"windows-x86_64":{"url":"https://h/p"}}})",
      R"([1,2])",
      "not json",
  };
  for (const char* text : refused) {
    auto r = read_manifest(text, "linux-x86_64");
    ASSERT_FALSE(r) << text;
    // A manifest error must not read like a network, signature or file system failure, so none of
    // these words may occur in it.
    for (const char* word : {"could not fetch", "signature", "connect", "dns", "timed out", "symlink"}) {
      EXPECT_EQ(r.error().message.find(word), std::string::npos) << r.error().message;
    }
  }
  EXPECT_FALSE(read_manifest(std::string(kMaxManifestBytes + 1, ' '), "linux-x86_64"));
}

TEST(UpdateSignature, ReadersRefuseWhatIsNotMinisign) {
  const update_sign::KeyPair key = update_sign::generate();
  auto pk = minisign::read_public_key(update_sign::public_key_text(key));
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->id, key.id);
  EXPECT_FALSE(minisign::read_public_key("RWQ="));
  // The secret key's text must not pass where the public key belongs.
  EXPECT_FALSE(minisign::read_public_key(update_sign::secret_key_text(key)));
  const std::string file = "package bytes";
  const std::string text = update_sign::signature_text(key, file, {"ED", "dravik 6.0.1"});
  auto sig = minisign::read_signature(text);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->trusted_comment, "dravik 6.0.1");
  // Ten characters less cut into the last line, which holds the global signature. Text after that
  // line is refused as well.
  EXPECT_FALSE(minisign::read_signature(text.substr(0, text.size() - 10)));
  EXPECT_FALSE(minisign::read_signature(text + "more"));
  EXPECT_FALSE(minisign::read_signature("untrusted comment: x\n"));
  // Both readers name the signature in their errors, even when it is the key that cannot be read.
  // The installation tests look for the same word.
  for (const auto& e : {minisign::read_signature("x").error(), minisign::read_public_key("x").error()}) {
    EXPECT_TRUE(e.find("signature") != std::string::npos) << e;
  }
}

TEST(UpdateSignature, VerifiesDigestGlobalSignatureAndComment) {
  const update_sign::KeyPair key = update_sign::generate();
  const update_sign::KeyPair other = update_sign::generate();
  const std::string file = "package bytes";
  // verify() takes a finished digest and not the bytes, because the updater hashes the package
  // while it is still arriving.
  auto digest = [](std::string_view bytes) {
    minisign::Hasher h;
    h.update(bytes);
    return h.finish();
  };
  const auto pk = *minisign::read_public_key(update_sign::public_key_text(key));
  // Signs file but verifies the digest of bytes, always against key and "dravik 6.0.1". Each call
  // below can therefore be wrong in exactly one respect: signer, algorithm, comment or content.
  auto check = [&](const update_sign::KeyPair& signer, std::string alg, std::string comment, std::string_view bytes) {
    auto sig = minisign::read_signature(update_sign::signature_text(signer, file, {alg, comment}));
    EXPECT_TRUE(sig);
    return minisign::verify(*sig, pk, digest(bytes), "dravik 6.0.1");
  };
  EXPECT_TRUE(check(key, "ED", "dravik 6.0.1", file));
  // "Ed" is minisign's older form, which signs the file itself and not its digest, and is refused
  // even from the right key. The last case differs by one space, so the comment has to match
  // exactly.
  for (auto r : {check(key, "Ed", "dravik 6.0.1", file), check(other, "ED", "dravik 6.0.1", file),
                 check(key, "ED", "dravik 6.0.1", "package bytez"), check(key, "ED", "dravik 5.9.0", file),
                 check(key, "ED", "dravik  6.0.1", file)}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("signature"), std::string::npos);
  }
  // A trusted comment changed after signing breaks the global signature.
  auto sig = *minisign::read_signature(update_sign::signature_text(key, file, {"ED", "dravik 5.9.0"}));
  sig.trusted_comment = "dravik 6.0.1";
  // The signature over the digest still fits and the comment is now the expected one, so only the
  // global signature, which covers the comment, can refuse this.
  auto r = minisign::verify(sig, pk, digest(file), "dravik 6.0.1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("global signature"), std::string::npos);
}

// Gives each test a folder of its own, named by process and test so that parallel runs do not
// collide, with an old executable in it. A test must set server_ before it calls updater(), which
// reads the server's address and certificate file.
class Installs : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("dravik-update-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    exe_ = folder_ / "dravik";
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the test goes on.
    std::ofstream(exe_, std::ios::binary) << "old program";
    ::chmod(exe_.c_str(), 0750);
    // 50,011 bytes in all, enough to arrive in several chunks.
    package_ = std::string(50'000, 'N') + "new program";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // An empty signature is written as an empty member, while none leaves the member out.
  std::string manifest(std::string_view version, std::optional<std::string> signature) const {
    json j{{"version", version}, {"url", "PKG"}};
    if (signature) j["signature"] = *signature;
    return j.dump();
  }

  // Each call builds a new Updater from the current server. A test can thus check with the default
  // limits and install with tighter ones.
  Updater updater(std::uint64_t max_package = kMaxPackageBytes, StreamLimits transfer = {}) const {
    Config c;
    c.max_package_bytes = max_package;
    c.transfer = transfer;
    c.manifest_url = server_->base() + "/latest.json";
    c.public_key = update_sign::public_key_text(key_);
    c.current_version = "6.0.0";
    c.executable = exe_;
    c.user_agent = "dravik/6.0.0";
    c.options.extra_ca_file = server_->ca_file();
    return Updater(c);
  }

  std::string fix(std::string m) const {
    const std::string at = "PKG";
    m.replace(m.find(at), at.size(), server_->base() + "/pkg");
    return m;
  }

  // The server is made first, so the manifest can name its package address.
  void serve_signed(std::string_view version, const std::string& signature, int status = 200, std::size_t chunk = 0,
                    std::optional<std::size_t> stall_after = std::nullopt) {
    // Ends an earlier server first, so a test may call this repeatedly, and the request count
    // starts again at zero.
    server_.reset();
    // status, chunk and stall_after are copied into the handler, but manifest_text_ and package_
    // are read through this at each request. That is why the manifest may be filled in after the
    // server has started.
    server_ = std::make_unique<HttpsServer>([=, this](const Request& r) {
      if (r.target == "/latest.json") return Response{200, {}, manifest_text_};
      // The false is Response::hang; stall_after is the member behind it.
      return Response{status, {}, package_, chunk, false, stall_after};
    });
    manifest_text_ = fix(manifest(version, signature));
  }

  std::string manifest_text_;
  fs::path folder_;
  fs::path exe_;
  std::string package_;
  update_sign::KeyPair key_ = update_sign::generate();
  // Declared last and so destroyed first: its handler reads manifest_text_ and package_, which
  // must still exist while it runs.
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(Installs, AVerifiedPackageReplacesTheExecutable) {
  // Chunks of 9000 bytes mean chunked coding, so no total is announced: five full pieces and one
  // of 5011 bytes.
  serve_signed("6.0.1", update_sign::manifest_signature(key_, package_, "6.0.1"), 200, 9000);
  auto offer = updater().check();
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->current, "6.0.0");
  std::uint64_t done = 0;
  bool finished = false;
  bool total_seen = false;
  auto installed = updater().download_and_install(
      **offer,
      [&](std::uint64_t n, Total total) {
        // The finished callback marks the end of the download, so no chunk may be reported after
        // it.
        EXPECT_FALSE(finished);
        done += n;
        total_seen = total_seen || total.has_value();
      },
      [&] { finished = true; });
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(finished);
  // The callback gets the size of each piece and not a running sum, so the pieces must add up to
  // the package.
  EXPECT_EQ(done, package_.size());
  EXPECT_FALSE(total_seen);
  EXPECT_EQ(slurp(exe_), package_);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // 0750 is neither the 0600 the partial file is created with nor the 0755 used when there is no
  // old file, so it can only come from the old executable.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(folder_ / "dravik.part"));
  // Covers the manifest request and the package request alike.
  for (const Request& r : server_->requests()) {
    EXPECT_EQ(r.header("user-agent"), "dravik/6.0.0");
    EXPECT_FALSE(r.has("authorization"));
  }
}

TEST_F(Installs, OldOrSameVersionsAreNotOffered) {
  // "6" counts as 6.0.0, since missing parts are zero. The empty signature plays no part, because
  // check() does not look at it.
  for (const char* v : {"6.0.0", "5.9.9", "6"}) {
    serve_signed(v, "");
    auto offer = updater().check();
    ASSERT_TRUE(offer);
    EXPECT_FALSE(*offer) << v;
  }
}

TEST_F(Installs, EveryFailedCheckLeavesTheProgramAsItWas) {
  const update_sign::KeyPair other = update_sign::generate();
  std::string flipped = package_;
  // Turns one 'N' into 'O'. The first case signs these bytes while the server sends the unchanged
  // package, so the signature is well formed but belongs to another digest.
  flipped[10] ^= 1;
  // The manifest carries the whole signature text in base64. The cases with another algorithm or a
  // broken text have to be wrapped by hand.
  auto b64 = [](const std::string& text) {
    return update_sign::to_base64(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // In order: other bytes, another key, the older algorithm, the right key with an older version
  // in its comment, and base64 that decodes to something that is no signature.
  const std::string cases[] = {
      update_sign::manifest_signature(key_, flipped, "6.0.1"),
      update_sign::manifest_signature(other, package_, "6.0.1"),
      b64(update_sign::signature_text(key_, package_, {"Ed", "dravik 6.0.1"})),
      update_sign::manifest_signature(key_, package_, "5.9.0"),
      b64("untrusted comment: x\nnonsense\n"),
  };
  for (const std::string& signature : cases) {
    serve_signed("6.0.1", signature);
    auto offer = updater().check();
    ASSERT_TRUE(offer && *offer);
    bool finished = false;
    auto installed = updater().download_and_install(**offer, [](std::uint64_t, Total) {}, [&] { finished = true; });
    ASSERT_FALSE(installed);
    // finished tells that the download is complete, not that the package was accepted, so it is
    // called before the signature is checked.
    EXPECT_TRUE(finished);
    EXPECT_NE(installed.error().message.find("signature"), std::string::npos) << installed.error().message;
    EXPECT_EQ(slurp(exe_), "old program");
    EXPECT_FALSE(fs::exists(folder_ / "dravik.part"));
  }
}

TEST_F(Installs, NoSignatureDownloadsNothingAndAFailedDownloadSaysItsStatus) {
  serve_signed("6.0.1", "");
  auto offer = updater().check();
  ASSERT_TRUE(offer && *offer);
  auto unsigned_install = updater().download_and_install(**offer, [](std::uint64_t, Total) {}, [] {});
  ASSERT_FALSE(unsigned_install);
  EXPECT_NE(unsigned_install.error().message.find("signature"), std::string::npos);
  // The one request is the manifest's: an unsigned release is refused before the package is asked
  // for.
  EXPECT_EQ(server_->count(), 1u);

  // The 404 applies to the package only; the manifest is still answered with 200, so the offer is
  // made.
  serve_signed("6.0.1", update_sign::manifest_signature(key_, package_, "6.0.1"), 404);
  offer = updater().check();
  ASSERT_TRUE(offer && *offer);
  // A stale partial file of an earlier attempt is replaced, then removed.
  std::ofstream(folder_ / "dravik.part") << "stale";
  auto missing = updater().download_and_install(**offer, [](std::uint64_t, Total) {}, [] {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Download request failed with status: 404");
  EXPECT_EQ(slurp(exe_), "old program");
  EXPECT_FALSE(fs::exists(folder_ / "dravik.part"));
}

TEST_F(Installs, APackageAboveTheCeilingEndsItsDownload) {
  // Announced by its Content-Length, it is refused before its first chunk; sent without a length,
  // once the byte past the ceiling arrives. A package of exactly the ceiling installs.
  const std::uint64_t size = package_.size();
  struct Case {
    std::size_t chunk;
    std::uint64_t ceiling;
    bool installs;
  };
  // The package has 50,011 bytes, so size - 1 puts the ceiling at 50,010, a single byte too low.
  for (const Case& c : {Case{0, size - 1, false}, Case{9000, size - 1, false}, Case{9000, size, true}}) {
    serve_signed("6.0.1", update_sign::manifest_signature(key_, package_, "6.0.1"), 200, c.chunk);
    auto offer = updater().check();
    ASSERT_TRUE(offer && *offer);
    std::uint64_t done = 0;
    bool finished = false;
    // Only the installing Updater gets the ceiling, so check() above succeeds in all three cases.
    auto installed = updater(c.ceiling).download_and_install(
        **offer, [&](std::uint64_t n, Total) { done += n; }, [&] { finished = true; });
    EXPECT_FALSE(fs::exists(folder_ / "dravik.part"));
    if (c.installs) {
      ASSERT_TRUE(installed) << installed.error().message;
      EXPECT_EQ(slurp(exe_), package_);
      continue;
    }
    ASSERT_FALSE(installed) << c.chunk;
    EXPECT_EQ(installed.error().message, fmt::format("the update package is larger than {} bytes", c.ceiling));
    EXPECT_FALSE(finished);
    // The piece that crosses the ceiling is refused before it is reported, so the sum stays at or
    // below the ceiling.
    EXPECT_LE(done, c.ceiling);
    if (c.chunk == 0) {
      EXPECT_EQ(done, 0u);
    }
    EXPECT_EQ(slurp(exe_), "old program");
  }
}

TEST_F(Installs, AStalledOrEndlessDownloadIsGivenUp) {
  // The server sends the head and a few bytes, then nothing: the stall limit or the deadline,
  // whichever is set to come first, ends the transfer as a network failure.
  using namespace std::chrono_literals;
  struct Case {
    StreamLimits limits;
    const char* says;
  };
  // In the first case the stall limit of 1 s runs out long before the ten minutes; in the second
  // the deadline of 300 ms comes long before the 600 s.
  const Case cases[] = {
      {{10min, 1024, 1s}, "could not fetch: the download stalled"},
      {{300ms, 1024, 600s}, "could not fetch: the download did not finish in time"},
  };
  for (const Case& c : cases) {
    // The head announces the whole package, but only 100 bytes of it follow, so the client keeps
    // waiting for the rest.
    serve_signed("6.0.1", update_sign::manifest_signature(key_, package_, "6.0.1"), 200, 0, 100);
    auto offer = updater().check();
    ASSERT_TRUE(offer && *offer);
    std::uint64_t done = 0;
    bool finished = false;
    auto installed = updater(kMaxPackageBytes, c.limits)
                         .download_and_install(**offer, [&](std::uint64_t n, Total) { done += n; },
                                               [&] { finished = true; });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, c.says);
    EXPECT_FALSE(finished);
    // At most 100: how many of the bytes sent reach the callback before the transfer ends is left
    // open.
    EXPECT_LE(done, 100u);
    EXPECT_EQ(slurp(exe_), "old program");
    EXPECT_FALSE(fs::exists(folder_ / "dravik.part"));
  }
}

TEST_F(Installs, AManifestTooLargeOrUnreachableIsAnError) {
  // 2 MiB of blanks is over the manifest's limit of 1 MiB. The server did answer, so the error
  // must not read like a network failure.
  server_ = std::make_unique<HttpsServer>([](const Request&) { return Response{200, {}, std::string(2 << 20, ' ')}; });
  auto big = updater().check();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message.find("could not fetch"), std::string::npos);
  // Takes the working configuration and removes only the trust in the test certificate, so the
  // same server can no longer be reached.
  Config c = updater().config();
  c.options.extra_ca_file.clear();
  auto untrusted = Updater(c).check();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("could not fetch"));
}

}  // namespace
}  // namespace platform_net::update
