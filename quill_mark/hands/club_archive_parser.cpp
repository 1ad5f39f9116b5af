/*
 * Turns club archive text into canonical hand JSON, one result per framed record, with diagnostics
 * and money proofs. parse_archive checks the metadata, frames the input and passes the records to
 * parse_hand, which checks header and game and runs a one-use RecordParser over the lines. That
 * parser keeps running stacks, street totals, holdings and the current phase while it appends
 * events, so lines must be fed in source order. A record is accepted when the summary arithmetic,
 * the engine's validation and the ending stacks agree. Failures inside a record become a
 * diagnostic, while bad metadata or framing raises.
 */
#include "quill_mark/hands/club_archive_parser.hpp"

#include <date/tz.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/club_archive_inventory.hpp"
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/parser_stars.hpp"

namespace qm::club_archive_parser {

using nlohmann::json;
using core::ValueError;

namespace {

// Titles are matched byte for byte by supported_game. The last two numbers are the cards in a
// holding, which deal requires exactly, and the draws, which cap the phase in marker: with 3
// draws, phases run from 0 to 3.
constexpr std::array<SupportedGame, 4> SUPPORTED = {{
    {"No Limit 2-7 Single Draw", "deuce_single", "no_limit", 5, 1},
    {"Limit 2-7 Triple Draw", "deuce_triple", "limit", 5, 3},
    {"Pot Limit 2-7 Triple Draw", "deuce_triple", "pot_limit", 5, 3},
    {"Limit Badugi", "badugi", "limit", 4, 3},
}};

// Only this exact line switches parse from play lines to summary lines.
constexpr std::string_view SUMMARY_LINE = "*** SUMMARY * **";
constexpr std::string_view RETURN_BASIS =
    "unique unmatched street contribution; all other opponents folded or all-in; source ending-stack/collection "
    "equality checked at completion";
constexpr std::string_view RECONCILIATION_BASIS =
    "Native calls, bets and raises are source street-total targets; canonical payments subtract prior live street "
    "contributions (antes/dead blinds excluded). Every reported ending stack equals start minus exact payments plus "
    "proved uncalled returns and source payouts; explicit signed net, where present, independently agrees. Engine "
    "validates complete pot/rake and eligibility.";

// Expands the word MONEY in a pattern into the shared amount expression. Inserted text is not
// scanned again, because pos moves past the placeholder in the source pattern. The parentheses
// come from the caller's pattern, so capture positions hold as long as MONEY itself adds no
// capturing group.
std::string with_money(const std::string& pattern) {
    std::string out;
    for (std::size_t pos = 0;;) {
        const std::size_t at = pattern.find("MONEY", pos);
        out.append(pattern, pos, at == std::string::npos ? std::string::npos : at - pos);
        if (at == std::string::npos) return out;
        out += MONEY;
        pos = at + 5;
    }
}

// Matching goes through RE2::FullMatch, so these forms need no anchors, and trailing text on a
// line makes a form fail instead of being dropped.
struct Patterns {
    RE2 money{MONEY};
    RE2 amounts{with_money("(MONEY)/(MONEY)")};
    // The greedy name runs up to the last parenthesised amount, so a name such as Al (x) survives.
    // Without a signed net the last two groups come back empty.
    RE2 seat{with_money(R"(Seat ([0-9]+): (.+) \((MONEY)\)(?: ([+-])(MONEY))?)")};
    RE2 marker{R"(\*\*\* ([1-4])(?:ST|ND|RD|TH) (BETTING ROUND|DRAW) \*\*\*)"};
    RE2 rake{with_money("Rake (MONEY)")};
    // Pot and amount swap places between the two wordings of a collection, so summary_line assigns
    // the groups differently for each.
    RE2 wins_pot{with_money(R"((.+) wins (pot|side pot [0-9]+) \((MONEY)\))")};
    RE2 wins_from{with_money(R"((.+) wins \((MONEY)\) from (pot|side pot [0-9]+))")};
    RE2 dealt{R"(Dealt to (.+): \[(.*)\])"};
    RE2 post{with_money("posts (ante|the small blind|the big blind|blind|dead small blind) (MONEY)")};
    RE2 payment{with_money("(bets|calls|raises to) (MONEY)")};
    // One digit from 0 to 5, which lets action read the count from the first character.
    RE2 draws{"draws ([0-5])"};
    RE2 exchange{R"(discards \[([^\]]*)\] draws \[([^\]]*)\])"};
    RE2 shows{R"(shows \[(.*)\])"};
    RE2 currency{"[A-Z][A-Z0-9_]{1,15}"};
};

// Compiled once, on first use, and shared by later calls. Initialisation of a function-local
// static is thread-safe, and so is matching with a const RE2.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Overload for forms without captures; a plain function wins over the template when no groups are
// passed.
bool full(const RE2& re, std::string_view text) { return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re); }

template <typename... Args>
bool full(const RE2& re, std::string_view text, Args*... groups) {
    // Captured pieces point into text, so they are valid as long as the text behind it is.
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, groups...);
}

// An optional group that took no part in the match becomes an empty view; seat_line uses that to
// detect a missing net.
std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// Builds the exception and leaves the throw to the caller, so the exit stays visible at the call.
// A nullopt line marks a failure of the record as a whole.
Rejected reject(const char* code, const std::string& message, std::optional<int> line) {
    return Rejected(code, message, line);
}

// Works on code points, not bytes, because UTF-8 continuation bytes would be mistaken for controls
// in the C1 range. With c1 set, 0x7F to 0x9F count too.
bool has_control(const std::u32string& code_points, bool c1) {
    return std::any_of(code_points.begin(), code_points.end(),
                       [&](char32_t c) { return c < 0x20 || (c1 && c >= 0x7F && c <= 0x9F); });
}

