#include "plugins/PluginHost.h"

#include "MainWindowFixture.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrava
{

namespace
{
    unsigned long windowOf (juce::Component& window) { return (unsigned long) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle(); }

    /** Where the window is in the window manager's stack, from the bottom; -1 when not in it. */
    int stackIndex (unsigned long window)
    {
        const auto stacking = test::windowManagerStacking();
        const auto it = std::find (stacking.begin(), stacking.end(), window);
        return it != stacking.end() ? (int) (it - stacking.begin()) : -1;
    }

    /** Counts the mouse releases a component and its children see. */
    struct Releases final : juce::MouseListener
    {
        void mouseUp (const juce::MouseEvent&) override { ++count; }
        int count = 0;
    };
}

TEST (PluginWindowGui, anEditorStaysAboveTheMainWindowButNotAboveOtherProgramsAndLeavesTheFocusWhereItWas)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& host = s.core.pluginHost;
    const auto channel = s.addChannelAndWait (ChannelKind::input, "Voce");
    juce::PluginDescription description;
    ASSERT_TRUE (test::describePlugin (s.core.pluginManager.formatManager, test::testPluginBundle ("KestravaTest"), description));
    SlotId slot;
    host.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; });
    ASSERT_TRUE (test::pumpUntil ([&] { return slot.isValid() && s.stripFor (channel)->insertButtons.size() == 1; }));
    auto& strip = *s.stripFor (channel);
    const auto main = windowOf (*s.window);

    // Opened from its insert button, as a user does: the main window keeps the focus.
    ASSERT_TRUE (s.input.clickOn (*strip.insertButtons[0]));
    PluginWindow* editor = nullptr;
    ASSERT_TRUE (test::pumpUntil ([&] { editor = host.findWindow (slot); return editor != nullptr && stackIndex (windowOf (*editor)) >= 0; }));
    ASSERT_TRUE (test::waitForWindowManager());
    // JUCE knows where the window manager put it, so what JUCE places by screen position (the
    // pop-up menus of the generic and of JUCE-made editors) lands where it should.
    ASSERT_TRUE (test::waitUntilOnScreen (*editor, 10000, test::Focus::notNeeded));
    EXPECT_TRUE (s.window->getPeer()->isFocused());
    EXPECT_FALSE (editor->getPeer()->isFocused());
    EXPECT_TRUE (s.main->hasKeyboardFocus (true));
    EXPECT_GT (stackIndex (windowOf (*editor)), stackIndex (main));

    // A click in the strip area, away from the editor, raises the main window: the editor stays
    // above it.
    const auto inStrip = strip.localPointToGlobal (juce::Point<int> (6, 300));
    ASSERT_FALSE (editor->getScreenBounds().contains (inStrip));
    Releases releases;
    s.main->addMouseListener (&releases, true);
    s.input.click (inStrip);
    ASSERT_TRUE (test::pumpUntil ([&] { return releases.count == 1; }));
    s.main->removeMouseListener (&releases);
    ASSERT_TRUE (test::waitForWindowManager());
    EXPECT_GT (stackIndex (windowOf (*editor)), stackIndex (main)) << "still above the main window";

    // Another program's window, raised after it, goes above the editor. (xmessage does not
    // name its process: its window is the one that was not there before.)
    const auto before = test::windowManagerStacking();
    test::ChildProcessRunner other;
    ASSERT_TRUE (other.start ({ "xmessage", "-center", "Another program" }));
    unsigned long otherWindow = 0;
    ASSERT_TRUE (test::pumpUntil ([&]
    {
        for (const auto window : test::windowManagerStacking())
            if (std::find (before.begin(), before.end(), window) == before.end())
                otherWindow = window;
        return otherWindow != 0;
    }));
    ASSERT_TRUE (test::waitForWindowManager());
    EXPECT_GT (stackIndex (otherWindow), stackIndex (windowOf (*editor))) << "not above another program";
    EXPECT_GT (stackIndex (windowOf (*editor)), stackIndex (main));
    test::saveScreenshot (*s.main, "plugin-editor-above-the-main-window-below-another-program");
    other.stop();
}

} // namespace kestrava
