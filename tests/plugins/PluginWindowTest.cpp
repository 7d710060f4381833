/*
 * Opens plug-in editors through PluginHost on a virtual display. Both tests insert a plug-in, pump
 * the message loop until its slot id arrives, and then ask the host for the slot's window. One
 * follows that window through showing, closing and showing again; the other turns a knob with
 * injected pointer input and compares the saved state with the value shown.
 */
#include "plugins/PluginHost.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginManager.h"
#include "fixtures/TestFolders.h"
#include "fixtures/VirtualDisplay.h"
#include "fixtures/XTestInput.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (PluginWindow, oneWindowPerSlotAndANewOneAfterClosing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::TemporaryHome home;
    AudioEngine engine;
    // The callback drops every render plan, so the engine gets none from this mixer. The host is
    // declared last and so is destroyed before the engine, mixer and manager it was given.
    Mixer mixer ([] (std::unique_ptr<RenderPlan>) {});
    PluginManager manager (home.getSettingsFolder());
    PluginHost host (engine, mixer, manager);

    const auto channel = mixer.addChannel (ChannelKind::input, "Voce");
    struct Case { const char* variant; bool ownEditor; };
    // One variant brings its own editor and the other has none, so the host has to fall back on
    // the generic one.
    for (const auto c : { Case { "KestravaTest", true }, Case { "KestravaTestLatency", false } })
    {
        SCOPED_TRACE (c.variant);
        juce::PluginDescription description;
        ASSERT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle (c.variant), description));
        SlotId slot;
        // The id may arrive after this call has returned, so slot starts invalid and the loop
        // below is pumped until the callback has set it.
        host.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; });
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

        // Each pass removes its plug-in at the end, so the last insert here is the one just added.
        EXPECT_TRUE (host.listInserts (channel).back().editorOpen);
        first->closeButtonPressed();
        EXPECT_EQ (host.findWindow (slot), first) << "never deleted inside its own button callback";
        // Closing takes effect only once the message loop runs. From here on first points to a
        // deleted window and must not be used.
        ASSERT_TRUE (test::pumpUntil ([&] { return host.findWindow (slot) == nullptr; }));

        host.showEditor (slot);
        // Compared with null and not with first, because a new window could be allocated at the
        // old one's address.
        EXPECT_NE (host.findWindow (slot), nullptr);
        EXPECT_TRUE (host.removePlugin (slot));
    }
}

TEST (PluginWindow, aKnobTurnedInTheEditorOfABypassedZamPluginIsInItsState)
{
    // A user's gesture in the plug-in's own editor: the editor tells the host through the VST3
    // component handler, and nothing processes the plug-in, bypassed and with no device.
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::TemporaryHome home;
    AudioEngine engine;
    Mixer mixer ([] (std::unique_ptr<RenderPlan>) {});
    PluginManager manager (home.getSettingsFolder());
    PluginHost host (engine, mixer, manager);

    const auto bundle = test::zamBundle ("ZamComp");
    juce::PluginDescription description;
    ASSERT_TRUE (test::describePlugin (manager.formatManager, bundle, description));
    SlotId slot;
    host.insertPlugin (mixer.addChannel (ChannelKind::input, "Voce"), description, -1,
                       [&] (SlotId id, const juce::String&) { slot = id; });
    ASSERT_TRUE (test::pumpUntil ([&] { return slot.isValid(); }));
    // Bypassed before the editor opens, so the whole gesture happens in that state.
    host.setBypassed (slot, true);
    host.showEditor (slot);
    auto* window = host.findWindow (slot);
    ASSERT_NE (window, nullptr);
    // The pointer is moved in screen coordinates, so the window has to be in its place before the
    // area is read. The wheel acts on what lies under the pointer, so keyboard focus is not
    // needed.
    ASSERT_TRUE (test::waitUntilOnScreenAt (*window, window->getBounds(), 10000, test::Focus::notNeeded));

    // The knobs sit in a row across the middle of the editor; the wheel turns the one under
    // the pointer. Go along the row until the threshold has turned.
    auto* threshold = test::findParameter (host.findInsert (slot)->getInstance(), "Threshold");
    ASSERT_NE (threshold, nullptr);
    const auto before = threshold->getValue();
    test::XTestInput input;
    ASSERT_TRUE (input.isOpen());
    const auto area = window->getContentComponent()->getScreenBounds();
    bool turned = false;
    // Starts 5 pixels inside the left edge and goes on in steps of 10, at 11/20 of the height: 220
    // pixels down in an editor 400 high. The sweep stops at the first position that moves the
    // threshold.
    for (int x = area.getX() + 5; x < area.getRight() && ! turned; x += 10)
    {
        input.moveTo ({ x, area.getY() + area.getHeight() * 11 / 20 });
        for (int step = 0; step < 3; ++step)
        {
            // In X a wheel notch is a button pressed and released, so each position gets three
            // notches.
            input.press (test::XTestInput::wheelDown);
            input.release (test::XTestInput::wheelDown);
        }
        // The normalised value has to fall by more than 0.02, for example from 0.50 to below 0.48.
        // Pumping for up to 150 ms gives the editor time to handle the notches before the pointer
        // moves on.
        turned = test::pumpUntil ([&] { return threshold->getValue() < before - 0.02f; }, 150);
    }
    // Taken before the assertion, so a failed run leaves a picture as well.
    test::saveScreenshot (*window, "ZamCompThresholdTurnedWhileBypassed");
    ASSERT_TRUE (turned) << "the editor never turned its threshold";

    // Nothing reaches the editor between these two lines: the message loop does not run.
    const auto shown = threshold->getValue();

    juce::MemoryBlock state;
    ASSERT_TRUE (host.readPluginState (slot, state));
    // Reads the value back from a new instance, which tests the saved bytes and not the live
    // parameter. A failed restore gives -1, far from any normalised value.
    EXPECT_NEAR (test::parameterAfterRestoring (manager.formatManager, bundle, state, "Threshold"), shown, 1.0e-3f)
        << "what the editor showed (" << shown << ", " << before << " before)";
}

} // namespace kestrava
