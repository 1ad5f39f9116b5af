/*
 * Pins down the on-disk contract between launcher and backend: the state file that says which
 * instance serves a data folder, the identity that ties it to that folder, and the locks that keep
 * two processes from opening it at once. The tests work on real temporary folders and compare
 * bytes, permission bits and error texts, since separate processes rely on them. A state record is
 * accepted only when its data identity matches the folder it is read from, so the helper derives
 * that value from the path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/service/lifecycle_locks.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::desktop_protocol::StateRecord;
using qm::lifecycle_locks::FileLock;
using qm::testing::error_text;
namespace locks = qm::lifecycle_locks;
namespace fs = std::filesystem;

namespace {

// The text is the same whether the lock was refused at once or after waiting.
const std::string BUSY = "Another Quillmark process is opening this database. Try again shortly.";

// The digit fills the 32-character instance id, which lets a test tell two instances apart. The
// version holds a non-ASCII character so that the writer's escaping is exercised.
StateRecord state_for(const std::string& folder, char id_digit = 'a') {
    StateRecord state;
    state.instance_id = std::string(32, id_digit);
    state.token = std::string(64, 'b');
    state.data_identity = locks::data_identity(folder);
    state.pid = 321;
    state.version = "caf\xC3\xA9";
    state.port = 5390;
    return state;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces the earlier content completely, so a shorter text leaves no tail of a longer one
// behind.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace

TEST(StateFile, IsWrittenOwnerOnlyInItsExactLayoutAndReadBack) {
    qm::testing::TempDir folder;
    const StateRecord state = state_for(folder.path().string());
    locks::write_state(folder.path().string(), state);

    const std::string path = folder.file(locks::STATE_FILE);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Compares the whole file, including member order and spacing. The two UTF-8 bytes C3 A9 in
    // the version must come out as an ASCII escape: 3 * 64 + 41 = 233, which is 00e9 in
    // hexadecimal.
    EXPECT_EQ(read_file(path), "{\"application\": \"quillmark\", \"protocol\": 2, \"instance_id\": \"" +
                                   state.instance_id + "\", \"token\": \"" + state.token +
                                   "\", \"data_identity\": \"" + state.data_identity +
                                   "\", \"pid\": 321, \"version\": \"caf\\u00e9\", \"port\": 5390}");
    // The temporary file named after the instance must be gone once the write has succeeded.
    EXPECT_FALSE(fs::exists(folder.file(".desktop-instance-" + state.instance_id + ".tmp")));

    const auto read = locks::read_state(folder.path().string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->instance_id, state.instance_id);
    EXPECT_EQ(read->token, state.token);
    EXPECT_EQ(read->port, 5390);
    EXPECT_EQ(read->pid, 321);
}

TEST(StateFile, InvalidContentReadsAsNothing) {
    qm::testing::TempDir folder;
    qm::testing::TempDir other;
    const std::string identity = locks::data_identity(folder.path().string());
    // Protocol and port are inserted as raw JSON text, so a case can supply a value of the wrong
    // type, such as true or 2.0.
    const auto record = [&](const std::string& protocol, const std::string& port, const std::string& token,
                            const std::string& data_identity) {
        return "{\"application\": \"quillmark\", \"protocol\": " + protocol + ", \"instance_id\": \"" +
               std::string(32, 'a') + "\", \"token\": \"" + token + "\", \"data_identity\": \"" + data_identity +
               "\", \"pid\": 1, \"version\": \"0.2.0\", \"port\": " + port + "}";
    };
    const std::string good_token(64, 'b');
    write_file(folder.file(locks::STATE_FILE), record("2", "5390", good_token, identity));
    // Shows that the unmodified record is accepted, so a refusal of a variant below comes from its
    // one change.
    ASSERT_TRUE(locks::read_state(folder.path().string()));

    // The duplicate case puts a second "port" right after the opening brace, so a parser that
    // keeps the last value would still see 5390 and accept it. The oversized case appends 16385
    // spaces, which remain valid JSON, so only the length can be the reason for refusing it.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"another folder", record("2", "5390", good_token, locks::data_identity(other.path().string()))},
        {"protocol true", record("true", "5390", good_token, identity)},
        {"protocol 2.0", record("2.0", "5390", good_token, identity)},
        {"port 0", record("2", "0", good_token, identity)},
        {"port 65536", record("2", "65536", good_token, identity)},
        {"upper-case token", record("2", "5390", std::string(64, 'B'), identity)},
        {"duplicate member", record("2", "5390", good_token, identity).insert(1, "\"port\": 1, ")},
        {"too large", record("2", "5390", good_token, identity) + std::string(16385, ' ')},
        {"not JSON", "quillmark"},
        {"an array", "[1, 2]"},
    };
    for (const auto& c : cases) {
        write_file(folder.file(locks::STATE_FILE), c.content);
        EXPECT_FALSE(locks::read_state(folder.path().string())) << c.name;
    }
    // A missing file reads as no state, just like an invalid one, and does not throw.
    fs::remove(folder.file(locks::STATE_FILE));
    EXPECT_FALSE(locks::read_state(folder.path().string()));
}

// Temporary names contain the instance id, so a leftover of another instance is not in the way,
// while one of the same instance blocks the write.
TEST(StateFile, LeftoverTemporaryOfTheSameInstanceFailsTheWrite) {
    qm::testing::TempDir folder;
    const StateRecord state = state_for(folder.path().string());
    write_file(folder.file(".desktop-instance-" + std::string(32, 'f') + ".tmp"), "other instance");
    locks::write_state(folder.path().string(), state);
    EXPECT_TRUE(locks::read_state(folder.path().string()));

    const std::string own = folder.file(".desktop-instance-" + state.instance_id + ".tmp");
    write_file(own, "leftover");
    EXPECT_THROW(locks::write_state(folder.path().string(), state), std::system_error);
    // The failed write must neither overwrite nor delete the file it ran into.
    EXPECT_EQ(read_file(own), "leftover");
}

// The id check keeps a backend that is shutting down from deleting the record of another one that
// has since taken its place.
TEST(StateFile, RemovedOnlyByTheInstanceItNames) {
    qm::testing::TempDir folder;
    const std::string data = folder.path().string();
    locks::write_state(data, state_for(data, 'a'));
    EXPECT_FALSE(locks::remove_state_if_owned(data, std::string(32, 'c')));
    EXPECT_TRUE(fs::exists(folder.file(locks::STATE_FILE)));
    EXPECT_TRUE(locks::remove_state_if_owned(data, std::string(32, 'a')));
    EXPECT_FALSE(fs::exists(folder.file(locks::STATE_FILE)));
    // With the file already gone the call returns false, so true means that this very call removed
    // it.
    EXPECT_FALSE(locks::remove_state_if_owned(data, std::string(32, 'a')));
}

TEST(DataFolder, IdentityIsTheDigestOfTheResolvedPath) {
    qm::testing::TempDir folder;
    // The expected digest is taken over the canonical path, since the temporary folder may itself
    // be reached through a symbolic link.
    const fs::path resolved = fs::canonical(folder.path());
    EXPECT_EQ(locks::data_identity(folder.path().string()), qm::core::sha256_hex(resolved.string()));
    fs::create_directory(folder.path() / "real");
    fs::create_directory_symlink(folder.path() / "real", folder.path() / "link");
    // A link and a path with ".." lead to the same folder and must give the same identity;
    // otherwise a launch using another spelling would not accept the running backend's state.
    EXPECT_EQ(locks::data_identity((folder.path() / "link").string()),
              locks::data_identity((folder.path() / "real").string()));
    EXPECT_EQ(locks::data_identity((folder.path() / "real" / ".." / "real").string()),
              locks::data_identity((folder.path() / "real").string()));
}

TEST(DataFolder, CreatedOwnerOnlyAndRefusedWhenAFile) {
    qm::testing::TempDir parent;
    // The parent "a" does not exist either, so missing levels have to be created too.
    const std::string created = (parent.path() / "a" / "quillmark").string();
    locks::create_data_folder(created);
    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing folder is accepted, which lets every launch make this call.
    EXPECT_NO_THROW(locks::create_data_folder(created));

    write_file(parent.file("plain"), "x");
    EXPECT_EQ(error_text([&] { locks::create_data_folder(parent.file("plain")); }),
              "The Quillmark data location is not a folder.");
}

TEST(FileLock, SecondHolderIsRefusedUntilTheFirstReleases) {
    qm::testing::TempDir folder;
    const std::string path = folder.file(locks::SERVER_LOCK);
    {
        // Both locks belong to one process, so the exclusion must also work between two openings
        // of the file there; classic POSIX record locks taken with fcntl would let the second
        // through. Leaving the block releases the first lock.
        FileLock first(path, std::chrono::milliseconds(0));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(error_text([&] { FileLock second(path, std::chrono::milliseconds(0)); }), BUSY);
        // A wait of 120 ms runs out because the holder stays in scope, and ends in the same error.
        EXPECT_EQ(error_text([&] { FileLock second(path, std::chrono::milliseconds(120)); }), BUSY);
        EXPECT_FALSE(locks::server_lock_released(folder.path().string()));
    }
    // This lock lives only inside the macro's statement, so it is free again before the probe
    // below.
    EXPECT_NO_THROW(FileLock again(path, std::chrono::milliseconds(0)));
    EXPECT_TRUE(locks::server_lock_released(folder.path().string()));
    EXPECT_TRUE(fs::exists(path));  // lock files are never removed
}

TEST(FileLock, AWaiterGetsTheLockOnceItIsReleased) {
    qm::testing::TempDir folder;
    const std::string path = folder.file(locks::LAUNCH_LOCK);
    auto first = std::make_unique<FileLock>(path, std::chrono::milliseconds(0));
    std::string outcome;
    // Passes whether the waiter tries before or after the release, so no sleep is needed; 30
    // seconds is merely the upper limit. The outcome is read after the join, which makes the
    // access from two threads orderly.
    std::thread waiter([&] { outcome = error_text([&] { FileLock second(path, std::chrono::seconds(30)); }); });
    first.reset();
    waiter.join();
    EXPECT_EQ(outcome, "(no error)");
}

TEST(FileLock, RefusesAnythingButAnOrdinaryFile) {
    qm::testing::TempDir folder;
    const std::string fifo = folder.file("fifo.lock");
    // Opening a FIFO can block until the other end is opened, so this also shows that the lock
    // reports the wrong file type instead of hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_text([&] { FileLock lock(fifo, std::chrono::milliseconds(0)); }),
              "The Quillmark lifecycle lock is not an ordinary unchanged file.");

    write_file(folder.file("target"), "");
    // The target is an ordinary file, yet the link is refused, here with a system error.
    fs::create_symlink(folder.file("target"), folder.file("link.lock"));
    EXPECT_THROW(FileLock lock(folder.file("link.lock"), std::chrono::milliseconds(0)), std::system_error);
}

// The probe must not create the folder just to look for a lock in it.
TEST(ServerLockProbe, AbsentFolderCountsAsReleased) {
    qm::testing::TempDir parent;
    EXPECT_TRUE(locks::server_lock_released((parent.path() / "missing").string()));
    EXPECT_FALSE(fs::exists(parent.path() / "missing"));
}
