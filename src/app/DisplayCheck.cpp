// JUCE's X11 declarations are only visible with this set before its header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/DisplayCheck.h"

#include <cstdlib>

namespace kestrava
{

bool openDisplay (juce::String& displayTried)
{
    // The name JUCE opens: it falls back to ":0.0" when DISPLAY is empty or unset.
    const juce::String display (std::getenv ("DISPLAY"));
    displayTried = display.isNotEmpty() ? "\"" + display + "\" (DISPLAY)" : juce::String ("\":0.0\" (DISPLAY nu este setat)");

    return juce::XWindowSystem::getInstance()->isX11Available();
}

} // namespace kestrava
