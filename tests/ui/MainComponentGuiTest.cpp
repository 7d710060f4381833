/*
 * Drives the real main window on a virtual X display with synthetic mouse and key events, then
 * checks the mixer, the components and the pixels on the screen. Input travels through the display
 * and the message loop before it has an effect, so nearly every action is followed by a pumpUntil
 * on the state it should produce. The tests first assert that the display exists and then let
 * MainOnScreen build the core and the window. The helpers below turn names of routing boxes and
 * wires into screen points that can be clicked or dragged.
 */
#include "ui/MainComponent.h"

#include "ui/Palette.h"
#include "ui/RoutingCanvas.h"
#include "MainWindowFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrava
{

namespace
{
    /** Where the routing view shows a box of this name, on the screen. */
    juce::Point<int> boxOnScreen (RoutingView& view, const juce::String& name, bool source)
    {
        // A missing box is reported with a non-fatal failure and the origin is returned, so the
        // calling test runs on with the point (0, 0). Names are compared within one side only: a
        // channel can have a box both among the sources and among the destinations.
        auto& canvas = view.getCanvas();
        for (const auto& node : source ? canvas.sources : canvas.destinations)
            if (node.endpoint.name == name)
                return canvas.localPointToGlobal (node.bounds.getCentre());
        ADD_FAILURE() << "no " << (source ? "source" : "destination") << " box " << name;
        return {};
    }

    // Returns a pointer into the canvas's own wires, or null when none matches. Use it before
    // anything can change the routing, and look the wire up again afterwards. Ends are matched by
    // name, so with duplicate names the first match wins.
    const RoutingView::Canvas::Wire* findWire (RoutingView& view, LinkKind kind, const juce::String& from,
                                               const juce::String& to)
    {
        for (const auto& wire : view.getCanvas().wires)
            if (wire.link.kind == kind && wire.link.source.name == from && wire.link.destination.name == to)
                return &wire;
        return nullptr;
    }

    /** The point of a wire farthest from every other wire, on the screen, so that a click
        there hits this wire alone. */
    juce::Point<int> clearPointOf (RoutingView& view, const RoutingView::Canvas::Wire& wire)
    {
        // Samples the wire at steps of 1% between 15% and 85% of its length and keeps the sample
        // whose nearest other wire is farthest away. The stretches next to the two boxes are
        // therefore never chosen.
        auto& canvas = view.getCanvas();
        juce::Point<float> best;
        auto bestDistance = -1.0f;
        const auto length = wire.path.getLength();
        for (auto along = 0.15f; along <= 0.85f; along += 0.01f)
        {
            const auto p = wire.path.getPointAlongPath (length * along);
            // The huge start value stands for "no other wire". With a single wire the first
            // sample, at 15%, gets 1e9 and stays the best, because later samples only equal it and
            // the comparison below is strict.
            auto nearest = 1.0e9f;
            for (const auto& other : canvas.wires)
            {
                // The wire itself is recognised by its address, so the argument must be an element
                // of canvas.wires. A copy would be measured against its own original, giving a
                // distance of about 0 at every sample.
                if (&other == &wire || other.path.isEmpty())
                    continue;
                juce::Point<float> onOther;
                other.path.getNearestPoint (p, onOther);
                nearest = std::min (nearest, p.getDistanceFrom (onOther));
            }
            if (nearest > bestDistance)
            {
                bestDistance = nearest;
                best = p;
            }
        }
        // Best candidates at 8 px or less from another wire fail the test here, which explains a
        // wrong selection later on better than the click itself would.
        EXPECT_GT (bestDistance, 8.0f) << "no point of the wire is clear of the others";
        return canvas.localPointToGlobal (best.roundToInt());
    }
}

TEST (MainComponentGui, theAddButtonsMenuAddsEachKindOfChannel)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    EXPECT_TRUE (main.strips.empty());
    test::saveScreenshot (main, "empty-session");

    // The item numbers count the menu's entries from 0. Each round adds one strip, so the row
    // grows from 0 to 3.
    struct Case { int item; ChannelKind kind; };
    for (const auto c : { Case { 0, ChannelKind::input }, Case { 1, ChannelKind::bus }, Case { 2, ChannelKind::group } })
    {
        SCOPED_TRACE (c.item);
        const auto before = main.strips.size();
        ASSERT_TRUE (test::openMenuAndChoose (s.input, test::XTestInput::centreOf (main.addChannelButton),
                                              test::XTestInput::left, c.item));
        // This has to be a fatal check: the next line calls strips.back(), which is only valid
        // once the new strip exists, and the strip appears some time after the menu's answer.
        ASSERT_TRUE (test::pumpUntil ([&] { return main.strips.size() == before + 1; }));
        EXPECT_EQ (s.core.mixer.findChannel (main.strips.back()->getChannelId())->kind, c.kind);
    }

    // Dismissing the menu adds nothing.
    s.input.click (test::XTestInput::centreOf (main.addChannelButton));
    // The menu opens asynchronously. Escape sent before it is modal would go to the main window
    // instead and leave the menu open.
    ASSERT_TRUE (test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }));
    s.input.key ("Escape");
    ASSERT_TRUE (test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
    // Lets the messages still queued run, so that a channel added by mistake would already be
    // counted in the check below.
    test::drainMessages();
    EXPECT_EQ (main.strips.size(), 3u);
}

