// The counter reads of HudCache: trusted rows answer, missing or stale rows
// are counted from the facts under the live-HUD ownership restriction and
// stored by counted writes.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hud/hud_cache.hpp"
#include "quill_mark/hud/hud_counter_keys.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/statistics/account_coverage.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/game_context.hpp"

namespace qm::hud_cache {

namespace {

using core::AnalyticsError;
using core::SqlValue;
using hud_coverage_proofs::ProofKey;
using nlohmann::json;

// Shared by all member checks, so a caller cannot tell from the text which condition failed.
constexpr const char* MEMBERS_ERROR = "Combined HUD samples require 1 to 100 distinct accounts in this exact room";
constexpr std::size_t MAX_MEMBERS = 100;
// Compared with the length of the decoded name, not with its UTF-8 bytes.
constexpr std::size_t PLAYER_LIMIT = 160;
// At 14 bound values a row, a full statement binds 32 * 14 = 448 values; raising this must respect
// SQLite's cap on variables per statement.
constexpr std::size_t ROWS_PER_STATEMENT = 32;
// Beyond these an import's hands are counted again with everything else.
constexpr std::size_t MAX_CARRIED_HANDS = 65536;
// Applies to one kept coverage at a time, over its earlier and new owed hands together; passing it
// drops that entry alone.
constexpr std::size_t MAX_OWED_HANDS = 4096;

// The column order is the binding order of write_fills: three definition values, the eight scope
// values, then player, hits and opportunities.
constexpr std::string_view UPSERT_HEAD =
    "INSERT INTO hud_statistic_cache(definition_id,definition_version,definition_hash,room,family,variant,"
    "ruleset_id,betting,game_kind,currency,unit_scale,player,hits,opportunities) VALUES ";
// One placeholder per column of the head; a new column needs a change here, in the head, in the
// tail and in write_fills.
constexpr std::string_view UPSERT_ROW = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// A row is rewritten only when something differs, so a recount that agrees
// changes nothing.
constexpr std::string_view UPSERT_TAIL =
    " ON CONFLICT(definition_id,definition_version,room,family,variant,ruleset_id,betting,game_kind,currency,"
    "unit_scale,player) DO UPDATE SET definition_hash=excluded.definition_hash,hits=excluded.hits,"
    "opportunities=excluded.opportunities WHERE definition_hash IS NOT excluded.definition_hash"
    " OR hits IS NOT excluded.hits OR opportunities IS NOT excluded.opportunities";
// Leaves out the player, which callers match on their own, either as one name or as a list. The
// order must stay that of SCOPE_FIELDS, because bind_scope binds by position.
constexpr std::string_view KEY_WHERE =
    "room=? AND family=? AND variant=? AND ruleset_id=? AND betting=? AND game_kind=? AND currency=?"
    " AND unit_scale=?";

// The reference points into the JSON value and lives no longer than it; a value that is not text
// throws.
const std::string& text(const json& value) { return value.get_ref<const std::string&>(); }
std::string id_of(const json& definition) { return definition.at("id").get<std::string>(); }
int64_t version_of(const json& definition) { return definition.at("version").get<int64_t>(); }
// An explicit null counts the same as an absent member, which matches the test the fingerprint
// record makes.
bool has_context(const json& definition) {
    const auto found = definition.find("decision_context");
    return found != definition.end() && !found->is_null();
}

// The eight scope values of a counter key, bound in KEY_WHERE order.
void bind_scope(std::vector<SqlValue>& args, const json& scope) {
    // Stops one short of the end because the last field, the player, is bound by the callers.
    // Values that are not text are bound as integers.
    for (std::size_t i = 0; i + 1 < SCOPE_FIELDS.size(); ++i) {
        const json& value = scope.at(std::string(SCOPE_FIELDS[i]));
        if (value.is_string()) {
            args.emplace_back(text(value));
        } else {
            args.emplace_back(value.get<int64_t>());
        }
    }
}

// The engine's filters for a counter key: empty betting or game kind (the
// older shapes) select every one; `player` only for a single account.
json filters_of(const json& scope, bool with_player) {
    // A key from an older shape has nine fields with two of them empty, so it yields seven filters
    // with the player and six without.
    json filters = json::object();
    for (const auto& [field, value] : scope.items()) {
        if (field == "player" && !with_player) continue;
        if (value.is_string() && value.get_ref<const std::string&>().empty()) continue;
        filters[field] = value;
    }
    return filters;
}

// One counted row waiting to be stored. The two pointers lead into the selection of the running
// read, so a fill must not outlive it; the player name is held as a copy.
struct Fill {
    const json* definition;
    const std::string* fingerprint;
    std::string player;
    int64_t hits;
    int64_t opportunities;
};

void write_fills(HudCache& cache, const json& scope, const std::vector<Fill>& fills) {
    // Seventy fills go out as statements of 32, 32 and 6 rows, and an empty list writes nothing.
    for (std::size_t start = 0; start < fills.size(); start += ROWS_PER_STATEMENT) {
        const std::size_t end = std::min(fills.size(), start + ROWS_PER_STATEMENT);
        std::string sql(UPSERT_HEAD);
        std::vector<SqlValue> args;
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) sql += ',';
            sql += UPSERT_ROW;
            const Fill& fill = fills[i];
            args.emplace_back(id_of(*fill.definition));
            args.emplace_back(version_of(*fill.definition));
            args.emplace_back(*fill.fingerprint);
            bind_scope(args, scope);
            args.emplace_back(fill.player);
            args.emplace_back(fill.hits);
            args.emplace_back(fill.opportunities);
        }
        sql += UPSERT_TAIL;
        cache.cache_write(sql, args);
    }
}

