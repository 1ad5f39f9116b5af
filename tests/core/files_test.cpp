/*
 * Exercises the file helpers on real files and checks what the operating system then reports:
 * permission bits, link status, file identity and content. Each test works in its own temporary
 * directory, so the modes and the entry counts it sees come from its own calls. Failures are
 * expected as std::system_error, except that asking for the status of an absent path gives an
 * empty result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quill_mark/core/files.hpp"
#include "support/temp_dir.hpp"

namespace {

// The mask keeps only the permission bits and drops the file type. The zeroed struct makes a
// failed stat return 0, after the failure has been recorded.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

TEST(Files, PrivateDirectoriesAreOwnerOnly) {
    qm::testing::TempDir dir;
    const std::string nested = dir.file("a/b/c");
    qm::core::create_private_directories(nested);
    EXPECT_EQ(mode_of(dir.file("a")), 0700U);
    EXPECT_EQ(mode_of(nested), 0700U);
    qm::core::create_private_directories(nested);  // existing folders are fine
    std::ofstream(dir.file("plain")) << "x";
    // A regular file standing where the directory should be is an error, unlike an existing
    // directory.
    EXPECT_THROW(qm::core::create_private_directories(dir.file("plain")), std::system_error);
}

TEST(Files, PrivateFileIsOwnerOnlyAndRefusesALink) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("lease.lock");
    const int fd = qm::core::open_private_file(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mode_of(path), 0600U);
    const auto by_path = qm::core::path_status(path);
    ASSERT_TRUE(by_path);
    EXPECT_TRUE(by_path->single_name_file());
    // Equal identities show that the path still names the very file that the descriptor has open.
    EXPECT_EQ(by_path->identity, qm::core::descriptor_status(fd).identity);
    ::close(fd);

    std::filesystem::create_symlink(path, dir.file("link"));
    // The link's target is the file opened above without trouble, so the refusal is due to the
    // link.
    EXPECT_THROW(qm::core::open_private_file(dir.file("link")), std::system_error);
    EXPECT_TRUE(qm::core::path_status(dir.file("link"))->symlink);
    std::filesystem::create_hard_link(path, dir.file("second"));
    // The second hard link raises the link count to 2, so the original path no longer counts as a
    // file with a single name.
    EXPECT_FALSE(qm::core::path_status(path)->single_name_file());
    EXPECT_FALSE(qm::core::path_status(dir.file("absent")).has_value());
}

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporary) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("state.json");
    qm::core::write_file_atomic(path, "first");
    // The length is given because building the string from the literal alone would stop at the
    // zero byte and store just "sec".
    qm::core::write_file_atomic(path, std::string("sec\0ond", 7));
    EXPECT_EQ(read_all(path), std::string("sec\0ond", 7));
    EXPECT_EQ(mode_of(path), 0600U);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    // A temporary left behind by either write would make the count 2 or more.
    EXPECT_EQ(entries, 1);
    EXPECT_THROW(qm::core::write_file_atomic(dir.file("missing/state.json"), "x"), std::system_error);
}