TEST (MainComponentGui, aLongRowScrollsWithTheWheelOverTheStripsButTheFaderTakesItsOwn)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    {
        // The batch ends with this block, before the wait below, so the twenty additions are
        // grouped and the strips are awaited only after the batch has closed.
        const Mixer::ScopedBatch batch (s.core.mixer);
        for (int i = 0; i < 20; ++i)
            s.core.mixer.addChannel (ChannelKind::input);
    }
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->strips.size() == 20; }));
    auto& viewport = s.main->stripsViewport;
    auto& first = *s.main->strips.front();
    EXPECT_TRUE (viewport.getHorizontalScrollBar().isVisible());

    // Over a strip's header the wheel moves the row.
    s.input.click (first.localPointToGlobal (juce::Point<int> (60, 4)), test::XTestInput::wheelDown);
    ASSERT_TRUE (test::pumpUntil ([&] { return viewport.getViewPositionX() > 0; }));

    // Over a fader it is the fader's.
    auto& fader = s.main->strips[3]->fader;
    // Taken after the row has scrolled once. The fader's gain is awaited first and the position
    // compared afterwards, so the wheel step has been handled by then and an unchanged position
    // means something.
    const auto position = viewport.getViewPositionX();
    s.input.click (fader.localPointToGlobal (juce::Point<int> (40, 200)), test::XTestInput::wheelDown);
    ASSERT_TRUE (test::pumpUntil ([&] { return s.core.mixer.getGainDb (s.main->strips[3]->getChannelId()) < 0.0f; }));
    EXPECT_EQ (viewport.getViewPositionX(), position);

    // The scroll bar's thumb dragged to the end shows the last strip and the add button.
    auto& scrollBar = viewport.getHorizontalScrollBar();
    const auto bar = scrollBar.getScreenBounds();
    // The drag goes 200 px past the bar's right end, so the thumb is pushed against its stop
    // whatever its length and the exact pixel of release does not matter.
    s.input.drag ({ bar.getX() + 40, bar.getCentreY() }, { bar.getRight() + 200, bar.getCentreY() }, 10);
    // The end of the row is the container's width less the visible width: with 2000 px of strips
    // in a view of 1200 px the last position is 800.
    ASSERT_TRUE (test::pumpUntil ([&] {
        return viewport.getViewPositionX() == s.main->stripsContainer.getWidth() - viewport.getWidth(); }));
    EXPECT_TRUE (viewport.getViewArea().contains (s.main->addChannelButton.getBounds()));
}

