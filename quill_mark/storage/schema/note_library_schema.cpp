/*
 * Compares the note library objects recorded in sqlite_master with STATEMENTS and creates those
 * that are absent. Installation checks first, so a differing object raises before anything is
 * created, then runs the statements and checks again. The expected names, kinds and texts are
 * derived from the statements, so editing one also changes which existing databases are admitted.
 */
#include "quill_mark/storage/schema/note_library_schema.hpp"

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>

#include "quill_mark/core/errors.hpp"

namespace qm::note_library_schema {

namespace {

// White space removed, letters folded to lower case.
std::string normalised(std::string_view sql) {
    std::string out;
    for (const char c : sql) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

struct Expected {
    std::string kind;
    std::string sql;
};

const std::map<std::string, Expected, std::less<>>& expected() {
    static const auto objects = [] {
        std::map<std::string, Expected, std::less<>> out;
        for (const auto statement : STATEMENTS) {
            const bool table = statement.starts_with("CREATE TABLE ");
            constexpr std::size_t start = 13;  // "CREATE TABLE " and "CREATE INDEX " alike
            // The name ends at the next space: "CREATE TABLE player_note_drafts (id" yields
            // player_note_drafts, so a statement needs that space before its parenthesis.
            const std::size_t end = statement.find(' ', start);
            out.emplace(std::string(statement.substr(start, end - start)),
                        Expected{table ? "table" : "index", normalised(statement)});
        }
        return out;
    }();
    return objects;
}

// "CREATE TABLE x" / "CREATE INDEX x" with "IF NOT EXISTS" after the kind.
std::string if_not_exists(std::string_view statement) {
    // SQLite drops IF NOT EXISTS from the text it stores, so the created objects still match the
    // plain statements.
    return std::string(statement.substr(0, 13)) + "IF NOT EXISTS " + std::string(statement.substr(13));
}

}  // namespace

bool schema_ready(core::Connection& db) {
    // Matching by prefix also catches indexes and unexpected extras, but not SQLite's own
    // sqlite_autoindex_ entries, whose sql is null.
    auto select = db.prepare(
        "SELECT name, type, sql FROM sqlite_master WHERE substr(name, 1, 19) = 'player_note_entries' "
        "OR substr(name, 1, 21) = 'player_note_templates' OR substr(name, 1, 18) = 'player_note_drafts'");
    std::size_t present = 0;
    while (select.step()) {
        const std::string name = select.column_text(0);
        const auto found = expected().find(name);
        if (found == expected().end() || select.column_text(1) != found->second.kind || select.column_is_null(2) ||
            normalised(select.column_text(2)) != found->second.sql) {
            throw std::runtime_error(UNSUPPORTED_LAYOUT);
        }
        ++present;
    }
    // Every counted object matched an expected name, so a lower count means some are missing.
    return present == expected().size();
}

void install_schema(core::Connection& db) {
    if (!db.in_transaction()) throw core::ValueError("Note library installation requires a transaction");
    if (schema_ready(db)) return;
    for (const auto statement : STATEMENTS) db.exec(if_not_exists(statement));
    if (!schema_ready(db)) throw std::runtime_error("Note library installation did not complete");
}

}  // namespace qm::note_library_schema
