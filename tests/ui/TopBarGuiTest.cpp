/*
 * Drives the top bar with real X input in a window and checks that its controls and the transport
 * follow each other in both directions. Input and the bar's ticks are handled on the message loop,
 * so a test makes a change, pumps messages until the effect shows and only then compares. Values
 * are also written straight into the transport, metronome and load meter to stand for changes from
 * elsewhere. The display must be there before the bar's window is made, so each test asserts it
 * first.
 */
#include "ui/TopBar.h"

#include "fixtures/JackServer.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    // The members are built in order and destroyed in reverse: the bar refers to the core, and the
    // window shows the bar without owning it, so the window has to go first.
    struct BarOnScreen
    {
        explicit BarOnScreen (std::vector<std::string> midiInputs = {}) : core (std::move (midiInputs)) {}

        test::UiCore core;
        TopBar bar { core.engine, core.midiLearn };
        test::TestWindow window { bar, 1280, 56 };
        test::XTestInput input;
        TransportState& transport = core.engine.transport;
    };
}

TEST (TopBar, startsAtTheOriginAndTakesTypedTempos)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    BarOnScreen b;
    ASSERT_TRUE (b.window.waitUntilReady());
    EXPECT_EQ (b.bar.getPositionText(), "001:1");
    EXPECT_EQ (b.bar.getTimeText(), "00:00.0");
    EXPECT_EQ (b.bar.tempoLabel.getText(), "120.0");
    EXPECT_EQ (b.bar.tempoLabel.getHeight(), 28);
    EXPECT_EQ (b.bar.playButton.getWidth(), 40);

    // A sign, a letter or an exponent makes a text no tempo: the tempo stays.
    struct Case { const char* typed; double tempo; };
    // The rows run in order on one bar, and a refused text is expected to leave the tempo of the
    // row before. So 5 is raised to 20 and 1500 lowered to 999, and then "abc" and "0" still read
    // 999: zero is refused, not raised to 20.
    const Case cases[] = {
        { "128,5", 128.5 }, { "5", 20.0 }, { "1500", 999.0 }, { "abc", 999.0 }, { "0", 999.0 },
        { "90.25 bpm", 999.0 }, { "90.25", 90.25 }, { "-50", 90.25 }, { "\xe2\x88\x92" "50", 90.25 },
        { "1e3", 90.25 }, { "2E2", 90.25 }, { "12x", 90.25 }, { " 64 ", 64.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        ASSERT_TRUE (b.input.clickOn (b.bar.tempoLabel));
        // The keys must not be sent before the editor is open, or they would not reach it.
        ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.tempoLabel.isBeingEdited(); }));
        // Selects the old text, so that what is typed replaces it instead of joining it.
        b.input.key ("a", { "Control_L" });
        // One of the texts has bytes outside ASCII. Its literal is split in two because a hex
        // escape would otherwise swallow the digits that follow.
        b.input.type (juce::String::fromUTF8 (c.typed));
        b.input.key ("Return");
        ASSERT_TRUE (test::pumpUntil ([&] { return ! b.bar.tempoLabel.isBeingEdited(); }));
        EXPECT_DOUBLE_EQ (b.transport.getTempo(), c.tempo);
        // The transport keeps 90.25 in full while the label shows one decimal, so the expected
        // text is made with the same rounding.
        EXPECT_EQ (b.bar.tempoLabel.getText(), juce::String (c.tempo, 1));
    }

    // While the label is being edited, a tempo change elsewhere leaves the typed text alone.
    ASSERT_TRUE (b.input.clickOn (b.bar.tempoLabel));
    ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.tempoLabel.isBeingEdited(); }));
    b.input.key ("a", { "Control_L" });
    b.input.type ("77");
    b.transport.setTempo (140.0);
    b.transport.publishedSeconds = 3.0; // shows when a tick has seen the new tempo
    ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.getTimeText() == "00:03.0"; }));
    auto* editor = b.bar.tempoLabel.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getText(), "77");
    // Escape drops the typed 77, and the label catches up with the tempo set meanwhile.
    b.input.key ("Escape");
    ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.tempoLabel.getText() == "140.0"; }));
}