TEST (MainComponentGui, f11WithoutAClickFirstTogglesFullScreenAndModifiedF11DoesNot)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& window = *s.window; // show() waited until the focus came down by itself, without a click
    const auto displayArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;

    s.input.key ("F11");
    ASSERT_TRUE (test::pumpUntil ([&] { return window.getBounds() == displayArea; })) << window.getBounds().toString();
    EXPECT_TRUE (s.main->isFullScreen());
    EXPECT_TRUE (s.main->fullScreenButton.getToggleState());

    // These presses come before the plain F11 and have no wait of their own. If one of them
    // toggled, the window would leave full screen, the plain F11 would bring it back, and the wait
    // for 1280 x 800 below would time out.
    for (const auto* modifier : { "Shift_L", "Control_L", "Alt_L" })
        s.input.key ("F11", { modifier });
    s.input.key ("F11");
    ASSERT_TRUE (test::pumpUntil ([&] { return window.getWidth() == 1280 && window.getHeight() == 800; }))
        << window.getBounds().toString();
    EXPECT_FALSE (s.main->isFullScreen());
    EXPECT_FALSE (s.main->fullScreenButton.getToggleState());

    // The button does the same; closing the window in full screen leaves JUCE holding nothing.
    s.input.click (test::XTestInput::centreOf (s.main->fullScreenButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return window.getBounds() == displayArea; }));
    // The window is destroyed while still in full screen, so its teardown has to give up JUCE's
    // kiosk mode; a component left registered there would be a dangling pointer.
    s.window.reset();
    EXPECT_EQ (juce::Desktop::getInstance().getKioskModeComponent(), nullptr);
}

TEST (MainComponentGui, ctrlNStartsANewSessionAndModifiedFormsOfTheLetterShortcutsDoNothing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    s.addChannelAndWait (ChannelKind::input, "Vechi");

    // The other forms first (of N, and those of O and S that name no command), then F11,
    // which shows when the keys before it have been seen.
    struct Form { const char* key; std::vector<const char*> modifiers; };
    // Each form differs from a working shortcut by one extra or one missing modifier; the empty
    // list is the bare letter n.
    const Form others[] = {
        { "n", { "Control_L", "Shift_L" } }, { "n", { "Control_L", "Alt_L" } }, { "n", {} },
        { "o", { "Control_L", "Shift_L" } }, { "s", { "Control_L", "Alt_L" } },
    };
    for (const auto& form : others)
    {
        // Modifiers are held down around the key and released afterwards, since one left down
        // would turn the F11 that follows into a modified one.
        for (auto* m : form.modifiers)
            s.input.keyDown (m);
        s.input.key (form.key);
        for (auto* m : form.modifiers)
            s.input.keyUp (m);
    }
    // Nothing visible is expected from the forms above, so there is no state to wait for. Keys
    // arrive in order, and once F11 has taken effect the earlier ones have been handled and the
    // checks below are meaningful.
    s.input.key ("F11");
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->isFullScreen(); }));
    EXPECT_TRUE (s.main->getStatusMessage().isEmpty());
    EXPECT_EQ (juce::Component::getNumCurrentlyModalComponents(), 0) << "no chooser was opened";
    ASSERT_EQ (s.main->strips.size(), 1u);
    EXPECT_EQ (s.main->strips.front()->nameLabel.getText(), "Vechi");
    s.input.key ("F11");
    ASSERT_TRUE (test::pumpUntil ([&] { return ! s.main->isFullScreen(); }));

    s.input.key ("n", { "Control_L" });
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->getStatusMessage() == "Sesiune noua"; }));
    EXPECT_FALSE (s.main->isStatusError());
    // There is one strip both before and after the new session, so the count alone cannot show the
    // change; the name of the strip has to differ from the old one as well.
    ASSERT_TRUE (test::pumpUntil ([&] {
        return s.main->strips.size() == 1 && s.main->strips.front()->nameLabel.getText() != "Vechi";
    })) << "the default session's one channel";
    EXPECT_FALSE (Session::getLastSessionListFile().existsAsFile());
}

