/*
 * Wraps OpenSSL's digest, HMAC and random functions and turns their failures into
 * std::runtime_error. Text results pass through hex_lower, which writes two digits per byte, so a
 * SHA-256 gives 64 characters. Sha256 owns one OpenSSL context from construction to destruction
 * and is fed by update calls before a single finish; the free functions keep no state between
 * calls.
 */
#include "quill_mark/core/hashing.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace qm::core {

namespace {

EVP_MD_CTX* as_context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// A zero size returns without asking OpenSSL, so an empty request cannot fail.
void random_bytes(unsigned char* out, std::size_t size) {
    if (size > 0 && RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(as_context(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is released here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(as_context(context_));
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_context(context_)); }

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(as_context(context_), data.data(), data.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(as_context(context_), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 finish failed");
    }
    return digest;
}

std::string Sha256::finish_hex() {
    const auto digest = finish();
    return hex_lower(digest.data(), digest.size());
}

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0x3F becomes "3f".
        out[2 * i] = HEX[bytes[i] >> 4];
        out[2 * i + 1] = HEX[bytes[i] & 0xF];
    }
    return out;
}

std::array<unsigned char, 32> sha256_bytes(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

std::string sha256_hex(std::string_view data) {
    const auto digest = sha256_bytes(data);
    return hex_lower(digest.data(), digest.size());
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    // The buffer fits the largest OpenSSL digest; only the `length` bytes actually produced are
    // turned into text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    return hex_lower(digest, length);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one size for both texts, so unequal lengths must be settled before it is
    // called.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_hex(std::size_t n_chars) {
    // Rounds up so that an odd count is covered: 5 characters need 3 bytes, which give 6 digits,
    // and the last digit is cut off below.
    std::vector<unsigned char> bytes((n_chars + 1) / 2);
    random_bytes(bytes.data(), bytes.size());
    std::string text = hex_lower(bytes.data(), bytes.size());
    text.resize(n_chars);
    return text;
}

std::string random_uuid() {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    // The mask keeps the low four random bits and sets the high four, so 0xAB becomes 0x4B and the
    // third group starts with 4. Byte 8 likewise keeps six random bits: 0xFF becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = hex_lower(bytes, sizeof bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace qm::core
