#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Every failure a disk, a folder or a network share gives a photographer has its own words; the
// log keeps the system's English and number beside them.
TEST(OsError, EachSystemFailureHasItsPortuguesePhraseAndTheLogKeepsTheSystemsWords) {
  const struct {
    int code;
    const char* phrase;
  } cases[] = {
      {ENOSPC, "sem espaço no disco"},
      {EDQUOT, "a cota de espaço deste usuário no disco acabou"},
      {ENOENT, "o arquivo ou a pasta não existe (foi apagado, movido ou o disco foi desconectado)"},
      {ENOTDIR, "uma das pastas do caminho não é mais uma pasta"},
      {EISDIR, "é uma pasta, não um arquivo"},
      {EROFS, "o disco está só para leitura"},
      {EACCES, "sem permissão de acesso"},
      {EPERM, "sem permissão de acesso"},
      {EIO, "o disco falhou ao ler ou gravar (pode ter sido desconectado)"},
      {ENODEV, "o disco não está mais conectado"},
      {ENAMETOOLONG, "o nome ou o caminho é longo demais para o disco"},
      {ESTALE, "o arquivo na pasta de rede ficou inacessível (a pasta mudou no servidor)"},
      {EMFILE, "o programa está com arquivos abertos demais ao mesmo tempo"},
      {ENOMEM, "falta memória no computador"},
      {EINVAL, "o sistema ou o disco recusou o pedido como inválido (um nome que o disco não aceita, por exemplo)"},
      {ENOLCK, "o sistema não tem mais travas de arquivo disponíveis (comum em pastas de rede)"},
      {EMLINK, "erro do sistema (código 31)"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::os_error::phrase(c.code), c.phrase) << c.code;
  EXPECT_EQ(base::os_error::words(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(base::os_error::log_text(EROFS),
            "o disco está só para leitura (Read-only file system, os error 30)");
  // A number the C library does not know still reaches the log with its value.
  EXPECT_EQ(base::os_error::log_text(9999), "erro do sistema (código 9999) (os error 9999)");
}

}  // namespace
