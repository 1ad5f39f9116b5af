// The code base reads as its layers: core, hands, storage, the subsystem
// groups, the Store facade, the service. A file includes only headers of its
// own group or of lower ones; among the subsystem groups, only of groups
// ranked strictly lower.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Layer of each top folder under quill_mark/, and the rank of each subsystem
// group inside the subsystem layer. A new group gets its place here.
const std::map<std::string, int> LAYERS = {
    {"core", 0},       {"hands", 1},       {"storage", 2},  {"projections", 3}, {"statistics", 3},
    {"hud", 3},        {"reports", 3},     {"notes", 3},    {"intake", 3},      {"maintenance", 3},
    {"recovery", 3},   {"conditions", 3},  {"prior_lines", 3}, {"spots", 3}, {"research", 3}, {"lines", 3}, {"store", 4},  {"service", 5},
};
const std::map<std::string, int> SUBSYSTEM_RANKS = {
    {"projections", 0}, {"statistics", 1}, {"conditions", 2},  {"hud", 2},         {"reports", 3},
    {"prior_lines", 3}, {"spots", 4},       {"research", 5},   {"intake", 5},     {"maintenance", 5},
    {"recovery", 5},    {"lines", 6},       {"notes", 6},
};

fs::path source_root() { return fs::path(QM_TEST_FIXTURES).parent_path().parent_path(); }

struct Include {
    std::string file;
    std::string group;
    std::string target;
};

// Every `#include "quill_mark/<group>/..."` below quill_mark/, with the group of
// the including file (the file's first folder under quill_mark/).
std::vector<Include> includes(const fs::path& root) {
    std::vector<Include> out;
    for (const auto& entry : fs::recursive_directory_iterator(root / "quill_mark")) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".hpp" && ext != ".cpp") continue;
        const auto relative = fs::relative(entry.path(), root / "quill_mark");
        const std::string group = relative.begin()->string();
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            const std::string prefix = "#include \"quill_mark/";
            if (line.rfind(prefix, 0) != 0) continue;
            const auto slash = line.find('/', prefix.size());
            if (slash == std::string::npos) continue;
            out.push_back({relative.string(), group, line.substr(prefix.size(), slash - prefix.size())});
        }
    }
    return out;
}

// Why `from` may not include `to`, or empty when it may.
std::string violation(const std::string& from, const std::string& to) {
    if (from == to) return {};
    const auto a = LAYERS.find(from);
    const auto b = LAYERS.find(to);
    if (a == LAYERS.end()) return "group '" + from + "' has no layer; give it one in this test";
    if (b == LAYERS.end()) return "group '" + to + "' has no layer; give it one in this test";
    if (a->second != b->second) return a->second > b->second ? "" : "includes a higher layer";
    const auto ra = SUBSYSTEM_RANKS.find(from);
    const auto rb = SUBSYSTEM_RANKS.find(to);
    if (ra == SUBSYSTEM_RANKS.end() || rb == SUBSYSTEM_RANKS.end()) return "subsystem group without a rank";
    return ra->second > rb->second ? "" : "includes a subsystem group of the same or a higher rank";
}

}  // namespace

TEST(Layering, TheRuleRefusesUpwardAndSidewaysIncludes) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    const Case cases[] = {
        {"storage", "core", true},      {"storage", "hud", false},       {"hands", "storage", false},
        {"statistics", "projections", true}, {"projections", "statistics", false}, {"statistics", "hud", false},
        {"hud", "statistics", true},    {"reports", "hud", true},        {"notes", "lines", false},
        {"notes", "research", true},    {"research", "notes", false},
        {"intake", "maintenance", false}, {"recovery", "reports", true}, {"store", "recovery", true},
        {"recovery", "store", false},   {"service", "store", true},      {"store", "service", false},
        {"conditions", "statistics", true}, {"statistics", "conditions", false}, {"hud", "conditions", false},
        {"research", "core", true},     {"research", "prior_lines", true}, {"prior_lines", "research", false},
        {"lines", "reports", true},     {"reports", "lines", false},
        {"research", "spots", true},    {"spots", "research", false},    {"spots", "prior_lines", true},
        {"unranked", "core", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(violation(c.from, c.to).empty(), c.allowed) << c.from << " -> " << c.to;
    }
}

TEST(Layering, NoFileIncludesAHigherLayer) {
    const fs::path root = source_root();
    ASSERT_TRUE(fs::exists(root / "quill_mark" / "store" / "store.hpp")) << root;
    const auto found = includes(root);
    ASSERT_GT(found.size(), 1000u);
    std::vector<std::string> wrong;
    for (const auto& include : found) {
        const std::string why = violation(include.group, include.target);
        if (!why.empty()) wrong.push_back(include.file + " -> " + include.target + ": " + why);
    }
    EXPECT_TRUE(wrong.empty()) << [&] {
        std::string text;
        for (const auto& line : wrong) text += line + "\n";
        return text;
    }();
}
