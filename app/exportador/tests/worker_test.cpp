// The export worker as the program starts it: `--exportador job.json` in a process of its own,
// speaking its line protocol. The test build of the program carries the tests' own weight set;
// the GPU is Mesa's software Vulkan.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/exportador/job.h"
#include "app/exportador/run.h"
#include "app/tests/child.h"
#include "app/tests/temp_home.h"
#include "base/tests/built_paths.h"
#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"
#include "engine/pipeline/files.h"
#include "engine/tests/jpeg_maker.h"

namespace {

namespace fs = std::filesystem;
using app::exportador::Job;
using app::exportador::ResumeJob;
using app_test::Child;
using nlohmann::json;

// A file that is missing or can't be opened gives an empty vector, not an exception, so a test
// that reads an output the worker never wrote fails at its decode or size check.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Width, height and the first component's horizontal sampling factor, by libjpeg-turbo.
struct Decoded {
  // Set only once the last scanline has been read and the decoder finished, so a file with a good
  // header and broken data doesn't count as decoded.
  bool ok = false;
  int width = 0, height = 0, h_samp = 0;
  int luma_dc_step = 0;  // the first entry of the luma quantisation table
};

// Decodes the whole picture, not just the header, and throws the pixels away. On an error the
// width and height stay zero, but the sampling factor and table step may already be filled in, so
// callers check ok first.
Decoded libjpeg_decode(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before the decompressor is created, since creating it can
  // already report an error.
  info.err = jpeg_std_error(&err);
  // libjpeg's own handler ends the process on a fatal error, which would take the whole test
  // program down. Throwing the message code brings control back to the catch below.
  err.error_exit = [](j_common_ptr c) { throw static_cast<int>(c->err->msg_code); };
  Decoded d;
  try {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // The component and table data are there once the header is read, so both are taken before
    // decompression starts. A table slot that the file never defined is null and leaves the step
    // at 0.
    d.h_samp = info.comp_info[0].h_samp_factor;
    if (info.quant_tbl_ptrs[0] != nullptr) d.luma_dc_step = info.quant_tbl_ptrs[0]->quantval[0];
    jpeg_start_decompress(&info);
    // One row is enough: every scanline overwrites the one before it, because only the fact that
    // it decodes matters.
    std::vector<JSAMPLE> row(info.output_width * info.output_components);
    while (info.output_scanline < info.output_height) {
      JSAMPROW r = row.data();
      jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    d.ok = true;
    d.width = static_cast<int>(info.output_width);
    d.height = static_cast<int>(info.output_height);
  } catch (int) {
    d.ok = false;
  }
  // Reached on success and after a throw alike, so the decoder's memory is released in both cases.
  jpeg_destroy_decompress(&info);
  return d;
}

// The EXIF pixel sizes (tags A002, A003 of the Exif IFD) of a little-endian EXIF block.
std::pair<std::uint32_t, std::uint32_t> exif_pixel_size(const std::vector<std::uint8_t>& file) {
  const auto blocks = engine::jpeg::exif_blocks(file);
  if (blocks.empty()) return {0, 0};
  const auto t = blocks.front();
  // Low byte first: the bytes 0x40 0x01 read as 64 + 256 = 320.
  auto u16 = [&](std::size_t o) { return std::uint32_t(t[o]) | std::uint32_t(t[o + 1]) << 8; };
  auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
  if (t.size() < 8 || t[0] != 'I') return {0, 0};
  auto find = [&](std::uint32_t ifd, std::uint32_t tag) -> std::optional<std::uint32_t> {
    const std::uint32_t n = u16(ifd);
    for (std::uint32_t i = 0; i < n; ++i) {
      // An IFD is a two-byte count followed by 12-byte entries, so entry 1 of an IFD at offset 8
      // starts at 8 + 2 + 12 = 22. Within an entry the tag is at 0, the type at 2 and the value at
      // 8. Type 3 is a 16-bit value and fills only the first two bytes of the value field.
      const std::size_t e = ifd + 2 + 12 * i;
      if (u16(e) == tag) return u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);
    }
    return std::nullopt;
  };
  // The header holds the offset of the first IFD at byte 4, and tag 0x8769 in that IFD holds the
  // offset of the Exif IFD, where the pixel sizes are.
  const auto exif_ifd = find(u32(4), 0x8769);
  if (!exif_ifd) return {0, 0};
  return {find(*exif_ifd, 0xA002).value_or(0), find(*exif_ifd, 0xA003).value_or(0)};
}

// Looks for the signature that opens an embedded ICC segment, anywhere in the file. It shows that
// a profile is present; the profile's contents are not compared.
bool has_our_icc(const std::vector<std::uint8_t>& file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  return text.find("ICC_PROFILE") != std::string_view::npos;
}

// The same seed gives the same pixels on every run, and different seeds give different photos.
// Random pixels compress badly, which the size cap and full destination tests rely on to get large
// files.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> s(std::size_t{w} * h * 3);
  for (auto& v : s) v = static_cast<std::uint8_t>(rng());
  return s;
}

// What one worker process left behind. messages and raw run in parallel, one entry for each output
// line; a line that isn't JSON stays in messages as a discarded value, so the two keep the same
// length.
struct Outcome {
  std::vector<json> messages;
  std::vector<std::string> raw;
  // The status as wait reports it, not an exit code: exit_code() and signal() take it apart.
  int status = 0;
  std::string err;

