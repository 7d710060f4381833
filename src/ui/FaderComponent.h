#pragma once

#include "mixer/StrongId.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrava
{

class Mixer;

/** The fader law from decibels to a position (0 silence .. 1 at +6 dB): the inverse of
    faderPositionToGainDb. Above +6 dB counts as +6; -100 dB and below (or not a number) is 0. */
float gainDbToFaderPosition (float dB) noexcept;

/** A channel's gain fader with its stereo level meter and dB scale. Holds no gain of its own:
    it reads and writes the channel's gain through the mixer, and draws nothing once the
    channel is gone. Message thread only.
*/
class FaderComponent final : public juce::Component,
                             public juce::SettableTooltipClient
{
public:
    FaderComponent (Mixer& mixer, ChannelId channel);
    ~FaderComponent() override;

    /** The position p (clamped into 0..1) becomes the channel's gain. */
    void setPosition (float p);

    /** Called on a right click instead of any change. */
    std::function<void()> onRightClick;

    /** What was last painted; the strip's refresh compares against it to repaint only on a
        visible change. */
    struct Painted
    {
        float left = -1.0f;
        float right = -1.0f;
        float gainDb = 1000.0f;
        bool clip = false;
    };
    Painted lastPainted;

    /** Track length and the y of a position, for this height. */
    static int trackLength (int height) noexcept { return juce::jmax (height - 42, 10); }
    static float yForPosition (float p, int height) noexcept { return 30.0f + (float) trackLength (height) * (1.0f - p); }

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint (juce::Graphics& g) override;

    /** The value text: "+0.0 dB", "-12.0 dB", "-inf dB". */
    static juce::String valueText (float gainDb);

private:
    Mixer& mixer;
    const ChannelId channel;
    float dragStart = 0.0f;
    bool rightButtonPress = false;

    JUCE_DECLARE_NON_COPYABLE (FaderComponent)
};

} // namespace kestrava
