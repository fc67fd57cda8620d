/*
 * Brings a program up to date from a release manifest. check() fetches and reads the manifest and
 * makes an Offer only when its version is above the current one. download_and_install() takes that
 * offer, streams the package into a ".part" file beside the executable while hashing it, verifies
 * the signature, and only then renames the file over the executable. restart() replaces the
 * running process with the program at a given path, and so belongs after a successful
 * installation. Failures come back as UpdateError values, and up to the rename the old executable
 * is left untouched.
 */
#include "platform/net/updater.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Handed to execve() in restart(), so the new program keeps this process's environment.
extern char** environ;

namespace platform_net::update {

namespace {

using json = nlohmann::json;

std::unexpected<UpdateError> fail(std::string message) { return std::unexpected(UpdateError{std::move(message)}); }

// Reads errno, so it has to directly follow the call that failed. In a return statement the
// message is built before PartFile's destructor makes system calls of its own.
std::unexpected<UpdateError> fail_errno(std::string_view what) {
  return fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A member of another type counts as absent: a number under "notes" is ignored, while one under
// "version" makes read_manifest() refuse the manifest.
std::optional<std::string> text_member(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One part of a version without its leading zeros; none when it is not decimal digits.
std::optional<std::string_view> version_part(std::string_view part) {
  // Refuses "", "6..0" and "6.", each of which has an empty part.
  if (part.empty()) return std::nullopt;
  for (char ch : part) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
  // One digit is always left, so "000" becomes "0" and equals a missing part.
  return part;
}

// The parts are views into v, so the text behind v must outlive the result. "6.0.10" gives "6",
// "0" and "10", and one bad part refuses the whole version.
std::optional<std::vector<std::string_view>> version_parts(std::string_view v) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = v.find('.', at);
    auto part = version_part(v.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

// Closes and removes the partial file unless the installation succeeded.
struct PartFile {
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

// write() may take fewer bytes than asked or be interrupted by a signal, so the loop goes on with
// what is left. A result of 0 counts as failure, or the loop might never end.
bool write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view x = i < pa->size() ? (*pa)[i] : "0";
    const std::string_view y = i < pb->size() ? (*pb)[i] : "0";
    // Without leading zeros the longer number is the larger, as "10" is against "9", and at equal
    // length text order is number order. Nothing is converted, so no part can overflow.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

std::expected<Release, UpdateError> read_manifest(std::string_view text, std::string_view target) {
  if (text.size() > kMaxManifestBytes) return fail("the release manifest is larger than 1 MiB");
  // The false turns exceptions off: bad JSON gives a discarded value, which the next line refuses.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the release manifest is not a JSON object");
  Release r;
  auto version = text_member(j, "version");
  // Comparing with "0" only tests the form, as the result is none for a version that is not dotted
  // digits.
  if (!version || !compare_versions(*version, "0")) return fail("the release manifest has no valid version");
  r.version = *version;
  r.notes = text_member(j, "notes");
  r.date = text_member(j, "pub_date");
  // The top level is the entry unless "platforms" is an object. Then the target must be in it, and
  // there is no falling back to a top-level address.
  const json* entry = &j;
  if (auto platforms = j.find("platforms"); platforms != j.end() && platforms->is_object()) {
    auto it = platforms->find(std::string(target));
    if (it == platforms->end() || !it->is_object()) {
      return fail(fmt::format("the release manifest has no package for {}", target));
    }
    entry = &*it;
  }
  auto url = text_member(*entry, "url");
  if (!url || !https_address_ok(*url)) return fail("the release manifest has no https package address");
  r.url = *url;
  // May be absent: the release can still be offered, and download_and_install() refuses it.
  r.signature = text_member(*entry, "signature");
  return r;
}

std::expected<std::optional<Offer>, UpdateError> Updater::check() const {
  const std::vector<Header> headers{{"user-agent", config_.user_agent}};
  auto reply = get(config_.manifest_url, headers, kMaxManifestBytes, config_.options);
  if (!reply) return fail(reply.error().message);
  if (reply->status != 200) {
    return fail(fmt::format("the release manifest request failed with status: {}", reply->status));
  }
  auto release = read_manifest(reply->body, config_.target);
  if (!release) return std::unexpected(std::move(release).error());
  const auto newer = compare_versions(release->version, config_.current_version);
  // Equal and older versions give an empty offer and not an error. So does a current_version that
  // cannot be read, since the release's version was already checked.
  if (!newer || *newer <= 0) return std::optional<Offer>();
  return std::optional<Offer>(Offer{std::move(*release), config_.current_version});
}

std::expected<void, UpdateError> Updater::download_and_install(
    const Offer& offer, const std::function<void(std::uint64_t, Total)>& chunk,
    const std::function<void()>& finished) const {
  // This and the key are checked before any file is touched or request sent.
  if (!offer.release.signature || offer.release.signature->empty()) {
    return fail("the release has no signature");
  }
  auto key = minisign::read_public_key(config_.public_key);
  if (!key) return fail(key.error());

  const std::filesystem::path& target = config_.executable;
  PartFile part;
  part.path = target;
  // The same folder means the same file system, so the rename below can replace the executable in
  // one step.
  part.path += ".part";
  if (::unlink(part.path.c_str()) != 0 && errno != ENOENT) return fail_errno("cannot remove the old partial update");
  // O_EXCL together with the unlink above ensures a newly created file, never an existing one or a
  // link. 0600 keeps it private until the checks are passed.
  part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (part.fd < 0) return fail_errno("cannot create the update file");

  minisign::Hasher hasher;
  bool write_failed = false;
  bool too_large = false;
  std::uint64_t received = 0;
  const std::vector<Header> headers{{"user-agent", config_.user_agent}};
  auto got = get_stream(
      offer.release.url, headers,
      [&](std::span<const char> bytes, Total total) {
        // Counted before writing, so the piece that crosses the ceiling reaches neither the disk
        // nor the hash. An announced total above the ceiling already stops the first piece.
        received += bytes.size();
        if ((total && *total > config_.max_package_bytes) || received > config_.max_package_bytes) {
          too_large = true;
          return false;
        }
        if (!write_all(part.fd, bytes)) {
          write_failed = true;
          return false;
        }
        // Only bytes written in full are hashed, so the digest belongs to what the file holds.
        hasher.update(bytes);
        chunk(bytes.size(), total);
        return true;
      },
      config_.options, config_.transfer);
  // The callback can only say stop, so its reason is kept in the flags. They are read before got,
  // whose own message would not name it.
  if (too_large) {
    return fail(fmt::format("the update package is larger than {} bytes", config_.max_package_bytes));
  }
  if (write_failed) return fail("cannot write the update file");
  if (!got) return fail(got.error().message);
  if (got->status != 200) return fail(fmt::format("Download request failed with status: {}", got->status));
  finished();

  auto signature_text = minisign::from_base64(*offer.release.signature);
  if (!signature_text) return fail(signature_text.error());
  auto signature = minisign::read_signature(*signature_text);
  if (!signature) return fail(signature.error());
  // The signed comment must name the offered version, so an older package with a valid signature
  // cannot be installed as 6.0.1.
  auto verified = minisign::verify(*signature, *key, hasher.finish(), "dravik " + offer.release.version);
  if (!verified) return fail(verified.error());

  struct stat old {};
  // Keeps the permissions of the program being replaced; 0755 applies when its status cannot be
  // read.
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  if (::fchmod(part.fd, mode) != 0) return fail_errno("cannot set the update file's mode");
  // The data must be on disk before the rename, or a crash could leave the executable's name on an
  // incomplete file.
  if (::fsync(part.fd) != 0) return fail_errno("cannot flush the update file");
  if (::rename(part.path.c_str(), target.c_str()) != 0) return fail_errno("cannot put the update in place");
  // The partial name no longer exists after the rename, so the destructor only has to close the
  // file.
  part.keep = true;
  // Flushing the folder makes the rename itself last through a crash. The update is already in
  // place, so a failure here is not reported.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Returns only on failure, since a successful execve() does not come back. Descriptors from 3 up
// are marked to close on exec and not closed at once, so they stay usable here if the start fails.
UpdateError restart(const std::filesystem::path& executable, std::span<char* const> argv) {
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // execve() needs a null pointer at the end of the list, so the arguments are copied and one is
  // added.
  std::vector<char*> args(argv.begin(), argv.end());
  args.push_back(nullptr);
  ::execve(executable.c_str(), args.data(), environ);
  return UpdateError{fmt::format("cannot start the updated program: {}", std::strerror(errno))};
}

}  // namespace platform_net::update
