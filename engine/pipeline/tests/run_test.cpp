// The batch's shared state and its two ends: the reader feeding a real channel from files on
// disk, and the writers putting what a channel brings into the destination folder.
#include "engine/pipeline/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_error.h"
#include "engine/cull/corrida.h"
#include "engine/diag.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/files.h"
#include "engine/tests/jpeg_maker.h"

namespace engine::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects log messages for one test. The sink holds a pointer to this object, so the destructor
// puts an empty sink back before the members go; otherwise a later message would write into a dead
// vector. Messages may come from several threads, hence the lock, and snapshot returns a copy that
// can be walked without it.
struct Log {
  std::mutex lock;
  std::vector<std::string> lines;
  Log() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard hold(lock);
      lines.emplace_back(r.message);
    });
  }
  ~Log() { base::log::set_sink({}); }
  std::vector<std::string> snapshot() {
    std::lock_guard hold(lock);
    return lines;
  }
};

// Gives one test its own folder. The process id and the test's full name keep tests running side
// by side apart, and anything left under the same name is removed first, so the files start from
// nothing.
struct BatchDir {
  fs::path path;
  BatchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() /
           fmt::format("dravik-run-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~BatchDir() { fs::remove_all(path); }
};

#if !defined(ENGINE_TEST_V2_DETAIL)

void put(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


TEST(RunShared, FailuresFatalSlotInFlightAndLargest) {
  RunShared shared;
  record_failure(shared.failed, "a.jpg");
  record_failure(shared.failed, "b.jpg", "o arquivo está vazio (0 bytes)");
  EXPECT_EQ(shared.failed.count.load(), 2u);
  EXPECT_EQ(failed_names(shared.failed), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(failed_reasons(shared.failed), (std::vector<std::string>{"", "o arquivo está vazio (0 bytes)"}));

  EXPECT_FALSE(shared.has_fatal());
  EXPECT_TRUE(shared.set_fatal("primeira"));
  // The slot takes one message for the batch, and the first one wins: a later fatal or a later
  // destination stop returns false and leaves "primeira" in place.
  EXPECT_FALSE(shared.set_fatal("segunda"));
  EXPECT_FALSE(shared.set_destination_stop("pasta cheia"));
  EXPECT_EQ(shared.fatal(), "primeira");
  EXPECT_FALSE(shared.destination_stop());
  EXPECT_FALSE(shared.destination_stopped());

  // A destination stop takes the same slot: the batch stops, but nothing fatal is reported.
  RunShared stopped;
  EXPECT_TRUE(stopped.set_destination_stop("pasta cheia"));
  EXPECT_FALSE(stopped.set_fatal("Placa de vídeo indisponível: depois"));
  EXPECT_FALSE(stopped.set_destination_stop("outra"));
  EXPECT_TRUE(stopped.has_fatal());
  EXPECT_TRUE(stopped.destination_stopped());
  EXPECT_FALSE(stopped.fatal());
  EXPECT_EQ(stopped.destination_stop(), "pasta cheia");

  shared.in_flight.enter(3, "x 10x20");
  shared.in_flight.enter(5, "y");
  shared.in_flight.enter(3, "x again");
  shared.in_flight.enter(7, "z");
  shared.in_flight.leave(3);
  EXPECT_EQ(shared.in_flight.labels(), (std::vector<std::string>{"y", "z"}));

  raise_to(shared.largest, 10);
  raise_to(shared.largest, 4);
  EXPECT_EQ(shared.largest.load(), 10u);
  // The four threads offer interleaved values, 0, 4, 8 and so on from the first and 3, 7, 11 from
  // the last, so they contend for the maximum all along. A lost update could leave a smaller
  // number; the right answer is the last thread's final offer, 1999 x 4 + 3 = 7999.
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t v = 0; v < 2000; ++v) raise_to(shared.largest, v * 4 + t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.largest.load(), 1999u * 4 + 3);
}

// Nineteen photos is one below the 20 of the long batch tested next, so the pause follows from the
// photo just done: 20 ms x 1.6 = 32 ms. It is checked from below, as a sleep may run over. The
// interval stays 0 because a short batch measures no slots.
TEST(SlowPace, ShortBatchPausesSixTenthsMoreThanEachPhoto) {
  const std::atomic<bool> cancel{false};
  SlowPace pace(19);
  const auto start = Clock::now();
  pace.wait(20ms, cancel);
  EXPECT_GE(Clock::now() - start, 32ms);
  EXPECT_EQ(pace.interval_us(), 0u);

  // The cancel flag ends even a long pause.
  std::atomic<bool> cancelled{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    cancelled = true;
  });
  const auto again = Clock::now();
  pace.wait(std::chrono::hours(1), cancelled);
  setter.join();
  EXPECT_LT(Clock::now() - again, 30s);
}

TEST(SlowPace, LongBatchMeasuresPhotosFourToTwelveThenKeepsSlots) {
  const std::atomic<bool> cancel{false};
  SlowPace pace(20);
  const auto start = Clock::now();
  // The first twelve photos are never paced, however long they took.
  for (int n = 1; n <= 12; ++n) {
    if (n == 12) std::this_thread::sleep_for(16ms);
    pace.wait(std::chrono::hours(1), cancel);
  }
  EXPECT_LT(Clock::now() - start, 30s);
  const std::uint64_t interval = pace.interval_us();
  // 2.14 x (at least 16 ms between photo 4 and photo 12) / 8.
  EXPECT_GE(interval, 4280u);
  EXPECT_LT(interval, 30'000'000u);

  // Photos 13 to 16 take the slots 0, 1, 2 and 3 intervals after photo 12.
  const auto paced = Clock::now();
  // A photo time of zero leaves the slots alone to set the pace. Photo 16 waits for slot 3, so at
  // the minimum interval the four calls take about 12.8 ms. The 2 ms allowance covers the time
  // between photo 12 and the clock reading above.
  for (int n = 13; n <= 16; ++n) pace.wait(0ms, cancel);
  EXPECT_GE(Clock::now() - paced, std::chrono::microseconds(3 * interval) - 2ms);
}

// Sends four photos through the reader: one readable, one missing, one already written and one of
// three meaningless bytes. All four count as imported. The written one also counts as treated and
// exported without being fed; the missing one goes to the failures; the other two reach the
// channel, because it is not the reader that judges whether a photo decodes.
TEST(PhotoReader, SkipsWrittenPhotosAndRecordsUnreadableOnesByPlainName) {
  Log log;
  BatchDir dir;
  const auto jpeg = testing::make_jpeg(testing::JpegFixture{}.size(16, 8));
  put(dir.path / "a.jpg", jpeg);
  put(dir.path / "c.jpg", jpeg);
  put(dir.path / "d.jpg", {1, 2, 3});
  const std::vector<fs::path> files = {dir.path / "a.jpg", dir.path / "IMG_0042.jpg",
                                       dir.path / "c.jpg", dir.path / "d.jpg"};
  const std::vector<bool> done = {false, false, true, false};
  const std::atomic<bool> cancel{false};
  RunShared shared;
  shared.live = 1;
  // The reader runs on this thread and nobody receives until it returns, so the channel must hold
  // everything it feeds. With less room than photos to feed, its send would wait forever.
  auto [tx, rx] = base::channel::bounded<PhotoInput>(8);
  run_photo_reader(std::move(tx), files, &done, cancel, shared);
  EXPECT_EQ(shared.live.load(), 0u);

  std::vector<PhotoInput> got;
  while (auto item = rx.recv()) got.push_back(std::move(*item));  // ends: the channel is closed
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].index, 0u);
  EXPECT_EQ(got[0].path, files[0]);
  EXPECT_TRUE(std::ranges::equal(got[0].bytes.bytes(), jpeg));
  EXPECT_EQ(got[1].index, 3u);
  EXPECT_TRUE(std::ranges::equal(got[1].bytes.bytes(), std::vector<std::uint8_t>{1, 2, 3}));

  EXPECT_EQ(shared.imported.load(), 4u);
  EXPECT_EQ(shared.treated.load(), 1u);
  EXPECT_EQ(shared.exported.load(), 1u);
  EXPECT_EQ(failed_names(shared.failed), (std::vector<std::string>{"IMG_0042.jpg"}));
  const auto lines = log.snapshot();
  const std::string expected = fmt::format("foto {}: não consegui ler o arquivo: {}",
                                           *diag::anon_name("IMG_0042.jpg"),
                                           base::os_error::log_text(ENOENT));
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
  for (const auto& line : lines) EXPECT_EQ(line.find("IMG_0042"), std::string::npos) << line;
}

