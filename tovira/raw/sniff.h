// tovira/raw/sniff.h -- file-kind sniffing: tells what kind of file a byte buffer holds (images,
// audio and video containers, archives, executables, documents, databases) from its leading bytes
// alone, by magic numbers and a few cheap header checks. It never fails and never reads past the
// first 4,096 bytes; a buffer that matches nothing, or is too short to tell, is FileKind::None.
// The still-image sniffer uses it to recognise Photoshop documents from a file's first six bytes.
#pragma once

#include <cstdint>
#include <span>

namespace tovira_raw {

// The codes are stable values that callers compare and store; keep them as they are.
enum class FileKind : std::uint8_t {
  Png = 0,
  Jpeg = 1,
  Gif = 2,
  Webp = 3,
  Bmp = 4,
  Tiff = 5,
  Ico = 6,
  Heif = 7,
  Avif = 8,
  JpegXl = 9,
  Psd = 10,  // Photoshop document
  Qoi = 11,
  OpenExr = 12,
  Mp3 = 13,
  Aac = 14,  // ADTS stream
  Flac = 15,
  Wav = 16,
  Aiff = 17,
  Ogg = 18,  // Ogg with a codec not told apart here
  OggOpus = 19,
  Mpeg4Audio = 20,
  Midi = 21,
  Amr = 22,
  Mp4 = 23,
  QuickTime = 24,
  ThreeGpp = 25,
  WebM = 26,
  Matroska = 27,
  OggTheora = 28,
  Avi = 29,
  Flv = 30,
  MpegProgramStream = 31,
  MpegTransportStream = 32,
  Gltf = 33,  // binary glTF
  Fbx = 34,   // binary FBX
  Ply = 35,
  Zip = 36,
  Tar = 37,
  Cpio = 38,
  SevenZip = 39,
  Rar = 40,
  Gzip = 41,
  Bzip2 = 42,
  Xz = 43,
  Zstd = 44,
  Elf = 45,
  WindowsPe = 46,
  DosMz = 47,
  MachO = 48,
  MachOUniversal = 49,
  JvmClass = 50,
  Wasm = 51,
  Dex = 52,  // Dalvik executable
  Sqlite = 53,
  BinaryPlist = 54,
  Pdf = 55,
  None = 255,
};

// `length` is the length of the whole buffer (or file) the bytes come from and decides the tests
// that depend on size; `bytes` holds its leading bytes, normally min(length, 4096) of them. Only
// bytes that are both present in `bytes` and within `length` are read: a test that needs a byte
// beyond them does not match.
FileKind sniff_file_kind(std::span<const std::uint8_t> bytes, std::uint64_t length);

// The kind an ISO base media file type brand names, or FileKind::None.
FileKind sniff_brand_kind(std::span<const std::uint8_t, 4> brand);

}  // namespace tovira_raw
