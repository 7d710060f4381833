#include "ui/OnScreenKeyboard.h"

#include "ui/Palette.h"

namespace kestrava
{

namespace
{
    int whiteKeysBetween (int lowest, int highest)
    {
        int count = 0;
        for (int note = lowest; note <= highest; ++note)
            count += juce::MidiMessage::isMidiNoteBlack (note) ? 0 : 1;
        return count;
    }
}

OnScreenKeyboard::OnScreenKeyboard (juce::MidiKeyboardState& notes)
    : juce::MidiKeyboardComponent (notes, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    setAvailableRange (lowestNote, highestNote);
    setLowestVisibleKey (lowestVisibleNote);
    setMidiChannel (1);
    setVelocity (0.8f, true);

    // A held key takes the accent whole; the key under the pointer is tinted with it, so a
    // held key under the pointer stays the accent.
    setColour (keyDownOverlayColourId, Palette::accent);
    setColour (mouseOverKeyOverlayColourId, Palette::accent.withAlpha (0.35f));
}

void OnScreenKeyboard::resized()
{
    // The width follows the window: the keys from the lowest in sight to the top end exactly
    // at the right edge. JUCE lays out again from setKeyWidth, and leaves an unchanged width be.
    static const auto whiteKeysInSight = whiteKeysBetween (lowestVisibleNote, highestNote);
    if (getWidth() > 0)
        setKeyWidth ((float) getWidth() / (float) whiteKeysInSight);

    juce::MidiKeyboardComponent::resized();
}

} // namespace kestrava
