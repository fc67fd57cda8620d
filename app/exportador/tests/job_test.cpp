#include "app/exportador/job.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace app::exportador {
namespace {

Job full_job() {
  Job job;
  job.files = {"/fotos/a.jpg", "/fotos/São João/b.dng"};
  job.out_dir = "/saida";
  job.quality = 80;
  job.long_edge = 3500;
  job.max_bytes = 5'000'000;
  job.look_id = "meu:abc";
  job.night = true;
  job.preset = PresetJob{"<x:xmpmeta/>", "Meu preset", "meu_exato", true};
  job.slow = true;
  job.light = LightJob{"reference", "/fotos/a.jpg"};
  job.split = engine::pipeline::SplitPlan{{"Melhores", "Outras"}, {0, 1}};
  job.resume = ResumeJob{42, {true, false}};
  job.name = "Festa";
  job.names = std::vector<std::string>{"Festa-0001.jpg", "Festa-0002.jpg"};
  job.straighten = true;
  job.gpu_pref = "vulkan";
  job.gpu_bad = {"dx12"};
  job.gpu_only = true;
  job.level = 1;
  job.log_path = "/dados/dravik.log";
  return job;
}

// The smallest readable job: only the required keys.
nlohmann::json required_only() {
  return nlohmann::json::parse(R"({"files":["/f/a.jpg"],"out_dir":"/o","quality":80,
    "long_edge":0,"max_bytes":0,"look_id":"padrao","night":false,"slow":false,"level":0,
    "log_path":"/l"})");
}

TEST(JobFile, WritesTwentyKeysInOrderAndReadsBack) {
  const Job job = full_job();
  const auto text = job.serialize();
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->starts_with(
      R"({"files":["/fotos/a.jpg","/fotos/São João/b.dng"],"out_dir":"/saida","quality":80,)"));
  const auto parsed = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"files",    "out_dir", "quality",  "long_edge", "max_bytes",
                                      "look_id",  "night",   "preset",   "slow",      "light",
                                      "split",    "resume",  "name",     "names",     "straighten",
                                      "gpu_pref", "gpu_bad", "gpu_only", "level",     "log_path"}));
  EXPECT_EQ(parsed["preset"].dump(),
            R"({"xmp":"<x:xmpmeta/>","name":"Meu preset","variant":"meu_exato","faithful":true})");
  EXPECT_EQ(parsed["light"].dump(), R"(["reference","/fotos/a.jpg"])");
  EXPECT_EQ(parsed["split"].dump(), R"([["Melhores","Outras"],[0,1]])");
  EXPECT_EQ(parsed["resume"].dump(), R"([42,[true,false]])");

  const auto back = Job::deserialize(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, job);

  // Absent optional values are written as null and read back as absent.
  Job bare;
  bare.look_id = "padrao";
  const auto bare_text = bare.serialize();
  ASSERT_TRUE(bare_text);
  EXPECT_NE(bare_text->find(R"("preset":null,"slow":false,"light":null,"split":null,)"
                            R"("resume":null,"name":null,"names":null,"straighten":false,)"
                            R"("gpu_pref":null,"gpu_bad":[],)"),
            std::string::npos);
  EXPECT_EQ(Job::deserialize(*bare_text).value(), bare);
}

TEST(JobFile, DefaultsForAbsentKeys) {
  const auto job = Job::deserialize(required_only().dump());
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(job->preset);
  EXPECT_FALSE(job->light);
  EXPECT_FALSE(job->split);
  EXPECT_FALSE(job->resume);
  EXPECT_FALSE(job->name);
  EXPECT_FALSE(job->names);
  EXPECT_FALSE(job->gpu_pref);
  EXPECT_TRUE(job->gpu_bad.empty());
  EXPECT_FALSE(job->straighten);
  EXPECT_FALSE(job->gpu_only);

  // A job written before the slow mode reads as the normal pace.
  auto no_slow = required_only();
  no_slow.erase("slow");
  EXPECT_FALSE(Job::deserialize(no_slow.dump()).value().slow);

  // Null means absent for optional members; unknown keys and their values are skipped.
  auto extra = required_only();
  extra["preset"] = nullptr;
  extra["light"] = nullptr;
  extra["futuro"] = {{"quality", 1}, {"x", {1, 2}}};
  const auto read = Job::deserialize("  \n" + extra.dump() + " \r\n\t ");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->preset);
  EXPECT_EQ(read->quality, 80);
}

