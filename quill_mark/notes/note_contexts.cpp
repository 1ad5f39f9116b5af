/*
 * Turns a client's statistic context into a normalised one whose hash groups reads of the same
 * question. `bind` goes from cheap checks to costly ones: shape, revision and account first, then
 * the stored definition, then the HUD table and the research selection, with the key hashed last.
 * The schema numbers in a definition's decision context sort it into the group, depth and holding
 * kinds, and with the mode they decide how much storage and HUD state must be current. Malformed
 * or mismatched input raises ValueError, while a changed definition, HUD revision or population
 * raises NoteLibraryConflict, which asks for a reload.
 */
#include "quill_mark/notes/note_contexts.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/notes/note_research.hpp"
#include "quill_mark/notes/player_notes.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::note_contexts {

using core::ValueError;
using nlohmann::json;
using note_fields::member;

namespace {

constexpr const char* SHAPE = "Statistic note requires an exact definition and filter context";
constexpr const char* EXACT_REVISION = "Statistic note requires the exact definition hash and revision";
constexpr const char* POPULATION_SHAPE = "Draft requires its exact recorded HUD person population";

bool present(const json& object, const char* key) { return !member(object, key).is_null(); }

// The filters kept in a bound context: no empty text, null or zero; an
// explicit `hero_only` stays, false included.
json kept_filters(const query_filters::QueryFilters& parsed) {
    // Contexts that differ only in an empty, null or zero filter end up with the same members
    // here, and so with the same key.
    json kept = json::object();
    const json all = parsed.to_json();
    for (const auto& [key, value] : all.items()) {
        // A JSON boolean is not an integer, so `false` passes this test: {"currency": "",
        // "hero_only": false} keeps only `hero_only`.
        if (value.is_null() || value == "" || (value.is_number_integer() && value == 0)) continue;
        kept[key] = value;
    }
    return kept;
}

// The definition of (id, version), or null when it cannot be read.
json lookup(analytics::Analytics& engine, const json& id, const json& version) {
    // Only a ValueError becomes null; other exceptions still reach the caller, so a failing
    // database is not mistaken for an absent revision.
    try {
        return engine.definition(id, version);
    } catch (const ValueError&) {
        return nullptr;
    }
}

// Returns a reference, so the definition passed in must outlive its use.
const json& decision_context(const json& definition) { return member(definition, "decision_context"); }

// Zero lies outside every schema range tested in this namespace, so a missing or non-integer
// version simply matches no kind.
int64_t integer_or_zero(const json& value) { return value.is_number_integer() ? value.get<int64_t>() : 0; }

// The schema a decision context extends: its base for 13 and 14.
int64_t base_version(const json& definition) {
    // Schema 11 gives 11, and schema 14 with base 11 also gives 11, so a wrapped group definition
    // is still recognised as one. Schema 13 without a base gives 0.
    const json& context = decision_context(definition);
    const int64_t schema = integer_or_zero(member(context, "schema_version"));
    return schema == 13 || schema == 14 ? integer_or_zero(member(context, "base_schema_version")) : schema;
}

int64_t context_version(const json& definition) {
    return integer_or_zero(member(decision_context(definition), "schema_version"));
}

// Either side is enough: a selection of version 9 makes a group context even when the definition
// could not be read. The ranges differ on purpose of the test: a definition's base of 9 does not
// count.
bool group_kind(const json& definition, const json& research) {
    const int64_t selection = note_research::research_version(research);
    const int64_t base = base_version(definition);
    return (selection >= 9 && selection <= 11) || (base >= 10 && base <= 12);
}

// The definition hash is not compared here, so the kinds derived from this lookup say nothing
// about whether the client's revision is current; `bind` checks that.
json lookup_value(analytics::Analytics& engine, const json& value) {
    if (!value.is_object()) return nullptr;
    return lookup(engine, member(value, "id"), member(value, "version"));
}

// Compares three members only, not currency or unit. A member missing on one side alone makes the
// games differ, because it reads as null there.
bool same_game(const json& game, const json& filters) {
    for (const char* key : {"family", "variant", "ruleset_id"}) {
        if (member(game, key) != member(filters, key)) return false;
    }
    return true;
}

// A null expression passes, so callers may hand over an optional member without testing it first.
void predicate_game(const json& expression, const json& filters) {
    if (!expression.is_null() && !same_game(member(expression, "game"), filters)) {
        throw ValueError("The holding expression must equal this exact Research game");
    }
}

// The family list must be exactly one entry, "draw"; a definition that also covers another family
// is refused, and so is an empty list.
bool pure_draw(const json& definition) {
    return statistic_predicates::definition_families(definition) == std::vector<std::string>{"draw"};
}

// Decision contexts 13 and 14 against the question (full and view modes).
void decision_context_rules(const json& definition, const json& source, const json& filters) {
    // Schemas other than 13 and 14 pass without a rule here. `filters` must be the kept filters,
    // not the client's raw ones.
    const json& context = decision_context(definition);
    const int64_t schema = context_version(definition);
    if (schema == 14) {
        if (source != "history") {
            throw ValueError("Root-depth statistic notes require historical Research; HUD notes remain unsupported");
        }
        bool exact = member(filters, "family") == "draw";
        // Presence is a sufficient test because `kept_filters` has already dropped empty values: a
        // currency sent as "" is absent here and is refused.
        for (const char* key : {"variant", "ruleset_id", "currency", "unit_scale"}) exact = exact && filters.contains(key);
        if (!exact) throw ValueError("Root-depth notes require one exact draw game, ruleset, currency and source unit");
        root_depth_context::validate_definition(definition);
        predicate_game(member(context, "holding_predicate"), filters);
    } else if (schema == 13) {
        predicate_game(member(context, "holding_predicate"), filters);
    }
}

// The research selection checked against the question.
json research_rules(const Environment& env, const json& value, const json& definition, const json& filters,
                    Mode mode, bool archived) {
    // In unchecked mode the definition may be null, so every comparison with it hangs on
    // `checked`. `archived` separately waives the storage assertions, and the comparisons with the
    // question's game run in all modes.
    const bool checked = mode != Mode::Unchecked;
    json clean = note_research::normalize_research_context(value);
    const int64_t version = note_research::research_version(clean);
    const std::string family = member(filters, "family").is_string() ? filters["family"].get<std::string>() : "";
    const std::string variant = member(filters, "variant").is_string() ? filters["variant"].get<std::string>() : "";
    const std::string ruleset =
        member(filters, "ruleset_id").is_string() ? filters["ruleset_id"].get<std::string>() : "";
    // The definition's own decision context goes along to the classifier and group requests below;
    // it is withheld when the definition was not verified or has none.
    const std::optional<json> saved =
        checked && !decision_context(definition).is_null() ? std::optional<json>(decision_context(definition))
                                                           : std::nullopt;
    if (clean["schema_version"] == 12) {
        predicate_game(clean["holding_predicate"], filters);
        if (checked && !pure_draw(definition)) throw ValueError("Precise holding notes require one pure-draw definition");
    }
    // Version 4 must carry a classifier and version 5 a group, while 6 to 11 may carry either. A
    // version 7 selection with both members therefore goes through both blocks below.
    const bool many = version >= 6 && version <= 11;
    if (version == 4 || (many && clean.contains("holding_classifier"))) {
        if (checked && !pure_draw(definition)) {
            throw ValueError("Holding composition conditions require one pure-draw definition");
        }
        // Called for its checks alone; the returned pin is not used, and `clean` keeps the
        // selection as normalised.
        holding_composition::request_pin(clean["holding_classifier"], clean["constraints"], family, variant, ruleset,
                                         true, saved);
    }
    if (version == 5 || (many && clean.contains("holding_group"))) {
        if (checked && !pure_draw(definition)) throw ValueError("Holding groups require one pure-draw definition");
        holding_groups::request_group(clean["holding_group"], family, variant, ruleset, true, saved);
    }
    if (clean.contains("prior_line")) {
        const json& line = clean["prior_line"];
        // Only an archived context skips this. A context that is not of the group kind needs the
        // prior-line storage in every mode, drafts included.
        if (!archived) prior_lines::assert_storage(env.db);
        if (mode == Mode::Full && opponent_group_consumers::causal(line)) {
            opponent_group_consumers::prior_lines().causal_wager_generation(env.db);
        }
        const json& pin = member(line, "holding_classifier");
        // The pin inside the line is compared separately, since the line may have been built for
        // another game than the one in these filters.
        if (!pin.is_null() && !same_game(pin, filters)) {
            throw ValueError("Earlier holding notes require the exact prior-line game pin");
        }
        if (checked) {
            // A definition that already has a prior line cannot take a second one from the
            // selection; this is tested before the line is matched with the definition by
            // `validate_base`.
            if (!opponent_group_consumers::line(definition).is_null()) {
                throw ValueError("An immutable prior line cannot be replaced by a note selection");
            }
            prior_lines::validate_base(definition, line);
        }
    }
    if (clean.contains("numeric_constraints") && !archived) numeric_sizing::assert_numeric_storage(env.db);
    return clean;
}

}  // namespace