  // Keeps the messages of one type in the order they arrived, so front and back of the result are
  // the first and last sent.
  std::vector<json> of(std::string_view t) const {
    std::vector<json> out;
    for (const auto& m : messages) {
      // value() throws on anything that isn't an object, discarded lines included, so the type is
      // tested first.
      if (m.is_object() && m.value("t", "") == t) out.push_back(m);
    }
    return out;
  }
  // A process ended by a signal gives -1, which no real exit code can equal, so a crash never
  // passes for a normal exit. signal() gives 0 for a process that exited by itself.
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Gives each test a temporary folder of its own with the source photos, the job file, the log, the
// outputs and the child's stderr in it. Tests usually build a Job with job(), change the fields
// they are about, and pass it to run().
class Worker : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it can modify. A
    // failed assertion here keeps the test body from running without a folder.
    std::string pattern = (fs::temp_directory_path() / "worker-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "fotos");
  }
  void TearDown() override {
    // With an error code the removal doesn't throw, so a cleanup problem can't turn into a test
    // failure.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes a noise JPEG with camera EXIF, and optionally an XMP packet, into the source folder and
  // returns its path. Using a name twice replaces the earlier photo.
  fs::path photo(const std::string& name, std::uint32_t w, std::uint32_t h,
                 std::uint16_t orientation = 1, unsigned seed = 1,
                 std::optional<std::string> xmp = std::nullopt) {
    engine::testing::JpegFixture f;
    f.size(w, h).with(noise(w, h, seed)).at_quality(85);
    engine::jpeg::ExifFields exif;
    exif.make = "Teste";
    exif.model = "Camera";
    exif.orientation = orientation;
    exif.date = "2026:12:15 10:00:00";
    f.marker(0xE1, engine::testing::exif_payload(engine::jpeg::build_exif(exif)));
    // The XMP signature ends in a NUL that belongs to the payload: 28 characters and the NUL make
    // 29. Without the explicit length the string would stop before it.
    if (xmp) f.marker(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + *xmp);
    const fs::path p = root_ / "fotos" / name;
    write_bytes(p, engine::testing::make_jpeg(f));
    return p;
  }

  // Names are zero-padded so that they sort in the order of the list. The first, third and so on
  // get orientation 6 and the others 1, and each has its own seed, so no two share their pixels.
  std::vector<fs::path> photos(int n, std::uint32_t w = 64, std::uint32_t h = 48) {
    std::vector<fs::path> out;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
      out.push_back(photo(name, w, h, i % 2 == 0 ? 6 : 1, static_cast<unsigned>(i + 1)));
    }
    return out;
  }

  // A plain job that should succeed: numbered outputs in a folder the worker has to create,
  // quality 80 and no resizing asked for.
  Job job(std::vector<fs::path> files) {
    Job j;
    j.files = std::move(files);
    j.out_dir = root_ / "saida";
    j.quality = 80;
    j.look_id = "padrao";
    j.log_path = root_ / "dravik.log";
    return j;
  }

  // The path is the same for every job of a test, so writing a new one replaces the last. An
  // earlier worker must be finished with its job file before this is called again.
  fs::path write_job(const Job& j) {
    const fs::path p = root_ / "exportacao-trabalho.json";
    EXPECT_TRUE(app::exportador::write_job_file(p, j));
    return p;
  }

  // Runs a job from start to end. A null program means the test build; each env entry is a
  // NAME=value pair for the child.
  Outcome run(const Job& j, std::vector<std::string> env = {}, const char* program = nullptr) {
    return run_path(write_job(j), std::move(env), program);
  }

  // Takes the job file as it is on disk, without writing it first, for tests in which the file is
  // absent or was put together by hand.
  Outcome run_path(const fs::path& job_path, std::vector<std::string> env = {},
                   const char* program = nullptr) {
    Child child({program != nullptr ? program : built_paths::test_program, "--exportador",
                 job_path.string()},
                env, root_ / "stderr.txt");
    EXPECT_TRUE(child.started());
    return finish(child);
  }

  // Reads the output to its end before waiting: a child blocked on a full pipe would never exit.
  // The stderr file comes last, when the process is gone and can add nothing to it.
  Outcome finish(Child& child) {
    Outcome o;
    o.raw = child.rest();
    // Exceptions are turned off, so a malformed line becomes a discarded value and the test can
    // still report on the rest.
    for (const auto& l : o.raw) o.messages.push_back(json::parse(l, nullptr, false));
    o.status = child.wait();
    o.err = app_test::file_text(root_ / "stderr.txt");
    return o;
  }

  // Reads the log at the path that job() sets. Tests that move log_path elsewhere read their own
  // file.
  std::string log() const { return app_test::file_text(root_ / "dravik.log"); }

