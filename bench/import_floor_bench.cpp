// The floor of an import: the exact rows a paste of generated hands writes,
// inserted into a database of the same layout by prepared multi-row INSERTs
// and nothing else. The rows come from a real import: QM_BENCH_HANDS
// generated hands (default 5,000) pasted through Store::import_text in
// batches of 1,000 with 8 preparation workers (that paste's own rate is
// reported too), then every table's rows that the empty store did not hold.
// The floor database starts as a copy of the empty store; the few rows the
// import changed there (counters, markers) get their final values by
// INSERT OR REPLACE after the new rows, inside the same transaction.
//
// Argument 0: every index and trigger in place; rows a trigger already wrote
// are skipped by the insert (OR IGNORE), so the triggers' own work counts.
// Publication headers whose guard accepts only 'building' rows are inserted
// so and then marked with their state by one prepared UPDATE per row, as the
// layout requires of every writer.
// Queue entries the triggers leave that the import's own publication took
// away again are deleted by key (found by one untimed trial).
// Argument 1: the non-unique indexes and every trigger that writes
// (invalidation, queues, counters) absent; every row is inserted, and only
// the guards that refuse stay.
// Two more runs split the cost of the layout itself: argument 2 as 0 with
// the CHECK constraints ignored, argument 3 with every index but without the
// writing triggers.
// All rows go in one transaction, table by table in catalogue order, except
// that a table whose inserts fire a trigger that deletes from another goes
// first.
//
// Reports hands per second and CPU microseconds per hand of the insert, the
// paste's hands per second, and `mismatched_rows`: rows in which the floor
// database and the imported one differ afterwards (0 when the floor wrote
// exactly the import's rows). With QM_BENCH_TABLE_BYTES=1 it prints the
// bytes per hand of every table (its own pages and its indexes', from
// dbstat) once. QM_BENCH_DB_DIR names the folder of the scratch databases
// (default the temporary folder).

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/database_files.hpp"
#include "bench/process_cpu.hpp"
#include "bench/stars_generator.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using qm::core::Connection;
using qm::core::SqlValue;

constexpr int FLOOR_BATCH = 1000;
constexpr int MAX_ROWS_PER_STATEMENT = 64;
constexpr int MAX_PARAMETERS = 32766;

const int FLOOR_HANDS = [] {
    qm::sidecars::register_sidecars();
    const char* text = std::getenv("QM_BENCH_HANDS");
    return text ? std::max(FLOOR_BATCH, std::atoi(text) / FLOOR_BATCH * FLOOR_BATCH) : 5000;
}();

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string upper(std::string text);

struct TableRows {
    std::string name;
    std::vector<std::string> columns;  // with _rowid_ first where the rowid is not a column
    std::vector<SqlValue> values;      // row-major
    std::size_t rows = 0;
    bool replace = false;              // rows the empty store held under the same key
    std::vector<std::string> key;
    int state_column = -1;             // where the table only accepts rows as 'building'
};

struct Layout {
    std::vector<std::string> columns;  // a row's whole content, rowid included
    std::vector<std::string> key;      // what identifies it
};

Layout row_layout(Connection& db, const std::string& table, const std::string& sql) {
    Layout layout;
    std::vector<std::pair<int64_t, std::string>> key;
    bool integer_key = false;
    auto info = db.prepare("SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1)");
    info.bind(1, table);
    while (info.step()) {
        if (info.column_int64(3) != 0) continue;  // generated or hidden
        layout.columns.push_back(info.column_text(0));
        if (info.column_int64(2) > 0) {
            key.emplace_back(info.column_int64(2), info.column_text(0));
            integer_key = upper(info.column_text(1)) == "INTEGER";
        }
    }
    std::sort(key.begin(), key.end());
    const bool without_rowid = upper(sql).find("WITHOUT ROWID") != std::string::npos;
    if (without_rowid) {
        for (const auto& [order, name] : key) layout.key.push_back(name);
    } else if (key.size() == 1 && integer_key) {
        layout.key.push_back(key.front().second);
    } else {
        layout.columns.insert(layout.columns.begin(), "_rowid_");
        layout.key.push_back("_rowid_");
    }
    return layout;
}

std::string same_row(const std::vector<std::string>& columns, const char* left, const char* right) {
    std::string out;
    for (const auto& column : columns) {
        if (!out.empty()) out += " AND ";
        out += std::string(left) + "." + quoted(column) + " IS " + right + "." + quoted(column);
    }
    return out;
}

