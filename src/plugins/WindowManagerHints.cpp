// JUCE's X11 declarations are only visible with this set before its header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "plugins/WindowManagerHints.h"

namespace kestrava
{

namespace
{
    ::Display* displayOrNull()
    {
        // Asking for the display must not start the window system: with no instance yet the answer
        // is null, and both callers return before touching X.
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    }

    // Checks neither the display nor the peer, so callers must do so first. PropModeReplace
    // discards an earlier value, so a second call leaves one item, not two.
    void setProperty (juce::ComponentPeer& peer, Atom property, Atom type, unsigned long value)
    {
        auto* display = displayOrNull();
        auto* x = juce::X11Symbols::getInstance();
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        // Xlib passes 32-bit items as longs.
        const long item = (long) value;
        x->xChangeProperty (display, (::Window) peer.getNativeHandle(), property, type, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*> (&item), 1);
    }
}

void setTransientFor (juce::Component& window, juce::Component& owner)
{
    auto* peer = window.getPeer();
    auto* ownerPeer = owner.getTopLevelComponent()->getPeer();
    // getPeer() on a nested component gives the peer of the window around it, so both can share
    // one; that window would become transient for itself.
    if (peer == nullptr || ownerPeer == nullptr || ownerPeer == peer || displayOrNull() == nullptr)
        return;

    setProperty (*peer, XA_WM_TRANSIENT_FOR, XA_WINDOW, (unsigned long) (juce::pointer_sized_uint) ownerPeer->getNativeHandle());
}

void setNotFocusedWhenShown (juce::Component& window)
{
    auto* peer = window.getPeer();
    auto* display = displayOrNull();
    if (peer == nullptr || display == nullptr)
        return;

    Atom userTime = None;
    {
        // This block releases the lock before setProperty takes its own; userTime is declared
        // outside to outlive it.
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        // False creates the atom if no client has named it yet.
        userTime = juce::X11Symbols::getInstance()->xInternAtom (display, "_NET_WM_USER_TIME", False);
    }
    setProperty (*peer, userTime, XA_CARDINAL, 0);
}

} // namespace kestrava
