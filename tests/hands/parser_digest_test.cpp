// Pins the exact output of parse_text over PokerStars text: the SHA-256 of
// the canonical text (private `_raw_text` carrier included) of every result,
// and of every whole-input refusal message, over real histories, the
// generated benchmark file, and hands spliced or mutated line by line so
// that the refusal paths and their messages are covered too.
//
// A change in any parsed field, event, order or message changes a digest.
// The inputs are digested as well, so that a change of the generator or of
// a fixture file is told apart from a change of the parser. Set
// QM_PARSE_DIGEST_DUMP to a folder to write each corpus's output text there
// (one line per parsed input) and compare two runs with diff.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stars_generator.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/parser.hpp"
#include "support/shared_fixture.hpp"

namespace {

using nlohmann::json;

using qm::testing::read_file;

// One line of output text per input: each result's canonical text, or the
// refusal of the whole input.
std::string output_line(const std::string& input) {
    std::string out;
    try {
        for (const auto& item : qm::parser::parse_text(input)) {
            const json& hand = qm::parser::item_hand(item);
            try {
                out += qm::core::canonical_json(hand);
            } catch (const qm::core::JsonWriteError&) {
                // Raw text of a mutated input that is no longer UTF-8.
                out += "~" + hand.dump(-1, ' ', true, json::error_handler_t::replace);
            }
            out += '\t';
        }
    } catch (const qm::core::ValueError& error) {
        out += std::string("! ") + error.what();
    }
    return out + '\n';
}

struct Digests {
    std::string input;
    std::string output;
};

Digests digest_corpus(const std::string& name, const std::vector<std::string>& inputs) {
    qm::core::Sha256 input_hash, output_hash;
    std::string dump;
    for (const std::string& input : inputs) {
        input_hash.update(input);
        input_hash.update(std::string_view("\0", 1));
        const std::string line = output_line(input);
        output_hash.update(line);
        dump += line;
    }
    if (const char* folder = std::getenv("QM_PARSE_DIGEST_DUMP")) {
        std::ofstream(std::filesystem::path(folder) / (name + ".txt"), std::ios::binary) << dump;
    }
    return {input_hash.finish_hex(), output_hash.finish_hex()};
}

// The hands of the generated benchmark file, one text per hand.
std::vector<std::string> generated_hands(int count) {
    std::vector<std::string> hands;
    std::mt19937 random(20240305);
    stars_bench::Writer writer(random);
    int64_t id = 35839001292;
    for (int i = 0; i < count; ++i) {
        std::string text;
        writer.hand(text, id, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
        hands.push_back(std::move(text));
        id += 1 + random() % 5000;
    }
    return hands;
}

std::vector<std::string> own_fixture_hands() {
    const std::filesystem::path folder = std::filesystem::path(QM_TEST_FIXTURES) / "stars";
    return {read_file(folder / "triple_draw_hand.txt"), read_file(folder / "single_draw_play_hand.txt")};
}

// The real histories, whole files, in name order; empty when absent.
std::vector<std::string> shared_history_files() {
    const std::filesystem::path folder = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".txt") paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> files;
    for (const auto& path : paths) files.push_back(read_file(path));
    return files;
}

// Splits a file into hand texts at blank-line runs before a header.
std::vector<std::string> hands_of(const std::string& file) {
    std::vector<std::string> hands;
    size_t start = 0;
    for (size_t at = file.find("PokerStars", 1); at != std::string::npos; at = file.find("PokerStars", at + 1)) {
        if (file[at - 1] != '\n') continue;
        hands.push_back(file.substr(start, at - start));
        start = at;
    }
    hands.push_back(file.substr(start));
    return hands;
}

std::vector<std::string> lines_of(const std::string& hand) {
    std::vector<std::string> lines;
    std::istringstream in(hand);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines, const char* ending = "\n") {
    std::string out;
    for (const auto& line : lines) out += line + ending;
    return out;
}

// Names of the seated players, from the seat lines before the first section.
std::vector<std::string> seated_names(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
        if (line.starts_with("***")) break;
        const size_t colon = line.find(": ");
        const size_t open = line.rfind(" (");
        if (line.starts_with("Seat ") && colon != std::string::npos && open != std::string::npos && open > colon) {
            names.push_back(line.substr(colon + 2, open - colon - 2));
        }
    }
    if (names.empty()) names.push_back("Nobody");
    return names;
}

