/*
 * Attaches a review_summary object to each row of a hand page, either in full from the decoded
 * hand or with initial cards only from values that SQLite extracts. Both page functions first
 * verify the row ids, then mark every row unavailable, and then overwrite the rows whose stored
 * hand passes the tests. A hand that cannot be previewed therefore costs only its own preview,
 * while a malformed page or request raises a ValueError. decorate_result is the entry that looks
 * at request parameters, and it leads to enrich_page, which calls summarize for each hand it could
 * parse.
 */
#include "quill_mark/storage/queries/hand_review.hpp"

#include <algorithm>
#include <map>
#include <cctype>
#include <set>
#include <string_view>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::hand_review {

using nlohmann::json;

namespace {

// This is 2^53 - 1, up to which a reader that keeps numbers as doubles holds every integer
// exactly. Larger amounts are reported as null.
constexpr int64_t MAX_SAFE = 9007199254740991;
constexpr std::size_t NAME_LIMIT = 160;

void run(const Check& check) {
    if (check) check();
}

// The placeholder has the same schema_version as a full summary but none of its other members, so
// a reader must test available first.
json unavailable() { return json{{"schema_version", 1}, {"available", false}}; }

bool is_integer(const json& value) { return value.is_number_integer() && !value.is_boolean(); }

// Both ends are inclusive, and high must not be negative because it is cast to unsigned. Unsigned
// values are compared as unsigned, since reading 2^64 - 1 as int64_t would turn it into -1 and let
// it pass an upper limit.
bool integer_in(const json& value, int64_t low, int64_t high) {
    if (!is_integer(value)) return false;
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        return number <= static_cast<uint64_t>(high) && (low <= 0 || number >= static_cast<uint64_t>(low));
    }
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
}

// Rank and suit are accepted in either case, so "Th" and "tH" both pass, while "10h" fails on its
// length of three.
bool valid_card(const json& card) {
    if (!card.is_string()) return false;
    const auto& text = card.get_ref<const std::string&>();
    if (text.size() != 2) return false;
    const char rank = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    const char suit = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    return std::string_view("23456789TJQKA").find(rank) != std::string_view::npos &&
           std::string_view("cdhs").find(suit) != std::string_view::npos;
}

// At most `card_count` valid cards, no two equal ignoring case.
bool valid_cards(const json& cards, int card_count) {
    // Fewer cards than card_count are allowed, even none; callers report the difference as
    // unknown_count.
    if (!cards.is_array() || cards.size() > static_cast<std::size_t>(card_count)) return false;
    std::set<std::string> seen;
    for (const auto& card : cards) {
        if (!valid_card(card)) return false;
        std::string folded = card.get<std::string>();
        for (auto& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!seen.insert(folded).second) return false;
    }
    return true;
}

bool is_action(const std::string& kind) {
    return kind == "fold" || kind == "check" || kind == "call" || kind == "bet" || kind == "raise" || kind == "draw";
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 of "é" count as one, so the limits do not depend on the script a name is written in.
std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// Used when a subject is known but no initial deal was accepted: every card is unknown and
// recorded is false.
json initial_default(int card_count) {
    return json{{"cards", json::array()}, {"unknown_count", card_count}, {"recorded", false}};
}

// An unknown variant gives 0, which callers refuse because they accept only 4 or 5 cards.
int variant_cards(const std::string& variant) {
    const auto* record = variants::VARIANTS.find(variant);
    return record ? record->cards : 0;
}

// Each row's id: a positive integer, once; throws `message` otherwise.
std::vector<int64_t> page_ids(const json& rows, const char* message) {
    std::vector<int64_t> ids;
    std::set<int64_t> seen;
    for (const auto& row : rows) {
        const json id = row.is_object() ? row.value("id", json()) : json();
        // The range test has to come first: it proves that the value is an integer that fits
        // int64_t before get reads it. A missing id arrives here as null and fails the same test.
        if (!integer_in(id, 1, INT64_MAX) || !seen.insert(id.get<int64_t>()).second) throw core::ValueError(message);
        ids.push_back(id.get<int64_t>());
    }
    return ids;
}

// Writes the ids as JSON text such as [7,12], so a page of any size binds as one parameter that
// json_each unpacks.
std::string id_list(const std::vector<int64_t>& ids) {
    json list = json::array();
    for (const int64_t id : ids) list.push_back(id);
    return list.dump();
}

}  // namespace

