// The program's self-updater. It reads the release manifest ("latest.json": `version`, `notes`,
// `pub_date`, and `platforms[<target>]` {`url`, `signature`} or top-level `url` and `signature`),
// offers a release only when its version is newer than the running one, downloads the package
// (the program's executable) next to the executable while hashing it, checks its minisign
// signature with the configured key (the trusted comment must be "dravik <version>" of the
// offered version), and only then puts it in place of the executable. The download is bounded in
// size, in time and against stalls. Any failure leaves the installed program as it was and no
// partial file behind. Error texts are English: network failures (a stalled or late download
// among them) begin "could not fetch", every failed check names the signature.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/https.h"
#include "platform/net/minisign.h"

namespace platform_net::update {

inline constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
// The largest package a download accepts, far above the size of the program's executable.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{256} << 20;

struct UpdateError {
  std::string message;
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::optional<std::string> signature;  // base64 of the signature text
};

// The manifest's text read for one target.
std::expected<Release, UpdateError> read_manifest(std::string_view text, std::string_view target);

// Dot-separated decimal numbers, missing parts counting 0: <0, 0 or >0; none when either is not
// such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct Offer {
  Release release;
  std::string current;
};

struct Config {
  std::string manifest_url;
  std::string public_key;  // base64 of a minisign public key
  std::string current_version;
  std::string target = "linux-x86_64";
  std::filesystem::path executable;  // the file an installation replaces
  std::string user_agent;
  Options options;
  // A package announced or received beyond this many bytes ends its download.
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // The package download's deadline and stall limit.
  StreamLimits transfer;
};

class Updater {
 public:
  explicit Updater(Config config) : config_(std::move(config)) {}

  const Config& config() const { return config_; }

  // Fetches the manifest: the offer of a newer release, or none.
  std::expected<std::optional<Offer>, UpdateError> check() const;

  // Downloads, verifies and installs the offered release. `chunk` hears of every received chunk
  // (its length and the announced total), `finished` once after the last one, before the check.
  std::expected<void, UpdateError> download_and_install(
      const Offer& offer, const std::function<void(std::uint64_t, Total)>& chunk,
      const std::function<void()>& finished) const;

 private:
  Config config_;
};

// Replaces this process with the installed program: descriptors above 2 are marked
// close-on-exec and the executable runs with the same arguments and environment. Returns only
// when the exec failed.
UpdateError restart(const std::filesystem::path& executable, std::span<char* const> argv);

}  // namespace platform_net::update