// The research selection can decide this alone, so a failed lookup does not always mean false.
bool group_context(analytics::Analytics& engine, const json& value) {
    return value.is_object() && group_kind(lookup_value(engine, value), member(value, "research"));
}

bool depth_context(analytics::Analytics& engine, const json& value) {
    if (!value.is_object() || !member(value, "id").is_string() || !member(value, "version").is_number_integer()) {
        return false;
    }
    return context_version(lookup_value(engine, value)) == 14;
}

bool holding_context(analytics::Analytics& engine, const json& value) {
    return value.is_object() && context_version(lookup_value(engine, value)) == 13;
}

// Expects a binding that is bound: `filters` is indexed without a test.
std::vector<json> group_dependencies(const Environment& env, const Binding& bound) {
    const json& context = decision_context(bound.definition);
    const json& filters = bound.context["filters"];
    // A classifier pin can sit in three places of the decision context: directly, inside the
    // holding group, or inside the prior line. Absent ones come back null and are passed over.
    for (const json& pin : {member(context, "holding_classifier"),
                            member(member(context, "holding_group"), "holding_classifier"),
                            member(member(context, "prior_line"), "holding_classifier")}) {
        if (!pin.is_null() && !same_game(pin, filters)) {
            throw ValueError("Holding notes require the exact immutable game pin");
        }
    }
    // The selection's line is not part of the stored definition, so it is handed over separately;
    // without it the groups it names would be missing from the dependencies.
    std::vector<json> extra;
    const json& line = member(member(bound.context, "research"), "prior_line");
    if (!line.is_null()) extra.push_back(line);
    return opponent_group_consumers::dependencies(env.engine, {bound.definition}, extra);
}

