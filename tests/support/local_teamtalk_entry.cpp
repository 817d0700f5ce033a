// The entry point through which the test build of the TeamTalk library (tests/teamtalk/shim) reaches the
// in-process local servers of this test executable, which is linked with its symbols exported.

#include "teamtalk/local/local_library.h"

extern "C" __attribute__((visibility("default"))) velmora::teamtalk::sdk::Library* velmora_local_teamtalk_library() {
    static velmora::teamtalk::local::LocalLibrary library;
    return &library;
}