// Deletes the rows of one revision for the players (a JSON array of texts).
void delete_rows(HudCache& cache, const json& scope, const json& definition, const json& players) {
    // The stored hash is not part of the condition, so a row goes whether or not its fingerprint
    // is current.
    std::string sql = "DELETE FROM hud_statistic_cache WHERE definition_id=? AND definition_version=? AND ";
    sql += KEY_WHERE;
    sql += " AND player IN (SELECT value FROM json_each(?))";
    std::vector<SqlValue> args{id_of(definition), version_of(definition)};
    bind_scope(args, scope);
    // The whole player list travels as one bound JSON text, so the statement keeps the same shape
    // for one player or a hundred.
    args.emplace_back(players.dump());
    cache.cache_write(sql, args);
}

// Gives a stored row the shape of a record, without coverage; cover() has to run before the record
// is returned.
json value_record(const json& definition, int64_t hits, int64_t opportunities) {
    json record = statistic_predicates::statistic_counts(definition, hits, opportunities);
    record["definition"] = definition;
    return record;
}

// What one read works with once the definitions are selected.
struct Selection {
    // Owns the objects that the two references below point into, so it must stay in the struct as
    // long as they do. The keys and proofs run parallel to the definitions, with nullopt for a
    // statistic that has no decision context.
    std::shared_ptr<const HudCache::Selected> selected;
    const std::vector<json>& definitions;
    const std::vector<std::string>& fingerprints;
    std::vector<std::optional<ProofKey>> keys;
    std::vector<std::optional<json>> proofs;
    std::optional<uint64_t> lineage;
    std::string identity;
};

Selection prove(HudCache& cache, std::shared_ptr<const HudCache::Selected> selected, const json& scope,
                const json& members, std::optional<uint64_t> lineage) {
    // The pointer is copied here, not moved, because the initializers after it still read through
    // it.
    Selection out{selected, selected->definitions, selected->fingerprints, {}, {}, lineage,
                  hud_coverage_proofs::identity_text(scope, members)};
    std::optional<std::pair<int64_t, int64_t>> revisions;
    for (std::size_t i = 0; i < out.definitions.size(); ++i) {
        if (!has_context(out.definitions[i])) {
            out.keys.emplace_back();
            out.proofs.emplace_back();
            continue;
        }
        // Both revisions are read at the first decision-context statistic and shared by the rest,
        // so a read without such statistics skips these lookups.
        if (!revisions) {
            revisions.emplace(hud_scope::context_revision(cache.db()), hud_eligibility::policy_revision(cache.db()));
        }
        // The proof is bound to the fingerprint, the scope with its members, and both revisions. A
        // change in one of them gives a different key, so an older proof is not found.
        ProofKey key{out.fingerprints[i], out.identity, revisions->first, revisions->second};
        // The lookup has to come before the key is moved into the list on the next line.
        out.proofs.push_back(cache.coverage_proofs().proof(key));
        out.keys.push_back(std::move(key));
    }
    return out;
}

// Whether a coverage of the definition may take added hands: every
// provider record is then a sum over player-hands, which a statistic reading
// captured opponent groups or causal wagers cannot promise.
bool additive(HudCache& cache, const json& definition) {
    return statistic_coverage::providers(definition) <= 1 && !opponent_group_consumers::causal(definition) &&
           opponent_group_consumers::dependencies(cache.analytics(), {definition}).empty();
}

std::optional<std::vector<json>> parts_of(HudCache& cache, const json& definition, const json& coverage) {
    // Three outcomes are kept apart: nullopt means hands cannot be added, an empty list means no
    // provider has a record, and one element is the single provider's record. One is enough
    // because additive() allows at most one provider.
    if (!additive(cache, definition)) return std::nullopt;
    if (coverage.is_null()) return std::vector<json>{};
    return std::vector<json>{coverage};
}

// The scope a kept coverage is grouped under: every filter but the player.
json shared_scope(const json& filters) {
    // Without the player, the entries of single and combined reads over the same game compare
    // equal and can be settled in one batch.
    json out = filters;
    out.erase("player");
    return out;
}

// Kept coverages settled together: the definition's, over the same scope and
// options, owing hands since the same carry.
bool alike(const HudCache::KeptCoverage& one, const HudCache::KeptCoverage& other) {
    // The carry number must match, or hands could be added twice. An entry last settled at carry 3
    // already holds that carry's hands, while one settled at carry 2 still owes them; a shared
    // statement over the older entry's hands would count them again for the newer one.
    return one.owed_since == other.owed_since && one.reviewed_ownership == other.reviewed_ownership &&
           one.participated_only == other.participated_only && one.scope == other.scope;
}