TEST (MainComponentGui, keysShowTheKeyboardWhichPlaysFromTheComputerKeysAndLightsTheMidiDot)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    // The height with the keyboard hidden, as the reference for both directions: 86 px less while
    // it is shown, and exactly this again once it is hidden.
    const auto masterHeight = main.masterStrip->getHeight();

    s.input.click (test::XTestInput::centreOf (main.keysButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return main.keyboard.isVisible(); }));
    // The keyboard spans the full width and sits above the 26 px status line: in a window 800 px
    // high its top is at 800 - 26 - 86 = 688 and its bottom at 774.
    EXPECT_EQ (main.keyboard.getBounds(), juce::Rectangle<int> (0, 800 - 26 - 86, 1280, 86));
    EXPECT_EQ (main.masterStrip->getHeight(), masterHeight - 86);
    EXPECT_TRUE (main.keyboard.hasKeyboardFocus (false));

    // The MIDI dot lights for the tick that sees a new message.
    const auto accepted = s.core.engine.midiInput.getAcceptedCount();
    // The key goes to the keyboard component only because it took the focus when shown, as checked
    // above. The accepted count is read before the press, so any rise comes after it.
    s.input.keyDown ("a");
    ASSERT_TRUE (test::pumpUntil ([&] { return s.core.engine.midiInput.getAcceptedCount() > accepted; }));
    ASSERT_TRUE (test::pumpUntil ([&] { return main.isMidiActivityShown(); }));
    test::saveScreenshot (main, "keyboard-shown");
    // Releasing the key may send a message of its own and light the dot again, so the test waits
    // until it is dark rather than checking once.
    s.input.keyUp ("a");
    ASSERT_TRUE (test::pumpUntil ([&] { return ! main.isMidiActivityShown(); }));

    s.input.click (test::XTestInput::centreOf (main.keysButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! main.keyboard.isVisible(); }));
    EXPECT_EQ (main.masterStrip->getHeight(), masterHeight);
    EXPECT_TRUE (main.hasKeyboardFocus (false)) << "the shortcuts keep working";
}

TEST (MainComponentGui, theLearnPromptShowsInTheStatusLine)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    s.addChannelAndWait (ChannelKind::input, "Voce");
    auto& strip = *s.main->strips.front();

    // The right button opens the learn menu of the switch, and item 1 starts learning.
    ASSERT_TRUE (test::openMenuAndChoose (s.input, test::XTestInput::centreOf (strip.muteButton), test::XTestInput::right, 1));
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->isLearnModeShown(); }));
    // The status line is the lowest 26 px, so y = 787 runs through its middle.
    const auto textPoint = s.main->localPointToGlobal (juce::Point<int> (200, 800 - 13));
    EXPECT_TRUE (test::pumpUntil ([&] {
        test::flushPainting (*s.main);
        // Scans 300 px along that row, from x = 200 to 499, because any single pixel may fall
        // between two letters. One pixel near the accent colour is enough, with some tolerance for
        // the softened edges of the text.
        for (int x = 0; x < 300; ++x)
            if (test::nearColour (s.input.pixelAt (textPoint.translated (x, 0)), Palette::accent, 24))
                return true;
        return false;
    })) << "the prompt is drawn in the accent colour";
    test::saveScreenshot (*s.main, "learn-prompt");
}

