/*
 * Rebuilds the evidence behind one selected witness and reports which causal wager generations an
 * answer names. detail validates the selection and pins, confirms that the line still has the
 * selected hash, re-runs the sample for that anchor, finds the witness by its hash and re-reads
 * each referenced price proof from the ledger. One generation, read before the re-run, governs
 * both the witness check and the proof reads. Any mismatch throws, so no partial packet is
 * returned. status reports availability, and publication_generations gathers generations from
 * finished answers.
 */
#include "quill_mark/prior_lines/prior_wager_proof.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/json_walk.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_wager.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::prior_wager_proof {

using core::AnalyticsError;

namespace {

constexpr int64_t MAX_ID = 9007199254740991;
constexpr const char* QUESTION_CHANGED = "The selected prior4 question changed; refresh its exact sample";
constexpr const char* PROOF_CHANGED = "Selected retained-price proof changed; refresh its witness";

// The length limit counts code points, not bytes: 160 two-byte characters take 320 bytes and still
// pass. Empty text, invalid UTF-8, control characters and surrogates are refused.
bool account(const json& value) {
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    if (!points || points->empty() || points->size() > 160) return false;
    return std::none_of(points->begin(), points->end(), [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF);
    });
}

// A generation as publications write it: decimal digits, no leading zero,
// at most 2^53 - 1.
bool exact_generation(const std::string& text) {
    // The cap of 16 characters, together with the digit test, keeps stoll from overflowing.
    // "9007199254740992" has 16 digits and gets as far as the final comparison, which refuses it;
    // "0" already fails here as a leading zero.
    if (text.empty() || text.size() > 16 || text[0] == '0') return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoll(text) <= MAX_ID;
}

// The outer line's schema when it is one this build cannot run as a
// retained-price line at all (captured groups and composed lines).
bool later_schema(const json& params) {
    const auto found = params.find("prior_line");
    if (found == params.end()) return false;
    json line = *found;
    // The line may arrive as JSON text. Text that does not parse yields false, which leaves the
    // refusal to the request_line call in detail.
    if (line.is_string()) {
        try {
            line = core::parse_strict_json(line.get_ref<const std::string&>());
        } catch (const std::exception&) {
            return false;
        }
    }
    if (!line.is_object() || !line.contains("schema_version")) return false;
    const json& schema = line["schema_version"];
    return schema.is_number_integer() && schema.get<int64_t>() >= 5 && schema.get<int64_t>() <= 7;
}

}  // namespace

bool whole_in(const json& value, int64_t low, int64_t high) {
    // A stored unsigned value can exceed the signed range, so it is compared with high before the
    // cast: 9223372036854775808 would turn negative if cast first. This expects a high that is not
    // negative.
    if (value.is_number_unsigned()) {
        const uint64_t read = value.get<uint64_t>();
        return read <= static_cast<uint64_t>(high) && static_cast<int64_t>(read) >= low;
    }
    return value.is_number_integer() && value.get<int64_t>() >= low && value.get<int64_t>() <= high;
}

