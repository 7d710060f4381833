/*
 * Follows one plug-in editor window through PluginHost: insert, show, show again, close, reopen
 * and remove. The same steps run for a variant marked as having its own editor and for one
 * without, which gets extra checks on size and resizing. The new slot id and the closing of the
 * window may arrive later than the call that asks for them, so the test pumps until it sees each
 * result.
 */
#include "plugins/PluginHost.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginManager.h"
#include "fixtures/TestFolders.h"
#include "fixtures/VirtualDisplay.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (PluginWindow, oneWindowPerSlotAndANewOneAfterClosing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::TemporaryHome home;
    AudioEngine engine;
    Mixer mixer ([] (std::unique_ptr<RenderPlan>) {});
    PluginManager manager (home.getSettingsFolder());
    // Declared last, so it is destroyed before the manager, mixer and engine it was built with.
    PluginHost host (engine, mixer, manager);

    const auto channel = mixer.addChannel (ChannelKind::input, "Voce");
    struct Case { const char* variant; bool ownEditor; };
    for (const auto c : { Case { "KestravaTest", true }, Case { "KestravaTestLatency", false } })
    {
        SCOPED_TRACE (c.variant);
        juce::PluginDescription description;
        ASSERT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle (c.variant), description));
        SlotId slot;
        host.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; });
        // The callback fills in slot, possibly after insertPlugin has returned, so nothing may use
        // the id before this wait ends.
        ASSERT_TRUE (test::pumpUntil ([&] { return slot.isValid(); }));

        host.showEditor (slot);
        auto* first = host.findWindow (slot);
        ASSERT_NE (first, nullptr);
        EXPECT_EQ (first->getName(), "Voce - " + description.name);
        EXPECT_TRUE (first->isVisible());
        host.showEditor (slot);
        EXPECT_EQ (host.findWindow (slot), first) << "a second call shows the same window";

        if (! c.ownEditor)
        {
            // The generic editor: at least 480 wide, 200 to 640 high, resizable in limits.
            auto* content = first->getContentComponent();
            ASSERT_NE (content, nullptr);
            EXPECT_GE (content->getWidth(), 480);
            EXPECT_GE (content->getHeight(), 200);
            EXPECT_LE (content->getHeight(), 640);
            EXPECT_TRUE (first->isResizable());
            ASSERT_NE (first->getConstrainer(), nullptr);
            EXPECT_EQ (first->getConstrainer()->getMinimumWidth(), 320);
            EXPECT_EQ (first->getConstrainer()->getMaximumHeight(), 16384);
        }

        EXPECT_TRUE (host.listInserts (channel).back().editorOpen);
        first->closeButtonPressed();
        EXPECT_EQ (host.findWindow (slot), first) << "never deleted inside its own button callback";
        // Once this wait ends, first must not be used any more; the lines below ask the host for
        // the window again.
        ASSERT_TRUE (test::pumpUntil ([&] { return host.findWindow (slot) == nullptr; }));

        host.showEditor (slot);
        EXPECT_NE (host.findWindow (slot), nullptr);
        // Removes the slot while its window is open again, and keeps inserts from piling up on the
        // channel both passes share.
        EXPECT_TRUE (host.removePlugin (slot));
    }
}

} // namespace kestrava