std::vector<std::string> user_tables(Connection& db, const char* schema) {
    std::vector<std::string> names;
    auto select = db.prepare(std::string("SELECT name FROM ") + schema +
                             ".sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"
                             " AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY rowid");
    while (select.step()) names.push_back(select.column_text(0));
    return names;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

// A trigger writes when its body inserts, updates or deletes; the others
// only refuse (RAISE) and stay with the layout in both runs.
bool writes(const std::string& trigger_sql) {
    const std::string text = upper(trigger_sql);
    const auto begin = text.find(" BEGIN");
    if (begin == std::string::npos) return true;
    const std::string body = text.substr(begin);
    return body.find("INSERT ") != std::string::npos || body.find("DELETE ") != std::string::npos ||
           body.find("UPDATE ") != std::string::npos;
}

// Tables in the order the rows go in: catalogue order, except that a table
// whose inserts fire a trigger deleting from another goes before it (the
// import writes a hand's sources before what is derived from them).
std::vector<std::string> insert_order(Connection& db) {
    const auto tables = user_tables(db, "main");
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < tables.size(); ++i) at[tables[i]] = i;
    std::vector<std::vector<std::size_t>> after(tables.size());
    std::vector<int> before_count(tables.size(), 0);
    auto select = db.prepare("SELECT tbl_name, sql FROM main.sqlite_master WHERE type='trigger'");
    while (select.step()) {
        const std::string text = upper(select.column_text(1));
        const auto begin = text.find(" BEGIN");
        const auto on = at.find(select.column_text(0));
        if (begin == std::string::npos || on == at.end() || text.substr(0, begin).find(" INSERT ON ") == std::string::npos) {
            continue;
        }
        for (auto found = text.find("DELETE FROM ", begin); found != std::string::npos;
             found = text.find("DELETE FROM ", found + 1)) {
            std::string target;
            for (auto c = found + 12; c < text.size() && (std::isalnum(static_cast<unsigned char>(text[c])) || text[c] == '_'); ++c) {
                target += static_cast<char>(std::tolower(static_cast<unsigned char>(text[c])));
            }
            const auto to = at.find(target);
            if (to == at.end() || to->second == on->second) continue;
            after[on->second].push_back(to->second);
            ++before_count[to->second];
        }
    }
    std::vector<std::string> order;
    std::vector<bool> placed(tables.size(), false);
    while (order.size() < tables.size()) {
        std::size_t next = tables.size();
        for (std::size_t i = 0; i < tables.size() && next == tables.size(); ++i) {
            if (!placed[i] && before_count[i] == 0) next = i;
        }
        // A cycle: the earliest table left.
        for (std::size_t i = 0; i < tables.size() && next == tables.size(); ++i) {
            if (!placed[i]) next = i;
        }
        placed[next] = true;
        order.push_back(tables[next]);
        for (const auto target : after[next]) --before_count[target];
    }
    return order;
}

std::string table_sql(Connection& db, const std::string& table) {
    auto select = db.prepare("SELECT sql FROM main.sqlite_master WHERE type='table' AND name=?1");
    select.bind(1, table);
    return select.step() ? select.column_text(0) : std::string();
}

// A publication header whose guard refuses any state but 'building' on
// insert: its rows are inserted so, then marked with their state.
bool building_only(Connection& db, const std::string& table) {
    auto select = db.prepare(
        "SELECT 1 FROM main.sqlite_master WHERE type='trigger' AND tbl_name=?1"
        " AND sql LIKE '%BEFORE INSERT%NEW.state!=''building''%RAISE%'");
    select.bind(1, table);
    return select.step();
}

