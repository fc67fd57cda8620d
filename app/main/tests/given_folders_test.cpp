#include "app/main/given_folders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/tests/temp_home.h"

namespace {

namespace fs = std::filesystem;

TEST(PathsEqual, ComparesComponentsExactly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/f/Fotos/Jogo", "/f/Fotos/Jogo/", true},
      {"/f/Fotos/Jogo", "/f//Fotos///Jogo//", true},
      {"/f/Fotos/Jogo", "/f/Fotos/./Jogo/.", true},
      {"/f/Fotos/Jogo", "//f/Fotos/Jogo", true},
      {"/f/Fotos/Jogo", "/f/fotos/jogo", false},       // names are case-sensitive
      {"/f/Fotos/Jogo", "/f/Fotos/X/../Jogo", false},  // ".." is not resolved
      {"/f/Fotos/Jogo", "/f/Fotos", false},
      {"/f/Fotos/Jogo", "/f/Fotos/Jogo/Sub", false},
      {"/f/Fotos/Jogo", "f/Fotos/Jogo", false},        // absolute is not relative
      {"./Fotos", "Fotos", false},                     // a leading "." counts
      {"./Fotos", ".//Fotos/", true},
      {"/f/Jogo ", "/f/Jogo", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::main::paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(app::main::paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

class GivenFolders : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    jogo_ = root_ / "Fotos" / "Jogo";
    fs::create_directories(jogo_ / "Sub");
    fs::create_directories(root_ / "Fotos" / "Outra");
    fs::create_directory_symlink(jogo_, root_ / "atalho");
  }
  std::string r(const std::string& rest) const { return root_.string() + rest; }

  fs::path jogo_;
};

TEST_F(GivenFolders, AcceptsExactlyTheFolderAndItsCanonicalEquals) {
  auto& list = app::main::given_folders();
  app::main::remember_given_folder(list, jogo_);

  for (const std::string& sent : {r("/Fotos/Jogo"), r("/Fotos/Jogo/"), r("/Fotos/./Jogo"),
                                  r("//Fotos//Jogo"),
                                  r("/Fotos/Outra/../Jogo"),  // through its canonical form
                                  r("/atalho"), r("/atalho/"), r("/Fotos/Jogo/Sub/..")}) {
    EXPECT_TRUE(app::main::is_given_folder(list, sent)) << sent;
  }
  for (const std::string& sent :
       {r("/Fotos/Jogo/Sub"), r("/Fotos"), r("/Fotos/Outra"), r("/fotos/jogo"),
        r("/Fotos/JOGO"), r("/Fotos/Nada/../Jogo"), r("/atalho/Sub"), std::string("")}) {
    EXPECT_FALSE(app::main::is_given_folder(list, sent)) << sent;
  }
  // The system stops reading a path at a NUL, so these would reach the folder and then be used
  // as another place.
  using namespace std::string_literals;
  for (const std::string& sent : {r("/Fotos/Jogo") + "\0/../Outra"s, r("/Fotos/Jogo") + "\0"s,
                                  r("/atalho") + "\0/Sub"s, r("/Fotos/Jogo/Sub/..") + "\0"s}) {
    EXPECT_FALSE(app::main::is_given_folder(list, sent)) << sent.size();
  }
  // The other list is its own.
  EXPECT_FALSE(app::main::is_given_folder(app::main::export_folders(), jogo_));
}

TEST_F(GivenFolders, RememberingKeepsThePlaceOnce) {
  auto& list = app::main::export_folders();
  app::main::remember_given_folder(list, r("/atalho"));
  app::main::remember_given_folder(list, r("/atalho/"));
  app::main::remember_given_folder(list, jogo_);
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0], jogo_);
  // Nothing is kept of a path that leads nowhere.
  fs::create_directory_symlink(root_ / "Sumiu", root_ / "quebrado");
  app::main::remember_given_folder(list, r("/quebrado"));
  EXPECT_EQ(list.entries.size(), 1u);
}

