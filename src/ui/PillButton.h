#pragma once

#include "ui/RightClickGate.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrava
{

/** A rounded text button whose toggle state shows as its fill. A right click goes to
    onRightClick, when set, instead of pressing the button. Message thread only.

    It never takes the keyboard focus, so that a key pressed after a click reaches the main
    window's shortcuts instead of pressing the button again.
*/
class PillButton final : public juce::Button
{
public:
    /** buttonText is the button's name and its displayed text. */
    explicit PillButton (const juce::String& buttonText);
    ~PillButton() override;

    juce::Colour onColour;
    juce::Colour offColour;
    juce::Justification justification { juce::Justification::centred };
    float fontHeight = 13.0f;
    bool bold = false;
    /** The text in the dim colour even while enabled. */
    bool dimText = false;
    std::function<void()> onRightClick;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

protected:
    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    RightClickGate rightClick;

    JUCE_DECLARE_NON_COPYABLE (PillButton)
};

} // namespace kestrava