// In the floor database (the empty store's copy, `imported` attached as
// "done"): deletes the rows the import removed and returns, per table, the
// rows the import's database holds and the floor does not, new keys apart
// from keys whose row changed.
std::vector<TableRows> rows_to_insert(Connection& db) {
    std::vector<TableRows> out;
    for (const auto& table : insert_order(db)) {
        const Layout layout = row_layout(db, table, table_sql(db, table));
        std::string list;
        for (const auto& column : layout.columns) list += (list.empty() ? "" : ", ") + std::string("x.") + quoted(column);
        const std::string same = same_row(layout.columns, "x", "y");
        const std::string same_key = same_row(layout.key, "x", "y");
        const std::string t = quoted(table);
        db.exec("DELETE FROM main." + t + " AS x WHERE NOT EXISTS (SELECT 1 FROM done." + t + " AS y WHERE " +
                same_key + ")");
        for (const bool replace : {false, true}) {
            TableRows rows;
            rows.name = table;
            rows.columns = layout.columns;
            rows.replace = replace;
            rows.key = layout.key;
            if (building_only(db, table)) {
                rows.state_column = static_cast<int>(
                    std::find(layout.columns.begin(), layout.columns.end(), "state") - layout.columns.begin());
            }
            auto select = db.prepare("SELECT " + list + " FROM done." + t + " AS x WHERE " +
                                     (replace ? "" : "NOT ") + "EXISTS (SELECT 1 FROM main." + t + " AS y WHERE " +
                                     same_key + ") AND NOT EXISTS (SELECT 1 FROM main." + t + " AS y WHERE " + same +
                                     ")");
            const int width = static_cast<int>(rows.columns.size());
            while (select.step()) {
                for (int i = 0; i < width; ++i) rows.values.push_back(select.column_value(i));
                ++rows.rows;
            }
            if (rows.rows > 0) out.push_back(std::move(rows));
        }
    }
    // Changed rows (counters, markers) last, with their final values.
    std::stable_partition(out.begin(), out.end(), [](const TableRows& rows) { return !rows.replace; });
    return out;
}

std::string insert_sql(const TableRows& table, std::size_t rows, bool ignore) {
    const char* verb = table.replace ? "INSERT OR REPLACE" : ignore ? "INSERT OR IGNORE" : "INSERT";
    std::string columns;
    std::string one = "(";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        columns += (i ? ", " : "") + quoted(table.columns[i]);
        one += i ? ", ?" : "?";
    }
    one += ")";
    std::string sql = std::string(verb) + " INTO main." + quoted(table.name) + "(" +
                      columns + ") VALUES " + one;
    for (std::size_t i = 1; i < rows; ++i) sql += ", " + one;
    return sql;
}

// Each table's rows by one statement of up to 64 rows, prepared once, and
// one more for the remainder.
void write_rows(Connection& db, const std::vector<TableRows>& tables, bool ignore) {
    const SqlValue building = std::string("building");
    for (const auto& table : tables) {
        const std::size_t width = table.columns.size();
        const auto value = [&](std::size_t i) -> const SqlValue& {
            return static_cast<int>(i % width) == table.state_column ? building : table.values[i];
        };
        const std::size_t per =
            std::max<std::size_t>(1, std::min<std::size_t>(MAX_ROWS_PER_STATEMENT, MAX_PARAMETERS / width));
        auto full = db.prepare(insert_sql(table, per, ignore));
        std::size_t row = 0;
        for (; row + per <= table.rows; row += per) {
            int parameter = 1;
            for (std::size_t i = row * width; i < (row + per) * width; ++i) full.bind(parameter++, value(i));
            full.run();
            full.reset();
        }
        if (row < table.rows) {
            auto rest = db.prepare(insert_sql(table, table.rows - row, ignore));
            int parameter = 1;
            for (std::size_t i = row * width; i < table.rows * width; ++i) rest.bind(parameter++, value(i));
            rest.run();
        }
    }
    for (const auto& table : tables) {
        if (table.state_column < 0) continue;
        const std::size_t width = table.columns.size();
        std::string sql = "UPDATE main." + quoted(table.name) + " SET state=?1 WHERE ";
        std::vector<std::size_t> key_at;
        for (const auto& column : table.key) {
            key_at.push_back(static_cast<std::size_t>(
                std::find(table.columns.begin(), table.columns.end(), column) - table.columns.begin()));
            sql += (key_at.size() > 1 ? " AND " : "") + quoted(column) + "=?" + std::to_string(key_at.size() + 1);
        }
        auto mark = db.prepare(sql);
        for (std::size_t row = 0; row < table.rows; ++row) {
            const std::size_t at = row * width;
            mark.bind(1, table.values[at + static_cast<std::size_t>(table.state_column)]);
            for (std::size_t k = 0; k < key_at.size(); ++k) mark.bind(static_cast<int>(k + 2), table.values[at + key_at[k]]);
            mark.run();
            mark.reset();
        }
    }
}

// Rows the triggers leave that the import did not keep (queue entries its
// own publication acknowledged), by key.
struct Leftover {
    std::string table;
    std::vector<std::string> key;
    std::vector<SqlValue> values;
};

