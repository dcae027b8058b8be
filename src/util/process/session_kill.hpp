// Ending every process of a session, or below a process. A process can leave
// its group (GNU `timeout` does, and so does each job under `set -m`) but not
// its session without starting a new one (`setsid`), so a child started in a
// session of its own is ended whole by signalling its session, all but what
// started sessions of their own; those are found below the child while it
// adopts orphans.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>

namespace kavo::util {

// Sends `signal` to every live process whose session is `session`, found
// through /proc: every process of the machine is looked at. With SIGKILL it
// looks again while it still finds some (a process may fork between the look
// and the signal), a bounded number of times. Never signals this process's
// own session, nor session 0 or 1. Callers name a session whose leader they
// have not reaped: only then can its id not have passed to another session.
void kill_session(pid_t session, int signal = SIGKILL);

// Sends SIGKILL to every live process below `ancestor` (its children,
// theirs, and so on), whatever their group or session: also what started a
// session of its own (`setsid`). That finds everything the ancestor's
// commands started when the ancestor is alive and adopts what its
// descendants leave orphaned (a child subreaper): nothing can then have gone
// elsewhere. Looks again while it still finds some, a bounded number of
// times. False when the children of a process cannot be listed (a kernel
// without /proc/<pid>/task/<tid>/children): the caller must then look
// through the whole of /proc. Callers name an ancestor they have not reaped.
[[nodiscard]] bool kill_descendants(pid_t ancestor);

// Sends `signal` once to every live child of `parent` (the processes whose
// parent it is, also the orphans it adopted; not theirs), each held by a
// pidfd and checked to be `parent`'s child still when it is signalled, so an
// id that passed to another process is never signalled. Starts no process:
// the children are listed below `parent` where the kernel lists them, and
// found among every process of the machine where it does not. Yields how
// many were signalled. Callers name a parent they have not reaped.
std::size_t signal_children(pid_t parent, int signal);

}  // namespace kavo::util
