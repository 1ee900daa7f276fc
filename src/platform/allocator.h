// How the C library's allocator keeps memory the node frees.
#pragma once

namespace veloran::platform {

// By default glibc hands the free top of a thread's heap back to the kernel once it
// passes 128 KiB. Work that holds many buffers for a while, such as a block's decoded
// transfers on the worker pool, then has every page faulted in again by the next block
// (about 3000 faults for 128 transfers). This keeps up to 64 MiB free per heap and
// serves allocations below 32 MiB from the heaps: the ceilings glibc itself moves its
// thresholds up to when it frees large blocks. Call it once, before any thread starts.
void keep_freed_memory();

}  // namespace veloran::platform
