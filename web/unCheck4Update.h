#pragma once
// The update check: at most once in 8 calendar days, five minutes into a run,
// the update service is asked whether a newer version exists. An answer that
// announces one ("NEW VERSION", two separator characters, the download
// address) shows the update window with that address.
//
// The time of the check is recorded before the request, so a check that
// fails still counts for its period. A failure shows nothing.
#include <string>

class TfrmProductUpdate;

// Whether a check is due; records the time of a due check in `LastUpdate`.
// The first call ever only records the time.
bool IsUpdateDue();

// An upper-case identifier of this computer: a keyed hash of the machine id
// (HMAC-SHA256 of /etc/machine-id, or of the host name without one), so the
// service can tell computers apart without learning their machine id.
std::string SystemId();
// The same for a given machine id (tests).
std::string SystemIdOf(const std::string& machineId);

// The request's path and query: every "[VERSION]" and "[SYSTEMID]" of the
// template replaced, the values inserted as they are.
std::string UpdateRequestPath(const std::string& Version, const std::string& SystemId);

// The whole check; shows `window` for a new version. On the GUI thread; the
// request blocks it for its duration.
void CheckForUpdate(TfrmProductUpdate& window);
