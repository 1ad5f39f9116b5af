// Card rules of the hybrid replay: board reveals under each draw timing,
// draw declarations, initial and replacement deals, public offers, shows and
// the observation rule they share with terminal evidence. One 52-card deck,
// never reshuffled: a card once known privately, discarded, offered or on the
// board is never dealt again.

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/hybrid_engine_replay.hpp"

namespace qm::hybrid_engine::detail {

namespace {

using core::ValueError;
using hybrid_knowledge::KnowledgeOp;
using hybrid_knowledge::OpKind;

constexpr size_t MAX_OFFER_ID = 128;

CardList to_card_list(std::span<const Card> cards) {
    CardList out;
    for (Card card : cards) out.push_back(card);
    return out;
}

// The card's number is its bit position, so one 64-bit mask can hold any set of cards from the
// deck.
bool on(uint64_t mask, Card card) { return (mask >> card) & 1u; }

// The offer id rule: text, not blank, at most 128 characters.
const std::string& offer_id_of(const json& event) {
    const json* id = member(event, "offer_id");
    if (id == nullptr || !id->is_string()) throw ValueError("offer_id must be a nonempty bounded string");
    const std::string& text = id->get_ref<const std::string&>();
    // The limit counts decoded characters, so a 100-character id passes even if it takes 200
    // bytes. Text that does not decode is measured in bytes instead.
    const auto decoded = core::decode_utf8(text);
    const size_t length = decoded ? decoded->size() : text.size();
    if (core::trim(text).empty() || length > MAX_OFFER_ID) throw ValueError("offer_id must be a nonempty bounded string");
    // The reference points into the event's own JSON, so it must not outlive that event; offer()
    // stores a copy in the log.
    return text;
}

// Adds only cards that are not yet listed, so a card dealt face up and later shown again appears
// once.
void add_public(CardList& public_cards, std::span<const Card> cards) {
    for (Card card : cards) {
        if (!contains(public_cards, card)) public_cards.push_back(card);
    }
}

}  // namespace

// Runs every check on the round, the draw state and the cards before changing the state. It then
// opens the new betting round and resets the per-street player fields.
void Replay::board(State& s, const json& event, int64_t round) {
    if (s.payout_started || active_count(s) <= 1) {
        throw ValueError("Cannot reveal a board after payouts or an uncontested finish");
    }
    if (round != s.betting_round + 1 || round < 1 || round > 3) {
        throw ValueError("Board must advance one betting round at a time");
    }
    if (!s.closed) throw ValueError("Prior betting round must close before the next board street");
    const std::vector<Card> cards = card_list(event, "cards", true);
    if (cards.size() != (round == 1 ? 3u : 1u)) {
        throw ValueError("Board reveals must add three flop cards, then one turn and one river");
    }
    // True once a draw has been completed and no other is open. Only the single-draw branches
    // below use it.
    const bool draw_finished = !s.draw_started && s.completed_draw_rounds >= 1;
    // With a draw on every street, the flop needs 0 completed draws, the turn 1 and the river 2,
    // and no draw may be due or open.
    if (triple()) {
        if (s.draw_due || s.draw_started || s.completed_draw_rounds != round - 1) {
            throw ValueError("Prior street requires its completed draw and betting before the next board");
        }
    } else if (round == 2 && rule_->draw_timing == hybrid_rules::TURN_BEFORE_REPLACEMENT) {
        // Here the turn falls inside the draw: draw_started must still be set, every live player
        // must have declared, and no replacement may have been dealt. The draw stays open across
        // this reveal, and its replacements come afterwards.
        if (!s.draw_started || !all_active_declared(s) || s.replacement_started) {
            throw ValueError("WSOP turn must follow all draw declarations and precede every replacement");
        }
    } else if (round == 2) {
        if (!draw_finished) throw ValueError("Draw must finish before the turn");
    } else if (round == 3) {
        if (!draw_finished) throw ValueError("Draw must finish before river betting");
    }
    for (Card card : cards) {
        if (contains(s.board, card)) throw ValueError("Duplicate board card");
        // seen_private holds the owner's seat index plus one, with 0 for a card not seen in any
        // hand. The entry stays set after a discard, so this test also stops a named discard from
        // turning up on the board.
        if (s.seen_private[card] != 0) {
            throw ValueError("Board card was previously observed in a private holding; reshuffle procedure is unsupported");
        }
        // A pending or rejected offer has no seen_private entry, so offers need their own test.
        if (offered(s, card)) throw ValueError("Board reuses a public offer; reshuffle procedure is unsupported");
    }
    // This tally counts cards that have left the deck, whether or not their faces are known. The
    // replacement and offer paths add to it as well.
    s.physical_dealt += static_cast<int>(cards.size());
    for (Card card : cards) s.board.push_back(card);
    s.betting_round = static_cast<int>(round);
    s.closed = false;
    for (int p = 0; p < player_count(); ++p) {
        PlayerState& player = s.players[p];
        player.responded = false;
        player.street_contributed = 0;
        // Each street has its own draw in this profile, so the declarations are cleared. The
        // single-draw profiles must keep theirs, because a turn revealed in mid-draw still needs
        // them when the replacements are dealt.
        if (triple()) {
            player.draw_count = -1;
            player.pat = false;
            player.declared = false;
        }
    }
    if (triple()) {
        s.draw_due = true;
        s.replacement_started = false;
    }
    check_known(s);
}

// Turns a declaration into three parts that add up to five: known kept cards, unknown kept cards
// and pending replacements. The discards and retained cards may be named only in part, so the
// checks establish what the source can really have meant before the holding is rewritten.
void Replay::declare(State& s, int actor, const json& event) {
    const auto number = integer_member(event, "draw_round");
    if (triple()) {
        if (!s.draw_due || s.closed || s.betting_round < 1 || s.betting_round > 3 ||
            s.completed_draw_rounds != s.betting_round - 1) {
            throw ValueError("Triple draw declarations follow their board and precede street betting");
        }
        // A missing draw_round is an empty optional, which compares unequal to any number and so
        // is refused here too.
        if (number != s.betting_round) {
            throw ValueError("Draw requires the consecutive draw round matching its board street");
        }
    } else {
        if (s.betting_round != 1 || !s.closed || s.completed_draw_rounds != 0) {
            throw ValueError("Single draw declarations follow completed flop betting");
        }
        if (number != 1) throw ValueError("Draw requires draw_round one");
    }
    // In the one-open profile players declare and receive cards in turn, so a later declaration
    // may follow an earlier player's replacement. Elsewhere the first replacement ends the
    // declarations.
    if (!rule_->one_open && s.replacement_started) throw ValueError("Draw declaration cannot follow replacement delivery");
    const auto count = integer_member(event, "draw_count");
    if (!count || *count < 0 || *count > rule_->max_draw) throw ValueError("Draw count exceeds the exact profile cap");
    PlayerState& player = s.players[actor];
    if (player.declared) throw ValueError("Player declares twice in the same draw round");
    count_as_dealt(s, actor);

    const int c = static_cast<int>(*count);
    const std::vector<Card> discards = card_list(event, "discard_cards", false);
    const std::vector<Card> retained = card_list(event, "retained_cards", false);
    // Fewer names than the count is allowed, since the source may not show every discard.
    if (static_cast<int>(discards.size()) > c) throw ValueError("Known discarded cards exceed declared draw count");
    int unknown_discards = 0, unknown_named = 0;
    for (Card card : discards) {
        if (contains(retained, card)) throw ValueError("A card cannot be both discarded and retained");
        // A discard that is not among the known cards must have come from an unknown slot, so it
        // uses one up.
        unknown_discards += contains(player.cards, card) ? 0 : 1;
    }
    if (unknown_discards > player.unknown_count) throw ValueError("Discard contradicts the known holding");
    unknown_named = unknown_discards;
    for (Card card : retained) unknown_named += contains(player.cards, card) ? 0 : 1;
    // Discarded and retained cards draw on the same unknown slots. With one unknown card, one
    // unseen discard plus one unseen retained card needs two slots and is refused, though each
    // alone would fit.
    if (unknown_named > player.unknown_count) throw ValueError("Draw observations exceed prior unknown card slots");
    auto named = [&](auto&& test) {
        return std::any_of(discards.begin(), discards.end(), test) || std::any_of(retained.begin(), retained.end(), test);
    };
    // The mask also holds rejected offers, so neither an old discard nor a declined offer can be
    // named as part of the hand.
    if (named([&](Card card) { return on(s.discarded, card); })) {
        throw ValueError("Discarded card cannot reappear without supported reshuffle evidence");
    }
    if (named([&](Card card) { return pending_or_rejected_offer(s, card); })) {
        throw ValueError("An unresolved or rejected public offer is not a held draw card");
    }
    if (static_cast<int>(retained.size()) > HOLDING - c) throw ValueError("Retained known cards exceed cards kept");
    std::vector<Card> kept;
    // When every discard is named, all other known cards were surely kept. This also covers a draw
    // of 0, where the whole known holding stays.
    if (static_cast<int>(discards.size()) == c) {
        for (Card card : player.cards) {
            if (!contains(discards, card)) kept.push_back(card);
        }
        for (Card card : retained) {
            if (!contains(kept, card)) kept.push_back(card);
        }
    } else {
        // Some discards are unnamed, so any earlier known card may be among them. Only cards named
        // as retained are still certain: with A, B and C known, a draw of 2, and just A named as
        // discarded and B as retained, C becomes unknown.
        kept = retained;
    }
    if (static_cast<int>(kept.size()) > HOLDING - c) throw ValueError("Known retained holding exceeds cards kept");
    // Unlike the board test, an entry for this same actor is fine, because the cards being
    // discarded or kept were his already.
    if (named([&](Card card) {
            return contains(s.board, card) || (s.seen_private[card] != 0 && s.seen_private[card] != actor + 1);
        })) {
        throw ValueError("Draw card collides with board or another player ownership");
    }
    // The triple-draw profile records each step as an operation in a trace. The single-draw
    // profiles rely on before_draw and constraint_count, which observe() checks later.
    if (triple()) {
        KnowledgeOp op;
        op.kind = OpKind::draw;
        op.draw_count = c;
        op.discards = to_card_list(discards);
        op.retained = to_card_list(retained);
        append_trace(s, actor, op);
    }
    // The old holding must be saved before the next lines overwrite it, since observe() compares
    // later shown cards with it.
    player.before_draw = player.cards;
    player.constraint_count = static_cast<int8_t>(c);
    player.cards = to_card_list(kept);
    // For example, a draw of 2 with two known kept cards leaves 5 - 2 - 2 = 1 unknown card and 2
    // pending replacements.
    player.unknown_count = static_cast<int8_t>(HOLDING - c - static_cast<int>(kept.size()));
    player.pending_replacements = static_cast<int8_t>(c);
    // A public card stays public only while it is known to be kept. One whose fate is uncertain is
    // dropped along with the rest of the old knowledge.
    CardList still_public;
    for (Card card : player.public_cards) {
        if (contains(kept, card)) still_public.push_back(card);
    }
    player.public_cards = still_public;
    player.draw_count = static_cast<int8_t>(c);
    player.pat = c == 0;
    for (Card card : discards) {
        // Both records are needed: the mask bars the card from every later holding, and the owner
        // entry bars it from the board, offers and replacements.
        s.discarded |= uint64_t{1} << card;
        s.seen_private[card] = static_cast<int8_t>(actor + 1);
    }
    for (Card card : retained) s.seen_private[card] = static_cast<int8_t>(actor + 1);
    player.declared = true;
    s.draw_started = true;
    // Replacements are matched against this round rather than the betting round, because a turn
    // revealed in mid-draw moves the betting round on.
    s.active_draw_round = triple() ? s.betting_round : 1;
}

// Handles two kinds of deal. An initial deal goes through observe(), as it may confirm cards
// already known, while a replacement must consist of cards nobody has been seen to hold.
void Replay::deal(State& s, int actor, const json& event) {
    const std::vector<Card> cards = card_list(event, "cards", true);
    const auto unknown = integer_member(event, "unknown_count");
    if (!unknown || *unknown < 0) throw ValueError("Deal unknown_count must be a nonnegative integer");
    const std::vector<Card> shown = card_list(event, "public_cards", false);
    for (Card card : shown) {
        if (!contains(cards, card)) throw ValueError("Deal public_cards must be a subset of its known cards");
    }
    const json* reason = member(event, "reason");
    PlayerState& player = s.players[actor];
    if (reason != nullptr && *reason == "initial") {
        if (s.betting_round != 0 || s.closed || player.initially_dealt) {
            throw ValueError("Initial cards may be recorded once during the opening round");
        }
        if (member(event, "draw_round") != nullptr) throw ValueError("Initial deal cannot have draw_round");
        if (member(event, "offer_id") != nullptr) throw ValueError("Initial deal cannot reference a public offer");
        if (static_cast<int64_t>(cards.size()) + *unknown != HOLDING) {
            throw ValueError("Initial known cards plus unknown_count must equal five");
        }
        // observe() merges the dealt cards with any seen earlier, so the count test below shows
        // whether the deal accounts for them all. If a show gave one card and the deal lists two
        // others plus 3 unknown, three are known and 2 unknown, and 2 differs from 3.
        observe(s, actor, cards);
        if (player.unknown_count != *unknown) throw ValueError("Initial deal contradicts prior observed cards");
        player.initially_dealt = true;
    } else if (reason != nullptr && *reason == "replacement") {
        // The one-open profile needs only this player's declaration; the others need one from
        // every live player.
        if (rule_->one_open ? !(s.draw_started && player.declared) : !(s.draw_started && all_active_declared(s))) {
            throw ValueError(rule_->one_open ? "Replacement requires its actor to declare first"
                                             : "All live players must declare before replacements");
        }
        const auto number = integer_member(event, "draw_round");
        if (triple()) {
            if (number != s.active_draw_round) throw ValueError("Replacement must match the active consecutive draw round");
        } else if (number != 1) {
            throw ValueError("Replacement requires draw_round one");
        }
        if (s.betting_round != draw_betting_round(s.active_draw_round)) {
            throw ValueError("Replacement dealt on the wrong side of the turn reveal");
        }
        // Zero pending means the player stood pat or has already been served. A delivery cannot be
        // split: a draw of 3 may be two known cards plus 1 unknown, but not two cards alone.
        if (player.pending_replacements == 0 ||
            static_cast<int64_t>(cards.size()) + *unknown != player.pending_replacements) {
            throw ValueError("Replacement cards plus unknown_count must exactly fill pending replacements");
        }
        if (rule_->one_open) {
            if (!shown.empty()) throw ValueError("Sviten ordinary replacement must remain private");
            // A one-card draw starts with a public offer, and a private card may follow only if
            // that offer was rejected. The followed flag lets each rejection lead to one private
            // card, and the NO_OFFER test must come first because index is used as a subscript.
            if (player.draw_count == 1) {
                const std::string& id = offer_id_of(event);
                const int index = player.offer;
                if (index == NO_OFFER || offer_log_[index].offer_id != id ||
                    s.offers[index].status != OfferStatus::rejected || s.offers[index].followed) {
                    throw ValueError("One-card private replacement requires its rejected public offer");
                }
                s.offers[index].followed = true;
            } else if (member(event, "offer_id") != nullptr) {
                throw ValueError("Ordinary replacement cannot reference a public offer");
            }
        }
        for (Card card : cards) {
            // The player's own earlier cards are refused as well, unlike in observe(), because a
            // replacement has to come fresh from the deck.
            if (s.seen_private[card] != 0) {
                throw ValueError("Replacement reuses an already observed private card; reshuffle procedure is unsupported");
            }
            if (contains(s.board, card)) throw ValueError("Replacement collides with the board");
            if (offered(s, card)) throw ValueError("Replacement reuses a public offer; reshuffle procedure is unsupported");
        }
        if (triple()) {
            KnowledgeOp op;
            op.kind = OpKind::replace;
            op.cards = to_card_list(cards);
            op.unknown_count = static_cast<int>(*unknown);
            append_trace(s, actor, op);
        }
        // Counts the whole delivery, unknown cards included. After a rejected offer this is a
        // second physical card for a one-card draw, since offer() has already counted the first.
        s.physical_dealt += player.pending_replacements;
        for (Card card : cards) {
            player.cards.push_back(card);
            s.seen_private[card] = static_cast<int8_t>(actor + 1);
        }
        // Unknown replacements join any unknown kept cards. One known, one unknown and 3 pending,
        // served with two known and 1 unknown, become three known and 2 unknown, again five.
        player.unknown_count = static_cast<int8_t>(player.unknown_count + *unknown);
        player.pending_replacements = 0;
        s.replacement_started = true;
    } else {
        throw ValueError("Deal reason must be initial or replacement");
    }
    // Reached for both kinds of deal, after the cards have been accepted into the holding.
    add_public(player.public_cards, shown);
}

// Puts one visible card in front of a player without giving it to him. The pending replacement
// stays open until offer_decision() accepts the card or, after a rejection, deal() delivers a
// private one.
void Replay::offer(State& s, int actor, const json& event) {
    PlayerState& player = s.players[actor];
    if (s.betting_round != 1 || !s.closed || !s.draw_started || !player.declared || player.draw_count != 1 ||
        player.pending_replacements != 1) {
        throw ValueError("Public offer requires its unresolved one-card draw after flop betting");
    }
    if (integer_member(event, "draw_round") != 1) throw ValueError("Public offer requires draw_round one");
    const std::string& id = offer_id_of(event);
    bool known_id = false;
    // Only the first offer_count log entries belong to this state; the log is kept outside it and
    // may be longer.
    for (int i = 0; i < s.offer_count; ++i) known_id = known_id || offer_log_[i].offer_id == id;
    if (player.offer != NO_OFFER || known_id) {
        throw ValueError("Public offer must have a unique ID and occur once per one-card draw");
    }
    const std::vector<Card> cards = card_list(event, "cards", true);
    if (cards.size() != 1) throw ValueError("Public offer requires exactly one known visible card");
    const Card card = cards.front();
    if (contains(s.board, card) || s.seen_private[card] != 0 || offered(s, card)) {
        throw ValueError("Public offer reuses an observed card; reshuffle procedure is unsupported");
    }
    // Cutting the log to this state's count drops entries that are not part of it, and makes the
    // new entry's index equal to offer_count, the index stored with the player.
    offer_log_.resize(s.offer_count);
    // The status in the log stays as written here. The current one is in s.offers at the same
    // index, which is what later decisions and replacements read.
    offer_log_.push_back({id, roster_[actor].name, card, OfferStatus::pending});
    s.offers[s.offer_count] = {};
    player.offer = static_cast<int8_t>(s.offer_count);
    ++s.offer_count;
    // The card has left the deck even if it is refused later, so it is counted now and not again
    // on acceptance.
    s.physical_dealt += 1;
    s.replacement_started = true;
}

void Replay::offer_decision(State& s, int actor, const json& event) {
    if (s.betting_round != 1 || !s.closed || !s.draw_started) {
        throw ValueError("Public offer choice requires the active flop draw");
    }
    if (integer_member(event, "draw_round") != 1) throw ValueError("Public offer choice requires draw_round one");
    const std::string& id = offer_id_of(event);
    PlayerState& player = s.players[actor];
    const int index = player.offer;
    if (index == NO_OFFER || offer_log_[index].offer_id != id) throw ValueError("Public offer ID must match its source actor");
    if (s.offers[index].status != OfferStatus::pending) throw ValueError("Public offer already has a source decision");
    const json* decision = member(event, "decision");
    const bool accept = decision != nullptr && *decision == "accept";
    // A missing decision or any other value is an error, so silence is not taken as a rejection.
    if (!accept && !(decision != nullptr && *decision == "reject")) {
        throw ValueError("Public offer decision must be accept or reject");
    }
    if (player.pending_replacements != 1) throw ValueError("Public offer choice requires one pending replacement");
    const Card card = offer_log_[index].card;
    // Acceptance fills the one open slot. The card also becomes public, as everyone saw it, and
    // gains an owner entry only now.
    if (accept) {
        player.cards.push_back(card);
        add_public(player.public_cards, {&card, 1});
        player.pending_replacements = 0;
        s.seen_private[card] = static_cast<int8_t>(actor + 1);
        s.offers[index].status = OfferStatus::accepted;
    } else {
        // The pending count stays at 1 after a rejection, which is what lets deal() deliver the
        // private card. The mask keeps the refused card out of every holding.
        s.discarded |= uint64_t{1} << card;
        s.offers[index].status = OfferStatus::rejected;
    }
}

void Replay::show(State& s, int actor, const json& event) {
    const std::vector<Card> cards = card_list(event, "cards", true);
    if (cards.empty() || cards.size() > static_cast<size_t>(HOLDING)) {
        throw ValueError("Show requires one through five explicitly observed cards");
    }
    // This must come before the cards are marked public, so that a contradictory show is refused
    // before it reaches the public list.
    observe(s, actor, cards);
    add_public(s.players[actor].public_cards, cards);
}

// Merges seen cards into what is known of a player's hand and refuses any that cannot belong
// there. Cards already known may be repeated, and unknown slots are filled by new ones. Initial
// deals and shows both pass through here.
void Replay::observe(State& s, int p, std::span<const Card> cards) {
    count_as_dealt(s, p);
    PlayerState& player = s.players[p];
    if (player.pending_replacements > 0) throw ValueError("Cannot reveal a full holding while replacements are pending");
    for (Card card : cards) {
        if (on(s.discarded, card)) {
            throw ValueError("A known discarded card cannot reappear without supported reshuffle evidence");
        }
    }
    for (Card card : cards) {
        if (pending_or_rejected_offer(s, card)) throw ValueError("An unresolved or rejected public offer is not a held card");
        if (contains(s.board, card)) throw ValueError("Known private card collides with the board");
        if (s.seen_private[card] != 0 && s.seen_private[card] != p + 1) {
            throw ValueError("Known private card was previously owned by another player");
        }
    }
    std::array<Card, 10> merged{};
    size_t size = 0;
    for (Card card : player.cards) merged[size++] = card;
    for (Card card : cards) {
        if (std::find(merged.begin(), merged.begin() + size, card) != merged.begin() + size) continue;
        // Only a card new to the hand gets this far, so it would be the sixth. With four known
        // cards, a show of two new ones fits the first and fails on the second.
        if (size == HOLDING) throw ValueError("Observed cards contradict the current known holding");
        merged[size++] = card;
    }
    const std::span<const Card> holding(merged.data(), size);
    const int unknown = HOLDING - static_cast<int>(size);
    // A negative constraint_count means no draw has been declared, so there is no earlier holding
    // to compare with.
    if (!triple() && player.constraint_count >= 0) {
        const int c = player.constraint_count;
        int kept = 0, missing = 0;
        for (Card card : player.before_draw) {
            if (contains(holding, card)) {
                ++kept;
            } else {
                ++missing;
            }
        }
        // A draw of c leaves at most 5 - c old cards. With five known beforehand and a draw of 2,
        // showing four of them is impossible, as only three can remain.
        if (kept > HOLDING - c) {
            throw ValueError("Observed holding retains more prior cards than the declared draw permits");
        }
        // Old cards not in view may still be in the unknown slots, so only the excess is surely
        // gone. After a draw of 2 from five known cards, three missing with 1 unknown is possible
        // (3 - 1 = 2), but three missing with none unknown is not.
        if (missing - unknown > c) throw ValueError("Observed holding replaces more prior known cards than the declared draw");
    }
    if (triple()) {
        KnowledgeOp op;
        op.kind = OpKind::observe;
        op.cards = to_card_list(cards);
        append_trace(s, p, op);
    }
    player.cards = to_card_list(holding);
    player.unknown_count = static_cast<int8_t>(unknown);
    for (Card card : cards) s.seen_private[card] = static_cast<int8_t>(p + 1);
}

}  // namespace qm::hybrid_engine::detail
