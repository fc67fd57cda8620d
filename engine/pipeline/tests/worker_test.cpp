// The per-photo worker on the software GPU: real channels in and out, small JPEGs made here,
// and the grid develop with an all-zero weight set, which predicts the identity grid.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"
#include "engine/model.h"
#include "engine/pipeline/run.h"
#include "engine/gpu/tests/fixture.h"
#include "engine/tests/jpeg_maker.h"
#include "engine/tests/raw_fixture.h"

namespace engine::pipeline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes photo_jpeg(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> iso = 100,
                 bool textured = true) {
  testing::JpegFixture f;
  f.size(w, h);
  if (textured) {
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::uint8_t>((i * 37 + (i / (w * 3)) * 11) % 200 + 20);
    }
    f.with(std::move(samples));
  }
  jpeg::ExifFields fields;
  fields.make = "Canon";
  fields.model = "EOS R6";
  fields.iso = iso;
  f.marker(0xE1, testing::exif_payload(jpeg::build_exif(fields)));
  return testing::make_jpeg(f);
}

#if !defined(ENGINE_TEST_GPU_FATAL)

// The markers of the segments before the first scan, in file order.
std::vector<std::uint8_t> markers(const Bytes& file) {
  std::vector<std::uint8_t> out;
  std::size_t p = 2;
  while (p + 4 <= file.size() && file[p] == 0xFF) {
    const std::uint8_t m = file[p + 1];
    out.push_back(m);
    if (m == 0xDA) break;
    p += 2 + (static_cast<std::size_t>(file[p + 2]) << 8 | file[p + 3]);
  }
  return out;
}

std::optional<std::uint32_t> exif_number(const Bytes& file, std::uint16_t tag) {
  const auto blocks = jpeg::exif_blocks(file);
  if (blocks.empty()) return std::nullopt;
  const auto block = exif::open_block(blocks[0]);
  if (!block) return std::nullopt;
  const auto dir = exif::exif_ifd(*block);
  if (!dir) return std::nullopt;
  const auto pos = exif::find_entry(*block, dir->first, dir->second, tag);
  if (!pos) return std::nullopt;
  const auto type = exif::u16_at(*block, *pos + 2);
  if (type == 3) return exif::u16_at(*block, *pos + 8);
  return exif::u32_at(*block, *pos + 8);
}

struct LibjpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// The width and height libjpeg-turbo reads after decoding the whole file; none when it fails.
std::optional<std::pair<unsigned, unsigned>> libjpeg_decode(const Bytes& file) {
  jpeg_decompress_struct d;
  LibjpegError err;
  std::vector<JSAMPLE> row;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<LibjpegError*>(c->err)->jump, 1);
  };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return std::nullopt;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  row.resize(static_cast<std::size_t>(d.output_width) * d.output_components);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
  }
  const std::pair<unsigned, unsigned> size{d.output_width, d.output_height};
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return size;
}

#endif

class PhotoWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = gpu::open_mode(gpu::test::software_mode(), 3.0f, 12.0f);
    if (!opened) GTEST_SKIP() << "no software Vulkan device: " << opened.error();
    locked.engine = std::move(*opened);
    const std::vector<std::byte> zeros(model::kBaseValues * 4, std::byte{0});
    const std::span<const std::byte> blobs[] = {zeros};
    auto ensemble = model::build_ensemble(blobs);
    ASSERT_TRUE(ensemble.has_value());
    source = std::make_shared<const model::Ensemble>(std::move(*ensemble));
  }

  WorkerContext context(std::shared_ptr<InputReceiver> in, OutputSender out) {
    WorkerContext c;
    c.input = std::move(in);
    c.output = std::move(out);
    c.shared = &shared;
    c.cancel = &cancel;
    c.gate = &gate;
    c.engine = &locked;
    c.source = &source;
    c.look = *looks::find("padrao");
    c.gains = gains;
    c.split = &split;
    c.names = &names;
    c.numbering_start = 1;
    c.quality = 80;
    return c;
  }

  // One worker over the photos, on this thread; what it sent, in index order.
  std::vector<PhotoOutput> run(std::vector<PhotoInput> photos,
                               const std::function<void(WorkerContext&)>& tweak = {}) {
    auto [atx, arx] = base::channel::bounded<PhotoInput>(photos.size() + 1);
    for (auto& p : photos) EXPECT_TRUE(atx.send(std::move(p)));
    { auto closing = std::move(atx); }
    auto [btx, brx] = base::channel::bounded<PhotoOutput>(photos.size() + 1);
    WorkerContext c = context(std::make_shared<InputReceiver>(std::move(arx)), std::move(btx));
    if (tweak) tweak(c);
    RunShared& used = *c.shared;
    used.live += 1;
    photo_worker(std::move(c));
    EXPECT_EQ(used.live.load(), 0u);
    std::vector<PhotoOutput> out;
    while (auto item = brx.recv()) out.push_back(std::move(*item));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return out;
  }

  bool logged_prefix(const std::string& prefix) { return log.count_prefix(prefix) > 0; }

  gpu::test::LogCapture log;
  gpu::LockedEngine locked;
  LookSource source;
  RunShared shared;
  Porteiro gate{std::uint64_t{1} << 34, 0};
  std::atomic<bool> cancel{false};
  std::optional<SplitPlan> split;
  std::optional<std::vector<std::string>> names;
  std::vector<luz::LightGain> gains;
};

#if !defined(ENGINE_TEST_GPU_FATAL)

TEST_F(PhotoWorkerTest, EnlargesToTheExportSizeAndCarriesTheExif) {
  split = SplitPlan{{"Melhores", "Outras"}, {1}};
  const Bytes source_file = photo_jpeg(2000, 1333, 100, false);
  const auto out = run({PhotoInput{0, "/fotos/IMG_0001.JPG", source_file}}, [](WorkerContext& c) {
    c.long_edge = 3500;
    c.numbering_start = 7;
  });
  ASSERT_EQ(out.size(), 1u);
  const PhotoOutput& photo = out[0];
  EXPECT_EQ(photo.name, "dravik000007.jpg");
  EXPECT_EQ(photo.folder, 1);
  EXPECT_EQ(jpeg::frame_size(photo.jpeg), (std::pair<std::uint32_t, std::uint32_t>{3500, 2333}));

  // SOI, the encoder's JFIF, the source's EXIF, our sRGB profile (the source has none), then
  // the frame and its tables; nothing else of the source.
  ASSERT_GE(photo.jpeg.size(), 2u);
  EXPECT_EQ(photo.jpeg[0], 0xFF);
  EXPECT_EQ(photo.jpeg[1], 0xD8);
  const auto m = markers(photo.jpeg);
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0], 0xE0);
  EXPECT_EQ(m[1], 0xE1);
  EXPECT_EQ(m[2], 0xE2);
  EXPECT_TRUE(std::none_of(m.begin() + 3, m.end(), [](auto x) { return x >= 0xE0 && x <= 0xEF; }));
  EXPECT_TRUE(m[3] == 0xC0 || m[3] == 0xDB) << int(m[3]);
  const auto icc = jpeg::icc_segment();
  const auto at = std::search(photo.jpeg.begin(), photo.jpeg.end(), icc.begin(), icc.end());
  EXPECT_NE(at, photo.jpeg.end());
  EXPECT_EQ(exif_number(photo.jpeg, 0xA002), 3500u);
  EXPECT_EQ(exif_number(photo.jpeg, 0xA003), 2333u);
  EXPECT_EQ(libjpeg_decode(photo.jpeg), (std::pair<unsigned, unsigned>{3500, 2333}));

  EXPECT_EQ(shared.treated.load(), 1u);
  EXPECT_EQ(shared.times.get(RunTimes::Photos), 1u);
  EXPECT_EQ(shared.failed.count.load(), 0u);
  EXPECT_TRUE(shared.in_flight.labels().empty());
  EXPECT_EQ(gate.in_flight(), 0u);
}

