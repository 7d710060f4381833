#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

namespace kestrava
{

/** The main window's on-screen MIDI keyboard, on MIDI channel 1: notes 24 to 108, from 36 up
    in sight. Its keys are sized so that the keys in sight fill its width whatever that is, and
    held and pointed-at keys light in the palette's accent. Message thread. */
class OnScreenKeyboard final : public juce::MidiKeyboardComponent
{
public:
    explicit OnScreenKeyboard (juce::MidiKeyboardState& notes);

    void resized() override;

    static constexpr int lowestNote = 24, highestNote = 108, lowestVisibleNote = 36;

private:
    JUCE_DECLARE_NON_COPYABLE (OnScreenKeyboard)
};

} // namespace kestrava
