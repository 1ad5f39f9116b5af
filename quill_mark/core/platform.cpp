/*
 * Works out where the program keeps its per-user data, whether it runs as the internal channel,
 * and how to reach the desktop through helper programs. Environment variables are first copied
 * into a PlatformEnvironment, and default_data_folder then works only from its arguments, so the
 * folder rules of one platform can be evaluated on another. Marker problems are raised as
 * LifecycleError, while a std::system_error from launching a helper is absorbed, since neither the
 * browser nor the alert is essential.
 */
#include "quill_mark/core/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/process.hpp"

namespace qm::core {

namespace {

// Keeps unset apart from set but empty: the former gives nullopt, the latter an empty string. The
// copy matters because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Adds a separator only where one is needed, so "/data/" and "/data" give the same result. An
// empty base gets none, which makes the result relative: "" with ".local" and "share" becomes
// ".local/share".
std::string join(const std::string& base, std::initializer_list<const char*> parts, char separator) {
    std::string out = base;
    for (const char* part : parts) {
        if (!out.empty() && out.back() != separator && out.back() != '/') out.push_back(separator);
        out.append(part);
    }
    return out;
}

// The first executable named `name` on PATH.
std::optional<std::string> find_on_path(const std::string& name) {
    const auto path = environment_value("PATH");
    if (!path) return std::nullopt;
    std::stringstream folders(*path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry traditionally means the current directory; here it is not searched.
        if (folder.empty()) continue;
        const std::string candidate = (std::filesystem::path(folder) / name).string();
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Posix;
#endif
}

PlatformEnvironment current_platform_environment() {
    PlatformEnvironment environment;
    environment.home = environment_value(current_platform() == Platform::Windows ? "USERPROFILE" : "HOME");
    environment.xdg_data_home = environment_value("XDG_DATA_HOME");
    environment.local_app_data = environment_value("LOCALAPPDATA");
    return environment;
}

// The channel changes the folder name on Windows only. LOCALAPPDATA and XDG_DATA_HOME take
// precedence over the home folder on their platforms; macOS always builds on home.
std::string default_data_folder(Platform platform, const PlatformEnvironment& environment, bool internal_channel) {
    const std::string home = environment.home.value_or("");
    switch (platform) {
        case Platform::MacOS:
            return join(home, {"Library", "Application Support", "Quillmark"}, '/');
        case Platform::Windows: {
            const char* name = internal_channel ? "QuillmarkInternal" : "Quillmark";
            if (environment.local_app_data) return join(*environment.local_app_data, {name}, '\\');
            return join(home, {"AppData", "Local", name}, '\\');
        }
        case Platform::Posix:
            break;
    }
    // An empty XDG_DATA_HOME counts as set, as the environment lookup sees it.
    if (environment.xdg_data_home) return join(*environment.xdg_data_home, {"quillmark"}, '/');
    return join(home, {".local", "share", "quillmark"}, '/');
}

bool internal_marker_content_valid(std::string_view first_bytes) {
    return first_bytes == INTERNAL_CHANNEL_CONTENT;
}

// False means that no marker was found; one that exists but is not a regular file, cannot be
// opened or has other content throws instead of counting as absent.
bool internal_channel_marker(const std::string& executable_folder) {
    const std::string path = (std::filesystem::path(executable_folder) / INTERNAL_CHANNEL_MARKER).string();
    const auto status = path_status(path);
    if (!status) return false;
    if (!status->regular) throw LifecycleError(INVALID_MARKER_MESSAGE);
    // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the status check
    // above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw LifecycleError(INVALID_MARKER_MESSAGE);
    std::string content;
    char buffer[65];
    // Each request shrinks by what is already held, so content stays within 65 bytes: after 40
    // bytes the next read asks for at most 25.
    while (content.size() < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer - content.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!internal_marker_content_valid(content)) throw LifecycleError(INVALID_MARKER_MESSAGE);
    return true;
}

// Folds ASCII letters only, leaving other bytes untouched: on Windows "C:/Data" becomes "c:\data".
std::string identity_path_text(Platform platform, std::string_view absolute_path) {
    std::string text(absolute_path);
    if (platform != Platform::Windows) return text;
    for (char& c : text) {
        if (c == '/') c = '\\';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool open_default_browser(const std::string& url) {
    std::optional<std::string> opener;
    if (current_platform() == Platform::MacOS) opener = "/usr/bin/open";
    else opener = find_on_path("xdg-open");
    if (!opener) return false;
    try {
        ProcessSpec spec;
        spec.argv = {*opener, url};
        spec.null_stdin = true;
        spec.new_session = true;
        ChildProcess child(spec);
        // The opener hands the address to a browser and returns; a browser it
        // started in the foreground keeps running on its own.
        child.wait_for(std::chrono::seconds(5));
        // True means the opener was started; its exit status and a timeout are not examined.
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void show_critical_alert(const std::string& text) {
    if (current_platform() != Platform::MacOS) return;
    // The message travels as a separate argument, so quotes in it cannot alter the script.
    static const char* const script =
        "on run argv\n"
        "display alert \"Quillmark could not start\" message (item 1 of argv) as critical\n"
        "end run";
    try {
        ProcessSpec spec;
        spec.argv = {"/usr/bin/osascript", "-e", script, text};
        spec.null_stdin = true;
        ChildProcess child(spec);
        child.wait();
    } catch (const std::system_error&) {
        // The message already went to standard error.
    }
}

}  // namespace qm::core
