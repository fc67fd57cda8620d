#include "base/file.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "base-file-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Every name in the folder, to show that no temporary file is left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// A file of many huge pages (whose room the pool maps ahead of the copies) reads back whole,
// byte for byte, as does one cut at a limit that is no multiple of the read size.
TEST_F(FileTest, ReadsALargeFileWholeAndCut) {
  std::string large(std::size_t{23} << 20 | 4321, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>((i * 2654435761u) >> 13);
  put(dir_ / "large.bin", large);
  // A later case of this process lowers the file size limit.
  if (fs::file_size(dir_ / "large.bin") != large.size())
    GTEST_SKIP() << "the process may not make large files";
  const auto whole = base::file::read<char>(dir_ / "large.bin", large.size());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::string_view(whole->data(), whole->size()) == large);
  const std::size_t limit = (std::size_t{17} << 20) + 77;
  const auto head = base::file::read_head<std::uint8_t>(dir_ / "large.bin", limit);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->size(), limit);
  EXPECT_EQ(std::memcmp(head->data(), large.data(), limit), 0);
}

// A mapped file that shrinks under its reader (cut by another program, or its card pulled out)
// reads as zeros where it is gone and says so, instead of ending the process; what is still
// there reads as it was, and a later mapping knows nothing of the earlier one's loss.
TEST_F(FileTest, MappedFileThatShrinksReadsZerosAndSaysItLostPages) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string text(3 * page + 100, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251 + 1);
  const fs::path p = dir_ / "encolhe.dng";
  put(p, text);  // before the case that lowers the file size limit
  auto mapped = base::file::map_read(p, text.size());
  ASSERT_TRUE(mapped) << mapped.error().message;
  ASSERT_EQ(mapped->size(), text.size());
  EXPECT_EQ(std::memcmp(mapped->bytes().data(), text.data(), text.size()), 0);
  EXPECT_FALSE(mapped->lost());

  {
    const base::file::Mapped copy = *mapped;  // the copies share one mapping
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(page)), 0);
    const volatile std::uint8_t* bytes = copy.bytes().data();
    EXPECT_EQ(bytes[page - 1], static_cast<std::uint8_t>(text[page - 1]));
    EXPECT_EQ(bytes[2 * page + 7], 0);
    EXPECT_EQ(bytes[3 * page + 99], 0);
    EXPECT_TRUE(copy.lost());
    EXPECT_TRUE(mapped->lost());
  }

  *mapped = base::file::Mapped();
  mapped = base::file::map_read(p);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->size(), page);
  EXPECT_FALSE(mapped->lost());
  put(dir_ / "vazio.dng", "");
  const auto empty = base::file::map_read(dir_ / "vazio.dng");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A mapped file whose bytes are changed while it is read (rewritten in place under the same
// inode, as some metadata tools do, or appended to) may mix two files' bytes without any page
// going missing: the mapping says it lost them, and a later mapping starts afresh. What happens
// to the name alone (another file renamed over it, its removal, a new mode) leaves the bytes
// mapped whole, and so does reading it. For a file only ever appended to, an append is no change,
// while a cut, a replacement or a removal is.
TEST_F(FileTest, MappedFileChangedUnderItsReaderSaysItLostItsBytes) {
  const std::string before(5000, 'a');
  const auto rewrite = [](const fs::path& p, const std::string& text, int flags) {
    const int fd = ::open(p.c_str(), O_WRONLY | flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool lost, cut_or_replaced;
  };
  const Case cases[] = {
      {"rewritten in place, the same size",
       [&](const fs::path& p) { rewrite(p, std::string(5000, 'b'), O_TRUNC); }, true, false},
      {"rewritten in place, shorter",
       [&](const fs::path& p) { rewrite(p, std::string(3000, 'b'), O_TRUNC); }, true, true},
      {"rewritten in place, longer",
       [&](const fs::path& p) { rewrite(p, std::string(9000, 'b'), O_TRUNC); }, true, false},
      {"appended to", [&](const fs::path& p) { rewrite(p, "linha\n", O_APPEND); }, true, false},
      {"replaced under its name",
       [&](const fs::path& p) {
         put(fs::path(p) += ".novo", before);
         fs::rename(fs::path(p) += ".novo", p);
       },
       false, true},
      {"removed", [](const fs::path& p) { fs::remove(p); }, false, true},
      {"given another mode", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); },
       false, false},
      {"read", [](const fs::path& p) { (void)base::file::read(p); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "reescrito.jpg";
    put(p, before);
    // A time of its own, long past, so that a rewrite within the system clock's tick still shows.
    const struct timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), past, 0), 0);
    const auto mapped = base::file::map_read(p);
    ASSERT_TRUE(mapped) << mapped.error().message;
    EXPECT_FALSE(mapped->lost());
    EXPECT_FALSE(mapped->cut_or_replaced());
    c.change(p);
    EXPECT_EQ(mapped->lost(), c.lost);
    EXPECT_EQ(mapped->cut_or_replaced(), c.cut_or_replaced);
    if (!c.lost) {
      EXPECT_TRUE(std::equal(before.begin(), before.end(), mapped->bytes().begin()));
    }
    if (fs::exists(p)) {
      const auto again = base::file::map_read(p);
      ASSERT_TRUE(again);
      EXPECT_FALSE(again->lost());
      EXPECT_FALSE(again->cut_or_replaced());
    }
  }
}

