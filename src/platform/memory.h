#pragma once

namespace quarn::platform {

/// Gives the memory the allocator holds free back to the system. After a
/// large, short-lived piece of work (decoding or writing a big mailbox's
/// state) the freed pages would otherwise stay resident in the allocator's
/// pools for the life of the process. Costs a walk over the free lists: call
/// it off the main thread, after such work only.
void releaseFreeMemory();

} // namespace quarn::platform
