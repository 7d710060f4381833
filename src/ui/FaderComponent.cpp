/*
 * Draws a channel's fader and meter and turns mouse gestures into gain changes. Clicks and drags
 * become a position from 0 to 1, which is converted to decibels and written to the mixer; the
 * wheel and the double click write decibels directly. Painting reads the gain back from the mixer
 * and maps it through the same law, so thumb, scale marks and meter bars share one scale. The
 * press must come before the drag, since it records the position that the drag is measured from.
 */
#include "ui/FaderComponent.h"

#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "ui/Palette.h"

#include <cmath>

namespace kestrava
{

namespace
{
    // A level of 0.5 gives about -6 dB. The threshold is exactly -100 dB; below it the result
    // stays there, which keeps log10 away from zero, and a NaN also ends up there because the
    // comparison fails.
    float levelToDb (float level) noexcept
    {
        return level > 1.0e-5f ? 20.0f * std::log10 (level) : -100.0f;
    }

    constexpr float scaleMarks[] = { 6.0f, 0.0f, -6.0f, -12.0f, -24.0f, -48.0f };
}

// The position is the fourth root of the linear gain, scaled so that +6 dB lands on 1. At 0 dB the
// gain is 1 and the position 0.841; at -12 dB it is about 0.596. The root gives quiet levels more
// travel than a linear scale would.
float gainDbToFaderPosition (float dB) noexcept
{
    dB = juce::jmin (dB, 6.0f);
    // Written as a negated comparison so that a NaN takes this exit too.
    if (! (dB > -100.0f))
        return 0.0f;

    const auto gain = std::pow (10.0f, dB * 0.05f);
    if (! (gain > 0.0f))
        return 0.0f;

    return juce::jlimit (0.0f, 1.0f, std::sqrt (std::sqrt (gain)) * 0.841395f);
}

FaderComponent::FaderComponent (Mixer& mixerToUse, ChannelId channelId)
    : mixer (mixerToUse),
      channel (channelId)
{
    setTooltip ("Trage pentru nivel. Shift = reglaj fin. Dublu clic = 0 dB.");
}

FaderComponent::~FaderComponent()
{
    onRightClick = nullptr;
}

juce::String FaderComponent::valueText (float gainDb)
{
    // From -99.95 down, one decimal would round to -100.0, the bottom of the scale, so the text
    // turns to -inf there.
    if (! (gainDb > -99.95f))
        return "-inf dB";
    return (gainDb >= 0.0f ? "+" : "") + juce::String (gainDb, 1) + " dB";
}

void FaderComponent::setPosition (float p)
{
    mixer.setGainDb (channel, faderPositionToGainDb (juce::jlimit (0.0f, 1.0f, p)));
    repaint();
}

void FaderComponent::mouseDown (const juce::MouseEvent& e)
{
    // Remembered for the whole gesture, so a drag that began as a right click can't move the gain
    // even if the modifiers change on the way.
    rightButtonPress = e.mods.isPopupMenu();
    if (rightButtonPress)
    {
        if (onRightClick != nullptr)
            onRightClick();
        return;
    }

    const auto length = (float) trackLength (getHeight());
    const auto p = gainDbToFaderPosition (mixer.getGainDb (channel));
    const auto thumbY = yForPosition (p, getHeight());

    // A press within 14 pixels of the thumb's centre grabs it without changing the gain. The zone
    // is twice the thumb's drawn height, so a near miss doesn't make the level jump.
    if (std::abs ((float) e.y - thumbY) <= 14.0f)
    {
        dragStart = p;
        return;
    }

    // The inverse of yForPosition. For a height of 242 the track is 200 long, and a press at y =
    // 80 gives (200 + 30 - 80) / 200 = 0.75.
    const auto q = juce::jlimit (0.0f, 1.0f, (length + 30.0f - (float) e.y) / length);
    dragStart = q;
    mixer.setGainDb (channel, faderPositionToGainDb (q));
    repaint();
}

void FaderComponent::mouseDrag (const juce::MouseEvent& e)
{
    if (rightButtonPress || e.mods.isPopupMenu())
        return;

    // From the drag's start each time, so that Shift pressed or released midway gives the
    // position the whole distance gives at the new speed.
    const auto d = (float) e.getDistanceFromDragStartY();
    const auto length = (float) trackLength (getHeight());
    // Moving down is positive, hence the minus. On a track of 200, 50 pixels down from 0.8 gives
    // 0.55, or 0.75 with Shift, which moves at a fifth of the speed.
    setPosition (e.mods.isShiftDown() ? dragStart - 0.2f * d / length : dragStart - d / length);
}

void FaderComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
        return;
    // The clicks have already passed through mouseDown and may have moved the gain; this write
    // comes after them and settles it at 0 dB.
    mixer.setGainDb (channel, 0.0f);
    repaint();
}

