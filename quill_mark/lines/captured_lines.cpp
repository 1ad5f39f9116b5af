/*
 * Answers a request about one captured line by running its parent report again and tying each
 * member of the line to hash trees. run_parent hands the line's rows to a sink, and Members
 * gathers from such rows the leaves and the sampled page. trees() needs the complete set of
 * members, because it rebuilds the captured source commitment and puts the report's own leaves in
 * the same order. finish() then attaches proofs, runs the closing checks and moves the members out
 * of the result, so seal() has to come before it.
 */
#include "quill_mark/lines/captured_lines.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::captured_lines {

using core::AnalyticsError;
namespace lt = line_tendencies;
using response_episodes::value_json;

json request(const json& body, bool hands, const RequestTexts& texts) {
    // 1
    lt::complete(body, {"schema_version", "question", "line_id", "source_commitment", texts.expected, "selection"},
                 texts.record);
    // The type test is needed as well, since json compares 1.0 equal to 1.
    if (!body["schema_version"].is_number_integer() || body["schema_version"] != 1) throw AnalyticsError(texts.schema);
    // 2
    const json& question = body["question"];
    json filters = line_tendencies_v2::request(question, false);
    if (question["expected_source_revision"].is_null() || question["expected_summary_hash"].is_null()) {
        throw AnalyticsError(texts.pins);
    }
    // 3
    if (!lt::hex64(body["line_id"])) throw AnalyticsError("Choose one captured line");
    // 4
    const json& commitment = body["source_commitment"];
    lt::complete(commitment, {"root", "leaf_count"}, "captured original line commitment");
    if (!lt::hex64(commitment["root"])) throw AnalyticsError("Invalid captured line source root");
    // At least one leaf is required, in line with trees(), which refuses an empty member list.
    lt::whole(commitment["leaf_count"], 1, lt::MAX_SAFE, "captured line source count");
    // 5
    const json& expected = body[texts.expected];
    if (!expected.is_null() && !lt::hex64(expected)) throw AnalyticsError(texts.expected_invalid);
    // 6
    if (hands && expected.is_null()) throw AnalyticsError(texts.hands_expected);
    const json& selection = body["selection"];
    if (!hands && !selection.is_null()) throw AnalyticsError(texts.report_selection);
    if (hands) {
        // Has to run before the two reads below, as it checks that the selection has its members.
        texts.selection(selection);
        lt::whole(selection["limit"], 1, 25, std::string(texts.page) + " page limit");
        // With both limits at their highest, offset + limit is 100000025, so the sum in
        // Members::matched cannot overflow.
        lt::whole(selection["offset"], 0, 100000000, std::string(texts.page) + " offset");
    }
    return filters;
}

Parent run_parent(const report_service::ReportService& service, const json& question, const std::string& line_id,
                  const Sink& sink) {
    // The line stays null unless the page selector runs and accepts it; require_membership refuses
    // a null line.
    Parent parent;
    const int64_t floor = question["min_samples"].get<int64_t>();
    lt::Hooks hooks;
    // The hooks refer to locals and parameters of this function, so they must not outlive the
    // report call below.
    hooks.page_selector = [&](const json& by_id, const json&) -> json {
        const auto found = by_id.find(line_id);
        // The line must be found before its count is read. With a floor of 30, a line with 29
        // samples is refused and one with 30 passes.
        if (found == by_id.end() || (*found)["sample_count"].get<int64_t>() < floor) {
            throw AnalyticsError("Choose a line meeting the captured minimum sample");
        }
        parent.line = *found;
        // The parent is exactly the question's own page.
        return question["offset"];
    };
    hooks.member_sink = [&](const lt::CandidateRow& row, lt::TypedSourceBag& bag, const json& key,
                            const std::string& member_line, const std::string& classification,
                            const json& full_prefix, const json& holding) {
        // The report may offer members of other lines too; only those of the requested line go on
        // to the sink.
        if (member_line == line_id) sink(row, bag, key, classification, full_prefix, holding);
    };
    // The round trip through text gives a plain json, with object keys sorted, whatever json type
    // the report uses.
    parent.report = json::parse(line_tendencies_v2::report(service, question, false, hooks).dump());
    return parent;
}

