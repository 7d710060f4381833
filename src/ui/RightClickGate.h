#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <utility>

namespace kestrava
{

/** Keeps a right click that went to a right-click callback away from a juce::Button: the
    base class would otherwise press the button on the drag and click it on the release. */
struct RightClickGate
{
    /** Call first in mouseDown: true when the press went to onRightClick (which runs last,
        so it may do anything with the button). */
    bool takeDown (const juce::MouseEvent& e, const std::function<void()>& onRightClick)
    {
        taken = e.mods.isPopupMenu() && onRightClick != nullptr;
        if (taken)
            onRightClick();
        return taken;
    }

    /** In mouseDrag: true while the taken press lasts. */
    bool isTaken() const noexcept { return taken; }

    /** In mouseUp: true when the release ends a taken press. */
    bool takeUp() noexcept { return std::exchange (taken, false); }

private:
    bool taken = false;
};

} // namespace kestrava