// Settles the owed hands of `kept` and of every kept coverage of the same
// definition alike to it: one statement grouped by account per 64 owed hands
// (and 100 accounts) instead of one per identity. Each account's counts over
// all the owed hands are its counts over its own owed ones, as every hand of
// those carries an account played is owed to it. False when `kept` cannot
// take its hands; another that cannot is left to be counted again.
bool settle(HudCache& cache, const std::pair<std::string, std::string>& key, HudCache::KeptCoverage& kept,
            std::optional<uint64_t> lineage, const json& definition) {
    // Nothing owed means the kept coverage is current, even when it has no parts to add to.
    if (kept.owed.empty()) return true;
    // Without parts there is nothing to add the owed hands to, so the caller has to count
    // everything again.
    if (!kept.parts) return false;
    std::vector<HudCache::KeptCoverage*> batch;
    std::set<int64_t> hands;
    std::set<statistic_coverage::Account> accounts;
    // The key's first half is the fingerprint, so only entries of the same definition are
    // gathered. The entry `kept` passes its own test and lands in the batch, which is how it gets
    // settled along with the others.
    cache.coverage_memo().each(lineage, [&](const auto& other_key, HudCache::KeptCoverage& other) {
        if (other_key.first != key.first || other.owed.empty() || !other.parts || !alike(kept, other)) return;
        batch.push_back(&other);
        hands.insert(other.owed.begin(), other.owed.end());
        accounts.insert(other.accounts.begin(), other.accounts.end());
    });
    // Going through sets removes hands and accounts that several entries share, so each is asked
    // for once.
    const std::vector<int64_t> hand_list(hands.begin(), hands.end());
    const std::vector<statistic_coverage::Account> account_list(accounts.begin(), accounts.end());
    statistic_coverage::CoverageOptions options;
    options.reviewed_ownership = kept.reviewed_ownership;
    options.participated_only = kept.participated_only;
    // A group of accounts has to fit both limits of the scope compiler, so the smaller one sets
    // the step.
    constexpr std::size_t accounts_per_statement =
        std::min(scope_compiler::MAX_PERSON_MEMBERS, scope_compiler::MAX_GROUP_MEMBERS);
    // Each account's records over the owed hands, summed chunk by chunk;
    // nullopt once a record cannot be summed.
    std::map<statistic_coverage::Account, std::optional<std::vector<json>>> added;
    // Each account starts with an empty list, so one that gets no record adds nothing and the
    // lookup further down still finds it.
    for (const auto& account : account_list) added[account] = std::vector<json>{};
    bool concerns = true;
    // The chunks split the hands without overlap, so the records of successive chunks can be
    // summed. The loop also ends once a statement reports that no provider concerns the
    // definition.
    for (std::size_t h = 0; concerns && h < hand_list.size(); h += scope_compiler::MAX_HAND_IDS) {
        options.hand_ids = json::array();
        for (std::size_t i = h; i < std::min(hand_list.size(), h + scope_compiler::MAX_HAND_IDS); ++i)
            options.hand_ids.push_back(hand_list[i]);
        // Each chunk of hands is asked for all accounts in groups before the next chunk starts;
        // the last group may be shorter.
        for (std::size_t a = 0; a < account_list.size(); a += accounts_per_statement) {
            const std::vector<statistic_coverage::Account> some(
                account_list.begin() + static_cast<std::ptrdiff_t>(a),
                account_list.begin() + static_cast<std::ptrdiff_t>(std::min(account_list.size(), a + accounts_per_statement)));
            const auto records = account_coverage::coverage(cache.analytics(), definition, kept.scope, some, options);
            if (!records) {
                // No provider concerns the definition: nothing to add.
                concerns = false;
                break;
            }
            for (const auto& [account, record] : *records) {
                auto& sum = added[account];
                // Once a sum has failed it stays failed, since later chunks could not restore the
                // missing part.
                if (!sum) continue;
                // The first record is taken as it stands, because there is nothing yet to add it
                // to; later ones are added and may turn the sum into nullopt.
                sum = sum->empty() ? std::optional<std::vector<json>>(std::vector<json>{record})
                                   : statistic_coverage::add_parts(*sum, {record});
            }
        }
    }
    bool settled = false;
    for (HudCache::KeptCoverage* entry : batch) {
        // Adds on a copy, so the entry changes only once the outcome for all its accounts is
        // known.
        std::optional<std::vector<json>> parts = *entry->parts;
        if (concerns) {
            // The set guards against an account listed twice, whose hands would otherwise be added
            // twice.
            for (const auto& account : std::set(entry->accounts.begin(), entry->accounts.end())) {
                const auto& more = added.at(account);
                // One account without a usable sum spoils the whole entry, as a total over only
                // some of its accounts would be wrong.
                if (!parts || !more) {
                    parts.reset();
                    break;
                }
                if (!more->empty()) parts = statistic_coverage::add_parts(*parts, *more);
            }
        }
        if (!parts) {
            // Left owing, so its next read counts it again.
            entry->parts.reset();
            continue;
        }
        // An empty list becomes null, which a later read takes to mean that the statistic has no
        // coverage to attach.
        entry->coverage = parts->empty() ? json() : parts->back();
        entry->parts = std::move(parts);
        entry->owed.clear();
        // The entry now includes everything up to the current carry, so from here on it batches
        // with entries made or settled since the same carry.
        entry->owed_since = cache.carries();
        // The result speaks for the requested entry alone; the others in the batch may have failed
        // or succeeded without changing it.
        if (entry == &kept) settled = true;
    }
    return settled;
}