  // Lists every entry, not just photos, so a leftover temporary file shows up in the counts. A
  // directory is listed in no fixed order, hence the sort.
  std::vector<std::string> outputs(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

// Covers a whole successful batch: the greeting first, one GPU message, progress, one "x" for each
// photo and "done" as the last line, then the files themselves and the log.
TEST_F(Worker, ExportsAFolderSpeakingTheProtocol) {
  const Job j = job(photos(30));
  const Outcome o = run(j);
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  ASSERT_FALSE(o.raw.empty());
  EXPECT_EQ(o.raw.front(), R"({"t":"hello"})");

  const auto gpu = o.of("gpu");
  ASSERT_EQ(gpu.size(), 1u);
  // llvmpipe is Mesa's software renderer. On a machine where the worker picks a real GPU this
  // fails, rather than checking results from another driver.
  EXPECT_NE(gpu[0]["chosen"]["name"].get<std::string>().find("llvmpipe"), std::string::npos);
  EXPECT_TRUE(gpu[0]["seen"].is_array());

  // Progress lines: keys of the message and of the record in their wire order.
  const auto progress = std::find_if(o.raw.begin(), o.raw.end(),
                                     [](const std::string& l) { return l.find("\"t\":\"p\"") != std::string::npos; });
  ASSERT_NE(progress, o.raw.end());
  std::vector<std::string> keys;
  // The plain json type sorts its keys and would hide the order on the wire; ordered_json keeps
  // them as they stand in the text.
  const auto parsed = nlohmann::ordered_json::parse(*progress);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"beat", "cpu", "fly", "p", "t"}));
  keys.clear();
  for (const auto& [k, v] : parsed["p"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cancelled", "elapsed_s", "eta_s", "exported", "failed",
                                            "finished", "imported", "measure_total", "measured",
                                            "power_tip", "speed", "total", "treated"}));
  EXPECT_TRUE(o.of("p").back()["p"]["finished"].get<bool>());

  EXPECT_EQ(o.of("x").size(), 30u);
  const auto done = o.of("done");
  ASSERT_EQ(done.size(), 1u);
  // dump() writes sorted keys without spaces, so comparing it with the raw line also pins down the
  // exact form the worker writes.
  EXPECT_EQ(o.raw.back(), done[0].dump());
  EXPECT_EQ(done[0]["s"]["exported"], 30);
  EXPECT_EQ(done[0]["s"]["total"], 30);
  EXPECT_TRUE(done[0]["s"]["failed"].empty());
  EXPECT_FALSE(done[0]["s"]["cancelled"].get<bool>());

  const auto names = outputs(j.out_dir);
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names.front(), "dravik000001.jpg");
  EXPECT_EQ(names.back(), "dravik000030.jpg");
  for (const auto& name : names) {
    const auto bytes = read_bytes(j.out_dir / name);
    const Decoded d = libjpeg_decode(bytes);
    ASSERT_TRUE(d.ok) << name;
    EXPECT_EQ(d.width, 64);
    EXPECT_EQ(d.height, 48);
    EXPECT_EQ(d.h_samp, 1) << "exports keep full chroma";
    EXPECT_TRUE(has_our_icc(bytes)) << name;
    EXPECT_EQ(exif_pixel_size(bytes), std::make_pair(64u, 48u)) << name;
    // The photos alternate orientation 6 and 1; the pixels stay as stored, the tag says how.
    const int index = std::stoi(name.substr(6, 6)) - 1;
    EXPECT_EQ(engine::exif::orientation(bytes), index % 2 == 0 ? 6 : 1) << name;
  }
  const std::string text = log();
  EXPECT_NE(text.find("[exportador] exportação: 30 fotos, "), std::string::npos) << text;
  EXPECT_NE(text.find("[exportador] tempos (lote): 30 fotos, "), std::string::npos) << text;
}

// Runs one photo through each size choice, enlargements included, and reads the quality back from
// the quantisation table instead of trusting the job.
TEST_F(Worker, EachLongEdgeAndQuality) {
  const fs::path source = photo("grande.jpg", 300, 200);
  struct Case {
    std::uint32_t long_edge;
    std::uint8_t quality;
    int width, height;
    int luma_dc_step;  // 16 scaled for the quality as the standard tables are
  };
  // A long edge of 0 keeps the size. For 3500 the short side is 200 * 3500 / 300 = 2333.3, so
  // 2333. Quality 80 scales the table by 200 - 2 * 80 = 40 percent, and (16 * 40 + 50) / 100 gives
  // 6; quality 60 scales by 80 percent and gives 13. Quality 100 scales to zero, which is raised
  // to the smallest step, 1.
  const Case cases[] = {{0, 100, 300, 200, 1}, {1500, 80, 1500, 1000, 6},
                        {3500, 60, 3500, 2333, 13}, {4500, 50, 4500, 3000, 16}};
  for (const auto& c : cases) {
    Job j = job({source});
    j.long_edge = c.long_edge;
    j.quality = c.quality;
    // Each case has its own folder, so the first output read below can't be left from the case
    // before.
    j.out_dir = root_ / fmt::format("saida-{}", c.long_edge);
    const Outcome o = run(j);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    const auto bytes = read_bytes(j.out_dir / "dravik000001.jpg");
    const Decoded d = libjpeg_decode(bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.width) << c.long_edge;
    EXPECT_EQ(d.height, c.height) << c.long_edge;
    EXPECT_EQ(d.luma_dc_step, c.luma_dc_step) << int(c.quality);
    // The EXIF sizes must follow the resized picture, not the source photo.
    EXPECT_EQ(exif_pixel_size(bytes), std::make_pair(std::uint32_t(c.width), std::uint32_t(c.height)));
    EXPECT_EQ(o.of("done")[0]["s"]["largest"], bytes.size());
  }
}

TEST_F(Worker, StandardInputAndOutput) {
  const Job j = job(photos(4));
  const fs::path path = write_job(j);
  {
    // "cancel" before the photos start: the run ends cancelled, and still says "done".
    Child child({built_paths::test_program, "--exportador", path.string()}, {},
                root_ / "stderr.txt");
    // Waiting for the greeting makes sure the worker is running before it is sent a command.
    ASSERT_EQ(child.line(), R"({"t":"hello"})");
    // The spaces around the word are deliberate: the command has to be recognised with them.
    child.write_stdin("  cancel \n");
    const Outcome o = finish(child);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    ASSERT_EQ(o.of("done").size(), 1u);
    EXPECT_TRUE(o.of("done")[0]["s"]["cancelled"].get<bool>());
  }
  {
    // Nobody reads the output: writes fail quietly and the batch goes on to the end.
    const Job other = [&] {
      // A new folder, so the four files counted below can only come from this run and not from the
      // cancelled one.
      Job k = j;
      k.out_dir = root_ / "sem-leitor";
      return k;
    }();
    Child child({built_paths::test_program, "--exportador", write_job(other).string()}, {},
                root_ / "stderr.txt", /*stdout_closed=*/true);
    // Writing to a closed pipe raises SIGPIPE, which by default kills the process. A normal exit
    // together with all four files shows that the worker gets past it.
    EXPECT_EQ(WEXITSTATUS(child.wait()), 0);
    EXPECT_EQ(outputs(other.out_dir).size(), 4u);
  }
}

