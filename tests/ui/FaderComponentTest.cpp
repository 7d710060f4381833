/*
 * Checks the fader without putting a window on screen. The first two tests feed plain numbers to
 * the gain law, the track geometry and the value text. The last one hands wheel events straight to
 * a fader inside a viewport, then reads the gain from the mixer and the scroll position from the
 * viewport.
 */
#include "ui/FaderComponent.h"

#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrava
{

TEST (FaderComponent, theLawPutsZeroDbAtItsMarkAndTheTopAtPlusSix)
{
    struct Case { float dB, position; };
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // Gains above 6 dB stay at the top and those from -100 dB down at the bottom. NaN must also
    // land on 0, as it would otherwise spread into the drawing coordinates.
    for (const auto c : { Case { 6.0f, 1.0f }, Case { 12.0f, 1.0f }, Case { 0.0f, 0.841395f },
                          Case { -6.0f, 0.707946f }, Case { -12.0f, 0.595662f }, Case { -24.0f, 0.421696f },
                          Case { -48.0f, 0.211349f }, Case { -100.0f, 0.0f }, Case { -140.0f, 0.0f },
                          Case { nan, 0.0f } })
    {
        SCOPED_TRACE (c.dB);
        EXPECT_NEAR (gainDbToFaderPosition (c.dB), c.position, 2.0e-6f);
    }

    // The two directions of the law agree wherever the gain is audible.
    for (float dB = -90.0f; dB <= 6.0f; dB += 0.5f)
        EXPECT_NEAR (faderPositionToGainDb (gainDbToFaderPosition (dB)), dB, 1.0e-3f) << dB;
}

TEST (FaderComponent, geometryAndValueText)
{
    // At 142 px the track is 42 px shorter than the fader. At 40 px that would leave -2, so a
    // minimum of 10 applies.
    EXPECT_EQ (FaderComponent::trackLength (142), 100);
    EXPECT_EQ (FaderComponent::trackLength (40), 10) << "a short fader's track runs past its bottom";
    // The track starts at y 30 and positions count from its bottom: 30 + (1 - 0.841395) * 100 =
    // 45.86.
    EXPECT_NEAR (FaderComponent::yForPosition (gainDbToFaderPosition (0.0f), 142), 45.86f, 0.01f);
    EXPECT_FLOAT_EQ (FaderComponent::yForPosition (1.0f, 142), 30.0f);
    EXPECT_FLOAT_EQ (FaderComponent::yForPosition (0.0f, 142), 130.0f);

    struct Case { float dB; const char* text; };
    // The text switches to -inf slightly above -100 dB: -99.95 would round to -100.0 with one
    // decimal, while -99.9 is still written out.
    for (const auto c : { Case { 0.0f, "+0.0 dB" }, Case { -12.0f, "-12.0 dB" }, Case { 6.0f, "+6.0 dB" },
                          Case { -3.26f, "-3.3 dB" }, Case { -99.9f, "-99.9 dB" }, Case { -99.95f, "-inf dB" },
                          Case { -100.0f, "-inf dB" } })
    {
        SCOPED_TRACE (c.dB);
        EXPECT_EQ (FaderComponent::valueText (c.dB), c.text);
    }
}

TEST (FaderComponent, aWheelWithoutVerticalMovementScrollsTheRowInsteadOfLoweringTheGain)
{
    // X11 under JUCE 7 gives no sideways wheel, so the event is made here as a touchpad gives it.
    Mixer mixer ([] (std::unique_ptr<RenderPlan>) {});
    const auto channel = mixer.addChannel (ChannelKind::input);
    FaderComponent fader (mixer, channel);
    juce::Component row;
    juce::Viewport viewport;
    viewport.setScrollBarsShown (false, true, false, false);
    // The false leaves ownership of the row with this test, where it is a local variable.
    viewport.setViewedComponent (&row, false);
    viewport.setSize (300, 200);
    // A row of 3000 px in a 300 px viewport leaves room to scroll right from the starting position
    // 0.
    row.setSize (3000, 190);
    row.addAndMakeVisible (fader);
    fader.setBounds (0, 0, 118, 180);

    const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), { 40.0f, 60.0f }, {},
                                  juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &fader, &fader,
                                  juce::Time::getCurrentTime(), { 40.0f, 60.0f }, juce::Time::getCurrentTime(), 0, false);
    juce::MouseWheelDetails sideways {};
    // deltaY stays 0. Code that took everything not above 0 for a downward turn would lower the
    // gain here.
    sideways.deltaX = -0.5f;
    fader.mouseWheelMove (event, sideways);
    EXPECT_FLOAT_EQ (mixer.getGainDb (channel), 0.0f);
    EXPECT_GT (viewport.getViewPositionX(), 0);

    juce::MouseWheelDetails down {};
    // The size of the delta does not scale the step: -0.2 still lowers the gain by a full 0.5 dB.
    down.deltaY = -0.2f;
    fader.mouseWheelMove (event, down);
    EXPECT_FLOAT_EQ (mixer.getGainDb (channel), -0.5f);
}

} // namespace kestrava
