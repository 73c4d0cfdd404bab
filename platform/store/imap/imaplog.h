#pragma once
// The log category of the store over IMAP ("tarnix.store.imap"): one line on
// standard error for everything the store handles by itself (a lost
// connection, a reconnection, a changed UIDVALIDITY, a refused certificate),
// so that a user who asks why a message stayed put finds an answer. Never a
// password, never a command line with one.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcImap)