// Runs of white space yield no empty tokens, and blank text yields an empty list. The views point
// into text.
std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t width = 0;
        if (core::white_space_at(text, pos, &width)) {
            pos += width;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size() && !core::white_space_at(text, pos, &width)) ++pos;
        out.push_back(text.substr(start, pos - start));
    }
    return out;
}

// Goes through a JSON array because the engine's normaliser is given one. Deals, discards,
// deliveries and shows pass here, so action can compare cards as plain strings.
std::vector<std::string> normalized(const std::vector<std::string_view>& cards) {
    json list = json::array();
    for (const auto card : cards) list.push_back(std::string(card));
    return engine::normalize_cards(list);
}

// The whole text must be a number that fits 64 bits. Failure is a ValueError without a line, which
// parse_hand reports as malformed_source.
int64_t whole_number(std::string_view digits, const char* what) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        throw ValueError(std::string("Invalid native ") + what + " " + core::quote_text(digits));
    }
    return value;
}

// Running state of a seat. Stack equals start minus paid plus returned plus collected, and the
// final check in parse relies on this, so code that moves money must update stack and the matching
// total together.
struct Player {
    std::string name;
    int64_t seat = 0;
    int64_t start = 0;
    int64_t stack = 0;
    // Live money put in on the current street. Dead posts stay out, and marker resets it when the
    // phase advances.
    int64_t street = 0;
    bool folded = false;
    bool dealt = false;
    std::optional<std::vector<std::string>> holding;  // nullopt while unknown
    // Stays true after an unnamed draw loses the holding; parse uses it to infer the hero from the
    // initial deal.
    bool known_deal = false;
    int64_t paid = 0, collected = 0, returned = 0;
    // Separate flags keep a recorded zero, such as a post of 0, distinct from no entry at all in
    // the final proof.
    bool has_paid = false, has_collected = false, has_returned = false;
    bool summarized = false;
    int64_t ending = 0;
    // Left nullopt when the summary prints no signed net, which skips that comparison.
    std::optional<int64_t> signed_net;
};

struct Blind {
    int64_t amount = 0;
    // True when the post took the whole remaining stack. It excuses a short big blind, and a short
    // small blind outside limit games.
    bool all_in = false;
};

// Use one instance per record: parse moves the events and proofs out, and markers, blinds and
// phase are not reset. Game and context are held by reference and must outlive it.
class RecordParser {
public:
    RecordParser(const SupportedGame& game, const json& context, std::string_view hand_id)
        : game_(game), context_(context), hand_id_(hand_id), scale_(context["unit_scale"].get<int64_t>()) {}

    json parse(const std::vector<std::string_view>& lines, const NativeHeader& header, json* proofs);

private:
    // Converts to integers at the caller's scale, so later sums and comparisons are exact.
    int64_t amount(std::string_view text) const { return parser::money(text, scale_); }
    Player* find(std::string_view name);
    Player* actor_of(std::string_view line, std::string_view* action);
    // Stamps the phase at the moment of the call, so an event must be added before phase_ moves
    // on.
    void event(json e, const Player& player) {
        e["phase"] = phase_;
        e["actor"] = player.name;
        events_.push_back(std::move(e));
    }
    void summary_line(int number, std::string_view line);
    void play_line(int number, std::string_view line);
    void seat_line(int number, bool summary, std::string_view number_text, std::string_view name,
                   std::string_view stack, std::string_view sign, std::string_view net);
    void marker(int number, int n, bool draw);
    void deal(int number, std::string_view name, std::string_view cards);
    void action(int number, Player& player, std::string_view text);
    void show(int number, Player& player, std::string_view cards, bool summary);
    void close_street(int number);
    bool seen(std::string_view kind, int n) const { return markers_.count({std::string(kind), n}) > 0; }

    const SupportedGame& game_;
    const json& context_;
    std::string hand_id_;
    int64_t scale_;
    std::vector<Player> roster_;
    std::set<std::pair<std::string, int>> markers_;
    // Draw n belongs to phase n, and betting round n to phase n - 1. The betting marker for the
    // current phase is therefore number phase_ + 1.
    int phase_ = 0;
    bool in_summary_ = false;
    // Unset until a rake line is seen; parse then falls back to 0.
    std::optional<int64_t> rake_;
    std::optional<Blind> small_blind_, big_blind_;
    json events_ = json::array();
    json proofs_ = json::array();
    std::vector<std::string> summary_order_;
};

// Exact name match, or nullptr. The pointer goes into roster_, so it is valid until another seat
// is added.
Player* RecordParser::find(std::string_view name) {
    for (Player& player : roster_) {
        if (player.name == name) return &player;
    }
    return nullptr;
}

// Finds the player whose name opens the line, preferring the longest match. With Al and Al B
// seated, both fit "Al B folds", but Al B wins and the action becomes "folds". Without a match,
// action is left untouched.
Player* RecordParser::actor_of(std::string_view line, std::string_view* action) {
    Player* best = nullptr;
    for (Player& player : roster_) {
        const std::string& name = player.name;
        if (!line.starts_with(name) || (best != nullptr && best->name.size() >= name.size())) continue;
        const std::string_view rest = line.substr(name.size());
        // The blank or colon after the name stops Al from claiming a line that begins with Alan.
        if (rest.starts_with(' ') || rest.starts_with(": ")) best = &player;
    }
    if (best != nullptr) {
        std::string_view rest = line.substr(best->name.size());
        if (rest.starts_with(':')) rest.remove_prefix(1);
        *action = core::trim(rest);
    }
    return best;
}

