/*
 * Checks each scrubbing pass alone on a table of inputs and expected outputs, then the whole chain
 * on single lines. In the chain a pass receives text the earlier ones have changed, so several
 * tables also feed placeholders in and expect them to stay or to be absorbed whole. Inputs that
 * must come back unchanged matter as much as the others, since they mark where a pass stops.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/suporte/suporte.h"
#include "engine/diag.h"

namespace {

using namespace app::suporte;

// Expected names come from the program's own function, so the tables check which part of a text is
// taken as the photo name, not how its replacement is formed. A name that gets no replacement
// makes value() throw and the test fail.
std::string anon(std::string_view name) { return engine::diag::anon_name(name).value(); }

struct Case {
  std::string in;
  std::string out;
};

TEST(ScrubPaths, PathsBecomeFolderPlaceholders) {
  // A photo extension ends the path only at a word's end: ".jpg_b" is cut after ".jpg" and the
  // rest stays as text, while ".jpgx" is just part of a folder name. A prefix may follow "=" but
  // not a letter, so "x/home" is no path here.
  const Case cases[] = {
      {"", ""},
      {R"(Falhou C:\Users\Ana Maria\Fotos\IMG 01.JPG: arquivo corrompido)",
       "Falhou <pasta>/" + anon("IMG 01.JPG") + ": arquivo corrompido"},
      {"erro em /home/ana/doc.txt; tente de novo", "erro em <pasta>; tente de novo"},
      {R"(D:\dados\relatorio final.txt)", "<pasta>"},
      {R"(abriu "/tmp/x y/z.txt" e parou)", R"(abriu "<pasta>" e parou)"},
      {"/mnt/fotos/IMG_1.CR2.xmp", "<pasta>/" + anon("IMG_1.CR2") + ".xmp"},
      {"/mnt/a.jpgx/b.txt", "<pasta>"},
      {"/mnt/a.jpg_b/c.txt", "<pasta>/" + anon("a.jpg")  + "_b/c.txt"},
      {"/Home/ana/IMG_1.jpg", "/Home/ana/IMG_1.jpg"},  // prefixes keep their case
      {"x/home/ana/a.jpg", "x/home/ana/a.jpg"},
      {"=/home/ana/a.jpg", "=<pasta>/" + anon("a.jpg")},
      {R"(C:\src\dravik\app\main.cpp:120:5)", R"(C:\src\dravik\app\main.cpp:120:5)"},
      {R"(C:\Meus Projetos\main.cpp:10)", "<pasta>"},
      // The first backslash starts nothing; the two after it are a network path.
      {R"(\\\servidor\x)", R"(\<pasta>)"},
      {R"(\\servidor\fotos\a.NEF ok)", "<pasta>/" + anon("a.NEF") + " ok"},
      {"file:///home/a.heic", "<pasta>/" + anon("a.heic")},
      {"~/Fotos/b.dng", "<pasta>/" + anon("b.dng")},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_paths(c.in), c.out) << c.in;
}

TEST(ScrubTokens, WordsAndBareNames) {
  // This pass catches what scrub_paths leaves: "/Home/ana/IMG_1.jpg" is unchanged there and
  // replaced here. Punctuation around a word is kept, and a name already in the "foto-" form is
  // only put in lower case, not replaced a second time.
  const Case cases[] = {
      {"", ""},
      {"IMG_0001.JPG!", anon("IMG_0001.JPG") + "!"},
      {"...:!", "...:!"},
      {"fotos/dia1/IMG_2.jpg", "<pasta>/" + anon("IMG_2.jpg")},
      {"docs/a.txt", "docs/a.txt"},
      {"/IMG_3.jpg.", "<pasta>/" + anon("IMG_3.jpg") + "."},
      {"/algo", "/algo"},
      {"/Home/ana/IMG_1.jpg", "<pasta>/" + anon("IMG_1.jpg")},
      {"/Home/ana/", "<pasta>"},
      {"x/home/ana/a.jpg", "<pasta>/" + anon("a.jpg")},
      {R"(C:\src\app\main.cpp:12)", R"(C:\src\app\main.cpp:12)"},
      {R"(\\\servidor)", "<pasta>"},
      {"(a.png,b.tif)", "(" + anon("a.png") + "," + anon("b.tif") + ")"},
      {"<pasta>/" + anon("x.jpg") + ".xmp", "<pasta>/" + anon("x.jpg") + ".xmp"},
      {"nota.txt", "nota.txt"},
      {"foto-0123456789AB.JPG", "foto-0123456789ab.jpg"},
      {"/foto-0123456789ab.jpg", "/foto-0123456789ab.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_tokens(c.in), c.out) << c.in;
}

TEST(ScrubUserNames, NamesAndProfiles) {
  // "Ana" is in the list, yet "Ana saiu" stays: so short a name is not searched for. Case is
  // folded for ASCII letters only, so "ÁLVARO" matches "Álvaro" and "álvaro" does not. Digits and
  // "_" count as part of a word, which leaves "Anabela_1" alone.
  const std::vector<std::string> names = {"/home/Anabela", "Anabela", "Ana", "Álvaro"};
  const Case cases[] = {
      {"", ""},
      {"usuario anabela entrou", "usuario <usuario> entrou"},
      {"(ANABELA)", "(<usuario>)"},
      {"xAnabela Anabela_1 Anabela2", "xAnabela Anabela_1 Anabela2"},
      {"/HOME/anabela/x", "<usuario>/x"},
      {"Ana saiu", "Ana saiu"},
      {"ÁLVARO e álvaro", "<usuario> e álvaro"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_user_names(c.in, names), c.out) << c.in;
  EXPECT_EQ(scrub_user_names("Anabela", {}), "Anabela");
}

TEST(ScrubUserFolders, TheFolderAfterAUserPrefix) {
  // A folder name may hold spaces when a separator follows soon, as in "Ana Maria\"; otherwise it
  // ends at the first space. In the long case the separator comes after 46 characters, too far to
  // count, so the replacement runs to the space and takes "/c" with it.
  const Case cases[] = {
      {R"(C:\Users\Ana Maria\Desktop)", R"(C:\Users\<usuario>\Desktop)"},
      {"/home/", "/home/"},
      {"/home//x", "/home//x"},
      {"veja /home/ana maria", "veja /home/<usuario> maria"},
      {"/home/<usuario>/x", "/home/<usuario>/x"},
      {"/home/<x>/y", "/home/<x>/y"},
      {"/HOME/ana/x", "/HOME/<usuario>/x"},
      {"/home/" + std::string(45, 'a') + "b/c d", "/home/<usuario> d"},
      {"/home/" + std::string(45, 'a'), "/home/<usuario>"},
      {"/Users/bia/a \\Documents and Settings\\carl\\x", "/Users/<usuario>/a \\Documents and Settings\\<usuario>\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_user_folders(c.in), c.out) << c.in;
}

TEST(ScrubEmails, Addresses) {
  // The domain needs a dot with something before it, so "ana@localhost" and "ana@.com" stay. A
  // full stop after the address is taken along with it, a comma is not.
  const Case cases[] = {
      {"fale com ana.silva@exemplo.com.br.", "fale com <e-mail>"},
      {"a@b.c, d", "<e-mail>, d"},
      {"@exemplo.com", "@exemplo.com"},
      {"ana@localhost", "ana@localhost"},
      {"ana@.com", "ana@.com"},
      {"joão@correio.pt", "<e-mail>"},
      // A login name replaced inside an address takes the whole address with it.
      {"<usuario>@exemplo.com", "<e-mail>"},
      {"de <usuario>.silva@exemplo.com.br.", "de <e-mail>"},
      {"suporte@<usuario>.com.br", "<e-mail>"},
      {"<usuario>@localhost", "<usuario>@localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_emails(c.in), c.out) << c.in;
}

TEST(ScrubSecrets, KeysTokensAndBearer) {
  // Exactly 32 characters with two digits, the shortest bare token replaced here. One character
  // less stays, and so does a 32-character word with a single digit.
  const std::string token32 = "a1b2" + std::string(28, 'x');
  // Values already replaced are not wrapped again. An authorization value keeps its scheme word,
  // as in "Basic <segredo>"; without a known scheme both words of "a1b2 c3d4" go.
  const Case cases[] = {
      {"token = abc123", "token = <segredo>"},
      {"api_key:XYZ", "api_key:<segredo>"},
      {"my_password=hunter2 ok", "my_password=<segredo> ok"},
      {"conta-senha: 1234", "conta-senha: <segredo>"},
      {"keyboard=1", "keyboard=1"},
      {R"("token": "abc")", R"("token": "<segredo>")"},
      {R"({"apikey":"k-1"})", R"({"apikey":"<segredo>"})"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer <segredo>"},
      {"bearer xyz", "Bearer <segredo>"},
      {"Authorization: Basic YW5hOnNlbmhhMTIz", "Authorization: Basic <segredo>"},
      {"proxy-authorization: basic dXNlcjpwYXNz== fim", "proxy-authorization: basic <segredo> fim"},
      {R"({"authorization":"Basic a/b+c="})", R"({"authorization":"Basic <segredo>"})"},
      {"authorization=a1b2 c3d4 fim", "authorization=<segredo> fim"},
      {"Authorization: Basic <segredo>", "Authorization: Basic <segredo>"},
      {"bearer  xyz", "bearer  xyz"},
      {"senha=<segredo>", "senha=<segredo>"},
      {token32, "<segredo>"},
      {token32.substr(1), token32.substr(1)},
      {token32 + "/x", token32 + "/x"},
      {"a1" + std::string(30, 'b'), "a1" + std::string(30, 'b')},
      {"x" + token32, "<segredo>"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_secrets(c.in), c.out) << c.in;
}

TEST(Scrub, PassesRunInOrder) {
  // The home folder is also in the name list, so paths must go first: replacing names first would
  // leave "<usuario>/Fotos/IMG_9.JPG", which no longer starts like a path.
  const std::vector<std::string> names = {"/home/bia", "bia_s"};
  const std::string line =
      R"(foto /home/bia/Fotos/IMG_9.JPG: falhou; bia_s avisou bia.s@exemplo.com token=abc)";
  EXPECT_EQ(scrub(line, names), "foto <pasta>/" + anon("IMG_9.JPG") +
                                    ": falhou; <usuario> avisou <e-mail> token=<segredo>");
  // With the login name replaced the address reads "<usuario>@exemplo.com", and the e-mail pass
  // must still take it whole.
  EXPECT_EQ(scrub("escreva para bia_s@exemplo.com", names), "escreva para <e-mail>");
}

}  // namespace