// The leftovers of writing `tables`, found by writing them once and
// rolling back (`done` attached).
std::vector<Leftover> leftovers(Connection& db, const std::vector<TableRows>& tables, bool ignore) {
    std::vector<Leftover> out;
    db.exec("BEGIN IMMEDIATE");
    write_rows(db, tables, ignore);
    for (const auto& table : user_tables(db, "main")) {
        const Layout layout = row_layout(db, table, table_sql(db, table));
        std::string keys;
        for (const auto& column : layout.key) keys += (keys.empty() ? "" : ", ") + std::string("x.") + quoted(column);
        auto select = db.prepare("SELECT " + keys + " FROM main." + quoted(table) + " AS x WHERE NOT EXISTS (SELECT 1 FROM done." +
                                 quoted(table) + " AS y WHERE " + same_row(layout.key, "x", "y") + ")");
        Leftover left{table, layout.key, {}};
        while (select.step()) {
            for (std::size_t i = 0; i < layout.key.size(); ++i) left.values.push_back(select.column_value(static_cast<int>(i)));
        }
        if (!left.values.empty()) out.push_back(std::move(left));
    }
    db.exec("ROLLBACK");
    return out;
}

// The timed part: every row, then the leftovers removed, one transaction.
void insert_all(Connection& db, const std::vector<TableRows>& tables, const std::vector<Leftover>& left, bool ignore) {
    db.exec("BEGIN IMMEDIATE");
    write_rows(db, tables, ignore);
    for (const auto& table : left) {
        std::string sql = "DELETE FROM main." + quoted(table.table) + " WHERE ";
        for (std::size_t k = 0; k < table.key.size(); ++k) {
            sql += (k ? " AND " : "") + quoted(table.key[k]) + "=?" + std::to_string(k + 1);
        }
        auto remove = db.prepare(sql);
        for (std::size_t at = 0; at < table.values.size(); at += table.key.size()) {
            for (std::size_t k = 0; k < table.key.size(); ++k) remove.bind(static_cast<int>(k + 1), table.values[at + k]);
            remove.run();
            remove.reset();
        }
    }
    db.exec("COMMIT");
}

// Non-unique indexes and the triggers that write.
void drop_secondary(Connection& db, bool indexes) {
    std::vector<std::string> drops;
    auto select = db.prepare(
        "SELECT type, name, sql FROM main.sqlite_master m WHERE (type='index' AND sql IS NOT NULL AND NOT EXISTS"
        " (SELECT 1 FROM pragma_index_list(m.tbl_name) l WHERE l.name=m.name AND l.\"unique\"))"
        " OR type='trigger' ORDER BY rowid");
    while (select.step()) {
        if (select.column_text(0) == "trigger" ? !writes(select.column_text(2)) : !indexes) continue;
        drops.push_back("DROP " + select.column_text(0) + " main." + quoted(select.column_text(1)));
    }
    for (const auto& drop : drops) db.exec(drop);
}

int64_t mismatched_rows(Connection& db) {
    int64_t total = 0;
    for (const auto& table : user_tables(db, "main")) {
        const auto columns = row_layout(db, table, table_sql(db, table)).columns;
        for (const auto& [from, to] : {std::pair{"main", "done"}, std::pair{"done", "main"}}) {
            const int64_t count = db.query_int64(std::string("SELECT count(*) FROM ") + from + "." + quoted(table) +
                                                 " AS x WHERE NOT EXISTS (SELECT 1 FROM " + to + "." + quoted(table) +
                                                 " AS y WHERE " + same_row(columns, "x", "y") + ")")
                                      .value_or(0);
            if (count > 0) std::printf("%s: %lld rows only in %s\n", table.c_str(), static_cast<long long>(count), from);
            total += count;
        }
    }
    return total;
}

// Bytes per table (its own b-tree and its indexes') in `path` less `base`.
void print_table_bytes(const std::string& path, const std::string& base) {
    std::map<std::string, std::pair<double, double>> bytes;  // table -> (rows, indexes)
    for (const auto& [file, sign] : {std::pair{path, 1.0}, std::pair{base, -1.0}}) {
        Connection db(file);
        auto select = db.prepare(
            "SELECT m.tbl_name, m.type, sum(s.pgsize) FROM dbstat AS s JOIN sqlite_master AS m ON m.name = s.name"
            " GROUP BY m.tbl_name, m.type");
        while (select.step()) {
            auto& entry = bytes[select.column_text(0)];
            (select.column_text(1) == "index" ? entry.second : entry.first) +=
                sign * static_cast<double>(select.column_int64(2));
        }
    }
    std::vector<std::pair<std::string, std::pair<double, double>>> sorted(bytes.begin(), bytes.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second.first + a.second.second > b.second.first + b.second.second;
    });
    double total = 0;
    std::printf("%-40s %12s %12s\n", "table (bytes per hand)", "rows", "indexes");
    for (const auto& [name, entry] : sorted) {
        if (entry.first + entry.second <= 0) continue;
        total += entry.first + entry.second;
        std::printf("%-40s %12.1f %12.1f\n", name.c_str(), entry.first / FLOOR_HANDS, entry.second / FLOOR_HANDS);
    }
    std::printf("%-40s %12.1f\n", "total", total / FLOOR_HANDS);
}