// Returns the unmatched part of the highest street total to its owner. Totals of 40, 100 and 60
// make 100 the holder and 60 the second, so 40 goes back. It runs when the phase advances and at
// the summary.
void RecordParser::close_street(int number) {
    if (roster_.empty()) return;
    Player* holder = nullptr;
    int64_t second = 0;
    for (Player& player : roster_) {
        if (holder == nullptr || player.street > holder->street) {
            // The replaced leader may be the second highest, so it has to be considered before
            // holder moves on.
            if (holder != nullptr) second = std::max(second, holder->street);
            holder = &player;
        } else {
            second = std::max(second, player.street);
        }
    }
    if (roster_.size() == 1) second = 0;
    // A tie for the highest total, or a street without live money, leaves nothing to return.
    if (holder->street <= second) return;
    for (const Player& player : roster_) {
        // A return is inferred only when the other players have folded or have no chips left. A
        // live opponent with chips would still owe an answer to the price.
        if (&player != holder && !player.folded && player.stack != 0) {
            throw reject("unanswered_price", "A funded opponent has not matched the street price", number);
        }
    }
    const int64_t excess = holder->street - second;
    event({{"kind", "return"}, {"amount", excess}}, *holder);
    holder->stack += excess;
    // The paid total keeps the full amount; the return is tracked apart so that parse can check it
    // against the summary.
    holder->returned += excess;
    holder->has_returned = true;
    holder->street -= excess;
    // The return has no source line of its own, so the proof names the line that triggered the
    // close.
    proofs_.push_back({{"kind", "omitted_uncalled_return"},
                       {"actor", holder->name},
                       {"phase", phase_},
                       {"amount", excess},
                       {"before_source_line", number},
                       {"basis", RETURN_BASIS}});
}

// Serves both the opening roster and the summary, which share a line form. Opening lines add
// players and may not carry a net. Summary lines must match the name and seat of a known player,
// once.
void RecordParser::seat_line(int number, bool summary, std::string_view number_text, std::string_view name,
                             std::string_view stack_text, std::string_view sign, std::string_view net_text) {
    const int64_t seat = whole_number(number_text, "seat number");
    const int64_t stack = amount(stack_text);
    std::optional<int64_t> net;
    // A printed net of zero still counts as present, unlike a missing sign.
    if (!sign.empty()) net = sign == "-" ? -amount(net_text) : amount(net_text);
    if (!summary) {
        const bool repeated = std::any_of(roster_.begin(), roster_.end(),
                                          [&](const Player& p) { return p.name == name || p.seat == seat; });
        if (net || repeated) throw reject("duplicate_roster", "Invalid initial seat declaration", number);
        Player player;
        player.name = std::string(name);
        player.seat = seat;
        player.start = player.stack = stack;
        roster_.push_back(std::move(player));
        return;
    }
    Player* player = find(name);
    if (player == nullptr || player->seat != seat || player->summarized) {
        throw reject("summary_roster", "Summary roster differs or repeats", number);
    }
    player->summarized = true;
    player->ending = stack;
    player->signed_net = net;
    summary_order_.push_back(player->name);
}

// Accepts betting 1, draw 1, betting 2, draw 2 and so on, up to the game's draw count. Draw
// markers advance the phase; a betting marker opens the decisions within it.
void RecordParser::marker(int number, int n, bool draw) {
    const char* kind = draw ? "DRAW" : "BETTING ROUND";
    if (seen(kind, n)) throw reject("duplicate_round_marker", "Repeated native draw/betting marker", number);
    const bool ordered = draw ? seen("BETTING ROUND", n) : (n == 1 || seen("DRAW", n - 1));
    if (!ordered) throw reject("phase_order", "Draw/betting markers must alternate in recorded source order", number);
    markers_.insert({kind, n});
    const int marker_phase = draw ? n : n - 1;
    // In a game with one draw, draw 2 would give phase 2 and is refused here, while betting round
    // 2 stays in phase 1 and passes.
    if (marker_phase < phase_ || marker_phase > phase_ + 1 || marker_phase > game_.draws) {
        throw reject("phase_order", "Unsupported round ordering", number);
    }
    if (marker_phase == phase_ + 1) {
        // Must run before phase_ and the street totals change, because it reads those totals and
        // stamps its event with the old phase.
        close_street(number);
        phase_ = marker_phase;
        for (Player& player : roster_) player.street = 0;
    }
}

// A deal must be fully known or fully hidden, since holding is either complete or nullopt.
void RecordParser::deal(int number, std::string_view name, std::string_view cards) {
    const auto list = tokens(cards);
    Player* player = find(name);
    if (player == nullptr || list.size() != static_cast<std::size_t>(game_.cards) || player->dealt) {
        throw reject("invalid_deal", "Missing actor, repeated or wrong-sized initial deal", number);
    }
    const auto hidden = std::count(list.begin(), list.end(), "X");
    // Set before the hidden case returns, so a second deal to the same player is refused even when
    // the first showed nothing but X.
    player->dealt = true;
    if (hidden == static_cast<long>(list.size())) return;
    if (hidden > 0) {
        throw reject("partial_initial_deal",
                     "Mixed known/unknown initial cards need an explicit partial-observation contract", number);
    }
    player->holding = normalized(list);
    player->known_deal = true;
    event({{"kind", "deal"}, {"cards", *player->holding}}, *player);
}

// Shows may be partial: X marks a hidden slot, and slots may be left out. In a five-card game,
// three named cards plus two X give unknown_slots 2 and explicit_hidden_slots 2; the three alone
// give 2 and 0. The player's holding is not changed.
void RecordParser::show(int number, Player& player, std::string_view cards, bool summary) {
    const auto list = tokens(cards);
    if (list.empty() || list.size() > static_cast<std::size_t>(game_.cards)) {
        throw reject("invalid_show", "Shown cards must fit the recorded game holding", number);
    }
    std::vector<std::string_view> known;
    for (const auto token : list) {
        if (token != "X") known.push_back(token);
    }
    const auto cards_known = normalized(known);
    // A show of nothing but X adds no event, though in the summary it still leaves a proof.
    if (!cards_known.empty()) event({{"kind", "show"}, {"cards", cards_known}}, player);
    if (summary) {
        proofs_.push_back({{"kind", "source_summary_show"},
                           {"actor", player.name},
                           {"source_line", number},
                           {"cards", cards_known},
                           {"unknown_slots", game_.cards - static_cast<int>(cards_known.size())},
                           {"explicit_hidden_slots", static_cast<int>(list.size() - known.size())}});
    }
}

