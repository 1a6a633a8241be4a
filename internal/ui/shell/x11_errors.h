// X errors that must not end the desktop.
#pragma once

namespace workspace {

// Replaces Xlib's default error handler (which ends the process) with one
// that writes one line per kind of error to standard error and lets the
// program go on: a request the X server refuses (a partial present into a
// window that was resized meanwhile) costs a frame, never the open
// sessions. Call after SDL's video subsystem is up (SDL installs a handler
// of its own there).
void InstallXErrorHandler();

// Whether an X error arrived since the last call: the window's next frame
// is then put up whole, the plain way.
bool TakeXError();

}  // namespace workspace
