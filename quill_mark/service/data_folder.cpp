/*
 * Turns an optional path into one absolute data folder, creates that folder and derives the hash
 * that names it. resolve_data_folder gets its text from requested_data_folder, and its result is
 * what data_identity expects, since that function does no resolving of its own. Nothing is kept
 * between calls.
 */
#include "quill_mark/service/data_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"

namespace qm::data_folder {

namespace fs = std::filesystem;

ResolutionContext current_context(bool packaged, const std::string& executable_folder) {
    ResolutionContext context;
    if (packaged && context.platform == core::Platform::Windows) context.marker_folder = executable_folder;
    return context;
}

std::string requested_data_folder(const std::optional<std::string>& given, const ResolutionContext& context) {
    std::string text;
    if (given) {
        text = *given;
    } else {
        const bool internal = !context.marker_folder.empty() && core::internal_channel_marker(context.marker_folder);
        text = core::default_data_folder(context.platform, context.environment, internal);
    }
    const bool windows = context.platform == core::Platform::Windows;
    const bool tilde_alone = text == "~";
    const bool tilde_folder = text.size() > 1 && text[0] == '~' && (text[1] == '/' || (windows && text[1] == '\\'));
    // substr(1) keeps the separator, so with home "/home/u" the text "~/quill" becomes
    // "/home/u/quill". A form such as "~other/quill" passes through unchanged, as does a tilde
    // when no home is known.
    if ((tilde_alone || tilde_folder) && context.environment.home) text = *context.environment.home + text.substr(1);
    return text;
}

std::string resolve_data_folder(const std::optional<std::string>& given, const ResolutionContext& context) {
    const fs::path requested(requested_data_folder(given, context));
    // Made absolute first, since weakly_canonical can leave a path relative when no part of it
    // exists.
    return fs::weakly_canonical(fs::absolute(requested)).string();
}

void create_data_folder(const std::string& folder) {
    const fs::path path(folder);
    std::error_code error;
    const auto status = fs::status(path, error);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) throw core::LifecycleError(NOT_A_FOLDER_MESSAGE);
        return;
    }
    if (path.has_parent_path() && path.parent_path() != path) fs::create_directories(path.parent_path());
    // Passing the mode to mkdir means the folder is not open to others even for a moment. EEXIST
    // means the path appeared after the status check; a folder is then accepted with its mode
    // untouched.
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int code = errno;
        if (code == EEXIST) {
            if (!fs::is_directory(path)) throw core::LifecycleError(NOT_A_FOLDER_MESSAGE);
            return;
        }
        throw std::system_error(code, std::generic_category(), "mkdir " + folder);
    }
    // The creation mode passed through the umask; the folder itself must be
    // owner-only whatever the umask allowed.
    if (::chmod(path.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + folder);
}

std::string data_identity(const std::string& resolved_folder, core::Platform platform) {
    return core::sha256_hex(core::identity_path_text(platform, resolved_folder));
}

}  // namespace qm::data_folder
