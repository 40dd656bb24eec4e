// The toolkit's own allocations are not this code's leaks.
#include "testkit/cpp/toolkit_lsan_suppressions.h"
