#include "process_guard.hpp"

#include <sys/prctl.h>

namespace quandrel {

bool mark_non_dumpable() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace quandrel
