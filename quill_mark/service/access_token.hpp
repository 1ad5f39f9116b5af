#pragma once
// The owner's access token: a secret kept in an owner-only file of the data
// folder that every API request must present, so that another account on
// the same computer cannot use the local service. Clients send it as
// "Authorization: Bearer <token>"; the browser gets it as an HttpOnly,
// SameSite=Strict cookie from a one-time address the launcher opens.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::access_token {

inline constexpr const char* TOKEN_FILE = "access-token";
// The owner-only page through which the launcher sends the browser to a
// one-time address.
inline constexpr const char* BROWSER_PAGE = "browser-open.html";
// The one-time address: GET "/session?grant=<grant>".
inline constexpr const char* SESSION_PATH = "/session";
inline constexpr std::chrono::seconds GRANT_LIFETIME{120};

std::string token_path(const std::string& data_folder);

// The folder's token, created on first use from 32 fresh random bytes (64
// lowercase hexadecimal characters in an owner-only file). Raises
// core::LifecycleError when the file is not a regular file of this user that
// only its owner can read, or does not hold a token.
std::string ensure(const std::string& data_folder);

// The folder's token; nullopt when it is missing or is not such a file.
std::optional<std::string> read(const std::string& data_folder);

// The one sentence of every refusal (401): where the token lives.
std::string refusal(const std::string& token_file);

// The cookie the one-time address sets; named by port, since browsers share
// cookies between the ports of one host.
std::string cookie_name(int port);

// True when the headers carry `token`, as "Authorization: Bearer <token>"
// or as the port's cookie. Compared in constant time; a `token` that is not
// 64 hexadecimal characters never matches.
bool presented(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view token, int port);

// A fresh one-time address (path and query) for the backend holding `token`
// as instance `instance_id`: valid for GRANT_LIFETIME and for one use.
std::string grant_target(std::string_view token, std::string_view instance_id,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the owner-only page that forwards the browser to `address` and
// returns its file URL: the address then never appears on a command line,
// which other accounts can list.
std::string browser_page(const std::string& data_folder, const std::string& address);

// The backend's side of the one-time addresses: each valid grant is spent
// at its first use.
class Grants {
public:
    Grants(std::string token, std::string instance_id);
    // True once for a grant of this instance that is still fresh; false for
    // anything else, a spent grant included.
    bool redeem(std::string_view grant, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    std::string token_;
    std::string instance_id_;
    std::mutex mutex_;
    std::map<std::string, int64_t> spent_;  // nonce to issue time, kept while the grant could be fresh
};

}  // namespace qm::access_token