TEST(PhotoReader, FeedsThePhotoReadAheadAsGivenAndReadsTheRest) {
  BatchDir dir;
  put(dir.path / "a.dng", {1, 2, 3});
  put(dir.path / "b.dng", {4, 5});
  const std::vector<fs::path> files = {dir.path / "a.dng", dir.path / "b.dng", dir.path / "a.dng"};
  const std::atomic<bool> cancel{false};
  const auto read = [&](const std::vector<bool>* done, std::optional<PhotoInput> ahead) {
    RunShared shared;
    shared.live = 1;
    auto [tx, rx] = base::channel::bounded<PhotoInput>(8);
    run_photo_reader(std::move(tx), files, done, cancel, shared, std::move(ahead));
    EXPECT_EQ(shared.imported.load(), files.size());
    EXPECT_EQ(shared.live.load(), 0u);
    std::vector<PhotoInput> got;
    while (auto item = rx.recv()) got.push_back(std::move(*item));
    return got;
  };
  const auto held = [](const PhotoFile& file) {
    return std::vector<std::uint8_t>(file.bytes().begin(), file.bytes().end());
  };
  // The bytes given for photo 0 are fed, not its file's; photo 2, the same file, is read.
  std::vector<PhotoInput> got = read(nullptr, PhotoInput{0, {}, std::vector<std::uint8_t>{9, 9}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].index, 0u);
  EXPECT_EQ(got[0].path, files[0]);
  EXPECT_EQ(held(got[0].bytes), (std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(held(got[1].bytes), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(held(got[2].bytes), (std::vector<std::uint8_t>{1, 2, 3}));
  // Photo 0 already written: what was given for it is never fed.
  const std::vector<bool> done = {true, false, false};
  got = read(&done, PhotoInput{0, {}, std::vector<std::uint8_t>{9, 9}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].index, 1u);
  EXPECT_EQ(held(got[1].bytes), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A file of `size` bytes that takes no room on the disk, beginning with `start`.
void sparse(const fs::path& path, const std::vector<std::uint8_t>& start, std::uint64_t size) {
  put(path, start);
  fs::resize_file(path, size);
}

TEST(PhotoReader, WhatIsNoPhotoFileFailsAloneWithoutBlockingOrFillingMemory) {
  Log log;
  BatchDir dir;
  const auto jpeg = testing::make_jpeg(testing::JpegFixture{}.size(16, 8));
  put(dir.path / "boa.jpg", jpeg);
  // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the
  // reader.
  ASSERT_EQ(::mkfifo((dir.path / "fila.jpg").c_str(), 0600), 0);
  // The link has a photo's name but leads to a device that gives zeros without end, so the check
  // has to look at what the name resolves to.
  fs::create_symlink("/dev/zero", dir.path / "zero.jpg");
  fs::create_directory(dir.path / "pasta.jpg");
  // Thirty GiB is far over the limit, while the next two files are one byte over theirs, which
  // pins the exact edge. The shifted operand is 64-bit because 30 << 30 does not fit an int.
  sparse(dir.path / "enorme.jpg", {0xFF, 0xD8, 0xFF}, std::uint64_t{30} << 30);
  sparse(dir.path / "grande.jpg", {0xFF, 0xD8, 0xFF}, kMaxJpegFileBytes + 1);
  sparse(dir.path / "grande.arw", {'I', 'I', 42, 0}, kMaxRawFileBytes + 1);
  // The log gets the system's own words beside the phrase of a failure the system gave.
  const struct {
    const char* name;
    const char* reason;
    std::string logged = reason;
  } refused[] = {
      {"fila.jpg", "não é um arquivo comum (é uma fila, um dispositivo ou um soquete)"},
      {"zero.jpg", "não é um arquivo comum (é uma fila, um dispositivo ou um soquete)"},
      {"pasta.jpg", "é uma pasta, não um arquivo", base::os_error::log_text(EISDIR)},
      {"enorme.jpg", "arquivo grande demais para uma foto JPEG (mais de 1 GiB)"},
      {"grande.jpg", "arquivo grande demais para uma foto JPEG (mais de 1 GiB)"},
      {"grande.arw", "arquivo grande demais para uma foto (mais de 4 GiB)"},
  };
  std::vector<fs::path> files;
  std::vector<std::string> names;
  for (const auto& r : refused) {
    files.push_back(dir.path / r.name);
    names.emplace_back(r.name);
  }
  files.push_back(dir.path / "boa.jpg");
  const std::atomic<bool> cancel{false};
  RunShared shared;
  shared.live = 1;
  auto [tx, rx] = base::channel::bounded<PhotoInput>(8);
  run_photo_reader(std::move(tx), files, nullptr, cancel, shared);
  std::vector<PhotoInput> got;
  while (auto item = rx.recv()) got.push_back(std::move(*item));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(got[0].bytes.bytes(), jpeg));
  EXPECT_EQ(shared.imported.load(), files.size());
  EXPECT_FALSE(shared.has_fatal());
  EXPECT_EQ(failed_names(shared.failed), names);
  const auto lines = log.snapshot();
  for (const auto& r : refused) {
    const std::string line = fmt::format("foto {}: não consegui ler o arquivo: {}",
                                         *diag::anon_name(r.name), r.logged);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  // Every other road reads through the same routine.
  EXPECT_EQ(read_photo_file(dir.path / "fila.jpg").error(), refused[0].reason);
  EXPECT_TRUE(std::ranges::equal(read_photo_file(dir.path / "boa.jpg")->bytes(), jpeg));
}

// The kB of the mapping that begins at `start` that the process holds in memory, from the
// system's own account of its mappings; none when no mapping begins there.
std::optional<std::uint64_t> resident_kb(const void* start) {
  std::ifstream maps("/proc/self/smaps");
  const auto want = reinterpret_cast<std::uintptr_t>(start);
  bool here = false;
  // A mapping's header line begins with its address range, such as 7f10a000-7f10c000, and its
  // fields follow on their own lines until the next header. A header is told from a field by a hex
  // digit at the start and a dash before the first space; the digit alone would not do, as field
  // names like AnonHugePages also begin with one.
  for (std::string line; std::getline(maps, line);) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash < line.find(' ') && std::isxdigit(line[0]) != 0) {
      here = std::stoull(line.substr(0, dash), nullptr, 16) == want;
    } else if (here && line.starts_with("Rss:")) {
      return std::stoull(line.substr(4));
    }
  }
  return std::nullopt;
}

// A file of gigabytes (a TIFF header, then nothing but zeros) is refused as no photo by each
// road that meets it, and sizing it up for the memory gate, the thumbnail and the burst reading
// costs the process the few pages those look at, not the file.
TEST(PhotoReader, AHugeFileCostsOnlyThePagesItsReadersLookAt) {
  BatchDir dir;
  // This is under the 4 GiB limit on raw files, so read_photo_file accepts it and the refusals
  // below come from the readers that look inside.
  const std::uint64_t size = std::uint64_t{7} << 29;  // 3.5 GiB, taking no room on the disk
  // Little-endian TIFF: the mark II, the number 42, and an offset of 8 to the first directory,
  // where the zeros begin and the directory therefore has no entries.
  sparse(dir.path / "enorme.dng", {'I', 'I', 42, 0, 8, 0, 0, 0}, size);
  const auto file = read_photo_file(dir.path / "enorme.dng");
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->size(), size);
  EXPECT_EQ(not_a_photo(*file), kNotAPhoto);
  EXPECT_EQ(decode_photo(*file, 0).error(), kNotAPhoto);
  EXPECT_EQ(decode_preview(*file, 1500).error(), kNotAPhoto);
  EXPECT_FALSE(decode_raw_rgba(*file, 1500));
  EXPECT_GT(photo_memory_estimate(*file, 0, true, true, 0), 0u);
  EXPECT_FALSE(cull::corrida::thumbnail(*file));
  const auto burst = cull::corrida::read_photo(*file, 0, true);
  EXPECT_FALSE(burst && burst->thumb);
  // Measured last, with the file still open, so the pages touched by all the readers above are
  // counted together. The lookup needs the bytes to begin exactly where the mapping does.
  const auto kb = resident_kb(file->bytes().data());
  ASSERT_TRUE(kb);
  EXPECT_LT(*kb, 1024u);
  EXPECT_FALSE(file->lost());
}

TEST(PhotoReader, StopsOnFatalSlotCancelOrWhenNoWorkerIsLeft) {
  BatchDir dir;
  put(dir.path / "a.jpg", {0xFF, 0xD8});
  const std::vector<fs::path> files(3, dir.path / "a.jpg");
  {
    RunShared shared;
    shared.live = 1;
    shared.set_fatal("Placa de vídeo indisponível: falhou");
    const std::atomic<bool> cancel{false};
    auto [tx, rx] = base::channel::bounded<PhotoInput>(8);
    run_photo_reader(std::move(tx), files, nullptr, cancel, shared);
    // recv returns empty instead of waiting because the reader took the sender with it and the
    // channel closed by the time it returned. Nothing was imported: the stop is seen before the
    // first photo is counted.
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_EQ(shared.imported.load(), 0u);
    EXPECT_EQ(shared.live.load(), 0u);
  }
  {
    RunShared shared;
    shared.live = 1;
    const std::atomic<bool> cancel{true};
    auto [tx, rx] = base::channel::bounded<PhotoInput>(8);
    run_photo_reader(std::move(tx), files, nullptr, cancel, shared);
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_EQ(shared.imported.load(), 0u);
  }
  {
    // The fatal slot filled while the reader waits on a full channel: it stops after that photo.
    RunShared shared;
    shared.live = 1;
    const std::atomic<bool> cancel{false};
    auto [tx, rx] = base::channel::bounded<PhotoInput>(1);
    std::thread reader([&, tx = std::move(tx)]() mutable {
      run_photo_reader(std::move(tx), files, nullptr, cancel, shared);
    });
    // Photo 0 fills the channel; once photo 1 is read the reader can only wait to send it.
    while (shared.imported.load() < 2) std::this_thread::sleep_for(1ms);
    // This must come before the first recv. Draining first would free the channel and could let
    // the reader start photo 2 before it saw the stop. As it is, taking photo 0 lets the waiting
    // send of photo 1 through, and the reader then finds the slot filled.
    shared.set_fatal("Placa de vídeo indisponível: falhou");
    std::vector<std::uint64_t> rest;
    while (auto item = rx.recv()) rest.push_back(item->index);
    reader.join();
    EXPECT_EQ(rest, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(shared.imported.load(), 2u);
  }
  {
    // No worker left: the reader gives up at its first send.
    RunShared shared;
    shared.live = 1;
    const std::atomic<bool> cancel{false};
    auto [tx, rx] = base::channel::bounded<PhotoInput>(8);
    rx.close();
    run_photo_reader(std::move(tx), files, nullptr, cancel, shared);
    // The photo is read and counted before the send fails, hence 1 and not 0; live must still come
    // down on this way out.
    EXPECT_EQ(shared.imported.load(), 1u);
    EXPECT_EQ(shared.live.load(), 0u);
  }
}

// Two threads share one receiver and compete for free names in the same folder. Folder 0 is
// Melhores, and 7 lies past the two folders and falls to Outras. Both target names are taken
// beforehand, so every write has to find a numbered one and leave the existing file as it was.
TEST(PhotoWriter, TwoWritersTakeFreeNamesAndFolders) {
  Log log;
  BatchDir dir;
  fs::create_directories(dir.path / "Melhores");
  fs::create_directories(dir.path / "Outras");
  put(dir.path / "Melhores" / "A.jpg", {9});
  put(dir.path / "Outras" / "LEIAME", {9});
  const std::optional<SplitPlan> split = SplitPlan{{"Melhores", "Outras"}, {}};
  RunShared shared;
  shared.live = 2;
  std::mutex lock;
  std::vector<std::uint64_t> written;
  const WrittenHook hook = [&](std::uint64_t i) {
    std::lock_guard hold(lock);
    written.push_back(i);
  };
  auto [tx, rx] = base::channel::bounded<PhotoOutput>(8);
  const auto shared_rx = std::make_shared<OutputReceiver>(std::move(rx));
  const std::vector<std::uint8_t> small(10, 1), big(300, 2);
  ASSERT_TRUE(tx.send(PhotoOutput{"A.jpg", small, 4, 0, "a.jpg"}));
  ASSERT_TRUE(tx.send(PhotoOutput{"A.jpg", big, 5, 0, "b.jpg"}));
  ASSERT_TRUE(tx.send(PhotoOutput{"LEIAME", small, 6, 7, "c.jpg"}));  // past the folders: the last one
  std::thread a(run_photo_writer, shared_rx, dir.path, std::cref(split), std::ref(shared),
                std::cref(hook));
  std::thread b(run_photo_writer, shared_rx, dir.path, std::cref(split), std::ref(shared),
                std::cref(hook));
  {
    // Destroying the last sender closes the channel. Without this the writers would wait for more
    // output after the third photo and the joins would not return.
    auto sender = std::move(tx);
  }
  a.join();
  b.join();
  EXPECT_EQ(shared.live.load(), 0u);
  EXPECT_EQ(shared.exported.load(), 3u);
  EXPECT_EQ(shared.largest.load(), 300u);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::uint64_t>{4, 5, 6}));
  // A.jpg was taken: the two new ones are A_1.jpg and A_2.jpg in either order.
  const auto one = get(dir.path / "Melhores" / "A_1.jpg");
  const auto two = get(dir.path / "Melhores" / "A_2.jpg");
  EXPECT_TRUE((one == small && two == big) || (one == big && two == small));
  EXPECT_EQ(get(dir.path / "Melhores" / "A.jpg"), (std::vector<std::uint8_t>{9}));
  EXPECT_EQ(get(dir.path / "Outras" / "LEIAME_1"), small);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
    EXPECT_FALSE(entry.path().native().ends_with(".part")) << entry.path();
  }
}

