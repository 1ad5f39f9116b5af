#pragma once
// What differs between desktop platforms for the launcher: where the default
// data folder lies, the installation channel marker, path case rules,
// opening the default browser and showing a blocking alert.

#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

enum class Platform { Posix, Windows, MacOS };

Platform current_platform();

// The environment values the data-folder rules read.
struct PlatformEnvironment {
    std::optional<std::string> home;            // HOME (USERPROFILE on Windows)
    std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME
    std::optional<std::string> local_app_data;  // LOCALAPPDATA
};

// This process's values.
PlatformEnvironment current_platform_environment();

// The default data folder of a platform (not yet made absolute or resolved).
// `internal_channel` selects the internal installation's folder on Windows.
std::string default_data_folder(Platform platform, const PlatformEnvironment& environment, bool internal_channel);

inline constexpr const char* INTERNAL_CHANNEL_MARKER = "quillmark-internal.channel";
inline constexpr std::string_view INTERNAL_CHANNEL_CONTENT = "quillmark-internal-v1\n";
inline constexpr const char* INVALID_MARKER_MESSAGE =
    "The internal installation marker is invalid. Reinstall Quillmark Internal.";

// True when the first bytes of a marker file (up to 65 are read) are exactly
// the marker content.
bool internal_marker_content_valid(std::string_view first_bytes);

// Looks for the internal channel marker in `executable_folder`: false when no
// entry of that name exists, true for a valid marker; raises LifecycleError
// with INVALID_MARKER_MESSAGE for anything else (a link, dangling or not, a
// folder, wrong content).
bool internal_channel_marker(const std::string& executable_folder);

// The text a data identity is computed from: on Windows lower case with
// backslash separators, elsewhere unchanged.
std::string identity_path_text(Platform platform, std::string_view absolute_path);

// Opens `url` in the user's default browser without waiting for the browser
// itself; false when no opener could be started.
bool open_default_browser(const std::string& url);

// Shows a modal critical alert with `text` and waits until it is dismissed.
// Only macOS has one; elsewhere nothing happens. The text travels as an
// argument of a fixed script, never inside it.
void show_critical_alert(const std::string& text);

}  // namespace qm::core