// Handles the text after a player's name: payments, then fold or check, then draws, then shows.
// Text that fits none of them rejects the record, so new source wording has to be added here.
void RecordParser::action(int number, Player& player, std::string_view text) {
    static constexpr std::string_view ALL_IN = ", and is all in";
    // The suffix is cut first because the payment forms demand a full match. It is compared with
    // the stack once the payment is booked.
    const bool all_in = text.ends_with(ALL_IN);
    if (all_in) text.remove_suffix(ALL_IN.size());
    const Patterns& re = patterns();
    re2::StringPiece verb, money_text;
    const bool post = full(re.post, text, &verb, &money_text);
    if (post || full(re.payment, text, &verb, &money_text)) {
        // A payment after a draw marker but before the next betting marker is refused here.
        if (!seen("BETTING ROUND", phase_ + 1)) {
            throw reject("phase_order", "Payment occurs outside its recorded betting section", number);
        }
        const int64_t value = amount(view(money_text));
        const std::string_view kind_text = view(verb);
        json e;
        int64_t increment = value;
        bool dead = false;
        if (post) {
            e = {{"kind", "post"}};
            dead = kind_text == "ante" || kind_text == "dead small blind";
            if (dead) {
                e["dead"] = true;
                e["post_type"] = kind_text == "ante" ? "ante" : "dead blind";
            }
            // A plain blind is live but fills neither slot, so it can occur repeatedly beside the
            // two named blinds.
            std::optional<Blind>* blind = kind_text == "the small blind" ? &small_blind_
                                          : kind_text == "the big blind" ? &big_blind_
                                                                         : nullptr;
            // One post is allowed per named blind. The all-in flag is taken here, while the stack
            // still includes this post.
            if (blind != nullptr) {
                if (*blind) {
                    throw reject("duplicate_blind",
                                 blind == &small_blind_ ? "Repeated small blind" : "Repeated big blind", number);
                }
                *blind = Blind{value, value == player.stack};
            }
        } else {
            // The source gives the street total, the event the added part. With 50 already in, a
            // call of 100 pays 50, and a raise to 300 pays 250 with raise_to 300.
            increment = value - player.street;
            // The price, not the source's verb, separates a bet from a raise. With a live blind
            // in, "bets" is recorded as a raise, and "raises to" at price 0 as a bet.
            int64_t price = 0;
            for (const Player& other : roster_) price = std::max(price, other.street);
            if (kind_text == "calls") {
                e = {{"kind", "call"}};
            } else if (price > 0) {
                e = {{"kind", "raise"}, {"raise_to", value}};
            } else {
                e = {{"kind", "bet"}};
            }
        }
        // A post may be 0, but another payment must add at least 1. A total below the player's own
        // contribution makes the increment negative and fails here too.
        if (increment < (post ? 0 : 1) || increment > player.stack) {
            throw reject("invalid_payment", "Street-total payment is nonpositive or exceeds source stack", number);
        }
        e["amount"] = increment;
        event(std::move(e), player);
        player.stack -= increment;
        player.paid += increment;
        player.has_paid = true;
        // Keeping dead money out of the street total prevents it from raising the price or being
        // returned by close_street.
        if (!dead) player.street += increment;
        // The test works one way: the note requires an empty stack, while an empty stack without
        // the note is accepted.
        if (all_in && player.stack != 0) {
            throw reject("all_in_mismatch", "All-in annotation disagrees with source stack/payment", number);
        }
        return;
    }
    if (text == "folds" || text == "checks") {
        if (!seen("BETTING ROUND", phase_ + 1)) {
            throw reject("phase_order", "Betting decision occurs before its source betting marker", number);
        }
        event({{"kind", text == "folds" ? "fold" : "check"}}, player);
        // From here on close_street does not expect this player to match a price.
        if (text == "folds") player.folded = true;
        return;
    }
    re2::StringPiece count, discards, delivered;
    const bool pat = text == "stands pat";
    const bool blind_draw = !pat && full(re.draws, text, &count);
    const bool exchange = !pat && !blind_draw && full(re.exchange, text, &discards, &delivered);
    if (pat || blind_draw || exchange) {
        // The draw section lies between draw marker phase_ and betting marker phase_ + 1.
        if (phase_ < 1 || !seen("DRAW", phase_) || seen("BETTING ROUND", phase_ + 1)) {
            throw reject("phase_order", "Draw occurs outside its recorded draw section", number);
        }
        if (pat) {
            event({{"kind", "draw"}, {"draw_count", 0}}, player);
        } else if (blind_draw) {
            const int drawn = count[0] - '0';
            event({{"kind", "draw"}, {"draw_count", drawn}}, player);
            // Unnamed replacements make the holding unknown. Once lost it stays so, because a
            // second deal is refused and a named exchange needs a known holding. A draw of 0 keeps
            // it, like standing pat.
            if (drawn > 0) player.holding.reset();
        } else {
            const auto thrown = normalized(tokens(view(discards)));
            const auto received = normalized(tokens(view(delivered)));
            if (thrown.size() != received.size()) {
                throw reject("replacement_count", "Discard and delivered-card counts differ", number);
            }
            if (!player.holding) {
                throw reject("unknown_discard_basis", "Named replacement lacks a complete prior observed holding",
                             number);
            }
            // Works on a copy and removes one held card per discard, so a card held once but
            // discarded twice fails. From 2c 3d 4h 5s Kd, discarding Kd and receiving 7c leaves 2c
            // 3d 4h 5s 7c.
            std::vector<std::string> kept = *player.holding;
            for (const std::string& card : thrown) {
                const auto at = std::find(kept.begin(), kept.end(), card);
                if (at == kept.end()) {
                    throw reject("discard_not_held", "Discard is not in the prior observed holding", number);
                }
                kept.erase(at);
            }
            kept.insert(kept.end(), received.begin(), received.end());
            player.holding = kept;
            // Here "cards" is the complete holding after the draw, not just the delivered cards.
            event({{"kind", "draw"},
                   {"draw_count", static_cast<int>(thrown.size())},
                   {"discard_cards", thrown},
                   {"cards", kept}},
                  player);
        }
        return;
    }
    re2::StringPiece shown;
    if (full(re.shows, text, &shown)) {
        show(number, player, view(shown), false);
        return;
    }
    throw reject("unknown_action", "Unsupported action: " + std::string(text), number);
}

