// HUD pins and report admission: the table request, the replay anchor, the
// manifest map and pin comparison, and the lineage of an answer. The parts
// that need no database.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::hud_pins::HudManifestConflict;
using qm::testing::error_text;
namespace admission = qm::hud_admission;

namespace {

// Binding ids are "table_" plus 32 characters. A shorter form such as "table_X" is refused further
// down.
const std::string TABLE_A = "table_" + std::string(32, 'a');
const std::string TABLE_B = "table_" + std::string(32, 'b');
// Manifest ids have the 64-character digest length that the pin checks accept, while "abc" is
// refused as a pin.
const std::string ID_A = std::string(64, '1');
const std::string ID_B = std::string(64, '2');

// Builds the current tables in the shape validate_pins reads, with the manifest id nested under
// hud_manifest.
json tables(const std::vector<std::pair<std::string, std::string>>& pairs) {
    json out = json::array();
    for (const auto& [binding, id] : pairs) out.push_back({{"binding_id", binding}, {"hud_manifest", {{"manifest_id", id}}}});
    return out;
}

// Writes the map as text in the order given. A json object would sort its keys, and the case that
// lists TABLE_B before TABLE_A would no longer test order.
std::string map_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text = "{";
    // The text starts as "{" with size 1, so the comma appears from the second pair on.
    for (const auto& [key, value] : pairs) text += (text.size() > 1 ? "," : "") + json(key).dump() + ":" + json(value).dump();
    return text + "}";
}

}  // namespace

// Checks the request's form only. A lone expected_hud_manifest passes here without a binding_id,
// and validate_pins is what refuses it later.
TEST(HudTableRequest, FieldsProfileAndRequiredPin) {
    struct Case {
        json params;
        bool required;
        std::string message;
    };
    const std::string admit = admission::ADMIT_FIRST;
    // When a pin is required, a null one counts as absent, but the map text "{}" counts as present
    // although it names no table. Unknown fields are reported together in sorted order, so zeta
    // and alpha come out as "alpha, zeta".
    for (const auto& c : std::vector<Case>{
             {{{"room", "PokerStars"}, {"binding_id", TABLE_A}, {"profile", ""}}, false, "(no error)"},
             {{{"stake", "1"}}, false, "Unsupported HUD table fields: stake"},
             {{{"zeta", 1}, {"alpha", 1}, {"room", "x"}}, false, "Unsupported HUD table fields: alpha, zeta"},
             {{{"profile", 3}}, false, "HUD profile must be a saved profile id"},
             {{{"replay_hand_id", "1"}}, false, "Replay HUD requests require both hand ID and exact source digest"},
             {json::object(), true, admit},
             {{{"expected_hud_manifest", nullptr}}, true, admit},
             {{{"expected_hud_manifest", ID_A}}, true, "(no error)"},
             {{{"expected_hud_manifests", "{}"}}, true, "(no error)"},
         }) {
        EXPECT_EQ(error_text([&] { admission::validate_table_request(c.params, c.required); }), c.message) << c.params;
    }
}

// Accepts the hand id as text or number and returns it as a number. The limit is 9007199254740991,
// which is 2^53 - 1, the largest integer JavaScript calls safe. One more is refused in both forms,
// as are a leading zero and true.
TEST(HudReplayAnchor, SafePositiveIdsAndExactDigests) {
    const std::string digest(64, 'c');
    struct Case {
        json id;
        json expected;  // the row id, or the refusal text
    };
    const std::string refused = "replay_hand_id must be a positive safe integer";
    for (const auto& c : std::vector<Case>{
             {"42", 42},
             {42, 42},
             {"9007199254740991", 9007199254740991},
             {"0", refused},
             {"012", refused},
             {"9007199254740992", refused},
             {9007199254740992, refused},
             {0, refused},
             {-4, refused},
             {true, refused},
             {"4.0", refused},
             {"", refused},
         }) {
        const json params = {{"replay_hand_id", c.id}, {"expected_replay_hand_digest", digest}};
        // The type of expected selects the check: a number means an anchor must come back, a
        // string is the refusal text.
        if (c.expected.is_number()) {
            EXPECT_EQ(admission::replay_anchor(params), (json{{"hand_row_id", c.expected}, {"hand_digest", digest}}));
        } else {
            EXPECT_EQ(error_text([&] { admission::replay_anchor(params); }), c.expected) << c.id;
        }
    }
    // With neither replay field the answer is null and not an error, so ordinary table requests
    // pass through. One field without the other is refused.
    EXPECT_TRUE(admission::replay_anchor({{"room", "x"}}).is_null());
    EXPECT_EQ(error_text([&] { admission::replay_anchor({{"expected_replay_hand_digest", digest}}); }),
              "Replay HUD requests require both hand ID and exact source digest");
    EXPECT_EQ(error_text([&] {
                  admission::replay_anchor({{"replay_hand_id", "1"}, {"expected_replay_hand_digest", "ABC"}});
              }),
              "expected_replay_hand_digest must be an exact HUD configuration digest");
}