TEST (TopBar, fourTapsGiveTheTempoOfTheirMeanIntervalAndTheButtonsFollowTheTransport)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    BarOnScreen b;
    ASSERT_TRUE (b.window.waitUntilReady());

    // Each tap's time, read on the clock the tap reads while its click is handled: a loaded
    // machine handles clicks late, so the taps are only about half a second apart, and the
    // tempo is checked against these times.
    std::vector<double> taps;
    // The bar's own handler is kept and called from the wrapper, so the tap still counts; the time
    // is taken just before it.
    const auto tap = b.bar.tapButton.onClick;
    b.bar.tapButton.onClick = [&taps, tap]
    {
        taps.push_back (juce::Time::getMillisecondCounterHiRes() / 1000.0);
        tap();
    };
    for (size_t i = 0; i < 4; ++i)
    {
        // Waits from the moment the last tap was handled, not from when its click was sent, so no
        // interval is shorter than half a second.
        if (i > 0)
            test::pumpUntil ([&] { return juce::Time::getMillisecondCounterHiRes() / 1000.0 >= taps.back() + 0.5; });
        ASSERT_TRUE (b.input.clickOn (b.bar.tapButton));
        ASSERT_TRUE (test::pumpUntil ([&] { return taps.size() > i; }));
        if (i > 0)
        {
            ASSERT_LT (taps[i] - taps[i - 1], 2.0) << "a click handled that late starts a new series of taps";
        }
    }
    // The three intervals add up to last minus first. Taps at 0, 0.5, 1.0 and 1.5 s give 1.5 / 3 =
    // 0.5 s, which is 120 beats per minute. Rounding to a tenth can be off by 0.05; the rest of
    // the tolerance covers the moment between the two clock readings.
    const auto meanInterval = (taps[3] - taps[0]) / 3.0;
    EXPECT_NEAR (b.transport.getTempo(), 60.0 / meanInterval, 0.06) << "rounded to a tenth";

    // Clicks light the buttons at once; changes from elsewhere at the next tick.
    struct Case { const char* name; IconButton& button; std::function<bool()> state; std::function<void (bool)> setElsewhere; };
    const Case cases[] = {
        { "play", b.bar.playButton, [&] { return b.transport.playRequested.load(); },
          [&] (bool on) { b.transport.playRequested = on; } },
        { "record", b.bar.recordButton, [&] { return b.transport.recordArmed.load(); },
          [&] (bool on) { b.transport.recordArmed = on; } },
        { "metronome", b.bar.metronomeButton, [&] { return b.core.engine.metronome.enabled.load(); },
          [&] (bool on) { b.core.engine.metronome.enabled = on; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (b.input.clickOn (c.button));
        ASSERT_TRUE (test::pumpUntil ([&] { return c.state(); }));
        test::drainMessages();
        EXPECT_TRUE (c.button.getToggleState());

        c.setElsewhere (false);
        ASSERT_TRUE (test::pumpUntil ([&] { return ! c.button.getToggleState(); }));
    }

    // Cleared first, so that a request seen afterwards comes from the click. This test opens no
    // audio device, so no audio callback takes the request away.
    b.transport.locateRequested = false;
    ASSERT_TRUE (b.input.clickOn (b.bar.rewindButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return b.transport.locateRequested.load(); }));
    EXPECT_EQ (b.transport.locateTarget.load(), 0.0);

    int menus = 0;
    b.bar.onMenu = [&] (juce::Component& anchor) { ++menus; EXPECT_EQ (&anchor, &b.bar.menuButton); };
    ASSERT_TRUE (b.input.clickOn (b.bar.menuButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return menus == 1; }));
}

// The colour follows the peak and not the load: at a load of 20 % the bar is still red with a peak
// of 0.91. The limit itself is not red, as the step to exactly 0.9 shows.
TEST (TopBar, theLoadTurnsRedAbovePeakNinetyPercentUntilThePeakDecays)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    BarOnScreen b;
    auto& meter = b.core.engine.loadMeter;
    meter.publishedLoad = 0.42f;
    meter.publishedPeak = 0.95f;
    ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.isOverloaded(); }));
    EXPECT_EQ (b.bar.getLoadText(), "42 %");

    meter.publishedLoad = 0.2f;
    meter.publishedPeak = 0.91f;
    // The new load text proves that a tick has read the new values, so the red seen next is not
    // left over from the old peak.
    ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.getLoadText() == "20 %"; }));
    EXPECT_TRUE (b.bar.isOverloaded()) << "still red while the peak has not decayed";
    meter.publishedPeak = 0.9f;
    ASSERT_TRUE (test::pumpUntil ([&] { return ! b.bar.isOverloaded(); }));
}

