#pragma once
// The per-user data folder: where it is, creating it owner-only, and the data
// identity that names it to a backend, the state file and the native shell.

#include <optional>
#include <string>

#include "quill_mark/core/platform.hpp"

namespace qm::data_folder {

inline constexpr const char* NOT_A_FOLDER_MESSAGE = "The Quillmark data location is not a folder.";

// Everything the resolution reads, so that other platforms' rules can be
// exercised with given values.
struct ResolutionContext {
    core::Platform platform = core::current_platform();
    core::PlatformEnvironment environment = core::current_platform_environment();
    // Windows packaged builds look for the internal channel marker here (the
    // executable's folder, links resolved); empty for any other build.
    std::string marker_folder;
};

ResolutionContext current_context(bool packaged, const std::string& executable_folder);

// The data folder's text before it is made absolute: the given folder or the
// platform default, a leading "~" expanded to the home folder. Raises
// LifecycleError for an invalid internal channel marker.
std::string requested_data_folder(const std::optional<std::string>& given, const ResolutionContext& context);

// requested_data_folder made absolute with links resolved (as far as the
// path exists). Operating-system errors raise std::system_error /
// std::filesystem::filesystem_error.
std::string resolve_data_folder(const std::optional<std::string>& given, const ResolutionContext& context);

// Creates the folder and any missing parents; a folder created here is
// readable, writable and searchable by its owner alone, an existing one is
// left as it is. Raises LifecycleError NOT_A_FOLDER_MESSAGE when the path is
// something else.
void create_data_folder(const std::string& folder);

// Lower-case hexadecimal SHA-256 of the folder's resolved absolute path text
// after the platform's case rule.
std::string data_identity(const std::string& resolved_folder, core::Platform platform = core::current_platform());

}  // namespace qm::data_folder