// Shows that a stuck writer holds back the outcome, and that the worker doesn't stay behind for
// ever once its parent has gone.
TEST_F(Worker, HangingWriterThenClosedInputExitsSix) {
  const Job j = job(photos(6));
  Child child({built_paths::test_program, "--exportador", write_job(j).string()},
              {"DRAVIK_TEST_HANG_AFTER=2"}, root_ / "stderr.txt");
  // One writer stops for ever after the second written photo; the other writes the rest.
  int written = 0;
  // All six photos are reported even with one writer stuck, since it stops after its photo is
  // written. A missing line or an early "done" ends the test at once.
  while (written < 6) {
    const auto l = child.line();
    ASSERT_TRUE(l) << "the worker stopped talking after " << written << " photos";
    if (l->find("\"t\":\"x\"") != std::string::npos) ++written;
    ASSERT_EQ(l->find("\"t\":\"done\""), std::string::npos);
  }
  // No outcome comes while a writer hangs; progress goes on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    const auto l = child.line(std::chrono::seconds(10));  // progress comes every 100 ms
    ASSERT_TRUE(l);
    ASSERT_EQ(l->find("\"t\":\"done\""), std::string::npos);
  }
  // The parent goes away: the worker cancels and, still stuck 15 s later, ends itself.
  child.close_stdin();
  // The worker gives itself 15 seconds; 40 leaves room for a slow machine and still ends a test
  // whose worker never exits.
  const auto status = child.wait_for(std::chrono::seconds(40));
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 6);
}

// One job is reused with a single fault at a time, and each block puts its field back. Code 4
// stands for a job that can't be read or accepted, code 3 for a GPU-only job with no GPU.
TEST_F(Worker, ExitPaths) {
  {
    const Outcome o = run_path(root_ / "nada.json");
    EXPECT_EQ(o.exit_code(), 4);
    // The job is read before the greeting is sent, so an unreadable one leaves standard output
    // empty and the reason goes to stderr.
    EXPECT_TRUE(o.raw.empty());
    // The line the supervisor's readers know, then why.
    EXPECT_EQ(o.err, "exportador: não consegui ler o trabalho " + (root_ / "nada.json").string() +
                         "\nexportador: motivo: cannot open " + (root_ / "nada.json").string() +
                         ": No such file or directory\n");
  }
  Job j = job(photos(1));
  {
    j.long_edge = 2000;
    const Outcome o = run(j);
    EXPECT_EQ(o.exit_code(), 4);
    ASSERT_EQ(o.of("err").size(), 1u);
    EXPECT_EQ(o.of("err")[0]["m"],
              "Tamanho de exportação inválido (2000 px). Escolha 1.500, 3.500 ou 4.500 px, ou "
              "Original.");
    EXPECT_FALSE(o.of("err")[0]["fatal"].get<bool>());
    // A refused job ends with the "err" line, and no "done" follows it.
    EXPECT_EQ(o.raw.back(), o.of("err")[0].dump());
    j.long_edge = 0;
  }
  {
    // A GPU-only job where no mode opens: the loader finds no Vulkan driver.
    j.gpu_pref = "vulkan";
    j.gpu_only = true;
    // The Vulkan loader is pointed at a driver file that doesn't exist. Both variables are set
    // because loaders differ in which of the two names they read.
    const Outcome o = run(j, {"DRAVIK_GPU_ONLY_SECS=20", "VK_DRIVER_FILES=/nonexistent/dravik-no-driver.json",
                              "VK_ICD_FILENAMES=/nonexistent/dravik-no-driver.json"});
    EXPECT_EQ(o.exit_code(), 3);
    ASSERT_EQ(o.of("err").size(), 1u);
    EXPECT_TRUE(o.of("err")[0]["fatal"].get<bool>());
    j.gpu_pref.reset();
    j.gpu_only = false;
  }
  {
    // Asks to match the light to a reference photo without saying which one.
    j.light = app::exportador::LightJob{"reference", std::nullopt};
    const Outcome o = run(j);
    EXPECT_EQ(o.exit_code(), 4);
    ASSERT_EQ(o.of("err").size(), 1u);
    EXPECT_EQ(o.of("err")[0]["m"], "Escolha a foto de referência para igualar a luz.");
  }
}

