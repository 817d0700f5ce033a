/*
 * Checks the stored form of passwords, a text that names the method and its cost, then the salt
 * and the digest in hex. Hashing and verifying are tested against each other and then against
 * fixed texts made elsewhere, which would expose a mistake shared by both directions. Malformed
 * texts have to give a plain false, not an exception.
 */
#include <gtest/gtest.h>

#include "web/password_hash.h"

namespace velmora::web {
namespace {

TEST(PasswordHash, WritesASaltedPbkdf2TextThatVerifies) {
    const std::string first = hash_password("segredo", 1000);
    const std::string second = hash_password("segredo", 1000);
    // A search from position 0 backwards can match only at the start, so this tests for a prefix.
    EXPECT_EQ(first.rfind("pbkdf2:sha256:1000$", 0), 0u);
    EXPECT_NE(first, second);  // a fresh salt each time
    EXPECT_TRUE(verify_password(first, "segredo"));
    EXPECT_FALSE(verify_password(first, "Segredo"));
    EXPECT_FALSE(verify_password(first, ""));
    // The rounds are written into the text and read back from it, so hashes made with another
    // count, such as 1000, still verify.
    EXPECT_EQ(hash_password("x").rfind("pbkdf2:sha256:600000$", 0), 0u);
}

TEST(PasswordHash, VerifiesTheCommonFormsWrittenByOtherTools) {
    // Written with Python's hashlib in the form of the common web platforms.
    const std::vector<std::string> stored = {
        "pbkdf2:sha256:1000$abcdefgh12345678$05c2e218d4f94f13a6b2d01af963e4ce4c282cf8c7b8f9986784162fee471e11",
        "pbkdf2:sha512:1000$salt$df77cc5b36dd4166eda2b61782603a19d5f2ee7cc5fc9e120efd8db147ad98426a538f44739a8021bef85"
        "0c093c362f611ef28502440dd3668100d8e969dc64c",
        "pbkdf2:sha1:1000$salt$9ceed621c34fa0a5cd669c94c04c41a13431e322",
        "scrypt:16384:8:1$s4lt$ec6119d7d206c2939a7f2e3333596cc0ff8a98b1fde9757a24942d047622fa0769ca8f38e55b424b75b63a8d8"
        "585c43727a4457a5eb29e90c5293ec4ee9c6bcb",
    };
    for (const auto& hash : stored) {
        EXPECT_TRUE(verify_password(hash, "segredo")) << hash;
        EXPECT_FALSE(verify_password(hash, "segredo ")) << hash;
        std::string upper = hash;
        // Only the digest after the last $ is changed. The salt is hashed as text, so capitals
        // there would give another digest.
        for (auto i = upper.rfind('$') + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
        EXPECT_TRUE(verify_password(upper, "segredo")) << "hex digits in capitals";
    }
}

TEST(PasswordHash, MalformedOrUnboundedHashesMatchNothing) {
    // Excessive costs have to be refused before any work: scrypt needs 128 * N * r bytes, which
    // for N = 1073741824 and r = 8 is 1 TiB. The last case holds the very password in plain text
    // and still must not match.
    for (const std::string stored :
         {"", "$$", "segredo", "pbkdf2:sha256:1000$salt", "pbkdf2:md5:1000$salt$00", "pbkdf2:sha256:0$salt$00",
          "pbkdf2:sha256:abc$salt$00", "pbkdf2:sha256:1000$salt$zz", "pbkdf2:sha256:1000$salt$0",
          "pbkdf2:sha256:99999999999$salt$00", "scrypt:1073741824:8:1$salt$00", "bcrypt$salt$00",
          "plain$$segredo"}) {
        EXPECT_FALSE(verify_password(stored, "segredo")) << stored;
        // The empty password is tried as well, so that a blank or broken text cannot match it by
        // both being empty.
        EXPECT_FALSE(verify_password(stored, "")) << stored;
    }
}

TEST(PasswordHash, ConstantTimeEquality) {
    EXPECT_TRUE(constant_time_equals("", ""));
    EXPECT_TRUE(constant_time_equals("abc", "abc"));
    EXPECT_FALSE(constant_time_equals("abc", "abd"));
    EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

}  // namespace
}  // namespace velmora::web
