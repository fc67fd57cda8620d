// Showing a folder in the file manager and the maker's site in the browser. Both go through one
// sink that starts a program from an argument list (never through a shell), so the page's text
// can only ever be one argument; the default sink runs `xdg-open` on it without waiting.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app::main {

// Starts argv[0] with the rest as its arguments; the error is the system's text.
using Launcher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;

// Replaces the sink (tests); an empty function restores the default.
void set_launcher(Launcher launcher);

// The default sink: posix_spawnp without waiting (the child is reaped on a detached thread).
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Opens `path` in the file manager; when no opener starts, a sentence that says so and where
// the folder is.
std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& path);

// The two addresses the page may open: "https://", a host of the maker's sites and "/", settings
// of the build (DRAVIK_SITE_PREFIX_A and DRAVIK_SITE_PREFIX_B). One left empty allows nothing.
std::array<std::string, 2> site_prefixes();
// Replaces the build's prefixes for this process (tests).
void set_site_prefixes(std::array<std::string, 2> prefixes);

inline constexpr std::string_view kSiteRefused = "Endereço não permitido.";

// Whether `url` begins with an allowed prefix, byte for byte.
bool site_allowed(std::string_view url);

// Opens an allowed address in the browser; kSiteRefused or the system's error otherwise.
std::expected<void, std::string> open_site(std::string_view url);

}  // namespace app::main