void FaderComponent::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // A sideways scroll is for the strip row's viewport, not for the gain.
    if (wheel.deltaY == 0.0f)
    {
        juce::Component::mouseWheelMove (e, wheel);
        return;
    }

    // Starts from at least -96 dB, so from silence the first step up reaches -95.5 at once. The
    // step is half a decibel whatever the size of the scroll, and the wheel can't go down to -inf.
    const auto current = juce::jmax (mixer.getGainDb (channel), -96.0f);
    mixer.setGainDb (channel, juce::jlimit (-96.0f, 6.0f, current + (wheel.deltaY > 0.0f ? 0.5f : -0.5f)));
    repaint();
}

void FaderComponent::paint (juce::Graphics& g)
{
    if (mixer.findChannel (channel) == nullptr)
        return;

    const auto* rt = mixer.findChannel (channel)->rt.get();
    const auto w = getWidth();
    const auto h = getHeight();
    const auto length = (float) trackLength (h);
    const auto yFor = [h] (float dB) { return yForPosition (gainDbToFaderPosition (dB), h); };
    const auto gainDb = mixer.getGainDb (channel);

    g.setColour (Palette::text);
    g.setFont (juce::Font (13.0f, juce::Font::bold));
    g.drawText (valueText (gainDb), 0, 0, w, juce::jmin (h, 22), juce::Justification::centred, false);

    g.setFont (juce::Font (10.0f));
    for (const auto mark : scaleMarks)
    {
        const auto y = yFor (mark);
        g.setColour (mark == 0.0f ? Palette::text : Palette::outline);
        g.fillRect (juce::Rectangle<float> (28.0f, y - 0.5f, 24.0f, 1.0f));
        g.setColour (Palette::textDim);
        g.drawText ((mark > 0.0f ? "+" : "") + juce::String ((int) mark),
                    juce::Rectangle<float> (60.0f, y - 7.0f, (float) (w - 60), 14.0f),
                    juce::Justification::centredLeft, false);
    }
    g.setColour (Palette::textDim);
    g.drawText ("-inf", juce::Rectangle<float> (60.0f, 23.0f + length, (float) (w - 60), 14.0f),
                juce::Justification::centredLeft, false);

    // The 0 dB line splits each meter bar into green below and amber above.
    const auto y0 = yFor (0.0f);
    for (int side = 0; side < 2; ++side)
    {
        const auto x = side == 0 ? 8.0f : 15.0f;
        g.setColour (Palette::well);
        g.fillRoundedRectangle (x, 30.0f, 5.0f, length, 2.0f);

        const auto y = yFor (levelToDb (rt->meter[side].load (std::memory_order_relaxed)));
        // Skips a bar that would be less than half a pixel tall at the foot of the track.
        if (y < length + 29.5f)
        {
            // Larger y is lower, so the maximum stops the green at 0 dB. On a track of 200, y0 is
            // about 61.7; a +6 dB level gives y = 30, with amber from 30 to 61.7 and green from
            // there to 230.
            const auto top = juce::jmax (y, y0);
            g.setColour (Palette::green);
            g.fillRoundedRectangle (x, top, 5.0f, juce::jmax (30.0f + length - top, 0.0f), 2.0f);
            if (y < y0)
            {
                g.setColour (Palette::amber);
                g.fillRect (juce::Rectangle<float> (x, y, 5.0f, y0 - y));
            }
        }

        // There is one clip flag for the channel, so both sides light together.
        if (rt->clip.load (std::memory_order_relaxed))
        {
            g.setColour (Palette::red);
            g.fillRoundedRectangle (x, 23.0f, 5.0f, 4.0f, 2.0f);
        }
    }

    g.setColour (Palette::well);
    g.fillRoundedRectangle (38.0f, 30.0f, 4.0f, length, 2.0f);

    // The thumb is centred on this y, and the tinted bar runs from it to the bottom of the track.
    const auto a = yFor (gainDb);
    g.setColour (Palette::accent.withAlpha ((juce::uint8) 89));
    g.fillRoundedRectangle (38.0f, a, 4.0f, juce::jmax (30.0f + length - a, 0.0f), 2.0f);

    g.setColour (Palette::text);
    g.fillRoundedRectangle (25.0f, a - 7.0f, 30.0f, 14.0f, 4.0f);
    g.setColour (Palette::well);
    g.fillRect (juce::Rectangle<float> (30.0f, a - 0.75f, 20.0f, 1.5f));
}

} // namespace kestrava
