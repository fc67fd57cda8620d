/*
 * Feeds short hand-built byte strings to sniff_file_kind and compares the kind it reports. Small
 * builders make, join, pad or overwrite a buffer; kind() sniffs it with its own size as the stated
 * length, and expect_all() does so for a table of cases. Expected kinds are mostly written as the
 * numbers of FileKind, so renumbering that enum breaks the tables; 255 stands for no match. Where
 * the stated length differs from the bytes given, the sniffer is called directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tovira/raw/sniff.h"

namespace {

using tovira_raw::FileKind;
using tovira_raw::sniff_file_kind;
using Buf = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

Buf hex(std::initializer_list<int> bytes) {
  Buf out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A plain literal converts to a view that ends at its first zero byte, so text with zeros inside
// needs the sv suffix or has to be joined from hex().
Buf text(std::string_view s) { return Buf(s.begin(), s.end()); }

Buf cat(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Buf padded(Buf b, std::size_t size, std::uint8_t fill = 0) {
  if (b.size() < size) b.resize(size, fill);
  return b;
}

void put(Buf& b, std::size_t offset, const Buf& bytes) {
  if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

int kind(const Buf& b) { return static_cast<int>(sniff_file_kind(b, b.size())); }

struct Case {
  const char* name;
  Buf bytes;
  int want;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind(c.bytes), c.want);
  }
}

// Lays out the size, the box name, the major brand at byte 8, four zero bytes and the compatible
// brands from byte 16, four bytes apiece. The size is written as given and not worked out, so a
// case can state a box shorter than its brands; two brands really take 16 + 2 x 4 = 24 bytes.
Buf ftyp(std::uint32_t box_size, std::string_view major, std::initializer_list<std::string_view>
                                                              compatible) {
  Buf b = hex({int(box_size >> 24), int(box_size >> 16 & 0xFF), int(box_size >> 8 & 0xFF),
               int(box_size & 0xFF)});
  b = cat(b, text("ftyp"));
  b = cat(b, text(major));
  b = cat(b, hex({0, 0, 0, 0}));
  for (std::string_view c : compatible) b = cat(b, text(c));
  return b;
}

// Every magic of the prefix table, alone and followed by more data; a JPEG start also passes
// the MPEG audio test and a PNG start would, as "\x89", match nothing else, so order matters.
TEST(SniffFileKind, PrefixTable) {
  const std::vector<Case> prefixes = {
      {"png", hex({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), 0},
      {"jpeg over mpeg audio", hex({0xFF, 0xD8, 0xFF}), 1},
      {"gif87a", text("GIF87a"), 2},
      {"gif89a", text("GIF89a"), 2},
      {"jxl codestream", hex({0xFF, 0x0A}), 9},
      {"jxl container", hex({0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}), 9},
      {"qoi", text("qoif"), 11},
      {"exr", hex({0x76, 0x2F, 0x31, 0x01}), 12},
      {"flac", text("fLaC"), 15},
      {"midi", hex({'M', 'T', 'h', 'd', 0, 0, 0, 6}), 21},
      {"amr", text("#!AMR"), 22},
      {"flv", hex({'F', 'L', 'V', 1}), 30},
      {"mpeg ps", hex({0, 0, 1, 0xBA}), 31},
      {"glb", text("glTF"), 33},
      {"fbx", text("Kaydara FBX Binary  "), 34},
      {"ply lf", text("ply\n"), 35},
      {"ply cr", text("ply\r"), 35},
      {"zip", hex({'P', 'K', 3, 4}), 36},
      {"zip empty", hex({'P', 'K', 5, 6}), 36},
      {"7z", hex({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}), 39},
      {"rar4", hex({'R', 'a', 'r', '!', 0x1A, 7, 0}), 40},
      {"rar5", hex({'R', 'a', 'r', '!', 0x1A, 7, 1, 0}), 40},
      {"gzip", hex({0x1F, 0x8B, 8}), 41},
      {"xz", hex({0xFD, '7', 'z', 'X', 'Z', 0}), 43},
      {"zstd", hex({0x28, 0xB5, 0x2F, 0xFD}), 44},
      {"cpio newc", text("070701"), 38},
      {"cpio crc", text("070702"), 38},
      {"cpio odc", text("070707"), 38},
      {"cpio bin le", hex({0xC7, 0x71}), 38},
      {"cpio bin be", hex({0x71, 0xC7}), 38},
      {"elf", hex({0x7F, 'E', 'L', 'F'}), 45},
      {"macho 32 be", hex({0xFE, 0xED, 0xFA, 0xCE}), 48},
      {"macho 64 be", hex({0xFE, 0xED, 0xFA, 0xCF}), 48},
      {"macho 32 le", hex({0xCE, 0xFA, 0xED, 0xFE}), 48},
      {"macho 64 le", hex({0xCF, 0xFA, 0xED, 0xFE}), 48},
      {"macho fat 64", hex({0xCA, 0xFE, 0xBA, 0xBF}), 49},
      {"wasm", hex({0, 'a', 's', 'm'}), 51},
      {"dex", text("dex\n"), 52},
      {"sqlite", cat(text("SQLite format 3"), hex({0})), 53},
      {"bplist", text("bplist00"), 54},
      {"pdf", text("%PDF-"), 55},
      {"id3", text("ID3"), 13},
  };
  expect_all(prefixes);
  // 600 bytes reach past the places where other tests look, such as the tar mark at 257 and the
  // sync byte at 376, so the filler has a chance to disturb them. An entry needs at least one
  // byte, as its last one is cut off below.
  for (const Case& c : prefixes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind(padded(c.bytes, 600, 0x55)), c.want);
    // One byte short of the magic: no longer that kind.
    const Buf cut(c.bytes.begin(), c.bytes.end() - 1);
    EXPECT_NE(kind(cut), c.want);
  }
}

TEST(SniffFileKind, ExecutablesAndShortInputs) {
  // 0x84 bytes end exactly behind the four signature bytes at 0x80, the place that the
  // little-endian offset at byte 60 names.
  Buf pe = padded(text("MZ"), 0x84);
  put(pe, 60, hex({0x80, 0, 0, 0}));
  put(pe, 0x80, hex({'P', 'E', 0, 0}));
  Buf pe_signature_cut = pe;
  pe_signature_cut.resize(0x83);
  Buf pe_wrong = pe;
  put(pe_wrong, 0x82, hex({1}));
  // In 32 bits 0xFFFFFFFF + 4 would come to 3, which looks like a place inside the file.
  Buf pe_far = pe;
  put(pe_far, 60, hex({0xFF, 0xFF, 0xFF, 0xFF}));  // the offset plus 4 must not wrap
  // The offset field takes bytes 60 to 63, so a file of 63 bytes cannot hold it and the two
  // letters alone decide. The same fallback, 47, applies when the signature is cut, wrong or out
  // of range.
  expect_all({
      {"empty", {}, 255},
      {"one byte", text("M"), 255},
      {"mz alone", text("MZ"), 47},
      {"pe", pe, 46},
      {"pe signature past the end", pe_signature_cut, 47},
      {"pe signature wrong", pe_wrong, 47},
      {"pe offset huge", pe_far, 47},
      {"mz under 64 bytes", padded(text("MZ"), 63), 47},
      {"three unknown bytes", text("abc"), 255},
      {"png first six bytes", hex({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A}), 255},
  });
}

TEST(SniffFileKind, HeaderFields) {
  // 54 bytes are the 14-byte file header and a 40-byte info header, whose first field, at byte 14,
  // is its own size.
  Buf bmp = padded(text("BM"), 54);
  put(bmp, 14, hex({40, 0, 0, 0}));
  Buf bmp_reserved = bmp;
  put(bmp_reserved, 6, hex({1}));
  Buf bmp_odd_header = bmp;
  put(bmp_odd_header, 14, hex({41}));
  Buf ico = hex({0, 0, 1, 0, 1, 0, 16, 16, 0, 0});
  Buf ico_no_images = hex({0, 0, 1, 0, 0, 0, 16, 16, 0, 0});
  // The big-endian number after CA FE BA BE parts the two formats that share it: 2 is the
  // architecture count of a fat Mach-O, 45 and 0x34 are Java class versions. The literals are
  // split before AIFF and AVI because A is a hex digit and would be drawn into the escape before
  // it. The RIFF literals carry sv, as they would otherwise end at their first zero, five bytes
  // in.
  expect_all({
      {"psd v1 six bytes", cat(text("8BPS"), hex({0, 1})), 10},
      {"psd v2 (psb)", padded(cat(text("8BPS"), hex({0, 2})), 26), 10},
      {"psd five bytes", cat(text("8BPS"), hex({0})), 255},
      {"psd four bytes", text("8BPS"), 255},
      {"psd version 3 falls through", cat(text("8BPS"), hex({0, 3})), 255},
      {"psd version 0x0100", cat(text("8BPS"), hex({1, 0})), 255},
      {"bzip2", text("BZh9"), 42},
      {"bzip2 bad level", text("BZh0"), 255},
      {"bmp", bmp, 4},
      {"bmp short", Buf(bmp.begin(), bmp.begin() + 17), 255},
      {"bmp reserved set", bmp_reserved, 255},
      {"bmp unknown info header", bmp_odd_header, 255},
      {"tiff le", hex({'I', 'I', 0x2A, 0}), 5},
      {"bigtiff le", hex({'I', 'I', 0x2B, 0}), 5},
      {"tiff be", hex({'M', 'M', 0, 0x2A}), 5},
      {"bigtiff be", hex({'M', 'M', 0, 0x2B}), 5},
      {"tiff mixed order", hex({'I', 'I', 0, 0x2A}), 255},
      {"ico", ico, 6},
      {"ico without images", ico_no_images, 255},
      {"ico nine bytes", Buf(ico.begin(), ico.begin() + 9), 255},
      {"ico five bytes", Buf(ico.begin(), ico.begin() + 5), 255},
      {"fat macho", hex({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}), 49},
      {"java class", hex({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x34}), 50},
      {"java class version 45", hex({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 45}), 50},
      {"cafebabe seven bytes", hex({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0}), 255},
      {"aiff", cat(text("FORM"), text("\x01\x02\x03\x04" "AIFF")), 17},
      {"aifc", cat(text("FORM"), text("\x01\x02\x03\x04" "AIFC")), 17},
      {"form other", cat(text("FORM"), text("\x01\x02\x03\x04" "AIFX")), 255},
      {"avi", text("RIFF\x10\x00\x00\x00" "AVI "sv), 29},
      {"wav", text("RIFF\x10\x00\x00\x00" "WAVE"sv), 16},
      {"webp", text("RIFF\x10\x00\x00\x00" "WEBP"sv), 3},
      {"riff eleven bytes", text("RIFF\x10\x00\x00\x00" "WEB"sv), 255},
  });
}

TEST(SniffFileKind, EbmlAndOgg) {
  const Buf ebml = hex({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01});
  // 42 82 names the DocType element. In the size byte 0x84 the top bit marks a one-byte size and
  // the rest gives 4; matroska has 8 letters, hence 0x88.
  const Buf webm = cat(ebml, cat(hex({0x42, 0x82, 0x84}), text("webm")));
  const Buf mkv = cat(ebml, cat(hex({0x42, 0x82, 0x88}), text("matroska")));
  // 57 + 3 + 4 = 64 puts the last letter on the final byte of the search window. With 58 bytes in
  // front it falls outside, and the file counts as Matroska.
  Buf webm_late = padded(hex({0x1A, 0x45, 0xDF, 0xA3}), 57, 0xEC);
  webm_late = cat(webm_late, cat(hex({0x42, 0x82, 0x84}), text("webm")));  // ends at 64
  Buf webm_past_window = padded(hex({0x1A, 0x45, 0xDF, 0xA3}), 58, 0xEC);
  webm_past_window = cat(webm_past_window, cat(hex({0x42, 0x82, 0x84}), text("webm")));

  Buf ogg = padded(text("OggS"), 27);
  ogg[26] = 1;  // one segment-table byte, so the packet starts at 28
  const Buf opus = cat(cat(ogg, hex({19})), text("OpusHead"));
  const Buf theora = cat(cat(ogg, hex({42})), hex({0x80, 't', 'h', 'e', 'o', 'r', 'a'}));
  const Buf vorbis = cat(cat(ogg, hex({30})), hex({0x01, 'v', 'o', 'r', 'b', 'i', 's'}));
  const Buf opus_cut = Buf(opus.begin(), opus.end() - 1);
  // An EBML file without a readable webm DocType falls back to 27, and an Ogg page without a known
  // packet to 18, the number Vorbis has too. The Opus page states a packet of 19 bytes but holds
  // 8, so the name is enough for a match.
  expect_all({
      {"webm", webm, 26},
      {"matroska", mkv, 27},
      {"ebml magic alone", hex({0x1A, 0x45, 0xDF, 0xA3}), 27},
      {"doctype size not 4", cat(ebml, cat(hex({0x42, 0x82, 0x85}), text("webm "))), 27},
      {"doctype cut short", cat(ebml, cat(hex({0x42, 0x82, 0x84}), text("web"))), 27},
      {"webm ending at the window edge", webm_late, 26},
      {"webm past the window", webm_past_window, 27},
      {"ogg opus", opus, 19},
      {"ogg theora", theora, 28},
      {"ogg vorbis", vorbis, 18},
      {"ogg packet cut short", opus_cut, 18},
      {"ogg header only", ogg, 18},
      {"ogg under 27 bytes", Buf(ogg.begin(), ogg.begin() + 26), 255},
  });
}

TEST(SniffFileKind, IsoBaseMediaBrands) {
  // The best brand wins wherever it stands: avif beats mif1, and heic beats isom and mp41. On a
  // tie the major brand stays, so isom followed by qt gives 23 and not 24. Brands count only
  // inside the stated box: with size 20 the one at 16 to 19 is read and avif at 20 is not. With
  // size 12 even the major brand is not used, and a size under 8 cannot cover the box header.
  expect_all({
      {"mif1 with avif", ftyp(24, "mif1", {"mif1", "avif"}), 8},
      {"isom with heic and mp41", ftyp(28, "isom", {"isom", "heic", "mp41"}), 7},
      {"heic", ftyp(16, "heic", {}), 7},
      {"jxl", ftyp(20, "jxl ", {"jxl "}), 9},
      {"m4a", ftyp(24, "M4A ", {"M4A ", "isom"}), 20},
      {"mp4", ftyp(20, "iso5", {"iso6"}), 23},
      {"equal priority keeps the major brand", ftyp(20, "isom", {"qt  "}), 23},
      {"quicktime", ftyp(20, "qt  ", {"qt  "}), 24},
      {"3gpp", ftyp(20, "3gp4", {"isom"}), 25},
      {"unknown brands", ftyp(20, "abcd", {"efgh"}), 255},
      {"brand past the box size", ftyp(20, "isom", {"mp41", "avif"}), 23},
      {"box size 12 skips the brands", ftyp(12, "avif", {}), 255},
      {"eleven bytes", cat(hex({0, 0, 0, 16}), text("ftypavi")), 255},
      {"moov", cat(hex({0, 0, 0, 8}), text("moov")), 24},
      {"mdat", cat(hex({0, 0, 0, 8}), text("mdat")), 24},
      {"wide", cat(hex({0, 0, 0, 8}), text("wide")), 24},
      {"mdat size under 8", cat(hex({0, 0, 0, 7}), text("mdat")), 255},
  });

  // Compatible brands are read up to byte 144 only.
  std::vector<std::string_view> fillers(31, "abcd");
  // The box claims 200 bytes, so its own size is not what ends the search at byte 144.
  Buf b = ftyp(200, "abcd", {});
  for (std::string_view f : fillers) b = cat(b, text(f));  // brands at 16 .. 139
  Buf in_reach = cat(b, text("avif"));                     // 140 .. 143
  Buf out_of_reach = cat(cat(b, text("abcd")), text("avif"));
  EXPECT_EQ(kind(padded(in_reach, 200)), 8);
  EXPECT_EQ(kind(padded(out_of_reach, 200)), 255);

  const std::uint8_t avif[4] = {'a', 'v', 'i', 'f'};
  const std::uint8_t avif_upper[4] = {'A', 'V', 'I', 'F'};
  EXPECT_EQ(tovira_raw::sniff_brand_kind(avif), FileKind::Avif);
  EXPECT_EQ(tovira_raw::sniff_brand_kind(avif_upper), FileKind::None);
}

TEST(SniffFileKind, TarTransportStreamAndMpegAudio) {
  Buf tar = padded(text("notes.txt"), 512);
  // The mark is five letters at 257 and a byte at 262 that may be zero or, in the GNU form, a
  // space. A file cut to 262 bytes has the letters but lacks that byte.
  put(tar, 257, cat(text("ustar"), hex({0})));
  Buf gnu_tar = tar;
  put(gnu_tar, 262, hex({0x20}));
  Buf not_tar = tar;
  put(not_tar, 262, hex({'x'}));
  // A short box size in front of a tar header still leaves it a tar file.
  Buf ftyp_tar = tar;
  // Overwrites the first 16 bytes, far before the mark at 257. A box of size 12 gives no brand,
  // and the sniffer must then go on to the tar test.
  put(ftyp_tar, 0, ftyp(12, "avif", {}));

  // Packets are 188 bytes long and sync bytes are wanted at 0, 188 and 376, so 2 x 188 + 1 = 377
  // bytes are the fewest that match.
  Buf ts = padded(hex({0x47}), 377, 0xFF);
  ts[188] = 0x47;
  ts[376] = 0x47;
  Buf ts_lost_sync = ts;
  ts_lost_sync[376] = 0x00;
  // The audio cases turn on single header bits. 0xFB is 111 11 01 1: sync, MPEG version 1, layer
  // III. 0xEB has the reserved version 01, and 0xFD and 0xFF are layers II and I, which are not
  // taken. In the third byte the top four bits are the bit rate, 15 in 0xF0, and the next two the
  // sample rate, 3 in 0x9C; both are refused. ADTS wants layer 0 under a full 12-bit sync, which
  // 0xE1 lacks, and 0x74 holds the unusable sample rate index 13.
  expect_all({
      {"tar", tar, 37},
      {"gnu tar", gnu_tar, 37},
      {"ustar with other byte", not_tar, 255},
      {"ustar cut at 262", Buf(tar.begin(), tar.begin() + 262), 255},
      {"ftyp of size 12 then tar", ftyp_tar, 37},
      {"transport stream", ts, 32},
      {"transport stream lost sync", ts_lost_sync, 255},
      {"transport stream one packet", Buf(ts.begin(), ts.begin() + 376), 255},
      {"mp3", hex({0xFF, 0xFB, 0x90}), 13},
      {"mp3 padded", padded(hex({0xFF, 0xFB, 0x90, 0x64}), 417), 13},
      {"mp3 mpeg 2.5", hex({0xFF, 0xE3, 0x18}), 13},
      {"mp3 reserved version", hex({0xFF, 0xEB, 0x90}), 255},
      {"mp3 bad bitrate", hex({0xFF, 0xFB, 0xF0}), 255},
      {"mp3 reserved sample rate", hex({0xFF, 0xFB, 0x9C}), 255},
      {"mp3 two bytes", hex({0xFF, 0xFB}), 255},
      {"adts", hex({0xFF, 0xF1, 0x50, 0x80}), 14},
      {"adts bad sample rate", hex({0xFF, 0xF1, 0x74}), 255},
      {"layer 0 without full sync", hex({0xFF, 0xE1, 0x50}), 255},
      {"layer ii", hex({0xFF, 0xFD, 0x90}), 255},
      {"layer i", hex({0xFF, 0xFF, 0x90}), 255},
  });
}

// The stated length decides size tests and bounds what is read; the window of 4,096 bytes
// bounds it further, so a caller may pass a whole file or just its first bytes.
TEST(SniffFileKind, LengthAndWindow) {
  const Buf psd = cat(text("8BPS"), hex({0, 1}));
  EXPECT_EQ(sniff_file_kind(psd, 1'000'000), FileKind::Psd);
  EXPECT_EQ(sniff_file_kind(psd, 5), FileKind::None);
  EXPECT_EQ(sniff_file_kind(psd, 0), FileKind::None);

  // Claimed longer than given: tests needing missing bytes do not match and nothing is read.
  const Buf png = hex({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  EXPECT_EQ(sniff_file_kind(std::span(png).first(6), png.size()), FileKind::None);
  EXPECT_EQ(sniff_file_kind(text("BM"), 1'000), FileKind::None);
  // MZ and OggS still match, because their fallback kinds need no byte beyond the magic once the
  // stated size is large enough.
  EXPECT_EQ(sniff_file_kind(text("MZ"), 1'000), FileKind::DosMz);
  EXPECT_EQ(sniff_file_kind(text("OggS"), 1'000), FileKind::Ogg);
  EXPECT_EQ(sniff_file_kind(hex({0xCA, 0xFE, 0xBA, 0xBE}), 1'000), FileKind::None);

  // A PE signature ending at the window edge counts; one byte further it does not.
  Buf pe = padded(text("MZ"), 5000);
  put(pe, 60, hex({0xFC, 0x0F, 0, 0}));  // 4092
  put(pe, 4092, hex({'P', 'E', 0, 0}));
  EXPECT_EQ(kind(pe), 46);
  // The buffer holds this signature in full, but its last byte has index 4096, just outside the
  // window, so only plain MZ is left.
  Buf pe_outside = padded(text("MZ"), 5000);
  put(pe_outside, 60, hex({0xFD, 0x0F, 0, 0}));  // 4093
  put(pe_outside, 4093, hex({'P', 'E', 0, 0}));
  EXPECT_EQ(kind(pe_outside), 47);
}

}  // namespace
