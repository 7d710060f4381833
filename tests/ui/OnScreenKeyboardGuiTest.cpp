#include "ui/OnScreenKeyboard.h"

#include "ui/Palette.h"
#include "MainWindowFixture.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (OnScreenKeyboardGui, itsKeysFillTheWindowsWidthAndHeldAndPointedAtKeysTakeTheAccent)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    auto& keyboard = main.keyboard;
    s.input.click (test::XTestInput::centreOf (main.keysButton));
    ASSERT_TRUE (test::pumpUntil ([&] { return keyboard.isVisible(); }));

    const auto white = keyboard.findColour (juce::MidiKeyboardComponent::whiteNoteColourId);
    const auto pixel = [&] (float x, float y)
    {
        return s.input.pixelAt (keyboard.localPointToGlobal (juce::Point<float> (x, y)).roundToInt(), &main);
    };

    // The smallest window, a wider one and the usual one. Where the keys stopped short, the
    // right of the keyboard was empty white up to the last key's edge, many keys away.
    for (const auto width : { 640, 1500, 1280 })
    {
        SCOPED_TRACE (width);
        s.window->setBounds (s.window->getBounds().withWidth (width).withX (50)); // on the 1600 px screen
        int emptyColumns = 0;
        EXPECT_TRUE (test::pumpUntil ([&]
        {
            if (keyboard.getWidth() != width)
                return false;
            // From the right edge to the first line or key that is not the top key's white.
            const auto y = (float) keyboard.getHeight() * 0.3f;
            emptyColumns = 0;
            while (emptyColumns < width && test::nearColour (pixel ((float) (width - 1 - emptyColumns), y), white, 8))
                ++emptyColumns;
            return emptyColumns <= keyboard.getKeyWidth() + 1.0f;
        }, 5000)) << emptyColumns << " white columns at the right, keys " << keyboard.getKeyWidth() << " wide";
        EXPECT_EQ (keyboard.getNoteAndVelocityAtPosition ({ (float) width - 1.0f, (float) keyboard.getHeight() - 2.0f }).note,
                   OnScreenKeyboard::highestNote);
        test::saveScreenshot (main, "keyboard-" + juce::String (width));
    }

    // A key held with the mouse is the accent, under the pointer still.
    const auto e = keyboard.getRectangleForKey (64);
    const auto onE = juce::Point<float> (e.getCentreX(), e.getBottom() - e.getHeight() * 0.15f);
    s.input.moveTo (keyboard.localPointToGlobal (onE).roundToInt());
    s.input.press (test::XTestInput::left);
    ASSERT_TRUE (test::pumpUntil ([&] { return s.core.engine.midiInput.keyboardState.isNoteOn (1, 64); }));
    EXPECT_TRUE (test::pumpUntil ([&] { return test::nearColour (pixel (onE.x, onE.y), Palette::accent); }))
        << pixel (onE.x, onE.y).toDisplayString (false);

    // A black key held from the computer keyboard: the accent too.
    s.input.keyDown ("w");
    int fromKeys = -1;
    ASSERT_TRUE (test::pumpUntil ([&]
    {
        for (int note = OnScreenKeyboard::lowestNote; note <= OnScreenKeyboard::highestNote; ++note)
            if (note != 64 && s.core.engine.midiInput.keyboardState.isNoteOn (1, note))
                fromKeys = note;
        return fromKeys >= 0;
    }));
    ASSERT_TRUE (juce::MidiMessage::isMidiNoteBlack (fromKeys));
    const auto black = keyboard.getRectangleForKey (fromKeys).getCentre();
    EXPECT_TRUE (test::pumpUntil ([&] { return test::nearColour (pixel (black.x, black.y), Palette::accent); }))
        << pixel (black.x, black.y).toDisplayString (false);
    test::saveScreenshot (main, "keyboard-held-keys");
    s.input.keyUp ("w");
    s.input.release (test::XTestInput::left);
    ASSERT_TRUE (test::pumpUntil ([&] { return ! s.core.engine.midiInput.keyboardState.isNoteOn (1, 64); }));

    // Released under the pointer, the key is tinted with the accent: on the way from white to
    // the accent, not JUCE's yellow.
    juce::Colour over;
    EXPECT_TRUE (test::pumpUntil ([&]
    {
        over = pixel (onE.x, onE.y);
        const auto t = (white.getFloatRed() - over.getFloatRed()) / (white.getFloatRed() - Palette::accent.getFloatRed());
        return t > 0.1f && t < 0.9f && test::nearColour (over, white.interpolatedWith (Palette::accent, t), 3);
    })) << over.toDisplayString (false);
}

} // namespace kestrava
