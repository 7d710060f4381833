#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrava
{

/** Makes window a transient window of the top-level window that holds owner
    (WM_TRANSIENT_FOR): the window manager keeps it above that window, and above no other
    program's. Call once window is on the desktop and before it is shown. Does nothing
    without both windows or an X display. Message thread. */
void setTransientFor (juce::Component& window, juce::Component& owner);

/** Asks the window manager not to give window the keyboard focus when it comes on screen
    (a _NET_WM_USER_TIME of 0). Call once window is on the desktop and before it is shown.
    Message thread. */
void setNotFocusedWhenShown (juce::Component& window);

} // namespace kestrava
