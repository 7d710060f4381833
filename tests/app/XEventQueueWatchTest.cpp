// Google Test first: the X headers below define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "fixtures/TestFolders.h"
#include "fixtures/VirtualDisplay.h"

// The X declarations are needed to put an event into Xlib's queue by hand.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/XEventQueueWatch.h"
#include "fixtures/XTestInput.h"

namespace kestrava
{

namespace
{
    class CountingWindow final : public juce::DocumentWindow
    {
    public:
        CountingWindow() : juce::DocumentWindow ("Kestrava test", juce::Colours::black, allButtons, true)
        {
            setUsingNativeTitleBar (true);
            setSize (320, 200);
            setVisible (true);
        }

        void closeButtonPressed() override { ++closeRequests; }

        int closeRequests = 0;
    };

    /** Sends the window manager's close request to window from a connection of its own, as a
        window manager does, and returns once the server has passed it on. */
    bool sendCloseRequest (::Window window)
    {
        auto* x = juce::X11Symbols::getInstance();
        auto* other = x->xOpenDisplay (nullptr);
        if (other == nullptr)
            return false;

        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = x->xInternAtom (other, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) x->xInternAtom (other, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        const auto sent = x->xSendEvent (other, window, False, NoEventMask, &event) != 0;
        x->xSync (other, False);
        x->xCloseDisplay (other);
        return sent;
    }
}

TEST (XEventQueueWatch, aCloseRequestAlreadyReadIntoXlibsQueueStillReachesTheWindow)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);

    CountingWindow window;
    XEventQueueWatch watch; // as the application, for the whole life of its windows
    ASSERT_TRUE (test::waitUntilOnScreen (window));
    test::flushPainting (window);

    // Idle: everything that showing and painting the window brought has been handled, so no
    // other traffic is on its way to read the request out of Xlib's queue in the watch's place.
    auto* x = juce::X11Symbols::getInstance();
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    ASSERT_TRUE (test::pumpUntil ([&]
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        return x->xEventsQueued (display, QueuedAfterFlush) == 0;
    })) << "X events still wait for the window, in Xlib's queue or at the connection";

    ASSERT_TRUE (sendCloseRequest ((::Window) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle()));

    // A round trip of our own reads the request into Xlib's queue, so the socket that JUCE
    // waits on has nothing more to say.
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        x->xSync (display, False);
        ASSERT_GT (x->xEventsQueued (display, QueuedAlready), 0);
    }

    EXPECT_TRUE (test::pumpUntil ([&] { return window.closeRequests == 1; }, 3000));
}

} // namespace kestrava
