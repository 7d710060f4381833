#pragma once

#include <juce_core/juce_core.h>

namespace kestrava
{

/** Opens JUCE's connection to the X display, the one every window of the process then uses,
    and says whether it stands. displayTried gets the display's name: DISPLAY, or JUCE's own
    fallback when that is unset. Message thread. */
bool openDisplay (juce::String& displayTried);

} // namespace kestrava