TEST(JobFile, RefusesBrokenJobs) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  auto with = [](const char* key, nlohmann::json value) {
    auto j = required_only();
    j[key] = std::move(value);
    return j.dump();
  };
  auto without = [](const char* key) {
    auto j = required_only();
    j.erase(key);
    return j.dump();
  };
  std::string doubled = required_only().dump();
  doubled.insert(1, R"("quality":60,)");
  std::string doubled_preset = with("preset", {{"xmp", "x"}, {"name", "n"}, {"variant", "v"}});
  doubled_preset.replace(doubled_preset.find(R"("name":"n")"), 10, R"("name":"n","name":"m")");

  const Case cases[] = {
      {without("level"), "missing field `level`"},
      {without("files"), "missing field `files`"},
      {without("log_path"), "missing field `log_path`"},
      {doubled, "duplicate field `quality`"},
      {doubled_preset, "duplicate field `name`"},
      {with("quality", 256), "`quality`"},
      {with("quality", -1), "`quality`"},
      {with("quality", 80.0), "`quality`"},
      {with("long_edge", 4294967296ull), "`long_edge`"},
      {with("level", nullptr), "`level`"},
      {with("straighten", nullptr), "`straighten`"},
      {with("night", "true"), "`night`"},
      {with("files", {"a", 1}), "`files`"},
      {with("split", {{"A"}, {0, 300}}), "`split`"},
      {with("split", {{"A"}}), "`split`"},
      {with("resume", {-1, {true}}), "`resume`"},
      {with("light", {"scene"}), "`light`"},
      {with("preset", {{"xmp", "x"}, {"name", "n"}}), "missing field `variant`"},
      {with("preset", "meu_exato"), "preset"},
      {required_only().dump() + " {}", ""},
      {"[1,2]", "length"},
      {"\"job\"", "job"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto job = Job::deserialize(c.text);
    ASSERT_FALSE(job) << c.text;
    EXPECT_NE(job.error().find(c.error_part), std::string::npos) << job.error();
  }
  // A key repeated inside a value the job does not know is not the job's concern.
  std::string inner = with("futuro", {{"a", 1}});
  inner.replace(inner.find(R"("a":1)"), 5, R"("a":1,"a":2)");
  EXPECT_TRUE(Job::deserialize(inner)) << inner;
}

TEST(JobFile, ArrayForms) {
  const Job job = full_job();
  const auto object = nlohmann::ordered_json::parse(job.serialize().value());
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [k, v] : object.items()) array.push_back(v);
  // The preset too may come as an array, and may end before `faithful`.
  array[7] = {"<x/>", "P", "meu_auto"};
  const auto read = Job::deserialize(array.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->preset, (PresetJob{"<x/>", "P", "meu_auto", false}));
  EXPECT_EQ(read->files, job.files);
  EXPECT_EQ(read->log_path, job.log_path);

  array.erase(19);
  EXPECT_FALSE(Job::deserialize(array.dump()));

  EXPECT_EQ(deserialize_preset_job(R"({"xmp":"x","name":"n","variant":"meu_vivido"})").value(),
            (PresetJob{"x", "n", "meu_vivido", false}));
  EXPECT_FALSE(deserialize_preset_job(R"(["x","n"])"));
  EXPECT_FALSE(deserialize_preset_job(R"(["x","n","v",true,1])"));
}

// The system gives paths as bytes: a card's Latin-1 names, or any bytes at all. The job carries
// every path back byte for byte, as pieces (texts of UTF-8 and byte numbers), while a path of
// UTF-8 stays the text that old job files hold.
TEST(JobFile, PathsThatAreNotUtf8TravelAsBytes) {
  struct Case {
    std::string path;
    std::string written;  // the JSON form
  };
  const Case cases[] = {
      {"/fotos/caf\xE9.jpg", R"(["/fotos/caf",233,".jpg"])"},
      {"/fotos/\xFF\xFE.jpg", R"(["/fotos/",255,254,".jpg"])"},
      {"\xE9", "[233]"},
      {"/a/\xED\xA0\x80/b", R"(["/a/",237,160,128,"/b"])"},   // an encoded surrogate
      {"/a/\xC0\xAF", R"(["/a/",192,175])"},                  // an overlong "/"
      {"/a/\xF4\x90\x80\x80", R"(["/a/",244,144,128,128])"},  // past U+10FFFF
      {"/a/S\xC3", R"(["/a/S",195])"},                        // cut short
      {"/a/S\xC3\xA3o \xE9/\xC3\xA3", R"(["/a/São ",233,"/ã"])"},
  };
  for (const auto& c : cases) {
    Job job = full_job();
    job.files = {"/fotos/a.jpg", c.path};
    job.out_dir = c.path;
    job.log_path = c.path;
    // Output names made from such photos' names keep their bytes too.
    job.names = std::vector<std::string>{"a.jpg", c.path};
    const auto text = job.serialize();
    ASSERT_TRUE(text) << text.error();
    const auto parsed = nlohmann::json::parse(*text);
    EXPECT_EQ(parsed["files"][0], "/fotos/a.jpg");
    EXPECT_EQ(parsed["files"][1].dump(), c.written);
    EXPECT_EQ(parsed["out_dir"].dump(), c.written);
    EXPECT_EQ(parsed["log_path"].dump(), c.written);
    EXPECT_EQ(parsed["names"][0], "a.jpg");
    EXPECT_EQ(parsed["names"][1].dump(), c.written);
    const auto back = Job::deserialize(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->files[1].native(), c.path);
    EXPECT_EQ(*back, job);
  }
  // Pieces may be split anywhere; bytes that make UTF-8 together read as that text.
  auto pieces = required_only();
  pieces["files"] = nlohmann::json::parse(R"([["/f/",195,163,"o","",".jpg"],[]])");
  const auto read = Job::deserialize(pieces.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->files, (std::vector<std::filesystem::path>{"/f/\xC3\xA3o.jpg", ""}));
  for (const char* bad : {R"([["/f/",256]])", R"([["/f/",-1]])", R"([["/f/",1.5]])",
                          R"([["/f/",["a"]]])", R"([["/f/",null]])", R"([{"b":"/f"}])"}) {
    pieces["files"] = nlohmann::json::parse(bad);
    const auto refused = Job::deserialize(pieces.dump());
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().find("`files`"), std::string::npos) << refused.error();
  }

  // Other texts come from the page and the preset store, always UTF-8: one that is not cannot
  // be written, and a job file that is not UTF-8 is refused when read.
  Job named = full_job();
  named.name = "\xFF";
  EXPECT_FALSE(named.serialize());
  EXPECT_FALSE(Job::deserialize(std::string(R"({"files":["\xFF"]})")));
}

