/*
 * Keeps one hex token in a file of the data folder and checks whether request headers carry it, as
 * a bearer credential or as a cookie. The token also keys an HMAC that signs short-lived grants:
 * grant_target puts one into a URL target, and Grants::redeem accepts it once. Both ends must use
 * the same token and instance id, or the proofs differ. ensure may create the token file, whereas
 * read only reports what is there. Spent nonces are held in memory under a mutex.
 */
#include "quill_mark/service/access_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/files.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/service/desktop_protocol.hpp"

namespace qm::access_token {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TOKEN_LENGTH = 64;
constexpr std::size_t NONCE_LENGTH = 32;
// How far ahead of the redeeming clock an issue time may lie: 5 seconds ahead passes, 6 is
// refused.
constexpr auto CLOCK_SLACK = std::chrono::seconds(5);

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Missing is kept apart from Unusable because ensure creates a file only for Missing; an unusable
// one is left in place and reported.
enum class Found { Token, Missing, Unusable };

// Reads the token file without following a link; only a regular file of
// this user that nobody else can read counts.
Found read_token(const std::string& path, std::string& token) {
    // O_NONBLOCK keeps the open from hanging on a FIFO. A symbolic link fails with an error other
    // than ENOENT, so it counts as Unusable, not Missing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Found::Missing : Found::Unusable;
    struct stat st {};
    // Room for the token, its newline and one byte more, so a longer file shows itself: 64 digits,
    // a newline and another character fill 66 bytes and fail the length check.
    char bytes[TOKEN_LENGTH + 2];
    ssize_t n = -1;
    // The checks use the open descriptor, so the file examined is the one read. Mode 0600 passes
    // and 0640 does not; on a failed check n stays -1, which gives Unusable.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
        do {
            n = ::read(fd, bytes, sizeof bytes);
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n < 0) return Found::Unusable;
    std::string_view text(bytes, static_cast<std::size_t>(n));
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (!desktop_protocol::is_hex(text, TOKEN_LENGTH)) return Found::Unusable;
    token = text;
    return Found::Token;
}

std::string grant_proof(std::string_view token, std::string_view instance_id, std::string_view issued,
                        std::string_view nonce) {
    // redeem rebuilds this text, so field order and separators must stay the same on both sides.
    // The issue time is signed as its text, not as a parsed number.
    std::string message = "quillmark.browser-session\n";
    message.append(instance_id).append("\n").append(issued).append("\n").append(nonce);
    return core::hmac_sha256_hex(token, message);
}

int64_t seconds_of(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

std::string token_path(const std::string& data_folder) { return (fs::path(data_folder) / TOKEN_FILE).string(); }

std::string ensure(const std::string& data_folder) {
    const std::string path = token_path(data_folder);
    std::string token;
    Found found = read_token(path, token);
    if (found == Found::Missing) {
        // Only the backend creates it, under the server lock, so no other
        // writer races this one.
        core::write_file_atomic(path, core::random_hex(TOKEN_LENGTH) + "\n");
        // The new file must pass the same ownership, mode and format checks as an existing one.
        found = read_token(path, token);
    }
    if (found != Found::Token)
        throw core::LifecycleError("The access token file " + path +
                                   " must be a file only you can read, holding one token. Remove it and start "
                                   "Quillmark again to make a new one.");
    return token;
}

std::optional<std::string> read(const std::string& data_folder) {
    std::string token;
    if (read_token(token_path(data_folder), token) != Found::Token) return std::nullopt;
    return token;
}

std::string refusal(const std::string& token_file) {
    return "Quillmark requires the access token kept in " + token_file + ".";
}

// Browsers do not separate cookies by port, so the port in the name keeps two servers on one host
// from overwriting each other's cookie.
std::string cookie_name(int port) { return "quillmark-access-" + std::to_string(port); }

bool presented(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view token, int port) {
    // Without this, an empty expected token would equal an empty cookie value.
    if (!desktop_protocol::is_hex(token, TOKEN_LENGTH)) return false;
    const std::string cookie = cookie_name(port) + "=";
    bool matched = false;
    // Every candidate is compared, so the time taken does not tell which one
    // came close.
    for (const auto& [name, value] : headers) {
        const std::string key = lower(name);
        if (key == "authorization") {
            std::string_view credentials = value;
            if (credentials.size() > 7 && lower(credentials.substr(0, 7)) == "bearer ") {
                credentials.remove_prefix(7);
                credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
                // The comparison stands left of the || so that it still runs after an earlier
                // match.
                matched = core::constant_time_equals(credentials, token) || matched;
            }
        } else if (key == "cookie") {
            std::string_view rest = value;
            // For "a=1; b=2" the first pass takes "a=1" and leaves " b=2", whose leading space is
            // then dropped. With no semicolon left, the clamped removal empties rest and ends the
            // loop.
            while (!rest.empty()) {
                const std::size_t end = std::min(rest.find(';'), rest.size());
                std::string_view pair = rest.substr(0, end);
                pair.remove_prefix(std::min(pair.find_first_not_of(' '), pair.size()));
                if (pair.starts_with(cookie))
                    matched = core::constant_time_equals(pair.substr(cookie.size()), token) || matched;
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
        }
    }
    return matched;
}

std::string grant_target(std::string_view token, std::string_view instance_id,
                         std::chrono::system_clock::time_point now) {
    const std::string issued = std::to_string(seconds_of(now));
    const std::string nonce = core::random_hex(NONCE_LENGTH);
    // Digits, hex and dots need no URL escaping, and the dots are where redeem splits the grant.
    return std::string(SESSION_PATH) + "?grant=" + issued + "." + nonce + "." +
           grant_proof(token, instance_id, issued, nonce);
}

std::string browser_page(const std::string& data_folder, const std::string& address) {
    // The address holds only letters, digits and ":/.?=", so it needs no
    // escaping inside the attribute.
    const std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url=" +
                             address + "\">\n<title>Quillmark</title>\n<p><a href=\"" + address +
                             "\">Open Quillmark</a></p>\n";
    const std::string path = (fs::path(data_folder) / BROWSER_PAGE).string();
    core::write_file_atomic(path, page);
    return "file://" + core::file_uri(path).substr(std::string_view("file:").size());
}

Grants::Grants(std::string token, std::string instance_id)
    : token_(std::move(token)), instance_id_(std::move(instance_id)) {}

bool Grants::redeem(std::string_view grant, std::chrono::system_clock::time_point now) {
    if (!desktop_protocol::is_hex(token_, TOKEN_LENGTH)) return false;
    const std::size_t first = grant.find('.');
    // The test for npos matters because npos + 1 wraps to 0 and would restart the search at the
    // beginning.
    const std::size_t second = first == std::string_view::npos ? first : grant.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view issued = grant.substr(0, first);
    const std::string_view nonce = grant.substr(first + 1, second - first - 1);
    const std::string_view proof = grant.substr(second + 1);
    int64_t issued_at = 0;
    const auto [end, error] = std::from_chars(issued.data(), issued.data() + issued.size(), issued_at);
    if (error != std::errc() || end != issued.data() + issued.size() || issued.empty() ||
        !desktop_protocol::is_hex(nonce, NONCE_LENGTH) || !desktop_protocol::is_hex(proof, 64))
        return false;
    // The proof is checked before the nonce is stored, so grants with a wrong proof cannot fill
    // spent_.
    if (!core::constant_time_equals(proof, grant_proof(token_, instance_id_, issued, nonce))) return false;
    const int64_t current = seconds_of(now);
    if (issued_at > current + CLOCK_SLACK.count() || issued_at < current - GRANT_LIFETIME.count()) return false;
    std::lock_guard lock(mutex_);
    // The cutoff matches the age check above, so a nonce dropped here belongs to a grant already
    // too old at this time.
    std::erase_if(spent_, [&](const auto& entry) { return entry.second < current - GRANT_LIFETIME.count(); });
    // emplace reports false for a nonce already present, which refuses a second use; the lock lets
    // just one of two simultaneous calls succeed.
    return spent_.emplace(std::string(nonce), issued_at).second;
}

}  // namespace qm::access_token
