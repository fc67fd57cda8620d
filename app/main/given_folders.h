// The folders the page may name. The page is outside input: it may only point the program at a
// folder the program itself handed to it (chosen in the folder dialog, given to the self test)
// or, for revealing, at an export folder of a batch of this run. Each list keeps the place every
// folder led to when it was given (its canonical form; for a folder not made yet, that of its
// longest existing start with the rest as given), never the spelling it was given with. A path
// is accepted when the place it leads to at the moment of the check is a listed one: so under any
// spelling of that place (a symbolic link, "..", a trailing "/"), but no longer under the chosen
// spelling once a link put in since, or a real folder put in a link's stead, leads it elsewhere;
// a parent, a child or a sibling of a listed folder never is. Places are compared component by
// component: split at "/", repeated separators, a trailing "/" and "." components after the first
// do not count, every other component (".." included, which is not resolved) must match exactly,
// letter case included, as the file system itself treats names here.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace app::main {

struct FolderList {
  std::mutex mutex;
  std::vector<std::filesystem::path> entries;
};

// The folders handed to the page, and the export folders of this run's batches.
FolderList& given_folders();
FolderList& export_folders();

// Whether two paths are the same spelling of a path by the rules above.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the place `path` leads to now equals an entry of `list`; false for any doubt (a link
// on the way that leads nowhere, nothing of it resolvable), and for a path holding a NUL.
bool is_given_folder(FolderList& list, const std::filesystem::path& path);

// Adds the place `path` leads to, unless an equal entry exists; nothing when it is not known
// (nothing of it resolves, a link on the way leads nowhere, a NUL in it).
void remember_given_folder(FolderList& list, const std::filesystem::path& path);

}  // namespace app::main
