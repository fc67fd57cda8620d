// After a batch that was interrupted, its export folder may still hold half-written ".part"
// files. Start-up hands their paths to this clean-up, which deletes them on a thread of its own,
// leaving alone any file written in the last minute: it may belong to a worker left over from
// the previous run that is still writing. Such a file gets one more chance after a pause long
// enough for it to either disappear or come of age.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace app::main {

// Deletes the candidates that are plain files at least 60 s old, tries the younger ones once
// more after `retry_after`, and logs how many were deleted (nothing when none). Blocks: start-up
// runs it on its own thread.
void clean_interrupted_export(std::vector<std::filesystem::path> candidates,
                              std::chrono::milliseconds retry_after = std::chrono::seconds(65));

}  // namespace app::main
