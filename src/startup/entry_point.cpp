#include "startup/entry_point.h"

namespace velmora::startup {

int main_entry(int, char**) { return 0; }

}  // namespace velmora::startup
