#pragma once
// Digests, keyed digests, constant-time comparison and secure random text.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::core {

// SHA-256 of the bytes of `data` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// SHA-256 of the bytes of `data` as its 32 raw bytes.
std::array<unsigned char, 32> sha256_bytes(std::string_view data);

// Incremental SHA-256 for inputs that arrive in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    std::array<unsigned char, 32> finish();  // once only
    std::string finish_hex();                // once only

private:
    void* context_;
};

// Lower-case hexadecimal text of raw bytes.
std::string hex_lower(const unsigned char* bytes, std::size_t size);

// HMAC-SHA-256 of `message` under `key` as 64 lower-case hexadecimal characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Equality whose running time does not depend on where the texts differ
// (only on their lengths).
bool constant_time_equals(std::string_view a, std::string_view b);

// `n_chars` lower-case hexadecimal characters from the operating system's
// secure random source.
std::string random_hex(std::size_t n_chars);

// A random (version 4) UUID in its 36-character text form.
std::string random_uuid();

}  // namespace qm::core
