#include "fixtures/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>

namespace kestrava
{

// A request about a window that is already gone must not end the test process, as it would
// under Xlib's default handler (JUCE sets its own only in a standalone application).
TEST (VirtualDisplay, anXErrorInTheTestProcessIsPassedOver)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    auto* display = XOpenDisplay (std::getenv ("DISPLAY"));
    ASSERT_NE (display, nullptr);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    EXPECT_EQ (XQueryTree (display, (::Window) 0x7fffffff, &root, &parent, &children, &count), 0);
    XSync (display, False);
    XCloseDisplay (display);
}

} // namespace kestrava
