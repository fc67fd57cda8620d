// Build tool: compresses one page file with brotli for embedding, as the shell's asset table
// expects ("<file>.br"). Usage: platform_shell_brotli_pack <input> <output>. The output is
// written under a temporary name and renamed, so an interrupted build never leaves half a file.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input> <output>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = 16;  // an empty input still needs room for the empty stream
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), data.data(), &size, out.data())) {
    std::fprintf(stderr, "cannot compress %s\n", argv[1]);
    return 1;
  }
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(size));
    if (!o.flush()) {
      std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "cannot rename %s\n", tmp.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
