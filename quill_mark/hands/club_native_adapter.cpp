/*
 * Turns the text of a native club archive into either a summary of its games or a list of parsed
 * items. Both paths go through records, which frames the text and refuses it whole if a label or a
 * limit fails. header_summary then counts records by title without parsing any hand, while
 * parse_text sends each supported record to the parser and keeps unsupported and refused records
 * as items of their own. normalize_summary takes a summary that comes back as JSON and rebuilds it
 * only if its counts agree with each other and with the currently admitted titles.
 */
#include "quill_mark/hands/club_native_adapter.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/club_archive_parser.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/hands/canonical_identity.hpp"

namespace qm::club_native_adapter {

using nlohmann::json;
using core::ValueError;

// Builds an UnsupportedRecord by filling its members directly. The stored text and the SHA-256
// come from the same raw bytes, so the two must change together.
struct UnsupportedRecordMaker {
    static UnsupportedRecord make(const club_archive_inventory::Record& record) {
        UnsupportedRecord out;
        out.hand_id_ = record.hand_id;
        out.game_ = record.game;
        out.raw_text_ = std::string(record.raw);
        out.raw_sha256_ = core::sha256_hex(record.raw);
        out.source_start_ = record.start;
        out.source_end_ = record.end;
        return out;
    }
};

namespace {

// 1 to 300 characters, none a C0 or C1 control character or a surrogate.
bool plain_game_label(const std::string& label) {
    const auto points = core::decode_utf8(label);
    if (!points || points->empty() || points->size() > 300) return false;
    return std::none_of(points->begin(), points->end(), [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF);
    });
}

// Accepts integers from low to MAX_RECORDS; a float such as 5.0 fails even though its value is
// whole. Unsigned values are compared with the limit before the cast, so the cast to int64_t
// cannot change the number.
bool bounded_count(const json& value, int64_t low) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        return n <= MAX_RECORDS && static_cast<int64_t>(n) >= low;
    }
    const int64_t n = value.get<int64_t>();
    return n >= low && n <= static_cast<int64_t>(MAX_RECORDS);
}

// The counts are null rather than 0, so an archive that could not be framed is never mistaken for
// one with no records. normalize_summary accepts this state only with these same values.
json unavailable_summary() {
    return {{"state", "unavailable"},
            {"total_records", nullptr},
            {"supported_records", nullptr},
            {"unsupported_records", nullptr},
            {"game_counts", json::array()}};
}

// Equal size plus the presence of each name rules out extra keys, provided the listed names are
// distinct. Callers rely on it before using operator[] on const JSON, which must not be given a
// missing key.
bool exactly(const json& value, std::initializer_list<const char*> names) {
    if (!value.is_object() || value.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](const char* name) { return value.contains(name); });
}

}  // namespace

// Every key is read with at(), so a missing one throws. The hero key must therefore be present
// even when its value is null.
json context_metadata(const json& selection) {
    const json& context = selection.at("context");
    return {{"room", selection.at("room")},
            {"currency", context.at("currency")},
            {"unit_scale", context.at("unit_scale")},
            {"time_zone", context.at("time_zone")},
            {"hero", context.at("hero")}};
}

// The set holds views into the strings owned by framed, so framed must not be altered while labels
// is in use. An archive over either limit is refused outright, never cut short.
std::vector<club_archive_inventory::Record> records(std::string_view text) {
    auto framed = club_archive_inventory::scan(text);
    std::set<std::string_view> labels;
    for (const auto& record : framed) {
        if (!plain_game_label(record.game)) throw ValueError("Native archive game labels require 1\u2013300 plain characters");
        labels.insert(record.game);
    }
    if (framed.size() > MAX_RECORDS || labels.size() > MAX_GAME_LABELS) {
        throw ValueError(
            "Native archive exceeds 10000 records or 128 distinct game labels; split the original input explicitly");
    }
    return framed;
}

json header_summary(std::string_view text) {
    std::vector<club_archive_inventory::Record> framed;
    try {
        framed = records(text);
    } catch (const ValueError&) {
        // Only ValueError is turned into the unavailable state; other exceptions still reach the
        // caller.
        return unavailable_summary();
    }
    std::map<std::string, int64_t> counts;  // code-point order of UTF-8 labels
    int64_t supported = 0;
    for (const auto& record : framed) {
        ++counts[record.game];
        // Support is judged by title alone, so a record counted here may still be refused by
        // parse_hand.
        if (club_archive_parser::supported_game(record.game)) ++supported;
    }
    json rows = json::array();
    for (const auto& [game, count] : counts) {
        rows.push_back({{"game", game},
                        {"count", count},
                        {"supported", club_archive_parser::supported_game(game) != nullptr}});
    }
    const auto total = static_cast<int64_t>(framed.size());
    return {{"state", "ready"},
            {"total_records", total},
            {"supported_records", supported},
            {"unsupported_records", total - supported},
            {"game_counts", std::move(rows)}};
}

