// The report wrapper of every facade call (pinned definitions resolved
// first, the opponent-group collector shared by nested calls and never by
// concurrent ones, the guards kept only by calls that end normally), the
// player page, the alias metadata and the alias context.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/store/store.hpp"
#include "reports/heads_up_hands.hpp"
#include "statistics/recorded_funding.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::report_service::ReportService;
using qm::testing::error_text;
namespace ogc = qm::opponent_group_consumers;

namespace {

// Admits whatever it is asked to and re-checks each admission on demand.
class AdmittingPriorLines : public ogc::PriorLines {
public:
    // Reports no dependencies, so the groups a test admits are the only ones in play.
    std::vector<json> dependencies(const std::vector<json>&) override { return {}; }
    // Copies the request into the resolved record without looking at the database. This is what
    // lets the tests admit invented ids such as "g0" that no alias in the file has.
    ogc::ResolvedGroups preflight(qm::core::Connection&, const std::vector<json>& groups,
                                  const std::optional<std::string>& room, bool authoring) override {
        ogc::ResolvedGroups resolved;
        resolved.groups = groups;
        resolved.epoch = "epoch";
        resolved.room = room;
        resolved.authoring = authoring;
        return resolved;
    }
    // Counts the check before it may throw, so refused checks are counted too. The conflict raised
    // here stands for a group that changed between its admission and the end of the report.
    json assert_current(qm::core::Connection&, const ogc::ResolvedGroups& resolved) override {
        ++currency_checks;
        if (stale) throw ogc::OpponentGroupConflict("Opponent group changed; explicitly adopt the current revision");
        return receipt(resolved.groups);
    }
    json receipt(const std::vector<json>& groups) override { return {{"group_pins", groups}}; }
    json normalize(const json& value, bool) override { return value; }
    std::string causal_wager_generation(qm::core::Connection&) override { return "1"; }

    // Atomic because two requests on different threads check through the same fake. The stale flag
    // can stay a plain bool: it is changed only between calls in the single-threaded test.
    std::atomic<int> currency_checks = 0;
    bool stale = false;
};

// Swaps in the fake for the length of a test and puts the previous implementation back at the end.
// The fake is declared first because its address is passed on while the second member is
// initialised, and the destructor body restores the old pointer before the fake itself is
// destroyed.
struct Installed {
    AdmittingPriorLines fake;
    ogc::PriorLines* previous = ogc::install_prior_lines(&fake);
    ~Installed() { ogc::install_prior_lines(previous); }
};

// A file with two hands between the same two players, one alias and the funding tables. As above,
// dir must come before path, which is built from it.
struct WrappedStoreFile {
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    std::string epoch;
    WrappedStoreFile() {
        qm::store::Store store(path);
        json hands = json::array({qm::testing::heads_up("1", 0, true), qm::testing::heads_up("2", 5, false)});
        // EXPECT is used because the fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(store.import_text(hands.dump(), "hands.json").to_json()["imported"], 2);
        // The alias has a single member but is of kind "group". The last test relies on that:
        // sessions are refused because of the kind, not because of the number of members.
        store.save_alias({{"id", "team"},
                          {"name", "Team"},
                          {"kind", "group"},
                          {"members", json::array({{{"room", "PokerStars"}, {"player", "Ann"}}})}});
        epoch = store.database_epoch;
        store.close();
        // Read by the recorded 3-bet of the alias report's core statistics.
        qm::core::Connection writer(path);
        qm::testing::install_funding_tables(writer);
    }
};

// The group ids of kept guards, in admission order.
std::vector<std::string> guard_ids(const ReportService& reports) {
    // Call this only after a report call has ended normally, since until then there is no list to
    // dereference. Only the first group of each admission is read, which is enough because the
    // tests admit one group at a time.
    std::vector<std::string> ids;
    for (const auto& resolved : *reports.opponent_publication_guards()) ids.push_back(resolved->groups.at(0)["alias_id"]);
    return ids;
}

}  // namespace

