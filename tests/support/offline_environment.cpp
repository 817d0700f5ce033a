// Programs started by the tests, and the test process itself, never ask the public package index for a
// newer media extractor; the tests of that update turn it on where they need it.
#include <cstdlib>

namespace {
[[maybe_unused]] const int offline = (::setenv("VELMORA_DISABLE_EXTRACTOR_UPDATE", "1", 0), 0);
}  // namespace