// The program as shipped develops with its own fitted weight sets, not the tests' zero set.
// A NUL in a job path, as a byte piece or as a character of a text, would cut the path there: a
// photo "a.jpg" NUL "tail" exported as a.jpg, an output folder or a log named before the NUL.
// The worker refuses the job as unreadable, says which key and why, and writes nothing.
TEST_F(Worker, AJobPathHoldingANulIsRefusedBeforeAnythingIsWritten) {
  const fs::path photo_path = photos(1).front();
  // The length is given because a string made from a plain literal would end at the NUL and come
  // out empty.
  const std::string nul("\0", 1);
  const std::string out = (root_ / "saida").string();
  const std::string log_path = (root_ / "dravik.log").string();
  // Each path key is tried in both forms a job may use: an array of pieces in which the number 0
  // is a NUL byte, and one text with the NUL inside it.
  const struct {
    const char* key;
    json value;
  } cases[] = {
      {"files", json::array({json::array({photo_path.string(), 0, "tail"})})},
      {"files", json::array({photo_path.string() + nul + "tail"})},
      {"out_dir", json::array({out, 0, "x"})},
      {"out_dir", out + nul + "x"},
      {"log_path", json::array({log_path, 0, "x"})},
      {"log_path", log_path + nul + "x"},
  };
  const fs::path job_path = root_ / "exportacao-trabalho.json";
  // A valid job serves as the base, so the one key replaced in each case is the only thing that
  // can cause the refusal.
  const std::string good = job({photo_path}).serialize().value();
  for (const auto& c : cases) {
    json j = json::parse(good);
    j[c.key] = c.value;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // worker starts. The NUL is written as a JSON escape.
    std::ofstream(job_path, std::ios::binary) << j.dump();
    const Outcome o = run_path(job_path);
    EXPECT_EQ(o.exit_code(), 4) << j.dump();
    EXPECT_TRUE(o.raw.empty()) << j.dump();
    EXPECT_EQ(o.err, fmt::format("exportador: não consegui ler o trabalho {}\nexportador: motivo: "
                                 "invalid value for `{}`: the path holds a NUL byte, expected a "
                                 "path without NUL bytes\n",
                                 job_path.string(), c.key));
    // The listing takes in folders too, so even an empty output folder or a log cut at the NUL
    // would show. Just the job, the source photo and the child's stderr may be there.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      left.push_back(e.path().lexically_relative(root_).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"exportacao-trabalho.json", "fotos",
                                              "fotos/IMG_0001.jpg", "stderr.txt"}))
        << j.dump();
  }
}

