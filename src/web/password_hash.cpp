/*
 * Writes and checks password hashes as three texts joined by "$": method, salt and hex key.
 * hash_password draws a salt and derives the key with PBKDF2; verify_password splits the stored
 * text, lets derive repeat the work with the stored parameters, and compares the hex forms.
 * Inside, an empty key is the sign of failure: hash_password turns it into an exception,
 * verify_password into a plain mismatch.
 */
#include "web/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace velmora::web {

namespace {

constexpr std::string_view SALT_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Bounds on what a stored hash may ask for, so a planted hash cannot make a login take minutes or gigabytes.
constexpr long long MAX_ITERATIONS = 10'000'000;
constexpr unsigned long long MAX_SCRYPT_MEMORY = 256ULL * 1024 * 1024;

std::string hex(const std::vector<unsigned char>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: the byte 0x3F becomes "3f".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string random_salt(std::size_t length) {
    std::vector<unsigned char> bytes(length);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("Não foi possível gerar dados aleatórios para a senha.");
    std::string salt;
    for (unsigned char b : bytes) salt += SALT_ALPHABET[b % SALT_ALPHABET.size()];
    return salt;
}

// Keeps empty parts and returns at least one: "a$$b" gives "a", "" and "b", and an empty text
// gives one empty part, so parts[0] can be read unchecked. The views point into the given text,
// which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The whole text must be a positive number: "", "12x", "0" and "-5" are refused. A refused "0" has
// still overwritten the value, so callers must drop it on false.
bool read_number(std::string_view text, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value > 0;
}

std::vector<unsigned char> pbkdf2(std::string_view password, std::string_view salt, int iterations,
                                  const EVP_MD* digest, std::size_t length) {
    std::vector<unsigned char> out(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, digest, static_cast<int>(out.size()), out.data()) != 1)
        out.clear();
    return out;
}

// The derived key for a parsed method, or empty when the method is unknown or out of bounds.
std::vector<unsigned char> derive(std::string_view method, std::string_view salt, std::string_view password,
                                  std::size_t length) {
    const auto parts = split(method, ':');
    if (parts[0] == "pbkdf2") {
        const EVP_MD* digest = EVP_sha256();
        long long iterations = 600000;  // the common default when a hash names no count
        // Missing pieces keep their defaults: "pbkdf2" alone means SHA-256 with 600000 rounds, and
        // "pbkdf2:sha512" changes only the digest.
        if (parts.size() >= 2) {
            if (parts[1] == "sha256") digest = EVP_sha256();
            else if (parts[1] == "sha512") digest = EVP_sha512();
            else if (parts[1] == "sha1") digest = EVP_sha1();
            else return {};
        }
        if (parts.size() >= 3 && !read_number(parts[2], iterations)) return {};
        // The bound comes before the cast below, so the count fits an int.
        if (parts.size() > 3 || iterations > MAX_ITERATIONS) return {};
        return pbkdf2(password, salt, static_cast<int>(iterations), digest, length);
    }
    if (parts[0] == "scrypt") {
        long long n = 32768, r = 8, p = 1;
        // The three scrypt costs are given together or not at all.
        if (parts.size() != 1 && parts.size() != 4) return {};
        if (parts.size() == 4 && !(read_number(parts[1], n) && read_number(parts[2], r) && read_number(parts[3], p)))
            return {};
        // scrypt's main table takes 128 * n * r bytes: the defaults need 128 * 32768 * 8, which is
        // 32 MiB.
        const unsigned long long memory = 128ULL * static_cast<unsigned long long>(n) * static_cast<unsigned long long>(r);
        if (memory > MAX_SCRYPT_MEMORY || p > 16) return {};
        std::vector<unsigned char> out(length);
        // The limit passed to OpenSSL is 1 MiB above ours because it also counts smaller working
        // buffers. OpenSSL refuses an n that is not a power of two, which ends as an empty key.
        if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                           salt.size(), static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(r),
                           static_cast<std::uint64_t>(p), MAX_SCRYPT_MEMORY + 1024 * 1024, out.data(),
                           out.size()) != 1)
            return {};
        return out;
    }
    return {};
}

bool is_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Changing A to F is enough, since the text has already passed is_hex.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_password(std::string_view password, int iterations) {
    const std::string salt = random_salt(16);
    // The 32 bytes become 64 hex digits. The count is written into the hash, so changing the
    // default leaves older hashes verifiable.
    const auto key = pbkdf2(password, salt, iterations, EVP_sha256(), 32);
    if (key.empty()) throw std::runtime_error("Não foi possível calcular o hash da senha.");
    return "pbkdf2:sha256:" + std::to_string(iterations) + "$" + salt + "$" + hex(key);
}

bool verify_password(std::string_view stored, std::string_view password) {
    const auto parts = split(stored, '$');
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return false;
    // An even count of digits makes whole bytes, and 256 digits cap the derived key at 128 bytes.
    if (parts[2].size() % 2 != 0 || parts[2].size() > 256 || !is_hex(parts[2])) return false;
    // The stored key sets the length to derive: 64 digits ask for 32 bytes.
    const auto key = derive(parts[0], parts[1], password, parts[2].size() / 2);
    if (key.empty()) return false;
    // hex writes small letters, so a stored hash in capitals must be lowered to match.
    return constant_time_equals(hex(key), lower(parts[2]));
}

}  // namespace velmora::web
