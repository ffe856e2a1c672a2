// Keeping a process's secrets (the API key) out of core dumps and away from other processes of
// the same user: called first thing by every program that holds a key.
#pragma once

namespace quandrel {

// Marks the process non-dumpable (no core file, no ptrace attach, /proc/PID/mem and environ
// readable by root only). False when the system refused.
bool mark_non_dumpable() noexcept;

}  // namespace quandrel
