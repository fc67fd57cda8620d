/*
 * Checks the diagnostic helpers: anonymised file names, UTC stamps, system facts, the timing line
 * of a run and the gate that limits simultaneous decodes. The GPU totals are shared by the whole
 * process, so run times are tested as growth since a recorded start, not as absolute values. The
 * gate test uses real threads and a gate of its own, leaving the shared instance alone.
 */
#include "engine/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/gpu/times.h"
#include "engine/pipeline/times.h"

namespace engine {
namespace {

// The fixed part is 18 characters: "foto-" (5), twelve lower-case hex digits and the dot at index
// 17. The length is tested first, so s[17] is never read from a shorter string.
bool anonymised_form(const std::string& s, std::string_view ext) {
  return s.size() == 18 + ext.size() && s.starts_with("foto-") && s[17] == '.' &&
         s.find_first_not_of("0123456789abcdef", 5) == 17 && s.ends_with(ext);
}

TEST(AnonName, HashesTheLowerCasedStemPerProcess) {
  const auto a = diag::anon_name("IMG_0001.CR3");
  ASSERT_TRUE(a);
  EXPECT_TRUE(anonymised_form(*a, "cr3")) << *a;
  // Results are compared with each other and not with a fixed hash, so the test holds whatever the
  // process hashes with.
  EXPECT_EQ(diag::anon_name("img_0001.cr3"), a);
  EXPECT_NE(diag::anon_name("IMG_0002.CR3"), a);
  // The extension is not part of the hash; the stem's letter case is folded in every script.
  EXPECT_EQ(diag::anon_name("IMG_0001.jpg")->substr(0, 17), a->substr(0, 17));
  EXPECT_EQ(diag::anon_name("ÇÃO_ΣΟΦΙΑ.JPG"), diag::anon_name("ção_σοφια.jpg"));
  EXPECT_EQ(diag::anon_name("ΟΔΟΣ.jpg"), diag::anon_name("οδος.jpg"));  // final sigma
  // Only the last extension is cut off: the stems are "a.b" and "a".
  EXPECT_NE(diag::anon_name("a.b.jpg"), diag::anon_name("a.jpg"));
}

TEST(AnonName, KindsAndAlreadyAnonymisedNames) {
  // A name already in the anonymised form is just lower-cased. Hashing it again would break the
  // link to the earlier mention of the same photo.
  EXPECT_EQ(diag::anon_name("foto-00A1B2C3D4E5.JPG"), "foto-00a1b2c3d4e5.jpg");
  for (const char* name : {"notes.txt", ".jpg", "IMG_0001", "IMG_0001.", "x.jpe", "x.avif"}) {
    EXPECT_FALSE(diag::anon_name(name)) << name;
  }
  for (const char* ext : {"jpg", "png", "tif", "arw", "cr2", "cr3", "nef", "dng", "raf", "orf",
                          "rw2", "raw", "xmp", "mp4", "mov", "mxf", "psd", "jpeg", "tiff", "heic",
                          "heif", "webp"}) {
    const auto n = diag::anon_name(std::string("Clip.") + ext);
    ASSERT_TRUE(n) << ext;
    EXPECT_TRUE(anonymised_form(*n, ext)) << *n;
  }
  // Not quite the anonymised form: hashed like any other name.
  const auto near = diag::anon_name("foto-00a1b2c3d4eg.jpg");
  ASSERT_TRUE(near);
  EXPECT_NE(*near, "foto-00a1b2c3d4eg.jpg");
}

TEST(UtcStamp, CivilDates) {
  EXPECT_EQ(diag::utc_stamp(0), "1970-01-01 00:00:00 UTC");
  // 2000 is divisible by 400 and so keeps its 29 February. The last row shows that the year may
  // grow to five digits.
  EXPECT_EQ(diag::utc_stamp(951782400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(diag::utc_stamp(4102444799), "2099-12-31 23:59:59 UTC");
  EXPECT_EQ(diag::utc_stamp(1709251199), "2024-02-29 23:59:59 UTC");
  EXPECT_EQ(diag::utc_stamp(253402300800), "10000-01-01 00:00:00 UTC");
}

TEST(SystemInfo, LinuxFacts) {
  EXPECT_EQ(diag::os_version_from("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
  EXPECT_EQ(diag::os_version_from(std::nullopt, "6.1.0"), "Linux (kernel 6.1.0)");
  EXPECT_EQ(diag::os_version_from("Arch Linux", std::nullopt), "Arch Linux");
  const diag::SystemInfo info = diag::system_info();
  EXPECT_EQ(info.os, "linux");
  EXPECT_NE(info.os_version.find("(kernel "), std::string::npos);
  EXPECT_EQ(info.arch, "x86_64");
  EXPECT_GE(info.cores, 1u);
  EXPECT_GT(info.ram_mb, 0u);
  EXPECT_LE(info.ram_free_mb, info.ram_mb);
}

TEST(RunTimes, TimingLineAndGpuGrowth) {
  // With no photos and no elapsed time, the averages and the rate must print as zero instead of
  // dividing by zero.
  RunTimes empty;
  EXPECT_EQ(pipeline::log_times("lote", empty, 0.0f, 4, 1),
            "tempos (lote): 0 fotos, 0.00 fotos/s, 4 trabalhadores, modo seguro 1 | ms por foto: "
            "ler 0.0, porteiro 0.0, decodificar 0.0, tratar 0.0 (rede 0.0, espera da placa 0.0, "
            "enviar 0.0, calcular 0.0, ler de volta 0.0), redimensionar 0.0, codificar 0.0, "
            "fila de gravação 0.0, gravar 0.0 | programas da placa: 0 em 0.0 ms");

  gpu::Times& totals = gpu::times();
  // Added before the start is recorded, so these 5 ms must not appear in the run's own upload
  // time.
  totals.upload_ns += 5'000'000;
  RunTimes run = RunTimes::starting_now();
  totals.upload_ns += 8'000'000;
  totals.compute_ns += 2'000'000;
  totals.pipeline_ns += 412'340'000;
  totals.pipelines_made += 2;
  // Relies on the first eight counters being the processor stages in the order of the printed
  // line; they receive 1 to 8 ms, which over two photos prints as 0.5 to 4.0.
  for (int c = 0; c < 8; ++c) run.add(static_cast<RunTimes::Counter>(c), 1'000'000ull * (c + 1));
  run.add(RunTimes::Photos, 2);
  // A GPU total below the recorded value (as if the record came from elsewhere) gives 0.
  run.counters[RunTimes::Readback] = totals.readback_ns.load() + 1;
  const RunTimes snap = run.with_gpu_times();
  EXPECT_EQ(snap.get(RunTimes::Upload), 8'000'000u);
  EXPECT_EQ(snap.get(RunTimes::Compute), 2'000'000u);
  EXPECT_EQ(snap.get(RunTimes::Readback), 0u);
  EXPECT_EQ(snap.get(RunTimes::Read), 1'000'000u);
  // The run's own slot still holds the total recorded at the start, which is the present total
  // less the 8 ms added since. Only the returned copy holds differences.
  EXPECT_EQ(run.get(RunTimes::Upload), totals.upload_ns.load() - 8'000'000);  // untouched
  // Two photos in 4 s give 0.50 a second, and 8 ms of upload gives 4.0 per photo. The time for GPU
  // programs at the end is a total, not divided by photos.
  EXPECT_EQ(pipeline::log_times("parcial", snap, 4.0f, 6, 0),
            "tempos (parcial): 2 fotos, 0.50 fotos/s, 6 trabalhadores, modo seguro 0 | ms por "
            "foto: ler 0.5, porteiro 1.0, decodificar 1.5, tratar 2.0 (rede 0.0, espera da placa "
            "0.0, enviar 4.0, calcular 1.0, ler de volta 0.0), redimensionar 2.5, codificar 3.0, "
            "fila de gravação 3.5, gravar 4.0 | programas da placa: 2 em 412.3 ms");
}

TEST(DecodeGateTest, LimitFromProcessorsAndMemory) {
  constexpr std::uint64_t GiB = 1ull << 30;
  // With ample memory the rows fit half the processors, rounded down but at least one: 8 gives 4,
  // 3 gives 1. Little memory lowers that (3 GiB gives 2, 2 GiB gives 1), and an unknown memory
  // size or processor count gives 2.
  EXPECT_EQ(DecodeGate::limit_for(1, 64 * GiB), 1u);
  EXPECT_EQ(DecodeGate::limit_for(8, 16 * GiB), 4u);
  EXPECT_EQ(DecodeGate::limit_for(8, 3 * GiB), 2u);
  EXPECT_EQ(DecodeGate::limit_for(8, 2 * GiB), 1u);
  EXPECT_EQ(DecodeGate::limit_for(8, std::nullopt), 2u);
  EXPECT_EQ(DecodeGate::limit_for(0, 16 * GiB), 2u);
  EXPECT_EQ(DecodeGate::limit_for(2, 16 * GiB), 1u);
  EXPECT_EQ(DecodeGate::limit_for(3, 5 * GiB), 1u);
  EXPECT_EQ(DecodeGate::instance().limit(), 2u);
}

TEST(DecodeGateTest, UrgentTakerGoesBeforeEarlierNormalOnes) {
  DecodeGate gate;
  gate.set_limit(2);
  // This thread takes both slots, so the two takers started below have to wait.
  gate.acquire();
  gate.acquire();
  std::atomic<int> order{0};
  std::atomic<int> normal_rank{0}, urgent_rank{0};
  std::thread normal([&] {
    gate.acquire();
    normal_rank = ++order;
    gate.release();
  });
  // Give the normal taker time to start waiting before the urgent one arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread urgent([&] {
    gate.acquire_urgent();
    // The rank is taken before the slot is given back, so a normal taker let in by that release
    // can only come second.
    urgent_rank = ++order;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.release();
  });
  // Waits until the urgent taker is queued, reading the count under the gate's mutex. The loop
  // gives up after about a second, so a taker that never queues does not block the test here.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(gate.mutex);
      if (gate.urgent_waiting == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gate.release();  // one slot frees: it must go to the urgent taker
  urgent.join();
  normal.join();
  EXPECT_EQ(urgent_rank.load(), 1);
  EXPECT_EQ(normal_rank.load(), 2);
  gate.release();
  EXPECT_EQ(gate.in_use(), 0u);

  // A limit of 0 acts as 1, and a raised limit lets waiting takers in at once.
  gate.set_limit(0);
  gate.acquire();
  std::thread second([&] { gate.acquire(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(gate.in_use(), 1u);
  // Raising the limit has to wake the waiting taker itself, as no slot is released here; otherwise
  // the join below would never return.
  gate.set_limit(3);
  second.join();
  EXPECT_EQ(gate.in_use(), 2u);
  gate.release();
  gate.release();
}

}  // namespace
}  // namespace engine
