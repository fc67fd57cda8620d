/*
 * Puts small photo files in a temporary folder, reads it through a slot and checks when the
 * reading, and its generation number, must change. A slot keeps the last reading, so comparing
 * pointers tells a kept reading from a new one. A test reads first, changes files on disk, then
 * reads again; `current_listing` and `lookup` answer from what those reads left.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/pasta.h"
#include "app/tests/temp_home.h"

namespace {

namespace fs = std::filesystem;
using app::pasta::current_listing;
using app::pasta::lookup;
using app::pasta::read;
using app::pasta::Slot;

class Pasta : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder_ = (root_ / "cartao").string();
    fs::create_directories(folder_);
    put("a.jpg", "1");
    put("b.jpg", "22");
  }
  void put(const std::string& name, std::string_view bytes) {
    std::ofstream(fs::path(folder_) / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string folder_;
};

TEST_F(Pasta, AnUnchangedFolderKeepsItsReadingAndGeneration) {
  Slot& slot = app::pasta::import_slot();
  const auto first = read(slot, folder_, true);
  EXPECT_EQ(first->gen, 1u);
  EXPECT_EQ(first->photos.size(), 2u);
  EXPECT_EQ(read(slot, folder_, true), first);  // the very reading held
  ASSERT_TRUE(current_listing(folder_, 1, true));
  EXPECT_EQ(*current_listing(folder_, 1, true), first);
}

TEST_F(Pasta, ChangedPhotosGetTheNextGenerationAndOldNumbersAreRefused) {
  Slot& slot = app::pasta::import_slot();
  const auto first = read(slot, folder_, true);
  put("b.jpg", "333");  // another size
  const auto second = read(slot, folder_, true);
  EXPECT_EQ(second->gen, 2u);
  EXPECT_EQ(first->photos.size(), 2u);  // holders of the old reading keep it
  EXPECT_EQ(current_listing(folder_, 1, true).error(),
            "As fotos da pasta mudaram. Escolha a pasta de importação de novo.");
  put("c.jpg", "4");
  EXPECT_EQ(read(slot, folder_, true)->gen, 3u);
  fs::remove(fs::path(folder_) / "c.jpg");
  // The folder holds the same files as at generation 2, yet gets 4: the number goes up and an
  // earlier one is not given back.
  EXPECT_EQ(read(slot, folder_, true)->gen, 4u);
  // The wrong switch or another spelling of the source is refused too.
  EXPECT_FALSE(current_listing(folder_, 4, false));
  EXPECT_FALSE(current_listing(folder_ + "/", 4, true));
}

TEST_F(Pasta, ARawBesideItsJpegChangesOnlyThePairs) {
  Slot& slot = app::pasta::import_slot();
  const auto first = read(slot, folder_, true);
  first->set_typical({1, 0});
  put("a.nef", "raw");
  const auto second = read(slot, folder_, true);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->gen, first->gen);
  EXPECT_EQ(second->pares, 1u);
  // `set_typical` was called on the first reading only, so the second one took the values over:
  // they go with the photo list, which the raw file did not alter.
  EXPECT_EQ(second->typical(), (std::vector<std::uint64_t>{1, 0}));
}

TEST_F(Pasta, RawReadingOffCountsRawFilesLeftOut) {
  Slot& slot = app::pasta::import_slot();
  put("z.nef", "raw");
  const auto off = read(slot, folder_, false);
  EXPECT_EQ(off->photos.size(), 2u);
  EXPECT_EQ(off->raw_fora, 1u);
  EXPECT_FALSE(off->raw_on);
  EXPECT_EQ(lookup(slot, folder_, false), off);
  // The raw switch is part of what a reading is found by: a match on the folder alone is not
  // enough.
  EXPECT_EQ(lookup(slot, folder_, true), nullptr);
  const auto on = read(slot, folder_, true);
  EXPECT_NE(on->gen, off->gen);  // the photo list itself changed
}

TEST_F(Pasta, TheSlotHoldsOneFolder) {
  Slot slot;  // a slot of its own: counter starting at 1
  const std::string other = (root_ / "outra").string();
  fs::create_directories(other);
  EXPECT_EQ(read(slot, folder_, true)->gen, 1u);
  EXPECT_EQ(read(slot, other, true)->gen, 2u);
  // The second folder pushed the first one out, so this is a fresh reading with number 3, not the
  // kept number 1.
  EXPECT_EQ(read(slot, folder_, true)->gen, 3u);
  EXPECT_EQ(lookup(slot, other, true), nullptr);
}

}  // namespace
