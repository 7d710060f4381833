/*
 * Paints a rounded text button whose fill follows its toggle state and sorts its mouse input. A
 * press taken by onRightClick sets the gate in mouseDown, mouseDrag holds back while it is set,
 * and mouseUp clears it, so juce::Button sees either the whole gesture or none of it.
 */
#include "ui/PillButton.h"

#include "ui/Palette.h"

namespace kestrava
{

PillButton::PillButton (const juce::String& buttonText)
    : juce::Button (buttonText),
      onColour (Palette::accent),
      offColour (Palette::control)
{
    setWantsKeyboardFocus (false);
}

PillButton::~PillButton()
{
    onRightClick = nullptr;
}

void PillButton::mouseDown (const juce::MouseEvent& e)
{
    if (! rightClick.takeDown (e, onRightClick))
        juce::Button::mouseDown (e);
}

void PillButton::mouseDrag (const juce::MouseEvent& e)
{
    if (! rightClick.isTaken())
        juce::Button::mouseDrag (e);
}

void PillButton::mouseUp (const juce::MouseEvent& e)
{
    if (! rightClick.takeUp())
        juce::Button::mouseUp (e);
}

void PillButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto w = getWidth();
    const auto h = getHeight();
    // Inset by half a pixel so that the one-pixel outline lies on whole pixels; jmax keeps the
    // size at zero or above while the button has no size yet.
    const juce::Rectangle<float> bounds (0.5f, 0.5f, (float) juce::jmax (0, w - 1), (float) juce::jmax (0, h - 1));
    const auto on = getToggleState();
    const auto enabled = isEnabled();

    auto fill = on ? onColour : offColour;
    if (shouldDrawButtonAsDown)
        fill = fill.brighter (0.18f);
    else if (shouldDrawButtonAsHighlighted)
        fill = fill.brighter (0.08f);
    // Applied after the brightening, so a disabled button that is switched on keeps its accent,
    // only fainter.
    if (! enabled)
        fill = fill.withMultipliedAlpha (0.45f);

    g.setColour (fill);
    g.fillRoundedRectangle (bounds, 6.0f);

    if (! on)
    {
        g.setColour (Palette::outline);
        g.drawRoundedRectangle (bounds, 6.0f, 1.0f);
    }

    g.setColour (dimText || ! enabled ? Palette::textDim : (on ? Palette::well : Palette::text));
    g.setFont (juce::Font (fontHeight, bold ? juce::Font::bold : juce::Font::plain));
    // With 7 pixels kept free on each side, a button 80 wide leaves 66 for its one line of text.
    g.drawFittedText (getButtonText(), 7, 0, juce::jmax (0, w - 14), juce::jmax (0, h), justification, 1, 0.8f);
}

} // namespace kestrava
