#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrava
{

/** Asks the window manager to show a top-level window full screen, or no longer, through the
    window's _NET_WM_STATE. JUCE's kiosk mode on Linux only resizes the window, which a window
    manager keeps inside its frame and panels. Does nothing for a component without a window
    or where there is no X display. Message thread. */
void requestWindowManagerFullScreen (juce::Component& topLevel, bool fullScreen);

} // namespace kestrava