TEST (MainComponentGui, stripSwitchesAndFaderAreLearnedFromARealControllerAndFollowIt)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s ({ "Test Keys" });
    ASSERT_TRUE (s.openJack());
    ASSERT_TRUE (s.show());
    const auto vox = s.addChannelAndWait (ChannelKind::input, "Vox");
    const auto gtr = s.addChannelAndWait (ChannelKind::input, "Gtr");
    // Both strips are looked up after the second channel has been added, and no channel is added
    // or removed afterwards, which keeps these references usable to the end of the test.
    auto& voxStrip = *s.stripFor (vox);
    auto& gtrStrip = *s.stripFor (gtr);
    auto& rt = *s.core.mixer.findChannel (vox)->rt;
    auto& learn = s.core.midiLearn;
    using Kind = MidiLearnTarget::Kind;

    // Left clicks switch; the light comes from the channel.
    for (auto* button : { &voxStrip.muteButton, &voxStrip.armButton })
    {
        s.input.click (test::XTestInput::centreOf (*button));
        ASSERT_TRUE (test::pumpUntil ([&] { return button->getToggleState(); }));
        s.input.click (test::XTestInput::centreOf (*button));
        ASSERT_TRUE (test::pumpUntil ([&] { return ! button->getToggleState(); }));
    }
    EXPECT_FALSE (rt.mute || rt.recordArm);

    // Solo dims the strip it silences, on the screen.
    const auto body = [&] (ChannelStrip& strip) { return s.input.pixelAt (strip.localPointToGlobal (juce::Point<int> (6, 300)), s.main); };
    EXPECT_EQ (body (gtrStrip), Palette::panel);
    s.input.click (test::XTestInput::centreOf (voxStrip.soloButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return rt.solo.load(); }));
    // First waits for any change, then compares the exact shade. An alpha of 89 out of 255 lays
    // about 35% of the well colour over the panel colour.
    ASSERT_TRUE (test::pumpUntil ([&] { return body (gtrStrip) != Palette::panel; }));
    EXPECT_TRUE (test::nearColour (body (gtrStrip), Palette::panel.overlaidWith (Palette::well.withAlpha ((juce::uint8) 89))));
    EXPECT_EQ (body (voxStrip), Palette::panel);
    s.input.click (test::XTestInput::centreOf (voxStrip.soloButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return body (gtrStrip) == Palette::panel; }));

    struct Case { const char* name; juce::Component& control; Kind kind; int controller; };
    // Every control gets a controller number of its own, so the four bindings stay distinct and
    // the messages sent afterwards can address one control at a time.
    const Case cases[] = {
        { "fader", voxStrip.fader, Kind::fader, 30 },
        { "mute", voxStrip.muteButton, Kind::mute, 31 },
        { "solo", voxStrip.soloButton, Kind::solo, 32 },
        { "arm", voxStrip.armButton, Kind::recordArm, 33 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Read afresh in each round, so the comparison below covers just this round's right click,
        // which lands in the middle of the control and must not move the fader.
        const auto gain = s.core.mixer.getGainDb (vox);
        ASSERT_TRUE (test::openMenuAndChoose (s.input, c.control.localPointToGlobal (c.control.getLocalBounds().getCentre()),
                                              test::XTestInput::right, 1));
        ASSERT_TRUE (learn.isLearning());
        EXPECT_EQ (learn.getLearnTarget().kind, c.kind);
        EXPECT_EQ (learn.getLearnTarget().channel, vox);
        EXPECT_FALSE (rt.mute || rt.solo || rt.recordArm) << "the right click switches nothing";
        EXPECT_EQ (s.core.mixer.getGainDb (vox), gain);

        // Moving a controller while learning is active binds it. The value is 0, and the next
        // round checks that no switch has been turned on by then.
        ASSERT_TRUE (s.core.midiDevices->playInto ("Test Keys", juce::MidiMessage::controllerEvent (1, c.controller, 0)));
        ASSERT_TRUE (test::pumpUntil ([&] { return ! learn.isLearning(); }));
        EXPECT_EQ (learn.getMappings().back().target.kind, c.kind);
    }

    // The controllers now drive the strip, and the strip shows it.
    ASSERT_TRUE (s.core.midiDevices->playInto ("Test Keys", juce::MidiMessage::controllerEvent (1, 31, 127)));
    ASSERT_TRUE (test::pumpUntil ([&] { return voxStrip.muteButton.getToggleState(); }));
    ASSERT_TRUE (s.core.midiDevices->playInto ("Test Keys", juce::MidiMessage::controllerEvent (1, 30, 127)));
    ASSERT_TRUE (test::pumpUntil ([&] { return std::abs (voxStrip.fader.lastPainted.gainDb - 6.0f) < 0.01f; }));

    // The menu of a bound control offers the removal.
    ASSERT_TRUE (test::openMenuAndChoose (s.input, test::XTestInput::centreOf (voxStrip.muteButton), test::XTestInput::right, 2));
    ASSERT_TRUE (test::pumpUntil ([&] { return learn.getMappings().size() == 3; }));
    for (const auto& mapping : learn.getMappings())
        EXPECT_NE (mapping.target.kind, Kind::mute);
    EXPECT_TRUE (rt.mute) << "removing the binding leaves the switch as it is";
}