TEST_F(FileTest, WriteReplacesThroughATemporaryName) {
  const fs::path p = dir_ / "estado.json";
  ASSERT_TRUE(base::file::write(p, std::string_view("{\"a\":1}")));
  EXPECT_EQ(contents(p), "{\"a\":1}");
  base::file::WriteOptions opts;
  opts.temp_suffix = ".part";
  opts.sync_file = true;
  opts.sync_folder = true;
  ASSERT_TRUE(base::file::write(p, std::string_view("{\"a\":2}"), opts));
  EXPECT_EQ(contents(p), "{\"a\":2}");
  EXPECT_EQ(names(), std::vector<std::string>{"estado.json"});

  // A temporary file left by a crash is simply overwritten.
  put(dir_ / "estado.json.tmp", "half");
  ASSERT_TRUE(base::file::write(p, std::string_view("{}")));
  EXPECT_EQ(contents(p), "{}");
  EXPECT_EQ(names(), std::vector<std::string>{"estado.json"});
}

TEST_F(FileTest, WritesEmptyAndBinaryContent) {
  const fs::path p = dir_ / "b.bin";
  const std::vector<std::byte> bytes = {std::byte{0}, std::byte{0xff}, std::byte{0x0a}};
  ASSERT_TRUE(base::file::write_new(p, bytes));
  auto back = base::file::read(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
  ASSERT_TRUE(base::file::write(p, std::span<const std::byte>()));
  EXPECT_EQ(base::file::read_text(p).value(), "");
}

TEST_F(FileTest, FailedWriteRemovesTheTemporaryFileAndKeepsTheOldOne) {
  const fs::path p = dir_ / "grande.bin";
  put(p, "antigo");
  // The file size limit makes the write fail half way, after the temporary file exists.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string big(100000, 'x');
  for (const bool no_replace : {false, true}) {
    const fs::path target = no_replace ? dir_ / "novo.bin" : p;
    auto r = no_replace ? base::file::write_new(target, big) : base::file::write(target, big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EFBIG);
    EXPECT_NE(r.error().message.find("cannot write"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(contents(p), "antigo");
  EXPECT_EQ(names(), std::vector<std::string>{"grande.bin"});
}

TEST_F(FileTest, FailedRenameRemovesTheTemporaryFile) {
  // The final name is a non-empty folder, which no rename may take.
  fs::create_directory(dir_ / "pasta");
  put(dir_ / "pasta" / "dentro", "x");
  auto r = base::file::write(dir_ / "pasta", std::string_view("conteudo"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, 0);
  EXPECT_NE(r.error().message.find("cannot rename"), std::string::npos) << r.error().message;
  EXPECT_EQ(names(), std::vector<std::string>{"pasta"});
}

TEST_F(FileTest, ErrorsCarryTheErrnoText) {
  auto r = base::file::write(dir_ / "nao-existe" / "a.txt", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_NE(r.error().message.find("a.txt.tmp"), std::string::npos);
  EXPECT_EQ(r.error().message.back() == '.', false);

  auto rd = base::file::read(dir_ / "ausente");
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().code, ENOENT);

  base::file::WriteOptions opts;
  opts.temp_suffix = "";
  EXPECT_EQ(base::file::write(dir_ / "a", std::string_view("x"), opts).error().code, EINVAL);
  EXPECT_TRUE(names().empty());
}

TEST_F(FileTest, ReadRespectsTheLimitAndReadsFilesWithoutASize) {
  put(dir_ / "t.txt", "0123456789");
  EXPECT_EQ(base::file::read_text(dir_ / "t.txt", 10).value(), "0123456789");
  auto over = base::file::read_text(dir_ / "t.txt", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, EFBIG);
  // /proc files report a size of 0 and must still be read whole.
  auto status = base::file::read_text("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST_F(FileTest, ReadRefusesWhatIsNotARegularFileWithoutBlockingOrFilling) {
  // A FIFO without a writer would block a plain open for ever; /dev/zero never ends.
  ASSERT_EQ(::mkfifo((dir_ / "fila.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.jpg");
  fs::create_directory(dir_ / "pasta.jpg");
  struct Case {
    const char* name;
    int code;
  };
  for (const Case& c : {Case{"fila.jpg", base::file::kNotRegularFile},
                        Case{"zero.jpg", base::file::kNotRegularFile},
                        Case{"pasta.jpg", EISDIR}}) {
    auto r = base::file::read<std::uint8_t>(dir_ / c.name, 1 << 20);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    auto mapped = base::file::map_read(dir_ / c.name, 1 << 20);
    ASSERT_FALSE(mapped) << c.name;
    EXPECT_EQ(mapped.error().code, c.code) << c.name;
  }
}

TEST_F(FileTest, ReadRefusesASparseFileOverTheLimitBeforeReadingIt) {
  // 64 GiB that take no disk: reserving or reading them would exhaust the memory.
  const fs::path p = dir_ / "grande.jpg";
  put(p, "\xFF\xD8");
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int made = ::ftruncate(fd, off_t{64} << 30);
  ::close(fd);
  // An earlier case of this process may have lowered the file size limit.
  if (made != 0 && errno == EFBIG) GTEST_SKIP() << "the process may not make large files";
  ASSERT_EQ(made, 0);
  auto r = base::file::read<std::uint8_t>(p, std::size_t{1} << 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EFBIG);
  auto mapped = base::file::map_read(p, std::size_t{1} << 30);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().code, EFBIG);
}

TEST_F(FileTest, NoReplaceRefusesAnExistingFileAndLeavesItUntouched) {
  const fs::path p = dir_ / "IMG_7.jpg";
  put(p, "original");
  base::file::WriteOptions opts;
  opts.temp_suffix = ".part";
  opts.sync_file = true;
  auto r = base::file::write_new(p, std::string_view("novo"), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(contents(p), "original");
  EXPECT_EQ(names(), std::vector<std::string>{"IMG_7.jpg"});
}

TEST_F(FileTest, NoReplaceRefusesWhenTheTemporaryNameIsTaken) {
  // A ".part" left by a dead batch belongs to no one here: it blocks the name and stays.
  put(dir_ / "A.jpg.part", "resto");
  base::file::WriteOptions opts;
  opts.temp_suffix = ".part";
  auto r = base::file::write_new(dir_ / "A.jpg", std::string_view("novo"), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(contents(dir_ / "A.jpg.part"), "resto");
  EXPECT_EQ(names(), std::vector<std::string>{"A.jpg.part"});

  // A symbolic link in the temporary name's place is not followed either.
  fs::create_symlink(dir_ / "alvo", dir_ / "B.jpg.part");
  EXPECT_EQ(base::file::write_new(dir_ / "B.jpg", std::string_view("x"), opts).error().code,
            EEXIST);
  EXPECT_FALSE(fs::exists(dir_ / "alvo"));
}

TEST_F(FileTest, NoReplaceWritesANewFile) {
  const fs::path p = dir_ / "novo.jpg";
  base::file::WriteOptions opts;
  opts.temp_suffix = ".part";
  opts.sync_file = true;
  opts.sync_folder = true;
  ASSERT_TRUE(base::file::write_new(p, std::string_view("jpeg"), opts));
  EXPECT_EQ(contents(p), "jpeg");
  EXPECT_EQ(names(), std::vector<std::string>{"novo.jpg"});
}

// Makes renameat2 fail with `err` in this process, as file systems without RENAME_NOREPLACE do.
bool refuse_renameat2(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes every mapping of a file fail with ENODEV in this process, as file systems without
// mappings answer; anonymous mappings (the allocators') go on.
bool refuse_file_mappings() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low half of the flags argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 3 * sizeof(std::uint64_t)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_ANONYMOUS, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENODEV),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether this system lets a process filter its own system calls, asked in a child of its own so
// that no filter stays behind.
bool seccomp_available() {
  const pid_t child = fork();
  if (child == 0) _exit(refuse_file_mappings() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// In a process of its own (the filter stays for the process's life): maps a file that cannot be
// mapped while another file is renamed over its path, and says what it read.
[[noreturn]] void map_while_renamed_over(const fs::path& dir) {
  const fs::path p = dir / "foto.jpg";
  std::ofstream(p, std::ios::binary) << "primeira";
  std::ofstream(dir / "outra.jpg", std::ios::binary) << "segunda, mais longa";
  if (!refuse_file_mappings()) _exit(2);
  int calls = 0;
  base::file::on_map_fallback_for_tests([&](const fs::path&) {
    ++calls;
    fs::rename(dir / "outra.jpg", p);
  });
  const auto mapped = base::file::map_read(p);
  base::file::on_map_fallback_for_tests({});
  if (!mapped) {
    std::fprintf(stderr, "%s\n", mapped.error().message.c_str());
    _exit(1);
  }
  const auto bytes = mapped->bytes();
  std::fprintf(stderr, "%d [%s] %d\n", calls, std::string(bytes.begin(), bytes.end()).c_str(),
               mapped->lost() ? 1 : 0);
  _exit(0);
}

// A file that cannot be mapped is read whole instead, and through the descriptor that was opened
// and checked: a file renamed over its path in between does not hand over its bytes.
TEST_F(FileTest, AFileThatCannotBeMappedIsReadThroughItsOwnDescriptor) {
  if (!seccomp_available()) GTEST_SKIP() << "seccomp filters are not available";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(map_while_renamed_over(dir_), testing::ExitedWithCode(0),
              testing::Eq("1 [primeira] 0\n"));
}

class NoReplaceFallback : public FileTest, public testing::WithParamInterface<int> {};

TEST_P(NoReplaceFallback, LinkAndUnlinkStillNeverReplace) {
  if (!refuse_renameat2(GetParam())) GTEST_SKIP() << "seccomp filters are not available";
  const fs::path p = dir_ / "foto.jpg";
  base::file::WriteOptions opts;
  opts.temp_suffix = ".part";
  ASSERT_TRUE(base::file::write_new(p, std::string_view("primeira"), opts));
  EXPECT_EQ(contents(p), "primeira");
  EXPECT_EQ(names(), std::vector<std::string>{"foto.jpg"});

  auto again = base::file::write_new(p, std::string_view("segunda"), opts);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(contents(p), "primeira");
  EXPECT_EQ(names(), std::vector<std::string>{"foto.jpg"});
}

INSTANTIATE_TEST_SUITE_P(RefusedFlag, NoReplaceFallback, testing::Values(EINVAL, ENOSYS, ENOTSUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(strerrorname_np(info.param));
                         });

TEST_F(FileTest, NoReplaceDoesNotFallBackWhenTheErrorIsAnotherOne) {
  if (!refuse_renameat2(EACCES)) GTEST_SKIP() << "seccomp filters are not available";
  auto r = base::file::write_new(dir_ / "x.jpg", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EACCES);
  EXPECT_TRUE(names().empty());
}

}  // namespace
