/*
 * Checks how a data folder is chosen, identified and created. An explicit path is used with its
 * leading tilde expanded; without one the platform's default applies, and a marker file can switch
 * that to the internal folder. Platform, environment and marker folder are passed in as values, so
 * Windows and macOS path rules are tested as text on a POSIX host. The identity test fixes which
 * spellings count as one folder, and the creation test works on the real file system with file
 * modes and the process umask.
 */
#include "quill_mark/service/data_folder.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "support/temp_dir.hpp"

namespace qm::data_folder {
namespace {

using core::Platform;

// One row of the rule table. The environment lists the home folder, then the value that Posix
// uses, then the one that Windows uses; some rows also fill in a value that their platform must
// ignore.
struct DefaultCase {
    Platform platform;
    core::PlatformEnvironment environment;
    bool internal;
    std::string expected;
};

TEST(DataFolder, DefaultFolderFollowsEachPlatformsRule) {
    // On Posix the second value wins over home and gives /xdg/data/quillmark; without it the path
    // falls back to .local/share below home. macOS ignores that value. Windows takes the third
    // value, or AppData\Local below home, and the internal flag changes just the last component.
    const std::vector<DefaultCase> cases = {
        {Platform::Posix, {"/home/ann", std::nullopt, std::nullopt}, false, "/home/ann/.local/share/quillmark"},
        {Platform::Posix, {"/home/ann", "/xdg/data", "C:\\ignored"}, false, "/xdg/data/quillmark"},
        {Platform::MacOS, {"/Users/ann", "/xdg/ignored", std::nullopt}, false,
         "/Users/ann/Library/Application Support/Quillmark"},
        {Platform::Windows, {"C:\\Users\\ann", std::nullopt, "D:\\Local"}, false, "D:\\Local\\Quillmark"},
        {Platform::Windows, {"C:\\Users\\ann", std::nullopt, std::nullopt}, false,
         "C:\\Users\\ann\\AppData\\Local\\Quillmark"},
        {Platform::Windows, {"C:\\Users\\ann", std::nullopt, "D:\\Local"}, true, "D:\\Local\\QuillmarkInternal"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::default_data_folder(c.platform, c.environment, c.internal), c.expected);
}

// A tilde counts when it stands alone or a separator follows it. In "~x/qm" it is part of a name,
// and inside a path it is an ordinary component, so both come back unchanged. On Windows a
// backslash ends it too.
TEST(DataFolder, TildeExpandsOnlyAsAWholeLeadingComponent) {
    ResolutionContext context;
    context.platform = Platform::Posix;
    context.environment.home = "/home/ann";
    EXPECT_EQ(requested_data_folder(std::string("~"), context), "/home/ann");
    EXPECT_EQ(requested_data_folder(std::string("~/qm"), context), "/home/ann/qm");
    EXPECT_EQ(requested_data_folder(std::string("/data/~/qm"), context), "/data/~/qm");
    EXPECT_EQ(requested_data_folder(std::string("~x/qm"), context), "~x/qm");
    context.platform = Platform::Windows;
    context.environment.home = "C:\\Users\\ann";
    EXPECT_EQ(requested_data_folder(std::string("~\\qm"), context), "C:\\Users\\ann\\qm");
}

struct MarkerCase {
    const char* label;
    std::function<void(const std::string& marker)> make;
    int expected;  // 0 absent, 1 valid, 2 invalid
};

TEST(DataFolder, InternalChannelMarkerIsExactlyOneRegularFile) {
    const auto write = [](const std::string& content) {
        // `content` is captured by value because the lambda outlives the call that made it. Binary
        // mode keeps the bytes as given, which matters for rows that differ by one line ending.
        return [content](const std::string& path) { std::ofstream(path, std::ios::binary) << content; };
    };
    const std::vector<MarkerCase> cases = {
        {"absent", [](const std::string&) {}, 0},
        {"exact", write("quillmark-internal-v1\n"), 1},
        {"no line feed", write("quillmark-internal-v1"), 2},
        {"carriage return", write("quillmark-internal-v1\r\n"), 2},
        {"trailing bytes", write("quillmark-internal-v1\nmore"), 2},
        {"empty", write(""), 2},
        {"folder", [](const std::string& path) { std::filesystem::create_directory(path); }, 2},
        {"dangling link", [](const std::string& path) { std::filesystem::create_symlink("/nonexistent/x", path); }, 2},
        {"link to a valid marker",
         [](const std::string& path) {
             // The target's content is valid, so the refusal is due to the marker being a link.
             // The temporary stream closes at the end of its statement, before the link is made.
             std::ofstream(path + ".real") << "quillmark-internal-v1\n";
             std::filesystem::create_symlink(path + ".real", path);
         },
         2},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        c.make(dir.file(core::INTERNAL_CHANNEL_MARKER));
        ResolutionContext context;
        context.platform = Platform::Windows;
        context.environment = {"C:\\Users\\ann", std::nullopt, "D:\\Local"};
        context.marker_folder = dir.path().string();
        try {
            const std::string folder = requested_data_folder(std::nullopt, context);
            EXPECT_EQ(folder, c.expected == 1 ? "D:\\Local\\QuillmarkInternal" : "D:\\Local\\Quillmark") << c.label;
            // Reached when nothing was thrown, so an invalid marker that is quietly treated as
            // absent fails here.
            EXPECT_NE(c.expected, 2) << c.label;
        } catch (const core::LifecycleError& error) {
            EXPECT_EQ(c.expected, 2) << c.label;
            EXPECT_STREQ(error.what(), core::INVALID_MARKER_MESSAGE) << c.label;
        }
        // A given folder never looks at the marker.
        EXPECT_EQ(requested_data_folder(std::string("E:\\qm"), context), "E:\\qm") << c.label;
    }
}

TEST(DataFolder, IdentityFollowsThePlatformsCaseRule) {
    // Windows paths are folded to lower case and backslashes, so two spellings of one folder share
    // an identity. Posix text is kept, and a difference in case means a different folder.
    EXPECT_EQ(core::identity_path_text(Platform::Windows, "C:/Users/Ann\\Data"), "c:\\users\\ann\\data");
    EXPECT_EQ(core::identity_path_text(Platform::Posix, "/Users/Ann"), "/Users/Ann");
    EXPECT_EQ(data_identity("C:/Users/Ann", Platform::Windows), data_identity("c:\\users\\ann", Platform::Windows));
    EXPECT_NE(data_identity("/Users/Ann", Platform::Posix), data_identity("/users/ann", Platform::Posix));
    // sha256("/tmp/q"), fixed so that the identity never silently changes form.
    EXPECT_EQ(data_identity("/tmp/q", Platform::Posix),
              "8d1c9d80416e846cc9f043b0f8e58f845097d82050bafd37343bb7555f0bf3e9");
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // A gtest ASSERT cannot be used in a function that returns a value. If the call fails, the
    // zeroed struct yields mode 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(DataFolder, CreationIsOwnerOnlyAndLeavesExistingFoldersAlone) {
    testing::TempDir dir;
    // With the umask cleared, the mode found below is the one the folder was created with. Under a
    // umask of 077 even a plain 0777 creation would end as 0700 and hide a mistake. The old mask
    // is put back at once because it belongs to the whole process.
    const mode_t previous = ::umask(0);
    const auto nested = dir.path() / "a" / "b" / "data";
    create_data_folder(nested.string());
    ::umask(previous);
    EXPECT_EQ(mode_of(nested), 0700u);

    const auto existing = dir.path() / "existing";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    create_data_folder(existing.string());
    EXPECT_EQ(mode_of(existing), 0755u);

    std::ofstream(dir.file("plain")) << "x";
    try {
        create_data_folder(dir.file("plain"));
        FAIL();
    } catch (const core::LifecycleError& error) {
        EXPECT_STREQ(error.what(), "The Quillmark data location is not a folder.");
    }
}

}  // namespace
}  // namespace qm::data_folder