struct Imported {
    std::string empty;
    std::string done;
    double paste_seconds = 0;
    int64_t imported = 0;
    Imported() = default;
    Imported(Imported&&) = default;
    Imported(const Imported&) = delete;
    ~Imported() {
        if (!empty.empty()) bench_files::remove_database(empty);
        if (!done.empty()) bench_files::remove_database(done);
    }
};

// The empty store and the store after the paste, made once per process.
const Imported& imported_store() {
    static const Imported made = [] {
        Imported out;
        const char* given = std::getenv("QM_BENCH_DB_DIR");
        const fs::path dir = given != nullptr ? fs::path(given) : fs::temp_directory_path();
        const std::string stem = "quillmark-floor-" + std::to_string(::getpid());
        out.empty = (dir / (stem + "-empty.sqlite3")).string();
        out.done = (dir / (stem + "-done.sqlite3")).string();
        bench_files::remove_database(out.empty);
        bench_files::remove_database(out.done);
        {
            qm::store::Store store(out.empty, nullptr, false);
            store.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
            store.close();
        }
        fs::copy_file(out.empty, out.done);
        const auto texts = stars_bench::pasted_batches(FLOOR_HANDS, FLOOR_BATCH, 20241214, 47000000000);
        {
            qm::store::Store store(out.done, nullptr, false);
            const auto start = std::chrono::steady_clock::now();
            for (const auto& text : texts) {
                qm::import_transaction::ImportRequest request;
                request.text = text;
                request.filename = "pasted history";
                out.imported += qm::import_transaction::import_text(store, request, {.workers = 8}).imported;
            }
            out.paste_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            store.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
            store.close();
        }
        const char* print = std::getenv("QM_BENCH_TABLE_BYTES");
        if (print != nullptr && std::string(print) == "1") print_table_bytes(out.done, out.empty);
        return out;
    }();
    return made;
}

void BM_ImportFloor(benchmark::State& state) {
    const int64_t mode = state.range(0);
    const bool bare = mode == 1 || mode == 3;
    const Imported& source = imported_store();
    const std::string path = source.empty + "-floor.sqlite3";
    int64_t mismatched = 0, rows = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench_files::remove_database(path);
        fs::copy_file(source.empty, path);
        Connection db(path);
        db.query_text("PRAGMA journal_mode=WAL");
        db.exec("ATTACH DATABASE '" + source.done + "' AS done");
        if (bare) drop_secondary(db, mode == 1);
        if (mode == 2) db.exec("PRAGMA ignore_check_constraints=ON");
        const auto tables = rows_to_insert(db);
        const auto left = leftovers(db, tables, !bare);
        db.exec("DETACH DATABASE done");
        rows = 0;
        for (const auto& table : tables) rows += static_cast<int64_t>(table.rows);
        state.ResumeTiming();
        const double before = bench_cpu::process_seconds();
        insert_all(db, tables, left, !bare);
        cpu += bench_cpu::process_seconds() - before;
        state.PauseTiming();
        db.exec("ATTACH DATABASE '" + source.done + "' AS done");
        db.exec("PRAGMA ignore_check_constraints=OFF");
        mismatched = mismatched_rows(db);
        db.close();
        bench_files::remove_database(path);
        state.ResumeTiming();
    }
    const double hands = static_cast<double>(FLOOR_HANDS) * static_cast<double>(state.iterations());
    state.counters["hands_per_second"] = benchmark::Counter(hands, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_hand"] = cpu * 1e6 / hands;
    state.counters["rows_per_hand"] = static_cast<double>(rows) / FLOOR_HANDS;
    state.counters["mismatched_rows"] = static_cast<double>(mismatched);
    state.counters["paste_hands_per_second"] = static_cast<double>(source.imported) / source.paste_seconds;
    static const char* const labels[] = {"every index and trigger", "without secondary indexes and writing triggers",
                                         "every index and trigger, CHECK constraints ignored",
                                         "every index, without writing triggers"};
    state.SetLabel(labels[mode]);
}

BENCHMARK(BM_ImportFloor)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