// Adds the coverage a stored count needs: the proof of a decision-context
// statistic, else the engine's coverage step, which for other statistics is
// kept like a proof; offers decision-context coverage for staging.
void cover(HudCache& cache, json& record, const Selection& selection, std::size_t i, const json& filters,
           const statistic_coverage::CoverageOptions& options) {
    const json& definition = selection.definitions[i];
    // Runs the engine's full coverage step; used only for a decision-context statistic that has
    // neither a proof nor a coverage from its count.
    const auto run = [&] {
        statistic_coverage::continuation_coverage(record, cache.analytics(), definition,
                                                  query_filters::QueryFilters::parse(filters), options);
    };
    // A combined read lists its accounts in the options, while a single read leaves that list null
    // and names its account in the filters. carry_coverage later uses these pairs to find the
    // hands an entry owes.
    const auto accounts = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        if (options.identities.is_null()) {
            out.emplace_back(text(filters.at("room")), text(filters.at("player")));
        } else {
            for (const json& member : options.identities) out.emplace_back(text(member.at("room")), text(member.at("player")));
        }
        return out;
    };
    // A new entry was counted over all current hands, so it owes nothing and is stamped with the
    // current carry.
    const auto kept_as = [&](json coverage, std::optional<std::vector<json>> parts) {
        return HudCache::KeptCoverage{.coverage = std::move(coverage),
                                      .parts = std::move(parts),
                                      .accounts = accounts(),
                                      .owed = {},
                                      .scope = shared_scope(filters),
                                      .reviewed_ownership = options.reviewed_ownership,
                                      .participated_only = options.participated_only,
                                      .owed_since = cache.carries()};
    };
    // A proof wins over a coverage the record may already carry. The branches after it cover, in
    // order, an unproven context statistic, a fresh count of another statistic, and a stored row
    // that came without coverage.
    if (selection.proofs[i]) {
        record["coverage"] = *selection.proofs[i];
    } else if (!record.contains("coverage") && selection.keys[i]) {
        run();
    } else if (!selection.keys[i] && record.contains("coverage")) {
        // A fill's count came with the coverage the engine made for it, over
        // every hand: kept, the next read of the stored row need not count it
        // again.
        const std::pair key{selection.fingerprints[i], selection.identity};
        cache.coverage_memo().keep(selection.lineage, key,
                                   kept_as(record["coverage"], parts_of(cache, definition, record["coverage"])));
    } else if (!record.contains("coverage")) {
        const std::pair key{selection.fingerprints[i], selection.identity};
        HudCache::KeptCoverage* kept = cache.coverage_memo().find(selection.lineage, key);
        // A failed settlement is treated like a missing entry: the coverage is counted in full
        // below and kept again under the same key.
        if (kept && !settle(cache, key, *kept, selection.lineage, definition)) kept = nullptr;
        if (kept) {
            // A kept null is a real answer, namely that no provider has a record for this
            // statistic, so the record stays without coverage and nothing is counted.
            if (!kept->coverage.is_null()) {
                record["coverage"] = kept->coverage;
                if (kept->coverage.value("state", json()) != "ready") statistic_coverage::withhold(record);
            }
        } else {
            std::vector<json> parts = statistic_coverage::coverage_parts(
                cache.analytics(), definition, query_filters::QueryFilters::parse(filters), options);
            statistic_coverage::attach(record, parts);
            // The last part serves as the coverage of the whole. It is copied before the parts are
            // moved into the kept entry.
            const json made = parts.empty() ? json() : parts.back();
            std::optional<std::vector<json>> additions;
            if (additive(cache, definition)) additions = std::move(parts);
            cache.coverage_memo().keep(selection.lineage, key, kept_as(made, std::move(additions)));
        }
    }
    // Runs after all branches, so a coverage from a proof, from a count or from the engine step is
    // offered alike. Whether it is ready is not tested here.
    if (selection.keys[i] && record.contains("coverage")) {
        cache.coverage_proofs().stage(*selection.keys[i], record["coverage"]);
    }
}

// A missing coverage, one that is not an object and one without a state all count as not ready.
bool ready(const json& record) {
    const auto coverage = record.find("coverage");
    return coverage != record.end() && coverage->is_object() && coverage->value("state", json()) == "ready";
}

// The current causal wager generation on each causal statistic's record.
void causal_receipts(HudCache& cache, json& records, const std::vector<json>& definitions) {
    std::optional<std::string> generation;
    for (const json& definition : definitions) {
        if (!opponent_group_consumers::causal(definition)) continue;
        // Read at the first causal statistic and reused, so all records of one answer carry the
        // same generation.
        if (!generation) generation = opponent_group_consumers::prior_lines().causal_wager_generation(cache.db());
        records[id_of(definition)]["causal_wager_generation"] = *generation;
    }
}

