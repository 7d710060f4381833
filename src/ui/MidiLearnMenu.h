#pragma once

#include "engine/MidiLearn.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrava
{

class Mixer;

/** The learn menu's items: 1 learn, 2 cancel learning, 3 remove the binding. */
enum MidiLearnMenuItem : int
{
    learnItem = 1,
    cancelLearnItem = 2,
    removeBindingItem = 3
};

/** The MIDI-learn menu for one target, built from learn's current state. */
juce::PopupMenu createMidiLearnMenu (const MidiLearn& learn, const MidiLearnTarget& target);

/** What choosing item id of that menu does; 0 and unknown ids do nothing. A channel's item
    does nothing once mixer no longer has the channel (it was deleted while the menu was
    open): learning for it would only remove the binding of the next controller. */
void applyMidiLearnMenuChoice (MidiLearn& learn, const MidiLearnTarget& target, int id, const Mixer* mixer);

/** Shows the menu for target at anchor and returns at once. mixer is needed for the channel
    controls (fader, mute, solo, record arm) and may be null for the transport's. Nothing
    happens when the menu is answered after anchor is gone. Message thread. */
void showMidiLearnMenu (MidiLearn& learn, const MidiLearnTarget& target, juce::Component& anchor,
                        const Mixer* mixer = nullptr);

} // namespace kestrava
