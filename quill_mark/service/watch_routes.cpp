/*
 * Checks requests that configure watched folders, carries them out, and adds capture state to
 * table rows. watch_fields admits a body only if it fits one of three exact shapes and its context
 * values are well formed. watch repeats none of those checks; it copies the optional members that
 * are present into ConfigureOptions and passes them with the folders to the watcher. The two table
 * handlers read from the call's store and send the rows through the same watcher before replying.
 */
#include "quill_mark/service/watch_routes.hpp"

#include <set>
#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/intake/folder_watcher.hpp"
#include "quill_mark/service/ownership_routes.hpp"

namespace qm::watch_routes {

using core::ValueError;
using nlohmann::json;
using server::ApiReply;
using server::RouteCall;

namespace {

// The match is exact in both directions: a missing required name fails, and so does a member
// outside both sets, so a misspelled member is refused rather than ignored.
bool members_are(const json& body, const std::set<std::string>& required, const std::set<std::string>& optional = {}) {
    for (const auto& name : required)
        if (!body.contains(name)) return false;
    for (const auto& item : body.items())
        if (!required.count(item.key()) && !optional.count(item.key())) return false;
    return true;
}

std::set<std::string> with_common(std::set<std::string> names) {
    names.insert({"enabled", "expected_dataset", "expected_watch_epoch", "expected_database_epoch"});
    return names;
}

}  // namespace

void watch_fields(const json& body) {
    // members_are has to come first in each of these tests, because operator[] on a const json has
    // undefined behaviour when the key is missing.
    const bool pause = members_are(body, with_common({"pause_only"})) && body["pause_only"] == true &&
                       body["enabled"] == false;
    const bool review =
        members_are(body, with_common({"folders", "require_source_review", "expected_watch_revision",
                                       "expected_policy_revision"})) &&
        body["require_source_review"] == true && body["enabled"] == false;
    // require_source_review may be absent or false here; a body that sets it to true can only pass
    // as the review shape, which allows neither hud_reviews nor source_selections.
    const bool full = members_are(body,
                                  with_common({"folders", "hud_reviews", "source_selections", "expected_watch_revision",
                                               "expected_policy_revision"}),
                                  {"require_source_review"}) &&
                      body.value("require_source_review", json(false)) == false;
    if (!pause && !review && !full) throw ValueError(SHAPE);
    const json& dataset = body["expected_dataset"];
    if ((dataset != "user" && dataset != "demo") || !server::is_lower_hex(body["expected_database_epoch"], 32)) {
        throw ValueError(ownership_routes::CONTEXT_REQUIRED);
    }
    if (!server::is_lower_hex(body["expected_watch_epoch"], 32)) {
        throw ValueError("Watched folders require the current local database epoch");
    }
}

ApiReply watch(RouteCall& call) {
    const json& body = call.params;
    folder_watcher::ConfigureOptions options;
    if (body.contains("source_selections")) options.source_selections = body["source_selections"];
    if (body.contains("hud_reviews")) options.hud_reviews = body["hud_reviews"];
    for (const auto& [name, target] :
         {std::pair{"require_source_review", &options.require_source_review},
          std::pair{"expected_watch_revision", &options.expected_watch_revision},
          std::pair{"expected_policy_revision", &options.expected_policy_revision},
          std::pair{"pause_only", &options.pause_only}}) {
        if (body.contains(name)) *target = body[name];
    }
    // A pause body carries no folders, so configure gets null in their place.
    const json folders = body.value("folders", json());
    return {json{{"watch", call.app.watcher().configure(folders, body.value("enabled", json()), options)}}};
}

ApiReply tables(RouteCall& call) {
    json result = call.store->tables(call.params);
    result["tables"] = call.app.watcher().decorate_tables(result["tables"], *call.store, call.dataset);
    return {std::move(result)};
}

ApiReply table_lookup(RouteCall& call) {
    const json table = call.store->table_lookup(call.params);
    if (table.is_null()) return {json{{"error", "Imported table not found in the current database"}}, 404};
    // decorate_tables works on an array, so the single row is wrapped in one and taken back out as
    // element 0.
    return {json{{"table", call.app.watcher().decorate_tables(json::array({table}), *call.store, call.dataset)[0]}}};
}

}  // namespace qm::watch_routes
