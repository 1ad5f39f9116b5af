/*
 * Works out which build an executable is and lets a backend prove that to a launcher. A
 * development run takes its identity from desktop_protocol::VERSION, a packaged one from a
 * manifest that must hash to its own build_id. signed_response and validate_response are the two
 * ends of one exchange: both pass the same eight fields through build_proof, so a change to the
 * fields or the message has to be made at both ends. Incoming bytes go through
 * decode_build_message before a field is read, and a broken rule throws core::ValueError through
 * refuse.
 */
#include "quill_mark/service/build_identity.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"

namespace qm::build_identity {

using desktop_protocol::is_hex;
using desktop_protocol::integer_in;
using desktop_protocol::is_hex_value;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Being noreturn, it lets callers use a value right after its check, with no return of their own
// on the failing branch.
[[noreturn]] void refuse(const std::string& message) { throw core::ValueError(message); }

// Descends through arrays and objects to any depth, so a float buried in a nested record is found
// too.
bool has_float(const ordered_json& value) {
    if (value.is_number_float()) return true;
    if (value.is_structured())
        for (const auto& item : value)
            if (has_float(item)) return true;
    return false;
}

// The build message decoder: bounded, strict UTF-8, no repeated member name,
// integers only.
ordered_json decode_build_message(std::string_view bytes, std::size_t limit) {
    // The size test comes first, so an oversized message costs neither a UTF-8 scan nor a parse.
    if (bytes.size() > limit) refuse("Build identity message exceeds its byte limit");
    if (!core::is_utf8(bytes)) refuse("Cannot decode Quillmark build identity");
    ordered_json value;
    try {
        value = core::parse_strict_json_ordered(bytes);
    } catch (const core::JsonDuplicateField&) {
        // An exception thrown inside a handler is not caught by the handlers beside it, so this
        // message is not replaced by the general one below.
        refuse("Duplicate build identity field");
    } catch (const core::JsonNonFinite&) {
        refuse("Build identity numbers must be integers");
    } catch (const core::ValueError&) {
        refuse("Cannot decode Quillmark build identity");
    }
    if (has_float(value)) refuse("Build identity numbers must be integers");
    return value;
}

// Accepts exactly three dot-separated runs of ASCII digits in at most 64 bytes. For "1.20.3" parts
// goes from 1 to 3 and the last run leaves digit_seen true. "1..3" fails at its second dot, "1.2."
// ends with digit_seen false, and "1.2" ends with parts at 2.
bool valid_version(std::string_view version) {
    if (version.empty() || version.size() > 64) return false;
    int parts = 1;
    bool digit_seen = false;
    for (char c : version) {
        if (c == '.') {
            if (!digit_seen) return false;
            ++parts;
            digit_seen = false;
        } else if (c >= '0' && c <= '9') {
            digit_seen = true;
        } else {
            return false;
        }
    }
    return parts == 3 && digit_seen;
}

// Equal size plus the presence of each distinct name rules out extra members as well as missing
// ones. Callers test this first in their conditions, because operator[] on a const JSON object
// requires the key to exist.
bool exact_members(const ordered_json& value, std::initializer_list<const char*> names) {
    if (!value.is_object() || value.size() != names.size()) return false;
    for (const char* name : names)
        if (!value.contains(name)) return false;
    return true;
}

// The type test has to come first: get_ref throws a JSON type error, not core::ValueError, on a
// value that is no string.
bool is_text(const ordered_json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// A relative manifest name: 1 to 512 UTF-8 bytes, no backslash, colon or
// control character, and "/"-separated parts that are neither empty nor
// "." nor "..".
bool relative_path(const std::string& name) {
    if (name.empty() || name.size() > 512 || !core::is_utf8(name)) return false;
    for (unsigned char c : name)
        if (c == '\\' || c == ':' || c < 0x20) return false;
    std::size_t start = 0;
    // Each pass checks one part. "web/js/app.js" yields "web", "js" and "app.js"; a leading,
    // doubled or trailing slash yields an empty part and is refused.
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Checks the shape of a record only; the listed file is not opened or hashed here.
bool file_record(const ordered_json& record) {
    return exact_members(record, {"bytes", "sha256"}) &&
           integer_in(record["bytes"], 0, desktop_protocol::SAFE_INTEGER_MAX) && is_hex_value(record["sha256"], 64);
}

// Returns at most limit bytes. A shorter file sets the stream's fail state, which is expected
// here, and gcount then gives the length to keep.
std::string read_prefix(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "open " + path);
    std::string data(limit, '\0');
    in.read(data.data(), static_cast<std::streamsize>(limit));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

}  // namespace

// The kind decides whether a build_id may exist, so "source" with an id is refused just like
// "packaged" without one. The arguments are moved only after the checks have read them.
BuildIdentity BuildIdentity::make(std::string kind, std::string version, std::optional<std::string> build_id) {
    const bool source = kind == "source" && !build_id;
    const bool packaged = kind == "packaged" && build_id && is_hex(*build_id, 64);
    if (!(source || packaged) || !valid_version(version)) refuse("Invalid Quillmark build identity");
    return BuildIdentity{std::move(kind), std::move(version), std::move(build_id)};
}

// canonical resolves symbolic links, so the folder is that of the real executable even when it was
// started through a link.
Installation locate_installation() {
    const fs::path executable = fs::canonical("/proc/self/exe");
    const fs::path folder = executable.parent_path();
    const fs::path source_root = folder.parent_path().parent_path();
    std::error_code ignored;
    // For /src/build/release/quillmark the folder is /src/build/release, its parent is named
    // "build" and source_root is /src. The two markers must exist there as well, or the run counts
    // as packaged with the executable's own folder as root. The error_code overloads turn a failed
    // lookup into false instead of an exception.
    if (folder.parent_path().filename() == "build" && fs::is_regular_file(source_root / "CMakeLists.txt", ignored) &&
        fs::is_directory(source_root / "quill_mark", ignored))
        return Installation{source_root.string(), false};
    return Installation{folder.string(), true};
}

BuildIdentity runtime_identity(const Installation& installation) {
    if (!installation.packaged) return BuildIdentity::make("source", desktop_protocol::VERSION, std::nullopt);
    const std::string path = (fs::path(installation.resource_root) / "web" / MANIFEST_NAME).string();
    const auto status = core::path_status(path);
    if (!status || !status->regular || status->symlink)
        refuse("Packaged build manifest is missing or not a regular file");
    // Asks for one byte more than allowed: a manifest that is too long arrives as 4194305 bytes
    // and fails the decoder's size test, instead of being cut to a length that passes.
    return parse_manifest(read_prefix(path, MAX_MANIFEST_BYTES + 1));
}

// Checks go from the outer shape inwards, and later steps index members that earlier ones have
// proved present. The self-hash comes last, over contents already known to be well formed.
BuildIdentity parse_manifest(std::string_view bytes, std::string_view version) {
    const ordered_json manifest = decode_build_message(bytes, MAX_MANIFEST_BYTES);
    if (!exact_members(manifest,
                       {"format", "schema_version", "product", "source", "inputs", "web_assets", "build_id"}) ||
        !is_text(manifest["format"], "quillmark.build_inputs") || !integer_in(manifest["schema_version"], 1, 1))
        refuse("Unsupported packaged build manifest");

    const auto& product = manifest["product"];
    if (!exact_members(product, {"name", "version"}) || !is_text(product["name"], "Quillmark") ||
        !product["version"].is_string() || !valid_version(product["version"].get_ref<const std::string&>()) ||
        !is_text(product["version"], version))
        refuse("Packaged version does not match this executable");

    const auto& source = manifest["source"];
    if (!exact_members(source, {"commit", "association", "git_clean_verified"}) ||
        !is_hex_value(source["commit"], 40) || !is_text(source["association"], "caller_supplied_commit") ||
        source["git_clean_verified"] != false)
        refuse("Invalid packaged source association");

    // Both inventories need at least one entry and have an upper bound, 4096 inputs and 1024 web
    // assets, which limits the loops below.
    const auto& inputs = manifest["inputs"];
    const auto& web_assets = manifest["web_assets"];
    bool inventory = inputs.is_object() && !inputs.empty() && inputs.size() <= 4096 && web_assets.is_object() &&
                     !web_assets.empty() && web_assets.size() <= 1024;
    if (inventory)
        for (const char* required : REQUIRED_INPUTS)
            inventory = inventory && inputs.contains(required);
    if (!inventory) refuse("Invalid packaged input inventory");

    static const std::set<std::string> folders = {"quill_mark", "desktop", "packaging", "web"};
    std::set<std::string> web_names;
    // Each input must lie under one of the four folders, so a bare name such as "CMakeLists.txt"
    // is refused for having no slash.
    for (const auto& [name, record] : inputs.items()) {
        const std::size_t slash = name.find('/');
        if (!relative_path(name) || slash == std::string::npos || !folders.contains(name.substr(0, slash)) ||
            !file_record(record))
            refuse("Invalid packaged input identity");
        // Cuts the four characters of "web/", giving "web/app.js" the form "app.js" that
        // web_assets uses.
        if (name.starts_with("web/")) web_names.insert(name.substr(4));
    }
    // Object names are unique, so equal counts plus every asset being found in web_names make the
    // two sets equal.
    bool same_web = web_names.size() == web_assets.size();
    for (const auto& [name, record] : web_assets.items()) {
        if (!same_web) break;
        // The web_names test must stay first: it proves that the "web/" key exists in inputs
        // before the const lookup reads it.
        same_web = web_names.contains(name) && relative_path(name) && record == inputs["web/" + name];
    }
    if (!same_web) refuse("Packaged web inventory differs from its inputs");

    // A manifest cannot contain its own hash, so build_id is removed from a copy and the rest is
    // hashed. The text options are part of the format: other escaping gives other bytes and a
    // different digest.
    ordered_json body = manifest;
    body.erase("build_id");
    core::JsonTextOptions ascii;
    ascii.ensure_ascii = true;
    const std::string digest = core::sha256_hex(core::json_text(body, ascii));
    const auto& build_id = manifest["build_id"];
    if (!is_hex_value(build_id, 64) || !core::constant_time_equals(build_id.get_ref<const std::string&>(), digest))
        refuse("Packaged manifest identity does not match its contents");
    return BuildIdentity::make("packaged", std::string(version), digest);
}

// Both ends must build the message here, since the digest covers its exact canonical bytes.
// Including the challenge ties an answer to one request.
std::string build_proof(std::string_view token, std::string_view challenge, const nlohmann::ordered_json& payload) {
    if (!is_hex(token, 64) || !is_hex(challenge, 32)) refuse("Invalid build identity challenge");
    ordered_json message = ordered_json::object();
    message["challenge"] = std::string(challenge);
    message["build_identity"] = payload;
    return core::hmac_sha256_hex(token, desktop_protocol::canonical(message));
}

nlohmann::ordered_json signed_response(const BuildIdentity& identity, const desktop_protocol::StateRecord& state,
                                       std::string_view challenge) {
    ordered_json answer = ordered_json::object();
    answer["application"] = desktop_protocol::PRODUCT;
    answer["schema_version"] = SCHEMA_VERSION;
    answer["instance_id"] = state.instance_id;
    answer["data_identity"] = state.data_identity;
    answer["port"] = state.port;
    answer["kind"] = identity.kind;
    answer["version"] = identity.version;
    // Written as null for a source build, not left out, because validate_response demands all nine
    // members.
    answer["build_id"] = identity.build_id ? ordered_json(*identity.build_id) : ordered_json(nullptr);
    // The right side of an assignment is evaluated first, so the proof covers the eight fields
    // above, before a "proof" member exists.
    answer["proof"] = build_proof(state.token, challenge, answer);
    return answer;
}

// Returns an identity only after the shape, the instance and the proof have all passed; challenge
// must be the one sent with this request.
BuildIdentity validate_response(std::string_view bytes, const desktop_protocol::StateRecord& state,
                                std::string_view challenge) {
    const ordered_json answer = decode_build_message(bytes, MAX_MESSAGE_BYTES);
    if (!exact_members(answer, {"application", "schema_version", "instance_id", "data_identity", "port", "kind",
                                "version", "build_id", "proof"}) ||
        !is_text(answer["application"], desktop_protocol::PRODUCT) ||
        !integer_in(answer["schema_version"], SCHEMA_VERSION, SCHEMA_VERSION) ||
        !is_hex_value(answer["instance_id"], 32) || !is_hex_value(answer["data_identity"], 64) ||
        !is_hex_value(answer["proof"], 64) || !integer_in(answer["port"], 1, 65535) ||
        answer["instance_id"] != state.instance_id || answer["data_identity"] != state.data_identity ||
        answer["port"].get<int64_t>() != state.port)
        refuse("Build identity does not belong to this desktop instance");

    // Turns a wrong JSON type into the ValueError that callers expect from this function.
    const auto text_or_refuse = [](const ordered_json& value) {
        if (!value.is_string()) refuse("Invalid Quillmark build identity");
        return value.get<std::string>();
    };
    std::optional<std::string> build_id;
    if (!answer["build_id"].is_null()) build_id = text_or_refuse(answer["build_id"]);
    BuildIdentity identity =
        BuildIdentity::make(text_or_refuse(answer["kind"]), text_or_refuse(answer["version"]), std::move(build_id));

    // Rebuilds what the backend signed by dropping only the proof from the received answer, so a
    // change to another field alters the expected digest.
    ordered_json payload = answer;
    payload.erase("proof");
    const std::string expected = build_proof(state.token, challenge, payload);
    if (!core::constant_time_equals(expected, answer["proof"].get_ref<const std::string&>()))
        refuse("Build identity could not be authenticated");
    return identity;
}

}  // namespace qm::build_identity
