/*
 * Checks the lease that decides who may use a database. An owner is built for a path, acquires a
 * shared or exclusive lease, may check or demote it, and must close before it can acquire again.
 * Shared leases coexist, an exclusive one tolerates no other, and entry passes through a second
 * transition lock that can refuse everybody. The tests contend within one process, from a forked
 * child and with a raw flock, then disturb paths and lock files to see the owner refuse them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quill_mark/storage/schema/database_admission.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using qm::database_admission::DatabaseAdmission;
using qm::database_admission::DatabaseAdmissionBusy;
using qm::database_admission::DatabaseAdmissionError;

using qm::testing::error_text;

namespace {

const std::string BUSY =
    "Another database owner is opening, upgrading or using this database. Close it or retry after its operation "
    "finishes.";

// Whether a fresh owner of `path` is admitted in the given mode; the owner is
// closed again at once.
std::string try_owner(const std::string& path, bool exclusive) {
    DatabaseAdmission owner(path);
    try {
        // Only a busy refusal becomes text. Any other error leaves this function and fails the
        // calling test, so a path problem is not mistaken for contention.
        owner.acquire(exclusive);
    } catch (const DatabaseAdmissionBusy& error) {
        EXPECT_TRUE(owner.close());
        return error.what();
    }
    EXPECT_TRUE(owner.close());
    return "granted";
}

}  // namespace

TEST(DatabaseAdmission, NewDatabaseCreatesOnlyTheTwoPrivateLockFiles) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    DatabaseAdmission admission(path);
    EXPECT_FALSE(admission.mode());
    EXPECT_FALSE(admission.path());
    admission.acquire();
    EXPECT_EQ(admission.mode(), "shared");
    EXPECT_FALSE(admission.exclusive());
    // The expected path starts from the canonical folder because the temporary directory may
    // itself be reached through a symbolic link.
    EXPECT_EQ(admission.database_path(), (fs::canonical(dir.path()) / "hands.sqlite3").string());
    EXPECT_EQ(admission.lock_path(), admission.database_path() + ".admission.lock");
    EXPECT_EQ(admission.transition_path(), admission.database_path() + ".admission-transition.lock");
    EXPECT_FALSE(fs::exists(path));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
        EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // Directory iteration has no fixed order. After sorting, the transition file comes first
    // because '-' sorts before '.'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hands.sqlite3.admission-transition.lock", "hands.sqlite3.admission.lock"}));
    EXPECT_GE(admission.descriptor(), 0);
    admission.check();
    EXPECT_TRUE(admission.close());
    EXPECT_FALSE(admission.mode());
    EXPECT_EQ(error_text([&] { admission.check(); }), "The database admission lease is not held with a known mode.");
    EXPECT_THROW(admission.descriptor(), DatabaseAdmissionError);
    // The lock files stay for the next owner.
    EXPECT_TRUE(fs::exists(dir.file("hands.sqlite3.admission.lock")));
}

TEST(DatabaseAdmission, OwnersInOneProcessConflictLikeProcesses) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    // Of the four pairings, only shared beside shared is granted. POSIX record locks belong to the
    // process and would let all four through here, so they could not serve for this lease.
    struct Case {
        bool held_exclusive;
        bool request_exclusive;
        bool granted;
    };
    const Case cases[] = {
        {false, false, true},
        {false, true, false},
        {true, false, false},
        {true, true, false},
    };
    for (const auto& c : cases) {
        DatabaseAdmission holder(path);
        holder.acquire(c.held_exclusive);
        EXPECT_EQ(holder.exclusive(), c.held_exclusive);
        EXPECT_EQ(try_owner(path, c.request_exclusive), c.granted ? "granted" : BUSY)
            << c.held_exclusive << c.request_exclusive;
        EXPECT_TRUE(holder.close());
    }
    // Once everybody is gone an exclusive owner is admitted.
    EXPECT_EQ(try_owner(path, true), "granted");
}

TEST(DatabaseAdmission, AnotherProcessIsRefusedWhileALeaseIsHeld) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    DatabaseAdmission holder(path);
    holder.acquire();
    auto child_result = [&](bool exclusive) {
        const pid_t child = ::fork();
        // The child reports only through its exit code: 0 admitted, 1 busy, 2 any other error. It
        // leaves by _exit so that destructors inherited from the parent, such as those of the
        // holder and the temporary directory, do not run in the child as well.
        if (child == 0) {
            DatabaseAdmission other(path);
            int code = 0;
            try {
                other.acquire(exclusive);
            } catch (const DatabaseAdmissionBusy&) {
                code = 1;
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(child_result(true), 1);
    EXPECT_EQ(child_result(false), 0);
    EXPECT_TRUE(holder.close());
}

TEST(DatabaseAdmission, AnOwnerInsideTheTurnstileBlocksEveryEntrant) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    DatabaseAdmission first(path);
    first.acquire();  // creates the files
    // Stand inside the turnstile as a participant in the middle of a transition.
    const int turnstile = ::open((path + ".admission-transition.lock").c_str(), O_RDWR);
    // The file is opened without O_CREAT, so the acquire above has to come first.
    ASSERT_GE(turnstile, 0);
    // LOCK_NB makes the test fail instead of hang if the turnstile is still taken. Getting it
    // shows that first left the turnstile once its lease was granted.
    ASSERT_EQ(::flock(turnstile, LOCK_EX | LOCK_NB), 0);
    // first holds a shared lease, which would admit another shared owner, so this refusal comes
    // from the turnstile alone.
    EXPECT_EQ(try_owner(path, false), BUSY);
    EXPECT_EQ(try_owner(path, true), BUSY);
    ::close(turnstile);
    EXPECT_EQ(try_owner(path, false), "granted");
    EXPECT_TRUE(first.close());
}

TEST(DatabaseAdmission, DemotionHandsOverToSharedUse) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    DatabaseAdmission owner(path);
    owner.acquire(true);
    EXPECT_EQ(try_owner(path, false), BUSY);
    EXPECT_EQ(&owner.demote_to_shared(), &owner);
    EXPECT_EQ(owner.mode(), "shared");
    EXPECT_FALSE(owner.exclusive());
    EXPECT_EQ(try_owner(path, false), "granted");
    // An exclusive owner is still refused, so demotion kept a shared lease and did not simply
    // release the old one.
    EXPECT_EQ(try_owner(path, true), BUSY);
    owner.demote_to_shared();  // already shared: only checks
    EXPECT_EQ(owner.mode(), "shared");
    EXPECT_TRUE(owner.close());
}

TEST(DatabaseAdmission, AnOwnerIsUsedOnceUntilClosed) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    const std::string in_use = "This database admission owner is already in use.";
    DatabaseAdmission owner(path);
    owner.acquire();
    EXPECT_EQ(error_text([&] { owner.acquire(); }), in_use);
    EXPECT_TRUE(owner.close());
    owner.acquire(true);
    EXPECT_TRUE(owner.close());

    // A failed attempt retains its files until close.
    DatabaseAdmission holder(path);
    holder.acquire(true);
    DatabaseAdmission failed(path);
    EXPECT_EQ(error_text([&] { failed.acquire(); }), BUSY);
    // The second try reports in use, not busy, although the first gained no lease: a failed owner
    // has to be closed before it can retry.
    EXPECT_EQ(error_text([&] { failed.acquire(); }), in_use);
    EXPECT_TRUE(failed.close());
    EXPECT_TRUE(holder.close());
    failed.acquire();
    EXPECT_TRUE(failed.close());

    DatabaseAdmission never(path);
    EXPECT_TRUE(never.close());
}

TEST(DatabaseAdmission, PathsAreCanonicalAndAliasesRefused) {
    qm::testing::TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
    DatabaseAdmission through_link(dir.file("alias/hands.sqlite3"));
    through_link.acquire();
    // A linked folder resolves to the real one, so owners arriving by either path meet at the same
    // lock files.
    EXPECT_EQ(through_link.database_path(), (fs::canonical(dir.path()) / "real" / "hands.sqlite3").string());
    EXPECT_TRUE(through_link.close());

    std::ofstream(dir.file("real/target.sqlite3")) << "";
    fs::create_symlink(dir.path() / "real" / "target.sqlite3", dir.path() / "real" / "linked.sqlite3");
    DatabaseAdmission linked(dir.file("real/linked.sqlite3"));
    // The target still has a single hard link at this point, so it is the symbolic link that is
    // refused.
    EXPECT_EQ(error_text([&] { linked.acquire(); }),
              "The database must be an ordinary file with one name; preserve its aliases before retrying.");
    EXPECT_TRUE(linked.close());

    fs::create_hard_link(dir.path() / "real" / "target.sqlite3", dir.path() / "real" / "second.sqlite3");
    DatabaseAdmission two_names(dir.file("real/target.sqlite3"));
    // The file now has two names. Lock files are named after the database path, so owners using
    // different names would not meet.
    EXPECT_THROW(two_names.acquire(), DatabaseAdmissionError);

    fs::create_directory(dir.path() / "real" / "odd.sqlite3.admission.lock");
    DatabaseAdmission odd(dir.file("real/odd.sqlite3"));
    EXPECT_EQ(error_text([&] { odd.acquire(); }), "The database admission path is not an ordinary single-name file.");

    DatabaseAdmission missing_folder(dir.file("absent/hands.sqlite3"));
    // A missing folder surfaces as the standard library's filesystem error, so a caller has to
    // expect that type too.
    EXPECT_THROW(missing_folder.acquire(), fs::filesystem_error);
}

TEST(DatabaseAdmission, ReplacedFilesAndFoldersAreDetected) {
    qm::testing::TempDir dir;
    fs::create_directory(dir.path() / "data");
    const std::string path = dir.file("data/hands.sqlite3");
    {
        DatabaseAdmission owner(path);
        owner.acquire();
        fs::remove(path + ".admission.lock");
        // The path is the same but the file is new. The owner's lock stays with the removed file,
        // so a newcomer could lock this one and both would count as admitted.
        std::ofstream(path + ".admission.lock") << "";
        EXPECT_EQ(error_text([&] { owner.check(); }), "The permanent database admission file changed.");
        EXPECT_TRUE(owner.close());
    }
    {
        DatabaseAdmission owner(path);
        owner.acquire();
        // The lock files move away with the folder and an empty folder takes over its name, so the
        // path no longer leads to what the owner holds.
        fs::rename(dir.path() / "data", dir.path() / "moved");
        fs::create_directory(dir.path() / "data");
        EXPECT_EQ(error_text([&] { owner.check(); }), "The database folder changed while admission was held.");
        EXPECT_TRUE(owner.close());
    }
}