bool hex64(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void require_pins(const json& question, bool money, const char* refused) {
    for (std::string_view pin : PIN_FIELDS) {
        if (pin == "expected_causal_wager_generation" && !money) continue;
        // A question that is not an object is refused here as well, since find returns end for it.
        const auto found = question.find(pin);
        if (found == question.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
            throw AnalyticsError(refused);
        }
    }
}

// The caller's paging is dropped because the selected anchor, not an offset, decides which row is
// wanted. A selected_anchor inside the question stays in the copy, whereas detail removes it from
// its own.
json sample_rerun(const json& question) {
    json rerun = question;
    rerun.erase("include_review");
    rerun["limit"] = 1;
    rerun["offset"] = 0;
    return rerun;
}

// The page must be an object, because value throws on other types. An authority member the page
// lacks becomes null, so the packet has the same keys in either case.
json packet_head(const char* kind, const std::string& dataset, const json& page, const json& selected) {
    return {{"schema_version", 1},
            {"kind", kind},
            {"dataset", dataset},
            {"database_epoch", page.value("database_epoch", json())},
            {"source_revision", page.value("source_revision", json())},
            {"definition_hash", page.value("definition_hash", json())},
            {"generation", page.value("generation", json())},
            {"selected_anchor", selected}};
}

void add_hud_publication(json& packet, const json& page, const json& rerun) {
    if (!page.contains("hud_manifest")) return;
    packet["_hud_publication_params"] = rerun;
    packet["_hud_publication_context_revision"] = page.value("hud_context_revision", json());
}

std::vector<json> candidates(const json& page, const json& selected, int schema) {
    std::vector<json> out;
    // Both row sources go through this one filter: the anchor is compared first, then the witness
    // schema, and the hash is computed last, only for rows that passed. It is recomputed from the
    // witness content, so a changed witness no longer matches.
    const auto take = [&](const json& row) {
        if (!row.is_object() || row.value("player", json()) != selected["player"] ||
            row.value("event_index", json()) != selected["event_index"]) {
            return;
        }
        const json witness = row.value("prior_line_witness", json());
        if (!witness.is_object() || witness.value("schema_version", json()) != schema) return;
        if (hud_manifest::canonical_hash(witness) == selected["witness_hash"]) out.push_back(witness);
    };
    const json hands = page.is_object() ? page.value("hands", json::array()) : json::array();
    for (const json& hand : hands) {
        if (!hand.is_object() || hand.value("id", json()) != selected["hand_row_id"] ||
            hand.value("digest", json()) != selected["source_digest"]) {
            continue;
        }
        // The same witness may appear both as a decision and as a navigation root. It is then
        // returned twice, as nothing here removes duplicates.
        for (const json& row : hand.value("research_decisions", json::array())) take(row);
        for (const json& root : hand.value("navigation_roots", json::array())) {
            if (root.is_object() && root.contains("root")) take(root["root"]);
        }
    }
    return out;
}

json price_proofs(ProofService& service, const json& selected, const json& witness, const std::string& generation,
                  const char* changed) {
    json proofs = json::array();
    for (const json& reference : witness.value("wager_proof_refs", json::array())) {
        service.check();
        if (!reference.is_object()) throw AnalyticsError(changed);
        causal_wager_projection::Proof read;
        try {
            read = causal_wager_projection::read_proof(
                service.db(), selected["hand_row_id"], reference.value("player", json()),
                reference.value("event_index", json()), selected["source_digest"], generation, true);
        } catch (const AnalyticsError&) {
            throw;
        } catch (const core::ValueError& error) {
            throw AnalyticsError(error.what());
        }
        // The ledger must still know the decision and give the hash the witness recorded. A
        // readable proof with another hash is refused, because the witness was built on different
        // evidence.
        if (read.state != "known" || !read.proof ||
            (*read.proof)["decision"].value("proof_sha256", json()) != reference.value("proof_sha256", json())) {
            throw AnalyticsError(changed);
        }
        json proof = std::move(*read.proof);
        const json& transitions = proof["transitions"];
        // The prefix hash is that of the last transition, so with three transitions it comes from
        // the third. With none, it is computed from the source digest, fact binding and roster, so
        // a decision without earlier transitions has one too.
        proof["prefix_sha256"] =
            transitions.empty()
                ? json(hud_manifest::canonical_hash({{"format_version", 1},
                                                     {"source_digest", proof["source_digest"]},
                                                     {"fact_binding_sha256", proof["fact_binding_sha256"]},
                                                     {"roster_sha256", proof["roster_sha256"]}}))
                : transitions.back()["transition_sha256"];
        proofs.push_back(
            {{"player", reference["player"]}, {"event_index", reference["event_index"]}, {"proof", std::move(proof)}});
    }
    return proofs;
}

namespace {

template <typename Json>
std::set<std::string> collect(const Json& value) {
    std::set<std::string> out;
    core::walk_json(value, [&](const Json& node, std::size_t, const std::string*) {
        // Returning true lets the walk go deeper, so objects without the member, arrays and plain
        // values do not end the search.
        if (!node.is_object()) return true;
        const auto found = node.find("causal_wager_generation");
        if (found == node.end()) return true;
        if (found->is_null()) {
            const auto kind = node.find("kind");
            const auto available = node.find("available");
            // An unavailable status names no generation, nor does anything
            // inside it.
            if (kind != node.end() && *kind == "prior_wager_status" && available != node.end() && *available == false) {
                return false;
            }
        }
        // A null not excused above also lands here and is refused, as are a number and text such
        // as "007". Repeated generations collapse in the set: "7" found twice gives one entry.
        if (!found->is_string() || !exact_generation(found->template get<std::string>())) {
            throw AnalyticsError(EXACT_GENERATION);
        }
        out.insert(found->template get<std::string>());
        return true;
    });
    return out;
}

}  // namespace

json normalize_selected(const json& value) {
    // Equal size plus the presence of each listed name means there are no extra members. It also
    // makes the keyed reads below valid on a const value.
    if (!value.is_object() || value.size() != SELECTED_FIELDS.size() ||
        !std::all_of(SELECTED_FIELDS.begin(), SELECTED_FIELDS.end(),
                     [&](std::string_view name) { return value.contains(name); })) {
        throw AnalyticsError(SELECT_WITNESS);
    }
    if (!whole_in(value["hand_row_id"], 1, MAX_ID) || !whole_in(value["event_index"], 0, 4095) ||
        !account(value["player"])) {
        throw AnalyticsError("Selected prior4 account/event is malformed");
    }
    if (!hex64(value["source_digest"]) || !hex64(value["line_hash"]) || !hex64(value["witness_hash"])) {
        throw AnalyticsError("Selected prior4 witness requires exact source, line and witness hashes");
    }
    return value;
}

json detail(ProofService& service, const json& params) {
    if (!params.is_object()) throw AnalyticsError("Select one closed prior4 witness request");
    const json selected = normalize_selected(params.value("selected_anchor", json()));
    // This proves only that the pins are present, which the keyed read of the causal generation
    // below depends on. That pin is compared in this function; the others travel on in the re-run
    // request.
    for (std::string_view pin : PIN_FIELDS) {
        const auto found = params.find(pin);
        if (found == params.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
            throw AnalyticsError("Selected prior4 evidence requires all current source and generation pins");
        }
    }
    // Must run before request_line, so that lines of schema 5 to 7 get the changed-question
    // refusal whatever request_line would make of them.
    if (later_schema(params)) throw AnalyticsError(QUESTION_CHANGED);
    const json line = prior_lines::request_line(service.analytics(), params);
    // The hash ties the selection to this question: a witness chosen under another line is refused
    // before any sample is run.
    if (!line.is_object() || line["schema_version"] != 4 ||
        hud_manifest::canonical_hash(line) != selected["line_hash"]) {
        throw AnalyticsError(QUESTION_CHANGED);
    }
    const std::string generation =
        prior_wager::request_generation(service.db(), params["expected_causal_wager_generation"], true);

    json rerun = params;
    rerun.erase("selected_anchor");
    rerun.erase("include_review");
    rerun["limit"] = 1;
    rerun["offset"] = 0;
    const json page = service.stat_research(rerun, selected);
    const std::vector<json> found = candidates(page, selected, 4);
    if (found.empty()) throw AnalyticsError("Selected prior4 witness is no longer in this exact sample");
    // Each match has the selected witness hash, so the first one serves as well as any other.
    const json& witness = found.front();
    // candidates compared the digest of the hand, not the one inside the witness, and did not look
    // at the generation, so the witness's own claims are checked here.
    if (witness.value("line_hash", json()) != selected["line_hash"] ||
        witness.value("source_digest", json()) != selected["source_digest"] ||
        witness.value("causal_wager_generation", json()) != generation) {
        throw AnalyticsError("Selected prior4 authority changed; refresh its sample");
    }

    json proofs = price_proofs(service, selected, witness, generation, PROOF_CHANGED);

    json packet = packet_head("prior_wager_proof", service.dataset(), page, selected);
    packet["causal_wager_generation"] = generation;
    packet["witness"] = witness;
    packet["proofs"] = std::move(proofs);
    add_hud_publication(packet, page, rerun);
    core::JsonTextOptions spaced;
    spaced.spaced = true;
    // The size is taken from the spaced text of the finished packet, HUD members included; a
    // member added after this point would escape the limit of 8388608 bytes.
    if (core::json_text(packet, spaced).size() > MAX_RESPONSE_BYTES) {
        throw AnalyticsError("Selected causal wager evidence exceeds 8 MiB; no partial proof was published");
    }
    return packet;
}

json status(core::Connection& db, const std::string& dataset, const std::optional<std::string>& source_revision,
            const json& params) {
    if (!params.is_object() || params.size() != 2 || !params.contains("expected_dataset") ||
        !params.contains("expected_database_epoch")) {
        throw AnalyticsError("Prior4 capability requires the selected database and epoch");
    }
    const auto epoch = migrations::meta_value(db, "database_epoch");
    // A database without a stored epoch is refused like a changed one, which also makes the later
    // reads of *epoch valid.
    if (params["expected_dataset"] != dataset || !epoch || params["expected_database_epoch"] != *epoch) {
        throw AnalyticsError("The prior4 database changed; refresh its capability");
    }
    const bool available = prior_wager::capability(db);
    return {{"schema_version", 1},
            {"kind", "prior_wager_status"},
            {"dataset", dataset},
            {"database_epoch", *epoch},
            {"source_revision", source_revision ? json(*source_revision) : json()},
            {"basis", prior_wager::BASIS},
            {"available", available},
            {"causal_wager_generation", available ? json(prior_wager::generation(db)) : json()}};
}

std::set<std::string> publication_generations(const json& value) { return collect(value); }
std::set<std::string> publication_generations(const nlohmann::ordered_json& value) { return collect(value); }

}  // namespace qm::prior_wager_proof