// Reads what follows the summary marker: ending stacks, rake, collections and shown cards. A line
// that fits none of these rejects the record.
void RecordParser::summary_line(int number, std::string_view line) {
    const Patterns& re = patterns();
    re2::StringPiece a, b, c, d, e;
    if (full(re.seat, line, &a, &b, &c, &d, &e)) {
        seat_line(number, true, view(a), view(b), view(c), view(d), view(e));
        return;
    }
    if (full(re.rake, line, &a)) {
        // Presence is tested, not value, so a second line is refused even after a rake of 0.
        if (rake_) throw reject("duplicate_rake", "Repeated rake line", number);
        rake_ = amount(view(a));
        return;
    }
    std::string_view name, pot, money_text;
    if (full(re.wins_pot, line, &a, &b, &c)) {
        name = view(a), pot = view(b), money_text = view(c);
    } else if (full(re.wins_from, line, &a, &b, &c)) {
        name = view(a), money_text = view(b), pot = view(c);
    }
    // Both wordings capture an amount, so empty text means that neither fitted.
    if (!money_text.empty()) {
        Player* player = find(name);
        if (player == nullptr) throw reject("unknown_actor", "Unknown collection actor", number);
        const int64_t value = amount(money_text);
        // Summed up, since one player may collect the pot and side pots on separate lines.
        player->collected += value;
        player->has_collected = true;
        proofs_.push_back({{"kind", "source_collection"},
                           {"actor", player->name},
                           {"amount", value},
                           {"pot_label", std::string(pot)},
                           {"source_line", number}});
        event({{"kind", "collect"}, {"amount", value}}, *player);
        player->stack += value;
        return;
    }
    std::string_view action;
    Player* player = actor_of(line, &action);
    if (player != nullptr && full(re.shows, action, &a)) {
        show(number, *player, view(a), true);
        return;
    }
    throw reject("unknown_summary_line", "Unsupported summary line: " + std::string(line), number);
}

// Fixed line forms are tried before names, so a player whose name resembles the start of one
// cannot capture the line.
void RecordParser::play_line(int number, std::string_view line) {
    const Patterns& re = patterns();
    re2::StringPiece a, b, c, d, e;
    if (full(re.seat, line, &a, &b, &c, &d, &e)) {
        seat_line(number, false, view(a), view(b), view(c), view(d), view(e));
        return;
    }
    if (full(re.marker, line, &a, &b)) {
        marker(number, a[0] - '0', view(b) == "DRAW");
        return;
    }
    if (full(re.dealt, line, &a, &b)) {
        deal(number, view(a), view(b));
        return;
    }
    std::string_view action_text;
    Player* player = actor_of(line, &action_text);
    if (player == nullptr) throw reject("unknown_line", "Unknown source line: " + std::string(line), number);
    action(number, *player, action_text);
}

