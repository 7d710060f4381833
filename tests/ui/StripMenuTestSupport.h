#pragma once

#include "ui/ChannelStrip.h"

#include "MainWindowFixture.h"
#include "PopupMenuInput.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace kestrava::test
{

/** The main window with real input for its strips and their menus. It counts the mixer's
    changes, which the main component turns into strip rebuilds. */
struct StripsOnScreen : MainOnScreen
{
    /** Shows the window with the master alone; channels made afterwards get their strips at
        the next settle. */
    bool ready()
    {
        // The window manager may not hand the first window of a fresh display the focus by
        // itself; a click on the strips' row does, as it would for a user.
        if (! show())
        {
            if (main == nullptr || ! waitUntilOnScreen (*window))
                return false;
            input.click (emptySpot());
            if (! pumpUntil ([&] { return main->hasKeyboardFocus (true); }))
                return false;
        }
        auto rebuild = core.mixer.onChanged;
        core.mixer.onChanged = [this, rebuild]
        {
            ++changes;
            rebuild();
        };
        return input.isOpen();
    }

    void click (juce::Component& c, int button = XTestInput::left) { input.click (XTestInput::centreOf (c), button); }

    /** Opens a strip's menu with a real click on one of its controls. */
    bool openMenu (juce::Component& control, int button = XTestInput::left)
    {
        return menus.open ([&] { click (control, button); });
    }

    /** Chooses an item, waits for the menus to close and for the strips' rebuild. */
    bool chooseAndSettle (const juce::String& text)
    {
        return menus.choose (text) && menus.waitForMenus (0) && settle();
    }

    /** Handles every rebuild the changes so far have posted. */
    bool settle() { return drainMessages(); }

    /** Loads a plug-in into a channel as setup, not as a user would. */
    SlotId insertNow (ChannelId channel, const juce::PluginDescription& description)
    {
        SlotId slot;
        bool done = false;
        core.pluginHost.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&)
        {
            slot = id;
            done = true;
        });
        pumpUntil ([&] { return done; });
        settle();
        return slot;
    }

    /** A point in the strips' row that no strip covers. */
    juce::Point<int> emptySpot() const { return main->stripsViewport.getScreenBounds().getBottomRight() - juce::Point<int> (20, 20); }

    int changes = 0;
    PopupMenuInput menus { input };
};

} // namespace kestrava::test