// The system reads a path only up to a NUL byte: "/f/a.jpg" NUL "tail" would export /f/a.jpg,
// and a log or output folder so named would be another one. Whichever form the NUL comes in (a
// byte piece or a character of a text), the job is refused and the error names the key.
TEST(JobFile, APathHoldingANulIsRefused) {
  using nlohmann::json;
  const std::string nul("\0", 1);
  const struct {
    const char* key;
    json value;
  } cases[] = {
      {"files", json::parse(R"([["/f/a.jpg",0,"tail"]])")},
      {"files", json::array({"/f/a.jpg", "/f/b.jpg" + nul + "tail"})},
      {"files", json::parse(R"([[0]])")},
      {"out_dir", json::parse(R"(["/o",0,"x"])")},
      {"out_dir", "/o" + nul + "x"},
      {"out_dir", json::parse(R"(["/o/caf",233,"\u0000"])")},
      {"log_path", json::parse(R"(["/l",0])")},
      {"log_path", "/l" + nul},
      {"names", json::parse(R"([["a",0,".jpg"]])")},
      {"names", json::array({"a" + nul + ".jpg"})},
      {"light", json::array({"reference", "/f/a.jpg" + nul})},
      {"split", json::parse(R"([["Melhores\u0000x"],[0]])")},
  };
  for (const auto& c : cases) {
    auto j = required_only();
    j[c.key] = c.value;
    const std::string text = j.dump();
    const auto job = Job::deserialize(text);
    ASSERT_FALSE(job) << text;
    EXPECT_EQ(job.error(), fmt::format("invalid value for `{}`: the path holds a NUL byte, "
                                       "expected a path without NUL bytes",
                                       c.key))
        << text;
  }
}

TEST(JobFile, WrittenInPlaceAndFailuresReported) {
  char tmpl[] = "/tmp/dravik-job-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto path = dir / kJobFile;
  {
    std::ofstream(path) << std::string(10'000, 'x');  // a longer leftover is truncated
  }
  const Job job = full_job();
  ASSERT_TRUE(write_job_file(path, job));
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, job.serialize().value());
  EXPECT_EQ(Job::deserialize(text).value(), job);

  // The system's error number tells the failures apart; a full disk is an error, not a short
  // file taken for a job.
  const auto missing = write_job_file(dir / "missing" / kJobFile, job);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  const auto full = write_job_file("/dev/full", job);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ENOSPC);
  EXPECT_NE(full.error().log_text.find("No space left"), std::string::npos)
      << full.error().log_text;
  const auto folder = write_job_file(dir, job);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  Job unwritable = job;
  unwritable.look_id = "\xFF";
  const auto unformed = write_job_file(path, unwritable);
  ASSERT_FALSE(unformed);
  EXPECT_EQ(unformed.error().code, 0);
  std::filesystem::remove_all(dir);
}

TEST(GpuAdapters, SortedKeysAndList) {
  const GpuAdapterRecord a{"llvmpipe (LLVM 15.0.6, 256 bits)", "Cpu", "Vulkan", "Mesa 22.3.6",
                           true};
  EXPECT_EQ(serialize_gpu_adapters(a).dump(),
            R"j({"api":"Vulkan","chosen":true,"driver":"Mesa 22.3.6","kind":"Cpu",)j"
            R"j("name":"llvmpipe (LLVM 15.0.6, 256 bits)"})j");
  const GpuAdapterRecord b{"B", "DiscreteGpu", "Vulkan", "", false};
  const auto list = serialize_gpu_adapters(std::vector<GpuAdapterRecord>{b, a});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "B");
  EXPECT_EQ(list[1]["chosen"], true);
  EXPECT_EQ(serialize_gpu_adapters(std::vector<GpuAdapterRecord>{}).dump(), "[]");
}

}  // namespace
}  // namespace app::exportador
