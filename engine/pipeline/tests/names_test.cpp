/*
 * Runs the naming and listing functions against real files in a temporary folder, and on plain
 * values where no disk is needed. The cases follow a photo's way to its output: the folder is
 * listed, a selection narrows the list, names are cleaned and folded, and each photo gets a name
 * that is free in its folder. Later cases cover the numbered names, leftover part files, the check
 * for two outputs on one path, and the size read or guessed from a photo. Within a case the files
 * on disk build up step by step, so the order of touches and expectations matters.
 */
#include "engine/pipeline/names.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/jpeg_maker.h"
#include "engine/tests/raw_fixture.h"

namespace engine::pipeline {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty folder and removes it afterwards. The suites named by aliases
// below share this one class, so a change here reaches all of them.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the template is
    // a mutable string and root_ is set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "dravik-names-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown. remove_all
    // deletes links without following them, so the link loops built below do no harm.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Makes the parent folders as needed and writes the given number of 'x' bytes, replacing an
  // existing file. The content is never a valid photo: tests using it rely on name and size alone.
  fs::path touch(const fs::path& rel, std::size_t bytes = 1) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    return p;
  }
  // Works on the text of the paths without resolving links, so a photo found through a link would
  // show up under the link's name and fail the comparison.
  std::vector<std::string> rel(const std::vector<fs::path>& paths) const {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root_).string());
    return out;
  }
  fs::path root_;
};

using PhotoListTest = TempDir;

// Of a raw and a JPEG with exactly the same stem only the JPEG stays, counted once in pares.
// Hidden files and folders, .jpe and .cr2 are not listed.
TEST_F(PhotoListTest, PairsHiddenLinksAndOrder) {
  touch("IMG_0001.CR3");
  touch("IMG_0001.JPG");
  touch("IMG_0002.cr3");
  touch("img_0002.jpg");  // case differs: both stay
  touch("B.NEF");
  touch(".thumb.jpg");
  touch(".cache/in.jpg");
  touch("photo.jpe");
  touch("photo.JPEG");
  touch("b/inner.jpg");
  touch("b.jpg");
  touch("other.cr2");
  fs::create_directories(root_ / "target");
  touch("target/linked.jpg");
  // The linked folder adds nothing: linked.jpg is expected under target alone, not under junction
  // as well.
  fs::create_directory_symlink(root_ / "target", root_ / "junction");
  // Has a photo's extension but is no regular file, so it must be missing from the list.
  ASSERT_EQ(::mkfifo((root_ / "fifo.jpg").c_str(), 0600), 0);

  const PhotoList on = list_photos(root_, true);
  // Paths compare part by part, not as whole strings: "b/inner.jpg" precedes "b.jpg" because the
  // part "b" is shorter, although '.' sorts before '/' as a byte. Capitals come before small
  // letters.
  EXPECT_EQ(rel(on.photos),
            (std::vector<std::string>{"B.NEF", "IMG_0001.JPG", "IMG_0002.cr3", "b/inner.jpg",
                                      "b.jpg", "img_0002.jpg", "photo.JPEG", "target/linked.jpg"}));
  EXPECT_EQ(on.pares, 1u);
  EXPECT_EQ(on.raw, 2u);
  EXPECT_EQ(on.jpeg, 6u);
  EXPECT_EQ(on.raw_skipped, 0u);

  // With raw off the six JPEGs stay the same, and a raw counts as skipped only when no JPEG stands
  // in for it. other.cr2 is not counted here either.
  const PhotoList off = list_photos(root_, false);
  EXPECT_EQ(off.raw, 0u);
  EXPECT_EQ(off.pares, 0u);
  // B.NEF and IMG_0002.cr3 have no JPEG of the same stem; IMG_0001.CR3 has one.
  EXPECT_EQ(off.raw_skipped, 2u);
  EXPECT_EQ(off.jpeg, 6u);

  // A missing folder gives an empty list, not an exception.
  EXPECT_TRUE(list_photos(root_ / "missing", true).photos.empty());
}

