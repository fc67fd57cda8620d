// System error numbers in two languages. The photographer reads a short Portuguese phrase that
// says what happened to the disk, the folder or the file; the C library's English text, with the
// number, goes to the log beside it, where support can read the exact failure.
#pragma once

#include <string>

namespace base::os_error {

// The Portuguese phrase for an errno value, without a final full stop: "sem espaço no disco".
// A number outside the table gives "erro do sistema (código N)".
std::string phrase(int code);

// The system's own untranslated text and number: "No space left on device (os error 28)".
std::string words(int code);

// Both, for a log line: "sem espaço no disco (No space left on device, os error 28)".
std::string log_text(int code);

}  // namespace base::os_error