// Checks the time and table lines, feeds the rest to the line handlers, then proves the totals and
// builds the hand. The header was already parsed by the caller. The proofs are handed over just
// before the return, so an exception leaves the caller's value untouched.
json RecordParser::parse(const std::vector<std::string_view>& lines, const NativeHeader& header, json* proofs) {
    const int64_t first = amount(header.first_amount);
    const int64_t second = amount(header.second_amount);
    if (lines.size() < 3) throw ValueError("A native record needs its time and table lines");

    int values[6];
    re2::StringPiece time_line(lines[1].data(), lines[1].size());
    static const RE2 time_form(R"(([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}) ([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2}))");
    // The numbers are read only after a full match, as the conditional evaluates one branch. An
    // empty wall covers both a line of the wrong form and numbers that make_local_time refuses.
    const auto wall = RE2::FullMatch(time_line, time_form, &values[0], &values[1], &values[2], &values[3],
                                     &values[4], &values[5])
                          ? core::make_local_time(values[0], values[1], values[2], values[3], values[4], values[5])
                          : std::nullopt;
    if (!wall) throw ValueError("Invalid native local time " + core::quote_text(lines[1]));
    const auto resolved = core::resolve_local_time(context_["time_zone"].get<std::string>(), *wall);
    // Around a clock change a local time can be skipped or occur twice. No single UTC instant
    // exists then, so the record is refused instead of picking one.
    if (resolved.resolution != core::LocalTimeResolution::Unique) {
        throw reject("ambiguous_timestamp", "Source local time is nonexistent or ambiguous in the caller timezone",
                     std::nullopt);
    }

    static constexpr std::string_view TABLE = "Table '", BUTTON = " is the button", SEAT = "' Seat ";
    const std::string_view table = lines[2];
    std::string_view table_name;
    int64_t button = 0;
    {
        bool ok = table.starts_with(TABLE) && table.ends_with(BUTTON);
        std::string_view head = ok ? table.substr(0, table.size() - BUTTON.size()) : std::string_view{};
        // Working from the end lets the table name contain quotes and blanks. In "Table 'Oak' Seat
        // 4" the digit is at offset 17, and 17 - 7 - 7 = 3 is the length of Oak. With no non-digit
        // at all, npos + 1 wraps to 0 and the next test fails.
        const std::size_t digits = head.find_last_not_of("0123456789") + 1;
        // The minimum of 14 keeps the two fixed parts from sharing a quote and the later length
        // from going below zero.
        ok = ok && digits < head.size() && digits >= TABLE.size() + SEAT.size() &&
             head.substr(digits - SEAT.size(), SEAT.size()) == SEAT;
        if (!ok) throw reject("malformed_table", "Missing exact table/button declaration", 3);
        table_name = head.substr(TABLE.size(), digits - SEAT.size() - TABLE.size());
        button = whole_number(head.substr(digits), "button seat");
    }

    for (std::size_t i = 3; i < lines.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        const std::string_view line = lines[i];
        if (line.empty()) continue;
        if (line == SUMMARY_LINE) {
            if (in_summary_) throw reject("duplicate_summary", "Repeated summary", number);
            // No draw marker follows the last street, so its return is settled here, before
            // collections in the summary change the stacks.
            close_street(number);
            in_summary_ = true;
            continue;
        }
        if (in_summary_) {
            summary_line(number, line);
        } else {
            play_line(number, line);
        }
    }

    // Completion: every failure here concerns the record as a whole.
    const bool all_summarized =
        in_summary_ && std::all_of(roster_.begin(), roster_.end(), [](const Player& p) { return p.summarized; });
    // An empty roster satisfies all_of, but then nobody can have posted a blind, and the next
    // check refuses the record.
    if (!all_summarized) {
        throw reject("missing_summary", "Every initial seat needs an ending-stack summary", std::nullopt);
    }
    if (!small_blind_ || !big_blind_) {
        throw reject("missing_blinds", "Both explicit source blind posts are required", std::nullopt);
    }
    const bool limit = game_.betting == "limit";
    // A limit header names bet sizes, the others name blinds. Limit 10/20 has a big blind of 10
    // and a small blind of 5; pot limit 10/20 has 20 and 10.
    const int64_t nominal_big = limit ? first : second;
    if (big_blind_->amount > nominal_big || (big_blind_->amount < nominal_big && !big_blind_->all_in)) {
        throw reject("nominal_blind_ambiguity",
                     "Posted big blind disagrees with declared nominal header structure without a short all-in",
                     std::nullopt);
    }
    int64_t nominal_small = first;
    if (limit) {
        // A limit header does not state the small blind, so exactly half the first amount is
        // demanded, and even a short all-in post is refused.
        if (small_blind_->amount <= 0 || small_blind_->amount * 2 != first) {
            throw reject("nominal_blind_ambiguity", "Nonstandard/short limit small blind needs explicit nominal metadata",
                         std::nullopt);
        }
        nominal_small = small_blind_->amount;
    } else if (small_blind_->amount > first || (small_blind_->amount < first && !small_blind_->all_in)) {
        throw reject("nominal_blind_ambiguity", "Posted small blind disagrees with nominal header without a short all-in",
                     std::nullopt);
    }
    // Proves the returns that close_street inferred. Start 1000, paid 300, collected 450 and
    // ending 1250 give 250 + 300 - 450 = 100, so exactly 100 must have been returned. This amounts
    // to asking whether the running stack equals the printed one.
    for (const Player& player : roster_) {
        const int64_t net = player.ending - player.start;
        if (player.signed_net && *player.signed_net != net) {
            throw reject("summary_net_mismatch",
                         "Signed summary net differs from ending minus starting stack for " + player.name,
                         std::nullopt);
        }
        if (net + player.paid - player.collected != player.returned) {
            throw reject("unproved_return",
                         "Source stack/net/collection does not prove the reconstructed uncalled return for " +
                             player.name,
                         std::nullopt);
        }
    }
    // Reading a missing key of a const JSON object with operator[] is undefined, hence the
    // contains test. A null hero counts as none.
    const json& context_hero = context_.contains("hero") ? context_["hero"] : json();
    if (context_hero.is_string() && find(context_hero.get<std::string>()) == nullptr) {
        throw reject("unknown_hero", "Caller-supplied hero is not in the source roster", std::nullopt);
    }

    json players = json::array();
    json ending = json::object(), paid = json::object(), collected = json::object(), returned = json::object();
    // Pointers into roster_ can be kept here, as no more seats are added.
    std::vector<const Player*> known_deals;
    for (const Player& player : roster_) {
        players.push_back({{"name", player.name}, {"seat", player.seat}, {"stack", player.start}});
        if (player.has_paid) paid[player.name] = player.paid;
        if (player.has_collected) collected[player.name] = player.collected;
        if (player.has_returned) returned[player.name] = player.returned;
        if (player.known_deal) known_deals.push_back(&player);
    }
    // These names were copied from the roster, so find cannot return nullptr.
    for (const std::string& name : summary_order_) ending[name] = find(name)->ending;
    // The blind fields hold the nominal sizes; a short post shows up in the events.
    json hand = {{"schema_version", 1},
                 {"hand_id", hand_id_},
                 {"room", context_["room"]},
                 {"variant", game_.variant},
                 {"timestamp", core::format_utc_z(resolved.instant)},
                 {"table_name", std::string(table_name)},
                 {"button_seat", button},
                 {"betting", game_.betting},
                 {"currency", context_["currency"]},
                 {"unit_scale", scale_},
                 {"small_blind", nominal_small},
                 {"big_blind", nominal_big},
                 {"players", std::move(players)},
                 {"events", std::move(events_)},
                 {"complete", true},
                 {"rake", rake_.value_or(0)}};
    // An explicit hero wins. Otherwise the hero is inferred when exactly one initial deal was
    // fully known; with none or several, the field is left out.
    if (context_hero.is_string()) {
        hand["hero"] = context_hero;
    } else if (known_deals.size() == 1) {
        hand["hero"] = known_deals.front()->name;
    }
    // Must stay the last proof, because parse_hand reads ending_stacks from proofs.back().
    proofs_.push_back({{"kind", "source_money_reconciliation"},
                       {"ending_stacks", std::move(ending)},
                       {"paid", std::move(paid)},
                       {"collected", std::move(collected)},
                       {"proved_returns", std::move(returned)},
                       {"basis", RECONCILIATION_BASIS}});
    *proofs = std::move(proofs_);
    return hand;
}