// What the export leaves behind of a photo's EXIF is named in the log under the photo's name.
TEST_F(PhotoWorkerTest, ExifLeftBehindIsLogged) {
  jpeg::ExifFields other;
  other.make = "Nikon";
  const std::vector<std::uint8_t> second = jpeg::build_exif(other);
  testing::JpegFixture f;
  f.size(48, 32)
      .marker(0xE1, testing::exif_payload(jpeg::build_exif(jpeg::ExifFields{})))
      .marker(0xE1, testing::exif_payload(second));
  const auto out = run({PhotoInput{0, "/f/IMG_0001.jpg", testing::make_jpeg(f)}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(jpeg::exif_blocks(out[0].jpeg).size(), 1u);
  EXPECT_TRUE(logged_prefix(fmt::format("foto {}: segmento EXIF 2 de 2 ({} bytes) fica para trás",
                                        *diag::anon_name("IMG_0001.jpg"), second.size() + 10)));
}

// A camera roll recorded in the file's XMP, as a phone writes it.
Bytes rolled_jpeg(std::uint32_t w, std::uint32_t h, std::string_view degrees) {
  const std::string xmp = fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description "
      "xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\" GPano:PoseRollDegrees=\"{}\"/>"
      "</rdf:RDF></x:xmpmeta>",
      degrees);
  return testing::make_jpeg(testing::JpegFixture{}.size(w, h).marker(
      0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp));
}

TEST_F(PhotoWorkerTest, StraighteningKeepsTheCroppedSizeWhenItFallsBelowTheExportSize) {
  const auto out = run({PhotoInput{0, "/f/a.jpg", rolled_jpeg(1600, 1000, "4")},
                        PhotoInput{1, "/f/b.jpg", rolled_jpeg(2400, 1600, "4")},
                        PhotoInput{2, "/f/c.jpg", rolled_jpeg(3200, 1000, "4")}},
                       [](WorkerContext& c) {
                         c.long_edge = 1500;
                         c.straighten = true;
                       });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(shared.straightened_by_metadata.load(), 2u);
  EXPECT_EQ(shared.straightened_by_image.load(), 0u);

  // Cropped below 1,500 px: exported at its cropped size, not enlarged back.
  const std::string prefix =
      fmt::format("foto {}: horizonte endireitado +4.00° (XMP), 1600x1000 -> ", *diag::anon_name("a.jpg"));
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cropped;
  for (const auto& line : log.snapshot()) {
    unsigned w = 0, h = 0;
    if (line.rfind(prefix, 0) == 0 && std::sscanf(line.c_str() + prefix.size(), "%ux%u", &w, &h) == 2) {
      cropped = std::pair<std::uint32_t, std::uint32_t>{w, h};
    }
  }
  ASSERT_TRUE(cropped.has_value());
  EXPECT_LT(cropped->first, 1500u);
  EXPECT_EQ(jpeg::frame_size(out[0].jpeg), cropped);
  // Still above it after the crop: the export size.
  const auto b = jpeg::frame_size(out[1].jpeg);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->first, 1500u);
  // A panorama is never turned.
  EXPECT_EQ(jpeg::frame_size(out[2].jpeg), (std::pair<std::uint32_t, std::uint32_t>{1500, 469}));
  // The XMP itself is not carried over.
  EXPECT_EQ(markers(out[0].jpeg)[1], 0xE2);
}

