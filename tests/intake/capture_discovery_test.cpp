// Bounded discovery over real folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quill_mark/intake/capture_discovery.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::capture_discovery::CaptureDiscovery;
using qm::capture_discovery::DiscoveryBatch;
using qm::testing::error_text;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

class Discovery : public ::testing::Test {
protected:
    TempDir dir;
    // Resolved because the tests compare returned paths as plain strings, and a temporary
    // directory reached through a link could be spelled differently. It is built from dir, so dir
    // has to be declared first.
    std::string base = fs::canonical(dir.path()).string();

    // Also creates missing parents and accepts a folder that already exists, so "tree/sub" can be
    // added below "tree". The files are named h0.txt, h1.txt and so on.
    std::string folder(const std::string& name, int files = 0) {
        const std::string path = base + "/" + name;
        fs::create_directories(path);
        for (int i = 0; i < files; ++i) touch(path + "/h" + std::to_string(i) + ".txt");
        return path;
    }
};

TEST_F(Discovery, RootsTakeTurnsEntryByEntry) {
    const std::string a = folder("a", 100);
    const std::string b = folder("b", 100);
    CaptureDiscovery discovery;
    discovery.reset({a, b}, 7);
    // The first budget limits the paths returned and the second the directory entries examined.
    // Here the ten paths run out long before the 20000 entries.
    const DiscoveryBatch batch = discovery.batch(10, 20000);
    ASSERT_EQ(batch.paths.size(), 10u);
    for (std::size_t i = 0; i < batch.paths.size(); ++i) {
        // Even positions come from a and odd ones from b, so ten paths are five from each root,
        // and a large folder listed first cannot use up the batch alone.
        EXPECT_EQ(batch.paths[i].first, i % 2 == 0 ? a : b) << i;
        EXPECT_TRUE(batch.paths[i].second.starts_with(batch.paths[i].first + "/h"));
    }
    EXPECT_EQ(batch.generation, 7);
    // Five of a hundred files were returned for each root, so neither walk finished and both are
    // counted as deferred.
    EXPECT_EQ(batch.outcomes.at(a).state, "capped");
    EXPECT_TRUE(batch.partial);
    EXPECT_EQ(batch.deferred_roots, 2);
    EXPECT_EQ(batch.root_observations.at(a).root, a);
    // An unfinished walk may keep its directory open between batches, but no more than one for
    // each of these two flat roots.
    EXPECT_LE(discovery.open_directories(), 2);
}

TEST_F(Discovery, OnlyAWalkInsideOneBatchIsComplete) {
    const std::string a = folder("a", 6);
    // Nine of these entries qualify: h0 to h5, upper.TXT, table.json and one.hh. The match on the
    // extension ignores case, at least for .TXT.
    touch(a + "/notes.log");
    touch(a + "/upper.TXT");
    touch(a + "/table.json");
    touch(a + "/one.hh");
    fs::create_symlink(a + "/h0.txt", a + "/link.txt");
    CaptureDiscovery discovery;
    discovery.reset({a}, 0);
    const auto first = discovery.batch(4, 20000);
    EXPECT_EQ(first.paths.size(), 4u);
    EXPECT_EQ(first.outcomes.at(a).state, "capped");
    // Picks up the walk where the first batch stopped and returns the other five files. Reaching
    // the end is not enough for "complete", because entries seen in the earlier batch may have
    // changed since.
    const auto second = discovery.batch(100, 20000);
    EXPECT_EQ(first.paths.size() + second.paths.size(), 9u);  // no log file, no link
    EXPECT_EQ(second.outcomes.at(a).state, "capped");  // began in the earlier batch
    // The previous walk has ended, so this batch starts again from the top and returns all nine
    // files, including those already reported.
    const auto whole = discovery.batch(100, 20000);
    EXPECT_EQ(whole.paths.size(), 9u);
    EXPECT_EQ(whole.outcomes.at(a).state, "complete");
    EXPECT_FALSE(whole.partial);
    // The entry budget bounds a batch too.
    EXPECT_EQ(discovery.batch(100, 3).steps, 3);
}