TEST_F(PhotoListTest, LinkLoopsAndNulRootsEndTheWalk) {
  touch("b.jpg");
  touch("DCIM/100CANON/a.jpg");
  fs::create_directory_symlink(root_, root_ / "DCIM" / "volta");
  // The target is resolved from the link's own folder, so two levels up from 100CANON is the root
  // again: a loop by relative path, next to the absolute one above.
  fs::create_directory_symlink("../..", root_ / "DCIM" / "100CANON" / "cima");
  // A link to a file, unlike one to a folder, is listed under its own name, so b.jpg and c.jpg
  // both appear.
  fs::create_symlink(root_ / "b.jpg", root_ / "DCIM" / "100CANON" / "c.jpg");
  const PhotoList list = list_photos(root_, true);
  EXPECT_EQ(rel(list.photos), (std::vector<std::string>{"DCIM/100CANON/a.jpg", "DCIM/100CANON/c.jpg", "b.jpg"}));

  // Read up to its NUL this would be the root itself, and each subfolder of it the root again.
  fs::path nul = root_;
  // The explicit length 10 counts the NUL and the nine characters after it. Without it the string
  // would end at the NUL and nothing would be appended.
  nul += std::string("\0/../outra", 10);
  EXPECT_TRUE(list_photos(nul, true).photos.empty());
}