TEST_F(GivenFolders, AMovedFolderIsAcceptedOnlyWhereItWas) {
  auto& list = app::main::given_folders();
  app::main::remember_given_folder(list, r("/Fotos/Outra/../Jogo"));
  fs::rename(jogo_, root_ / "Fotos" / "Movida");
  EXPECT_TRUE(app::main::is_given_folder(list, r("/Fotos/Outra/../Jogo")));
  EXPECT_FALSE(app::main::is_given_folder(list, r("/Fotos/Movida")));
  EXPECT_FALSE(app::main::is_given_folder(list, r("/atalho")));  // dangling now

  // A folder that does not exist is stored as the place it will be.
  app::main::remember_given_folder(list, r("/Nunca"));
  EXPECT_TRUE(app::main::is_given_folder(list, r("/Nunca/")));
  EXPECT_FALSE(app::main::is_given_folder(list, r("/nunca")));
}

// The guard looks where a path leads at each use: a chosen folder, or a folder on its way, that
// is replaced by a link afterwards is refused under the spelling it was chosen with.
TEST_F(GivenFolders, AFolderReplacedByALinkIsRefused) {
  auto& list = app::main::given_folders();
  const fs::path fora = root_ / "Fora";
  fs::create_directories(fora / "Jogo");
  const fs::path destino = root_ / "Fotos" / "Outra" / "Saida";  // not made yet
  app::main::remember_given_folder(list, jogo_);
  app::main::remember_given_folder(list, r("/atalho"));
  app::main::remember_given_folder(list, destino);
  ASSERT_TRUE(app::main::is_given_folder(list, jogo_));
  ASSERT_TRUE(app::main::is_given_folder(list, destino));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"the folder itself",
       [&] {
         fs::remove_all(jogo_);
         fs::create_directory_symlink(fora, jogo_);
       },
       {r("/Fotos/Jogo"), r("/Fotos/Jogo/"), r("/Fotos/./Jogo"), r("/Fotos/Outra/../Jogo")}},
      {"the link it was chosen through",
       [&] {
         fs::remove(root_ / "atalho");
         fs::create_directory_symlink(fora, root_ / "atalho");
       },
       {r("/atalho"), r("/atalho/")}},
      {"a folder on the way to one not made yet",
       [&] {
         fs::remove_all(root_ / "Fotos" / "Outra");
         fs::create_directory_symlink(fora, root_ / "Fotos" / "Outra");
       },
       {destino.string()}},
      {"the folder, by a link that leads nowhere",
       [&] {
         fs::remove(jogo_);
         fs::create_directory_symlink(root_ / "Sumiu", jogo_);
       },
       {r("/Fotos/Jogo"), r("/Fotos/Jogo/Sub/..")}},
  };
  for (const Case& c : cases) {
    c.change();
    for (const std::string& sent : c.refused) {
      EXPECT_FALSE(app::main::is_given_folder(list, sent)) << c.name << ": " << sent;
    }
  }
  EXPECT_FALSE(app::main::is_given_folder(list, fora));

  // Once the folder is back where it was, it is accepted again.
  fs::remove(jogo_);
  fs::rename(fora / "Jogo", jogo_);
  EXPECT_TRUE(app::main::is_given_folder(list, jogo_));
}

// The other way round: the spelling a folder was chosen with is no place of its own. A link it
// was chosen through, or a folder on its way, that is replaced by a real folder leads somewhere
// no one chose.
TEST_F(GivenFolders, ALinkReplacedByAFolderIsRefused) {
  auto& list = app::main::given_folders();
  fs::create_directories(root_ / "Fotos" / "Outra" / "Jogo");
  fs::create_directory_symlink(root_ / "Fotos", root_ / "caminho");
  const fs::path through = root_ / "caminho" / "Outra" / "Jogo";
  app::main::remember_given_folder(list, r("/atalho"));
  app::main::remember_given_folder(list, through);
  ASSERT_TRUE(app::main::is_given_folder(list, r("/atalho")));
  ASSERT_TRUE(app::main::is_given_folder(list, through));

  fs::remove(root_ / "atalho");
  fs::create_directory(root_ / "atalho");
  fs::remove(root_ / "caminho");
  fs::create_directories(through);
  for (const fs::path& sent : {fs::path(r("/atalho")), fs::path(r("/atalho/")), through}) {
    EXPECT_FALSE(app::main::is_given_folder(list, sent)) << sent;
  }
  // The places chosen are still accepted under any spelling.
  EXPECT_TRUE(app::main::is_given_folder(list, jogo_));
  EXPECT_TRUE(app::main::is_given_folder(list, root_ / "Fotos" / "Outra" / "Jogo"));
}

}  // namespace
