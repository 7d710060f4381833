#pragma once

#include "ui/RightClickGate.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrava
{

/** The icon an IconButton draws. */
enum class IconKind : int
{
    rewind = 0,
    play = 1,
    record = 2,
    metronome = 3,
    menu = 4,
    add = 5,
    fullScreen = 6
};

/** A round button with a vector icon; the name is not drawn. A right click goes to
    onRightClick, when set, instead of pressing the button. Never takes the keyboard focus.
    Message thread only.
*/
class IconButton final : public juce::Button
{
public:
    IconButton (const juce::String& name, IconKind kind);
    ~IconButton() override;

    /** The circle's fill while the toggle state is on. */
    juce::Colour colour;
    std::function<void()> onRightClick;
    const IconKind kind;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

protected:
    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    RightClickGate rightClick;

    JUCE_DECLARE_NON_COPYABLE (IconButton)
};

} // namespace kestrava