TEST_F(PhotoWorkerTest, LightGainsWithinATenThousandthLeaveThePixelsAlone) {
  const Bytes file = photo_jpeg(96, 64);
  names = std::vector<std::string>{"x.jpg", "y.jpg", "z.jpg"};
  gains = {luz::LightGain{},
           luz::LightGain{true, 1.00005f, 0.99995f, 1.00009f},
           luz::LightGain{true, 1.3f, 1.0f, 1.0f}};
  const auto out = run({PhotoInput{0, "/f/a.jpg", file}, PhotoInput{1, "/f/b.jpg", file},
                        PhotoInput{2, "/f/c.jpg", file}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "x.jpg");
  EXPECT_EQ(out[2].name, "z.jpg");
  EXPECT_EQ(out[0].folder, 0);
  EXPECT_EQ(out[0].jpeg, out[1].jpeg);
  EXPECT_NE(out[0].jpeg, out[2].jpeg);
  EXPECT_EQ(jpeg::frame_size(out[0].jpeg), (std::pair<std::uint32_t, std::uint32_t>{96, 64}));
}

TEST_F(PhotoWorkerTest, FailedPhotosAreRecordedByPlainNameAndTheOthersExport) {
  const Bytes broken = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00};
  const Bytes raw(4096, 0x4D);
  // A photo without its quantization tables: the decoder refuses it in English.
  Bytes no_tables = photo_jpeg(48, 32);
  for (std::size_t pos = 2;
       pos + 4 <= no_tables.size() && no_tables[pos] == 0xFF && no_tables[pos + 1] != 0xDA;) {
    const std::size_t length = (std::size_t{no_tables[pos + 2]} << 8) | no_tables[pos + 3];
    if (no_tables[pos + 1] == 0xDB) {
      no_tables.erase(no_tables.begin() + static_cast<std::ptrdiff_t>(pos),
                      no_tables.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
    } else {
      pos += 2 + length;
    }
  }
  const auto out = run({PhotoInput{0, "/f/IMG_0001.jpg", broken},
                        PhotoInput{1, "/f/IMG_0002.dng", raw},
                        PhotoInput{2, "/f/IMG_0003.jpg", photo_jpeg(48, 32)},
                        PhotoInput{3, "/f/IMG_0004.jpg", no_tables}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 2u);
  EXPECT_EQ(out[0].name, "dravik000003.jpg");
  EXPECT_EQ(failed_names(shared.failed),
            (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.dng", "IMG_0004.jpg"}));
  EXPECT_TRUE(logged_prefix(
      fmt::format("foto {}: erro ao decodificar o JPEG: ", *diag::anon_name("IMG_0001.jpg"))));
  EXPECT_TRUE(logged_prefix(
      fmt::format("foto {}: erro ao decodificar o JPEG: ", *diag::anon_name("IMG_0002.dng"))));
  // Its name goes with the photographer's words; the decoder's stay in the log.
  EXPECT_EQ(failed_reasons(shared.failed).back(), jpeg::kDamagedJpeg);
  EXPECT_TRUE(logged_prefix(fmt::format("foto {}: erro ao decodificar o JPEG: {}: Quantization table",
                                        *diag::anon_name("IMG_0004.jpg"), jpeg::kDamagedJpeg)));
  for (const auto& line : log.snapshot()) EXPECT_EQ(line.find("IMG_"), std::string::npos) << line;
  EXPECT_EQ(shared.treated.load(), 1u);
  EXPECT_EQ(gate.in_flight(), 0u);
  EXPECT_TRUE(shared.in_flight.labels().empty());
}

// Photos whose files shrink while the worker reads them (cut by another program, or the card
// pulled out) fail as unreadable, instead of being delivered with what the missing part reads
// as; the worker goes on and the other photos export.
TEST_F(PhotoWorkerTest, PhotosWhoseFilesShrinkUnderTheWorkerFail) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("dravik-worker-{}", ::getpid());
  fs::create_directories(dir);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const struct {
    const char* name;
    Bytes bytes;
  } shrinking[] = {
      {"IMG_0001.jpg", photo_jpeg(640, 480)},
      {"IMG_0002.dng", testing::DngWithPreview{.raw_width = 256, .raw_height = 256}.write()},
  };
  std::vector<PhotoInput> photos;
  for (const auto& f : shrinking) {
    ASSERT_GT(f.bytes.size(), 4 * page) << f.name;
    std::ofstream(dir / f.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
    auto file = read_photo_file(dir / f.name);
    ASSERT_TRUE(file) << file.error();
    fs::resize_file(dir / f.name, page);
    photos.push_back(PhotoInput{photos.size(), dir / f.name, std::move(*file)});
  }
  photos.push_back(PhotoInput{2, "/f/IMG_0003.jpg", photo_jpeg(48, 32)});
  const auto out = run(std::move(photos));
  fs::remove_all(dir);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 2u);
  EXPECT_EQ(failed_names(shared.failed),
            (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.dng"}));
  const std::string reason = fmt::format("não consegui ler o arquivo: {}", kFileLost);
  EXPECT_EQ(failed_reasons(shared.failed), (std::vector<std::string>{reason, reason}));
  for (const auto& f : shrinking) {
    EXPECT_TRUE(logged_prefix(fmt::format("foto {}: {}", *diag::anon_name(f.name), reason)))
        << f.name;
  }
}

// Photos whose files are rewritten in place between their mapping and their decode (as some
// metadata tools do: truncated and written again under the same inode) fail as unreadable rather
// than leave as a mix of two files, whether the new bytes are longer, shorter or as long.
TEST_F(PhotoWorkerTest, PhotosWhoseFilesAreRewrittenUnderTheWorkerFail) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("dravik-worker-rw-{}", ::getpid());
  fs::create_directories(dir);
  const Bytes dng = testing::DngWithPreview{.raw_width = 256, .raw_height = 256}.write();
  Bytes dng_touched = dng;
  dng_touched[dng.size() / 2] ^= 0x55;  // a raw sample
  const struct {
    const char* name;
    Bytes bytes;
    Bytes rewritten;
  } rewritten[] = {
      {"IMG_0001.jpg", photo_jpeg(640, 480), photo_jpeg(320, 240, 3200)},
      {"IMG_0002.dng", dng, dng_touched},
  };
  const auto write = [](const fs::path& p, const Bytes& b) {
    // Opened without replacing: the same inode, as a rewrite in place leaves it.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  std::vector<PhotoInput> photos;
  for (const auto& f : rewritten) {
    const fs::path p = dir / f.name;
    write(p, f.bytes);
    // A time long past, so that a rewrite within the system clock's tick still shows.
    const struct timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), past, 0), 0);
    auto file = read_photo_file(p);
    ASSERT_TRUE(file) << file.error();
    write(p, f.rewritten);
    photos.push_back(PhotoInput{photos.size(), p, std::move(*file)});
  }
  photos.push_back(PhotoInput{2, "/f/IMG_0003.jpg", photo_jpeg(48, 32)});
  const auto out = run(std::move(photos));
  fs::remove_all(dir);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 2u);
  EXPECT_EQ(failed_names(shared.failed),
            (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.dng"}));
  const std::string reason = fmt::format("não consegui ler o arquivo: {}", kFileLost);
  EXPECT_EQ(failed_reasons(shared.failed), (std::vector<std::string>{reason, reason}));
}

// Photos whose files are replaced under their names (a new file renamed over them), removed or
// only given another mode after they were mapped still hold the bytes read, whole: they export
// as the same bytes held in memory do.
TEST_F(PhotoWorkerTest, PhotosReplacedRemovedOrReModedUnderTheWorkerExportAsRead) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("dravik-worker-mv-{}", ::getpid());
  fs::create_directories(dir);
  const Bytes jpeg = photo_jpeg(640, 480);
  const Bytes other = photo_jpeg(320, 240, 3200);
  const auto write = [](const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
  } changed[] = {
      {"IMG_0001.jpg",
       [&](const fs::path& p) {
         write(fs::path(p) += ".novo", other);
         fs::rename(fs::path(p) += ".novo", p);
       }},
      {"IMG_0002.jpg", [](const fs::path& p) { fs::remove(p); }},
      {"IMG_0003.jpg", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
  };
  std::vector<PhotoInput> photos;
  for (const auto& f : changed) {
    const fs::path p = dir / f.name;
    write(p, jpeg);
    auto file = read_photo_file(p);
    ASSERT_TRUE(file) << file.error();
    f.change(p);
    photos.push_back(PhotoInput{photos.size(), p, std::move(*file)});
  }
  photos.push_back(PhotoInput{photos.size(), "/f/IMG_0004.jpg", jpeg});
  const auto out = run(std::move(photos));
  fs::remove_all(dir);
  EXPECT_TRUE(failed_names(shared.failed).empty());
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(out[i].jpeg == out[3].jpeg) << changed[i].name;
}

TEST_F(PhotoWorkerTest, CutPhotosAreFailedNotDeliveredGrey) {
  const Bytes whole = photo_jpeg(64, 48);
  // The scan header ends the headers; a copy cut there has no image data at all.
  std::size_t data = 0;
  for (std::size_t pos = 2; pos + 4 <= whole.size() && whole[pos] == 0xFF;) {
    const std::size_t length = (std::size_t{whole[pos + 2]} << 8) | whole[pos + 3];
    const bool scan = whole[pos + 1] == 0xDA;
    pos += 2 + length;
    if (scan) {
      data = pos;
      break;
    }
  }
  ASSERT_GT(data, 0u);
  const auto cut = [&](std::size_t n) {
    return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const auto out = run({PhotoInput{0, "/f/IMG_0001.jpg", cut(data)},
                        PhotoInput{1, "/f/IMG_0002.jpg", cut(whole.size() / 2)},
                        PhotoInput{2, "/f/IMG_0003.jpg", whole}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 2u);
  EXPECT_EQ(failed_names(shared.failed),
            (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.jpg"}));
  // Each name keeps its reason for the batch's result.
  const auto reasons = failed_reasons(shared.failed);
  ASSERT_EQ(reasons.size(), 2u);
  // The page reads the sentence alone; the decoder's English stays in the log.
  for (const std::string& r : reasons) EXPECT_EQ(r, jpeg::kDamagedJpeg);
  for (const char* name : {"IMG_0001.jpg", "IMG_0002.jpg"}) {
    EXPECT_TRUE(logged_prefix(fmt::format("foto {}: erro ao decodificar o JPEG: {}",
                                          *diag::anon_name(name), jpeg::kIncompleteJpeg)))
        << name;
  }
}

TEST_F(PhotoWorkerTest, SizeCapBelowTheMetadataStillGivesAFile) {
  const Bytes file = photo_jpeg(64, 48);
  const auto out = run({PhotoInput{0, "/f/a.jpg", file}}, [](WorkerContext& c) { c.max_bytes = 1; });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(libjpeg_decode(out[0].jpeg), (std::pair<unsigned, unsigned>{64, 48}));
  EXPECT_EQ(exif::iso(out[0].jpeg), 100u);
}

TEST_F(PhotoWorkerTest, CancelWhileWaitingAtTheGateDropsThePhotos) {
  Porteiro tight(1000, 0);
  auto held = tight.enter(1000, cancel);  // the gate is full until the end of the test
  ASSERT_TRUE(held.has_value());
  std::thread canceller([this] {
    std::this_thread::sleep_for(150ms);
    cancel = true;
  });
  const Bytes file = photo_jpeg(32, 32);
  const auto out = run({PhotoInput{0, "/f/a.jpg", file}, PhotoInput{1, "/f/b.jpg", file}},
                       [&](WorkerContext& c) { c.gate = &tight; });
  canceller.join();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(shared.failed.count.load(), 0u);
  EXPECT_EQ(shared.treated.load(), 0u);
  EXPECT_EQ(shared.times.get(RunTimes::Gate), 0u);
  EXPECT_EQ(tight.in_flight(), 1000u);
  EXPECT_TRUE(shared.in_flight.labels().empty());
}

TEST_F(PhotoWorkerTest, RawPhotosWaitForADecodeTurnAndJpegsTakeNone) {
  RawTurns turns;
  auto held = turns.try_enter();  // the turn is the test's
  ASSERT_TRUE(held);
  const Bytes jpeg = photo_jpeg(32, 32);
  const Bytes raw = testing::DngWithPreview{}.write();
  std::vector<PhotoOutput> out;
  std::thread worker([&] {
    out = run({PhotoInput{0, "/f/a.jpg", jpeg}, PhotoInput{1, "/f/b.dng", raw}},
              [&](WorkerContext& c) { c.raw_turns = &turns; });
  });
  while (turns.waiting() == 0) std::this_thread::yield();
  // The JPEG went through while the raw photo waits, outside the gate and the in-flight list.
  EXPECT_EQ(shared.treated.load(), 1u);
  EXPECT_EQ(gate.in_flight(), 0u);
  EXPECT_TRUE(shared.in_flight.labels().empty());
  cancel = true;
  worker.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 0u);
  EXPECT_EQ(shared.failed.count.load(), 0u);
  EXPECT_EQ(turns.taken(), 1u);
}

// A raw's file is freed once the raw load is done with it, before the render, so what its export
// reads from the file afterwards is read before the decode: the exported EXIF is still the file's
// make, model and orientation with the ISO the raw decoder finds standing in for the Exif
// directory's (which these files lack), with or without a size cap (which reads the file's
// metadata size) and with the straightening (which reads the file itself and keeps it).
TEST_F(PhotoWorkerTest, ARawsExportKeepsItsFilesExifOnceTheFileIsFreed) {
  struct Case {
    std::optional<std::uint16_t> iso;
    std::uint16_t orientation;
    bool capped, straighten;
  };
  for (const Case& k : {Case{std::nullopt, 1, false, false}, Case{400, 6, false, false},
                        Case{800, 3, true, false}, Case{200, 8, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "orientation " << k.orientation);
    testing::DngWithPreview dng;
    dng.orientation = k.orientation;
    dng.iso = k.iso;
    const Bytes raw = dng.write();
    const auto out = run({PhotoInput{0, "/f/a.dng", raw}}, [&](WorkerContext& c) {
      if (k.capped) c.max_bytes = std::uint64_t{1} << 20;
      c.straighten = k.straighten;
    });
    ASSERT_EQ(out.size(), 1u);
    const Bytes& file = out[0].jpeg;
    EXPECT_EQ(exif_number(file, 34855),
              k.iso ? std::optional<std::uint32_t>(*k.iso) : std::nullopt);
    EXPECT_EQ(exif::orientation(file), k.orientation);
    const auto blocks = jpeg::exif_blocks(file);
    ASSERT_FALSE(blocks.empty());
    const auto block = exif::open_block(blocks[0]);
    ASSERT_TRUE(block);
    const auto root = exif::ifd0(*block);
    ASSERT_TRUE(root);
    const auto text = [&](std::uint16_t tag) -> std::optional<std::string> {
      const auto pos = exif::find_entry(*block, root->first, root->second, tag);
      if (!pos) return std::nullopt;
      return exif::ascii_entry(blocks[0], *pos, block->big_endian);
    };
    EXPECT_EQ(text(271), "Maker");
    EXPECT_EQ(text(272), "Model 1");
  }
}

TEST_F(PhotoWorkerTest, RawPhotosGiveTheirTurnBackAfterTheirDecode) {
  RawTurns turns;
  const Bytes raw = testing::DngWithPreview{}.write();
  const auto out = run({PhotoInput{0, "/f/a.dng", raw}, PhotoInput{1, "/f/b.dng", raw}},
                       [&](WorkerContext& c) { c.raw_turns = &turns; });
  // The second photo's decode could only begin once the first gave the one turn back.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(shared.treated.load(), 2u);
  EXPECT_EQ(turns.taken(), 0u);
  EXPECT_TRUE(turns.try_enter());
}

// Either message of the fatal slot drops every photo untreated and uncounted; after a destination
// stop each is also listed as not written, for the batch's result.
TEST_F(PhotoWorkerTest, AFilledFatalSlotDropsEveryPhotoUncounted) {
  const Bytes file = photo_jpeg(32, 32);
  for (const bool destination : {false, true}) {
    SCOPED_TRACE(destination);
    RunShared stopped;
    if (destination) {
      stopped.set_destination_stop("A pasta de exportação ficou sem espaço.");
    } else {
      stopped.set_fatal("Placa de vídeo indisponível: sem dispositivo");
    }
    const auto out = run({PhotoInput{3, "/f/a.jpg", file}, PhotoInput{5, "/f/b.jpg", file}},
                         [&](WorkerContext& c) { c.shared = &stopped; });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(stopped.failed.count.load(), 0u);
    EXPECT_EQ(stopped.treated.load(), 0u);
    EXPECT_EQ(log.count_prefix("foto "), 0u);
    EXPECT_EQ(stopped.fatal().has_value(), !destination);
    const std::vector<std::uint64_t> unwritten =
        destination ? std::vector<std::uint64_t>{3, 5} : std::vector<std::uint64_t>{};
    EXPECT_EQ(stopped.unwritten(), unwritten);
  }
}

TEST_F(PhotoWorkerTest, WritersGoneEndsTheWorker) {
  const Bytes file = photo_jpeg(32, 32);
  auto [atx, arx] = base::channel::bounded<PhotoInput>(4);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(atx.send(PhotoInput{i, "/f/a.jpg", file}));
  auto [btx, brx] = base::channel::bounded<PhotoOutput>(4);
  brx.close();
  const auto input = std::make_shared<InputReceiver>(std::move(arx));
  WorkerContext c = context(input, std::move(btx));
  shared.live = 1;
  photo_worker(std::move(c));  // returns although the input channel is still open
  EXPECT_EQ(shared.live.load(), 0u);
  EXPECT_EQ(shared.treated.load(), 1u);
  EXPECT_TRUE(shared.in_flight.labels().empty());
  EXPECT_EQ(gate.in_flight(), 0u);
  EXPECT_TRUE(input->try_recv().has_value());  // the rest was left for the other workers
}

#else

// From the second develop of this process on the GPU reports itself unusable.
TEST_F(PhotoWorkerTest, GpuUnavailableStopsTheBatchWithoutCountingFailures) {
  const Bytes file = photo_jpeg(40, 30);
  const auto out = run({PhotoInput{0, "/f/a.jpg", file}, PhotoInput{1, "/f/b.jpg", file},
                        PhotoInput{2, "/f/c.jpg", file}});
  constexpr std::string_view kInjected =
      "Placa de vídeo indisponível: falha simulada (DRAVIK_TEST_GPU_FATAL_AFTER)";
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 0u);
  EXPECT_EQ(shared.fatal(), std::string(kInjected));
  EXPECT_TRUE(log.has(fmt::format("foto {}: {}", *diag::anon_name("b.jpg"), kInjected)));
  EXPECT_EQ(log.count_prefix(fmt::format("foto {}", *diag::anon_name("c.jpg"))), 0u);
  EXPECT_EQ(shared.failed.count.load(), 0u);
  EXPECT_EQ(shared.treated.load(), 1u);
  EXPECT_EQ(gate.in_flight(), 0u);
}

#endif

}  // namespace
}  // namespace engine::pipeline
