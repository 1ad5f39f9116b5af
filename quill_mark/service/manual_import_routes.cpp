/*
 * Serves the HTTP side of manual file imports: session lists, jobs, chunks and rejection pages to
 * read, and the commands that create, fill, seal, check, start and control a session. The form of
 * a request is checked before a lock is taken; then the active store is matched with the database
 * the client names, under a shared hold of the switch lock. Rejection pages leave the locks again
 * and run on a snapshot reader, while the other reads and the commands call the store directly and
 * repeat the match before replying. Commands that leave a job working also wake the background
 * workers.
 */
#include "quill_mark/service/manual_import_routes.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <optional>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/intake/manual_import_worker.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/job_context.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"

namespace qm::manual_import_routes {

using core::ValueError;
using nlohmann::json;
using server::ApiReply;
using server::RouteApplication;

namespace {

// 2^53 - 1, the limit up to which a double holds each whole number exactly, so a JavaScript client
// can carry these values without loss.
constexpr int64_t SAFE = 9007199254740991;
constexpr size_t MAX_CHUNK_TEXT = 699052;  // four characters per three bytes of 524288, rounded up

using Target = job_context::Context;

constexpr job_context::Messages MANUAL_CONTEXT{
    "Provide exactly the import controls and original database context",
    "Imports require a user or demo database and its current epoch",
    "Import selection generation must be a canonical safe integer",
    "Import selection generation must be a nonnegative safe integer"};

// The query flag is true for reads and false for commands. The field list must name each field the
// route reads afterwards, because indexing a const JSON object with a missing key is undefined.
Target manual_target(const json& controls, bool query, std::initializer_list<const char*> fields) {
    return job_context::checked(controls, query, fields, MANUAL_CONTEXT);
}

std::string manual_id(const json& value) {
    if (!server::is_lower_hex(value, 32)) throw ValueError("Choose the original import session ID");
    return value.get<std::string>();
}

int64_t manual_page(const json& value, const std::string& label, int64_t maximum) {
    if (!job_context::canonical_decimal(value)) throw ValueError(label + " must be a canonical nonnegative safe integer");
    const uint64_t number = std::stoull(value.get<std::string>());
    // Compared as unsigned before the cast, so a value past the signed range is refused and cannot
    // turn negative.
    if (number > static_cast<uint64_t>(maximum)) throw ValueError(label + " exceeds the supported limit");
    return static_cast<int64_t>(number);
}

// A page needs at least one row, while an offset may be 0. With a maximum of 64, "64" passes and
// "0" and "65" are refused.
int64_t page_size(const json& value, const std::string& label, int64_t maximum) {
    const int64_t size = manual_page(value, label, maximum);
    if (size == 0) throw ValueError(label + " must be positive");
    return size;
}

json manual_envelope(const Target& target) {
    return {{"schema_version", 1},
            {"dataset", target.dataset},
            {"database_epoch", target.epoch},
            {"selection_generation", target.generation}};
}

// The envelope with the result's members over it.
json enveloped(const Target& target, const json& result) {
    json out = manual_envelope(target);
    for (const auto& [key, value] : result.items()) out[key] = value;
    return out;
}

// Under the switch lock: the active store's identity for this target,
// checked current.
manual_import_worker::Identity selected_manual_identity(RouteApplication& app, const Target& target) {
    store::Store& store = app.store();
    const auto archive = store.archive_identity();
    // Joins what the client claimed with what the store reports about itself. The address,
    // lifecycle generation and file identity tell this store from another one opened under the
    // same dataset name.
    manual_import_worker::Identity identity{&store,
                                            target.dataset,
                                            target.epoch,
                                            target.generation,
                                            archive.lifecycle_generation,
                                            archive.file_identity};
    app.manual_import_current(identity);
    return identity;
}

manual_import_worker::ManualImportWorkers& workers(RouteApplication& app) {
    auto* pool = app.manual_import_workers();
    if (pool == nullptr) throw core::ReportReadError("Background manual imports are not running.", 503);
    return *pool;
}

// Picks the store under the locks, releases them, and only then runs the query, so a database
// switch need not wait for it. The admission carries the store, dataset and generation over that
// gap to publication.
ApiReply rejections(RouteApplication& app, const json& controls) {
    const Target target = manual_target(controls, true, {"id", "limit", "offset"});
    const std::string id = manual_id(controls["id"]);
    const int64_t offset = manual_page(controls["offset"], "Rejection offset", SAFE);
    const int64_t limit = page_size(controls["limit"], "Rejection page size", manual_imports::REJECTION_PAGE);
    server::SnapshotAdmission admission;
    std::optional<readers::ReportReaderRequest> request;
    {
        std::shared_lock switch_guard(app.switch_lock());
        selected_manual_identity(app, target);
        store::Store& store = app.store();
        admission = {&store, target.dataset, target.generation};
        // The switch lock is taken before the store's lock; code that needs both has to keep that
        // order to avoid a deadlock.
        std::lock_guard store_guard(store.lock);
        store.assert_available();
        request.emplace(store.report_reader_request());
    }
    const json page_controls = {{"id", id}, {"offset", offset}, {"limit", limit}};
    auto execution = server::execute_snapshot_report(app, "/api/manual-imports/rejections", page_controls, admission,
                                                     *request);
    ApiReply reply = server::publish_snapshot_report(app, std::move(execution.reply), *execution.lease, admission);
    // The envelope goes on after publication, so what was published is the bare page.
    reply.data = enveloped(target, reply.data);
    return reply;
}

}  // namespace

// The size test keeps the index in range, and the slash test refuses a longer name that merely
// begins with the prefix.
bool is_manual_import_path(std::string_view path) {
    return path == PREFIX || (path.starts_with(PREFIX) && path.size() > PREFIX.size() && path[PREFIX.size()] == '/');
}

// The parameters are the ID and numbers that rejections has already parsed, not the raw query
// text.
ApiReply rejection_page(server::RouteCall& call) {
    return {manual_imports::rejections(call.reports->db(), call.params["id"], call.params["limit"],
                                       call.params["offset"], call.reports->check_callable())};
}

ApiReply read_manual_import_api(RouteApplication& app, const std::string& path, const json& controls) {
    if (path == "/api/manual-imports/rejections") return rejections(app, controls);
    Target target;
    // Each branch only prepares a read; it is called once, later, under the lock. The lambdas
    // capture by value because the parsed locals end with their branch.
    std::function<json(store::Store&)> read;
    if (path == PREFIX) {
        target = manual_target(controls, true, {"offset", "limit"});
        const int64_t offset = manual_page(controls["offset"], "Import offset", SAFE);
        const int64_t limit = page_size(controls["limit"], "Import page size", 20);
        read = [=](store::Store& store) { return store.manual_import_list(limit, offset); };
    } else if (path == "/api/manual-imports/job") {
        target = manual_target(controls, true, {"id"});
        const std::string id = manual_id(controls["id"]);
        read = [=](store::Store& store) { return json{{"job", store.manual_import_job(id)}}; };
    } else if (path == "/api/manual-imports/chunks") {
        target = manual_target(controls, true, {"id", "limit", "offset"});
        const std::string id = manual_id(controls["id"]);
        const int64_t offset = manual_page(controls["offset"], "Import offset", SAFE);
        const int64_t limit = page_size(controls["limit"], "Import page size", 64);
        // The chunk call takes the offset before the limit, the list call the other way round.
        // Both are plain integers, so a swap would still compile.
        read = [=](store::Store& store) { return store.manual_import_chunks(id, offset, limit); };
    } else {
        return server::unknown_endpoint();
    }
    std::shared_lock switch_guard(app.switch_lock());
    const auto identity = selected_manual_identity(app, target);
    const json result = read(app.store());
    // Checked a second time after the read, with the identity taken before it.
    app.manual_import_current(identity);
    return {enveloped(target, result)};
}

// Decodes strictly, then encodes the bytes again and compares, so a chunk has exactly one accepted
// spelling. "TWE=" gives "Ma" and encodes back to itself; "TWF=" gives the same two bytes but
// encodes back to "TWE=" and is refused.
std::string chunk_bytes(const json& data_base64) {
    if (!data_base64.is_string() || data_base64.get_ref<const std::string&>().empty() ||
        data_base64.get_ref<const std::string&>().size() > MAX_CHUNK_TEXT) {
        throw ValueError("Choose one bounded upload chunk");
    }
    const std::string& text = data_base64.get_ref<const std::string&>();
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<int, 256> value{};
    // -1 marks a byte outside the alphabet, the padding sign included, so '=' is refused anywhere
    // but in the last one or two places.
    value.fill(-1);
    for (size_t i = 0; i < ALPHABET.size(); ++i) value[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int>(i);
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    bool strict = text.size() % 4 == 0;
    for (size_t i = 0; strict && i < text.size() - padding; ++i) strict = value[static_cast<unsigned char>(text[i])] >= 0;
    if (!strict) throw ValueError("Upload chunk must use canonical base64");
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int present = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            group <<= 6;
            if (c != '=') {
                group |= static_cast<uint32_t>(value[static_cast<unsigned char>(c)]);
                ++present;
            }
        }
        // Two digits give one byte, three give two and four give three: "TQ==" has two digits and
        // yields just "M".
        bytes += static_cast<char>((group >> 16) & 0xFF);
        if (present > 2) bytes += static_cast<char>((group >> 8) & 0xFF);
        if (present > 3) bytes += static_cast<char>(group & 0xFF);
    }
    // Re-encoding gives the sent text only when the unused bits were zero.
    std::string again;
    again.reserve(text.size());
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) {
            group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        // A group of n bytes needs n + 1 digits and the rest is padding, so 2 bytes give three
        // digits and one '='.
        for (size_t j = 0; j < 4; ++j) again += j <= n ? ALPHABET[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
    // The limit on the text is not enough alone: 699052 characters without padding decode to
    // 524289 bytes, one more than 524288.
    if (bytes.empty() || static_cast<int64_t>(bytes.size()) > manual_imports::CHUNK_BYTES || again != text) {
        throw ValueError("Upload chunk must use canonical bounded base64");
    }
    return bytes;
}

// Runs one import command. The order is form check, chunk decoding, shared lock, identity check,
// store command, notice to the workers and second identity check, so a request of the wrong form
// fails before it reaches the store.
ApiReply write_manual_import_api(RouteApplication& app, const std::string& path, const json& body) {
    // min keeps substr from throwing when the path is shorter than the prefix; such a path is then
    // turned away by the prefix test.
    const std::string_view route = std::string_view(path).substr(std::min(path.size(), PREFIX.size() + 1));
    if (!path.starts_with(std::string(PREFIX) + "/")) return server::unknown_endpoint();
    Target target;
    std::string id;
    std::string chunk;
    if (route == "create") {
        target = manual_target(body, false, {"id", "filename", "total_bytes"});
    } else if (route == "chunk") {
        target = manual_target(body, false, {"id", "offset", "sha256", "data_base64", "expected_revision"});
    } else if (route == "seal") {
        target = manual_target(body, false, {"id", "expected_revision"});
    } else if (route == "preflight") {
        target = manual_target(body, false, {"id", "selection", "source_sha256", "expected_revision"});
    } else if (route == "start") {
        target = manual_target(body, false,
                               {"id", "purpose", "selection", "index_token", "source_sha256", "expected_revision",
                                "expected_policy_revision"});
    } else if (route == "control") {
        target = manual_target(body, false, {"id", "action", "expected_revision"});
    } else {
        return server::unknown_endpoint();
    }
    id = manual_id(body["id"]);
    // Decoded before the switch lock is taken, so this work does not hold up a database switch.
    if (route == "chunk") chunk = chunk_bytes(body["data_base64"]);
    if ((route == "preflight" || route == "start") && body["selection"].is_null()) {
        throw ValueError("Choose the installed history source format before checking this file");
    }

    // Shared: the store's lock orders the commands; only a switch or a
    // restore must wait for them.
    std::shared_lock switch_guard(app.switch_lock());
    const auto identity = selected_manual_identity(app, target);
    store::Store& store = app.store();
    const json epoch = target.epoch;
    json result;
    // 202 stands for the commands whose work may go on after the reply. Create answers 201 and
    // chunk 200, and control is decided below from the job's state.
    int status = 202;
    if (route == "create") {
        result = {{"job", store.manual_import_create(id, body["filename"], body["total_bytes"], epoch)}};
        status = 201;
    } else if (route == "chunk") {
        result = store.manual_import_chunk(id, body["expected_revision"], body["offset"], body["sha256"], chunk, epoch);
        status = 200;
    } else if (route == "seal") {
        result = {{"job", store.manual_import_seal(id, body["expected_revision"], epoch)}};
    } else if (route == "preflight") {
        result = {{"job", store.manual_import_preflight(id, body["expected_revision"], body["source_sha256"],
                                                        body["selection"], epoch)}};
    } else if (route == "start") {
        result = {{"job", store.manual_import_start(id, body["expected_revision"], body["source_sha256"],
                                                    body["index_token"], body["selection"], body["purpose"],
                                                    body["expected_policy_revision"], epoch)}};
    } else {
        result = {{"job", store.manual_import_control(id, body["expected_revision"], body["action"], epoch)}};
    }
    const bool working = result["job"]["state"] == "working";
    if (route == "control") {
        status = working ? 202 : 200;
        const json& action = body["action"];
        if (action == "pause" || action == "cancel") {
            // The signal follows the store's command, so a worker that reacts to it finds the
            // command already given.
            workers(app).signal(identity, id, "Import " + action.get<std::string>() + " requested.");
        }
    }
    // Only a command that leaves the session working has work to wake.
    if (working) workers(app).wake(identity, id);
    app.manual_import_current(identity);
    return {enveloped(target, result), status};
}

}  // namespace qm::manual_import_routes
