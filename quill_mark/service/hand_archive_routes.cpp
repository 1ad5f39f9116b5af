/*
 * Checks requests about hand archives and passes them to the app's archive exporter or its active
 * store. A handler first builds a Target from the request's fields; all but cancel then tie the
 * work to an Identity taken from the active store. That Identity is checked with archive_current
 * once more when the work is done, because the switch lock is given up in between and another
 * database may have become active. Bad input is thrown as ValueError, an unsuitable state as
 * ReportReadError with an HTTP status.
 */
#include "quill_mark/service/hand_archive_routes.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "quill_mark/recovery/hand_archive_export.hpp"
#include "quill_mark/service/job_context.hpp"

namespace qm::hand_archive_routes {

using core::ReportReadError;
using core::ValueError;
using hand_archive_export::HandArchiveExports;
using hand_archive_export::Identity;
using hand_archive_export::Target;
using nlohmann::json;
using server::ApiReply;
using server::RouteApplication;

namespace {

// 2^53 - 1: up to here a client that holds JSON numbers as doubles can tell each integer from the
// next.
constexpr int64_t SAFE = 9007199254740991;
constexpr const char* PREFIX = "/api/hand-archives/";
constexpr const char* IMPORT_PATH = "/api/import/archive";
constexpr const char* METADATA_INVALID = "The prepared hand archive download metadata is invalid.";

constexpr job_context::Messages ARCHIVE_CONTEXT{
    "Provide exactly the hand archive fields and its original database context",
    "Hand archives require a user or demo database and its current epoch",
    "Hand archive selection generation must be a canonical nonnegative safe integer",
    "Hand archive selection generation must be a nonnegative safe integer"};

// The query flag is true for GET controls and false for POST bodies. This must run before a
// handler reads its fields, since operator[] on a const json requires the key to be there.
Target archive_target(const json& controls, bool query, std::initializer_list<const char*> fields) {
    const auto context = job_context::checked(controls, query, fields, ARCHIVE_CONTEXT);
    return {context.dataset, context.epoch, context.generation};
}

std::string archive_id(const json& value) {
    if (!server::is_lower_hex(value, 64)) throw ValueError("Choose the original hand archive job ID");
    return value.get<std::string>();
}

HandArchiveExports& exports(RouteApplication& app) {
    auto* archives = app.hand_archives();
    if (archives == nullptr) throw ReportReadError("Hand archives are not available.", 503);
    return *archives;
}

// Under the switch lock: the active store's identity for this target,
// checked current.
Identity selected_archive_identity(RouteApplication& app, const Target& target) {
    // The shared lock keeps the generation, the store and its identity from being read across a
    // switch. It ends with this function, so callers have to call archive_current again before
    // they rely on the result.
    std::shared_lock switch_guard(app.switch_lock());
    const int64_t generation = app.dataset_generation();
    if (generation < 0 || generation > SAFE)
        throw ReportReadError("The workspace selection is unavailable. Restart Quillmark.", 503);
    store::Store& store = app.store();
    const auto archive = store.archive_identity();
    // The dataset, epoch and selection generation are the request's claims; the rest comes from
    // the store itself. The result of archive_current is not used, so a mismatch has to arrive as
    // an exception.
    Identity identity{&store,
                      target.dataset,
                      target.database_epoch,
                      target.selection_generation,
                      archive.lifecycle_generation,
                      archive.file_identity};
    app.archive_current(identity);
    return identity;
}

json job_reply(const json& job) { return {{"schema_version", 1}, {"job", job}}; }

ApiReply download(RouteApplication& app, const json& controls) {
    const Target target = archive_target(controls, true, {"id", "part"});
    const std::string id = archive_id(controls["id"]);
    const json& part_text = controls["part"];
    // Ends as the string "index" or as an integer: part=12 becomes 12, while 0 or a number above
    // MAX_PARTS is refused. The decimal test stands first to keep other text away from std::stoi.
    json part;
    if (part_text == "index") {
        part = "index";
    } else if (job_context::canonical_decimal(part_text, 3) && std::stoi(part_text.get<std::string>()) >= 1 &&
               std::stoi(part_text.get<std::string>()) <= hand_archive_export::MAX_PARTS) {
        part = std::stoi(part_text.get<std::string>());
    } else {
        throw ValueError("Choose a numbered hand archive part or its index");
    }
    const Identity identity = selected_archive_identity(app, target);
    std::shared_ptr<hand_archive_export::Download> file = exports(app).open_download(id, part, target);
    const bool index = part == "index";
    // Worked out from the requested part, and the download must agree with it, so the header below
    // carries a name built here.
    const std::string expected =
        index ? hand_archive_export::INDEX_FILENAME : hand_archive_export::part_filename(part.get<int64_t>());
    const int64_t largest = index ? hand_archive_export::MAX_INDEX_BYTES : hand_archive_export::MAX_PART_BYTES;
    if (file->filename() != expected || file->size() < 1 || file->size() > largest ||
        !server::is_lower_hex(file->sha256(), 64)) {
        throw ReportReadError(METADATA_INVALID, 409);
    }
    app.archive_current(identity);
    file->check();

    auto raw = std::make_shared<server::RawReply>();
    raw->headers = {{"Content-Type", "application/json; charset=utf-8"},
                    {"Content-Disposition", "attachment; filename=\"" + expected + "\""},
                    {"Content-Length", std::to_string(file->size())},
                    {"Cache-Control", "no-store"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"ETag", "\"" + file->sha256() + "\""}};
    // The download is closed when the stream ends or the reply is dropped.
    raw->stream = [file](const std::function<void(std::string_view)>& write) {
        int64_t sent = 0;
        std::string chunk;
        while (file->next_chunk(chunk)) {
            // Tested before the write, so the client is not sent more than Content-Length
            // promised. With a size of 10 and 8 bytes sent, a chunk of 4 would make 12 and throws
            // instead.
            if (sent + static_cast<int64_t>(chunk.size()) > file->size())
                throw ReportReadError("Prepared archive stream exceeds its sealed length", 409);
            write(chunk);
            sent += static_cast<int64_t>(chunk.size());
        }
        // Closed before the comparison, so that a stream that ended early is released as well.
        file->close();
        if (sent != file->size()) throw ReportReadError("Prepared archive stream ended before its sealed length", 409);
    };
    ApiReply reply;
    reply.raw = std::move(raw);
    return reply;
}

// The characters of a file name: 1 to 1,000, none below code 32 and none
// from 127 to 159.
bool archive_filename(const json& value) {
    if (!value.is_string()) return false;
    // The limit counts code points, not bytes: 1,000 two-byte letters take 2,000 bytes and still
    // pass. Text that does not decode is refused.
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    if (!decoded || decoded->empty() || decoded->size() > 1000) return false;
    return std::none_of(decoded->begin(), decoded->end(),
                        [](char32_t c) { return c < 32 || (c >= 127 && c <= 159); });
}

ApiReply import_part(RouteApplication& app, const json& body) {
    const Target target = archive_target(body, false, {"filename", "text"});
    const json& text = body["text"];
    if (!text.is_string() || !archive_filename(body["filename"]))
        throw ValueError("Choose an archive part with its filename and UTF-8 text");
    const std::string& part = text.get_ref<const std::string&>();
    if (static_cast<int64_t>(part.size()) > hand_archive_export::MAX_PART_BYTES)
        throw ValueError("A hand archive part exceeds the 7 MiB physical UTF-8 limit");
    json document;
    try {
        // The significant text serves this parse alone; the store later receives the part as it
        // was sent.
        document = core::parse_strict_json(import_sources::significant_text(part));
    } catch (const std::exception&) {
        throw ValueError("Choose a JSON hand archive part; keep its original file for review");
    }
    if (!hand_archive::is_archive_document(document))
        throw ValueError("Choose a hand archive part; an index or ordinary hand JSON is not a part");
    const Identity identity = selected_archive_identity(app, target);
    static const json SELECTION = {
        {"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}, {"room", nullptr}};
    nlohmann::ordered_json result;
    {
        // Shared, so reads pass while this import waits for the store.
        std::shared_lock switch_guard(app.switch_lock());
        // The switch lock stays held from this check to the one after the import, which keeps out
        // a switch that needs the lock exclusively. The store's lock is taken inside it, and code
        // that needs both must keep that order to avoid a deadlock.
        app.archive_current(identity);
        {
            // The identity was just found current, so the active store is its.
            store::Store& store = app.store();
            std::lock_guard store_guard(store.lock);
            result = store.import_text(part, body["filename"].get<std::string>(), false, nullptr, SELECTION).to_json();
        }
        app.archive_current(identity);
    }
    result["dataset"] = target.dataset;
    result["database_epoch"] = target.database_epoch;
    result["selection_generation"] = target.selection_generation;
    result["hand_archive_transport_version"] = 1;
    return {result};
}

}  // namespace

// A path under the prefix matches even when no route serves it, such as /api/hand-archives/other;
// the read and write functions answer it with unknown_endpoint.
bool is_hand_archive_path(std::string_view path) { return path.starts_with(PREFIX) || path == IMPORT_PATH; }

ApiReply read_hand_archive_api(RouteApplication& app, const std::string& path, const json& controls) {
    if (path == "/api/hand-archives/part") return download(app, controls);
    if (path != "/api/hand-archives/job") return server::unknown_endpoint();
    const Target target = archive_target(controls, true, {"id"});
    const std::string id = archive_id(controls["id"]);
    const Identity identity = selected_archive_identity(app, target);
    json job = exports(app).status(id, target);
    app.archive_current(identity);
    return {job_reply(job)};
}

ApiReply write_hand_archive_api(RouteApplication& app, const std::string& path, const json& body) {
    if (path == IMPORT_PATH) return import_part(app, body);
    if (path == "/api/hand-archives/cancel") {
        // The active store is not consulted here, so a change of database since the job began does
        // not by itself refuse the request.
        const Target target = archive_target(body, false, {"id"});
        const std::string id = archive_id(body["id"]);
        return {job_reply(exports(app).cancel(id, target)), 202};
    }
    if (path != "/api/hand-archives/prepare") return server::unknown_endpoint();
    const Target target = archive_target(body, false, {});
    const Identity identity = selected_archive_identity(app, target);
    json job = exports(app).prepare(identity);
    // When this throws, prepare has already been called; the client gets the error and not the
    // job.
    app.archive_current(identity);
    return {job_reply(job), 202};
}

}  // namespace qm::hand_archive_routes