// Backs `at` up to the start of a UTF-8 character.
size_t char_start(const std::string& text, size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// Lines of many kinds, "{P}" standing for a seated player's name.
const std::vector<std::string> ODD_LINES = {
    "{P}: posts the ante $0.05", "{P}: posts ante 5", "{P}: posts dead blind $0.05",
    "{P}: posts small & big blinds $0.15", "{P}: posts small blind $0.05 and is all-in", "{P}: posts big blind 20",
    "{P}: posts big blind $0.25", "{P}: bets $0.10 and is all-in", "{P}: calls 1,000", "{P}: calls $1,00",
    "{P}: raises $0.10 to $0.20 and is all-in", "{P}: raises 10 to 5", "{P}: raises $0.30 to $0.50",
    "{P}: checks", "{P}: folds [2c 3d]", "{P}: folds", "{P}: discards 2 cards [2c 3d]", "{P}: discards 0 cards",
    "{P}: discards 1 card", "{P}: stands pat on [2c 3d 4h 5s 7c]", "{P}: stands pat  [Ah]", "{P}: stands pat",
    "{P}: shows [Ah Kd] (high)", "{P}: shows [Zz]", "{P}: mucks hand", "{P}: doesn't show hand",
    "{P}: said, \"hi: there\"", "{P} said, \"hello\"", "{P} leaves the table", "{P} joins the table at seat #3",
    "{P} is sitting out", "{P}: sits out", "{P} has returned", "{P}: has returned", "{P} has timed out",
    "{P} is disconnected", "{P} will be allowed to play after the button",
    "{P} finished the tournament in 2nd place and received $5.00",
    "{P} wins the tournament and receives $10.00 - congratulations!", "Dealt to {P} [2c 3d] [4h]",
    "Dealt to {P} [Xx]", "Dealt to {P} [As Ks]  [Qs]", "Uncalled bet ($0.10) returned to {P}",
    "{P} collected $0.30 from side pot-1", "{P} collected 10 from main pot", "{P} collected $99 from pot",
    "*** FIRST DRAW ***", "*** DRAW ***", "*** SECOND DRAW ***", "*** THIRD DRAW ***", "*** SHOW DOWN ***",
    "*** SUMMARY ***", "*** FLOP ***", "*** Hole Cards ***",
    "Total pot $1.00 Main pot $0.60. Side pot $0.40. | Rake $0", "Total pot $1 | Rake $0",
    "Total pot $0.60 Main pot $0.40. Side pot-1 $0.20. | Rake $0", "Seat 1: {P} (button) folded before the Draw",
    "Seat 2: {P} collected ($0.30)", "Seat 3: {P} (small blind) lost", "Seat 2: {P} showed [2c] and won ($1)",
    "Seat 9: {P} (200 in chips) is sitting out", "Seat 7: Newcomer ($5 in chips)",
    "Seat 1: {P} (moved from another table into small blind)", "Table 'Other' 9-max Seat #2 is the button",
    "Betting is capped", "The deck is reshuffled", "Hand cancelled", "Board [2c 3d 4h]", "No low hand qualified",
    "random junk line", "{P}: ", "", "\u00a0{P}: checks", "{P}:  checks", "{P}: checks \u3000",
    "{P}: bets \u20ac0.10", "{P}: bets \u00a31", "{P}: calls $0.005",
};

// Each odd line put in place of one line and inserted before another, at
// positions drawn from a fixed seed, with each seated player in turn.
std::vector<std::string> spliced(const std::vector<std::string>& hands) {
    std::mt19937 random(7);
    std::vector<std::string> out;
    for (const std::string& hand : hands) {
        const std::vector<std::string> lines = lines_of(hand);
        const std::vector<std::string> names = seated_names(lines);
        for (size_t t = 0; t < ODD_LINES.size(); ++t) {
            std::string odd = ODD_LINES[t];
            if (const size_t at = odd.find("{P}"); at != std::string::npos) {
                odd.replace(at, 3, names[(t + out.size()) % names.size()]);
            }
            std::vector<std::string> replaced = lines;
            replaced[1 + random() % (lines.size() - 1)] = odd;
            out.push_back(joined(replaced));
            std::vector<std::string> inserted = lines;
            inserted.insert(inserted.begin() + static_cast<long>(1 + random() % lines.size()), odd);
            out.push_back(joined(inserted));
        }
    }
    return out;
}

// Small changes to one line (or to the whole hand), drawn from a fixed seed.
std::vector<std::string> mutated(const std::vector<std::string>& hands) {
    std::mt19937 random(11);
    std::vector<std::string> out;
    for (const std::string& hand : hands) {
        const std::vector<std::string> lines = lines_of(hand);
        for (int kind = 0; kind < 14; ++kind) {
            std::vector<std::string> changed = lines;
            const size_t k = random() % lines.size();
            std::string& line = changed[k];
            const size_t pos = line.empty() ? 0 : char_start(line, random() % line.size());
            switch (kind) {
                case 0: changed.erase(changed.begin() + static_cast<long>(k)); break;
                case 1: changed.insert(changed.begin() + static_cast<long>(k), line); break;
                case 2: if (k + 1 < changed.size()) std::swap(changed[k], changed[k + 1]); break;
                case 3:
                    for (char& c : line) {
                        if (c >= '0' && c <= '9') {
                            c = static_cast<char>('0' + (c - '0' + 1 + random() % 9) % 10);
                            break;
                        }
                    }
                    break;
                case 4: line.resize(pos); break;
                case 5: line += " x"; break;
                case 6: out.push_back(joined(changed, "\r\n")); continue;
                case 7: if (const size_t at = line.find(' '); at != std::string::npos) line.replace(at, 1, "\u00a0"); break;
                case 8: for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
                case 9:
                    for (auto& each : changed) {
                        for (size_t at = each.find('$'); at != std::string::npos; at = each.find('$', at)) {
                            each.replace(at, 1, "\u20ac");
                        }
                    }
                    break;
                case 10: line.insert(pos, "\u2028"); break;
                case 11: {
                    size_t next = pos + 1;
                    while (next < line.size() && (static_cast<unsigned char>(line[next]) & 0xC0) == 0x80) ++next;
                    if (pos < line.size()) line.erase(pos, next - pos);
                    break;
                }
                case 12: line.insert(pos, "\t"); break;
                case 13: line = "   " + line + "  "; break;
            }
            out.push_back(joined(changed));
        }
    }
    return out;
}

void expect_digests(const std::string& name, const std::vector<std::string>& inputs, const Digests& expected) {
    const Digests actual = digest_corpus(name, inputs);
    EXPECT_EQ(actual.input, expected.input) << name << ": the inputs changed (generator or fixtures), not the parser";
    EXPECT_EQ(actual.output, expected.output) << name << ": parse_text output changed";
}

TEST(ParseTextDigests, GeneratedHistoryFile) {
    const std::vector<std::string> hands = generated_hands(700);
    std::string file;
    for (const auto& hand : hands) file += hand;
    expect_digests("generated_file", {file},
                   {"5fcc44adc9b137cf008b2a9d5cfeb02482115703d541da29c2bd4745a4512e8e",
                    "931fb48d4f7f046a8740e503d6a98cb434284947ad8e7750679f1bc37e2e17a5"});
    // Each hand on its own as well: a whole-file result hides no hand.
    expect_digests("generated_hands", hands,
                   {"b55367616c474c2ffaa5ff7c8576d886a7df257fff31b2b7e5cf9644f0d1a8e8",
                    "7aefcf4808aed246d8a3d36478289696ec1fe9476ad8a3306aa28a684189e38b"});
}

TEST(ParseTextDigests, SplicedAndMutatedHands) {
    std::vector<std::string> bases = own_fixture_hands();
    for (const auto& hand : generated_hands(14)) bases.push_back(hand);
    expect_digests("spliced", spliced(bases),
                   {"01280977db92580939101d1e2dad83f7b9286fc24e61b8e3707004f5d75880ac",
                    "91d0797e1367b3550decf7cdca735714a79eed2881dee2396c02dc86e595600e"});
    expect_digests("mutated", mutated(bases),
                   {"148f51d8c41c3bb5589d789b3ce3656c5729ee29eb207de83a21a328956135ee",
                    "4fa3a72dbf6f43e2dcc5f4d8beb3425a531d1eb1620bcbb208c03b8841713264"});
}

TEST(ParseTextDigests, RealHistories) {
    const std::vector<std::string> files = shared_history_files();
    if (files.empty()) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    expect_digests("real_files", files,
                   {"9180c75578ed0a1027fe249116ae6ed3e2b87b0f875c74d2df6d918a5dc4a2bc",
                    "76e30b53b79aa2bdb94a4749da8b3f4263019b24a48b8773083f3038ae49e2cf"});
    std::vector<std::string> hands;
    for (const auto& file : files) {
        for (auto& hand : hands_of(file)) hands.push_back(std::move(hand));
    }
    expect_digests("real_spliced", spliced(hands),
                   {"8201836deba6f4fb2dde6c63c409fa044fa50261eabcf020b0f4f62200103908",
                    "8fed01b263e79bab5e4fda54f99f84f91bd6d4e90f586b4eb107d6cae44f7670"});
    expect_digests("real_mutated", mutated(hands),
                   {"ec70191d465a1957c030c8b3b9bc2292d5f909002495d0063b4e350cf38b90ee",
                    "89ecee5b6823a815476c4098e23e28e92ea3ba19dcd0073cf974c948af0a6e74"});
}

}  // namespace