// The ids and exact versions of a batch of operands, for a call back.
std::pair<json, json> operand_request(const std::vector<json>& operands) {
    json ids = json::array();
    json versions = json::object();
    for (const json& operand : operands) {
        // The exact version goes along with the id, so the call back reads the revision the
        // expression was built on and not the engine's default.
        ids.push_back(operand.at("id"));
        versions[id_of(operand)] = operand.at("version");
    }
    return {std::move(ids), std::move(versions)};
}

json expressions(HudCache& cache, const std::vector<json>& definitions,
                 const std::function<json(const json& ids, const json& versions)>& call_back) {
    // The expressions and the operand reads they trigger run inside one configuration snapshot.
    // The operands come from `call_back`, the same cache read that was asked for the expression,
    // so their counts are stored and reused like those of a direct request.
    return hud_manifest::configuration_snapshot(cache.db(), cache.analytics().check, [&]() -> json {
        const auto results = statistic_expressions::evaluate_mixed(
            cache.analytics(), definitions,
            [&](const std::vector<json>& operands) {
                const auto [ids, versions] = operand_request(operands);
                const json answer = call_back(ids, versions);
                std::map<std::string, json> by_id;
                for (const auto& [id, record] : answer.items()) by_id[id] = record;
                return by_id;
            },
            false);
        json out = json::object();
        // Copies only the statistics that were asked for; the operands' own records are not added
        // to the answer.
        for (const json& definition : definitions) out[id_of(definition)] = results.at(id_of(definition));
        return out;
    });
}

// A key that names a game kind reads the recorded game context.
void admit_context(HudCache& cache, const json& scope) {
    if (!text(scope.at("game_kind")).empty()) game_context::assert_schema(cache.db());
}

// The members of a valid list as {room, player}, sorted by player.
json checked_members(const json& members, const json& scope) {
    // Refuses an empty list and more than 100 members before any member is looked at.
    if (!members.is_array() || members.empty() || members.size() > MAX_MEMBERS) throw AnalyticsError(MEMBERS_ERROR);
    std::set<std::string> players;
    for (const json& member : members) {
        // Two members with both names present means exactly {room, player}. The room must equal
        // that of the key, so accounts from two rooms cannot be combined.
        if (!member.is_object() || member.size() != 2 || !member.contains("room") || !member.contains("player") ||
            member["room"] != scope.at("room") || !member["player"].is_string()) {
            throw AnalyticsError(MEMBERS_ERROR);
        }
        const std::string& player = text(member["player"]);
        const auto decoded = core::decode_utf8(player);
        // A name is refused when it is not valid UTF-8, is empty or is too long. A repeated player
        // is an error and not merged, since the failed insert is tested too.
        if (!decoded || decoded->empty() || decoded->size() > PLAYER_LIMIT || !players.insert(player).second) {
            throw AnalyticsError(MEMBERS_ERROR);
        }
    }
    json identities = json::array();
    // The set yields the names sorted, so a request for b and a gives the same identity, and finds
    // the same proofs and kept coverages, as one for a and b.
    for (const std::string& player : players) identities.push_back({{"room", scope.at("room")}, {"player", player}});
    return identities;
}

}  // namespace

void HudCache::carry_coverage(std::optional<uint64_t> lineage) {
    // Without a lineage there is nothing to move to, and coverages already at this lineage need no
    // work, so repeated reads leave here.
    if (!lineage || coverages_.lineage() == *lineage) return;
    const std::pair revisions{hud_scope::context_revision(*db_), hud_eligibility::policy_revision(*db_)};
    std::optional<Carry> carry = std::move(carry_);
    // Moving from an optional leaves it engaged, so it is reset explicitly; a carry is used for
    // one attempt only.
    carry_.reset();
    // The coverages may move only if the carry is closed, starts where they stand, ends where this
    // session started, leaves both revisions unchanged and names at most 65536 hands. Otherwise
    // hands could have changed without being listed.
    const bool carried = carry && !carry->open && carry->from == coverages_.lineage() &&
                         proofs_.session_started_at(carry->to) && revisions == coverage_revisions_ &&
                         carry->hands.size() <= MAX_CARRIED_HANDS;
    // Replaced only after the comparison above, which needs the revisions from the previous move.
    coverage_revisions_ = revisions;
    // Counted before entries are given new hands. Their own stamp stays at the older number until
    // they are settled, which is what alike() compares.
    if (carried) ++carries_;
    if (!carried) {
        // Kept coverages are dropped first; the carry that follows only moves the empty memo to
        // the new lineage.
        coverages_.clear();
        coverages_.carry(*lineage, [](const auto&, KeptCoverage&) { return true; });
        return;
    }
    // The accounts of each counted hand, so a kept coverage owes only the
    // hands its own accounts played.
    std::map<std::pair<std::string, std::string>, std::vector<int64_t>> played;
    // With no hands to carry the map stays empty, and the entries move on owing just what they
    // owed before.
    if (!carry->hands.empty()) {
        json ids = json::array();
        for (int64_t id : carry->hands) ids.push_back(id);
        auto select = db_->prepare(
            "SELECT DISTINCT p.room,p.player,p.hand_row_id FROM participant_facts p"
            " WHERE p.hand_row_id IN (SELECT value FROM json_each(?1)) ORDER BY p.hand_row_id");
        select.bind(1, ids.dump());
        while (select.step()) played[{select.column_text(0), select.column_text(1)}].push_back(select.column_int64(2));
    }
    coverages_.carry(*lineage, [&](const auto&, KeptCoverage& kept) {
        // Merges old debts with new ones as a set: an entry owing 4 and 7 whose accounts played 7
        // and 9 now owes 4, 7 and 9. A hand played by two of its accounts is listed once.
        std::set<int64_t> owed(kept.owed.begin(), kept.owed.end());
        for (const auto& account : kept.accounts) {
            const auto found = played.find(account);
            if (found != played.end()) owed.insert(found->second.begin(), found->second.end());
        }
        // An entry that owes hands is dropped if it cannot take them or owes more than 4096. One
        // that owes nothing survives even without parts, since it stays correct as it is.
        if (!owed.empty() && (!kept.parts || owed.size() > MAX_OWED_HANDS)) return false;
        kept.owed.assign(owed.begin(), owed.end());
        return true;
    });
}