bool review_requested(const json& params) {
    if (!params.is_object()) return false;
    const auto found = params.find("include_review");
    if (found == params.end()) return false;
    // Only the string "1" or an integer 1 counts; true, 1.0 and "true" go on to the exception
    // below.
    const bool asked = (found->is_string() && *found == "1") || (is_integer(*found) && *found == 1);
    if (!asked) throw core::ValueError("Hand review previews require include_review=1");
    // The scope is looked at after the value has been validated, so a malformed include_review
    // throws in the HUD scope too.
    const auto scope = params.find("scope");
    return !(scope != params.end() && *scope == "hud");
}

json decorate_result(core::Connection& db, json result, const json& params, const std::optional<std::string>& player,
                     const Check& check) {
    if (!review_requested(params)) return result;
    // The hands array is changed in place inside the local copy of result. An absent player
    // becomes an empty string, which makes summarize fall back to the hero of each hand.
    if (result.is_object() && result.contains("hands")) enrich_page(db, result["hands"], player.value_or(""), check);
    return result;
}

// Walks the events once, collecting the subject's initial cards, the actions grouped into stages,
// and the shown cards. Structural problems give the unavailable placeholder, while reaching a size
// cap keeps what was collected and sets truncated.
json summarize(const json& hand, const std::string& player, const std::string& status, const Check& check) {
    run(check);
    if (!hand.is_object() || (status != "complete" && status != "pending")) return unavailable();
    // A missing member reads as null, so it fails the array tests below instead of throwing.
    const json players = hand.value("players", json());
    const json events = hand.value("events", json());
    if (!players.is_array() || players.empty() || players.size() > 10 || !events.is_array() ||
        events.size() > MAX_EVENTS)
        return unavailable();
    // Events refer to players by name alone, so a duplicate name would make an actor ambiguous and
    // the whole hand is refused.
    std::set<std::string> names;
    for (const auto& seat : players) {
        const json name = seat.is_object() ? seat.value("name", json()) : json();
        if (!name.is_string() || name.get_ref<const std::string&>().empty() ||
            characters(name.get<std::string>()) > NAME_LIMIT || !names.insert(name.get<std::string>()).second)
            return unavailable();
    }
    // An explicit player wins over the recorded hero. With neither, the subject stays null and the
    // preview still lists actions and shows, but its initial member is null.
    json subject = nullptr;
    if (!player.empty()) {
        subject = player;
    } else if (hand.contains("hero") && hand["hero"].is_string()) {
        subject = hand["hero"];
    }
    if (subject.is_string() && !names.count(subject.get<std::string>())) return unavailable();
    const bool hybrid = hand.value("schema_version", json()) == 2 && hand.value("family", json()) == "draw_community";
    // The hybrid family takes five cards without consulting the variant table; other hands take
    // the number from their variant.
    const int card_count = hybrid ? 5 : variant_cards(hand.value("variant", std::string()));
    if (card_count != 4 && card_count != 5) return unavailable();

    json initial = subject.is_null() ? json() : initial_default(card_count);
    bool acted = false, found_initial = false, truncated = false;
    json stages = json::array(), reveals = json::array();
    std::size_t actions = 0;
    for (const auto& event : events) {
        run(check);
        if (!event.is_object()) return unavailable();
        const std::string kind = event.value("kind", json()).is_string() ? event["kind"].get<std::string>() : "";
        const json actor = event.value("actor", json());
        const bool is_subject = subject.is_string() && actor == subject;
        // The search stops at the first accepted deal or at the subject's first action, whichever
        // comes first, so cards received later in a draw cannot pass as initial ones. A deal whose
        // cards fail validation does not stop it.
        if (kind == "deal" && is_subject && !acted && !found_initial) {
            const bool initial_deal = hybrid ? event.value("reason", json()) == "initial"
                                             : event.value("phase", json()) == 0;
            // Absent cards read as an empty list, which is valid: the deal is then marked recorded
            // with all cards unknown. Three cards listed out of five give an unknown_count of 2.
            const json cards = event.contains("cards") ? event["cards"] : json::array();
            if (initial_deal && valid_cards(cards, card_count)) {
                initial = {{"cards", cards},
                           {"unknown_count", card_count - static_cast<int>(cards.size())},
                           {"recorded", true}};
                found_initial = true;
            }
        }
        if (is_subject && is_action(kind)) acted = true;
        // Shows by any seated player are collected, the subject included, and they never alter the
        // initial cards.
        if (kind == "show" && actor.is_string() && names.count(actor.get<std::string>())) {
            const json cards = event.value("cards", json());
            if (cards.is_array() && !cards.empty() && valid_cards(cards, card_count)) {
                if (reveals.size() < MAX_REVEALS) {
                    reveals.push_back({{"actor", actor}, {"cards", cards}});
                } else {
                    // Further shows are dropped, but the walk goes on because later actions may
                    // still fit.
                    truncated = true;
                }
            }
        }
        if (!is_action(kind) || !actor.is_string() || !names.count(actor.get<std::string>())) continue;
        const bool draw = kind == "draw";
        // Hybrid hands number betting and draws with separate counters, while the others use phase
        // for both.
        const json index = hybrid ? event.value(draw ? "draw_round" : "betting_round", json()) : event.value("phase", json());
        // Draw indexes run from 1 to 3 and betting indexes from 0 to 3. A bad index refuses the
        // whole hand, since its action could not be placed in a stage.
        if (!integer_in(index, draw ? 1 : 0, 3)) return unavailable();
        const std::string clock = draw ? "draw" : "betting";
        // Only the last stage is compared. A bet and call in phase 0, a draw in phase 1 and a
        // check in phase 1 give three stages: betting 0, draw 1 and betting 1.
        const bool opens = stages.empty() || stages.back()["clock"] != clock || stages.back()["index"] != index;
        // At the stage cap, actions that belong to the open stage are still taken. The break ends
        // the whole walk, so shows after this point are missing as well, which truncated tells the
        // reader.
        if (actions >= MAX_ACTIONS || (opens && stages.size() >= MAX_STAGES)) {
            truncated = true;
            break;
        }
        if (opens) stages.push_back({{"clock", clock}, {"index", index}, {"actions", json::array()}});
        json action{{"actor", actor}, {"kind", kind}};
        if (draw) {
            const json count = event.value("draw_count", json());
            // A count outside 0 to card_count is kept as null, so the member is present and the
            // action itself is not lost.
            action["count"] = integer_in(count, 0, card_count) ? count : json();
        } else if (kind == "call" || kind == "bet" || kind == "raise") {
            const json amount = event.value("amount", json());
            action["amount"] = integer_in(amount, 0, MAX_SAFE) ? amount : json();
        }
        stages.back()["actions"].push_back(std::move(action));
        ++actions;
    }
    return json{{"schema_version", 1},
                {"available", true},
                {"subject", subject},
                {"initial", initial},
                {"stages", stages},
                {"reveals", reveals},
                {"family", hybrid ? "draw_community" : "draw"},
                {"card_count", card_count},
                {"truncated", truncated}};
}