// Checks that the batch goes through with the shipped weights. The look of the pictures is not
// judged here.
TEST_F(Worker, TheShippedProgramExportsWithItsFittedWeightSets) {
  const Job j = job(photos(3));
  const Outcome o = run(j, {}, built_paths::program);
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  const auto done = o.of("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["s"]["exported"], 3);
  EXPECT_TRUE(done[0]["s"]["failed"].empty());
  EXPECT_EQ(outputs(j.out_dir).size(), 3u);
}

// Each hook is an environment variable that ends the worker at a known point. What it managed to
// say before dying shows where that point is.
TEST_F(Worker, TestHooksEndTheProcess) {
  Job j = job(photos(4));
  {
    // The variable is empty: being set is enough to trigger this hook, and it acts before the
    // greeting.
    const Outcome o = run(j, {"DRAVIK_TEST_CHILD_DIE_AT_START="});
    EXPECT_EQ(o.signal(), SIGABRT);
    EXPECT_TRUE(o.raw.empty());
  }
  {
    j.gpu_pref = "vulkan";
    const Outcome o = run(j, {"DRAVIK_TEST_DIE_AFTER_HELLO=vulkan"});
    EXPECT_EQ(o.signal(), SIGABRT);
    EXPECT_EQ(o.raw, (std::vector<std::string>{R"({"t":"hello"})"}));
    j.gpu_pref.reset();
  }
  {
    const Outcome o = run(j, {"DRAVIK_TEST_CRASH_AFTER=2"});
    EXPECT_EQ(o.signal(), SIGABRT);
    // Exactly two photos were reported, so their lines had left the process before the abort and
    // were not lost in a buffer.
    EXPECT_EQ(o.of("x").size(), 2u);
    EXPECT_TRUE(o.of("done").empty());
    EXPECT_NE(log().find("[exportador] TESTE: queda simulada"), std::string::npos);
  }
  {
    // At safe level 1 the hook is not armed.
    j.level = 1;
    j.out_dir = root_ / "nivel-1";
    const Outcome o = run(j, {"DRAVIK_TEST_CRASH_AFTER=2"});
    EXPECT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_EQ(o.of("x").size(), 4u);
  }
}

// Three runs over the same photos: single photos that fail, a batch taken up again after a
// restart, and a batch split over two folders.
TEST_F(Worker, PerPhotoFailuresResumeAndSplit) {
  std::vector<fs::path> files = photos(4);
  write_bytes(files[1], {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02, 0x00});  // a cut JPEG
  files.push_back(root_ / "fotos" / "sumiu.jpg");                       // gone since the listing
  {
    const Job j = job(files);
    const Outcome o = run(j);
    // Photos that fail don't fail the batch: the exit code stays 0 and they are named in the
    // outcome.
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    const auto s = o.of("done")[0]["s"];
    EXPECT_EQ(s["exported"], 3);
    auto failed = s["failed"].get<std::vector<std::string>>();
    // Sorted so that the check doesn't depend on which failure was noticed first.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"IMG_0002.jpg", "sumiu.jpg"}));
    const std::string text = log();
    EXPECT_NE(text.find("erro ao decodificar o JPEG"), std::string::npos) << text;
    EXPECT_NE(text.find("não consegui ler o arquivo"), std::string::npos) << text;
    // The log names photos only in their anonymised form.
    EXPECT_EQ(text.find("IMG_0002"), std::string::npos) << text;
    EXPECT_EQ(text.find("sumiu"), std::string::npos) << text;
  }
  {
    // A restart: photos 0 and 2 were written before; numbering goes on from the saved number.
    Job j = job({files[0], files[2], files[3], files[0]});
    j.out_dir = root_ / "retomada";
    // The saved number belongs to the first place in the list and each photo adds its index: photo
    // 1 becomes 7 + 1 = 8 and photo 3 becomes 10. The total of 4 counts the two marked as done,
    // while "x" is sent only for the two written now. The first photo is listed twice, and each
    // place is handled on its own.
    j.resume = ResumeJob{7, {true, false, true, false}};
    const Outcome o = run(j);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_EQ(o.of("done")[0]["s"]["exported"], 4);
    EXPECT_EQ(outputs(j.out_dir), (std::vector<std::string>{"dravik000008.jpg", "dravik000010.jpg"}));
    EXPECT_EQ(o.of("x").size(), 2u);
  }
  {
    Job j = job({files[0], files[2], files[3]});
    j.out_dir = root_ / "separadas";
    // The second list gives each photo the index of its folder: a.jpg has 1 and goes to "Outras",
    // b.jpg has 0 and goes to "Melhores". The given names take the place of the numbered ones.
    j.split = engine::pipeline::SplitPlan{{"Melhores", "Outras"}, {1, 0, 1}};
    j.names = std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"};
    const Outcome o = run(j);
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    EXPECT_EQ(outputs(j.out_dir / "Melhores"), (std::vector<std::string>{"b.jpg"}));
    EXPECT_EQ(outputs(j.out_dir / "Outras"), (std::vector<std::string>{"a.jpg", "c.jpg"}));
  }
}

// Exports once without a limit to learn the natural size, then sets the limit to half of it, so
// the first attempt is certain to be too big whatever the encoder produces.
TEST_F(Worker, SizeCap) {
  const fs::path source = photo("textura.jpg", 640, 480);
  Job j = job({source});
  j.quality = 90;
  const Outcome free = run(j);
  ASSERT_EQ(free.exit_code(), 0) << free.err;
  const std::uint64_t uncapped = read_bytes(j.out_dir / "dravik000001.jpg").size();

  j.out_dir = root_ / "limitada";
  j.max_bytes = uncapped / 2;
  const Outcome capped = run(j);
  ASSERT_EQ(capped.exit_code(), 0) << capped.err;
  const auto bytes = read_bytes(j.out_dir / "dravik000001.jpg");
  EXPECT_LE(bytes.size(), j.max_bytes);
  const Decoded d = libjpeg_decode(bytes);
  ASSERT_TRUE(d.ok);
  // A factor of 2 means that the first component has twice the horizontal resolution of the colour
  // components. Exports within the limit have 1.
  EXPECT_EQ(d.h_samp, 2) << "an oversized first attempt falls back to 4:2:0";
}

TEST_F(Worker, LightMatchingAndStraightening) {
  Job j = job(photos(3));
  j.light = app::exportador::LightJob{"scene", std::nullopt};
  // The fourth photo carries a roll of 3 degrees in its XMP, so its angle comes from metadata
  // rather than from the picture. Added last, it becomes dravik000004.jpg.
  j.files.push_back(photo("torta.jpg", 400, 300, 1, 9,
                          R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:GPano="http://ns.google.com/photos/1.0/panorama/" GPano:PoseRollDegrees="3.0"/></rdf:RDF></x:xmpmeta>)"));
  j.straighten = true;
  const Outcome o = run(j);
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_EQ(o.of("done")[0]["s"]["exported"], 4);
  // The light pass reports its own progress before the export's.
  const auto p = o.of("p");
  // Only the measuring pass counts to 4 under this key, and it takes in all the photos, the tilted
  // one as well.
  EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](const json& m) { return m["p"]["measure_total"] == 4; }));
  const std::string text = log();
  EXPECT_NE(text.find("luz uniforme: medindo 4 fotos (por cena)"), std::string::npos) << text;
  EXPECT_NE(text.find("das 4 fotos recebem ajuste"), std::string::npos) << text;
  EXPECT_NE(text.find("(XMP), 400x300 -> "), std::string::npos) << text;
  EXPECT_NE(text.find("fotos endireitadas (1 pelos metadados, "), std::string::npos) << text;
  const Decoded d = libjpeg_decode(read_bytes(j.out_dir / "dravik000004.jpg"));
  ASSERT_TRUE(d.ok);
  // Turning a picture leaves empty corners, and cutting them away makes both sides shorter than
  // the stored 400 by 300.
  EXPECT_LT(d.width, 400);
  EXPECT_LT(d.height, 300);
}

TEST_F(Worker, MemoryBudgetAlwaysAdmitsOnePhoto) {
  const Job j = job(photos(3, 320, 240));
  // With a budget this small the batch must still finish, one photo at a time if need be, instead
  // of waiting for room that never comes.
  const Outcome o = run(j, {"DRAVIK_RAM_MB=1"});
  ASSERT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_EQ(o.of("done")[0]["s"]["exported"], 3);
}

