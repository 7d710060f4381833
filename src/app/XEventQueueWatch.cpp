// JUCE's X11 declarations are only visible with this set before its header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/XEventQueueWatch.h"

namespace kestrava
{

namespace
{
    ::Display* findDisplay()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    }
}

XEventQueueWatch::XEventQueueWatch()
{
    auto* display = findDisplay();
    if (display == nullptr)
        return;

    auto* x = juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;

    // Never mapped: it exists only so that changing its property sends us an event.
    XSetWindowAttributes attributes {};
    attributes.event_mask = PropertyChangeMask;
    wakeWindow = x->xCreateWindow (display, x->xDefaultRootWindow (display), 0, 0, 1, 1, 0, 0,
                                   InputOnly, nullptr, CWEventMask, &attributes);
    wakeProperty = x->xInternAtom (display, "_KESTRAVA_WAKE", False);
    if (wakeWindow == 0 || wakeProperty == 0)
        return;

    startTimer (intervalMs);
}

XEventQueueWatch::~XEventQueueWatch()
{
    stopTimer();

    if (wakeWindow != 0)
        if (auto* display = findDisplay())
        {
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            juce::X11Symbols::getInstance()->xDestroyWindow (display, wakeWindow);
        }
}

void XEventQueueWatch::timerCallback()
{
    auto* display = findDisplay();
    if (display == nullptr)
        return;

    auto* x = juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;

    // Counts only what Xlib has already read: no round trip, so this costs nothing when idle.
    if (x->xEventsQueued (display, QueuedAlready) == 0)
        return;

    const unsigned char value = 1;
    x->xChangeProperty (display, wakeWindow, wakeProperty, XA_CARDINAL, 8, PropModeReplace, &value, 1);
    x->xFlush (display);
}

} // namespace kestrava