TEST (MainComponentGui, metersFollowARealSignalWithinARefresh)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.openJack());
    ASSERT_TRUE (s.show());
    const auto id = s.addChannelAndWait (ChannelKind::input, "Mic");
    ASSERT_TRUE (s.core.mixer.setInput (id, { InputType::hardware, 0, false }));
    auto& strip = *s.stripFor (id);
    auto& master = *s.main->masterStrip;

    // The sine enters at the JACK port that feeds hardware input 0. Its peak is 0.5, so the limit
    // of 0.4 below is passed once the level has really arrived at both the strip and the master.
    test::SineSource sine ("Kestrava:in_1", 0.5f);
    ASSERT_TRUE (sine.connected);
    ASSERT_TRUE (test::pumpUntil ([&] { return strip.fader.lastPainted.left > 0.4f && master.fader.lastPainted.left > 0.4f; }))
        << strip.fader.lastPainted.left;

    // The painted level is the channel's meter of at most one refresh ago, and shows green.
    const auto& rt = *s.core.mixer.findChannel (id)->rt;
    // The meter may be updated between the last paint and this read, so the two values are
    // compared with a margin of 0.1 instead of exactly.
    EXPECT_NEAR (strip.fader.lastPainted.left, rt.meter[0].load(), 0.1f);
    // A point 20 px short of 30 plus the track length: for a track of 300 px y is 310. The colour
    // is polled because the screen may be a refresh behind.
    const auto y = 30 + FaderComponent::trackLength (strip.fader.getHeight()) - 20;
    EXPECT_TRUE (test::pumpUntil ([&] {
        return s.input.pixelAt (strip.fader.localPointToGlobal (juce::Point<int> (10, y)), s.main) == Palette::green;
    }));

    // A gain of -100 dB is a factor of 0.00001, which would bring the peak of 0.5 down to
    // 0.000005, well under the limit of 0.0001.
    s.core.mixer.setGainDb (id, -100.0f);
    ASSERT_TRUE (test::pumpUntil ([&] { return strip.fader.lastPainted.left < 1.0e-4f; }));
}

TEST (MainComponentGui, closingTheWindowWithAMenuOpenAndThenAnsweringItDoesNothing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);

    struct Case { const char* name; bool learnMenu; };
    for (const auto c : { Case { "add-channel menu", false }, Case { "learn menu", true } })
    {
        SCOPED_TRACE (c.name);
        test::MainOnScreen s;
        ASSERT_TRUE (s.show());
        if (c.learnMenu)
        {
            s.addChannelAndWait (ChannelKind::input, "Vox");
            s.input.click (test::XTestInput::centreOf (s.main->strips.front()->muteButton), test::XTestInput::right);
        }
        else
            s.input.click (test::XTestInput::centreOf (s.main->addChannelButton));

        // A SafePointer turns null when its component is deleted. The check after the window is
        // gone thus shows that the menu is still alive, and keeps the call on it from using a dead
        // object.
        juce::Component::SafePointer<juce::Component> menu;
        ASSERT_TRUE (test::pumpUntil ([&] { menu = juce::Component::getCurrentlyModalComponent(); return menu != nullptr; }));
        // Counted once the menu is open, so in the learn case the channel added for the test is
        // already included.
        const auto channels = s.core.mixer.channels.size();

        // The window goes first; the answer (item 1) arrives afterwards, as a late click would.
        s.window.reset();
        ASSERT_NE (menu, nullptr);
        // Ends the menu with result 1. JUCE delivers the result to the menu's callback through the
        // message loop, so the messages are drained before the checks; otherwise a callback
        // reaching for the destroyed window would go unnoticed.
        menu->exitModalState (1);
        test::drainMessages();
        test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; });
        // The two checks match the two menus: a wrongly handled answer would add a channel in the
        // first case and start learning in the second.
        EXPECT_EQ (s.core.mixer.channels.size(), channels);
        EXPECT_FALSE (s.core.midiLearn.isLearning());
    }
}