TEST_F(Discovery, BrokenRootsAreErrors) {
    // A case without a between step must already fail in its first batch; the others damage the
    // root while its walk is under way.
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> between;  // after the first batch
        std::string message;  // prefix, root appended where it ends with ": "
    };
    const std::string target = folder("target", 3);
    const Case cases[] = {
        {"link", nullptr, "History root unavailable: History root is no longer a regular directory: "},
        {"replaced",
         [](const std::string& root) {
             // The old directory is renamed and not deleted, so it keeps its inode and the new
             // directory at the same path must get another one. After a deletion the file system
             // could hand out the same number again.
             fs::rename(root, root + ".old");
             fs::create_directory(root);
             touch(root + "/h9.txt");
         },
         "History root unavailable: History root was replaced during discovery: "},
        {"deleted", [](const std::string& root) { fs::remove_all(root); },
         "History root unavailable: [Errno 2] No such file or directory: "},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string root = base + "/" + item.name;
        if (std::string(item.name) == "link") {
            // The link leads to a good folder with three files, so the error can only come from
            // the root being a link.
            fs::create_directory_symlink(target, root);
        } else {
            folder(item.name, 3);
        }
        CaptureDiscovery discovery;
        discovery.reset({root}, 0);
        // Taking one path out of three leaves the walk unfinished, so the second batch has to
        // notice what happened to the root in between.
        DiscoveryBatch batch = discovery.batch(1, 20000);
        if (item.between) {
            item.between(root);
            batch = discovery.batch(100, 20000);
        }
        const auto& outcome = batch.outcomes.at(root);
        EXPECT_EQ(outcome.state, "error");
        ASSERT_TRUE(outcome.message);
        EXPECT_TRUE(outcome.message->starts_with(item.message)) << *outcome.message;
        EXPECT_NE(outcome.message->find(root), std::string::npos);
    }
}

TEST_F(Discovery, DirectoriesDeeperThan64LevelsAreNotEntered) {
    const std::string root = folder("deep");
    std::string path = root;
    // The root counts as level 0. The file at level 64 is found, and the directory at level 65 is
    // not entered, so its file stays unseen.
    for (int level = 1; level <= 65; ++level) {
        path += "/d";
        fs::create_directory(path);
        if (level == 64) touch(path + "/level64.txt");
        if (level == 65) touch(path + "/level65.txt");
    }
    CaptureDiscovery discovery;
    discovery.reset({root}, 0);
    const auto batch = discovery.batch(100, 20000);
    ASSERT_EQ(batch.paths.size(), 1u);
    EXPECT_TRUE(batch.paths[0].second.ends_with("/level64.txt"));
    const auto& outcome = batch.outcomes.at(root);
    // One directory that is too deep makes the outcome of the whole root an error, while the path
    // found before it is still delivered.
    EXPECT_EQ(outcome.state, "error");
    EXPECT_NE(outcome.message->find("History discovery nesting exceeds 64 levels at "), std::string::npos);
    EXPECT_NE(outcome.message->find("; choose a shallower history folder"), std::string::npos);
    EXPECT_EQ(discovery.open_directories(), 0);
}

TEST_F(Discovery, AParentReopenedOnAscentNeverProvesAbsence) {
    const std::string root = folder("tree", 2);
    folder("tree/sub", 2);
    CaptureDiscovery discovery;
    discovery.reset({root}, 0);
    const auto batch = discovery.batch(100, 20000);
    EXPECT_EQ(batch.paths.size(), 4u);
    // The walk descended into "sub" and reopened its parent on the way up.
    EXPECT_EQ(batch.outcomes.at(root).state, "capped");
    // A subfolder gets no outcome of its own; its files are reported under the root.
    EXPECT_EQ(batch.outcomes.size(), 1u);
}

TEST_F(Discovery, NestedRootsAndResetRules) {
    const std::string outer = folder("outer", 2);
    const std::string inner = folder("outer/inner", 50);
    CaptureDiscovery discovery;
    discovery.reset({outer, inner}, 0);
    const auto partial = discovery.batch(10, 20000);
    // A path below inner must be credited to inner alone, although outer contains it too.
    for (const auto& [root, path] : partial.paths) {
        if (root == outer) {
            EXPECT_FALSE(path.starts_with(inner + "/"));
        }
    }
    EXPECT_NE(partial.outcomes.at(outer).state, "complete");

    CaptureDiscovery whole;
    whole.reset({outer, inner}, 0);
    const auto batch = whole.batch(1000, 20000);
    // Two files of outer and fifty of inner make 52, so no file is reported twice. Outer ends
    // complete, unlike the tree with a plain subfolder above, because inner is walked as a root of
    // its own.
    EXPECT_EQ(batch.paths.size(), 52u);
    EXPECT_EQ(batch.outcomes.at(inner).state, "complete");
    EXPECT_EQ(batch.outcomes.at(outer).state, "complete");

    std::vector<std::string> many;
    // One more than the limit of 20. None of these folders exists, so the refusal rests on the
    // count.
    for (int i = 0; i < 21; ++i) many.push_back(base + "/r" + std::to_string(i));
    EXPECT_EQ(error_text([&] { whole.reset(many, 1); }), "Choose at most 20 history folders");
    // Three spellings of one folder become a single root. The last one leads through inner, which
    // exists from the setup above.
    whole.reset({outer, outer + "/./", outer + "/inner/.."}, 2);
    const auto once = whole.batch(1000, 20000);
    EXPECT_EQ(once.outcomes.size(), 1u);
    EXPECT_EQ(once.generation, 2);
    // A zero budget is refused instead of giving an empty batch, which a caller could take for a
    // finished walk.
    EXPECT_EQ(error_text([&] { whole.batch(0, 1); }), "Discovery budgets must be positive integers");
}

}  // namespace
