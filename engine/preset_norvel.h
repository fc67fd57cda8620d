// Client presets: what the fast and faithful renders of a user's own preset share. For now the
// Portuguese label of one mask component of a local correction, shown in the preset report.
#pragma once

#include <string>
#include <string_view>

namespace engine::preset_norvel {

// The label of one mask component: the text of a correction after one "<rdf:li". Never fails.
std::string mask_kind_label(std::string_view component);

}  // namespace engine::preset_norvel
