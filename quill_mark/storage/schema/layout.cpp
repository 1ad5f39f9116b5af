#include "quill_mark/storage/schema/layout.hpp"

#include <algorithm>
#include <stdexcept>
#include <cctype>

namespace qm::layout {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The cast keeps isalnum defined for bytes above 127, which are negative where char is signed.
bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads the next bare word at `pos` (after white space); empty when the next
// character does not start a word.
std::string_view next_word(std::string_view text, size_t& pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    // On return `pos` stands just after the word. When no word follows, the blanks before it have
    // still been consumed.
    size_t start = pos;
    while (pos < text.size() && is_word_char(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

std::string_view trim_statement_end(std::string_view text) {
    while (!text.empty() && (is_space(text.back()) || text.back() == ';')) text.remove_suffix(1);
    return text;
}

}  // namespace

// For example, "create unique index if not exists a on t(x);" becomes "CREATE UNIQUE INDEX a on
// t(x)". A text that does not start with CREATE comes back with only its end trimmed.
std::string kept_form(std::string_view ddl) {
    size_t pos = 0;
    if (!iequals(next_word(ddl, pos), "create")) return std::string(trim_statement_end(ddl));
    bool unique = false;
    std::string_view word = next_word(ddl, pos);
    // The modifiers are accepted in any order and number. Only UNIQUE is remembered, because the
    // kept form repeats it and drops TEMP.
    while (iequals(word, "temp") || iequals(word, "temporary") || iequals(word, "unique")) {
        unique = unique || iequals(word, "unique");
        word = next_word(ddl, pos);
    }
    std::string kind;
    for (std::string_view known : {"TABLE", "INDEX", "TRIGGER", "VIEW"}) {
        if (iequals(word, known)) kind = known;
    }
    // A kind outside the four, such as CREATE VIRTUAL TABLE, is not respelled; only its end is
    // trimmed.
    if (kind.empty()) return std::string(trim_statement_end(ddl));
    size_t name_start = pos;
    // The look-ahead works on copies of the position. `name_start` moves only when IF, NOT and
    // EXISTS all follow each other, so an object that is itself named "if" keeps its name.
    size_t probe = pos;
    if (iequals(next_word(ddl, probe), "if")) {
        size_t after_if = probe;
        if (iequals(next_word(ddl, after_if), "not") && iequals(next_word(ddl, after_if), "exists")) {
            name_start = after_if;
        }
    }
    while (name_start < ddl.size() && is_space(ddl[name_start])) ++name_start;
    std::string out = "CREATE ";
    if (unique) out += "UNIQUE ";
    out += kind;
    out += ' ';
    out += trim_statement_end(ddl.substr(name_start));
    return out;
}

// A blank is written only when another character follows it, so leading white space leaves
// nothing. For example, "  a \n b ;" is built up as "a b ;", then loses the semicolon and the
// blank before it and ends as "a b".
std::string collapse_blanks(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    bool in_space = false;
    for (char c : sql) {
        if (is_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) out += ' ';
        in_space = false;
        out += c;
    }
    if (!out.empty() && out.back() == ';') out.pop_back();
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Folding covers the whole text, string literals included. A final ";" is not removed here;
// same_stripped relies on kept_form for that.
std::string strip_fold(std::string_view sql, bool drop_quotes) {
    std::string out;
    out.reserve(sql.size());
    for (char c : sql) {
        if (is_space(c)) continue;
        if (drop_quotes && c == '"') continue;
        out += lower(c);
    }
    return out;
}

// Only the expected side goes through kept_form. `kept` is taken as catalogue text, so its leading
// keywords must already be in SQLite's spelling.
bool same_blanks(std::string_view kept, std::string_view expected_ddl) {
    return collapse_blanks(kept) == collapse_blanks(kept_form(expected_ddl));
}

// Stored names are lower-cased before the comparison but the layout's are not, so `prefix`,
// `table` and `index` must be given in lower case. The condition on `sql` leaves out the automatic
// indexes of the table's constraints, which keep no text.
bool table_and_index_ready(core::Connection& db, const TableAndIndex& layout) {
    auto objects = db.prepare(
        "SELECT type, lower(name), sql FROM sqlite_schema WHERE substr(lower(name),1,length(?1))=?1"
        " OR (lower(tbl_name)=?2 AND sql IS NOT NULL)");
    objects.bind(1, layout.prefix).bind(2, layout.table);
    bool table = false, index = false;
    while (objects.step()) {
        const std::string type = objects.column_text(0);
        const std::string name = objects.column_text(1);
        const auto sql = objects.column_optional_text(2);
        if (type == "table" && name == layout.table && sql && same_stripped(*sql, layout.table_sql)) {
            table = true;
        } else if (type == "index" && name == layout.index && sql && same_stripped(*sql, layout.index_sql)) {
            index = true;
        } else {
            // Anything else the query finds ends here, for example a trigger on the table, a third
            // object with the prefix, or one of the two with a changed definition.
            throw std::runtime_error(layout.unsupported);
        }
    }
    // Equal flags mean both objects exist or neither does; one without the other is a half-built
    // library.
    if (table != index) throw std::runtime_error(layout.incomplete);
    return table;
}

bool same_stripped(std::string_view kept, std::string_view expected_ddl, bool drop_quotes) {
    // The kept text may itself still carry "IF NOT EXISTS" when a caller hands
    // in a statement rather than a catalogue entry; both sides are put into
    // the kept form first.
    return strip_fold(kept_form(kept), drop_quotes) == strip_fold(kept_form(expected_ddl), drop_quotes);
}

// The search resumes after the marker in the template, never in the inserted name, so a name that
// contains the marker cannot cause a loop. A template without a marker is returned unchanged.
std::string render_template(std::string_view ddl_template, std::string_view table) {
    static constexpr std::string_view marker = "{table}";
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = ddl_template.find(marker, pos);
        if (hit == std::string_view::npos) break;
        out.append(ddl_template.substr(pos, hit - pos));
        out.append(table);
        pos = hit + marker.size();
    }
    out.append(ddl_template.substr(pos));
    return out;
}

// The name must match in letter case too. Only the main schema is read, so a temporary object of
// the same name is not found.
std::optional<CatalogueEntry> catalogue_entry(core::Connection& db, std::string_view name) {
    auto stmt = db.prepare("SELECT type, sql FROM main.sqlite_master WHERE name = ?1");
    stmt.bind(1, name);
    if (!stmt.step()) return std::nullopt;
    return CatalogueEntry{stmt.column_text(0), stmt.column_optional_text(1)};
}

std::map<std::string, CatalogueEntry, std::less<>> catalogue_entries(core::Connection& db,
                                                                     const std::vector<std::string_view>& names) {
    // One placeholder is written per name and the names are bound. An empty list gives "IN ()",
    // which SQLite accepts and which matches nothing.
    std::string sql = "SELECT name, type, sql FROM main.sqlite_master WHERE name IN (";
    for (size_t i = 0; i < names.size(); ++i) sql += i ? ",?" : "?";
    auto select = db.prepare(sql + ")");
    for (size_t i = 0; i < names.size(); ++i) select.bind(static_cast<int>(i + 1), names[i]);
    std::map<std::string, CatalogueEntry, std::less<>> found;
    while (select.step()) {
        found[select.column_text(0)] = CatalogueEntry{select.column_text(1), select.column_optional_text(2)};
    }
    return found;
}

std::optional<std::string> kept_definition(core::Connection& db, std::string_view type, std::string_view name) {
    auto stmt = db.prepare("SELECT sql FROM main.sqlite_master WHERE type = ?1 AND name = ?2");
    stmt.bind(1, type).bind(2, name);
    if (!stmt.step()) return std::nullopt;
    return stmt.column_optional_text(0);
}

bool table_exists(core::Connection& db, std::string_view table) {
    auto entry = catalogue_entry(db, table);
    return entry && entry->type == "table";
}

// table_xinfo also lists hidden and generated columns, which table_info leaves out. A table that
// does not exist gives an empty vector.
std::vector<Column> table_columns(core::Connection& db, std::string_view table) {
    auto stmt = db.prepare(
        "SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1, 'main') ORDER BY cid");
    stmt.bind(1, table);
    std::vector<Column> columns;
    while (stmt.step()) {
        Column column;
        column.name = stmt.column_text(0);
        column.declared_type = stmt.column_text(1);
        column.not_null = stmt.column_int64(2) != 0;
        column.primary_key = static_cast<int>(stmt.column_int64(3));
        column.hidden = static_cast<int>(stmt.column_int64(4));
        columns.push_back(std::move(column));
    }
    return columns;
}

std::optional<Column> find_column(const std::vector<Column>& columns, std::string_view name) {
    for (const auto& column : columns) {
        if (column.name == name) return column;
    }
    return std::nullopt;
}

// Key order can differ from column order: with PRIMARY KEY(b, a), column a carries 2 and b carries
// 1, and the result is b, a.
std::vector<std::string> primary_key(const std::vector<Column>& columns) {
    std::vector<const Column*> keyed;
    for (const auto& column : columns) {
        if (column.primary_key > 0) keyed.push_back(&column);
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const Column* a, const Column* b) { return a->primary_key < b->primary_key; });
    std::vector<std::string> names;
    for (const Column* column : keyed) names.push_back(column->name);
    return names;
}

std::vector<Index> table_indexes(core::Connection& db, std::string_view table) {
    std::vector<Index> indexes;
    {
        auto list = db.prepare(
            "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1, 'main') ORDER BY seq");
        list.bind(1, table);
        while (list.step()) {
            Index index;
            index.name = list.column_text(0);
            index.unique = list.column_int64(1) != 0;
            index.origin = list.column_text(2);
            index.partial = list.column_int64(3) != 0;
            indexes.push_back(std::move(index));
        }
    }
    // One statement serves all indexes, so it is reset and its binding cleared before each name.
    // The key filter leaves out the auxiliary columns SQLite appends, such as the rowid.
    auto info = db.prepare(
        "SELECT cid, name, coll FROM pragma_index_xinfo(?1, 'main') WHERE key = 1 ORDER BY seqno");
    for (auto& index : indexes) {
        info.reset().clear_bindings();
        info.bind(1, index.name);
        while (info.step()) {
            IndexColumn column;
            // SQLite reports cid -2 for an expression, which has no column name.
            column.expression = info.column_int64(0) == -2;
            column.name = info.column_optional_text(1).value_or("");
            column.collation = info.column_optional_text(2).value_or("");
            index.columns.push_back(std::move(column));
        }
    }
    return indexes;
}

// Each position not preceded by a word character is tried as a start. "NOT \n NULL" holds "not
// null", while "notes" does not hold "not", because the character after the match continues the
// word.
bool contains_word(std::string_view text, std::string_view word) {
    for (size_t start = 0; start < text.size(); ++start) {
        if (start > 0 && is_word_char(text[start - 1])) continue;
        size_t t = start;
        size_t w = 0;
        bool matched = true;
        while (w < word.size()) {
            if (word[w] == ' ') {
                if (t >= text.size() || !is_space(text[t])) {
                    matched = false;
                    break;
                }
                while (t < text.size() && is_space(text[t])) ++t;
                ++w;
                continue;
            }
            if (t >= text.size() || lower(text[t]) != lower(word[w])) {
                matched = false;
                break;
            }
            ++t;
            ++w;
        }
        if (matched && (t >= text.size() || !is_word_char(text[t]))) return true;
    }
    return false;
}

}  // namespace qm::layout
