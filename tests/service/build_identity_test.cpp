/*
 * Checks how a build identity is made, signed, read back and chosen at run time. One path signs an
 * identity for a desktop state and a challenge, writes it as JSON text and validates that text;
 * the other reads an identity from a build manifest, directly or through an installation. The
 * helpers produce valid input, and the refusal tests spoil it and compare the exact error text, so
 * rewording a message in the service means changing it here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/service/build_identity.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::ordered_json;
using qm::build_identity::BuildIdentity;
using qm::desktop_protocol::StateRecord;
using qm::testing::error_text;
namespace build = qm::build_identity;
namespace fs = std::filesystem;

namespace {

const std::string IDENTITY_CHALLENGE = "00112233445566778899aabbccddeeff";

StateRecord sample_state() {
    StateRecord state;
    state.instance_id = std::string(32, '1');
    state.token = std::string(64, '2');
    state.data_identity = std::string(64, '3');
    state.port = 6123;
    return state;
}

// Repeats the digit to get a string shaped like a SHA-256 in hex; no content is hashed. Equal
// arguments give equal records, which is how an entry in `inputs` is made to agree with its twin
// in `web_assets`.
ordered_json file_record(int bytes, char digit) {
    return ordered_json{{"bytes", bytes}, {"sha256", std::string(64, digit)}};
}

// A self-consistent manifest; `edit` changes it before the self-hash is made.
std::string manifest_text(const std::function<void(ordered_json&)>& edit = {}) {
    ordered_json manifest = ordered_json::object();
    manifest["format"] = "quillmark.build_inputs";
    manifest["schema_version"] = 1;
    manifest["product"] = {{"name", "Quillmark"}, {"version", "1.2.3"}};
    manifest["source"] = {{"commit", std::string(40, 'a')},
                          {"association", "caller_supplied_commit"},
                          {"git_clean_verified", false}};
    ordered_json inputs = ordered_json::object();
    for (const char* required : build::REQUIRED_INPUTS) inputs[required] = file_record(10, '4');
    inputs["web/index.html"] = file_record(20, '5');
    inputs["web/assets/app.js"] = file_record(30, '6');
    manifest["inputs"] = inputs;
    // The two web files appear again without their `web/` prefix. The parser compares both lists,
    // so an edit that adds a web file has to add it to each of them, unless the difference is what
    // is being tested.
    manifest["web_assets"] = {{"index.html", file_record(20, '5')}, {"assets/app.js", file_record(30, '6')}};
    if (edit) edit(manifest);
    qm::core::JsonTextOptions ascii;
    ascii.ensure_ascii = true;
    // The digest covers the manifest without `build_id`, with non-ASCII characters escaped. As the
    // edit has already run, an edited manifest still matches its own hash, and a refusal comes
    // from the changed content instead of a stale digest.
    manifest["build_id"] = qm::core::sha256_hex(qm::core::json_text(manifest, ascii));
    return qm::core::json_text(manifest, qm::core::JsonTextOptions{});
}

std::string wire(const ordered_json& value) {
    qm::core::JsonTextOptions layout;
    // Member order has to survive, and the spacing matters as well: the refusal test searches this
    // text for pieces such as `"schema_version": 1`, which text without the space would not
    // contain.
    layout.sort_keys = false;
    layout.spaced = true;
    return qm::core::json_text(value, layout);
}

}  // namespace

TEST(BuildIdentity, AcceptsOnlyTheTwoKinds) {
    EXPECT_NO_THROW(BuildIdentity::make("source", "0.2.0", std::nullopt));
    EXPECT_NO_THROW(BuildIdentity::make("packaged", "10.20.30", std::string(64, 'a')));
    // A source build must have no build id, and a packaged build needs one in lowercase hex. The
    // version takes three numeric parts: 10.20.30 passes above, while 0.2, 0.2.0-rc1 and 0..2
    // fail.
    const struct {
        const char* kind;
        const char* version;
        std::optional<std::string> build_id;
    } refused[] = {
        {"source", "0.2.0", std::string(64, 'a')},
        {"packaged", "0.2.0", std::nullopt},
        {"packaged", "0.2.0", std::string(64, 'A')},
        {"nightly", "0.2.0", std::nullopt},
        {"source", "0.2", std::nullopt},
        {"source", "0.2.0-rc1", std::nullopt},
        {"source", "0..2", std::nullopt},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error_text([&] { BuildIdentity::make(c.kind, c.version, c.build_id); }),
                  "Invalid Quillmark build identity")
            << c.kind << " " << c.version;
}

TEST(SignedBuildIdentity, RoundTripsAndIsBoundToTheInstanceAndChallenge) {
    const StateRecord state = sample_state();
    const BuildIdentity packaged = BuildIdentity::make("packaged", "1.2.3", std::string(64, '9'));
    const ordered_json answer = build::signed_response(packaged, state, IDENTITY_CHALLENGE);
    std::vector<std::string> names;
    for (const auto& [name, value] : answer.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"application", "schema_version", "instance_id", "data_identity",
                                               "port", "kind", "version", "build_id", "proof"}));
    EXPECT_EQ(build::validate_response(wire(answer), state, IDENTITY_CHALLENGE), packaged);

    const BuildIdentity source = BuildIdentity::make("source", "1.2.3", std::nullopt);
    EXPECT_EQ(build::validate_response(wire(build::signed_response(source, state, IDENTITY_CHALLENGE)), state, IDENTITY_CHALLENGE),
              source);

    // The answer is unchanged and the state is right, so the challenge alone makes the proof fail.
    // A different port, tried next, is reported as a foreign instance instead of a failed proof.
    EXPECT_EQ(error_text([&] { build::validate_response(wire(answer), state, std::string(32, 'e')); }),
              "Build identity could not be authenticated");
    StateRecord other_port = state;
    other_port.port = 6124;
    EXPECT_EQ(error_text([&] { build::validate_response(wire(answer), other_port, IDENTITY_CHALLENGE); }),
              "Build identity does not belong to this desktop instance");
}

TEST(SignedBuildIdentity, RefusesBrokenAnswers) {
    const StateRecord state = sample_state();
    const ordered_json answer =
        build::signed_response(BuildIdentity::make("source", "1.2.3", std::nullopt), state, IDENTITY_CHALLENGE);
    const std::string text = wire(answer);
    // Changes the first occurrence in a copy of the valid answer. The searched piece has to be
    // present: otherwise `find` gives npos and `replace` throws `std::out_of_range` while the
    // table is being built.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // Several rows break more than one rule, so their message also fixes which check comes first.
    // 16385 spaces are not JSON either, yet the size is reported. Changing the kind to packaged
    // leaves no build id, which is refused as an invalid identity before the proof matters.
    // Version 1.2.4 is well formed, so there only the proof reveals the change.
    const struct {
        std::string body;
        const char* message;
    } cases[] = {
        {replaced("\"schema_version\": 1", "\"schema_version\": 1.0"), "Build identity numbers must be integers"},
        {replaced("\"kind\"", "\"port\": 6123, \"kind\""), "Duplicate build identity field"},
        {"{\"a\": NaN}", "Build identity numbers must be integers"},
        {std::string("{\"a\": \"\xff\"}"), "Cannot decode Quillmark build identity"},
        {"{\"a\": ", "Cannot decode Quillmark build identity"},
        {std::string(16385, ' '), "Build identity message exceeds its byte limit"},
        {replaced("\"kind\": \"source\"", "\"kind\": \"packaged\""), "Invalid Quillmark build identity"},
        {replaced("\"version\": \"1.2.3\"", "\"version\": \"1.2.4\""), "Build identity could not be authenticated"},
        {replaced("\"application\": \"quillmark\"", "\"application\": \"other\""),
         "Build identity does not belong to this desktop instance"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { build::validate_response(c.body, state, IDENTITY_CHALLENGE); }), c.message) << c.body;
}

TEST(BuildManifest, GivesThePackagedIdentityOfASelfConsistentManifest) {
    const std::string text = manifest_text();
    const BuildIdentity identity = build::parse_manifest(text, "1.2.3");
    EXPECT_EQ(identity.kind, "packaged");
    EXPECT_EQ(identity.version, "1.2.3");
    EXPECT_EQ(identity.build_id, qm::core::parse_strict_json(text)["build_id"].get<std::string>());
}

TEST(BuildManifest, RefusesEachInconsistency) {
    using Edit = std::function<void(ordered_json&)>;
    // Each edit works on a fresh valid manifest and is covered by the hash, so the named rule has
    // to catch it. The path rows show that a name needs an allowed folder, something below that
    // folder and no `..` step: `quill_mark/../secret` fails despite its allowed beginning, and
    // `quill_mark` alone fails too.
    const struct {
        const char* name;
        Edit edit;
        const char* message;
    } cases[] = {
        {"format", [](ordered_json& m) { m["format"] = "other"; }, "Unsupported packaged build manifest"},
        {"extra member", [](ordered_json& m) { m["notes"] = "x"; }, "Unsupported packaged build manifest"},
        {"version", [](ordered_json& m) { m["product"]["version"] = "1.2.4"; },
         "Packaged version does not match this executable"},
        {"clean claim", [](ordered_json& m) { m["source"]["git_clean_verified"] = true; },
         "Invalid packaged source association"},
        {"short commit", [](ordered_json& m) { m["source"]["commit"] = "abc"; }, "Invalid packaged source association"},
        {"required input missing", [](ordered_json& m) { m["inputs"].erase(build::REQUIRED_INPUTS[1]); },
         "Invalid packaged input inventory"},
        {"no web assets", [](ordered_json& m) { m["web_assets"] = ordered_json::object(); },
         "Invalid packaged input inventory"},
        {"climbing name", [](ordered_json& m) { m["inputs"]["quill_mark/../secret"] = file_record(1, '7'); },
         "Invalid packaged input identity"},
        {"foreign folder", [](ordered_json& m) { m["inputs"]["tests/a.cpp"] = file_record(1, '7'); },
         "Invalid packaged input identity"},
        {"top-level name", [](ordered_json& m) { m["inputs"]["quill_mark"] = file_record(1, '7'); },
         "Invalid packaged input identity"},
        {"extra record member",
         [](ordered_json& m) {
             // Both expected members are valid here, so the refusal shows that a file record may
             // hold nothing besides them.
             m["inputs"]["quill_mark/x.cpp"] = {{"bytes", 1}, {"sha256", std::string(64, '1')}, {"mode", 1}};
         },
         "Invalid packaged input identity"},
        {"web asset omitted", [](ordered_json& m) { m["web_assets"].erase("assets/app.js"); },
         "Packaged web inventory differs from its inputs"},
        {"web asset differs", [](ordered_json& m) { m["web_assets"]["index.html"] = file_record(21, '5'); },
         "Packaged web inventory differs from its inputs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { build::parse_manifest(manifest_text(c.edit), "1.2.3"); }), c.message) << c.name;
}

TEST(BuildManifest, SelfHashWritesNonAsciiAsEscapes) {
    const auto with_accent = [](ordered_json& m) {
        // C3 A9 is the UTF-8 form of one accented letter. The name goes into both lists so that
        // the web inventory still agrees and the hash form is the only thing under test.
        m["inputs"]["web/caf\xC3\xA9.css"] = file_record(5, '8');
        m["web_assets"]["caf\xC3\xA9.css"] = file_record(5, '8');
    };
    EXPECT_NO_THROW(build::parse_manifest(manifest_text(with_accent), "1.2.3"));

    // The same manifest hashed with non-ASCII written as itself.
    ordered_json manifest = qm::core::parse_strict_json_ordered(manifest_text(with_accent));
    // The old id has to go first, because the hash covers the manifest without it. If it stayed,
    // the digest would differ for that reason alone and prove nothing about escaping.
    manifest.erase("build_id");
    manifest["build_id"] = qm::core::sha256_hex(qm::core::json_text(manifest, qm::core::JsonTextOptions{}));
    EXPECT_EQ(error_text([&] { build::parse_manifest(qm::core::json_text(manifest, {}), "1.2.3"); }),
              "Packaged manifest identity does not match its contents");
}

TEST(RuntimeIdentity, SourceRunOrPackagedManifest) {
    qm::testing::TempDir root;
    EXPECT_EQ(build::runtime_identity({root.path().string(), false}),
              BuildIdentity::make("source", qm::desktop_protocol::VERSION, std::nullopt));

    const build::Installation packaged{root.path().string(), true};
    EXPECT_EQ(error_text([&] { build::runtime_identity(packaged); }),
              "Packaged build manifest is missing or not a regular file");
    fs::create_directories(root.path() / "web");
    const std::string real = root.file("real-manifest.json");
    {
        // The inner block closes the stream, so the whole manifest is on disk before it is linked
        // or copied.
        std::ofstream out(real, std::ios::binary);
        out << manifest_text([](ordered_json& m) { m["product"]["version"] = qm::desktop_protocol::VERSION; });
    }
    // The link leads to a valid manifest with the right version, so being a link is the sole
    // ground for refusal. The same bytes copied in as a regular file are accepted below.
    fs::create_symlink(real, root.path() / "web" / build::MANIFEST_NAME);
    EXPECT_EQ(error_text([&] { build::runtime_identity(packaged); }),
              "Packaged build manifest is missing or not a regular file");
    // Removes the link and not its target, which the copy still needs; `copy_file` would also fail
    // if the destination name were still taken.
    fs::remove(root.path() / "web" / build::MANIFEST_NAME);
    fs::copy_file(real, root.path() / "web" / build::MANIFEST_NAME);
    const BuildIdentity identity = build::runtime_identity(packaged);
    EXPECT_EQ(identity.kind, "packaged");
    EXPECT_EQ(identity.version, qm::desktop_protocol::VERSION);
}

// Depends on where the test binary lies: it has to run from a build tree whose resource root
// resolves to the folder holding `quill_mark/service`.
TEST(RuntimeIdentity, ATestBinaryInTheBuildTreeIsADevelopmentRun) {
    const build::Installation here = build::locate_installation();
    EXPECT_FALSE(here.packaged);
    EXPECT_TRUE(fs::is_directory(fs::path(here.resource_root) / "quill_mark" / "service"));
}
