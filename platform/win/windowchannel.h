#pragma once
// The window channel: how the windows of this process are reached from the
// other processes of the user's session.
//
// A process that has windows for others to find starts its channel once, after
// its QCoreApplication (or QApplication) exists:
//
//     QApplication app(argc, argv);
//     platform::StartWindowChannel();   // false: the program runs on, unseen
//
// From then on FindWindow / FindWindowEx of any process of the same user see
// this process's top-level windows, and the window functions of winapi.h
// (PostMessage, SendMessage, SendMessageTimeout, IsWindow, GetClassName, ...)
// work on its handles from there. Processes that only look windows up and
// post to them (the front end's `tarnix send`) need no channel of their own.
//
// The channel is a local socket (AF_UNIX, SOCK_SEQPACKET; never a network
// port) in the private folder "tarnix-windows" (mode 0700) of the session's
// runtime folder, served by a thread of its own: look-ups are answered there,
// posted and sent messages are handed to the thread that owns the window, as
// within the process. Every connection's peer credentials are checked: a
// process of another user is refused, and so is a malformed or oversized
// frame; each refusal leaves one line in the log category "tarnix.windows"
// and the process runs on. Sockets left behind by ended processes are removed
// when a channel starts and skipped by look-ups.
//
// The channel also serves memory reservations for other processes of the
// session (see remotememory.h): what a connection reserved is freed when it
// ends.
namespace platform {

// Starts serving this process's windows. True when serving (also when it
// already was); false, with a line in the log category, when there is no
// QCoreApplication or the session folder or socket cannot be used. Stopped by
// itself when the QCoreApplication is destroyed.
bool StartWindowChannel();
// Stops serving: the socket goes, open connections are closed (freeing the
// memory they reserved), and calls still queued for a window answer the
// caller nothing. Does nothing when not serving. Any thread may call it.
void StopWindowChannel();
bool WindowChannelRunning();

} // namespace platform
