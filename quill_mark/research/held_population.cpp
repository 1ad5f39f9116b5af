#include "quill_mark/research/held_population.hpp"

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

thread_local bool recompute = false;

constexpr std::string_view BASE_HEAD = ",research_base AS (";
constexpr std::string_view BASE_NAME = ",research_base AS ";

thread_local HeldBase* innermost = nullptr;

bool word_char(char c) {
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
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].index() != b[i].index()) return false;
        if (const auto* x = std::get_if<double>(&a[i])) {
            if (std::memcmp(x, &std::get<double>(b[i]), sizeof(double)) != 0) return false;
        } else if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

std::string identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string fresh_name(std::string_view prefix) {
    static std::atomic<uint64_t> next{0};
    return std::string(prefix) + std::to_string(++next);
}

bool recomputing() { return recompute; }

HeldPopulation::HeldPopulation(stat_research::StatResearch& research, stat_research::ResearchView& view) {
    if (recompute || !core::member(view.members, "analysis_selection").is_object()) return;
    const auto at = view.sql.find(STAGE);
    if (at == std::string::npos || view.sql.find(STAGE, at + 1) != std::string::npos) return;
    const std::string read = view.sql + " SELECT * FROM context_population";
    if (!core::HeldRows::distinct_columns(research.db(), read)) return;
    research.check();
    rows_ = std::make_unique<core::HeldRows>(research.db(), fresh_name(), read, view.args,
                                             [&research] { research.check(); });
    view.sql.replace(at, STAGE.size(),
                     ",context_population AS (SELECT * FROM " + rows_->name() + ")," + rows_->name() + "_source AS (");
}

HeldPopulation::~HeldPopulation() = default;

HeldBase::HeldBase(core::Connection& db, const stat_research::ResearchView& view,
                   const std::vector<std::string>& readers, std::function<void()> check)
    : db_(&db), check_(std::move(check)) {
    if (recompute) return;
    // The head must be the one stage head of the text, outside any literal.
    const auto at = view.sql.find(BASE_HEAD);
    if (at == std::string::npos || view.sql.find(BASE_HEAD, at + 1) != std::string::npos) return;
    if (sql_rewrite::rewrite(view.sql, {{sql_rewrite::Rule::Kind::marker, std::string(BASE_HEAD), std::string(BASE_HEAD)}})
            .counts[0] != 1) {
        return;
    }
    const std::size_t open = at + BASE_HEAD.size() - 1;
    const std::size_t end = sql_rewrite::closing_end(view.sql, open);
    if (end == std::string::npos) return;
    prefix_ = view.sql.substr(0, at);
    stage_ = view.sql.substr(open, end - open);
    // A chain that cannot be read up to the stage alone is left to its
    // readers.
    try {
        core::Statement probe = db.prepare(prefix_ + std::string(BASE_NAME) + stage_ + " SELECT * FROM research_base");
        const auto bound = static_cast<std::size_t>(probe.parameter_count());
        if (bound > view.args.size()) return;
        args_.assign(view.args.begin(), view.args.begin() + static_cast<std::ptrdiff_t>(bound));
        columns_ = probe.column_names();
    } catch (const std::exception&) {
        return;
    }
    std::set<std::string> distinct;
    for (const auto& column : columns_) distinct.insert(lower(column));
    if (distinct.size() != columns_.size() || columns_.empty()) return;
    active_ = true;
    for (const auto& text : readers) {
        bool hinted = false;
        const auto after = downstream(text, view.args, hinted);
        if (!after) continue;
        if (const auto names = named(*after)) wanted_.insert(names->begin(), names->end());
    }
    before_ = innermost;
    innermost = this;
}

HeldBase::~HeldBase() {
    if (active_) innermost = before_;
}

std::optional<std::string_view> HeldBase::downstream(std::string_view sql, const std::vector<core::SqlValue>& args,
                                                     bool& hinted) const {
    if (args.size() < args_.size() || !same_values(args_, args)) return std::nullopt;
    if (sql.substr(0, prefix_.size()) != prefix_) return std::nullopt;
    std::string_view rest = sql.substr(prefix_.size());
    if (rest.substr(0, BASE_NAME.size()) != BASE_NAME) return std::nullopt;
    rest.remove_prefix(BASE_NAME.size());
    const std::string_view hint = core::materialized_hint();
    hinted = !hint.empty() && rest.substr(0, hint.size()) == hint;
    if (hinted) rest.remove_prefix(hint.size());
    if (rest.substr(0, stage_.size()) != stage_) return std::nullopt;
    rest.remove_prefix(stage_.size());
    // The stage must end there, not continue into a longer one.
    if (!rest.empty() && word_char(rest.front())) return std::nullopt;
    return rest;
}

std::optional<std::set<std::string>> HeldBase::named(std::string_view downstream) const {
    const auto list = sql_rewrite::words(downstream);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string& word = list[i].text;
        const bool last = i + 1 == list.size();
        if (word == "natural" || word == "intersect" || word == "except") return std::nullopt;
        if (word == "union" && (last || list[i + 1].text != "all")) return std::nullopt;
        if (word == "distinct" &&
            (next_char(downstream, list[i].end) == '*' || (!last && qualified_star(downstream, list[i + 1])))) {
            return std::nullopt;
        }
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
    bool hinted = false;
    const auto after = downstream(sql, args, hinted);
    if (!after) return std::nullopt;
    const auto names = named(*after);
    if (!names) return std::nullopt;
    if (!rows_) {
        std::set<std::string> take = wanted_;
        take.insert(names->begin(), names->end());
        std::string select;
        for (const auto& column : columns_) {
            if (take.count(column)) select += (select.empty() ? "" : ",") + identifier(column);
        }
        if (select.empty()) select = identifier(columns_.front());
        if (check_) check_();
        rows_ = std::make_unique<core::HeldRows>(*db_, fresh_name("held_base_"),
                                                 prefix_ + std::string(BASE_NAME) + stage_ + " SELECT " + select +
                                                     " FROM research_base",
                                                 args_, check_);
        for (const auto& column : columns_) {
            if (take.count(column) || select == identifier(column)) held_columns_.insert(column);
        }
    }
    for (const auto& column : *names) {
        if (!held_columns_.count(column)) return std::nullopt;
    }
    const std::string& name = rows_->name();
    std::string out = prefix_ + std::string(BASE_NAME) + (hinted ? std::string(core::materialized_hint()) : "") +
                      "(SELECT * FROM " + name + ")," + name + "_source AS " + stage_ + std::string(*after);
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
    for (HeldBase* at = innermost; at != nullptr; at = at->before_) {
        if (auto out = at->rewrite(sql, args)) return out;
    }
    return std::nullopt;
}

RecomputeEveryStatement::RecomputeEveryStatement() : before_(recompute) { recompute = true; }

RecomputeEveryStatement::~RecomputeEveryStatement() { recompute = before_; }

}  // namespace qm::held_population