TEST(ReportWrapper, NestedCallsShareOneCollectorAndFailedCallsKeepTheGuards) {
    WrappedStoreFile file;
    Installed installed;
    qm::core::Connection db(file.path);
    int admitted = 0;
    bool admit = true;
    // Every check made while a collector is open admits one more group: the
    // dashboard's nested recent-jobs call admits inside, and its closing
    // check admits on behalf of the dashboard after the inner call ended.
    ReportService reports(db, {.check = [&] {
                                   // The hook also runs while the service is being built, when no
                                   // collector is open and nothing could be admitted, so those
                                   // calls must pass through.
                                   if (admit && ogc::open_publication() != nullptr) {
                                       // Each admission takes the next number, so the ids record
                                       // the order of admission: "g0", then "g1", and so on.
                                       ogc::ensure(db, std::vector<json>{json{{"alias_id", "g" + std::to_string(admitted++)}}},
                                                   std::string("PokerStars"));
                                   }
                               }});
    // No value at all means that no call has ended normally yet, which differs from the empty list
    // expected at the end of the test.
    EXPECT_FALSE(reports.opponent_publication_guards().has_value());
    reports.dashboard(json::object());
    // At least two admissions are needed for the nesting to show. The exact number is left open,
    // so adding a check to the dashboard does not break the test.
    ASSERT_GE(admitted, 2);
    // Built from the counter, so every admission must be kept, once each and in order, however
    // many there were.
    std::vector<std::string> expected;
    for (int i = 0; i < admitted; ++i) expected.push_back("g" + std::to_string(i));
    EXPECT_EQ(guard_ids(reports), expected);
    // The inner call re-checked its own admissions, the outer call all.
    EXPECT_GT(installed.fake.currency_checks, admitted);

    // A failed call, whether the method or the re-check fails, keeps them.
    EXPECT_EQ(error_text([&] { reports.statistic({{"id", ""}}); }), "Choose a statistic");
    // Admission is still on here, so the failing call adds a group to its own collector before the
    // re-check throws. That group must not appear among the kept guards.
    installed.fake.stale = true;
    EXPECT_THROW(reports.recent_jobs(), ogc::OpponentGroupConflict);
    EXPECT_EQ(guard_ids(reports), expected);
    installed.fake.stale = false;
    // With nothing admitted, the next call that ends normally replaces the kept guards with an
    // empty list; it neither adds to them nor leaves the old ones.
    admit = false;
    reports.recent_jobs();
    EXPECT_TRUE(reports.opponent_publication_guards()->empty());
}