TEST(DestinationFailure, WhatStopsTheBatchAndWhatFailsOneFileAlone) {
  // The codes fall into groups that share one whole sentence: no room, refused, gone, and a
  // failing disk. A code with a sentence stops the batch; a code with none fails one photo.
  const std::string full = *destination_failure(ENOSPC);
  const std::string refuses = *destination_failure(EROFS);
  const std::string gone = *destination_failure(ENOENT);
  EXPECT_TRUE(full.starts_with("A pasta de exportação ficou sem espaço, e a exportação parou."));
  EXPECT_TRUE(refuses.starts_with("A pasta de exportação não aceita mais gravação")) << refuses;
  EXPECT_TRUE(gone.starts_with("A pasta de exportação sumiu")) << gone;
  EXPECT_TRUE(destination_failure(EIO)->starts_with("O disco da pasta de exportação falhou"));
  EXPECT_EQ(destination_failure(EDQUOT), full);
  EXPECT_EQ(destination_failure(EACCES), refuses);
  EXPECT_EQ(destination_failure(EPERM), refuses);
  EXPECT_EQ(destination_failure(ENOTDIR), gone);
  // A network folder whose handle went stale, or a disk that left, is gone for every later photo.
  EXPECT_EQ(destination_failure(ESTALE), gone);
  EXPECT_EQ(destination_failure(ENODEV), gone);
  for (const int code : {EEXIST, ENAMETOOLONG, EINVAL, EFBIG, EMFILE, kWriteRevoked}) {
    EXPECT_FALSE(destination_failure(code)) << code;
  }
}

