/*
 * Counts the cores the affinity mask allows, falling back to hardware_concurrency and then to 1
 * when either fails or gives zero.
 */
#include "aheadqueue.h"

#include <sched.h>

namespace platform {

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

} // namespace platform
