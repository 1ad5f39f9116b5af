/*
 * Adapts HTTP calls to the HUD ownership and review modules. Field rules fix the exact shape of a
 * write body, admit_read checks a read against the live database, and each handler then runs its
 * module function inside a store read or write callback, except that a watched-root review goes to
 * the folder watcher. The handlers index request members without testing for them, so the matching
 * field rule has to run first. Each handler's reply leaves through answer, which stamps the
 * dataset on it.
 */
#include "quill_mark/service/ownership_routes.hpp"

#include <initializer_list>
#include <string_view>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/storage/ownership/hud_ownership.hpp"
#include "quill_mark/hud/hud_review.hpp"
#include "quill_mark/intake/folder_watcher.hpp"

namespace qm::ownership_routes {

using core::ValueError;
using hud_eligibility::HudOwnershipConflict;
using nlohmann::json;
using server::ApiReply;
using server::RouteCall;

namespace {

const char* const FIELDS = "Provide exactly the ownership request fields and current database context";

// Present, of the right shape; whether it is current is checked under the locks.
void require_context(const json& params) {
    // On a value that is not an object find yields end(), so such a request is refused here as a
    // missing context. The end() tests must stay ahead of the dereferences.
    const auto dataset = params.find("expected_dataset");
    const auto epoch = params.find("expected_database_epoch");
    if (dataset == params.end() || epoch == params.end() || (*dataset != "user" && *dataset != "demo") ||
        !server::is_lower_hex(*epoch, 32)) {
        throw ValueError(CONTEXT_REQUIRED);
    }
}

// The size test and the contains tests work together: with distinct names, an equal count and all
// names present leave no room for an extra member. preview_fields names two, so its body must have
// four members; a fifth fails on size alone. The list must therefore never repeat a name or
// include the two context members.
void exact_fields(const json& body, std::initializer_list<std::string_view> fields) {
    bool all = body.is_object() && body.size() == fields.size() + 2;
    for (auto field : fields) all = all && body.contains(std::string(field));
    all = all && body.contains("expected_dataset") && body.contains("expected_database_epoch");
    if (!all) throw ValueError(FIELDS);
    require_context(body);
}

// Works on a copy, so call.params keeps its context while the module receives just its own query
// members.
json without_context(const json& params) {
    json out = params;
    out.erase("expected_dataset");
    out.erase("expected_database_epoch");
    return out;
}

// Takes the data by value and overwrites a "dataset" member that may already be there, so the
// reply names the database the call ran on.
ApiReply answer(json data, const RouteCall& call) {
    data["dataset"] = call.dataset;
    return {std::move(data)};
}

template <typename Body>
ApiReply write(RouteCall& call, Body&& body) {
    // The store supplies the connection, stamp and check; the body's result comes back through
    // ownership_write and is stamped by answer.
    return answer(call.store->ownership_write([&](core::Connection& db, const std::string& stamp,
                                                  const std::function<void()>& check) { return body(db, stamp, check); }),
                  call);
}

}  // namespace

void admit_read(server::RouteApplication& app, const std::string& dataset, store::Store& store, const json& params) {
    require_context(params);
    // A malformed context has already thrown ValueError, so what fails here is a well-formed but
    // stale request: "demo" sent while "user" is selected, or an old epoch, becomes a conflict.
    // The indexing also relies on require_context having proved that both members exist.
    if (app.restoring() || params["expected_dataset"] != dataset || params["expected_database_epoch"] != store.database_epoch) {
        throw HudOwnershipConflict(CONTEXT_MOVED);
    }
}

ApiReply accounts(RouteCall& call) {
    const json params = without_context(call.params);
    return answer(call.store->ownership_read([&](core::Connection& db, const std::function<void()>& check) {
        return hud_ownership::read_accounts(db, params, check);
    }),
                  call);
}

ApiReply sources(RouteCall& call) {
    const json params = without_context(call.params);
    return answer(call.store->ownership_read([&](core::Connection& db, const std::function<void()>& check) {
        return hud_ownership::read_sources(db, params, check);
    }),
                  call);
}

ApiReply save_account(RouteCall& call) {
    const json& p = call.params;
    return write(call, [&](core::Connection& db, const std::string& stamp, const std::function<void()>& check) {
        return hud_ownership::save_account(db, p["record"], p["version"], p["expected_policy_revision"], stamp, check);
    });
}

ApiReply save_source(RouteCall& call) {
    const json& p = call.params;
    // value() with a null default lets a record without "kind" fall through to the ordinary source
    // review instead of throwing.
    if (p["record"].is_object() && p["record"].value("kind", json()) == "watch_root") {
        if (call.dataset != "user") throw ValueError("Switch to your local database to edit watched-source eligibility");
        json mutation = call.app.watcher().review_source(p["record"], p["version"], p["expected_policy_revision"],
                                                         p["expected_watch_revision"]);
        // The watcher's result carries a "watch" part that this route keeps out of its reply.
        mutation.erase("watch");
        return answer(std::move(mutation), call);
    }
    return write(call, [&](core::Connection& db, const std::string& stamp, const std::function<void()>& check) {
        return hud_ownership::save_source_review(db, p["record"], p["version"], p["expected_policy_revision"], stamp,
                                                 false, check);
    });
}

ApiReply resolve_sources(RouteCall& call) {
    const json& p = call.params;
    return write(call, [&](core::Connection& db, const std::string& stamp, const std::function<void()>& check) {
        return hud_ownership::resolve_input_sources(db, p["inputs"], p["purpose"], p["expected_policy_revision"],
                                                    stamp, check);
    });
}

ApiReply preview(RouteCall& call) {
    const json& p = call.params;
    return answer(call.store->ownership_read([&](core::Connection& db, const std::function<void()>& check) {
        return hud_review::preview_review(db, p["ids"], p["purpose"], check);
    }),
                  call);
}

ApiReply apply(RouteCall& call) {
    const json& p = call.params;
    return write(call, [&](core::Connection& db, const std::string& stamp, const std::function<void()>& check) {
        return hud_review::apply_review(db, p["ids"], p["purpose"], p["preview_token"], p["expected_policy_revision"],
                                        stamp, check);
    });
}

void account_fields(const json& body) { exact_fields(body, {"record", "version", "expected_policy_revision"}); }

// Runs on an unchecked body, so it tests each level before looking deeper; a body that is not an
// object takes the else branch and is refused by exact_fields. The condition must match the one in
// save_source, which reads expected_watch_revision for a "watch_root" record: that kind needs six
// members in all, the others five.
void source_fields(const json& body) {
    // A watched root's review also names the watch settings it was based on.
    const bool watch = body.is_object() && body.contains("record") && body["record"].is_object() &&
                       body["record"].value("kind", json()) == "watch_root";
    if (watch) {
        exact_fields(body, {"record", "version", "expected_policy_revision", "expected_watch_revision"});
    } else {
        exact_fields(body, {"record", "version", "expected_policy_revision"});
    }
}

void resolve_fields(const json& body) { exact_fields(body, {"inputs", "purpose", "expected_policy_revision"}); }

void preview_fields(const json& body) { exact_fields(body, {"ids", "purpose"}); }

void apply_fields(const json& body) {
    exact_fields(body, {"ids", "purpose", "preview_token", "expected_policy_revision"});
}

}  // namespace qm::ownership_routes
