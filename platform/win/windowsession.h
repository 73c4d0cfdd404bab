#pragma once
// What the processes of one user session share for their windows, kept in a
// private folder of the session's runtime folder (internal to the window
// layer):
// - window handles: each process takes blocks of handles from a counter kept
//   in a file under a lock, so a handle is unique in the session and never
//   reused there, and the file says which process a block belongs to;
// - registered message names: one number per name for the whole session;
// - the processes' window channel sockets (see windowchannel.h).
//
// A process is known by its channel name, "<pid>-<8 hex digits>", chosen at
// its first use of the session files; its socket is "<channel name>.sock".
// When the folder cannot be used (not ours, not private, not writable) the
// process works on its own: handles and message numbers come from counters of
// its own and no other process is seen. When only the handle counter fails
// (its lock is held for long, the file cannot be written), handles are taken
// from the top of the range downwards, where the session's counter does not
// reach; windows with such handles work within the process but other
// processes cannot reach them. Either is said once on standard error.
#include "platform/win/messages.h"

#include <cstdint>
#include <string>

namespace platform::session {

using Handle = std::uint32_t;

// The folder "<session runtime folder>/tarnix-windows", created with mode
// 0700; "" when it is unusable (owned by another user, open to others, not a
// folder, cannot be made). Follows the session runtime folder if it changes.
std::string Directory();

// This process's channel name; "" when the session folder is unusable.
std::string OwnChannelName();

// A new handle, never 0 and at most INT32_MAX, unique in the session; 0 when
// the handles are used up. Thread-safe.
Handle AllocateHandle();
// The handle lies in a block this process took (whether or not a window has
// it now). Handles of a process that works on its own are all its own.
bool IsOwnHandle(Handle handle);
// The channel name of the process whose block holds the handle; "" when no
// process of the session took it (or it is this process's).
std::string OwnerChannelOf(Handle handle);

// The session-wide number for a message name (letter case ignored), 0xC000 to
// 0xFFFF; 0 for an empty name or when the numbers are used up.
UINT MessageNumber(const std::string& name);

} // namespace platform::session
