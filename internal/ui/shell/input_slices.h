// Splitting the input events queued before a frame into the toolkit frames
// that take them.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <vector>

namespace workspace {

// The toolkit reads whether a key or mouse button is down, and where the
// pointer is, once per frame, and its text fields take typed text before
// the keys that edit it. Events queued faster than frames (typing quickly,
// a click made while keys are still queued, a slow frame) are therefore
// handed to it in consecutive frames, in their order: a new frame starts
// before an event that the ones already given would hide or reorder —
//   - a key or button that already went down or up in this frame (a plain
//     character key may go down and up in one frame: only its text counts);
//   - a key that edits or commands (Backspace, arrows, Enter, Tab, any key
//     with Ctrl, Alt or Super) after typed text or another such key, and
//     typed text after such a key;
//   - anything after a button went down or up (focus moves to what was
//     clicked before the next key or move is taken), and a key or button
//     after typed text or keys (they belong to what had focus before);
//   - a move after a wheel step (the step belongs where it was made).
// Returns the end (one past the last index) of each group; empty for no
// events.
std::vector<std::size_t> InputSliceEnds(const std::vector<SDL_Event>& events);

// Whether a key down is one that edits or commands rather than types (the
// text it produces, if any, arrives as text input).
bool IsCommandKey(const SDL_KeyboardEvent& key);

}  // namespace workspace