void require_membership(const json& line, const json& commitment, int64_t members, const char* message) {
    // value() throws a type error on anything but an object, so the object test comes first. A
    // missing "opportunities" reads as null and never equals the count.
    if (!line.is_object() || line.value("source_commitment", json()) != commitment ||
        line.value("opportunities", json()) != members) {
        throw alias_scope::AliasScopeConflict(message);
    }
}

json parent_record(const Parent& parent) {
    return {{"definition", parent.report["definition"]},
            {"request_hash", parent.report["request_hash"]},
            {"summary_hash", parent.report["summary_hash"]},
            {"line", parent.line}};
}

// Takes the output of parent_record, not a Parent. The line's other fields are left out, so a
// change in them alone does not alter a hash of this payload.
json parent_payload(const json& parent) {
    return {{"definition", parent["definition"]},
            {"request_hash", parent["request_hash"]},
            {"summary_hash", parent["summary_hash"]},
            {"line_id", parent["line"]["line_id"]},
            {"source_commitment", parent["line"]["source_commitment"]}};
}

json witness_source(const lt::CandidateRow& row) {
    auto value = [&](const char* name) { return value_json(row[name]); };
    return {{"hand_id", value("hand_row_id")}, {"source_digest", value("digest")}, {"actor", value("player")},
            {"event_index", value("event_index")}, {"source_order", value("source_order")}, {"round", value("phase")}};
}

line_commitments::Identity identity(const lt::CandidateRow& row) {
    // std::get throws when a column holds another type, so a null in any of these three columns
    // raises an error and never yields a made-up identity.
    return {std::get<int64_t>(row["hand_row_id"]), std::get<std::string>(row["player"]),
            std::get<int64_t>(row["event_index"])};
}

Trees trees(const std::vector<Member>& members, const json& captured, const char* differ,
            line_commitments::Tree (*build)(const std::vector<json>&)) {
    if (members.empty()) throw AnalyticsError(differ);
    std::vector<json> source_leaves;
    source_leaves.reserve(members.size());
    for (const Member& member : members) source_leaves.push_back(member.source_leaf);
    Trees out;
    out.source = line_commitments::source_tree(source_leaves);
    // Compared before the own tree is built, so no proofs can be made over members that differ
    // from the captured ones.
    if (out.source.commitment != captured) throw AnalyticsError(differ);
    std::vector<json> leaves(members.size());
    // Members arrive in the order of the pass, but the source tree has its own. If the first
    // member has source index 2, its own leaf goes to leaves[2], and a single index then serves
    // both trees. Members::add refuses repeated identities, which would otherwise compete for one
    // slot.
    for (const Member& member : members) leaves[out.source.index.at(member.identity)] = member.leaf;
    out.own = build(leaves);
    return out;
}

Members::Members(const report_service::ReportService& service, const json& selection, const std::string& line_id,
                 std::string (*leaf_hash)(const json&), const char* twice)
    : service_(service), selection_(selection), line_id_(line_id), leaf_hash_(leaf_hash), twice_(twice) {}

void Members::add(const lt::CandidateRow& row, const std::string& classification, const json& full_prefix, json leaf) {
    json source_leaf = line_tendencies_v2::source_leaf(row, line_id_, classification, full_prefix);
    // The parent hash is set before leaf_hash_ runs, so the check sees the finished leaf.
    leaf["parent_leaf_hash"] = line_commitments::source_leaf_hash(source_leaf);
    // Called for its validation only; the hash it returns is not kept.
    leaf_hash_(leaf);
    const auto member = identity(row);
    // insert() reports false in `second` when the same hand, actor and event index came before.
    if (!seen_.insert(member).second) throw AnalyticsError(twice_);
    members_.push_back({member, std::move(source_leaf), std::move(leaf)});
}

// Needs a selection object, so it is not for the report route, where the selection is null.
void Members::matched(const lt::CandidateRow& row, lt::TypedSourceBag& bag, const json& key,
                      const std::string& classification, const json& full_prefix, const json& holding, json witness) {
    const int64_t offset = selection_["offset"].get<int64_t>();
    // matches_ counts from zero: offset 25 and limit 25 keep numbers 25 to 49, the 26th to 50th
    // matches. Participants are read from the database for these rows alone.
    if (matches_ >= offset && matches_ < offset + selection_["limit"].get<int64_t>()) {
        lt::read_participants(service_.db(), std::get<int64_t>(row["hand_row_id"]), participants_);
        selected_.push_back({lt::detail::source_decision(row, bag, participants_, key, line_id_, classification,
                                                         holding, full_prefix, 2),
                             std::move(witness)});
    }
    // Counts matches outside the page too, because finish() reports this number as the total.
    ++matches_;
}

