#pragma once
// The signed build identity: which build a backend is ("source" for a run
// from the source tree, "packaged" with the self-hash of its build manifest),
// the proof that binds it to one challenge and one backend instance, and the
// installation's resource root from which a packaged build reads its manifest.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/desktop_protocol.hpp"

namespace qm::build_identity {

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16384;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 4194304;
inline constexpr const char* MANIFEST_NAME = "build-inputs.json";

// The source files a packaged manifest must list: the backend's server side,
// the launcher and the build identity itself (which holds the version check).
inline constexpr const char* REQUIRED_INPUTS[] = {
    "quill_mark/service/desktop_bootstrap.cpp",
    "quill_mark/service/launcher.cpp",
    "quill_mark/service/build_identity.cpp",
};

struct BuildIdentity {
    std::string kind;                     // "source" or "packaged"
    std::string version;                  // digits.digits.digits
    std::optional<std::string> build_id;  // 64 hex for "packaged", none for "source"

    // Refuses any other combination with "Invalid Quillmark build identity".
    static BuildIdentity make(std::string kind, std::string version, std::optional<std::string> build_id);
    bool operator==(const BuildIdentity&) const = default;
};

// Where the installation's resources live (the folder holding `web/` and
// `desktop/`), and whether this is a packaged build. A run from a build tree
// inside the sources (`<root>/build/<kind>/quillmark`) is a development run
// whose resource root is the source tree.
struct Installation {
    std::string resource_root;
    bool packaged = false;
};
Installation locate_installation();

// This executable's identity: "source" for a development run; a packaged
// build takes it from `web/build-inputs.json` (raises core::ValueError when
// that manifest is missing or invalid).
BuildIdentity runtime_identity(const Installation& installation);

// The identity of a packaged build from its manifest bytes; `version` is the
// executable's own version. Raises core::ValueError.
BuildIdentity parse_manifest(std::string_view bytes, std::string_view version = desktop_protocol::VERSION);

// HMAC-SHA-256 keyed with the token's text over the canonical form of
// {"challenge": challenge, "build_identity": payload}.
std::string build_proof(std::string_view token, std::string_view challenge, const nlohmann::ordered_json& payload);

// The backend's answer to the build-identity route for one challenge.
nlohmann::ordered_json signed_response(const BuildIdentity& identity, const desktop_protocol::StateRecord& state,
                                       std::string_view challenge);

// The launcher's check of that answer; returns the backend's identity.
BuildIdentity validate_response(std::string_view bytes, const desktop_protocol::StateRecord& state,
                                std::string_view challenge);

}  // namespace qm::build_identity