void HudCache::admit(std::optional<uint64_t> lineage, const json& key) {
    // A null key asks for the storage check, any other key for the check of the game context. Each
    // result is remembered for one lineage; without a lineage the check runs on each call.
    if (key.is_null()) {
        if (!lineage || storage_admitted_ != lineage) hud_scope::assert_hud_storage(*db_);
        storage_admitted_ = lineage;
        return;
    }
    // An empty game kind comes from the older scope shapes and reads no game context, so there is
    // nothing to check.
    if (text(key.at("game_kind")).empty()) return;
    if (!lineage || context_admitted_ != lineage) admit_context(*this, key);
    context_admitted_ = lineage;
}

std::shared_ptr<const HudCache::Selected> HudCache::select(std::optional<uint64_t> lineage, const json& ids,
                                                           const json& key, const json& versions) {
    const std::string& family = text(key.at("family"));
    const std::string& room = text(key.at("room"));
    // Joins everything the selection depends on. The compact JSON dumps escape line breaks, so the
    // ids and versions cannot run into each other at the separator; absent versions appear as the
    // text null.
    const std::string memo = ids.dump() + '\n' + versions.dump() + '\n' + family + '\n' + room;
    if (const auto* kept = selections_.find(lineage, memo)) return *kept;
    auto made = std::make_shared<Selected>();
    for (auto& [id, definition] : hud_counter_keys::definitions(*analytics_, ids, family, versions))
        made->definitions.push_back(std::move(definition));
    // Fingerprints are kept with the selection only if no definition has a decision context or is
    // an expression. Otherwise the list stays empty and fingerprinted() makes it anew for each
    // read that needs it.
    if (std::none_of(made->definitions.begin(), made->definitions.end(),
                     [](const json& definition) {
                         return has_context(definition) || statistic_expressions::is_expression(definition);
                     })) {
        hud_counter_keys::Fingerprints fingerprint(*db_);
        for (const json& definition : made->definitions) made->fingerprints.push_back(fingerprint(definition, room));
    }
    // Reached only when the selection succeeded; a refusal throws earlier and is not remembered.
    selections_.keep(lineage, memo, made);
    return made;
}

std::shared_ptr<const HudCache::Selected> HudCache::fingerprinted(std::shared_ptr<const Selected> selected,
                                                                  const json& key) {
    // Equal sizes mean the fingerprints are already there, which includes an empty selection.
    if (selected->fingerprints.size() == selected->definitions.size()) return selected;
    // Works on a copy, because the original is shared with the selection memo and must stay
    // without fingerprints.
    auto made = std::make_shared<Selected>(*selected);
    hud_counter_keys::Fingerprints fingerprint(*db_);
    made->fingerprints.clear();
    for (const json& definition : made->definitions) made->fingerprints.push_back(fingerprint(definition, text(key.at("room"))));
    return made;
}

