/*
 * Drives one import job through the service's HTTP routes, blocking the caller during each request
 * and wait. The steps go in order: create, upload, seal, preflight, start, then settled to wait
 * for the import. The client keeps no job state: the caller hands the view from seal to preflight
 * and the view from preflight to start, since they carry the hash, revision and token the next
 * request must name. A POST answered with another status than expected throws.
 */
#pragma once
// The resumable upload routes as a client drives them, for the HTTP
// benchmarks: create, 512 KiB chunks, seal, preflight and start, and polling
// a job until it leaves "working".

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "quill_mark/core/hashing.hpp"
#include "tests/service/http_client.hpp"
#include "tests/support/base64.hpp"

namespace bench_upload {

using nlohmann::json;

inline const json STARS_SELECTION = {{"schema_version", 1},
                                     {"format", "pokerstars_english_draw"},
                                     {"format_version", 1},
                                     {"room", "PokerStars"}};

struct Client {
    int port;
    // Merged into the body of each POST. The epoch must be a string, since settled reads it as
    // one.
    json context;

    json post(const std::string& route, json body, int expected) const {
        // Context keys replace body keys of the same name; body is a copy, so the caller's object
        // stays as it was.
        body.update(context);
        const auto reply = qm::testing::http_request(port, "POST", "/api/manual-imports/" + route,
                                                     {{"Content-Type", "application/json"}}, body.dump());
        if (reply.status != expected) throw std::runtime_error(route + ": " + std::to_string(reply.status) + " " + reply.body);
        return json(reply.json())["job"];
    }
    // Polls the job until it leaves "working".
    json settled(const std::string& id) const {
        const std::string target = "/api/manual-imports/job?id=" + id +
                                   "&expected_dataset=user&expected_database_epoch=" +
                                   context["expected_database_epoch"].get<std::string>() +
                                   "&expected_selection_generation=0";
        for (;;) {
            const auto reply = qm::testing::http_request(port, "GET", target);
            const json view = json(reply.json())["job"];
            // Any other state ends the wait, so the caller has to check which one it got.
            if (view["state"] != "working") return view;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void create(const std::string& id, const std::string& text) const {
        post("create", {{"id", id}, {"filename", "generated.txt"}, {"total_bytes", text.size()}}, 201);
    }
    void upload(const std::string& id, const std::string& text) const {
        // 1,200,000 bytes go out as pieces at 0, 524288 and 1048576, the last 151,424 bytes long
        // because substr stops at the end. Empty text sends no chunk.
        for (size_t at = 0; at < text.size(); at += 524288) {
            const std::string_view piece = std::string_view(text).substr(at, 524288);
            // The hash covers the raw piece, not its base64 form.
            post("chunk",
                 {{"id", id},
                  {"offset", at},
                  {"sha256", qm::core::sha256_hex(piece)},
                  {"data_base64", qm::testing::base64(piece)},
                  {"expected_revision", 1}},
                 200);
        }
    }
    json seal(const std::string& id) const {
        post("seal", {{"id", id}, {"expected_revision", 1}}, 202);
        return settled(id);
    }
    json preflight(const std::string& id, const json& sealed) const {
        post("preflight",
             {{"id", id},
              {"selection", STARS_SELECTION},
              {"source_sha256", sealed["source_sha256"]},
              {"expected_revision", sealed["revision"]}},
             202);
        return settled(id);
    }
    // Starts the import of a checked file; the import runs in the background.
    void start(const std::string& id, const json& checked) const {
        // Returns once the request is accepted, without polling.
        post("start",
             {{"id", id},
              {"purpose", "own_history"},
              {"selection", STARS_SELECTION},
              {"index_token", checked["index_token"]},
              {"source_sha256", checked["source_sha256"]},
              {"expected_revision", checked["revision"]},
              {"expected_policy_revision", 0}},
             202);
    }
};

}  // namespace bench_upload
