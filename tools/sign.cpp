// dravik_sign: the release signer.
//   dravik_sign keygen <secret-key-file>          writes a new secret key (mode 0600) and prints
//                                                 the public key for DRAVIK_UPDATE_PUBKEY
//   dravik_sign sign <secret-key-file> <package> <version>
//                                                 prints the manifest's `signature` for the package
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/update_sign.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dravik_sign keygen <secret-key-file>\n"
               "       dravik_sign sign <secret-key-file> <package> <version>\n");
  return 2;
}

// Succeeds with an empty string for an empty file; false means the open or a read failed. Binary
// mode keeps the bytes exactly as stored, which the package needs because main hands them
// unchanged to manifest_signature.
bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "keygen") {
    const update_sign::KeyPair key = update_sign::generate();
    // O_CREAT with O_EXCL fails when the path already exists, so running keygen twice cannot
    // overwrite an earlier secret key. The mode is given at creation, so the file never exists
    // with wider permissions.
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(argv[2]);
      return 1;
    }
    const std::string line = update_sign::secret_key_text(key) + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // close comes first in the condition so that the descriptor is released after a short write
    // too. The public key is printed only once both steps succeeded.
    if (::close(fd) != 0 || !ok) {
      std::perror(argv[2]);
      return 1;
    }
    std::printf("%s\n", update_sign::public_key_text(key).c_str());
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "sign") {
    std::string secret;
    std::string package;
    update_sign::KeyPair key;
    // The order matters: the text is parsed only if the file was read, and key is used further
    // down only after read_secret_key accepted it.
    if (!read_file(argv[2], secret) || !update_sign::read_secret_key(secret, key)) {
      std::fprintf(stderr, "%s: not a secret key file of dravik_sign\n", argv[2]);
      return 1;
    }
    if (!read_file(argv[3], package)) {
      std::perror(argv[3]);
      return 1;
    }
    std::printf("%s\n", update_sign::manifest_signature(key, package, argv[4]).c_str());
    return 0;
  }
  return usage();
}
