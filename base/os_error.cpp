/*
 * Turns errno values into text from two sources: a switch of Portuguese phrases and the C
 * library's descriptions. log_text joins the two, and a number that a source does not know still
 * yields a string, with the number in it.
 */
#include "base/os_error.h"

#include <string.h>

#include <cerrno>

#include <fmt/format.h>

namespace base::os_error {

std::string phrase(int code) {
  switch (code) {
    case ENOSPC: return "sem espaço no disco";
    case EDQUOT: return "a cota de espaço deste usuário no disco acabou";
    case ENOENT: return "o arquivo ou a pasta não existe (foi apagado, movido ou o disco foi desconectado)";
    case ENOTDIR: return "uma das pastas do caminho não é mais uma pasta";
    case EISDIR: return "é uma pasta, não um arquivo";
    case EROFS: return "o disco está só para leitura";
    case EACCES:
    // Both codes give the same phrase, so the phrase alone does not tell which occurred; log_text
    // keeps the number.
    case EPERM: return "sem permissão de acesso";
    case EIO: return "o disco falhou ao ler ou gravar (pode ter sido desconectado)";
    case ENODEV:
    case ENXIO: return "o disco não está mais conectado";
    case ENAMETOOLONG: return "o nome ou o caminho é longo demais para o disco";
    case ESTALE: return "o arquivo na pasta de rede ficou inacessível (a pasta mudou no servidor)";
    case EEXIST: return "já existe um arquivo com esse nome";
    case EMFILE: return "o programa está com arquivos abertos demais ao mesmo tempo";
    case ENOMEM: return "falta memória no computador";
    case EINVAL: return "o sistema ou o disco recusou o pedido como inválido (um nome que o disco não aceita, por exemplo)";
    case ENOLCK: return "o sistema não tem mais travas de arquivo disponíveis (comum em pastas de rede)";
    default: return fmt::format("erro do sistema (código {})", code);
  }
}

std::string words(int code) {
  // strerrordesc_np is thread-safe and never translated, unlike strerror.
  const char* text = strerrordesc_np(code);
  // The description is null for a number the C library does not know, and must not reach the
  // formatter.
  if (text == nullptr) return fmt::format("os error {}", code);
  return fmt::format("{} (os error {})", text, code);
}

std::string log_text(int code) {
  const char* text = strerrordesc_np(code);
  // A number unknown to both sources appears twice: 9999 gives "erro do sistema (código 9999) (os
  // error 9999)".
  if (text == nullptr) return fmt::format("{} (os error {})", phrase(code), code);
  return fmt::format("{} ({}, os error {})", phrase(code), text, code);
}

}  // namespace base::os_error
