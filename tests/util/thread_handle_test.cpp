// The live count of detached threads: a thread counts while it runs, and one the system refuses never counts, so
// that a later wait for every thread is not held up by it.
#include "util/thread_handle.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <system_error>

#include "support/gate.h"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;

// Makes the system refuse new threads while it lives: the default stack asked for cannot be mapped.
class RefusedThreads {
public:
    RefusedThreads() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_getattr_default_np(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
        applied_ = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~RefusedThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;
    bool applied() const { return applied_; }

private:
    pthread_attr_t saved_{};
    bool applied_ = false;
};

TEST(ThreadHandle, CountsARunningThreadUntilItEndsAndARefusedOneNever) {
    const int before = ThreadHandle::live_count();
    testing::Gate gate;
    auto running = ThreadHandle::start("VelmoraTestHandle", [&] { gate.wait(); });
    EXPECT_EQ(ThreadHandle::live_count(), before + 1);
    EXPECT_TRUE(running->alive());
    gate.open();
    ASSERT_TRUE(running->wait_for(10s));
    ASSERT_TRUE(testing::eventually([&] { return ThreadHandle::live_count() == before; }));

    {
        RefusedThreads refused;
        ASSERT_TRUE(refused.applied());
        bool ran = false;
        EXPECT_THROW(ThreadHandle::start("VelmoraTestRefused", [&] { ran = true; }), std::system_error);
        EXPECT_FALSE(ran);
    }
    EXPECT_EQ(ThreadHandle::live_count(), before);
    // With nothing left running, waiting for every thread ends at once.
    if (before == 0) {
        EXPECT_TRUE(ThreadHandle::wait_all(0s));
    }
}

}  // namespace
}  // namespace velmora::util
