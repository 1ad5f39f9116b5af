#pragma once
// What the line details and line responses share: their closed request
// around a captured version-2 question, the second pass of that question's
// report (same snapshot, its page selector and member sink) that observes
// the captured line's members, the membership check against the captured
// source commitment, and the parent record both results carry.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/lines/line_commitments.hpp"
#include "quill_mark/lines/line_tendencies.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::captured_lines {

using json = nlohmann::json;

// The texts that name one kind of captured-line request in its refusals.
struct RequestTexts {
    const char* record;            // record label of the whole request
    const char* schema;            // unsupported schema_version
    const char* pins;              // question without captured source and summary
    const char* expected;          // name of the earlier answer's hash member
    const char* expected_invalid;  // that hash not null or 64 hex
    const char* hands_expected;    // hands route without that hash
    const char* report_selection;  // a selection on the report route
    const char* page;              // the hands selection's page labels: page + " page limit", page + " offset"
    void (*selection)(const json&);  // the hands selection's member set and own members
};

// The six members, the question, line id, captured commitment and earlier
// hash, a null selection on the report route and on the hands route a
// selection that passes `texts.selection`, then limit 1 to 25 and offset 0
// to 100000000; the question's filter map.
json request(const json& body, bool hands, const RequestTexts& texts);

// One member of the captured line as the parent pass saw it.
using Sink = std::function<void(const line_tendencies::CandidateRow& row, line_tendencies::TypedSourceBag& bag,
                                const json& key, const std::string& classification, const json& full_prefix,
                                const json& holding)>;

struct Parent {
    json report;  // the version-2 report of the question's own page
    json line;    // the captured line's row, null when the report lacks it
};
// Runs the question's version-2 report calling `sink` for every member of
// `line_id`. AnalyticsError "Choose a line meeting the captured minimum
// sample" when the line is absent or below the question's floor.
Parent run_parent(const report_service::ReportService& service, const json& question, const std::string& line_id,
                  const Sink& sink);

// AliasScopeConflict `message` unless the captured line exists, carries
// `commitment` and has `members` opportunities.
void require_membership(const json& line, const json& commitment, int64_t members, const char* message);

// {definition, request_hash, summary_hash, line} of the parent report, and
// the hashed projection of it (the line reduced to its id and commitment).
json parent_record(const Parent& parent);
json parent_payload(const json& parent);

// {hand_id, source_digest, actor, event_index, source_order, round}.
json witness_source(const line_tendencies::CandidateRow& row);
line_commitments::Identity identity(const line_tendencies::CandidateRow& row);

// One member: its source leaf and its leaf in the report's own tree.
struct Member {
    line_commitments::Identity identity;
    json source_leaf;
    json leaf;
};
struct Trees {
    line_commitments::Tree source;
    line_commitments::Tree own;
};
// The source tree over the members, which must equal `captured` (else
// AnalyticsError `differ`), and `build` over the members' own leaves in the
// source tree's order.
Trees trees(const std::vector<Member>& members, const json& captured, const char* differ,
            line_commitments::Tree (*build)(const std::vector<json>&));

// A sampled member with its witness.
struct Selected {
    line_tendencies::detail::Sample sample;
    json witness;
};

// What the member sink collects: every member with its leaves, and on the
// hands route the matches of the selection and the samples of its page.
class Members {
public:
    // `leaf_hash` validates a member's own leaf; `twice` refuses a second
    // member of one (hand, actor, event index).
    Members(const report_service::ReportService& service, const json& selection, const std::string& line_id,
            std::string (*leaf_hash)(const json&), const char* twice);

    // Adds one member: its source leaf, and `leaf` bound to it through
    // `parent_leaf_hash`.
    void add(const line_tendencies::CandidateRow& row, const std::string& classification, const json& full_prefix,
             json leaf);
    // Numbers one member the hands selection matched and keeps it, with
    // `witness`, when its number falls within [offset, offset + limit).
    void matched(const line_tendencies::CandidateRow& row, line_tendencies::TypedSourceBag& bag, const json& key,
                 const std::string& classification, const json& full_prefix, const json& holding, json witness);

    const json& selection() const { return selection_; }
    int64_t count() const { return static_cast<int64_t>(members_.size()); }
    const std::vector<Member>& members() const { return members_; }
    int64_t matches() const { return matches_; }
    std::vector<Selected>& selected() { return selected_; }

private:
    const report_service::ReportService& service_;
    json selection_;
    std::string line_id_;
    std::string (*leaf_hash_)(const json&);
    const char* twice_;
    std::vector<Member> members_;
    std::set<line_commitments::Identity> seen_;
    std::vector<Selected> selected_;
    int64_t matches_ = 0;
    line_tendencies::Participants participants_;
};
// The hands page of the samples, each source decision carrying its prefix
// proof, its witness and its proof in the own tree, all at one leaf index.
line_tendencies::detail::HandsPage page(const report_service::ReportService& service, std::vector<Selected>& selected,
                                        const Trees& trees, const char* witness_name, const char* proof_name);

// {schema_version 1, kind, dataset, database_epoch, source_revision,
// question, line_id, parent} of a captured line's result.
json result_head(std::string_view kind, const Parent& parent, const json& question, const std::string& line_id);

// Sets result[`name`] to the canonical hash of `payload`;
// AliasScopeConflict `changed` when `expected` is another hash.
void seal(json& result, const char* name, const json& payload, const json& expected, const char* changed);

// What the hands route pages.
struct Page {
    Members& members;  // its selection is null on the report route
    const Trees& trees;
    const char* witness_name;
    const char* proof_name;
};
// The closing steps, inside the snapshot: the page members (null and
// empty on the report route), the parent's alias guard, the version-2
// publication check of the parent and `own` on the result, the service
// check; the result with its members in `order`.
nlohmann::ordered_json finish(const report_service::ReportService& service, const Parent& parent, json& result,
                              const Page& page, void (*own)(core::Connection&, const json&),
                              std::initializer_list<const char*> order);

// "fold", "call", "raise" in fold mode; the line's anchor kind in bluff mode.
std::vector<std::string> allowed_actions(bool bluffs, const json& line);

// 100 * part / whole rounded to 6 places from the exact double; null for 0.
json percent(int64_t part, int64_t whole);

}  // namespace qm::captured_lines
