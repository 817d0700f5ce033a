#pragma once

// The web login's password, kept only as a slow salted hash in the common "method$salt$hash" text:
// "pbkdf2:sha256:{iterations}${salt}${hex}" is written; PBKDF2 with SHA-1/SHA-256/SHA-512 and
// "scrypt:{n}:{r}:{p}${salt}${hex}" are verified, so hashes written by other tools stay valid.

#include <string>
#include <string_view>

namespace velmora::web {

inline constexpr int DEFAULT_PBKDF2_ITERATIONS = 600000;

// A fresh hash of `password` with a random 16-character salt.
std::string hash_password(std::string_view password, int iterations = DEFAULT_PBKDF2_ITERATIONS);
// True when `password` matches `stored`; an empty, malformed or unknown hash matches nothing. The final
// comparison takes the same time wherever the texts differ.
bool verify_password(std::string_view stored, std::string_view password);
// Equality of two secrets in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace velmora::web
