#pragma once
// The note library of one database: dated reads ("entries") about one exact
// opponent account, each optionally tied to one statistic question and
// citing up to eight stored hands; reusable templates; and durable
// per-editor drafts. Every record is saved by compare-and-save on its
// version and only ever soft-deleted. A NoteLibrary is built per request on
// one connection: the write connection for writes, a read-only report
// snapshot for reads.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/notes/note_contexts.hpp"

namespace qm::note_library {

using note_contexts::NoteLibraryConflict;

inline constexpr int64_t MAX_PAGE = 100;

struct Options {
    std::string dataset = "user";
    // Raises to cancel; none: never cancelled.
    std::function<void()> check = nullptr;
    // The store's `read_revision` at the source the library reads (the
    // snapshot's, or the write connection's current one); depth receipts
    // carry it.
    std::function<std::string()> source_revision = nullptr;
};

class NoteLibrary {
public:
    // Refuses another dataset ("Unknown note database") and a connection
    // whose note tables are not all installed ("Note library is not
    // installed"); a differing layout fails with the layout refusal.
    NoteLibrary(core::Connection& db, Options options = {});
    ~NoteLibrary();
    NoteLibrary(const NoteLibrary&) = delete;
    NoteLibrary& operator=(const NoteLibrary&) = delete;

    nlohmann::ordered_json list_entries(const nlohmann::json& room, const nlohmann::json& player,
                                        const nlohmann::json& statistic = nullptr,
                                        const nlohmann::json& include_general = true,
                                        const nlohmann::json& limit = 30, const nlohmann::json& offset = 0);
    nlohmann::ordered_json save_entry(const nlohmann::json& payload);
    nlohmann::ordered_json delete_entry(const nlohmann::json& id, const nlohmann::json& room,
                                        const nlohmann::json& player, const nlohmann::json& version);

    nlohmann::ordered_json list_templates(const nlohmann::json& q = "", const nlohmann::json& limit = 30,
                                          const nlohmann::json& offset = 0);
    nlohmann::ordered_json save_template(const nlohmann::json& data);
    nlohmann::ordered_json delete_template(const nlohmann::json& id, const nlohmann::json& version);

    nlohmann::ordered_json list_drafts(const nlohmann::json& room, const nlohmann::json& player,
                                       const nlohmann::json& limit = 20, const nlohmann::json& offset = 0);
    nlohmann::ordered_json save_draft(const nlohmann::json& data);
    nlohmann::ordered_json delete_draft(const nlohmann::json& id, const nlohmann::json& owner_id,
                                        const nlohmann::json& revision);

    // {attachment}: one hand resolved for a read of the account; for a depth
    // statistic also the bound question and its fresh receipt.
    nlohmann::ordered_json resolve_attachment(const nlohmann::json& room, const nlohmann::json& player,
                                              const nlohmann::json& hand_row_id,
                                              const nlohmann::json& expected_digest = nullptr,
                                              const nlohmann::json& statistic = nullptr,
                                              const nlohmann::json& root_depth = nullptr,
                                              const nlohmann::json& root_target = nullptr);

    // The closed question of a depth read: its bound statistic, the whole
    // definition and a fresh depth receipt.
    nlohmann::ordered_json root_depth_context(const nlohmann::json& data);

    // The closed POST queries, pages bounded by the size of the answer.
    nlohmann::ordered_json query_entries(const nlohmann::json& data);
    nlohmann::ordered_json query_drafts(const nlohmann::json& data);

    // The GET-style reads and the writes by route path ("/api/note-library/...").
    nlohmann::ordered_json dispatch_read(const std::string& path, const nlohmann::json& params);
    nlohmann::ordered_json dispatch_write(const std::string& path, const nlohmann::json& data);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qm::note_library