json HudCache::values(const json& ids, const json& scope, const json& versions) {
    // Held in a local for the whole read; the lineage taken next is the one that all memos below
    // are looked up under.
    auto session = coverage_snapshot();
    const auto lineage = proofs_.lineage();
    admit(lineage, nullptr);
    // Runs before any kept coverage is looked up, so entries from an earlier lineage have either
    // been moved with their owed hands or dropped.
    carry_coverage(lineage);
    const json key = hud_counter_keys::scope(scope);
    admit(lineage, key);
    json out;
    atomic(*db_, [&] {
        const auto selected = select(lineage, ids, key, versions);
        const std::vector<json>& definitions = selected->definitions;
        out = opponent_group_consumers::guarded("cache", *analytics_, *db_, definitions, filters_of(key, true),
                                                [&]() -> json {
            // A single expression sends the whole request through the expression path. Its
            // operands come back into this method with the original scope, and the nested call
            // normalizes that scope again.
            if (std::any_of(definitions.begin(), definitions.end(), statistic_expressions::is_expression)) {
                return expressions(*this, definitions, [&](const json& leaf_ids, const json& leaf_versions) {
                    return values(leaf_ids, scope, leaf_versions);
                });
            }
            json records = json::object();
            if (definitions.empty()) return records;
            // Null members mark the identity as that of a single account, whose name is already in
            // the key.
            Selection selection = prove(*this, fingerprinted(selected, key), key, nullptr, lineage);
            const std::size_t n = selection.definitions.size();
            const std::string& player = text(key.at("player"));

            // One slot per definition in request order; a slot left empty means the row has to be
            // counted.
            std::vector<std::optional<json>> found(n);
            {
                static const std::string sql = std::string(
                                                   "SELECT definition_hash,hits,opportunities FROM hud_statistic_cache"
                                                   " WHERE definition_id=? AND definition_version=? AND ") +
                                               std::string(KEY_WHERE) + " AND player=?";
                auto statement = reads_.use(sql);
                for (std::size_t i = 0; i < n; ++i) {
                    const json& definition = selection.definitions[i];
                    std::vector<SqlValue> args{id_of(definition), version_of(definition)};
                    bind_scope(args, key);
                    args.emplace_back(player);
                    // SQLite does not accept new bindings on a statement that was stepped and not
                    // reset, so this comes before the bind loop.
                    statement->reset();
                    for (std::size_t a = 0; a < args.size(); ++a) statement->bind(static_cast<int>(a + 1), args[a]);
                    if (!statement->step()) continue;
                    // A row whose hash differs was counted under another definition, policy or
                    // projection generation. It is treated as missing, and the later upsert
                    // overwrites it.
                    if (statement->column_text(0) != selection.fingerprints[i]) continue;
                    // For a decision-context statistic a matching hash is not enough; without a
                    // proof the row is counted again.
                    if (selection.keys[i] && !selection.proofs[i]) continue;
                    found[i] = value_record(definition, statement->column_int64(1), statement->column_int64(2));
                }
            }

            json missing_ids = json::array();
            json missing_versions = json::object();
            for (std::size_t i = 0; i < n; ++i) {
                if (found[i]) continue;
                missing_ids.push_back(selection.definitions[i].at("id"));
                // Pins the version already selected, so the recount uses the same revision as the
                // row that will be stored.
                missing_versions[id_of(selection.definitions[i])] = selection.definitions[i].at("version");
            }
            const json filters = filters_of(key, true);
            if (!missing_ids.empty()) {
                statistic_batches::ManyOptions options;
                options.reviewed_ownership = true;
                options.versions = missing_versions;
                // All missing statistics are counted in one call, and the records may come with a
                // coverage that cover() then keeps.
                const json counted = statistic_batches::evaluate_many(*analytics_, missing_ids, filters, options);
                std::vector<Fill> fills;
                for (std::size_t i = 0; i < n; ++i) {
                    if (found[i]) continue;
                    const json& record = counted.at(id_of(selection.definitions[i]));
                    found[i] = record;
                    // The pointers lead into the selection, which outlives the write below.
                    fills.push_back({&selection.definitions[i], &selection.fingerprints[i], player,
                                     record.at("hits").get<int64_t>(), record.at("opportunities").get<int64_t>()});
                }
                // Stored before coverage is known; the loop below deletes the row again where the
                // coverage turns out not to be ready.
                write_fills(*this, key, fills);
            }

            const statistic_coverage::CoverageOptions options{.reviewed_ownership = true};
            for (std::size_t i = 0; i < n; ++i) {
                json& record = *found[i];
                cover(*this, record, selection, i, filters, options);
                // A decision-context count whose coverage is not ready is answered with a null
                // value, and its row is deleted so that it cannot serve a later read. This has to
                // follow write_fills, which may have just stored that row.
                if (selection.keys[i] && !ready(record)) {
                    record["value"] = nullptr;
                    delete_rows(*this, key, selection.definitions[i], json::array({player}));
                }
                records[id_of(selection.definitions[i])] = std::move(record);
            }
            // Runs after all records are in place, because it writes into them by id.
            causal_receipts(*this, records, selection.definitions);
            return records;
        });
    });
    return out;
}