// Moves the witnesses and samples out of `selected`, so it can serve a given collection only once.
lt::detail::HandsPage page(const report_service::ReportService& service, std::vector<Selected>& selected,
                           const Trees& trees, const char* witness_name, const char* proof_name) {
    std::vector<lt::detail::Sample> samples;
    samples.reserve(selected.size());
    for (Selected& chosen : selected) {
        // at() throws for an unknown identity, so a row given to Members::matched must also have
        // gone through Members::add.
        const std::size_t index = trees.source.index.at(chosen.sample.identity);
        chosen.sample.decision["prefix_proof"] = line_commitments::proof(trees.source, index);
        chosen.sample.decision[witness_name] = std::move(chosen.witness);
        chosen.sample.decision[proof_name] = line_commitments::proof(trees.own, index);
        samples.push_back(std::move(chosen.sample));
    }
    return lt::detail::hands_page(service, samples);
}

std::vector<std::string> allowed_actions(bool bluffs, const json& line) {
    // Only bluff mode reads the line; in fold mode it may be null.
    if (bluffs) return {line["anchor_kind"].get<std::string>()};
    return {"fold", "call", "raise"};
}

json result_head(std::string_view kind, const Parent& parent, const json& question, const std::string& line_id) {
    return {{"schema_version", 1},
            {"kind", kind},
            {"dataset", parent.report["dataset"]},
            {"database_epoch", parent.report["database_epoch"]},
            {"source_revision", parent.report["source_revision"]},
            {"question", question},
            {"line_id", line_id},
            {"parent", parent_record(parent)}};
}

void seal(json& result, const char* name, const json& payload, const json& expected, const char* changed) {
    const std::string hash = hud_manifest::canonical_hash(payload);
    result[name] = hash;
    // A null `expected` means there is no earlier answer to hold to, and the new hash is simply
    // recorded.
    if (!expected.is_null() && expected != hash) throw alias_scope::AliasScopeConflict(changed);
}

nlohmann::ordered_json finish(const report_service::ReportService& service, const Parent& parent, json& result,
                              const Page& page, void (*own)(core::Connection&, const json&),
                              std::initializer_list<const char*> order) {
    // Set on both routes, so a report result carries the same paging members as a hands result,
    // only null or empty.
    result["total"] = nullptr;
    result["limit"] = nullptr;
    result["offset"] = nullptr;
    result["ids"] = json::array();
    result["hands"] = json::array();
    const json& selection = page.members.selection();
    if (selection.is_object()) {
        lt::detail::HandsPage hands = captured_lines::page(service, page.members.selected(), page.trees,
                                                           page.witness_name, page.proof_name);
        result["total"] = page.members.matches();
        result["limit"] = selection["limit"];
        result["offset"] = selection["offset"];
        result["ids"] = std::move(hands.ids);
        result["hands"] = std::move(hands.hands);
    }
    if (parent.report.contains("_alias_publication_guard")) {
        // Copied before `own` runs, so that check sees the guard as part of the result.
        result["_alias_publication_guard"] = parent.report["_alias_publication_guard"];
    }
    // These checks follow the page's database reads, so a change found here stops a result that
    // was built from those reads.
    line_tendencies_v2::assert_publication(service.db(), parent.report);
    own(service.db(), result);
    service.check();
    nlohmann::ordered_json out;
    for (const char* member : order) {
        // A member missing from `order` is dropped, and a listed one the result lacks, such as an
        // absent alias guard, is skipped.
        if (result.contains(member)) out[member] = std::move(result[member]);
    }
    return out;
}

json percent(int64_t part, int64_t whole) {
    // No cases gives null, which stays distinct from a true zero: 0 of 5 is 0, 0 of 0 is null, and
    // 1 of 3 is 33.333333.
    if (whole == 0) return nullptr;
    return queries::round_half_even(100.0 * static_cast<double>(part) / static_cast<double>(whole), 6);
}

}  // namespace qm::captured_lines