namespace {

// Checks a sent population against itself and the target account only, without consulting the HUD
// table. `bind` uses it for drafts and archived contexts, where the table is not admitted again.
json population_shape(const json& population, const std::string& room, const std::string& player) {
    // `exact_members` has to come first: the indexing after it, here and below, relies on all five
    // members being present.
    if (!note_fields::exact_members(population, {"name", "player", "members", "alias_id", "alias_revision"}) ||
        population["player"] != player || !population["alias_id"].is_string() ||
        !note_fields::lower_hex(population["alias_revision"], 64)) {
        throw ValueError(POPULATION_SHAPE);
    }
    const auto& alias = population["alias_id"].get_ref<const std::string&>();
    // Only ASCII characters are accepted, so the byte count equals the character count: 1 to 100.
    const bool alias_ok = !alias.empty() && alias.size() <= 100 &&
                          std::all_of(alias.begin(), alias.end(), [](char c) {
                              return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                     c == '_' || c == '-';
                          });
    if (!alias_ok) throw ValueError(POPULATION_SHAPE);
    note_fields::bounded_text(population["name"], "Person name", 100);
    const json& members = population["members"];
    if (!members.is_array() || members.empty() || members.size() > 100) {
        throw ValueError("Draft person population requires exact member identities");
    }
    std::set<std::string> seen;
    bool own = false;
    for (const auto& entry : members) {
        if (!note_fields::exact_members(entry, {"room", "player"})) {
            throw ValueError("Draft person population requires exact member identities");
        }
        const std::string member_room = player_notes::identity(entry["room"], "Room");
        const std::string member_player = player_notes::identity(entry["player"], "Player");
        // `insert` reports false for a player already seen, so members A, A are refused. With
        // player B, the list A, B passes, while A alone fails the `own` test after the loop.
        if (member_room != room || !seen.insert(member_player).second) {
            throw ValueError("HUD note population must retain distinct same-room accounts");
        }
        own = own || member_player == player;
    }
    if (!own) throw ValueError("HUD note population must include its target seat account");
    return population;
}

// The HUD table's manifest admitted again; the bound population, or null.
json admit_hud(const Environment& env, const json& context, const json& sent_population) {
    // Reads `filters` and `hud` from the context, so `bind` must have set both before calling.
    const json transport = hud_transport(env.db, context, env.dataset);
    const std::string root_id = transport["id"].get<std::string>();
    const json manifest = hud_admission::report_manifest(env.db, transport, env.dataset, {root_id}, true,
                                                         hud_populations::populations);
    // Stays null when the manifest has no reference with the root's id; the comparison below then
    // fails and raises the conflict.
    json admitted = nullptr;
    for (const auto& reference : member(manifest, "definitions")) {
        if (member(reference, "id") == root_id) admitted = reference;
    }
    const json& expression = member(context, "expression_context");
    // A plain context is matched by version and hash. A component of an expression is matched
    // through the expression's root, whose whole reference must be equal, because the manifest is
    // requested for the root and not for the leaf.
    const bool same = expression.is_null()
                          ? member(admitted, "version") == context["version"] &&
                                member(admitted, "definition_hash") == context["definition_hash"]
                          : admitted == expression["root"];
    if (!same) throw NoteLibraryConflict("HUD statistic revision changed; reopen the current note context");
    const json row = hud_populations::population(manifest, context["filters"]["player"].get<std::string>());
    json population = nullptr;
    if (!row.is_null()) {
        population = json::object();
        // Copies the same five members that `population_shape` demands. Any further member of the
        // row would make an unchanged population compare unequal.
        for (const char* key : {"name", "player", "members", "alias_id", "alias_revision"}) population[key] = member(row, key);
    }
    // A client that sent no population gets the current one bound. One that sent a population must
    // match it in full, so an old `alias_revision`, or a person no longer in the manifest, is a
    // conflict.
    if (!sent_population.is_null() && sent_population != population) {
        throw NoteLibraryConflict("HUD note population changed; reopen its current statistic context");
    }
    return population;
}

}  // namespace

