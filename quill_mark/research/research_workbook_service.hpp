#pragma once
// The Saved Research service over one connection: the library page, one
// workbook with its pin states, the appended revisions (save, archive or
// restore, adoption after a database restore), the pin check before a run
// and the run of one ordinary card. It owns no lock or thread: reads and
// runs get a report snapshot, writes the store's short write transaction.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::research_workbook_service {

using json = nlohmann::json;

// One new revision worked out in full, not yet appended. It can be worked
// out on a read snapshot and written later on the write connection, once
// `still_current` there shows that nothing it read has moved.
struct PreparedWrite {
    json record;  // with its `record_hash`
    std::string body;  // the record's row text
    json pins;  // the answer's card pins
    // Creating or restoring: the active budget is checked again on writing.
    bool counts_active = false;
    // The database context the request was checked against.
    json context;
    // The workbook's latest stored version when it was read; null for none.
    json latest;
    research_workbooks::ReadPins reads;
};

class ResearchWorkbooks {
public:
    ResearchWorkbooks(core::Connection& db, analytics::Analytics& analytics, std::function<void()> check = {});

    // The library page, or with `detail` one revision's envelope.
    json read(const json& params, const std::string& dataset, bool detail = false);
    // Each appends one revision and answers its envelope; only inside the
    // store's write transaction.
    json save(const json& body, const std::string& dataset);
    json state(const json& body, const std::string& dataset);
    json adopt(const json& body, const std::string& dataset);
    // The revision "save", "state" or "adopt" would append, refused as they
    // refuse it; needs no transaction.
    PreparedWrite prepare(const std::string& action, const json& body, const std::string& dataset);
    // Whether the workbook's latest version and everything else the
    // preparation read are still the same on this connection.
    bool still_current(const PreparedWrite& prepared, const json& body, const std::string& dataset);
    // Appends a prepared revision and answers its envelope; only inside the
    // store's write transaction.
    json write(PreparedWrite prepared, const std::string& dataset);
    json preflight(const json& body, const std::string& dataset, const json& source_revision);
    // The report or sample page of one ordinary card, with its
    // `workbook_context`.
    nlohmann::ordered_json research(const json& body, const std::string& dataset, const json& source_revision,
                                    bool hands = false);
    // The study report or sample page of one exact-study card on the
    // facade's snapshot, with its `workbook_context` and the execution
    // proof the service layer checks and removes before publication.
    nlohmann::ordered_json study_research(const json& body, const report_service::ReportService& service,
                                          const std::string& dataset, const json& source_revision, bool hands = false);

private:
    struct Pinned {
        json record;
        json context;
        int64_t transport = 0;
    };
    json context(const json& body, const std::string& dataset);
    Pinned pinned(const json& body, const std::string& dataset, bool allow_archived, bool allow_old_epoch,
                  research_workbooks::Cards& cards, const json* transport_override = nullptr,
                  json* already_read = nullptr);
    json pins(const json& record, bool opponent_current, const json& only, research_workbooks::Cards& cards);
    json envelope(json record, const std::string& dataset, json card_pins);
    PreparedWrite prepare_save(const json& body, const std::string& dataset);
    PreparedWrite prepare_state(const json& body, const std::string& dataset);
    PreparedWrite prepare_adopt(const json& body, const std::string& dataset);
    // Seals the record and keeps what `cards` read.
    static PreparedWrite sealed(PreparedWrite prepared, const research_workbooks::Cards& cards);
    void append(const json& record, const std::string& body);
    void active_budget();
    void check();

    core::Connection& db_;
    analytics::Analytics& analytics_;
    std::function<void()> check_;
};

// One snapshot read of the report facade by its action: "list", "detail",
// "preflight", "research", "hands", "study-research", "study-hands".
nlohmann::ordered_json read_action(report_service::ReportService& reports, const json& params,
                                   const std::string& action);

}  // namespace qm::research_workbook_service
