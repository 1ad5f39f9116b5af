/*
 * Checks the desktop health record together with the decoder and canonical writer it relies on.
 * The health tests build a record from sample_state and a startup status, usually send it through
 * over_the_wire as a peer would receive it, and hand it to validate_health with the matching port,
 * challenge and state record. Damaged copies and wrong secrets then have to fail with an exact
 * message. The last two tests feed raw text to decode, to pin its limits and the canonical output.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "support/error_text.hpp"

using nlohmann::ordered_json;
using qm::desktop_protocol::StateRecord;
using qm::testing::error_text;
namespace protocol = qm::desktop_protocol;

namespace {

// The port is the 5390 that the tests pass to validate_health; another value here would be refused
// as an invalid identity before the proof is looked at. The ids and the token are runs of one
// lower-case hex digit.
StateRecord sample_state() {
    StateRecord state;
    state.instance_id = std::string(32, 'a');
    state.token = std::string(64, 'b');
    state.data_identity = std::string(64, 'c');
    state.pid = 4242;
    state.port = 5390;
    return state;
}

// A start that is 3 of 10 steps along and not ready. The age 0.125 is an exact binary fraction, so
// it prints and parses back without rounding.
qm::startup::StartupStatus preparing() {
    qm::startup::StartupStatus status;
    status.state = "starting";
    status.phase = "schema";
    status.dataset = "user";
    status.completed = 3;
    status.total = 10;
    status.progress_sequence = 7;
    status.progress_age_seconds = 0.125;
    return status;
}

// The record as it travels: written with the reply's spacing, then decoded.
ordered_json over_the_wire(const ordered_json& record) {
    // Members keep the order they were built in and separators get spaces, unlike the canonical
    // text the proof covers. A record that still authenticates after this trip shows that the
    // check does not depend on the received layout.
    qm::core::JsonTextOptions layout;
    layout.sort_keys = false;
    layout.spaced = true;
    return protocol::decode(qm::core::json_text(record, layout));
}

// Has 32 lower-case hex digits; an upper-case challenge of the same length is refused further
// down.
const std::string PROTOCOL_CHALLENGE = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(DesktopHealth, RecordSurvivesTheWireAndAuthenticates) {
    const StateRecord state = sample_state();
    const ordered_json sent = protocol::health_record(state, preparing(), PROTOCOL_CHALLENGE);
    // Pins the member count, proof included, so adding a member to the record means changing this
    // number too.
    ASSERT_EQ(sent.size(), 15u);
    EXPECT_FALSE(sent.contains("token"));
    EXPECT_FALSE(sent.contains("pid"));

    const ordered_json received = over_the_wire(sent);
    EXPECT_TRUE(received["progress_age_seconds"].is_number_float());
    // Passing the state record supplies the token, so this call checks the proof as well as the
    // form. On success the record comes back unchanged.
    EXPECT_EQ(protocol::validate_health(received, 5390, &state, PROTOCOL_CHALLENGE), received);
    EXPECT_FALSE(protocol::is_ready(received));

    // An age that is a whole number of seconds is still sent as a float and
    // must re-encode to the same bytes.
    auto status = preparing();
    status.progress_age_seconds = 2.0;
    const ordered_json whole = over_the_wire(protocol::health_record(state, status, PROTOCOL_CHALLENGE));
    EXPECT_NO_THROW(protocol::validate_health(whole, 5390, &state, PROTOCOL_CHALLENGE));
}

TEST(DesktopHealth, ProofIsTheHmacOfTheCanonicalChallengeAndPayload) {
    const StateRecord state = sample_state();
    ordered_json payload = protocol::health_record(state, preparing(), PROTOCOL_CHALLENGE);
    const std::string sent_proof = payload["proof"];
    payload.erase("proof");
    // Pieced together by hand to fix the exact bytes under the HMAC: sorted members, no spaces,
    // and the payload without its proof, since a proof cannot cover itself.
    const std::string message =
        "{\"challenge\":\"" + PROTOCOL_CHALLENGE + "\",\"health\":" + qm::core::canonical_json(payload) + "}";
    EXPECT_EQ(sent_proof, qm::core::hmac_sha256_hex(state.token, message));
}

TEST(DesktopHealth, ValidationRefusesEachBrokenRule) {
    const StateRecord state = sample_state();
    const ordered_json good = over_the_wire(protocol::health_record(state, preparing(), PROTOCOL_CHALLENGE));
    struct Case {
        const char* name;
        std::function<void(ordered_json&)> change;
        const char* message;
    };
    // Each change is made after the proof was computed, so a row that expects a message about form
    // also shows that form is checked before the proof. nlohmann compares 2 with 2.0 as equal, so
    // protocol 2.0 and sequence 7.0 have to be refused by type, not by value. The last two rows
    // are well formed, which leaves the proof as the only check that can catch them.
    const Case cases[] = {
        {"extra member", [](ordered_json& h) { h["extra"] = 1; }, "Invalid desktop health fields"},
        {"no proof", [](ordered_json& h) { h.erase("proof"); }, "Invalid desktop health fields"},
        {"other product", [](ordered_json& h) { h["application"] = "other"; }, "Incompatible desktop lifecycle"},
        {"protocol true", [](ordered_json& h) { h["protocol"] = true; }, "Incompatible desktop lifecycle"},
        {"protocol 2.0", [](ordered_json& h) { h["protocol"] = 2.0; }, "Incompatible desktop lifecycle"},
        {"upper-case id", [](ordered_json& h) { h["instance_id"] = std::string(32, 'A'); }, "Invalid desktop identity"},
        {"another port", [](ordered_json& h) { h["port"] = 5391; }, "Invalid desktop identity"},
        {"port 0", [](ordered_json& h) { h["port"] = 0; }, "Invalid desktop identity"},
        {"empty version", [](ordered_json& h) { h["version"] = ""; }, "Invalid desktop version"},
        {"control in version", [](ordered_json& h) { h["version"] = "1.0\n"; }, "Invalid desktop version"},
        {"ready while starting", [](ordered_json& h) { h["ready"] = true; }, "Invalid desktop readiness"},
        {"unknown phase", [](ordered_json& h) { h["phase"] = "warming"; }, "Invalid desktop readiness"},
        {"ready as text", [](ordered_json& h) { h["ready"] = "false"; }, "Invalid desktop readiness"},
        {"other dataset", [](ordered_json& h) { h["dataset"] = "archive"; }, "Invalid startup dataset"},
        {"completed without total", [](ordered_json& h) { h["completed"] = 5; h["total"] = nullptr; },
         "Invalid startup progress"},
        {"completed above total", [](ordered_json& h) { h["completed"] = 6; h["total"] = 5; },
         "Invalid startup progress"},
        {"float sequence", [](ordered_json& h) { h["progress_sequence"] = 7.0; }, "Invalid startup progress"},
        {"negative age", [](ordered_json& h) { h["progress_age_seconds"] = -0.5; }, "Invalid startup activity"},
        {"boolean age", [](ordered_json& h) { h["progress_age_seconds"] = false; }, "Invalid startup activity"},
        {"changed sequence", [](ordered_json& h) { h["progress_sequence"] = 8; },
         "Desktop instance could not be authenticated"},
        {"other instance", [](ordered_json& h) { h["instance_id"] = std::string(32, 'd'); },
         "Desktop instance could not be authenticated"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's damage from reaching the next.
        ordered_json health = good;
        c.change(health);
        EXPECT_EQ(error_text([&] { protocol::validate_health(health, 5390, &state, PROTOCOL_CHALLENGE); }), c.message)
            << c.name;
    }
}

TEST(DesktopHealth, AuthenticationNeedsTheSameChallengeAndToken) {
    const StateRecord state = sample_state();
    const ordered_json health = over_the_wire(protocol::health_record(state, preparing(), PROTOCOL_CHALLENGE));
    // Well formed but different, so it passes the form check and fails on the proof.
    const std::string other_challenge(32, 'f');
    EXPECT_EQ(error_text([&] { protocol::validate_health(health, 5390, &state, other_challenge); }),
              "Desktop instance could not be authenticated");
    // Only the HMAC key differs. The identity members still match, so the failure can come from
    // nothing but the proof.
    StateRecord other_token = state;
    other_token.token = std::string(64, 'e');
    EXPECT_EQ(error_text([&] { protocol::validate_health(health, 5390, &other_token, PROTOCOL_CHALLENGE); }),
              "Desktop instance could not be authenticated");
    // Right length, wrong case: the challenge itself is rejected, hence a different message from
    // the two checks above.
    EXPECT_EQ(error_text([&] { protocol::validate_health(health, 5390, &state, "ABCDEF0123456789ABCDEF0123456789"); }),
              "Invalid desktop challenge");
    // Without a state record only the form is checked.
    EXPECT_NO_THROW(protocol::validate_health(health, 5390));
}

TEST(DesktopHealth, ReadyMeansStateReadyAndTheBooleanTrue) {
    auto status = preparing();
    // Assigns phase first, then state. The resets below drop the dataset and progress that
    // preparing filled in.
    status.state = status.phase = "ready";
    status.ready = true;
    status.dataset.reset();
    status.completed.reset();
    status.total.reset();
    const ordered_json health = protocol::health_record(sample_state(), status, PROTOCOL_CHALLENGE);
    EXPECT_TRUE(protocol::is_ready(health));
    ordered_json text_ready = health;
    // is_ready has to look at the JSON type itself, because this record never passes through
    // validate_health, which refuses text in this member.
    text_ready["ready"] = "true";
    EXPECT_FALSE(protocol::is_ready(text_ready));
}

TEST(LifecycleDecoder, RefusesOversizedDuplicateNonFiniteAndDeepMessages) {
    // The first text is 16393 bytes: 16384 of filler and 9 around it. The nested one is only 2400
    // bytes, so depth, not size, has to stop it. The repeated c sits in an inner object, so
    // looking for duplicates at the top level alone would not do.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"{\"a\": \"" + std::string(16384, 'x') + "\"}", "Lifecycle message is too large"},
        {"{\"a\": 1, \"b\": {\"c\": 1, \"c\": 2}}", "Duplicate lifecycle field"},
        {"{\"a\": NaN}", "Non-finite lifecycle number"},
        {"{\"a\": -Infinity}", "Non-finite lifecycle number"},
        {std::string(1200, '[') + std::string(1200, ']'), "Lifecycle nesting exceeds its limit"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { protocol::decode(c.text); }), c.message);
    // Exactly the limit is still read, and floats stay floats.
    const std::string at_limit = "{\"a\": 1.0, \"b\": \"" + std::string(16384 - 19, 'x') + "\"}";
    // The text around the filler takes 19 bytes, 17 before it and 2 after. The assertion catches
    // an edit that upsets this sum and would leave the limit untested.
    ASSERT_EQ(at_limit.size(), 16384u);
    EXPECT_TRUE(protocol::decode(at_limit)["a"].is_number_float());
}

TEST(LifecycleCanonical, KeepsFloatsAndWritesNonAsciiAsItself) {
    // The input is unsorted, spaced and uses an escape; the output is sorted, tight and holds the
    // two UTF-8 bytes C3 A9. 1.0 keeps its fraction while 1 stays an integer.
    const ordered_json value = protocol::decode("{\"b\": 1.0, \"a\": \"caf\\u00e9\", \"c\": [1, 1e-05]}");
    EXPECT_EQ(protocol::canonical(value), "{\"a\":\"caf\xC3\xA9\",\"b\":1.0,\"c\":[1,1e-05]}");
}