// The single line of the record that has the header form, by the rules of a
// multi-line pattern: lines end at LF only, a CR may close the line.
bool one_header_at_start(std::string_view record, std::string_view* hand_id) {
    // Looser than parse_header_line: any title text counts, so even a malformed second header
    // makes the block ambiguous.
    static const RE2 form(R"(#([0-9]+): [^\r\n]+)");
    std::size_t matches = 0;
    bool first_matches = false;
    std::size_t pos = 0;
    for (bool more = true; more;) {
        std::size_t stop = record.find('\n', pos);
        more = stop != std::string_view::npos;
        if (!more) stop = record.size();
        std::string_view line = record.substr(pos, stop - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        re2::StringPiece id;
        if (line.find('\r') == std::string_view::npos && !line.empty() && line[0] == '#' &&
            RE2::FullMatch(re2::StringPiece(line.data(), line.size()), form, &id)) {
            // Counting goes on after the first match so that a second header turns the result
            // false. The id may already be set by then, so callers must test the result.
            if (++matches == 1 && pos == 0) {
                first_matches = true;
                *hand_id = view(id);
            }
        }
        pos = stop + 1;
    }
    return matches == 1 && first_matches;
}

}  // namespace

// Returns a pointer into the static table, valid for the whole run, or nullptr for an unsupported
// title.
const SupportedGame* supported_game(std::string_view title) {
    for (const SupportedGame& game : SUPPORTED) {
        if (game.title == title) return &game;
    }
    return nullptr;
}

// Expects a number sign, digits, a colon and a blank, then title, separator and two amounts. The
// result's views point into line, which must outlive them.
std::optional<NativeHeader> parse_header_line(std::string_view line) {
    if (!line.starts_with('#')) return std::nullopt;
    std::size_t pos = 1;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    if (pos == 1 || line.substr(pos, 2) != ": ") return std::nullopt;
    const std::string_view hand_id = line.substr(1, pos - 1);
    const std::string_view rest = line.substr(pos + 2);
    // A title may contain the separator itself, so the first one followed by nothing but an amount
    // pair is taken: "A - B - " before the amounts yields the title "A - B". Starting at 1 keeps
    // the title nonempty.
    for (std::size_t dash = rest.find(" - ", 1); dash != std::string_view::npos; dash = rest.find(" - ", dash + 1)) {
        re2::StringPiece first, second;
        const std::string_view amounts = rest.substr(dash + 3);
        if (full(patterns().amounts, amounts, &first, &second)) {
            return NativeHeader{hand_id, rest.substr(0, dash), view(first), view(second)};
        }
    }
    return std::nullopt;
}

// Throws ValueError at the first failing check and returns the time zone name on success. Unknown
// keys are errors too, so a misspelled optional hero does not go unnoticed.
std::string validate_metadata(const json& context) {
    static const std::set<std::string> allowed = {"room", "currency", "time_zone", "unit_scale", "hero"};
    bool shape = context.is_object();
    for (const char* name : {"room", "currency", "time_zone", "unit_scale"}) shape = shape && context.contains(name);
    if (shape) {
        for (const auto& item : context.items()) shape = shape && allowed.count(item.key()) > 0;
    }
    if (!shape) throw ValueError("Supply exact room, currency, time_zone and unit_scale metadata");

    const json& room = context["room"];
    const auto room_points = room.is_string() ? core::decode_utf8(room.get_ref<const std::string&>()) : std::nullopt;
    // The order matters: a value that is not a string leaves room_points empty, and the string
    // accesses behind it are not reached.
    if (!room_points || core::trim(room.get_ref<const std::string&>()).empty() ||
        core::trim(room.get_ref<const std::string&>()) != room.get_ref<const std::string&>() ||
        has_control(*room_points, false)) {
        throw ValueError("An explicit exact source room is required");
    }
    const json& currency = context["currency"];
    if (!currency.is_string() || !full(patterns().currency, currency.get_ref<const std::string&>())) {
        throw ValueError("An explicit source currency/chip label is required");
    }
    const json& zone = context["time_zone"];
    if (!zone.is_string() || zone.get_ref<const std::string&>().empty()) {
        throw ValueError("An explicit source timezone is required");
    }
    // An unknown zone name makes locate_zone throw, so the failure surfaces here and not at the
    // first timestamp.
    try {
        date::locate_zone(zone.get_ref<const std::string&>());
    } catch (const std::exception&) {
        throw ValueError("Source timezone must be an explicit available IANA name");
    }
    const json& scale = context["unit_scale"];
    // The unsigned value is tested before it is read as signed, where a huge one would wrap.
    // Floating-point numbers are refused even when whole.
    if (!scale.is_number_integer() || (scale.is_number_unsigned() && scale.get<uint64_t>() > 1000000000) ||
        scale.get<int64_t>() < 1 || scale.get<int64_t>() > 1000000000) {
        throw ValueError("An explicit integral source unit scale is required");
    }
    if (context.contains("hero") && !context["hero"].is_null()) {
        const json& hero = context["hero"];
        const auto points = hero.is_string() ? core::decode_utf8(hero.get_ref<const std::string&>()) : std::nullopt;
        // The limit of 160 counts code points, not bytes. Unlike the room, the hero may not
        // contain DEL or C1 controls either.
        if (!points || points->empty() || points->size() > 160 ||
            core::trim(hero.get_ref<const std::string&>()) != hero.get_ref<const std::string&>() ||
            has_control(*points, true)) {
            throw ValueError("Optional hero must be an exact nonempty plain account name");
        }
    }
    return zone.get<std::string>();
}

