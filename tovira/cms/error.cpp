/*
 * Turns an error into log text: truncation and a missing signature get fixed phrases, the other
 * kinds return their message.
 */
#include "tovira/cms/error.h"

#include <fmt/format.h>

namespace tovira_cms {

std::string CmsError::to_string() const {
  switch (kind) {
    case Kind::Truncated:
      return fmt::format("profile data truncated ({} bytes needed)", needed);
    case Kind::NotIcc:
      return "not an ICC profile";
    default:
      return message;
  }
}

}  // namespace tovira_cms