json normalize_summary(const json& value) {
    if (!exactly(value, {"state", "total_records", "supported_records", "unsupported_records", "game_counts"})) {
        throw ValueError("Native source summary requires its exact bounded fields");
    }
    const json& state = value["state"];
    if (state == "unavailable") {
        const bool empty = value["total_records"].is_null() && value["supported_records"].is_null() &&
                           value["unsupported_records"].is_null() && value["game_counts"] == json::array();
        if (!empty) throw ValueError("Unavailable native source boundaries cannot assert record counts");
        return unavailable_summary();
    }
    if (state != "ready") throw ValueError("Unsupported native source boundary state");
    const json &total = value["total_records"], &supported = value["supported_records"],
               &unsupported = value["unsupported_records"];
    // The range checks come first, so the get calls only see small integers and the sum cannot
    // overflow. For example, 5 = 3 + 2 passes and 5 with 3 and 1 is refused.
    if (!bounded_count(total, 1) || !bounded_count(supported, 0) || !bounded_count(unsupported, 0) ||
        total.get<int64_t>() != supported.get<int64_t>() + unsupported.get<int64_t>()) {
        throw ValueError("Native source counts are inconsistent");
    }
    const json& rows = value["game_counts"];
    if (!rows.is_array() || rows.empty() || rows.size() > MAX_GAME_LABELS) {
        throw ValueError("Native source game counts are bounded");
    }
    std::map<std::string, json> sorted;
    int64_t row_total = 0, row_supported = 0;
    for (const json& row : rows) {
        // The order of these tests matters: the exact-key and type checks guard the reads that
        // follow. The supported flag is compared with a fresh title lookup, so a summary made
        // under a different list of admitted titles is refused.
        const bool ok = exactly(row, {"game", "count", "supported"}) && row["game"].is_string() &&
                        plain_game_label(row["game"].get<std::string>()) && !sorted.count(row["game"].get<std::string>()) &&
                        bounded_count(row["count"], 1) && row["supported"].is_boolean() &&
                        row["supported"].get<bool>() ==
                            (club_archive_parser::supported_game(row["game"].get<std::string>()) != nullptr);
        if (!ok) throw ValueError("Native source game counts require unique exact labels and consistent support");
        const std::string game = row["game"].get<std::string>();
        row_total += row["count"].get<int64_t>();
        if (row["supported"].get<bool>()) row_supported += row["count"].get<int64_t>();
        sorted.emplace(game, json{{"game", game}, {"count", row["count"]}, {"supported", row["supported"]}});
    }
    // Rows of 3 supported and 2 unsupported records match a total of 5 with 3 supported. The
    // unsupported count needs no test here, as it is already tied to the other two.
    if (row_total != total.get<int64_t>() || row_supported != supported.get<int64_t>()) {
        throw ValueError("Native source game counts do not reconcile");
    }
    // Rows leave in label order whatever their input order, matching what header_summary produces.
    json out_rows = json::array();
    for (auto& [game, row] : sorted) out_rows.push_back(std::move(row));
    return {{"state", "ready"},
            {"total_records", total},
            {"supported_records", supported},
            {"unsupported_records", unsupported},
            {"game_counts", std::move(out_rows)}};
}

// Returns one item per framed record, in archive order. Unlike header_summary, it lets a framing
// or limit error reach the caller, as it does the context errors parse_hand raises.
std::vector<NativeItem> parse_text(std::string_view text, const json& selection) {
    const json context = context_metadata(selection);
    const auto framed = records(text);
    std::vector<NativeItem> items;
    items.reserve(framed.size());
    const bool keep_hero = !selection.at("context").at("hero").is_null();
    for (const auto& record : framed) {
        if (!club_archive_parser::supported_game(record.game)) {
            items.emplace_back(UnsupportedRecordMaker::make(record));
            continue;
        }
        json result = club_archive_parser::parse_hand(record.raw, context);
        // A refused record becomes an error item carrying its raw text and hand id, and the loop
        // goes on, so one bad hand does not lose the rest.
        if (result["status"] != "accepted") {
            std::string message;
            for (const json& diagnostic : result["diagnostics"]) {
                if (!message.empty()) message += "; ";
                message += diagnostic["code"].get<std::string>() + ": " + diagnostic["message"].get<std::string>();
            }
            json error = parser::parse_error_record(std::move(message), std::string(record.raw), record.hand_id);
            items.emplace_back(std::move(error));
            continue;
        }
        json hand = std::move(result["canonical"]);
        // The hero is removed before serialization, so the text and its hash are both free of it
        // when the selection names none.
        if (!keep_hero) hand.erase("hero");
        // The same string is hashed and stored; serializing the hand a second time or changing it
        // in between could break that match.
        const std::string literal = canonical_identity::stable_canonical(hand);
        items.emplace_back(hand_archive::make_archive_record(literal, core::sha256_hex(literal), record.raw));
    }
    return items;
}

}  // namespace qm::club_native_adapter