// Bad metadata raises to the caller, because its check stands outside the try block; trouble in
// the record comes back as a status. The canonical hand and proofs are filled in after the last
// check, so a refused record carries no partial ones.
json parse_hand(std::string_view record, const json& context) {
    validate_metadata(context);
    json result = {{"hand_id", nullptr},
                   {"status", "rejected"},
                   {"raw_sha256", core::sha256_hex(record)},
                   {"canonical", nullptr},
                   {"diagnostics", json::array()},
                   {"proofs", json::array()}};
    auto diagnose = [&](const std::string& code, const std::string& message, std::optional<int> line) {
        result["status"] = code == "unsupported_game" ? "unsupported" : "rejected";
        result["diagnostics"] = json::array({{{"code", code},
                                              {"message", message},
                                              {"line", line ? json(*line) : json(nullptr)}}});
        return result;
    };
    try {
        // raw_text is stored after this test because JSON text must be valid UTF-8. The hash above
        // covers the bytes in either case.
        if (!core::is_utf8(record)) throw ValueError("A native record must be valid UTF-8");
        result["raw_text"] = std::string(record);
        std::string_view hand_id;
        if (!one_header_at_start(record, &hand_id)) {
            throw reject("record_boundary", "Expected one exact native hand block", std::nullopt);
        }
        result["hand_id"] = std::string(hand_id);
        const auto lines = core::split_lines(record);
        const auto header = parse_header_line(lines.front());
        if (!header) throw reject("malformed_header", "Unsupported native header grammar", 1);
        const SupportedGame* game = supported_game(header->title);
        if (game == nullptr) {
            throw reject("unsupported_game", "No certified native adapter for " + std::string(header->title), 1);
        }
        static const RE2 runout("Run [0-9]+:.*");
        // Checked ahead of parsing so that such records get their own code instead of failing on
        // an unfamiliar line.
        for (const auto line : lines) {
            if (line.starts_with("Run ") && RE2::FullMatch(re2::StringPiece(line.data(), line.size()), runout)) {
                throw reject("multiple_runouts", "Multiple runouts need a separate source chronology contract",
                             std::nullopt);
            }
        }
        json proofs;
        json hand = RecordParser(*game, context, hand_id).parse(lines, *header, &proofs);
        const engine::HandValidation validation = engine::validate_hand(hand);
        // Validity alone is not enough; the engine must also find the hand complete.
        if (!validation.valid || !validation.complete) {
            std::string joined;
            for (const std::string& error : validation.errors) joined += (joined.empty() ? "" : "; ") + error;
            throw reject("engine_validation", joined, std::nullopt);
        }
        // Refers into proofs, so it must be used before proofs is moved into the result.
        const json& ending = proofs.back()["ending_stacks"];
        json replayed = json::object();
        // Both sides are keyed by player name, so seat order does not matter and a missing player
        // counts as a difference.
        for (const auto& snapshot : validation.frames.back().players) replayed[snapshot.name] = snapshot.stack;
        if (replayed != ending) {
            throw reject("ending_stack_mismatch", "Validated ending stacks disagree with source summary", std::nullopt);
        }
        result["status"] = "accepted";
        result["canonical"] = std::move(hand);
        result["proofs"] = std::move(proofs);
        return result;
    } catch (const Rejected& rejected) {
        // Refusals built by reject keep their code and line; the other exceptions share one code
        // and carry no line.
        return diagnose(rejected.code(), rejected.what(), rejected.line());
    } catch (const std::exception& failure) {
        return diagnose("malformed_source", failure.what(), std::nullopt);
    }
}

// Frames the input, parses the records in order and counts them by status. Framing errors raise
// for the whole call, whereas a refused record stays in the list and does not stop the others.
json parse_archive(std::string_view input, const json& room, const json& currency, const json& timezone_name,
                   const json& unit_scale, const json& hero) {
    json context = {{"room", room}, {"currency", currency}, {"time_zone", timezone_name}, {"unit_scale", unit_scale}};
    if (!hero.is_null()) context["hero"] = hero;
    // Checked before framing, so bad metadata raises even when no record would be parsed.
    validate_metadata(context);
    const auto records = club_archive_inventory::scan(input);
    json counts = json::object();
    json results = json::array();
    for (const auto& record : records) {
        json result = parse_hand(record.raw, context);
        const std::string status = result["status"].get<std::string>();
        // A status that does not occur gets no key.
        counts[status] = counts.value(status, 0) + 1;
        // Byte offsets into the input, end exclusive, tie a result to its exact source bytes.
        result["source_start"] = record.start;
        result["source_end"] = record.end;
        results.push_back(std::move(result));
    }
    // The echoed context leaves out the hero and names the zone "timezone", unlike the "time_zone"
    // key that parse_hand requires.
    return {{"schema_version", 1},
            {"source_sha256", core::sha256_hex(input)},
            {"source_bytes", input.size()},
            {"context", {{"room", room}, {"currency", currency}, {"timezone", timezone_name}, {"unit_scale", unit_scale}}},
            {"counts", std::move(counts)},
            {"records", std::move(results)}};
}

}  // namespace qm::club_archive_parser