// One writer; the folder goes away after the third photo. A name the folder refuses fails that
// photo alone; the first write into the vanished folder stops the writing, and what comes after
// it is not tried.
TEST(PhotoWriter, AVanishedDestinationStopsTheWritingAndFailedPhotosKeepTheirSourceNames) {
  Log log;
  BatchDir dir;
  const fs::path out = dir.path / "saida";
  fs::create_directories(out);
  RunShared shared;
  shared.live = 1;
  std::vector<std::uint64_t> written;
  const WrittenHook hook = [&](std::uint64_t i) {
    written.push_back(i);
    // The hook runs once a photo is written, so the folder is moved away between photo 2 and photo
    // 3, with photo 2 already complete in it.
    if (i == 2) fs::rename(out, dir.path / "levada");
  };
  // With its extension the name is 304 bytes, over the 255 that common Linux file systems allow,
  // so the failure is about this name and not the folder.
  const std::string too_long(300, 'n');
  auto [tx, rx] = base::channel::bounded<PhotoOutput>(8);
  ASSERT_TRUE(tx.send(PhotoOutput{"a.jpg", {1}, 0, 0, "IMG_0001.CR3"}));
  ASSERT_TRUE(tx.send(PhotoOutput{too_long + ".jpg", {1}, 1, 0, "IMG_0002.CR3"}));
  ASSERT_TRUE(tx.send(PhotoOutput{"Casamento Ana.jpg", {1}, 2, 0, "IMG_0003.CR3"}));
  // This is the photo that meets the missing folder. It fails and stops the batch; the two queued
  // after it end up in unwritten() and not among the failures.
  ASSERT_TRUE(tx.send(PhotoOutput{"c.jpg", {1}, 3, 0, "IMG_0004.CR3"}));
  ASSERT_TRUE(tx.send(PhotoOutput{"d.jpg", {1}, 4, 0, "IMG_0005.CR3"}));
  ASSERT_TRUE(tx.send(PhotoOutput{"e.jpg", {1}, 5, 0, "IMG_0006.CR3"}));
  { auto sender = std::move(tx); }
  run_photo_writer(std::make_shared<OutputReceiver>(std::move(rx)), out, std::nullopt, shared,
                   hook);
  EXPECT_EQ(shared.live.load(), 0u);
  EXPECT_EQ(written, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(shared.exported.load(), 2u);
  EXPECT_EQ(failed_names(shared.failed), (std::vector<std::string>{"IMG_0002.CR3", "IMG_0004.CR3"}));
  EXPECT_EQ(failed_reasons(shared.failed),
            (std::vector<std::string>{"não consegui gravar: o nome ou o caminho é longo demais para o disco",
                                      "não consegui gravar: o arquivo ou a pasta não existe (foi apagado, "
                                      "movido ou o disco foi desconectado)"}));
  EXPECT_EQ(shared.destination_stop(), destination_failure(ENOENT));
  EXPECT_FALSE(shared.fatal());
  EXPECT_EQ(shared.unwritten(), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::exists(dir.path / "levada" / "Casamento Ana.jpg"));
  // The log names the output by its anonymised name, keeps the system's own words beside the
  // phrase, and says once that the batch stops.
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("foto {}: não consegui gravar: o nome ou o caminho é longo demais "
                                  "para o disco (File name too long, os error 36)",
                                  *diag::anon_name(too_long + ".jpg")));
  const std::string gone = fmt::format("{} (No such file or directory, os error 2)",
                                       base::os_error::phrase(ENOENT));
  EXPECT_EQ(lines[1], fmt::format("foto {}: não consegui gravar: {}", *diag::anon_name("c.jpg"), gone));
  EXPECT_EQ(lines[2],
            "exportação: a pasta de exportação parou de aceitar arquivos, e o lote não lê nem grava "
            "mais fotos: " + gone);
}

