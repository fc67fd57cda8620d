// The IPTC reader: an IPTC Information Interchange Model block (records 1 and 2) read into the
// photo metadata record: title, keywords, creator, copyright notice, caption and the creation
// date and time. Old files write these texts in Latin-1, newer ones in UTF-8 (declared or not);
// the reader takes valid UTF-8 as such and falls back by the declaration.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tovira/metadata/record.h"

namespace tovira_metadata {

// Never fails: malformed structure ends the walk and keeps what was read.
PhotoMetadata parse_iptc(std::span<const std::uint8_t> block);

namespace iptc {

// Valid UTF-8 as is; else UTF-8 with replacement when declared (1:90 ESC % G), else
// ISO 8859-1. Trailing NULs removed and white space trimmed.
std::string dataset_text(std::span<const std::uint8_t> data, bool utf8_declared);

}  // namespace iptc
}  // namespace tovira_metadata