// The map has to name the same tables as the current ones, with the same manifest ids: a missing
// table, an extra one and a changed id give the same conflict.
TEST(HudPins, ManifestMapMustNameExactlyTheCurrentTables) {
    const json current = tables({{TABLE_A, ID_A}, {TABLE_B, ID_B}});
    const auto pins = [](const std::string& text) { return json{{"expected_hud_manifests", text}}; };
    // No assertion is needed, since a throw fails the test. The keys are in reverse order to show
    // that order does not matter.
    admission::validate_pins(current, pins(map_text({{TABLE_B, ID_B}, {TABLE_A, ID_A}})));

    const std::string changed = admission::CONFIGURATION_CHANGED;
    const std::string too_many = "Choose at most 100 exact HUD table manifests";
    std::vector<std::pair<std::string, std::string>> hundred_and_one;
    for (int i = 0; i < 101; ++i) {
        std::string hex = std::to_string(i);
        // Pads the number with zeros to 32 characters, so 7 becomes 31 zeros and a 7. The 101 keys
        // are distinct and well formed, which leaves their count as the reason for refusal.
        hundred_and_one.emplace_back("table_" + std::string(32 - hex.size(), '0') + hex, ID_A);
    }
    struct Case {
        std::string text;
        std::string message;
        // True where the map is well formed but disagrees with the current tables. Such rows must
        // also throw HudManifestConflict, so callers can tell them from a malformed request.
        bool conflict;
    };
    // The duplicate-key row repeats the same value and is still refused. The row of 20001 blanks
    // gets the "bounded" message and not the one for broken JSON, so length is checked before
    // parsing.
    for (const auto& c : std::vector<Case>{
             {map_text({{TABLE_A, ID_A}}), changed, true},
             {map_text({{TABLE_A, ID_A}, {TABLE_B, ID_B}, {"table_" + std::string(32, 'c'), ID_A}}), changed, true},
             {map_text({{TABLE_A, ID_A}, {TABLE_B, ID_A}}), changed, true},
             {map_text(hundred_and_one), too_many, false},
             {"[]", too_many, false},
             {"{\"" + TABLE_A + "\":\"" + ID_A + "\",\"" + TABLE_A + "\":\"" + ID_A + "\"}",
              "Duplicate HUD table manifest key", false},
             {"{\"" + TABLE_A + "\":", "expected_hud_manifests must be a JSON object", false},
             {std::string(20001, ' '), "expected_hud_manifests must be a bounded JSON object", false},
             {map_text({{"table_X", ID_A}}), "Choose exact table bindings for HUD manifests", false},
             {map_text({{TABLE_A, "abc"}}), "expected_hud_manifest must be an exact HUD configuration digest", false},
         }) {
        EXPECT_EQ(error_text([&] { admission::validate_pins(current, pins(c.text)); }), c.message) << c.text;
        // error_text yields just the message, so the call is repeated to check the exception type.
        if (c.conflict) {
            EXPECT_THROW(admission::validate_pins(current, pins(c.text)), HudManifestConflict);
        }
    }
}