json& enrich_page(core::Connection& db, json& rows, const std::string& player, const Check& check) {
    run(check);
    if (!rows.is_array() || rows.size() > MAX_PAGE)
        throw core::ValueError("Hand review previews require a page of at most 500 hands");
    // This runs before any row is changed, so a page with bad ids is left as it came. It also
    // proves that each row is an object, which the member assignment below relies on.
    const auto ids = page_ids(rows, "Hand review page identities could not be verified");
    for (auto& row : rows) row["review_summary"] = unavailable();
    if (ids.empty()) return rows;
    // The statement sets no row order and returns nothing for ids without a stored hand, so
    // results are placed by id and not by sequence.
    std::map<int64_t, std::size_t> position;
    for (std::size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
    auto statement = db.prepare(
        "SELECT h.id, h.canonical, h.status FROM json_each(?) j JOIN hands h ON h.id=j.value");
    statement.bind(1, id_list(ids));
    while (statement.step()) {
        run(check);
        const int64_t id = statement.column_int64(0);
        const auto canonical = statement.column_optional_text(1);
        // The length is tested before parsing, so an oversized text is never decoded.
        if (!canonical || characters(*canonical) > MAX_CANONICAL_CHARS) continue;
        json hand;
        // Only the parse is guarded. An exception from check or summarize leaves this function, so
        // a callback can still stop the page.
        try {
            hand = core::parse_strict_json(*canonical);
        } catch (const std::exception&) {
            continue;
        }
        rows[position[id]]["review_summary"] =
            summarize(hand, player, statement.column_optional_text(2).value_or(""), check);
    }
    run(check);
    return rows;
}

json& enrich_initial_page(core::Connection& db, json& rows, const Check& check, const json& subjects) {
    run(check);
    if (!rows.is_array() || rows.size() > MAX_PAGE)
        throw core::ValueError("Initial card previews require at most 500 source hands");
    const auto ids = page_ids(rows, "Initial card source identities could not be verified");
    std::set<int64_t> returned(ids.begin(), ids.end());
    // Stays an empty object when no subjects are given; the JSON lookup in the statement then
    // finds nothing and COALESCE falls back to the stored hero.
    json explicit_subjects = json::object();
    if (!subjects.is_null()) {
        bool valid = subjects.is_object();
        if (valid) {
            for (const auto& [key, value] : subjects.items()) {
                int64_t id = 0;
                try {
                    std::size_t used = 0;
                    id = std::stoll(key, &used);
                    // Converting back to text refuses other spellings that stoll accepts: "007"
                    // parses as 7, but "7" differs from "007". Text that is no number or overflows
                    // throws and is caught below.
                    valid = valid && used == key.size() && std::to_string(id) == key;
                } catch (const std::exception&) {
                    valid = false;
                }
                valid = valid && returned.count(id) && value.is_string() && !value.get_ref<const std::string&>().empty() &&
                        characters(value.get<std::string>()) <= NAME_LIMIT;
            }
        }
        if (!valid) throw core::ValueError("Initial card subjects require exact returned source identities");
        explicit_subjects = subjects;
    }
    for (auto& row : rows) row["review_summary"] = unavailable();
    if (ids.empty()) return rows;
    std::map<int64_t, std::size_t> position;
    for (std::size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
    // One statement: the stored head of each hand and, from its canonical
    // text only when it is bounded valid JSON, the few values the preview
    // needs. The deal and first action are found by json_each over events.
    auto statement = db.prepare(
        "WITH page AS MATERIALIZED (SELECT h.id, h.digest, h.hero, h.family, h.variant, h.status, "
        "COALESCE(json_extract(?2, '$.\"' || h.id || '\"'), h.hero) AS subject, "
        "CASE WHEN typeof(h.canonical)='text' AND length(h.canonical)<=2097152 AND json_valid(h.canonical) AND "
        "json_type(h.canonical,'$.schema_version')='integer' AND json_type(h.canonical,'$.events')='array' AND "
        "json_array_length(h.canonical,'$.events')<=4096 AND json_type(h.canonical,'$.players')='array' AND "
        "json_array_length(h.canonical,'$.players') BETWEEN 1 AND 64 THEN h.canonical END AS doc "
        "FROM json_each(?1) j JOIN hands h ON h.id=j.value), "
        "facts AS MATERIALIZED (SELECT p.*, json_extract(p.doc,'$.hero') AS recorded_hero, "
        "json_extract(p.doc,'$.schema_version') AS schema_version, "
        "(SELECT COUNT(*) FROM json_each(p.doc,'$.players') pl WHERE json_extract(pl.value,'$.name')=p.subject) "
        "AS named, "
        "(SELECT MIN(e.key) FROM json_each(p.doc,'$.events') e WHERE json_extract(e.value,'$.actor')=p.subject AND "
        "json_extract(e.value,'$.kind') IN ('fold','check','call','bet','raise','draw')) AS first_action, "
        "(SELECT e.key FROM json_each(p.doc,'$.events') e WHERE json_extract(e.value,'$.kind')='deal' AND "
        "json_extract(e.value,'$.actor')=p.subject AND CASE WHEN p.family='draw' AND "
        "json_extract(p.doc,'$.schema_version')=1 THEN json_type(e.value,'$.phase')='integer' AND "
        "json_extract(e.value,'$.phase')=0 WHEN p.family='draw_community' AND "
        "json_extract(p.doc,'$.schema_version')=2 THEN json_extract(e.value,'$.reason')='initial' ELSE 0 END "
        "ORDER BY e.key LIMIT 1) AS deal_index FROM page p WHERE p.doc IS NOT NULL) "
        "SELECT p.id, p.digest, p.hero, p.family, p.variant, p.status, p.subject, f.recorded_hero, f.schema_version, "
        "f.named, f.first_action, f.deal_index, CASE WHEN f.deal_index IS NOT NULL AND "
        "json_type(f.doc,'$.events[' || f.deal_index || '].cards')='array' AND "
        "json_array_length(f.doc,'$.events[' || f.deal_index || '].cards')<=5 THEN "
        "json_extract(f.doc,'$.events[' || f.deal_index || '].cards') END AS cards "
        "FROM page p LEFT JOIN facts f ON f.id=p.id");
    // Parameter 1 feeds the page part and parameter 2 maps ids to subjects. A hand whose canonical
    // text fails the tests has a null doc and no row in facts; the LEFT JOIN still returns it,
    // with the columns taken from facts null.
    statement.bind(1, id_list(ids));
    statement.bind(2, explicit_subjects.dump());
    while (statement.step()) {
        run(check);
        const int64_t id = statement.column_int64(0);
        const json& row = rows[position[id]];
        const auto digest = statement.column_optional_text(1);
        const auto hero = statement.column_optional_text(2);
        const auto family = statement.column_optional_text(3).value_or("");
        const auto subject = statement.column_optional_text(6);
        // Only complete hands qualify here, whereas summarize also accepts pending ones.
        if (statement.column_optional_text(5).value_or("") != "complete" || !subject || subject->empty()) continue;
        // The page row must agree with the stored digest and hero, otherwise the preview could
        // describe a different state of the hand than the row does. SQL NULL is compared as JSON
        // null, which a missing member also gives.
        if (row.value("digest", json()) != (digest ? json(*digest) : json()) ||
            row.value("hero", json()) != (hero ? json(*hero) : json()))
            continue;
        if (statement.column_type(8) == core::ColumnType::Null) continue;  // canonical text not usable
        const bool given = explicit_subjects.contains(std::to_string(id));
        const auto recorded_hero = statement.column_optional_text(7);
        // Without an explicit subject the stored hero column was used, so the hero inside the
        // canonical text has to match it.
        if (!given && recorded_hero != hero) continue;
        // The subject must name exactly one seat; zero or several matches leave the row
        // unavailable.
        if (statement.column_int64(9) != 1) continue;
        const int64_t schema = statement.column_int64(8);
        // Stays 0 for any other pairing of schema and family, which the test below then refuses.
        int card_count = 0;
        if (schema == 2 && family == "draw_community") {
            card_count = 5;
        } else if (schema == 1 && family == "draw") {
            card_count = variant_cards(statement.column_optional_text(4).value_or(""));
        }
        if (card_count != 4 && card_count != 5) continue;
        json initial = initial_default(card_count);
        if (statement.column_type(11) != core::ColumnType::Null) {
            const int64_t deal = statement.column_int64(11);
            // Both columns are event positions. A deal at 2 with the first action at 5 counts as
            // initial, a deal at 7 does not, and a subject who never acted has no limit.
            const bool before = statement.column_type(10) == core::ColumnType::Null || deal < statement.column_int64(10);
            const auto cards_text = statement.column_optional_text(12);
            if (before && cards_text) {
                // SQLite returns an extracted array as JSON text, so it is parsed again here. The
                // statement yields only the first matching deal, so if its cards are invalid no
                // later one is tried, unlike in summarize.
                const json cards = json::parse(*cards_text);
                if (valid_cards(cards, card_count))
                    initial = {{"cards", cards},
                               {"unknown_count", card_count - static_cast<int>(cards.size())},
                               {"recorded", true}};
            }
        }
        // Stages and reveals were not read, so they are empty and truncated is always true, which
        // keeps the empty lists from passing as a full record.
        rows[position[id]]["review_summary"] = {{"schema_version", 1},   {"available", true},
                                                {"subject", *subject},   {"initial", initial},
                                                {"stages", json::array()}, {"reveals", json::array()},
                                                {"family", family},      {"card_count", card_count},
                                                {"truncated", true}};
    }
    run(check);
    return rows;
}

}  // namespace qm::hand_review
