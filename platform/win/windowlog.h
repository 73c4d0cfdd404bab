#pragma once
// The log category of the window layer ("tarnix.windows"): one line on
// standard error for what it refuses or swallows (another user at a socket, a
// malformed frame, a peer that did not answer in time). Warnings and above
// are shown unless QT_LOGGING_RULES says otherwise.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWindows)