// The last argument makes a pin mandatory: an empty request passes with false and is told to admit
// first with true.
TEST(HudPins, SinglePinNamesOneTable) {
    const json one = tables({{TABLE_A, ID_A}});
    admission::validate_pins(one, {{"expected_hud_manifest", ID_A}, {"binding_id", TABLE_A}}, true);
    admission::validate_pins(one, json::object(), false);
    struct Case {
        json params;
        std::string message;
    };
    // A single pin needs its binding_id even when one table is current, and a bound request may
    // not use the map form, even if the map is correct.
    for (const auto& c : std::vector<Case>{
             {json::object(), admission::ADMIT_FIRST},
             {{{"expected_hud_manifest", ID_A}, {"expected_hud_manifests", "{}"}},
              "Choose a single HUD manifest or a table manifest map"},
             {{{"expected_hud_manifest", ID_A}}, "A pinned HUD requires an exact table binding_id"},
             {{{"expected_hud_manifest", ID_A}, {"binding_id", TABLE_B}},
              "The HUD table or game changed. Review its current configuration."},
             {{{"expected_hud_manifest", ID_B}, {"binding_id", TABLE_A}}, admission::CONFIGURATION_CHANGED},
             {{{"expected_hud_manifests", map_text({{TABLE_A, ID_A}})}, {"binding_id", TABLE_A}},
              "A bound HUD uses one expected_hud_manifest"},
         }) {
        EXPECT_EQ(error_text([&] { admission::validate_pins(one, c.params, true); }), c.message) << c.params;
    }
    // The pin matches TABLE_A exactly, but a single pin cannot stand for two current tables, so
    // this is a conflict.
    EXPECT_THROW(admission::validate_pins(tables({{TABLE_A, ID_A}, {TABLE_B, ID_B}}),
                                          {{"expected_hud_manifest", ID_A}, {"binding_id", TABLE_A}}),
                 HudManifestConflict);
}

// An answer keeps its lineage only if its definition matches the manifest's reference in full.
// Without a manifest the result comes back unchanged.
TEST(HudLineage, AnswersCarryTheirAdmittedDefinitionsExactly) {
    const json vpip = {{"id", "vpip"}, {"version", 1}, {"source", "participant"}, {"name", "VPIP"},
                       {"description", "Voluntarily put money in"}};
    const json pfr = {{"id", "pfr"}, {"version", 2}, {"source", "participant"}, {"name", "PFR"}, {"description", ""}};
    const json manifest = {{"manifest_id", ID_A},
                           {"definitions", {qm::statistic_expressions::definition_reference(vpip),
                                            qm::statistic_expressions::definition_reference(pfr)}}};
    const json result = {{"definition", vpip}, {"value", 12.5}};

    EXPECT_EQ(admission::attach_lineage(result, nullptr, "vpip"), result);
    // The replay id goes in as the text "7" and must come out as the number 7, as replay_anchor
    // returns it.
    const json bound = admission::attach_lineage(result, manifest, "vpip",
                                                 {{"replay_hand_id", "7"}, {"expected_replay_hand_digest", ID_B}});
    EXPECT_EQ(bound["hud_manifest"], manifest);
    EXPECT_EQ(bound["replay_anchor"], (json{{"hand_row_id", 7}, {"hand_digest", ID_B}}));
    EXPECT_EQ(bound["definition_hash"], qm::hud_manifest::canonical_hash(vpip));

    json described = result;
    // Id and version still match, so this shows that even a change of wording breaks the match.
    described["definition"]["description"] = "Changed words only";
    EXPECT_EQ(error_text([&] { admission::attach_lineage(described, manifest, "vpip"); }), admission::DEFINITION_DIFFERS);
    // Both definitions are in the manifest, but the result holds vpip while pfr was asked for.
    // Being listed is not enough.
    EXPECT_THROW(admission::attach_lineage(result, manifest, "pfr"), HudManifestConflict);

    // A batch is passed without a statistic id, and its entries get their own hashes. Below, one
    // entry with version 1 in place of 2 refuses the whole batch.
    const json batch = {{"statistics", {{{"definition", vpip}}, {{"definition", pfr}}}}};
    const json checked = admission::attach_lineage(batch, manifest);
    EXPECT_EQ(checked["statistics"][1]["definition_hash"], qm::hud_manifest::canonical_hash(pfr));
    json stale = batch;
    stale["statistics"][1]["definition"]["version"] = 1;
    EXPECT_EQ(error_text([&] { admission::attach_lineage(stale, manifest); }), admission::DEFINITION_DIFFERS);
}

TEST(HudLineage, ReportContextMustNotMoveBeforePublication) {
    // When both revisions are present the underscored one decides: 4 matches although
    // hud_context_revision says 1. The next call shows the fallback when it is absent.
    admission::require_report_context({{"_hud_publication_context_revision", 4}, {"hud_context_revision", 1}}, 4);
    admission::require_report_context({{"hud_context_revision", 4}}, 4);
    // A missing revision counts as moved, and so does the text "4", because the value has to be a
    // number.
    for (const json& result : {json{{"_hud_publication_context_revision", 3}}, json{{"hud_context_revision", "4"}},
                               json::object()}) {
        EXPECT_EQ(error_text([&] { admission::require_report_context(result, 4); }), admission::REPORT_CONTEXT_MOVED)
            << result;
    }
}