TEST(ReportWrapper, ConcurrentRequestsNeverShareACollector) {
    WrappedStoreFile file;
    Installed installed;
    std::atomic<int> inside = 0;
    // Everything one thread works on, including its own connection. The flag limits each request
    // to one admission. It and the guards need no lock, since only the owning thread touches them
    // until the join.
    struct Request {
        std::string tag;
        qm::core::Connection db;
        bool done = false;
        std::vector<std::string> guards;
    };
    // Opened and built one after the other: only the reports run at once.
    Request first{"a", qm::core::Connection(file.path), false, {}};
    Request second{"b", qm::core::Connection(file.path), false, {}};
    // The hook keeps references to the request and to the shared counter, so both have to outlive
    // the service; they are declared before it for that reason.
    const auto service = [&](Request& request) {
        return std::make_unique<ReportService>(request.db, qm::report_service::ReportServiceOptions{.check = [&] {
            // Skips the checks made during construction, when no collector is open, and any check
            // after the first admission.
            if (request.done || ogc::open_publication() == nullptr) return;
            request.done = true;
            ogc::ensure(request.db, std::vector<json>{json{{"alias_id", request.tag}}}, std::string("PokerStars"));
            // Both requests hold an open collector at once.
            ++inside;
            // The thread waits inside its report until the other has admitted its group as well,
            // so the two collectors overlap. The deadline keeps the test from hanging if the other
            // thread never gets this far.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (inside < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }});
    };
    auto first_reports = service(first);
    auto second_reports = service(second);
    std::thread a([&] {
        first_reports->recent_jobs();
        // Copied on the thread that made the call, straight after it ended.
        first.guards = guard_ids(*first_reports);
    });
    std::thread b([&] {
        second_reports->recent_jobs();
        second.guards = guard_ids(*second_reports);
    });
    // Both threads must be joined before the guards are read below, as the join is what makes
    // their writes visible here.
    a.join();
    b.join();
    EXPECT_EQ(inside, 2);
    // Each service keeps its own tag and nothing else. With a shared collector, one list could
    // hold both tags or lose its own.
    EXPECT_EQ(first.guards, std::vector<std::string>{"a"});
    EXPECT_EQ(second.guards, std::vector<std::string>{"b"});
}

TEST(ReportWrapper, PinnedDefinitionsResolveBeforeTheMethod) {
    WrappedStoreFile file;
    qm::core::Connection db(file.path);
    ReportService reports(db, {.require_hud_manifest = true});
    // Historical requests resolve their definition first; a HUD request only
    // when it names its version, so an unknown revision fails before any
    // manifest check, and an unknown id without one meets the manifest first.
    const std::vector<std::pair<json, std::string>> cases{
        {{{"id", "no_such_statistic"}}, "Unknown statistic: no_such_statistic"},
        {{{"statistic_id", "vpip"}, {"id", "vpip"}, {"version", "99"}}, "Unknown statistic version"},
        {{{"id", "vpip"}, {"scope", "hud"}, {"version", "99"}}, "Unknown statistic version"},
        {{{"id", "no_such_statistic"}, {"scope", "hud"}}, "A HUD report requires an exact table binding_id"},
    };
    // Both methods get the same requests and must give the same messages, which shows that the
    // order of checks belongs to the shared wrapper and not to one method. The service demands
    // manifests, yet the requests without a HUD scope fail on their definition and are never asked
    // for one.
    for (const auto& [request, message] : cases) {
        EXPECT_EQ(error_text([&] { reports.statistic(request); }), message) << request.dump();
        EXPECT_EQ(error_text([&] { reports.statistic_hands(request); }), message) << request.dump();
    }
    EXPECT_THROW(reports.statistic({{"id", "vpip"}, {"scope", "hud"}, {"version", "99"}}),
                 qm::statistic_errors::UnknownStatisticDefinition);
}

TEST(ReportService, PlayersAndAliasMetadata) {
    WrappedStoreFile file;
    qm::core::Connection db(file.path);
    ReportService reports(db, {.source_revision = "r1"});

    // Both players took part in both hands, so a minimum of 2 keeps the two of them and a minimum
    // of 3 leaves none: the limit is inclusive.
    const json page = reports.players({{"min_hands", "2"}});
    EXPECT_EQ(page["aliases"].size(), 1u);
    EXPECT_EQ(page["aliases"][0]["id"], "team");
    ASSERT_EQ(page["players"].size(), 2u);
    EXPECT_EQ(page["player_directory"].size(), 2u);
    EXPECT_EQ(reports.players({{"min_hands", "3"}})["players"].size(), 0u);

    // These two keys are the whole request. One more or one fewer is refused with the same
    // message, as the cases below show.
    const json request = {{"expected_dataset", "user"}, {"expected_database_epoch", file.epoch}};
    const json metadata = reports.alias_metadata(request);
    EXPECT_EQ(metadata["database_epoch"], file.epoch);
    EXPECT_EQ(metadata["aliases"], page["aliases"]);

    json extra = request;
    extra["limit"] = 1;
    EXPECT_EQ(error_text([&] { reports.alias_metadata(extra); }),
              "Alias metadata requires only the selected database and epoch");
    EXPECT_EQ(error_text([&] { reports.alias_metadata({{"expected_dataset", "user"}}); }),
              "Alias metadata requires only the selected database and epoch");
    // Each request has one wrong field and one right one, so a mismatch in either the epoch or the
    // dataset is enough for a conflict.
    for (const json& stale : {json{{"expected_dataset", "user"}, {"expected_database_epoch", std::string(32, '0')}},
                              json{{"expected_dataset", "demo"}, {"expected_database_epoch", file.epoch}}}) {
        EXPECT_THROW(reports.alias_metadata(stale), qm::alias_scope::AliasScopeConflict);
        EXPECT_EQ(error_text([&] { reports.alias_metadata(stale); }),
                  "The alias database changed; refresh its metadata");
    }
}

TEST(ReportService, AliasReadsCarryTheirContextOnlyWhenPinned) {
    WrappedStoreFile file;
    qm::core::Connection db(file.path);
    ReportService reports(db, {.source_revision = "r1"});
    // Taken from the service's own list, where the alias saved by the fixture is the only entry,
    // so the pin is the current revision.
    const std::string revision = reports.aliases()[0]["revision"];

    // The three reads go through one loop as functions of the same parameters. The last copies
    // them first, because it must add the statistic id that its method needs.
    for (const auto& read : std::vector<std::function<json(const json&)>>{
             [&](const json& params) { return reports.alias_report(params); },
             [&](const json& params) { return reports.alias_hands(params); },
             [&](const json& params) { json p = params; p["statistic_id"] = "vpip"; return reports.alias_statistic(p); }}) {
        const json loose = read({{"id", "team"}});
        // Without a pinned revision the context keys are absent altogether, so a caller can tell
        // the two kinds of answer apart by their presence.
        for (const char* key : {"dataset", "database_epoch", "source_revision"}) EXPECT_FALSE(loose.contains(key)) << key;
        const json pinned = read({{"id", "team"}, {"alias_revision", revision}});
        // The service was built without naming a dataset, so "user" is its default. The source
        // revision is the option given to the constructor, handed through unchanged.
        EXPECT_EQ(pinned["dataset"], "user");
        EXPECT_EQ(pinned["database_epoch"], file.epoch);
        EXPECT_EQ(pinned["source_revision"], "r1");
    }
    const json statistic = reports.alias_statistic({{"id", "team"}, {"statistic_id", "vpip"}});
    // Ann is the only member and played two hands, and both were an opportunity and a hit.
    EXPECT_EQ(statistic["hits"], 2);
    EXPECT_EQ(statistic["opportunities"], 2);

    const char* hud_component =
        "Use the admitted root statistic route for HUD expression components; alias component routes are historical";
    // Either mark is enough to make this a HUD request: the scope in the first case, a profile in
    // the second. Both the value and the hands route refuse it.
    for (const json& params : {json{{"id", "team"}, {"statistic_id", "vpip"}, {"component", "left"}, {"scope", "hud"}},
                               json{{"id", "team"}, {"statistic_id", "vpip"}, {"component", "left"}, {"profile", "p"}}}) {
        EXPECT_EQ(error_text([&] { reports.alias_statistic(params); }), hud_component);
        EXPECT_EQ(error_text([&] { reports.alias_hands(params); }), hud_component);
    }
    EXPECT_EQ(error_text([&] { reports.alias_sessions({{"id", "team"}}); }),
              "Research groups cannot combine Sessions or HUD player identities; select a single-person alias");
}
