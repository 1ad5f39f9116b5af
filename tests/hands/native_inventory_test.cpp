/*
 * Checks the step that sorts hand records into supported and excluded games by their header label.
 * The first tests call the classification, flag, roster and JSON functions in process; the later
 * ones run the built tool through the shell and look at its exit status, output streams and files.
 * A record goes from its input file through classification, then either into the filtered text
 * with new offsets or into the exclusion list, and one manifest ties the inputs together.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/club_archive_inventory.hpp"
#include "quill_mark/hands/variants.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace qm::club_archive_inventory;
namespace fs = std::filesystem;

// Seats 1 and 3 are declared before the betting marker. Seat 9 and the summary's Seat 1 come after
// it and must not be counted, so a plain block has two players and a highest seat of 3. The
// closing blank line lets blocks be joined directly.
std::string inventory_block(const std::string& id, const std::string& game, const std::string& extra = "") {
    return "#" + id + ": " + game + " - 10/20\nSeat 1: A (10)\nSeat 3: B (10)\n" + extra +
           "*** 1ST BETTING ROUND ***\nSeat 9: not before the action\n*** SUMMARY * **\nSeat 1: A (10)\n\n";
}

// A file that cannot be opened also reads as an empty string, so expecting emptiness needs a
// separate check that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the tool reads it.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the built tool, which sits beside this test program.
Outcome run_tool(const std::vector<std::string>& args, const qm::testing::TempDir& scratch) {
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "quillmark-club-archive-inventory";
    std::string command = "'" + tool.string() + "'";
    // Single quotes keep spaces and shell characters literal; an argument must not itself contain
    // a single quote.
    for (const std::string& arg : args) command += " '" + arg + "'";
    const std::string out = scratch.file("stdout"), err = scratch.file("stderr");
    const int raw = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
    // system returns a wait status, not an exit code, so it has to be unpacked; -1 stands for a
    // shell that did not exit normally.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

TEST(NativeInventory, ClassifiesHeaderLabelsAgainstTheRegistry) {
    const json registry = qm::variants::canonical_variant_list();
    json hybrid;
    for (const json& row : registry) {
        if (row["family"] == "draw_community") hybrid = row;
    }
    ASSERT_FALSE(hybrid.is_null());
    const std::string ruleset_name = hybrid["rulesets"][0]["name"];

    const json badugi = classify("Limit Badugi");
    EXPECT_EQ(badugi, json::parse(R"({"header_supported":true,"family":"draw","variant":"badugi",
        "ruleset_id":"legacy.badugi.v1","betting":"limit","canonical_schema_version":1,
        "reason":"Exact current pure-draw variant normalizer match"})"));
    // A hybrid is accepted by the name of its ruleset after the betting prefix. The variant's own
    // name is refused in the table below, because it does not say which procedure is meant.
    const json named = classify("Pot Limit " + ruleset_name);
    EXPECT_EQ(named["header_supported"], true);
    EXPECT_EQ(named["family"], "draw_community");
    EXPECT_EQ(named["variant"], hybrid["id"]);
    EXPECT_EQ(named["ruleset_id"], hybrid["rulesets"][0]["id"]);
    EXPECT_EQ(named["canonical_schema_version"], 2);
    EXPECT_EQ(named["reason"], "Exact current explicitly named hybrid procedure match");

    struct Case {
        std::string label;
        json betting;
        std::string reason;
    };
    // The betting prefix is still read when the game is refused, and a label without one gives
    // null.
    const std::vector<Case> excluded = {
        {"No Limit Holdem", "no_limit", "Holdem is outside the quill mark game families"},
        {"Pot Limit Omaha Hi-Lo", "pot_limit", "Omaha community-only game; no draw procedure declared"},
        {"Limit 2-7 Razz", "limit", "Stud/Razz is outside the quill mark game families"},
        {"Seven Card Stud", nullptr, "Stud is outside the quill mark game families"},
        {"Taiwanese", nullptr, "Taiwanese has no supported explicit procedure in the current registry"},
        {"Limit Tiddlywinks", "limit", "No exact supported game/procedure mapping"},
        {"Limit " + hybrid["name"].get<std::string>(), "limit",
         "Hybrid label does not explicitly identify its supported procedure"},
    };
    for (const auto& c : excluded) {
        const json mapping = classify(c.label);
        EXPECT_EQ(mapping["header_supported"], false) << c.label;
        EXPECT_EQ(mapping["betting"], c.betting) << c.label;
        EXPECT_EQ(mapping["reason"], c.reason) << c.label;
        EXPECT_TRUE(mapping["variant"].is_null() && mapping["family"].is_null() && mapping["ruleset_id"].is_null());
    }
}

TEST(NativeInventory, FlagsProceduresAndCountsDeclaredSeats) {
    // Run matches in any of these letter cases and with a tab before the 2, and two different
    // board numbers raise the second flag.
    EXPECT_EQ(procedure_flags("x\nRUN\t2 here\n*** BOARD 1 ***\n*** BOARD 2 ***\n"),
              (std::vector<std::string>{"observed_multi_run_labels_unsupported_by_current_canonical_adapter",
                                        "observed_multiple_board_markers_require_explicit_procedure"}));
    // Near misses: Run 23 is not Run 2, rerun is not the word Run, and board 1 repeated, even next
    // to 01, is not a second board.
    EXPECT_TRUE(procedure_flags("Run 23\nrerun 2\n*** BOARD 1 ***\n*** BOARD 1 ***\n*** BOARD 01 ***\n").empty());
    // The second Seat 3 line counts as a duplicate, not as a player, and Seat x only as
    // unrecognized, so two players remain.
    const json roster = declared_roster(inventory_block("1", "Limit Badugi", "Seat 3: B again (10)\nSeat x: odd\n"));
    EXPECT_EQ(roster["declared_player_count"], 2);
    EXPECT_EQ(roster["physical_seats"], json::array({1, 3}));
    EXPECT_EQ(roster["duplicate_declarations"], 1);
    EXPECT_EQ(roster["unrecognized_seat_lines"], 1);
}

TEST(NativeInventory, JsonFilesSortKeysAndOrderCountsAsNumbers) {
    // As plain text 10 sorts before 2, so the inner object shows that numeric keys are ordered by
    // value. The accented letter must be written as it is, not as an escape.
    const json value = {{"b", "\u00e9"}, {"a", {{"10", 1}, {"2", 3}}}, {"c", json::array()}};
    EXPECT_EQ(json_file_text(value), "{\n  \"a\": {\n    \"2\": 3,\n    \"10\": 1\n  },\n  \"b\": \"\u00e9\",\n  \"c\": []\n}\n");
}

TEST(NativeInventory, WritesExtractsExclusionsAndManifestOnce) {
    qm::testing::TempDir scratch;
    // Run 2 raises a procedure flag but does not exclude the hand: the block stays in the filtered
    // output and is counted once in retained_procedure_flagged_blocks.
    const std::string supported = inventory_block("1", "Limit Badugi", "Run 2\n");
    const std::string holdem = inventory_block("2", "No Limit Holdem");
    const std::string single = inventory_block("3", "No Limit 2-7 Single Draw");
    write(scratch.file("club.txt"), supported + holdem + single);
    write(scratch.file("other.log"), inventory_block("4", "Razz"));
    const std::string out_dir = scratch.file("stage/run1");

    const Outcome done = run_tool({"--output-dir", out_dir, scratch.file("club.txt"), scratch.file("other.log")}, scratch);
    ASSERT_EQ(done.status, 0) << done.err;
    const json line = json::parse(done.out);
    const fs::path manifest_path = fs::path(out_dir) / "archive-filter-manifest.json";
    // Compared as text, because key order and spacing are checked too. Badugi and single draw are
    // the two supported blocks, Holdem and Razz the two excluded ones.
    EXPECT_EQ(done.out, "{\"total_hand_blocks\": 4, \"header_supported_blocks\": 2, \"excluded_blocks\": 2, "
                        "\"manifest\": " + json(manifest_path.string()).dump() + "}\n");
    EXPECT_EQ(line["manifest"], manifest_path.string());

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"archive-filter-manifest.json", "club.excluded.json",
                                               "club.header-supported.raw.txt", "club.inventory.json",
                                               "other.excluded.json", "other.header-supported.raw.txt",
                                               "other.inventory.json"}));
    EXPECT_EQ(slurp(fs::path(out_dir) / "club.header-supported.raw.txt"), supported + single);
    // An input with no supported hand still gets its filtered file, empty; the name list above
    // proves that it exists.
    EXPECT_EQ(slurp(fs::path(out_dir) / "other.header-supported.raw.txt"), "");

    const std::string inventory_text = slurp(fs::path(out_dir) / "club.inventory.json");
    EXPECT_TRUE(inventory_text.starts_with("{\n  \"classification_basis\": "));
    EXPECT_TRUE(inventory_text.ends_with("}\n"));
    const json inventory = qm::core::parse_strict_json(inventory_text);
    EXPECT_EQ(inventory["source"], scratch.file("club.txt"));
    EXPECT_EQ(inventory["total_hand_blocks"], 3);
    EXPECT_EQ(inventory["header_supported_blocks"], 2);
    EXPECT_EQ(inventory["excluded_blocks"], 1);
    EXPECT_EQ(inventory["retained_procedure_flagged_blocks"], 1);
    EXPECT_EQ(inventory["procedure_flag_counts"],
              json::parse(R"({"observed_multi_run_labels_unsupported_by_current_canonical_adapter":1})"));
    EXPECT_EQ(inventory["supported_declared_player_count_histogram"], json::parse(R"({"2":2})"));
    EXPECT_EQ(inventory["supported_maximum_physical_seat"], 3);
    EXPECT_EQ(inventory["output"]["bytes"], supported.size() + single.size());
    EXPECT_EQ(inventory["output"]["path"], (fs::path(out_dir) / "club.header-supported.raw.txt").string());
    const json& records = inventory["records"];
    ASSERT_EQ(records.size(), 3u);
    // Output offsets count in the filtered file, input offsets in the source. The third record
    // follows only the first in the output, so it starts at supported.size(), but in the input the
    // Holdem block also lies before it.
    EXPECT_EQ(records[2]["output_byte_start"], supported.size());
    EXPECT_EQ(records[2]["output_byte_end"], supported.size() + single.size());
    EXPECT_EQ(records[2]["input_byte_start"], supported.size() + holdem.size());
    EXPECT_EQ(records[2]["sha256"], qm::core::sha256_hex(single));
    EXPECT_TRUE(records[1]["output_byte_start"].is_null());
    EXPECT_EQ(records[1]["mapping"]["reason"], "Holdem is outside the quill mark game families");

    const json exclusions = qm::core::parse_strict_json(slurp(fs::path(out_dir) / "other.excluded.json"));
    EXPECT_EQ(exclusions["excluded_blocks"], 1);
    EXPECT_EQ(exclusions["records"][0]["hand_id"], "4");

    const json manifest = qm::core::parse_strict_json(slurp(manifest_path));
    EXPECT_EQ(manifest["total_hand_blocks"], 4);
    EXPECT_EQ(manifest["supported_game_registry"], qm::variants::canonical_variant_list());
    // The hash covers the registry as json_file_text prints it, so a change in that layout changes
    // the hash too.
    EXPECT_EQ(manifest["variant_registry_sha256"],
              qm::core::sha256_hex(json_file_text(qm::variants::canonical_variant_list())));
    ASSERT_EQ(manifest["inputs"].size(), 2u);
    EXPECT_FALSE(manifest["inputs"][0].contains("records"));
    EXPECT_EQ(manifest["inputs"][1]["files"], json::parse(R"({"filtered":"other.header-supported.raw.txt",
        "inventory":"other.inventory.json","exclusions":"other.excluded.json"})"));

    // A second run into the same staging folder changes nothing.
    const auto before = slurp(manifest_path);
    const Outcome again = run_tool({"--output-dir", out_dir, scratch.file("club.txt")}, scratch);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "A planned output already exists; choose a new staging destination\n");
    EXPECT_EQ(slurp(manifest_path), before);
}

TEST(NativeInventory, RefusesBeforeWritingAnything) {
    qm::testing::TempDir scratch;
    // a, b and c share ID 1: b has the same bytes as a, and c has another game, which separates
    // the identical from the conflicting message. a.log has ID 9, so that only its stem can clash
    // with a.txt.
    write(scratch.file("a.txt"), inventory_block("1", "Limit Badugi"));
    write(scratch.file("b.txt"), inventory_block("1", "Limit Badugi"));
    write(scratch.file("c.txt"), inventory_block("1", "Razz"));
    write(scratch.file("a.log"), inventory_block("9", "Razz"));
    write(scratch.file("bad.txt"), "preamble\n" + inventory_block("5", "Razz"));
    const std::string out_dir = scratch.file("stage");
    struct Case {
        std::vector<std::string> inputs;
        std::string message;
    };
    // Passing a.txt twice also makes the output names collide, yet the duplicate ID is what gets
    // reported, so that check comes first.
    const std::vector<Case> cases = {
        {{"a.txt", "b.txt"}, "Cross-input identical duplicate ID 1; nothing was extracted"},
        {{"a.txt", "c.txt"}, "Cross-input conflicting duplicate ID 1; nothing was extracted"},
        {{"a.txt", "a.txt"}, "Cross-input identical duplicate ID 1; nothing was extracted"},
        {{"a.txt", "a.log"}, "Input names must differ without their last extension; their outputs would collide"},
        {{"bad.txt"}, scratch.file("bad.txt") + ": unreceipted preamble or missing first header"},
        {{"missing.txt"}, scratch.file("missing.txt") + ": not a bounded regular file"},
        {{"."}, scratch.path().string() + ": not a bounded regular file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--output-dir", out_dir};
        for (const auto& name : c.inputs) args.push_back(name == "." ? scratch.path().string() : scratch.file(name));
        const Outcome outcome = run_tool(args, scratch);
        EXPECT_EQ(outcome.status, 1) << c.message;
        EXPECT_EQ(outcome.err, c.message + "\n");
        // The folder must be missing after each refusal, so the checks have to finish before the
        // tool creates anything.
        EXPECT_FALSE(fs::exists(out_dir)) << c.message;
    }
    // Bad command lines end with status 2, refused data with 1. The four tried are no arguments,
    // no output folder, no inputs and an unknown option.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {scratch.file("a.txt")}, {"--output-dir", out_dir}, {"--bogus", "--output-dir", out_dir, scratch.file("a.txt")}}) {
        const Outcome usage = run_tool(args, scratch);
        EXPECT_EQ(usage.status, 2);
        EXPECT_TRUE(usage.err.starts_with("usage: ")) << usage.err;
    }
    EXPECT_FALSE(fs::exists(out_dir));
}

}  // namespace
