#include "ui/FaderComponent.h"

#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    /** A 142 px fader (a 100 px track from y 30 to 130) in a window of its own. */
    struct FaderOnScreen
    {
        FaderOnScreen() : fader (mixer, channel) { fader.addMouseListener (&probe, false); }
        ~FaderOnScreen() { fader.removeMouseListener (&probe); }

        juce::Point<int> at (int x, int y) const { return fader.localPointToGlobal (juce::Point<int> (x, y)); }

        /** Pumps until the mixer's gain is dB, or is no longer start. */
        bool waitForGainChange (float start)
        {
            return test::pumpUntil ([&] { return mixer.getGainDb (channel) != start; }, 5000);
        }

        /** Makes sure every event sent so far has been handled: the pointer moves to a spot of
            the fader it has not been at, and the fader sees it arrive there. */
        void settle (test::XTestInput& input)
        {
            const juce::Point<int> spot (100, 2 + (settles++ % 20));
            input.moveTo (at (spot.x, spot.y));
            test::pumpUntil ([&] { return probe.last == spot; }, 5000);
        }

        struct Probe final : juce::MouseListener
        {
            void mouseMove (const juce::MouseEvent& e) override { last = e.getPosition(); }
            juce::Point<int> last;
        };

        Mixer mixer { [] (std::unique_ptr<RenderPlan>) {} };
        ChannelId channel { mixer.addChannel (ChannelKind::input) };
        FaderComponent fader;
        Probe probe;
        int settles = 0;
    };
}

TEST (FaderComponent, clicksNearTheThumbGrabItAndFartherOnesJump)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::XTestInput input;
    FaderOnScreen f;
    test::TestWindow window (f.fader, 118, 142);
    ASSERT_TRUE (window.waitUntilReady());

    // The thumb at 0 dB sits at y 45.86. The clicks lie apart sideways, so that JUCE takes
    // them for two clicks and not for a double click.
    input.click (f.at (20, 59));
    f.settle (input);
    EXPECT_FLOAT_EQ (f.mixer.getGainDb (f.channel), 0.0f) << "14 px away grabs the thumb";

    input.click (f.at (70, 61));
    ASSERT_TRUE (f.waitForGainChange (0.0f));
    EXPECT_NEAR (f.mixer.getGainDb (f.channel), faderPositionToGainDb (0.69f), 1.0e-4f) << "15 px away jumps there";

    // A right click opens the learn menu and changes nothing, even when it drags.
    int rightClicks = 0;
    f.fader.onRightClick = [&] { ++rightClicks; };
    const auto before = f.mixer.getGainDb (f.channel);
    input.moveTo (f.at (40, 100));
    input.press (test::XTestInput::right);
    input.moveTo (f.at (40, 40));
    input.release (test::XTestInput::right);
    f.settle (input);
    EXPECT_EQ (rightClicks, 1);
    EXPECT_FLOAT_EQ (f.mixer.getGainDb (f.channel), before);
}

TEST (FaderComponent, dragsMoveByTheTrackAndShiftByAFifthOfIt)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::XTestInput input;

    struct Case { const char* name; bool shift; float position; };
    for (const auto c : { Case { "plain: 50 px of a 100 px track from 0 dB reaches the top", false, 1.0f },
                          Case { "with Shift: a fifth of that", true, 0.941395f } })
    {
        SCOPED_TRACE (c.name);
        FaderOnScreen f;
        test::TestWindow window (f.fader, 118, 142);
        ASSERT_TRUE (window.waitUntilReady());

        if (c.shift)
            input.drag (f.at (40, 46), f.at (40, -4), 10, { "Shift_L" });
        else
            input.drag (f.at (40, 46), f.at (40, -4), 10);
        ASSERT_TRUE (f.waitForGainChange (0.0f));
        f.settle (input);
        EXPECT_NEAR (gainDbToFaderPosition (f.mixer.getGainDb (f.channel)), c.position, 1.0e-4f);
    }
}

TEST (FaderComponent, doubleClickResetsToZeroAndTheWheelStepsHalfADecibelWithinItsRange)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::XTestInput input;
    FaderOnScreen f;
    test::TestWindow window (f.fader, 118, 142);
    ASSERT_TRUE (window.waitUntilReady());

    // On the thumb at -12 dB (y 70.4), so that the first click grabs it without a jump.
    f.mixer.setGainDb (f.channel, -12.0f);
    input.click (f.at (40, 70), test::XTestInput::left, 2);
    ASSERT_TRUE (f.waitForGainChange (-12.0f));
    EXPECT_FLOAT_EQ (f.mixer.getGainDb (f.channel), 0.0f);

    struct Case { float start; int button; float expected; };
    for (const auto c : { Case { 0.0f, test::XTestInput::wheelDown, -0.5f }, Case { 0.0f, test::XTestInput::wheelUp, 0.5f },
                          Case { -96.0f, test::XTestInput::wheelDown, -96.0f }, Case { -100.0f, test::XTestInput::wheelUp, -95.5f },
                          Case { 6.0f, test::XTestInput::wheelUp, 6.0f } })
    {
        SCOPED_TRACE (juce::String (c.start) + " " + juce::String (c.button));
        f.mixer.setGainDb (f.channel, c.start);
        input.click (f.at (60, 100), c.button);
        if (c.expected != c.start)
        {
            ASSERT_TRUE (f.waitForGainChange (c.start));
        }
        f.settle (input);
        EXPECT_NEAR (f.mixer.getGainDb (f.channel), c.expected, 1.0e-4f);
    }
}

} // namespace kestrava
