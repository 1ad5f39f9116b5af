// Saved Research records and their library, in a fresh store of their own.
// Each workbook holds two cards, each a frozen group with the largest roster
// an alias may hold (1,000 accounts); `wide` rosters give every account the
// longest names an alias keeps (a 160-letter player, half of it two-byte
// letters, in a 150-letter room), so a record is about 1 MiB.
// - BM_ReadLargestRosterRecord: one record read back and validated in full
//   (strict JSON, record hash, each card's definition, roster, question and
//   presentation), as a library page does for each of its entries.
// - BM_WorkbookLibraryPage: the first page of 20 such workbooks on a read
//   snapshot, every entry validated.
// - BM_WorkbookSave: one save through the store's publication: a one-account
//   card, or the two wide rosters. `lock_ms` is the part after the snapshot
//   work, in which the store lock is held.
// - BM_RecordRowFloor: SQLite's own cost to write one such record as a row
//   in its own transaction (with and without the sync), or to read it
//   back: the floor under a save's lock time and a page entry.
// - BM_WorkbookSaveBusy: the same save while another connection holds the
//   write lock, until its conflict.
// Prints the record's bytes.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/research/research_workbook_service.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/store.hpp"
#include "tests/support/workbook_question.hpp"

namespace {

using nlohmann::json;
namespace wb = qm::research_workbooks;

std::string workbook_name_of(int n) {
    char id[48];
    std::snprintf(id, sizeof id, "workbook_%032d", n);
    return id;
}

json workbook_draft_of(const std::string& key, const json& population, const json& vpip) {
    const bool account = population["kind"] == "account";
    json card = qm::testing::workbook_question(account ? population["player"].get<std::string>() : "");
    card.update({{"key", key},
                 {"label", key == "a" ? "Regulars opening" : "Regulars second look"},
                 {"definition", {{"id", "vpip"}, {"version", 1}, {"definition_hash", qm::hud_manifest::canonical_hash(vpip)}}},
                 {"population", population},
                 {"presentation",
                  {{"metric", "observations"}, {"dimension", "holding"}, {"group_limit", 10}, {"samples_mode", "hits"}}}});
    return card;
}

// A store in a temporary folder with the group "regs" of 1,000 accounts.
class WorkbookFolder {
public:
    explicit WorkbookFolder(bool wide) {
        qm::sidecars::register_sidecars();
        wb::register_storage();
        folder_ = (std::filesystem::temp_directory_path() / "quillmark-workbook-XXXXXX").string();
        if (::mkdtemp(folder_.data()) == nullptr) std::abort();
        store = std::make_unique<qm::store::Store>(folder_ + "/hands.sqlite3", nullptr, false);
        for (int i = 0; i < 1000; ++i) {
            char number[16];
            std::snprintf(number, sizeof number, "%04d", i);
            std::string player = std::string("player") + number;
            std::string room = i == 0 ? "Club" : std::string("Room ") + number;
            if (wide) {
                while (player.size() < 10 + 150 * 2) player += "\u00e9";
                if (i != 0) room += std::string(150 - room.size(), 'r');
            }
            members.push_back({{"room", room}, {"player", player}});
        }
        group = store->save_alias({{"id", "regs"}, {"name", "Regulars"}, {"kind", "group"}, {"members", members}});
        vpip = store->analytics->definition("vpip", 1);
    }
    ~WorkbookFolder() {
        store->close();
        store.reset();
        std::filesystem::remove_all(folder_);
    }

    json group_population() const {
        json sorted = members;
        std::sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
            return std::make_pair(a["room"].get<std::string>(), a["player"].get<std::string>()) <
                   std::make_pair(b["room"].get<std::string>(), b["player"].get<std::string>());
        });
        return {{"kind", "group"},
                {"alias_id", "regs"},
                {"alias_revision", group["revision"]},
                {"membership_hash", qm::hud_manifest::canonical_hash({{"members", sorted}})}};
    }

    json cards(bool groups) const {
        const json population =
            groups ? group_population() : json{{"kind", "account"}, {"room", "Club"}, {"player", "player0000"}};
        json out = json::array({workbook_draft_of("a", population, vpip)});
        if (groups) out.push_back(workbook_draft_of("b", population, vpip));
        return out;
    }

    json context() const {
        return {{"expected_dataset", "user"}, {"expected_database_epoch", store->database_epoch}};
    }

    // Creates workbook `n` through the publication; its envelope.
    json create(int n, bool groups) {
        json body = context();
        body.update({{"id", workbook_name_of(n)},
                     {"schema_version", 1},
                     {"expected_version", 0},
                     {"expected_record_hash", nullptr},
                     {"name", "Regulars " + std::to_string(n)},
                     {"cards", cards(groups)}});
        return store->publish_research_workbook(body, "user", "save");
    }

    // The save of the next revision of a saved workbook.
    json update(const json& envelope, bool groups) const {
        json body = context();
        body.update({{"id", envelope["workbook"]["id"]},
                     {"schema_version", 1},
                     {"expected_version", envelope["workbook"]["version"]},
                     {"expected_record_hash", envelope["workbook"]["record_hash"]},
                     {"name", envelope["workbook"]["name"]},
                     {"cards", cards(groups)}});
        return body;
    }

    std::size_t body_bytes(const std::string& id) {
        auto statement = store->db->prepare(
            "SELECT length(CAST(body AS BLOB)) FROM research_workbook_revisions WHERE id=?1 ORDER BY version DESC LIMIT 1");
        statement.bind(1, id);
        return statement.step() ? static_cast<std::size_t>(statement.column_int64(0)) : 0;
    }

    std::unique_ptr<qm::store::Store> store;
    json members = json::array();
    json group;
    json vpip;

