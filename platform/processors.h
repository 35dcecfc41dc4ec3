// How many processors this process may use.
#pragma once

namespace kelvaro {

// Processors this process may run on (its affinity mask, which a container
// or taskset narrows), at least 1.
int ProcessorCount();

}  // namespace kelvaro