std::string statistic_key(const json& context) {
    json keyed = context;
    // The table controls go, but `source` and `population` stay: the same question on two tables
    // shares a key, while a changed person population gets a new one.
    keyed.erase("hud");
    return hud_manifest::canonical_hash(keyed);
}

json hud_transport(core::Connection& db, const json& context, const std::string& dataset) {
    // Starts as a copy of the filters, and the assignments below win over any filter of the same
    // name.
    json transport = context["filters"];
    const json& expression = member(context, "expression_context");
    // For an expression the table is asked for the root statistic, with the leaf identified by
    // `component`; the context's own `id` names the leaf.
    const json& root = expression.is_null() ? context : expression["root"];
    transport["scope"] = "hud";
    transport["id"] = root["id"];
    transport["version"] = root["version"];
    if (!expression.is_null()) transport["component"] = expression["component"];
    transport["expected_dataset"] = dataset;
    const auto epoch = migrations::meta_value(db, "database_epoch");
    // The epoch is read on each call and sent as null when the database has none.
    transport["expected_database_epoch"] = epoch ? json(*epoch) : json(nullptr);
    for (const char* key : {"profile", "binding_id", "expected_hud_manifest"}) transport[key] = context["hud"][key];
    return transport;
}

Binding bind(const Environment& env, const json& value, const std::string& room, const std::string& player, Mode mode) {
    Binding binding;
    // The result has a null context and an empty key, and `bound()` is false; this is not an
    // error.
    if (value.is_null()) return binding;
    const bool checked = mode != Mode::Unchecked;
    // 1. Shape.
    if (!note_fields::members_within(value, {"id", "hud", "scope", "source", "filters", "version", "research",
                                             "population", "definition_hash", "expression_context"}) ||
        (value.contains("filters") && value.contains("scope"))) {
        // `scope` and `filters` are two names for the same member, so sending both would be
        // ambiguous.
        throw ValueError(SHAPE);
    }
    // 2. The exact revision.
    const int64_t version = note_fields::bounded_integer(member(value, "version"), "Statistic revision", 1,
                                                         note_fields::MAX_VERSION);
    const json& id = member(value, "id");
    if (!id.is_string() || !statistic_predicates::valid_identifier(id.get<std::string>()) ||
        !note_fields::lower_hex(member(value, "definition_hash"), 64)) {
        throw ValueError(EXACT_REVISION);
    }
    // 3. Filters of this exact account.
    const json& filters = value.contains("scope") ? value["scope"] : member(value, "filters");
    bool closed = filters.is_object();
    // An unknown filter is refused, not dropped, so a client never gets a wider question than the
    // one it sent. For a non-object `closed` is already false.
    for (const auto& item : filters.items()) closed = closed && query_filters::is_filter_key(item.key());
    if (!closed) throw ValueError("Statistic notes require closed report filters");
    const auto parsed = query_filters::QueryFilters::parse(filters);
    // Compared after parsing, and exactly, so a context from one account cannot be bound to a read
    // of another.
    if (parsed.room != room || parsed.player != player) {
        throw ValueError("Statistic notes must retain the exact target room and player");
    }
    const json kept = kept_filters(parsed);
    // 4. Source.
    const json source = value.contains("source") ? value["source"] : json("history");
    if (source != "history" && source != "hud") throw ValueError("Choose historical or HUD statistic context");
    // Tested on the raw value, before any definition is read, so it holds in unchecked mode too.
    if (source == "hud" && member(member(value, "research"), "schema_version") == 12) {
        throw ValueError("Precise holding notes require historical Research");
    }
    // 5. The stored revision, unchanged, and its decision context's rules.
    if (checked) {
        binding.definition = env.engine.definition(id, version);
        // The same id and version with another hash means the stored content differs from what the
        // client saw. The rules after this may then rely on the definition being the one that was
        // cited.
        if (hud_manifest::canonical_hash(binding.definition) != value["definition_hash"]) {
            throw NoteLibraryConflict(DEFINITION_CHANGED);
        }
        decision_context_rules(binding.definition, source, kept);
    } else {
        // A null result is accepted here, so a draft can still be bound when its definition is
        // unreadable. Its depth and holding kinds are then false.
        binding.definition = lookup(env.engine, id, version);
    }
    // 6. Kinds; a group context read for viewing or kept in a draft is
    // archived: its storage need not be ready.
    binding.group = group_kind(binding.definition, member(value, "research"));
    // Depth and holding exclude each other, as both test the same schema number, but either can
    // also be a group: schema 14 with base 11 sets `group` and `depth`.
    binding.depth = context_version(binding.definition) == 14;
    binding.holding = context_version(binding.definition) == 13;
    const bool archived = binding.group && mode != Mode::Full;
    // 7.
    const int64_t base = base_version(binding.definition);
    if (mode == Mode::Full && base >= 10 && base <= 12 && opponent_group_consumers::causal(binding.definition)) {
        opponent_group_consumers::prior_lines().causal_wager_generation(env.db);
    }
    // 8. The bound context.
    json context = {{"id", id}, {"version", version}, {"definition_hash", value["definition_hash"]},
                    {"filters", kept}, {"source", source}};
    // 9. One component of a pinned expression.
    if (present(value, "expression_context")) {
        // The leaf must repeat the outer id, version and hash. A context for version 4 whose leaf
        // says version 3 is refused, which keeps the key and the expression on one revision.
        const json shaped = statistic_expressions::context_shape(value["expression_context"]);
        const json& leaf = shaped["leaf"];
        if (member(leaf, "id") != id || member(leaf, "version") != version ||
            member(leaf, "definition_hash") != value["definition_hash"]) {
            throw ValueError("Statistic note leaf differs from its immutable expression component");
        }
        // Drafts keep the shaped expression without this comparison with the stored definitions.
        if (checked) statistic_expressions::verify_context(env.engine, shaped);
        context["expression_context"] = shaped;
    }
    const json& population = member(value, "population");
    if (source == "hud") {
        // 10. One admitted HUD table.
        hud_scope::normalize_scope(kept, true);
        const json& hud = member(value, "hud");
        if (!note_fields::exact_members(hud, {"profile", "binding_id", "expected_hud_manifest"})) {
            throw ValueError("HUD notes require the admitted table/profile manifest");
        }
        // Must precede `admit_hud`, which builds its transport from this member.
        context["hud"] = hud;
        // Three outcomes: a checked, non-archived context takes the population from the current
        // manifest; otherwise a sent population is only checked for shape, and an absent one stays
        // null.
        const json admitted = checked && !archived ? admit_hud(env, context, population)
                              : population.is_null() ? json(nullptr)
                                                     : population_shape(population, room, player);
        // A null population adds no member, so an account without a person entry has no
        // `population` in its key.
        if (!admitted.is_null()) context["population"] = admitted;
    } else if (value.contains("hud") || value.contains("population")) {
        // 11.
        throw ValueError("Historical notes do not borrow HUD admission controls");
    }
    // 12. The Research question the read was written from.
    if (present(value, "research")) {
        // The normalised selection is stored, not the client's text of it, so the key follows the
        // normalised form.
        context["research"] = research_rules(env, value["research"], binding.definition, kept, mode, archived);
    }
    // The key has to be taken before the move below empties `context`, and after the last member
    // is added.
    binding.key = statistic_key(context);
    binding.context = std::move(context);
    return binding;
}

}  // namespace qm::note_contexts