// A destination that fills up, and one that only reads: the batch stops taking photos, says why,
// keeps what was written whole, and names every other photo by its source file, once.
TEST_F(Worker, ADestinationThatStopsTakingFilesStopsTheBatch) {
  // Mounting needs rights that many test machines don't give, so the test tries them first and is
  // skipped without them.
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
  std::vector<fs::path> files;
  // Noise at 400 by 400 stays large at quality 100, so forty of them are far more than the 600k
  // destination can hold.
  for (int i = 0; i < 40; ++i) files.push_back(photo(fmt::format("N{:02}.jpg", i), 400, 400, 1, 50 + i));
  struct Case {
    const char* mount;  // after the tmpfs is mounted
    int errno_value;
  };
  // The first case adds nothing and lets the small tmpfs fill up during the batch. The second
  // makes it read-only before the worker starts, so not one photo can be written.
  const Case cases[] = {{"true", ENOSPC}, {"mount -o remount,ro \"$d\"", EROFS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errno_value);
    Job j = job(files);
    j.quality = 100;
    j.out_dir = root_ / fmt::format("saida-{}", c.errno_value);
    const fs::path copy = root_ / fmt::format("copia-{}", c.errno_value);
    j.log_path = root_ / fmt::format("dravik-{}.log", c.errno_value);
    fs::create_directories(j.out_dir);
    const fs::path job_path = write_job(j);
    // Inside its own mount namespace the tmpfs hides the real folder; the copy is made in there.
    const std::string script = fmt::format(
        "d='{0}'; mount -t tmpfs -o size=600k tmpfs \"$d\" && {4} || exit 97; '{1}' --exportador "
        "'{2}'; code=$?; cp -r \"$d\" '{3}'; exit $code",
        j.out_dir.string(), built_paths::test_program, job_path.string(), copy.string(), c.mount);
    // One worker: what can be read ahead of the writer is bounded by the channels alone.
    Child child({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, {"DRAVIK_WORKERS=1"},
                root_ / "stderr.txt");
    ASSERT_TRUE(child.started());
    const Outcome o = finish(child);
    if (o.exit_code() == 97) GTEST_SKIP() << "tmpfs mount refused";
    // A destination that stops taking files is still an orderly end: the exit code is 0 and the
    // reason is in the outcome's "stopped" field.
    ASSERT_EQ(o.exit_code(), 0) << o.err;
    const auto done = o.of("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(o.raw.back(), done[0].dump());
    const json s = done[0]["s"];
    EXPECT_EQ(s["stopped"], *engine::pipeline::destination_failure(c.errno_value));
    EXPECT_LT(o.of("p").back()["p"]["imported"].get<int>(), 40) << "the reader went on";

    std::vector<std::string> accounted;
    // "i" is the photo's index in the job's file list, which leads from a written photo back to
    // its source name.
    for (const auto& x : o.of("x")) accounted.push_back(files.at(x["i"].get<std::size_t>()).filename());
    const auto failed = s["failed"].get<std::vector<std::string>>();
    EXPECT_EQ(s["exported"].get<std::size_t>(), accounted.size());
    // Each photo left out says why: the write that failed, or that the batch stopped first.
    const auto reasons = s["reasons"].get<std::vector<std::string>>();
    ASSERT_EQ(reasons.size(), failed.size());
    for (std::size_t i = 0; i < failed.size(); ++i) {
      EXPECT_FALSE(reasons[i].empty()) << failed[i] << " is listed without a reason";
    }
    // At least one photo must never have been tried, which shows that the batch stopped and didn't
    // fail its way through all forty.
    EXPECT_NE(
        std::find(reasons.begin(), reasons.end(), "não foi tentada: a exportação parou antes"),
        reasons.end());
    if (c.errno_value == ENOSPC) {
      EXPECT_FALSE(accounted.empty()) << "the tmpfs took no photo";
    }
    if (c.errno_value == EROFS) {
      EXPECT_TRUE(accounted.empty());
    }
    // Written and failed names together must equal the source list. A photo lost, or one named in
    // both lists, makes the sorted lists differ.
    accounted.insert(accounted.end(), failed.begin(), failed.end());
    std::sort(accounted.begin(), accounted.end());
    std::vector<std::string> all;
    // The zero-padded names are already in sorted order, so this list needs no sort.
    for (const auto& f : files) all.push_back(f.filename());
    EXPECT_EQ(accounted, all) << "each photo written, or named once as not written";

    const auto kept = outputs(copy);
    // Every file left in the destination is a reported photo. A half-written one would raise the
    // count, keep its .part ending or fail to decode.
    EXPECT_EQ(kept.size(), s["exported"].get<std::size_t>());
    for (const auto& name : kept) {
      EXPECT_FALSE(name.ends_with(".part")) << name;
      EXPECT_TRUE(libjpeg_decode(read_bytes(copy / name)).ok) << name;
    }
    EXPECT_NE(app_test::file_text(j.log_path)
                  .find("[exportador] exportação: a pasta de exportação parou de aceitar arquivos, "),
              std::string::npos);
  }
}

}  // namespace

namespace {

// A preset as Lightroom writes one: light, a relative white balance, a point curve, colour
// adjustments, a vignette, linear, radial and brushed corrections, a spot and a crop.
std::string lightroom_preset() {
  // The adjacent raw strings join into one text without line breaks. It touches many kinds of
  // setting at once, so that a reader that gives up on any of them shows in the log or in the
  // pictures.
  return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
         R"(<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/")"
         R"( crs:PresetType="Normal" crs:Version="15.0" crs:ProcessVersion="11.0")"
         R"( crs:Exposure2012="+0.60" crs:Contrast2012="+20" crs:Shadows2012="+15" crs:Whites2012="-10")"
         R"( crs:WhiteBalance="Custom" crs:IncrementalTemperature="+12" crs:IncrementalTint="+4")"
         R"( crs:HueAdjustmentRed="+10" crs:SaturationAdjustmentBlue="-20" crs:LuminanceAdjustmentOrange="+15")"
         R"( crs:PostCropVignetteAmount="-30")"
         R"( crs:HasCrop="True" crs:CropTop="0.05" crs:CropLeft="0.04" crs:CropBottom="0.96" crs:CropRight="0.95" crs:CropAngle="0">)"
         R"(<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>128, 150</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>)"
         R"(<crs:RetouchInfo><rdf:Seq><rdf:li>centerX = 0.5, centerY = 0.25, radius = 0.02, spotType = clone, opacity = 0.5</rdf:li></rdf:Seq></crs:RetouchInfo>)"
         R"(<crs:MaskGroupBasedCorrections><rdf:Seq>)"
         R"(<rdf:li><rdf:Description crs:What="Correction" crs:CorrectionActive="true" crs:CorrectionAmount="1" crs:LocalExposure2012="+0.50">)"
         R"(<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What="Mask/Gradient" crs:ZeroX="0.5" crs:ZeroY="0.6" crs:FullX="0.5" crs:FullY="0.1"/></rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>)"
         R"(<rdf:li><rdf:Description crs:What="Correction" crs:CorrectionActive="true" crs:CorrectionAmount="1" crs:LocalShadows2012="+0.40">)"
         R"(<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What="Mask/CircularGradient" crs:Top="0.2" crs:Left="0.2" crs:Bottom="0.8" crs:Right="0.8" crs:Feather="50"/></rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>)"
         R"(<rdf:li><rdf:Description crs:What="Correction" crs:CorrectionActive="true" crs:CorrectionAmount="1" crs:LocalExposure2012="-0.30">)"
         R"(<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What="Mask/Paint" crs:Radius="0.08" crs:Flow="100" crs:Dabs="d 0.30 0.40 d 0.40 0.45 d 0.50 0.50"/></rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>)"
         R"(</rdf:Seq></crs:MaskGroupBasedCorrections>)"
         R"(</rdf:Description></rdf:RDF></x:xmpmeta>)";
}

// Exports the same photos by four roads, the built-in look and three preset variants, and checks
// the result, the road named in the log and that no two roads give the same files.
TEST_F(Worker, UserPresetsExportFaithfullyAndFast) {
  const std::vector<fs::path> files = photos(4, 96, 64);
  struct Run {
    std::string name;
    std::optional<app::exportador::PresetJob> preset;
  };
  const std::vector<Run> runs = {
      {"padrao", std::nullopt},
      {"fiel", app::exportador::PresetJob{lightroom_preset(), "Meu preset", "meu_exato", true}},
      {"rapido", app::exportador::PresetJob{lightroom_preset(), "Meu preset", "meu_exato", false}},
      {"vivido", app::exportador::PresetJob{lightroom_preset(), "Meu preset", "meu_vivido", true}},
  };
  // Indexed by run, then by photo, then by byte.
  std::vector<std::vector<std::vector<std::uint8_t>>> exported;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    Job j = job(files);
    j.out_dir = root_ / ("saida-" + r.name);
    // Each run has its own log, so the lines counted below belong to that run alone.
    j.log_path = root_ / ("dravik-" + r.name + ".log");
    if (r.preset) j.look_id = "meu:p1";
    j.preset = r.preset;
    const Outcome o = run(j);
    ASSERT_EQ(o.exit_code(), 0) << o.err << app_test::file_text(j.log_path);
    ASSERT_EQ(o.of("done").size(), 1u);
    EXPECT_EQ(o.of("done")[0]["s"]["exported"], 4);
    const auto names = outputs(j.out_dir);
    ASSERT_EQ(names.size(), 4u);
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto& name : names) {
      bytes.push_back(read_bytes(j.out_dir / name));
      const Decoded d = libjpeg_decode(bytes.back());
      ASSERT_TRUE(d.ok) << name;
      // The preset's crop keeps 0.04 to 0.95 of the width, about 87 of 96 columns, so the full
      // size shows that the crop is not applied.
      EXPECT_EQ(std::pair(d.width, d.height), std::pair(96, 64)) << name;  // stored size, turned back
    }
    exported.push_back(std::move(bytes));

    const std::string text = app_test::file_text(j.log_path);
    std::size_t road = 0, tagged = 0;
    // Counts each mention of the road; starting one past the last match keeps the search moving.
    // One is expected for a batch of four photos, so the line is written per batch and not per
    // photo.
    for (std::size_t at = text.find("preset do cliente pelo Norvel"); at != std::string::npos;
         at = text.find("preset do cliente pelo Norvel", at + 1)) {
      ++road;
      const std::string line = text.substr(at, text.find('\n', at) - at);
      // The whole line is checked: the fixed text and then exactly seven more characters, whose
      // content is left open because it depends on the preset.
      if (line.starts_with("preset do cliente pelo Norvel (CPU), Automático do Dravik desligado [preset ") &&
          line.size() == std::string_view("preset do cliente pelo Norvel (CPU), Automático do Dravik desligado [preset ").size() + 7)
        ++tagged;
    }
    // Two of the four runs are faithful, "fiel" and "vivido". The other two must not mention this
    // road at all.
    const bool faithful = r.preset && r.preset->faithful;
    EXPECT_EQ(road, faithful ? 1u : 0u) << text;
    EXPECT_EQ(tagged, faithful ? 1u : 0u) << text;
    EXPECT_EQ(text.find("o Norvel não leu o .xmp"), std::string::npos) << text;
  }
  // Every road gives its own photos.
  for (std::size_t a = 0; a < exported.size(); ++a) {
    // Compares each pair once, six for four runs. Two runs count as different as soon as one of
    // their photos differs.
    for (std::size_t b = a + 1; b < exported.size(); ++b) {
      EXPECT_NE(exported[a], exported[b]) << runs[a].name << " and " << runs[b].name;
    }
  }
}

}  // namespace