TEST (MainComponentGui, theRoutingSwitchShowsTheViewWhoseDraggedConnectionsTheStripsShowAndWhichShowsTheStripsChanges)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.openJack());
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    auto& view = main.routingView;
    auto& mixer = s.core.mixer;
    const auto voice = s.addChannelAndWait (ChannelKind::input, "Voce");
    const auto bus = s.addChannelAndWait (ChannelKind::bus, "Rev");

    s.input.click (test::XTestInput::centreOf (main.routingButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return view.isShowing(); }));
    EXPECT_TRUE (main.routingButton.getToggleState());
    EXPECT_FALSE (main.stripsViewport.isShowing());
    EXPECT_FALSE (main.masterStrip->isShowing());

    // A device input onto an input channel fits one kind: it connects at once.
    s.input.drag (boxOnScreen (view, "In 1-2", true), boxOnScreen (view, "Voce", false));
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.findChannel (voice)->input.type == InputType::hardware; }));

    // A channel onto a bus asks; the main output is the menu's first kind, after its header.
    ASSERT_TRUE (test::openMenuAndChoose (s.input, [&] {
        s.input.drag (boxOnScreen (view, "Voce", true), boxOnScreen (view, "Rev", false));
    }, 1));
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.findChannel (voice)->output.channel == bus; }));
    ASSERT_TRUE (view.getCanvas().selectedLink.has_value());
    EXPECT_EQ (view.getCanvas().selectedLink->kind, LinkKind::mainOutput);
    EXPECT_TRUE (main.getStatusMessage().isEmpty());

    // A refusal in the view is an error in the window's status line.
    s.input.drag (boxOnScreen (view, "Rev", true), boxOnScreen (view, "Voce", false));
    ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage().isNotEmpty(); }));
    EXPECT_EQ (main.getStatusMessage(), "Legatura Rev -> Voce nu este posibila: tipurile nu se potrivesc sau s-ar crea o bucla.");
    EXPECT_TRUE (main.isStatusError());
    // Takes the pointer off the Voce box, where the last drag ended, before the picture is taken.
    s.input.moveTo ({ 0, 0 });

    // On the screen: the main output just made, selected, at full strength, and the input wire
    // receding behind it.
    const auto shot = juce::ImageFileFormat::loadFrom (test::saveScreenshot (main, "main-window-routing"));
    // With equal sizes a point in the main component's coordinates is also a pixel position in the
    // picture, which the lookups below rely on.
    ASSERT_EQ (shot.getBounds(), main.getLocalBounds());
    struct Case { const char* name; LinkKind kind; const char* from; const char* to; juce::Colour colour; };
    // The selected wire is expected in its pure colour. The other is drawn with an alpha of 140,
    // so the expected value is its colour at about 55% over the background.
    const Case cases[] = {
        { "the selected main output", LinkKind::mainOutput, "Voce", "Rev", juce::Colour (0xff5fd0c8) },
        { "the input behind it", LinkKind::hardwareInput, "In 1-2", "Voce",
          Palette::well.overlaidWith (juce::Colour (0xff9fb0c4).withAlpha ((juce::uint8) 140)) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto* wire = findWire (view, c.kind, c.from, c.to);
        ASSERT_NE (wire, nullptr);
        // clearPointOf answers in screen coordinates; a null source component makes getLocalPoint
        // convert from the screen to the main component.
        const auto point = main.getLocalPoint (nullptr, clearPointOf (view, *wire));
        // The point was rounded to whole pixels and the wire's edges are blended, so the closest
        // colour in the neighbourhood is compared, not that single pixel.
        const auto seen = test::closestColourAround (shot, point, c.colour);
        EXPECT_TRUE (test::nearColour (seen, c.colour, 3)) << seen.toDisplayString (true) << " at " << point.toString();
    }

    // Hidden again, the strips are back and show what the wires made.
    s.input.click (test::XTestInput::centreOf (main.routingButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return main.stripsViewport.isShowing() && ! view.isShowing(); }));
    EXPECT_TRUE (main.masterStrip->isShowing());
    auto& strip = *s.stripFor (voice);
    EXPECT_EQ (strip.inputButton.getButtonText(), "In 1-2");
    EXPECT_EQ (strip.outputButton.getButtonText(), juce::String::charToString ((juce::juce_wchar) 0x2192) + " Rev");

    // A channel added from the strip row is in the view when it comes back.
    ASSERT_TRUE (test::openMenuAndChoose (s.input, test::XTestInput::centreOf (main.addChannelButton), test::XTestInput::left, 2));
    ASSERT_TRUE (test::pumpUntil ([&] { return main.strips.size() == 3; }));
    const auto groupName = main.strips.back()->nameLabel.getText();
    s.input.click (test::XTestInput::centreOf (main.routingButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return view.isShowing(); }));
    // boxOnScreen gives the origin for a missing box, so this comparison fails together with the
    // helper's own message.
    EXPECT_NE (boxOnScreen (view, groupName, false), juce::Point<int>());
    EXPECT_NE (findWire (view, LinkKind::mainOutput, groupName, "MASTER"), nullptr);
}

