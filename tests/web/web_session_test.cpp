/*
 * Checks that signed session cookies and the login throttle hold to their rules over time. A
 * cookie goes from fresh to encode to read, and read gives nothing once the text, the secret, the
 * age or the login no longer fits. Time comes from a manual clock shared with the object under
 * test, so waits are stepped through exactly and nothing sleeps.
 */
#include <gtest/gtest.h>

#include "web/web_session.h"

namespace velmora::web {
namespace {

using config::Json;

class WebSessionTest : public ::testing::Test {
protected:
    // Declared before the keeper, because members are built in order and the keeper takes this
    // clock.
    std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
    SessionKeeper keeper{"segredo", SessionPolicy{}, clock};
    Json login = {{"username", "admin"}, {"password_hash", "pbkdf2:sha256:1$a$00"}};
};

TEST_F(WebSessionTest, SignedCookiesReadBackAndTamperedOnesDoNot) {
    const WebSession session = keeper.fresh(true, login);
    const std::string value = keeper.encode(session);
    const auto read = keeper.read(value, login);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->authenticated);
    EXPECT_EQ(read->nonce, session.nonce);
    EXPECT_EQ(keeper.csrf_token(*read), keeper.csrf_token(session));
    EXPECT_NE(keeper.csrf_token(session), keeper.csrf_token(keeper.fresh(true, login)));

    std::string flipped = value;
    // Picks a letter that differs from the one in place, so the value really changes whatever was
    // encoded there.
    flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
    SessionKeeper other("outro", SessionPolicy{}, clock);
    for (const std::string& bad : {flipped, value + "0", std::string("sem-ponto"), std::string("."), std::string()})
        EXPECT_FALSE(keeper.read(bad, login)) << bad;
    EXPECT_FALSE(other.read(value, login));
}

TEST_F(WebSessionTest, ExpiryAndRevocation) {
    const WebSession session = keeper.fresh(true, login);
    // With the default policy a session is still read at 119 minutes, though already due for
    // refresh, and is refused at exactly 120.
    clock->advance(std::chrono::minutes(119));
    EXPECT_TRUE(keeper.read(keeper.encode(session), login));
    EXPECT_TRUE(keeper.needs_refresh(session));
    clock->advance(std::chrono::minutes(1));
    EXPECT_FALSE(keeper.read(keeper.encode(session), login));

    Json changed = login;
    changed["password_hash"] = "pbkdf2:sha256:1$b$00";
    // Made after the clock moved, so the refusals below come from the changed login and not from
    // age.
    const WebSession current = keeper.fresh(true, login);
    EXPECT_FALSE(keeper.read(keeper.encode(current), changed));
    changed = login;
    changed["username"] = "outro";
    EXPECT_FALSE(keeper.read(keeper.encode(current), changed));
    // An anonymous session (the login form's) does not depend on the login.
    EXPECT_TRUE(keeper.read(keeper.encode(keeper.fresh(false, login)), changed));
}

TEST(LoginThrottleTest, LocksAnAddressAfterRepeatedFailuresWithGrowingWaits) {
    auto clock = std::make_shared<util::ManualClock>();
    LoginThrottle throttle(ThrottlePolicy{}, clock);
    // Four failures leave the address open; the fifth locks it for 30 seconds.
    for (int i = 0; i < 4; ++i) throttle.failed("10.0.0.1");
    EXPECT_FALSE(throttle.blocked("10.0.0.1"));
    throttle.failed("10.0.0.1");
    EXPECT_TRUE(throttle.blocked("10.0.0.1"));
    EXPECT_FALSE(throttle.blocked("10.0.0.2"));
    clock->advance(std::chrono::seconds(30));
    EXPECT_FALSE(throttle.blocked("10.0.0.1"));
    throttle.failed("10.0.0.1");  // the next failure doubles the wait
    clock->advance(std::chrono::seconds(59));
    EXPECT_TRUE(throttle.blocked("10.0.0.1"));
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(throttle.blocked("10.0.0.1"));
    // A success clears the count, so the failure after it is the first of a new run and does not
    // lock.
    throttle.succeeded("10.0.0.1");
    throttle.failed("10.0.0.1");
    EXPECT_FALSE(throttle.blocked("10.0.0.1"));
}

TEST(LoginThrottleTest, KeepsABoundedNumberOfAddresses) {
    auto clock = std::make_shared<util::ManualClock>();
    ThrottlePolicy policy;
    policy.max_addresses = 3;
    policy.free_attempts = 1;
    LoginThrottle throttle(policy, clock);
    // Failures fall at seconds 0 to 9 and the checks at second 10, still inside the 30-second
    // first wait, so the first address is open because its entry was dropped, not because its wait
    // ran out.
    for (int i = 0; i < 10; ++i) {
        throttle.failed("10.0.0." + std::to_string(i));
        clock->advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(throttle.blocked("10.0.0.9"));
    EXPECT_FALSE(throttle.blocked("10.0.0.0"));  // forgotten to make room
}

}  // namespace
}  // namespace velmora::web