// A folder that is reached a second time under another path (here the root bound again below
// itself, in a mount namespace of a child process) is listed once.
TEST_F(PhotoListTest, AFolderReachedTwiceIsListedOnce) {
  touch("b.jpg");
  touch("DCIM/100CANON/a.jpg");
  fs::create_directories(root_ / "DCIM" / "de-novo");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit on every path. Returning would run TearDown and the rest of
  // the test program a second time, in a second process.
  if (child == 0) {
    // The plain call needs privilege; the second attempt gets it by making a user namespace as
    // well.
    const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
    // Mounts are first made private, all the way down, so that the bind mount does not spread to
    // the parent's namespace. It goes away with the child, and the parent's TearDown finds de-novo
    // an ordinary empty folder.
    if (!own_namespace || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(root_.c_str(), (root_ / "DCIM" / "de-novo").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(2);
    }
    // Only the child sees the second mount, so the listing has to run here and its result travels
    // back as the exit code.
    const PhotoList list = list_photos(root_, true);
    const bool once = rel(list.photos) == std::vector<std::string>{"DCIM/100CANON/a.jpg", "b.jpg"};
    ::_exit(once ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means listed once, 1 listed wrongly, 2 no mount possible. A child killed by a
  // signal has no exit code and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace for the test";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the folder reached twice was listed twice";
}

TEST(ApplySelection, NarrowsOrRefuses) {
  const std::vector<fs::path> list{"/in/a.jpg", "/in/b.jpg", "/in/c.jpg"};
  EXPECT_EQ(apply_selection(list, std::nullopt).value(), list);
  // The result follows the list's order and drops repeats: c, a, c gives a, c.
  EXPECT_EQ(apply_selection(list, std::vector<std::string>{"/in/c.jpg", "/in/a.jpg", "/in/c.jpg"})
                .value(),
            (std::vector<fs::path>{"/in/a.jpg", "/in/c.jpg"}));
  // An empty selection is an error, while no selection at all, as above, means every photo.
  EXPECT_EQ(apply_selection(list, std::vector<std::string>{}).error(),
            "Nenhuma foto foi selecionada. Aprove pelo menos uma foto, ou pule a seleção para "
            "tratar todas.");
  // One unknown path refuses the whole selection; the known a.jpg is not returned alone.
  EXPECT_EQ(apply_selection(list, std::vector<std::string>{"/in/a.jpg", "/in/x.jpg"}).error(),
            "As fotos da pasta mudaram depois da seleção. Volte ao passo 1 e escolha a pasta de "
            "novo.");
}

TEST(ApplySelection, APathThatIsNotUtf8IsNamedByTheTextThePageWasShown) {
  // Each undecodable byte is shown as one U+FFFD, so \xe9 matches one replacement character and
  // \xff\xfe needs two.
  const std::vector<fs::path> list{"/in/a.jpg", "/in/caf\xe9.jpg", "/in/foto\xff\xfe.jpg", "/in/z.jpg"};
  EXPECT_EQ(apply_selection(list, std::vector<std::string>{"/in/caf\uFFFD.jpg", "/in/foto\uFFFD\uFFFD.jpg"})
                .value(),
            (std::vector<fs::path>{"/in/caf\xe9.jpg", "/in/foto\xff\xfe.jpg"}));
  // The bytes themselves still name it, and a shown text that names no photo is a change.
  EXPECT_EQ(apply_selection(list, std::vector<std::string>{"/in/caf\xe9.jpg"}).value(),
            (std::vector<fs::path>{"/in/caf\xe9.jpg"}));
  EXPECT_FALSE(apply_selection(list, std::vector<std::string>{"/in/\uFFFD.jpg"}).has_value());
}

TEST(CleanOutputName, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The device names are matched without case, up to the first dot and ignoring a space before it;
  // "console" only begins like one. A JPEG extension is dropped, even behind a trailing dot, while
  // .txt and .x stay. Forbidden characters become one underscore each, so ?" gives two; zero-width
  // and direction marks vanish. A name of only dots, spaces and underscores counts as none.
  const Case cases[] = {
      {"con", "_con"},
      {"Com¹.txt", "_Com¹.txt"},
      {"LPT9 .x", "_LPT9 .x"},
      {"console", "console"},
      {"festa.JPG", "festa"},
      {"festa.jpeg.", "festa"},
      {"...", std::nullopt},
      {" _ . _ ", std::nullopt},
      {"", std::nullopt},
      {"a/b:c*d?\"e<f>g|h\\i", "a_b_c_d__e_f_g_h_i"},
      {"tab\there", "tab_here"},
      {"\u200Bzero\uFEFFwidth\u202E", "zerowidth"},
      {"\u3000 Casamento Ana \u00A0", "Casamento Ana"},
      {"..hidden..", "hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_output_name(c.in, kNameReserve), c.out) << c.in;
  }
  // 223 bytes at most, cut on a whole character, then trailing dots and spaces go.
  const std::string long_name = std::string(221, 'a') + "ção";
  // The 221 letters plus the two bytes of "ç" make exactly 223; "ã" would need two more and goes
  // whole, together with the "o".
  const auto cut = clean_output_name(long_name, kNameReserve);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(221, 'a') + "ç");
  // The cut at 223 leaves 222 letters and the space, which is then trimmed.
  EXPECT_EQ(clean_output_name(std::string(222, 'a') + " .b", kNameReserve), std::string(222, 'a'));
  // However large the reserve, one character is kept instead of an empty name.
  EXPECT_EQ(clean_output_name("abc", 300), "a");
}

TEST(FoldName, Table) {
  EXPECT_EQ(fold_name("Ágata.JPG"), "agata.jpg");
  // "ł" has no Unicode decomposition, so stripping marks alone would not turn it into "l". The
  // next line shows that ß, æ and œ are not expanded.
  EXPECT_EQ(fold_name("ÇÃO Łódź"), "cao lodz");
  EXPECT_EQ(fold_name("straße æ œ"), "straße æ œ");
  EXPECT_EQ(fold_name("e\u0301"), "e");  // combining acute dropped
  EXPECT_EQ(fold_name("İ"), "i");        // full lower-casing: i + U+0307, mark dropped
  // The voicing marks of kana go the same way as accents, so voiced and plain kana fold together.
  EXPECT_EQ(fold_name("ガバパ"), "カハハ");
  EXPECT_EQ(fold_name("がぱゔ"), "かはう");
  // Hangul syllables stay decomposed into their letters: three here, two below where there is no
  // final consonant.
  EXPECT_EQ(fold_name("한"), "\u1112\u1161\u11AB");
  EXPECT_EQ(fold_name("가"), "\u1100\u1161");
  EXPECT_EQ(fold_name("ΣΑΣ"), "σασ");  // character by character, no final-sigma context
}

using PlanTest = TempDir;

TEST_F(PlanTest, UserNameNumbering) {
  const std::vector<fs::path> three{"/in/a.jpg", "/in/b.jpg", "/in/c.jpg"};
  EXPECT_EQ(plan_outputs(three, root_, std::nullopt, "Casamento Ana"),
            (std::vector<std::string>{"Casamento Ana-0001.jpg", "Casamento Ana-0002.jpg",
                                      "Casamento Ana-0003.jpg"}));
  // The series goes on after the highest number found, whatever the case or extension: 41 beats 7,
  // so the three photos get 42 to 44. Part files are read too.
  touch("CASAMENTO ANA-0041.JPG");
  touch("casamento ana-7.jpeg.part");
  touch("casamento ana-1234567890.jpg");  // ten digits: not a number of the series
  const auto names = plan_outputs(three, root_, std::nullopt, "Casamento Ana");
  EXPECT_EQ(names.front(), "Casamento Ana-0042.jpg");
  EXPECT_EQ(names.back(), "Casamento Ana-0044.jpg");

  // The last number, 12000, has five digits, so the whole batch is padded to five instead of the
  // usual four. The folder "empty" does not exist and counts as having no files.
  std::vector<fs::path> many(12'000, fs::path("/in/x.jpg"));
  const auto wide = plan_outputs(many, root_ / "empty", std::nullopt, "Festa");
  EXPECT_EQ(wide.front(), "Festa-00001.jpg");
  EXPECT_EQ(wide.back(), "Festa-12000.jpg");

  // Three dots count as no name: the photo stems are used.
  EXPECT_EQ(plan_outputs({"/in/festa.JPG"}, root_ / "empty", std::nullopt, "..."),
            (std::vector<std::string>{"festa.jpg"}));
}

TEST_F(PlanTest, CollisionsFoldingAndParts) {
  // A single photo takes the user's name without a number.
  EXPECT_EQ(plan_outputs({"/in/x.jpg"}, root_, std::nullopt, "capa"),
            (std::vector<std::string>{"capa.jpg"}));
  touch("Capa.jpg");
  EXPECT_EQ(plan_outputs({"/in/x.jpg"}, root_, std::nullopt, "capa"),
            (std::vector<std::string>{"capa_1.jpg"}));

  // Outputs of one plan also collide with each other. All three stems fold to img_1, so the later
  // ones get _1 and _2, yet each keeps its own spelling. The .dng becomes .jpg too.
  EXPECT_EQ(plan_outputs({"/in/a/IMG_1.jpg", "/in/b/IMG_1.dng", "/in/c/img_1.JPG"}, root_,
                         std::nullopt, std::nullopt),
            (std::vector<std::string>{"IMG_1.jpg", "IMG_1_1.jpg", "img_1_2.jpg"}));

  touch("IMG_2.jpg.part");
  touch("Ágata.jpg");
  // A part file reserves its final name, and Ágata folds to agata. The last two inputs clean to
  // nothing, fall back to "foto" and are then numbered like any other clash.
  EXPECT_EQ(plan_outputs({"/in/IMG_2.jpg", "/in/agata.jpg", "/in/.jpg", "/in/???.jpg"}, root_,
                         std::nullopt, std::nullopt),
            (std::vector<std::string>{"IMG_2_1.jpg", "agata_1.jpg", "foto.jpg", "foto_1.jpg"}));
}

// A photo's name need not be UTF-8 (an old camera's card holds Latin-1 names): its output keeps
// the name's bytes, two names that differ only in such bytes stay apart, and the folding, the
// "_n" numbering and the length cut work on those bytes.
TEST_F(PlanTest, NamesThatAreNotUtf8KeepTheirBytes) {
  const struct {
    std::string in;
    std::string out;
  } cleaned[] = {
      {"caf\xE9.JPG", "caf\xE9"},
      {"\xFF\xFE", "\xFF\xFE"},
      {"S\xC3", "S\xC3"},                          // cut short
      {"\xED\xB2\x80", "\xED\xB2\x80"},            // an encoded surrogate: three bytes
      {"\xC0\xAF:x", "\xC0\xAF_x"},                // an overlong "/" is no slash
      {"a\xEF\xBF\xBD", "a\uFFFD"},                // U+FFFD itself is text
      {" \x85 ", "\x85"},                           // a byte is no control character
  };
  for (const auto& c : cleaned) {
    EXPECT_EQ(clean_output_name(c.in, kNameReserve), c.out) << c.in;
  }
  // 223 bytes at most: each byte is one.
  EXPECT_EQ(clean_output_name(std::string(250, '\xE9'), kNameReserve), std::string(223, '\xE9'));
  // ASCII letters fold around the stray byte, but the byte itself stays: \xC9 and \xE9 remain
  // different even though Latin-1 reads them as É and é.
  EXPECT_EQ(fold_name("CAF\xC9.JPG"), "caf\xC9.jpg");

  touch("caf\xE9.jpg");
  touch("foto\xFF.jpg.part");
  // The first and sixth names are taken on disk. X\xE9 folds to x\xE9 and clashes with the second
  // photo, while x\xE8 does not. The UTF-8 "café" folds to "cafe", which is free.
  EXPECT_EQ(plan_outputs({"/in/caf\xE9.jpg", "/in/x\xE9.jpg", "/in/x\xE8.jpg", "/in/X\xE9.JPG",
                          "/in/caf\xC3\xA9.jpg", "/in/foto\xFF.jpg", "/in/foto\xFE.jpg"},
                         root_, std::nullopt, std::nullopt),
            (std::vector<std::string>{"caf\xE9_1.jpg", "x\xE9.jpg", "x\xE8.jpg", "X\xE9_1.jpg",
                                      "café.jpg", "foto\xFF_1.jpg", "foto\xFE.jpg"}));
}

TEST_F(PlanTest, SplitFoldersPlanSeparately) {
  const SplitPlan split{{"Melhores", "Outras"}, {0, 1, 7}};
  // Each folder keeps its own count. Photos two and three go to Outras, where b.jpg exists, and
  // become b_1 and b_2; photos one and four share Melhores as b and b_1.
  touch("Outras/b.jpg");
  // The third photo's choice 7 lies past the names: the last folder; the fourth has no choice
  // byte: the first folder.
  EXPECT_EQ(plan_outputs({"/in/b.jpg", "/in/b.jpg", "/in/b.jpg", "/in/b.jpg"}, root_, split,
                         std::nullopt),
            (std::vector<std::string>{"b.jpg", "b_1.jpg", "b_2.jpg", "b_1.jpg"}));
  EXPECT_EQ(output_folder(root_, split, 2), root_ / "Outras");
  EXPECT_EQ(output_folder(root_, split, 3), root_ / "Melhores");
  // A split without folder names falls back to the base folder, even when a choice is present.
  EXPECT_EQ(output_folder(root_, SplitPlan{{}, {1}}, 0), root_);
  EXPECT_EQ(output_folder(root_, std::nullopt, 0), root_);
  // The third argument is the photo's index and the fourth the first number of the run: 41 + 1
  // gives 42, padded to six digits. Longer numbers, as in the next line, are not cut.
  EXPECT_EQ(output_path(root_, split, 1, 41), root_ / "Outras" / "dravik000042.jpg");
  EXPECT_EQ(output_path(root_, std::nullopt, 0, 1'234'567), root_ / "dravik1234567.jpg");
}

using NumberTest = TempDir;

TEST_F(NumberTest, NextNumberAndStaleParts) {
  EXPECT_EQ(folder_next_number(root_ / "missing"), 1u);
  EXPECT_EQ(folder_next_number(root_), 1u);
  touch("dravik000123.jpg");
  touch("DRAVIK000200.JPEG");
  touch("dravik12.jpg");
  touch("dravik99999999999999999999999.jpg");  // too large: ignored
  touch("dravik000900.jpg.part");
  touch("dravik000901.png");
  // The highest finished JPEG is 200, so 201 is next. The 900 of the part file and the 901 of the
  // .png do not count.
  EXPECT_EQ(folder_next_number(root_), 201u);

  const SplitPlan split{{"Melhores", "Outras"}, {}};
  touch("Outras/dravik000500.jpg");
  EXPECT_EQ(next_output_number(root_, std::nullopt), 201u);
  // With a split the highest number over its folders decides, so 500 in Outras gives 501. Melhores
  // does not exist yet and adds nothing.
  EXPECT_EQ(next_output_number(root_, split), 501u);

  touch("Melhores/Dravik000007.JPG.PART");
  touch("foto.jpg.part");
  fs::create_directories(root_ / "dravik_dir.jpg.part");
  // Clears the base folder and the split folders, ignoring case. Only part files with a numbered
  // dravik name go; foto.jpg.part, the directory and the finished photo must survive.
  remove_stale_parts(root_, split);
  EXPECT_FALSE(fs::exists(root_ / "dravik000900.jpg.part"));
  EXPECT_FALSE(fs::exists(root_ / "Melhores/Dravik000007.JPG.PART"));
  EXPECT_TRUE(fs::exists(root_ / "foto.jpg.part"));
  EXPECT_TRUE(fs::exists(root_ / "dravik_dir.jpg.part"));
  EXPECT_TRUE(fs::exists(root_ / "dravik000123.jpg"));
}

TEST(OutputsCollide, FolderAndExactName) {
  const fs::path base = "/out";
  const SplitPlan split{{"A", "B"}, {0, 1, 0}};
  // The range is half open, so 0, 2 covers photos 0 and 1. Names are compared exactly, without
  // folding: x.jpg and X.jpg do not collide.
  EXPECT_FALSE(outputs_collide(0, 2, base, std::nullopt, {"x.jpg", "X.jpg"}));
  EXPECT_TRUE(outputs_collide(0, 2, base, std::nullopt, {"x.jpg", "x.jpg"}));
  EXPECT_FALSE(outputs_collide(0, 2, base, split, {"x.jpg", "x.jpg"}));
  // Photos 0 and 2 both go to A. Starting at 1, as below, leaves one photo in B and one in A.
  EXPECT_TRUE(outputs_collide(0, 3, base, split, {"x.jpg", "x.jpg", "x.jpg"}));
  EXPECT_FALSE(outputs_collide(1, 3, base, split, {"x.jpg", "x.jpg", "x.jpg"}));
}

using ProbeTest = TempDir;

TEST_F(ProbeTest, RawGuessesAndJpegHeader) {
  std::atomic<std::uint64_t> reads{0};
  const fs::path raw = touch("a.dng", 10);
  // Not opened at all for a small long edge.
  fs::permissions(raw, fs::perms::none);
  // For a long edge of 1500 the guess is simply a 1500 square, and the read counter stays at zero.
  EXPECT_EQ(probe_size(raw, 1500, reads), (std::pair<std::uint32_t, std::uint32_t>{1500, 1500}));
  EXPECT_EQ(reads.load(), 0u);
  fs::permissions(raw, fs::perms::owner_all);

  // The guess takes one pixel per byte at 3:2: the width is the root of 1.5 x 30,000,000, about
  // 6708, and the height two thirds of it. The next two sizes show the limits, near 12 and 102
  // million pixels.
  EXPECT_EQ(guess_size_3x2(30'000'000), (std::pair<std::uint32_t, std::uint32_t>{6708, 4472}));
  EXPECT_EQ(guess_size_3x2(5'000'000), (std::pair<std::uint32_t, std::uint32_t>{4243, 2828}));
  EXPECT_EQ(guess_size_3x2(500'000'000), (std::pair<std::uint32_t, std::uint32_t>{12369, 8246}));

  // The first four are read whole; the geometry reader cannot read these, so all guess.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(probe_size(raw, 0, reads), (std::pair<std::uint32_t, std::uint32_t>{4243, 2828}));
  }
  // The counter stops at four: the last two calls guessed without a read. It stays used up for the
  // rest of this test, hence the fresh counters below.
  EXPECT_EQ(reads.load(), 4u);
  EXPECT_EQ(probe_size(root_ / "none.nef", 4500, reads), std::nullopt);
  // A missing raw gives no size even where an existing one would not be opened.
  EXPECT_EQ(probe_size(root_ / "none.nef", 1500, reads), std::nullopt);

  // A real DNG is measured from its headers: the default crop.
  std::atomic<std::uint64_t> fresh{0};
  const fs::path dng = root_ / "b.dng";
  const auto dng_bytes =
      testing::DngWithPreview{.raw_width = 96, .raw_height = 64, .crop_width = 90, .crop_height = 60}
          .write();
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is probed.
  std::ofstream(dng, std::ios::binary)
      .write(reinterpret_cast<const char*>(dng_bytes.data()), std::streamsize(dng_bytes.size()));
  EXPECT_EQ(probe_size(dng, 0, fresh), (std::pair<std::uint32_t, std::uint32_t>{90, 60}));
  EXPECT_EQ(probe_size(dng, 4500, fresh), (std::pair<std::uint32_t, std::uint32_t>{90, 60}));
  // A file read whole hands its bytes over when asked; one only guessed at, or not read whole
  // (the fifth and later, or a small long edge), leaves the place empty.
  {
    std::atomic<std::uint64_t> counted{0};
    std::optional<PhotoFile> whole;
    // Copies the bytes out for comparison and returns nullopt when nothing was handed over, which
    // keeps that apart from an empty file.
    const auto held = [&]() -> std::optional<std::vector<std::uint8_t>> {
      if (!whole) return std::nullopt;
      return std::vector<std::uint8_t>(whole->bytes().begin(), whole->bytes().end());
    };
    EXPECT_EQ(probe_size(dng, 0, counted, &whole), (std::pair<std::uint32_t, std::uint32_t>{90, 60}));
    EXPECT_EQ(held(), dng_bytes);
    whole.reset();
    // The size is only guessed because the headers are unreadable, yet the ten bytes were read
    // whole and are handed over.
    EXPECT_EQ(probe_size(raw, 0, counted, &whole), (std::pair<std::uint32_t, std::uint32_t>{4243, 2828}));
    EXPECT_EQ(held(), std::vector<std::uint8_t>(10, 'x'));
    whole.reset();
    EXPECT_EQ(probe_size(dng, 1500, counted, &whole), (std::pair<std::uint32_t, std::uint32_t>{1500, 1500}));
    EXPECT_FALSE(whole.has_value());
    // Uses up the four whole reads at once, so the DNG measured as 90 by 60 above is now guessed
    // from its file size.
    counted = 4;
    EXPECT_EQ(probe_size(dng, 0, counted, &whole), (std::pair<std::uint32_t, std::uint32_t>{4243, 2828}));
    EXPECT_FALSE(whole.has_value());
    EXPECT_EQ(probe_size(root_ / "none.nef", 0, fresh, &whole), std::nullopt);
    EXPECT_FALSE(whole.has_value());
  }

  const auto jpeg = testing::make_jpeg(testing::JpegFixture().size(7, 5));
  {
    std::ofstream(root_ / "p.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
  }
  // reads is already at four, so the limit on whole reads does not hold back a JPEG.
  EXPECT_EQ(probe_size(root_ / "p.jpg", 0, reads), (std::pair<std::uint32_t, std::uint32_t>{7, 5}));

  // A frame header past the first 256 KiB is not found: a large APP15 segment first.
  std::vector<std::uint8_t> padded{0xFF, 0xD8};
  for (int i = 0; i < 5; ++i) {
    // The length 0xFFFF includes its own two bytes, leaving 0xFFFD of payload. Each segment takes
    // 65,537 bytes, and five make 327,685, beyond the 262,144 of 256 KiB.
    padded.insert(padded.end(), {0xFF, 0xEF, 0xFF, 0xFF});
    padded.insert(padded.end(), 0xFFFD, 0);
  }
  // Skips the fixture's own start marker, since padded already begins with one.
  padded.insert(padded.end(), jpeg.begin() + 2, jpeg.end());
  {
    std::ofstream(root_ / "late.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(padded.data()),
               static_cast<std::streamsize>(padded.size()));
  }
  EXPECT_EQ(probe_size(root_ / "late.jpg", 0, reads), std::nullopt);
  EXPECT_EQ(probe_size(root_ / "none.jpg", 0, reads), std::nullopt);
}

}  // namespace
}  // namespace engine::pipeline