TEST(CutOutputPath, PlannedNameInItsFolderOrTheDefaultNumber) {
  const fs::path out = "/destino";
  // The second list gives a folder number per photo: photo 0 goes to folder 1, photo 1 to folder
  // 0, and photo 2 names folder 9, which does not exist and falls to the last one.
  const std::optional<SplitPlan> split = SplitPlan{{"Melhores", "Outras"}, {1, 0, 9}};
  const std::optional<std::vector<std::string>> names = std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"};
  EXPECT_EQ(cut_output_path(out, split, names, 0, 5), out / "Outras" / "a.jpg");
  EXPECT_EQ(cut_output_path(out, split, names, 2, 5), out / "Outras" / "c.jpg");
  EXPECT_EQ(cut_output_path(out, std::nullopt, names, 1, 5), out / "b.jpg");
  // Past the names, and without them: the default numbered name from the start.
  EXPECT_EQ(cut_output_path(out, split, names, 3, 5), out / "Melhores" / "dravik000008.jpg");
  // The number is the start plus the index: 41 + 1 = 42, padded to six digits, and likewise 5 + 3
  // = 8 above, where a photo past the plan's list lands in folder 0.
  EXPECT_EQ(cut_output_path(out, std::nullopt, std::nullopt, 1, 41), out / "dravik000042.jpg");
}

