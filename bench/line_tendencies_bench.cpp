// Line tendencies over the kept reads database (QM_BENCH_HANDS hands,
// bench/reads_database.hpp), opened read-only: Hero's Triple Draw fold
// report of the final round, first version and newer version (one report
// snapshot, windowed typed-source batches, a source tree per line). Each
// report runs inside one read transaction as a report reader's does.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/reads_database.hpp"
#include "quill_mark/lines/line_tendencies.hpp"
#include "quill_mark/lines/line_tendencies_v2.hpp"
#include "quill_mark/lines/line_tendency_details.hpp"
#include "quill_mark/lines/line_tendency_responses.hpp"
#include "quill_mark/reports/report_service.hpp"

namespace {

using nlohmann::json;

// Both report versions are asked the same question, so their times compare. The epoch is read from
// the meta table of the connection under test, which makes the expected epoch the opened file's
// own; a missing row gives an empty string.
json tendency_question(qm::core::Connection& db, int schema) {
    json body = {{"schema_version", schema},
                 {"mode", "folds"},
                 {"filters",
                  {{"family", "draw"},
                   {"variant", "deuce_triple"},
                   {"ruleset_id", "legacy.deuce_triple.v1"},
                   {"currency", "USD"},
                   {"unit_scale", 100}}},
                 {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Hero"}}},
                 {"cutoff", nullptr},
                 {"opponent_position", nullptr},
                 {"min_samples", 1},
                 {"sort", "frequency_desc"},
                 {"limit", 25},
                 {"offset", 0},
                 {"selection", nullptr},
                 {"expected_dataset", "user"},
                 {"expected_database_epoch", db.query_text("SELECT value FROM meta WHERE key='database_epoch'").value_or("")},
                 {"expected_source_revision", nullptr},
                 {"expected_summary_hash", nullptr}};
    // Schema 1 goes out without these two keys; they are the whole difference between the bodies
    // besides schema_version.
    if (schema == 2) {
        body["round"] = 3;
        body["grouping"] = "round_line";
    }
    return body;
}

// The report is const, so operator[] cannot add a missing key: the three coverage fields and
// line_count must be present and numeric.
void tendency_describe(benchmark::State& state, const nlohmann::ordered_json& report) {
    state.counters["source_hands"] = report["coverage"]["source_hands"].get<double>();
    state.counters["candidates"] = report["coverage"]["candidate_decisions"].get<double>();
    state.counters["qualified"] = report["coverage"]["qualified_decisions"].get<double>();
    state.counters["lines"] = report["line_count"].get<double>();
}

void tendency_run(benchmark::State& state, int schema) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    // Built ahead of the loop, which keeps the epoch query out of the timing.
    const json body = tendency_question(db, schema);
    nlohmann::ordered_json report;
    for (auto _ : state) {
        // BEGIN and ROLLBACK sit inside the loop, so their cost is part of the figure.
        db.exec("BEGIN");
        {
            // The inner block destroys the service before ROLLBACK, so it does not outlive the
            // transaction it read in.
            qm::report_service::ReportService service(db, {.source_revision = std::string("bench")});
            report = schema == 2 ? qm::line_tendencies_v2::report(service, body, false)
                                 : qm::line_tendencies::report(service, body, false);
        }
        db.exec("ROLLBACK");
    }
    tendency_describe(state, report);
}

void BM_LineTendenciesFoldsV1(benchmark::State& state) { tendency_run(state, 1); }
BENCHMARK(BM_LineTendenciesFoldsV1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LineTendenciesFoldsV2Round3(benchmark::State& state) { tendency_run(state, 2); }
BENCHMARK(BM_LineTendenciesFoldsV2Round3)->Unit(benchmark::kMillisecond)->Iterations(1);

// The details or responses request of the round-3 question's largest line,
// captured from one untimed run of its report.
json captured_line(qm::core::Connection& db, const char* expected) {
    json question = tendency_question(db, 2);
    // Puts the line with the most samples at index 0; the default frequency_desc would order by
    // frequency instead. The changed sort stays in the question that is embedded below, so it
    // matches the summary whose hash goes with it.
    question["sort"] = "samples_desc";
    db.exec("BEGIN");
    nlohmann::ordered_json summary;
    {
        qm::report_service::ReportService service(db, {.source_revision = std::string("bench")});
        summary = qm::line_tendencies_v2::report(service, question, false);
    }
    db.exec("ROLLBACK");
    // Filled in after the summary ran with nulls here. The revision must equal the source_revision
    // given to the services in this file, and the hash ties the request to this very summary.
    question["expected_source_revision"] = "bench";
    question["expected_summary_hash"] = summary["summary_hash"];
    // at(0) throws when no line qualified, so no request is built from an empty report.
    const auto& line = summary["lines"].at(0);
    // The dump and parse turn the ordered_json commitment into plain json, the type of the
    // request. The hash field named by the caller stays null, as no earlier detail or response
    // report exists to match.
    return {{"schema_version", 1},
            {"question", question},
            {"line_id", line["line_id"]},
            {"source_commitment", json::parse(line["source_commitment"].dump())},
            {expected, nullptr},
            {"selection", nullptr}};
}

void captured_run(benchmark::State& state, bool details) {
    auto db = reads_bench::reader(reads_bench::kept_database());
    // The flag picks the hash field here and the report function in the loop, and the two must
    // agree. The capture has ended its own transaction by now; SQLite would refuse a nested BEGIN.
    const json body = captured_line(db, details ? "expected_detail_hash" : "expected_response_hash");
    nlohmann::ordered_json result;
    for (auto _ : state) {
        db.exec("BEGIN");
        {
            qm::report_service::ReportService service(db, {.source_revision = std::string("bench")});
            result = details ? qm::line_tendency_details::report(service, body, false)
                             : qm::line_tendency_responses::report(service, body, false);
        }
        db.exec("ROLLBACK");
    }
    // Taken from the request's commitment, not from the timed result.
    state.counters["members"] = body["source_commitment"]["leaf_count"].get<double>();
}

void BM_LineTendencyDetailsRound3(benchmark::State& state) { captured_run(state, true); }
BENCHMARK(BM_LineTendencyDetailsRound3)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LineTendencyResponsesRound3(benchmark::State& state) { captured_run(state, false); }
BENCHMARK(BM_LineTendencyResponsesRound3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