json HudCache::combined_values(const json& ids, const json& scope, const json& members, const json& versions) {
    auto session = coverage_snapshot();
    const json key = hud_counter_keys::scope(scope);
    // The members are checked before the atomic block starts, so a bad list is refused without
    // selecting or counting anything.
    const json identities = checked_members(members, key);
    json players = json::array();
    for (const json& identity : identities) players.push_back(identity["player"]);
    json out;
    const auto lineage = proofs_.lineage();
    atomic(*db_, [&] {
        admit(lineage, nullptr);
        carry_coverage(lineage);
        admit(lineage, key);
        const auto selected = select(lineage, ids, key, versions);
        const std::vector<json>& definitions = selected->definitions;
        // Leaves the player out; the accounts are passed separately, as the wanted list for
        // counting and as identities for coverage.
        const json filters = filters_of(key, false);
        out = opponent_group_consumers::guarded("cache", *analytics_, *db_, definitions, filters, [&]() -> json {
            if (std::any_of(definitions.begin(), definitions.end(), statistic_expressions::is_expression)) {
                return expressions(*this, definitions, [&](const json& leaf_ids, const json& leaf_versions) {
                    return combined_values(leaf_ids, scope, members, leaf_versions);
                });
            }
            json records = json::object();
            if (definitions.empty()) return records;
            Selection selection = prove(*this, fingerprinted(selected, key), key, identities, lineage);
            const std::size_t n = selection.definitions.size();

            // The rows come back in no fixed order, so id and version lead from a row to its place
            // in the selection.
            std::map<std::pair<std::string, int64_t>, std::size_t> position;
            json revisions = json::array();
            for (std::size_t i = 0; i < n; ++i) {
                position[{id_of(selection.definitions[i]), version_of(selection.definitions[i])}] = i;
                revisions.push_back(json::array({selection.definitions[i].at("id"), selection.definitions[i].at("version")}));
            }
            // (definition, player) -> (hits, opportunities) of trusted rows.
            std::map<std::pair<std::size_t, std::string>, std::pair<int64_t, int64_t>> counts;
            {
                std::string sql =
                    "SELECT definition_id,definition_version,player,definition_hash,hits,opportunities"
                    " FROM hud_statistic_cache WHERE ";
                sql += KEY_WHERE;
                sql +=
                    " AND player IN (SELECT value FROM json_each(?))"
                    " AND (definition_id,definition_version) IN"
                    " (SELECT json_extract(value,'$[0]'),json_extract(value,'$[1]') FROM json_each(?))";
                std::vector<SqlValue> args;
                bind_scope(args, key);
                args.emplace_back(players.dump());
                args.emplace_back(revisions.dump());
                auto statement = db_->prepare(sql);
                for (std::size_t a = 0; a < args.size(); ++a) statement.bind(static_cast<int>(a + 1), args[a]);
                while (statement.step()) {
                    const auto at = position.find({statement.column_text(0), statement.column_int64(1)});
                    // Skips rows made under another fingerprint, so their pairs stay out of
                    // `counts` and are counted again.
                    if (at == position.end() || statement.column_text(3) != selection.fingerprints[at->second]) continue;
                    counts[{at->second, statement.column_text(2)}] = {statement.column_int64(4),
                                                                      statement.column_int64(5)};
                }
            }

            std::vector<std::size_t> missing_definitions;
            std::set<std::string> missing_players;
            std::set<std::pair<std::size_t, std::string>> missing;
            for (std::size_t i = 0; i < n; ++i) {
                // Without a proof a decision-context statistic is counted again for all members,
                // even those with a matching row, since its proof covers the whole group.
                const bool unproven = selection.keys[i] && !selection.proofs[i];
                bool any = false;
                for (const json& player : players) {
                    const std::string& name = text(player);
                    if (!unproven && counts.count({i, name})) continue;
                    missing.insert({i, name});
                    missing_players.insert(name);
                    any = true;
                }
                // Filled in ascending order; the position in this list is the column of the
                // grouped counts read below.
                if (any) missing_definitions.push_back(i);
            }
            if (!missing.empty()) {
                std::vector<json> evaluated;
                for (std::size_t i : missing_definitions) evaluated.push_back(selection.definitions[i]);
                json wanted = json::array();
                for (const std::string& name : missing_players) wanted.push_back({{"room", key.at("room")}, {"player", name}});
                // One call counts all missing definitions for all missing players. If statistic 0
                // lacks player A and statistic 1 lacks player B, four pairs are counted, but only
                // the two in `missing` are used and stored.
                const auto grouped =
                    statistic_batches::reviewed_counts_by_account(*analytics_, evaluated, filters, wanted);
                std::vector<Fill> fills;
                for (const auto& [i, name] : missing) {
                    // Translates the definition's index into its column: with missing definitions
                    // 0 and 2, index 2 reads column 1.
                    const std::size_t k = static_cast<std::size_t>(
                        std::find(missing_definitions.begin(), missing_definitions.end(), i) - missing_definitions.begin());
                    // An account without a row in the result has no counted hands here. The zeros
                    // are stored as well, so the next read finds a row and does not count again.
                    std::pair<int64_t, int64_t> value{0, 0};
                    const auto row = grouped.find({text(key.at("room")), name});
                    if (row != grouped.end()) value = row->second[k];
                    counts[{i, name}] = value;
                    fills.push_back({&selection.definitions[i], &selection.fingerprints[i], name, value.first,
                                     value.second});
                }
                write_fills(*this, key, fills);
            }

            statistic_coverage::CoverageOptions options;
            options.reviewed_ownership = true;
            // These are the sorted, checked members, so cover() keeps the coverage under all of
            // their accounts and not under one player.
            options.identities = identities;
            for (std::size_t i = 0; i < n; ++i) {
                int64_t hits = 0, opportunities = 0;
                for (const json& player : players) {
                    // Each pair is present by now, either from a stored row or from the fill
                    // above.
                    const auto& [h, o] = counts.at({i, text(player)});
                    // Sums come before the value is made: 3 of 10 and 1 of 5 give 4 of 15, so an
                    // account weighs in by its opportunities and not as an equal share.
                    hits += h;
                    opportunities += o;
                }
                json record = value_record(selection.definitions[i], hits, opportunities);
                cover(*this, record, selection, i, filters, options);
                if (selection.keys[i] && !ready(record)) {
                    record["value"] = nullptr;
                    // Deletes the rows of all members, not just those counted in this read,
                    // because the coverage that failed belongs to the whole group.
                    delete_rows(*this, key, selection.definitions[i], players);
                }
                records[id_of(selection.definitions[i])] = std::move(record);
            }
            causal_receipts(*this, records, selection.definitions);
            return records;
        });
    });
    return out;
}

}  // namespace qm::hud_cache