private:
    std::string folder_;
};

void BM_ReadLargestRosterRecord(benchmark::State& state) {
    WorkbookFolder folder(state.range(0) == 1);
    const std::string id = folder.create(1, true)["workbook"]["id"];
    wb::Cards cards(*folder.store->db, *folder.store->analytics);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cards.read(id));
    }
    state.counters["record_bytes"] = static_cast<double>(folder.body_bytes(id));
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WorkbookLibraryPage(benchmark::State& state) {
    WorkbookFolder folder(true);
    for (int n = 1; n <= 20; ++n) folder.create(n, true);
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    qm::core::Connection reader(folder.store->path, options);
    qm::analytics::Analytics engine(reader, false);
    reader.exec("BEGIN");
    qm::research_workbook_service::ResearchWorkbooks service(reader, engine);
    json page;
    for (auto _ : state) {
        page = service.read(folder.context(), "user");
        benchmark::DoNotOptimize(page);
    }
    reader.exec("COMMIT");
    state.counters["entries"] = static_cast<double>(page["entries"].size());
    state.counters["record_bytes"] = static_cast<double>(folder.body_bytes(workbook_name_of(1)));
}

void BM_WorkbookSave(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const bool groups = state.range(0) == 1;
    WorkbookFolder folder(true);
    json envelope = folder.create(1, groups);
    // The save is worked out on a snapshot first; from then on to its answer
    // it takes the store lock, once, to re-check and append.
    Clock::time_point prepared;
    folder.store->after_workbook_prepared = [&] { prepared = Clock::now(); };
    double locked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const json body = folder.update(envelope, groups);
        state.ResumeTiming();
        envelope = folder.store->publish_research_workbook(body, "user", "save");
        locked += std::chrono::duration<double, std::milli>(Clock::now() - prepared).count();
    }
    state.counters["lock_ms"] = benchmark::Counter(locked, benchmark::Counter::kAvgIterations);
    state.counters["record_bytes"] = static_cast<double>(folder.body_bytes(envelope["workbook"]["id"]));
}

// SQLite's own part of a save or a page entry, the floor under both: one
// stored record's body written as a new row in its own immediate
// transaction on the store connection (mode 0), the same commit without
// waiting for the disk (mode 2: synchronous NORMAL, what the write costs
// less its sync), or read back (mode 1).
void BM_RecordRowFloor(benchmark::State& state) {
    WorkbookFolder folder(true);
    const json envelope = folder.create(1, true);
    const std::string id = envelope["workbook"]["id"];
    qm::core::Connection& db = *folder.store->db;
    auto select = db.prepare("SELECT body FROM research_workbook_revisions WHERE id=?1 AND version=1");
    select.bind(1, id);
    select.step();
    const std::string body = select.column_text(0);
    select.reset();
    int64_t version = 1;
    if (state.range(0) == 2) db.exec("PRAGMA synchronous=NORMAL");
    for (auto _ : state) {
        if (state.range(0) == 1) {
            select.bind(1, id);
            select.step();
            benchmark::DoNotOptimize(select.column_text(0));
            select.reset();
            continue;
        }
        db.exec("BEGIN IMMEDIATE");
        db.prepare("INSERT INTO research_workbook_revisions(id, version, name, name_key, body, deleted, created_at, "
                   "updated_at) VALUES (?1, ?2, 'Regulars 1', 'regulars 1', ?3, 0, '2026-01-01T00:00:00+00:00', "
                   "'2026-01-01T00:00:00+00:00')")
            .bind(1, id)
            .bind(2, ++version)
            .bind(3, body)
            .run();
        db.exec("COMMIT");
    }
    state.counters["record_bytes"] = static_cast<double>(body.size());
}

void BM_WorkbookSaveBusy(benchmark::State& state) {
    WorkbookFolder folder(false);
    const json envelope = folder.create(1, false);
    const json body = folder.update(envelope, false);
    qm::core::Connection other(folder.store->path);
    other.exec("BEGIN IMMEDIATE");
    for (auto _ : state) {
        try {
            folder.store->publish_research_workbook(body, "user", "save");
            state.SkipWithError("published past a held write lock");
            break;
        } catch (const wb::ResearchWorkbookConflict&) {
        }
    }
    other.exec("ROLLBACK");
}

BENCHMARK(BM_ReadLargestRosterRecord)->ArgName("wide")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkbookLibraryPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// A save appends a revision; the revision budget allows 999 after the first.
BENCHMARK(BM_WorkbookSave)->ArgName("groups")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)
    ->UseRealTime();
BENCHMARK(BM_RecordRowFloor)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(40)
    ->UseRealTime();
BENCHMARK(BM_WorkbookSaveBusy)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
