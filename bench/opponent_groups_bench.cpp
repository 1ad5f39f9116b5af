// Admission of captured opponent groups: `preflight` (decode, check and
// register) and the unchanged re-check `assert_current`, for two groups of
// 1,000 members (the HUD refresh admits per hand) and for the largest union
// (1,024 groups, snapshots near 8,388,608 bytes), on a database file with
// the saved alias rows. Also the membership function's cost per call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace {

using nlohmann::json;
namespace og = qm::prior_opponent_groups;

// A database and the captured groups that match its rows, built from the same alias objects. The
// benchmarks pass `groups` to `preflight` on this very connection, so the two must stay together.
struct Union {
    std::unique_ptr<qm::core::Connection> db;
    std::vector<json> groups;
    // Sum of the canonical JSON sizes of the snapshots, counted without their revisions; it only
    // feeds a counter.
    std::size_t snapshot_bytes = 0;
};

// `count` saved groups of `members` members whose players are padded to
// `pad` characters.
Union make_union(const std::string& name, int count, int members, std::size_t pad) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / ("qm-opponent-groups-" + name + ".sqlite3");
    // The name is fixed per union, so a file left by an earlier run would otherwise bring its rows
    // along.
    std::filesystem::remove(path);
    Union out;
    out.db = std::make_unique<qm::core::Connection>(path.string());
    out.db->exec(std::string(qm::schema::PLAYER_ALIASES_DDL));
    out.db->exec(std::string(qm::schema::META_DDL));
    out.db->exec("INSERT INTO meta(key,value) VALUES('database_epoch','0123456789abcdef0123456789abcdef')");
    // One transaction around all inserts; without it each of up to 1,024 groups would be its own
    // commit.
    out.db->exec("BEGIN");
    for (int g = 0; g < count; ++g) {
        char id[32];
        std::snprintf(id, sizeof id, "group%04d", g);
        json listed = json::array();
        for (int m = 0; m < members; ++m) {
            char player[32];
            // The numbering restarts for each group, so all groups of a union list the same
            // players and share one membership hash; only their ids differ.
            std::snprintf(player, sizeof player, "p%05d", m);
            std::string padded = player;
            // The `max` keeps a small `pad` from cutting the name: 0 leaves `p00007` as it is, 47
            // appends 41 `x`. The number stays in front, so padded names remain distinct.
            padded.resize(std::max(pad, padded.size()), 'x');
            listed.push_back({{"room", "PokerStars"}, {"player", padded}});
        }
        const json alias = {{"id", id}, {"name", "Regulars"}, {"kind", "group"}, {"members", listed}};
        out.db->prepare("INSERT INTO player_aliases(id,name,data,updated_at,deleted) VALUES(?1,'x',?2,'t',0)")
            .bind(1, std::string(id))
            .bind(2, alias.dump())
            .run();
        // Normalizing the alias just stored yields the revision. It is taken out of the snapshot
        // and travels beside it as `alias_revision`.
        json snapshot = qm::alias_scope::normalize_alias(alias);
        const std::string revision = snapshot["revision"].get<std::string>();
        snapshot.erase("revision");
        out.snapshot_bytes += qm::core::canonical_json(snapshot).size();
        out.groups.push_back({{"alias_id", id},
                              {"alias_revision", revision},
                              {"membership_hash", qm::hud_manifest::canonical_hash(json{{"members", listed}})},
                              {"snapshot", snapshot}});
    }
    out.db->exec("COMMIT");
    return out;
}

// Built on the first call and then shared, so its cost falls outside the timed loops.
Union& small_union() {
    static Union made = make_union("small", 2, 1000, 0);
    return made;
}

// 1,024 groups of 100 members: 8,358,912 snapshot bytes, just under the
// bound.
Union& largest_union() {
    // Each snapshot takes 8,163 bytes, which leaves 29,696 below 8,388,608. One more character of
    // padding would add 100 bytes per group, 102,400 in all, and pass the bound.
    static Union made = make_union("largest", 1024, 100, 47);
    return made;
}

void report(benchmark::State& state, const Union& admitted) {
    state.counters["groups"] = static_cast<double>(admitted.groups.size());
    state.counters["snapshot_bytes"] = static_cast<double>(admitted.snapshot_bytes);
}

void BM_PreflightSmall(benchmark::State& state) {
    Union& u = small_union();
    for (auto _ : state) benchmark::DoNotOptimize(og::preflight(*u.db, u.groups, std::string("PokerStars")));
    report(state, u);
}

void BM_AssertCurrentSmall(benchmark::State& state) {
    Union& u = small_union();
    // Resolved once before the loop, so only the re-check is timed, against rows that nothing
    // changes meanwhile.
    const auto resolved = og::preflight(*u.db, u.groups, std::string("PokerStars"));
    for (auto _ : state) benchmark::DoNotOptimize(og::assert_current(*u.db, resolved));
    report(state, u);
}

void BM_PreflightLargest(benchmark::State& state) {
    Union& u = largest_union();
    for (auto _ : state) benchmark::DoNotOptimize(og::preflight(*u.db, u.groups, std::string("PokerStars")));
    report(state, u);
}

void BM_AssertCurrentLargest(benchmark::State& state) {
    Union& u = largest_union();
    const auto resolved = og::preflight(*u.db, u.groups, std::string("PokerStars"));
    for (auto _ : state) benchmark::DoNotOptimize(og::assert_current(*u.db, resolved));
    report(state, u);
}

// One statement testing 10,000 (hash, player) pairs.
void BM_MembershipCalls(benchmark::State& state) {
    Union& u = small_union();
    // Called for what it registers on this connection; the result is dropped. It has to come
    // before the prepare, since SQLite looks up function names there.
    og::preflight(*u.db, u.groups, std::string("PokerStars"));
    const std::string hash = u.groups[0]["membership_hash"].get<std::string>();
    // Counts i from 0 to 9,999 and sums the answers, so every row calls the function but one row
    // comes back. Names run from p00000 to p01999 while the group ends at p00999, so 5,000 calls
    // hit and 5,000 miss. This relies on the small union's names being unpadded.
    auto statement = u.db->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<9999) SELECT SUM(" +
        std::string(og::MEMBER_FUNCTION) + "(?1,'PokerStars',printf('p%05d',i%2000))) FROM n");
    for (auto _ : state) {
        // SQLite refuses to bind to a statement that has been stepped and not reset.
        statement.reset();
        statement.bind(1, hash);
        statement.step();
        benchmark::DoNotOptimize(statement.column_int64(0));
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

BENCHMARK(BM_PreflightSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssertCurrentSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreflightLargest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssertCurrentLargest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MembershipCalls)->Unit(benchmark::kMillisecond);

}  // namespace
