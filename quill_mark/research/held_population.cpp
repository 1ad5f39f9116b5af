/*
 * Lets statements of one report share a single copy of a costly SQL stage by changing the text of
 * those that would repeat it. HeldPopulation does this in its constructor, on the view's own
 * chain; HeldBase records the view's text up to the end of research_base and makes its copy when
 * the first statement that fits arrives through held_statement. Active HeldBase objects form a
 * per-thread stack searched from the innermost outward, so they must end in reverse order of
 * creation. The replaced stage stays in the text under a _source name, which keeps the bound
 * values lined up.
 */
#include "quill_mark/research/held_population.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::held_population {

namespace {

constexpr std::string_view STAGE = ",context_population AS (";

// Set only by RecomputeEveryStatement, and per thread, so turning the copies off on one thread
// leaves the reports of other threads as they were.
thread_local bool recompute = false;

// The head ends in the opening parenthesis, which gives the place where the stage starts; the name
// stops before it, so a hint can stand between the two.
constexpr std::string_view BASE_HEAD = ",research_base AS (";
constexpr std::string_view BASE_NAME = ",research_base AS ";
// A stage kept inline, as the statements that read a stage twice ask.
constexpr std::string_view INLINE = "NOT MATERIALIZED ";
constexpr const char* INLINE_HEAD = " AS NOT MATERIALIZED (";

// Top of this thread's stack of active objects, linked through before_; null while none is active.
thread_local HeldBase* innermost = nullptr;

// The wider stage's form: one projection of its joined rows, ending in a
// filter that keeps them all.
constexpr std::string_view PROJECTION = "(SELECT ";
constexpr std::string_view KEEP_ALL = " WHERE 1=1)";
// The copy's column of the view's condition, outside every stage's names.
constexpr std::string_view SELECTED = "_held_in_view";
// Words that, at the stage's own level, let a row's values depend on other
// rows, so its WHERE could not move into a column.
const std::set<std::string, std::less<>> ACROSS_ROWS{
    "distinct", "all", "group", "having", "window", "over", "limit", "offset", "order", "union", "intersect",
    "except", "values", "count", "sum", "total", "avg", "min", "max", "group_concat", "string_agg",
    "json_group_array", "json_group_object", "jsonb_group_array", "jsonb_group_object"};

// The wider stage with the view's condition as its first column.
std::string selecting(std::string_view stage, std::string_view filter) {
    // With the filter `a>5`, the stage `(SELECT a FROM t WHERE 1=1)` becomes `(SELECT (CASE WHEN
    // (a>5) THEN 1 ELSE 0 END) AS _held_in_view,a FROM t WHERE 1=1)`. A condition that comes out
    // NULL gives 0, just as WHERE would drop the row.
    return std::string(PROJECTION) + "(CASE WHEN (" + std::string(filter) + ") THEN 1 ELSE 0 END) AS " +
           std::string(SELECTED) + "," + std::string(stage.substr(PROJECTION.size()));
}

// `text` with every stage head's inline hint read away.
std::string plain(std::string_view text) {
    return sql_rewrite::rewrite(text, {{sql_rewrite::Rule::Kind::marker, INLINE_HEAD, " AS ("}}).sql;
}

// Errs towards refusal: a plain column that happens to be called total also counts, and the cost
// is only that the wider stage is not held.
bool across_rows(std::string_view text) {
    for (const auto& word : sql_rewrite::top_level_words(text)) {
        if (ACROSS_ROWS.count(word.text)) return true;
    }
    return false;
}

bool word_char(char c) {
    // Bytes from 0x80 up count as name characters because SQLite accepts them in unquoted
    // identifiers.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first character at or after `at` that is not white space.
char next_char(std::string_view text, std::size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // The end of the text reads as a NUL, which equals none of the characters the callers compare
    // with.
    return at < text.size() ? text[at] : '\0';
}

// `relation.*` starting at the word `w`.
bool qualified_star(std::string_view text, const sql_rewrite::Word& w) {
    std::size_t at = w.end;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at < text.size() && text[at] == '.' && next_char(text, at + 1) == '*';
}

// Bound values equal in storage class and bits (0.0 and -0.0 differ).
bool same_values(const std::vector<core::SqlValue>& a, const std::vector<core::SqlValue>& b) {
    // Walks the length of `a` only, so the caller must make sure that `b` is at least as long;
    // values of `b` beyond that are ignored.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].index() != b[i].index()) return false;
        if (const auto* x = std::get_if<double>(&a[i])) {
            // Comparing with == would take 0.0 for -0.0 and would never match a NaN with itself;
            // comparing the bytes avoids both.
            if (std::memcmp(x, &std::get<double>(b[i]), sizeof(double)) != 0) return false;
        } else if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Quotes a name for SQL by doubling each quote inside it, so `a"b` becomes `"a""b"`.
std::string identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string fresh_name(std::string_view prefix) {
    // One counter serves every prefix and thread, so two copies cannot share a number:
    // held_population_1 may be followed by held_base_2.
    static std::atomic<uint64_t> next{0};
    return std::string(prefix) + std::to_string(++next);
}

bool recomputing() { return recompute; }

// Each early return leaves rows_ null and the view's text untouched, so held() answers false and
// the chain runs as it was.
HeldPopulation::HeldPopulation(stat_research::StatResearch& research, stat_research::ResearchView& view) {
    if (recompute || !core::member(view.members, "analysis_selection").is_object()) return;
    const auto at = view.sql.find(STAGE);
    // With two heads in the text it would be unclear which one to redirect, so the stage must
    // occur exactly once.
    if (at == std::string::npos || view.sql.find(STAGE, at + 1) != std::string::npos) return;
    // Built from the text before the replacement below; built afterwards, it would read from the
    // copy it is meant to fill.
    const std::string read = view.sql + " SELECT * FROM context_population";
    if (!core::HeldRows::distinct_columns(research.db(), read)) return;
    research.check();
    rows_ = std::make_unique<core::HeldRows>(research.db(), fresh_name(), read, view.args,
                                             [&research] { research.check(); });
    // The old body becomes the stage held_population_1_source, for example, while
    // context_population turns into `SELECT * FROM held_population_1`. The replacement ends in an
    // open parenthesis because the old body and its closing parenthesis follow it.
    view.sql.replace(at, STAGE.size(),
                     ",context_population AS (SELECT * FROM " + rows_->name() + ")," + rows_->name() + "_source AS (");
}

HeldPopulation::~HeldPopulation() = default;

HeldBase::HeldBase(core::Connection& db, const stat_research::ResearchView& view,
                   const std::vector<std::string>& readers, std::function<void()> check,
                   const stat_research::ResearchView* wider)
    : db_(&db), check_(std::move(check)) {
    if (recompute) return;
    // The head must be the one stage head of the text, outside any literal.
    const auto at = view.sql.find(BASE_HEAD);
    if (at == std::string::npos || view.sql.find(BASE_HEAD, at + 1) != std::string::npos) return;
    if (sql_rewrite::rewrite(view.sql, {{sql_rewrite::Rule::Kind::marker, std::string(BASE_HEAD), std::string(BASE_HEAD)}})
            .counts[0] != 1) {
        return;
    }
    // Points at the head's own parenthesis, so stage_ keeps both its opening and its closing one
    // and can be put after BASE_NAME as it stands.
    const std::size_t open = at + BASE_HEAD.size() - 1;
    const std::size_t end = sql_rewrite::closing_end(view.sql, open);
    if (end == std::string::npos) return;
    prefix_ = view.sql.substr(0, at);
    plain_prefix_ = plain(prefix_);
    stage_ = view.sql.substr(open, end - open);
    // A chain that cannot be read up to the stage alone is left to its
    // readers.
    try {
        core::Statement probe = db.prepare(prefix_ + std::string(BASE_NAME) + stage_ + " SELECT * FROM research_base");
        // The probe stops at the end of the stage, so its parameter count tells how many leading
        // values belong to the prefix and the stage. If it has 4 and the view binds 7, the first 4
        // are kept and the last 3 may differ between readers.
        const auto bound = static_cast<std::size_t>(probe.parameter_count());
        if (bound > view.args.size()) return;
        args_.assign(view.args.begin(), view.args.begin() + static_cast<std::ptrdiff_t>(bound));
        columns_ = probe.column_names();
    } catch (const std::exception&) {
        return;
    }
    std::set<std::string> distinct;
    for (const auto& column : columns_) distinct.insert(lower(column));
    // Names are compared without case, as SQLite does. Two columns that differ only in case could
    // not be told apart by name in the copy.
    if (distinct.size() != columns_.size() || columns_.empty()) return;
    active_ = true;
    if (wider) widen(*wider);
    for (const auto& text : readers) {
        std::string_view hint;
        bool wide = false;
        // Readers only name columns: their values are not known yet.
        const auto after = downstream(text, nullptr, hint, wide);
        if (!after) continue;
        // A reader that repeats another chain, or could see columns it does not name, adds nothing
        // here.
        if (const auto names = named(*after)) wanted_.insert(names->begin(), names->end());
    }
    // Joining the stack comes last, after every early return, so an object that holds nothing is
    // never on it.
    before_ = innermost;
    innermost = this;
}

HeldBase::~HeldBase() {
    // Pops this object by putting back the one that was on top before it, which is right only if
    // the newer ones are already gone.
    if (active_) innermost = before_;
}

void HeldBase::widen(const stat_research::ResearchView& wider) {
    const std::string& sql = wider.sql;
    if (sql.compare(0, prefix_.size(), prefix_) != 0 ||
        sql.compare(prefix_.size(), BASE_HEAD.size(), BASE_HEAD) != 0 ||
        sql_rewrite::rewrite(sql, {{sql_rewrite::Rule::Kind::marker, std::string(BASE_HEAD), std::string(BASE_HEAD)}})
                .counts[0] != 1) {
        return;
    }
    const std::size_t open = prefix_.size() + BASE_HEAD.size() - 1;
    const std::size_t end = sql_rewrite::closing_end(sql, open);
    if (end == std::string::npos) return;
    const std::string stage = sql.substr(open, end - open);
    // The length test keeps the two patterns from sharing a character: `(SELECT WHERE 1=1)` has 18
    // characters and satisfies both comparisons, but 8 and 11 are needed.
    if (stage.compare(0, PROJECTION.size(), PROJECTION) != 0 || stage.size() < PROJECTION.size() + KEEP_ALL.size() ||
        stage.compare(stage.size() - KEEP_ALL.size(), KEEP_ALL.size(), KEEP_ALL) != 0) {
        return;
    }
    const std::string body = stage.substr(0, stage.size() - KEEP_ALL.size());
    std::string filter;
    if (stage != stage_) {
        // The view's stage: the same projection, its own condition last.
        const std::string where = body + " WHERE ";
        if (stage_.compare(0, where.size(), where) != 0) return;
        // The last character is the stage's closing parenthesis and is left out: `(SELECT a FROM t
        // WHERE a>5)` gives `a>5`.
        filter = stage_.substr(where.size(), stage_.size() - where.size() - 1);
        if (across_rows(filter)) return;
    }
    // Dropping the opening parenthesis brings the words of the body to the top level, where the
    // check looks.
    if (across_rows(std::string_view(body).substr(1))) return;
    std::vector<core::SqlValue> values;
    try {
        // Every value the wider stage binds comes before it, the same as the
        // view's; the view's condition binds the rest.
        const auto before = static_cast<std::size_t>(db_->prepare(prefix_ + " SELECT 1").parameter_count());
        core::Statement probe = db_->prepare(prefix_ + std::string(BASE_NAME) + stage + " SELECT * FROM research_base");
        // An equal count means the wider stage binds nothing itself. The values in args_ then
        // still fit once the filter moves to the front of the stage: first those of the prefix,
        // then those of the filter.
        if (static_cast<std::size_t>(probe.parameter_count()) != before || probe.column_names() != columns_) return;
        if (wider.args.size() < before || args_.size() < before) return;
        values.assign(wider.args.begin(), wider.args.begin() + static_cast<std::ptrdiff_t>(before));
        if (!same_values(values, args_)) return;
        if (filter.empty()) {
            if (args_.size() != before) return;
        } else {
            if (std::find_if(columns_.begin(), columns_.end(), [](const std::string& column) {
                    return lower(column) == SELECTED;
                }) != columns_.end()) {
                return;
            }
            core::Statement selected = db_->prepare(prefix_ + std::string(BASE_NAME) + selecting(stage, filter) +
                                                    " SELECT * FROM research_base");
            if (static_cast<std::size_t>(selected.parameter_count()) != args_.size()) return;
        }
    } catch (const std::exception&) {
        return;
    }
    // The members are set only after every check has passed, so a failure above leaves wide_stage_
    // empty and widened() false.
    wide_stage_ = stage;
    wide_args_ = std::move(values);
    filter_ = std::move(filter);
}

std::optional<std::string_view> HeldBase::downstream(std::string_view sql, const std::vector<core::SqlValue>* args,
                                                     std::string_view& hint, bool& wide) const {
    // A stage before research_base may be asked to stay inline: that changes
    // its plan, never its rows.
    const std::size_t head = sql.find(BASE_NAME);
    if (head == std::string_view::npos) return std::nullopt;
    // The exact comparison comes first because it is cheap; the hints are read away only when the
    // texts differ.
    if ((head != prefix_.size() || sql.substr(0, head) != prefix_) && plain(sql.substr(0, head)) != plain_prefix_) {
        return std::nullopt;
    }
    std::string_view rest = sql.substr(head + BASE_NAME.size());
    hint = {};
    for (const std::string_view form : {core::materialized_hint(), INLINE}) {
        if (form.empty() || rest.substr(0, form.size()) != form) continue;
        hint = form;
        rest.remove_prefix(form.size());
        break;
    }
    const auto after = [&](const std::string& stage,
                           const std::vector<core::SqlValue>& values) -> std::optional<std::string_view> {
        if (stage.empty() || rest.substr(0, stage.size()) != stage) return std::nullopt;
        if (args && (args->size() < values.size() || !same_values(values, *args))) return std::nullopt;
        // The result points into the caller's `sql` and is valid only as long as that text is.
        std::string_view out = rest.substr(stage.size());
        // The stage must end there, not continue into a longer one.
        if (!out.empty() && word_char(out.front())) return std::nullopt;
        return out;
    };
    wide = false;
    // The view's own stage is tried first, so when both stages are the same text `wide` stays
    // false.
    if (auto out = after(stage_, args_)) return out;
    wide = true;
    return after(wide_stage_, wide_args_);
}

// Works on words, not on parsed SQL. A word that matches a column by chance only adds a column to
// the set, while the forms that could depend on unnamed columns give nothing.
std::optional<std::set<std::string>> HeldBase::named(std::string_view downstream) const {
    const auto list = sql_rewrite::words(downstream);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string& word = list[i].text;
        const bool last = i + 1 == list.size();
        if (word == "natural" || word == "intersect" || word == "except") return std::nullopt;
        // Set operations other than UNION ALL compare whole rows, so a missing column could change
        // which rows count as equal.
        if (word == "union" && (last || list[i + 1].text != "all")) return std::nullopt;
        if (word == "distinct" &&
            (next_char(downstream, list[i].end) == '*' || (!last && qualified_star(downstream, list[i + 1])))) {
            return std::nullopt;
        }
        // `ORDER BY 2` points at a place in the column list, and a narrowed star could put another
        // column there.
        if (word == "by" && !last && std::isdigit(static_cast<unsigned char>(list[i + 1].text[0]))) return std::nullopt;
        seen.insert(word);
    }
    std::set<std::string> out;
    for (const auto& column : columns_) {
        if (seen.count(lower(column))) out.insert(column);
    }
    return out;
}

std::optional<std::string> HeldBase::rewrite(std::string_view sql, const std::vector<core::SqlValue>& args) {
    if (!active_) return std::nullopt;
    std::string_view hint;
    bool wide = false;
    const auto after = downstream(sql, &args, hint, wide);
    if (!after) return std::nullopt;
    const auto names = named(*after);
    if (!names) return std::nullopt;
    // The copy is made once and its columns are then fixed; a later statement that names another
    // column is turned away below.
    if (!rows_) {
        std::set<std::string> take = wanted_;
        take.insert(names->begin(), names->end());
        std::string select;
        for (const auto& column : columns_) {
            if (take.count(column)) select += (select.empty() ? "" : ",") + identifier(column);
        }
        // A statement such as `SELECT COUNT(*)` may name no column, yet the copy still needs one
        // to have rows to count.
        if (select.empty()) select = identifier(columns_.front());
        // Saved before the marker column is added, so that a star in a reader never shows the
        // marker.
        held_list_ = select;
        // Held widened, the copy is the wider stage's rows, each marked
        // whether the view's condition keeps it.
        std::string stage = stage_;
        const std::vector<core::SqlValue>* values = &args_;
        if (widened()) {
            stage = filter_.empty() ? wide_stage_ : selecting(wide_stage_, filter_);
            if (!filter_.empty()) select += "," + std::string(SELECTED);
        }
        if (check_) check_();
        rows_ = std::make_unique<core::HeldRows>(*db_, fresh_name("held_base_"),
                                                 prefix_ + std::string(BASE_NAME) + stage + " SELECT " + select +
                                                     " FROM research_base",
                                                 *values, check_);
        for (const auto& column : columns_) {
            if (take.count(column) || held_list_ == identifier(column)) held_columns_.insert(column);
        }
    }
    for (const auto& column : *names) {
        if (!held_columns_.count(column)) return std::nullopt;
    }
    const std::string& name = rows_->name();
    std::string read = "(SELECT * FROM " + name + ")";
    if (!filter_.empty()) {
        // One copy answers both chains: the wider one reads all its rows, the view's only those
        // marked 1.
        read = "(SELECT " + held_list_ + " FROM " + name + (wide ? "" : " WHERE " + std::string(SELECTED) + "=1") + ")";
    }
    // The stage itself goes back in as an extra _source stage, so its placeholders remain and the
    // caller binds the same `args` to the new text.
    std::string out = prefix_ + std::string(BASE_NAME) + std::string(hint) +
                      read + "," + name + "_source AS " + (wide ? wide_stage_ : stage_) + std::string(*after);
    // The statement's own result columns must not change with the copy, and
    // a star that must match a column count cannot be read narrowed.
    try {
        if (db_->prepare(std::string(sql)).column_names() != db_->prepare(out).column_names()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    ++served_;
    return out;
}

std::optional<std::string> held_statement(std::string_view sql, const std::vector<core::SqlValue>& args) {
    // Goes on outward when an inner object cannot serve the statement, as an outer one may hold
    // the same chain with more columns.
    for (HeldBase* at = innermost; at != nullptr; at = at->before_) {
        if (auto out = at->rewrite(sql, args)) return out;
    }
    return std::nullopt;
}

// Tests only the chain and its values. It makes no copy and does not look at which columns are
// held, so a statement on the same chain may still be refused by rewrite.
bool held_chain(std::string_view chain, const std::vector<core::SqlValue>& args) {
    for (const HeldBase* at = innermost; at != nullptr; at = at->before_) {
        std::string_view hint;
        bool wide = false;
        if (at->downstream(chain, &args, hint, wide)) return true;
    }
    return false;
}

// Keeps the former flag instead of assuming false, so that ending an inner object does not end an
// outer one's effect.
RecomputeEveryStatement::RecomputeEveryStatement() : before_(recompute) { recompute = true; }

RecomputeEveryStatement::~RecomputeEveryStatement() { recompute = before_; }

}  // namespace qm::held_population
