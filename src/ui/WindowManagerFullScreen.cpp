// JUCE's X11 declarations are only visible with this set before its header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/WindowManagerFullScreen.h"

namespace kestrava
{

void requestWindowManagerFullScreen (juce::Component& topLevel, bool fullScreen)
{
    auto* peer = topLevel.getPeer();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (peer == nullptr || windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;

    auto* x = juce::X11Symbols::getInstance();
    auto* display = windowSystem->getDisplay();
    const juce::XWindowSystemUtilities::ScopedXLock lock;

    const auto state = x->xInternAtom (display, "_NET_WM_STATE", False);
    const auto fullScreenState = x->xInternAtom (display, "_NET_WM_STATE_FULLSCREEN", False);
    if (state == None || fullScreenState == None)
        return;

    // The EWMH request: the window manager acts on it and tells the window its new size.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = (::Window) peer->getNativeHandle();
    event.xclient.message_type = state;
    event.xclient.format = 32;
    event.xclient.data.l[0] = fullScreen ? 1 : 0; // _NET_WM_STATE_ADD or _REMOVE
    event.xclient.data.l[1] = (long) fullScreenState;
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = 1; // from a normal application

    x->xSendEvent (display, x->xDefaultRootWindow (display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    x->xFlush (display);
}

} // namespace kestrava