TEST (TopBar, rightClicksOpenTheLearnMenuOfEachTransportControlAndAControllerBindsIt)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    // Declared before the bar, so that the engine and its device are gone before the server stops.
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256));
    BarOnScreen b ({ "Test Keys" });
    // Returns an error text; empty means that the device opened.
    ASSERT_TRUE (b.core.engine.initialiseAudioDevice().isEmpty());
    ASSERT_TRUE (test::pumpUntil ([&] { return b.core.engine.isDeviceRunning(); }));
    ASSERT_TRUE (b.window.waitUntilReady());
    auto& learn = b.core.midiLearn;
    using Kind = MidiLearnTarget::Kind;

    // One of icon and pill is set in each row, as the two button types are separate classes.
    struct Case { const char* name; IconButton* icon; PillButton* pill; Kind kind; int controller; };
    const Case cases[] = {
        { "tap", nullptr, &b.bar.tapButton, Kind::tapTempo, 20 },
        { "rewind", &b.bar.rewindButton, nullptr, Kind::backToStart, 21 },
        { "play", &b.bar.playButton, nullptr, Kind::playStop, 22 },
        { "record", &b.bar.recordButton, nullptr, Kind::record, 23 },
        { "metronome", &b.bar.metronomeButton, nullptr, Kind::metronome, 24 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Both arms are cast to the common base because the conditional needs one type.
        juce::Component& control = c.icon != nullptr ? (juce::Component&) *c.icon : (juce::Component&) *c.pill;
        const auto taps = b.transport.tapCount;
        const auto playing = b.transport.playRequested.load();

        // Index 1 is the menu's second child, as headers count too.
        ASSERT_TRUE (test::openMenuAndChoose (b.input, test::XTestInput::centreOf (control), test::XTestInput::right, 1));
        ASSERT_TRUE (learn.isLearning());
        EXPECT_EQ (learn.getLearnTarget().kind, c.kind);
        EXPECT_EQ (b.transport.tapCount, taps) << "the right click does not tap";
        EXPECT_EQ (b.transport.playRequested.load(), playing) << "nor play";
        if (c.icon != nullptr)
        {
            EXPECT_FALSE (c.icon->getToggleState());
        }

        // The controller goes through the device, the audio thread and the learn queue.
        ASSERT_TRUE (b.core.midiDevices->playInto ("Test Keys", juce::MidiMessage::controllerEvent (1, c.controller, 127)));
        ASSERT_TRUE (test::pumpUntil ([&] { return ! learn.isLearning(); }));
        ASSERT_FALSE (learn.getMappings().empty());
        // Mappings of earlier rows stay in the list, so the newest one is at the back.
        EXPECT_EQ (learn.getMappings().back().source.number, c.controller);
        EXPECT_EQ (learn.getMappings().back().target.kind, c.kind);
    }

    // The bound controller now plays; the light follows.
    ASSERT_TRUE (b.core.midiDevices->playInto ("Test Keys", juce::MidiMessage::controllerEvent (1, 22, 0)));
    ASSERT_TRUE (b.core.midiDevices->playInto ("Test Keys", juce::MidiMessage::controllerEvent (1, 22, 127)));
    ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.playButton.getToggleState(); }));

    // A recording's count-in shows as the beat units still to go.
    b.transport.playRequested = false;
    ASSERT_TRUE (test::pumpUntil ([&] { return ! b.transport.rolling.load(); }));
    b.transport.countInBars = 1;
    b.transport.locate (0.0);
    b.transport.recordArmed = true;
    // Set last, so that the count-in, the position and the record arm are in place when the audio
    // thread sees the request to play.
    b.transport.playRequested = true;
    ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.getPositionText().startsWith ("-"); }));
    // The second beat is accepted too, since the position may move on between two looks at the
    // text.
    ASSERT_TRUE (test::pumpUntil ([&] { return b.bar.getPositionText() == "001:1" || b.bar.getPositionText() == "001:2"; }));
    b.transport.playRequested = false;
    b.transport.recordArmed = false;

    // The menu button has no learn menu.
    b.input.click (test::XTestInput::centreOf (b.bar.menuButton), test::XTestInput::right);
    test::drainMessages();
    // An open pop-up menu would be the modal component, which is also how openMenuAndChoose finds
    // one.
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

} // namespace kestrava