TEST (MainComponentGui, withTheRoutingViewShownDeleteRemovesTheClickedWireAndTheMainShortcutsStillWork)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    auto& view = main.routingView;
    auto& mixer = s.core.mixer;
    const auto voice = s.addChannelAndWait (ChannelKind::input, "Voce");
    const auto bus = s.addChannelAndWait (ChannelKind::bus, "Rev");
    // A send id of 0 means that no send was made, and there would be no wire to click.
    ASSERT_NE (mixer.addSend (voice, bus), 0);

    s.input.click (test::XTestInput::centreOf (main.routingButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return view.isShowing(); }));
    const auto* wire = findWire (view, LinkKind::send, "Voce", "Rev");
    ASSERT_NE (wire, nullptr);
    // The click selects the wire and also gives the canvas the keyboard focus, without which
    // Delete would not reach it.
    s.input.click (clearPointOf (view, *wire));
    ASSERT_TRUE (test::pumpUntil ([&] { return view.getCanvas().selectedLink.has_value(); }));
    EXPECT_TRUE (view.getCanvas().hasKeyboardFocus (false));

    s.input.key ("Delete");
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.findChannel (voice)->sends.empty(); }));
    // The wire is searched for again because the pointer found earlier may no longer refer to
    // anything after the removal.
    EXPECT_EQ (findWire (view, LinkKind::send, "Voce", "Rev"), nullptr);
    EXPECT_FALSE (view.getCanvas().selectedLink.has_value());
    EXPECT_TRUE (main.getStatusMessage().isEmpty());

    // A shortcut the view does not use goes on to the window.
    s.input.key ("n", { "Control_L" });
    ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage() == "Sesiune noua"; }));
    // The wire's absence is awaited by name: the old channel was called Voce, and its wire to the
    // master must vanish from the view along with the old session.
    ASSERT_TRUE (test::pumpUntil ([&] { return findWire (view, LinkKind::mainOutput, "Voce", "MASTER") == nullptr; }))
        << "the view shows the new session";
    EXPECT_EQ (mixer.channels.size(), 2u) << "one default channel and the master";

    s.input.click (test::XTestInput::centreOf (main.routingButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! view.isShowing(); }));
    EXPECT_TRUE (main.hasKeyboardFocus (false)) << "the shortcuts stay with the window";
}

} // namespace kestrava