TEST(PhotoMemoryEstimate, FrameFoundSoiWithoutFrameAndRawGuess) {
  const auto jpeg = testing::make_jpeg(testing::JpegFixture{}.size(64, 48));
  constexpr std::uint64_t kStraighten = 67'108'864;
  // Without a frame header: FF D8 then bytes that hold no marker.
  std::vector<std::uint8_t> soi(1000, 0x11);
  soi[0] = 0xFF;
  soi[1] = 0xD8;
  const std::vector<std::uint8_t> raw(30'000'000, 0x5A);  // no raw probe reads this
  // A found frame costs 14 bytes a pixel: 64 x 48 x 14 = 43,008. A JPEG with no frame is guessed
  // at 24 times its length. Straightening adds 4 bytes per output pixel and a fixed 67,108,864. An
  // edge of 1500 does not enlarge the 64 x 48 photo, but when the size is unknown the output is
  // taken as a full square of that edge. For the raw with edge 0, one pixel a byte in 3:2 gives
  // 6,708 x 4,472.
  struct Case {
    const std::vector<std::uint8_t>* file;
    std::uint32_t long_edge;
    bool straighten;
    std::uint64_t want;
  } cases[] = {
      {&jpeg, 0, false, 14u * 64 * 48},
      {&jpeg, 1500, true, 14u * 64 * 48 + 4u * 64 * 48 + kStraighten},
      {&soi, 0, false, 24'000},
      {&soi, 1500, true, 24'000 + 4ull * 1500 * 1500 + kStraighten},
      // Long edge 0: the 3:2 guess of 12,000,000 pixels for a short file, 4,243 x 2,828.
      {&soi, 0, true, 24'000 + 4ull * 4243 * 2828 + kStraighten},
      {&raw, 0, false, 2'726'297'600},
      {&raw, 0, true, 2'726'297'600 + 4ull * 6708 * 4472 + kStraighten},
      {&raw, 3500, true, raw_memory_estimate(raw, 3500) + 4ull * 3500 * 3500 + kStraighten},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(photo_memory_estimate(*c.file, c.long_edge, c.straighten), c.want)
        << c.file->size() << " bytes, edge " << c.long_edge << ", straighten " << c.straighten;
  }
}

TEST(PhotoMemoryEstimate, TheFaithfulRenderAddsItsCopiesAndMasks) {
  const auto jpeg = testing::make_jpeg(testing::JpegFixture{}.size(64, 48));
  const std::uint64_t base = 14u * 64 * 48;
  // The first row comes to 43,008 + 552,960 + 98,304 = 694,272 bytes. An edge of 1500 changes
  // nothing, as the photo is not enlarged, and two masks add nothing. At edge 32 the output is 768
  // pixels, and three masks add (4 x 3 + 20) x 768 = 24,576. In the last row straightening is
  // charged on the full 64 x 48, not on the reduced size.
  struct Case {
    std::uint32_t long_edge;
    std::size_t masks;
    bool straighten;
    std::uint64_t want;
  } cases[] = {
      // At its own size: 180 x the output plus 32 x the photo.
      {0, 0, false, base + 180u * 64 * 48 + 32u * 64 * 48},
      {1500, 2, false, base + 180u * 64 * 48 + 32u * 64 * 48},
      // Brought to 32 on the long side (24 on the other); three masks and more count.
      {32, 3, false, base + 180u * 32 * 24 + 32u * 64 * 48 + (4u * 3 + 20) * 32 * 24},
      {32, 2, true, base + 180u * 32 * 24 + 32u * 64 * 48 + 4u * 64 * 48 + 67'108'864},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(photo_memory_estimate(jpeg, c.long_edge, c.straighten, true, c.masks), c.want)
        << c.long_edge << " " << c.masks;
  }
  EXPECT_EQ(photo_memory_estimate(jpeg, 32, false, false, 9), base);
}

TEST(WorkerSwitches, LongEdgeLabelAndReduceBefore) {
  EXPECT_EQ(long_edge_label(0), "tamanho original");
  EXPECT_EQ(long_edge_label(3500), "lado maior 3500 px");
  ::unsetenv("DRAVIK_REDUZIR_ANTES");
  EXPECT_FALSE(reduce_before());
  for (const char* on : {"1", " 1\t", "\u00a01"}) {
    ::setenv("DRAVIK_REDUZIR_ANTES", on, 1);
    EXPECT_TRUE(reduce_before()) << on;
  }
  for (const char* off : {"0", "", "11", "sim", "\xff"}) {
    ::setenv("DRAVIK_REDUZIR_ANTES", off, 1);
    EXPECT_FALSE(reduce_before()) << off;
  }
  ::unsetenv("DRAVIK_REDUZIR_ANTES");
}

#endif

// Both builds below start from this look. The four strengths are set to known values away from
// zero, so a scaling of any of them shows in the result.
LookSpec detailed_look() {
  LookSpec look = *looks::find("padrao");
  look.detail = 0.5f;
  look.local_contrast = 0.2f;
  look.denoise = 0.6f;
  look.color_denoise = 0.4f;
  return look;
}

#if !defined(ENGINE_TEST_V2_DETAIL)

TEST(IsoAdaptation, LowIsoTurnsDetailDownAndModelsUp) {
  struct Case {
    std::optional<std::uint32_t> iso;
    // The factor is 0.3 up to ISO 400 and rises by 0.7 / 3 with each doubling until it reaches 1
    // at 3200. ISO 0 and an unknown ISO leave the look alone.
    float s;  // 1: unchanged
  } cases[] = {{100, 0.3f}, {400, 0.3f}, {800, 0.3f + 0.7f / 3.0f}, {1600, 0.3f + 1.4f / 3.0f},
               {3200, 1.0f}, {12800, 1.0f}, {0, 1.0f}, {std::nullopt, 1.0f}};
  for (const auto& c : cases) {
    const LookSpec got = adapt_to_iso(detailed_look(), c.iso);
    // What the denoise strengths lose, the models gain. At ISO 800 the factor s is 0.533, so
    // denoise becomes 0.6 x 0.533 = 0.32, the model gain is 0.84 / 0.7 = 1.2 and detail becomes
    // 0.6. At s = 1 the formula itself gives 1, so there is no jump at ISO 3200.
    const float model = c.s < 1.0f ? (1.0f - 0.3f * c.s) / 0.7f : 1.0f;
    EXPECT_NEAR(got.denoise, 0.6f * c.s, 1e-5f) << c.iso.value_or(0);
    EXPECT_NEAR(got.color_denoise, 0.4f * c.s, 1e-5f);
    EXPECT_NEAR(got.detail, 0.5f * model, 1e-5f);
    EXPECT_NEAR(got.local_contrast, 0.2f * model, 1e-5f);
    EXPECT_EQ(got.shadow_delta, detailed_look().shadow_delta);
  }
  // ISO 400: s = 0.3, so the detail strengths become 0.18 and 0.12 and the models gain 1.3.
  const LookSpec at400 = adapt_to_iso(detailed_look(), 400);
  EXPECT_NEAR(at400.detail, 0.65f, 1e-5f);
  EXPECT_NEAR(at400.local_contrast, 0.26f, 1e-5f);
  // Without detail strengths nothing changes.
  LookSpec plain = detailed_look();
  // With both strengths at zero there is nothing to turn down, so the models get no gain either:
  // detail stays at 0.5 where ISO 100 would otherwise give 0.65.
  plain.denoise = 0;
  plain.color_denoise = 0;
  EXPECT_EQ(adapt_to_iso(plain, 100).detail, 0.5f);
}

#else

// In this build the ISO changes neither value: at ISO 100 the other build gives denoise 0.18 and
// detail 0.65, while here both come back exactly as set, which is why the floats are compared for
// equality.
TEST(IsoAdaptation, SecondDetailHandlingLeavesTheLookAlone) {
  const LookSpec got = adapt_to_iso(detailed_look(), 100);
  EXPECT_EQ(got.denoise, 0.6f);
  EXPECT_EQ(got.detail, 0.5f);
}

#endif

}  // namespace
}  // namespace engine::pipeline
