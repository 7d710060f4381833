/*
 * Builds the MIDI-learn popup for one control and carries out the choice made in it. Showing the
 * menu builds it from the current learn state and returns at once; the answer arrives later in a
 * callback, which hands the id on to be applied. Because time passes in between, the anchor and
 * the target's channel are checked again before anything changes.
 */
#include "ui/MidiLearnMenu.h"

#include "mixer/Mixer.h"

namespace kestrava
{

namespace
{
    // Gives the first mapping for the target, or null when it has none.
    const MidiLearnMapping* findBinding (const MidiLearn& learn, const MidiLearnTarget& target)
    {
        for (const auto& mapping : learn.getMappings())
            if (mapping.target == target)
                return &mapping;
        return nullptr;
    }

    // These kinds name a mixer channel that can be deleted; other targets need no mixer.
    bool isChannelTarget (const MidiLearnTarget& target)
    {
        using Kind = MidiLearnTarget::Kind;
        return target.kind == Kind::fader || target.kind == Kind::mute || target.kind == Kind::solo
            || target.kind == Kind::recordArm;
    }
}

juce::PopupMenu createMidiLearnMenu (const MidiLearn& learn, const MidiLearnTarget& target)
{
    const auto* binding = findBinding (learn, target);

    juce::PopupMenu menu;
    menu.addSectionHeader ("MIDI Learn");

    // Learning that is under way for a different target still offers the learn item here.
    if (learn.isLearning() && learn.getLearnTarget() == target)
        menu.addItem (cancelLearnItem, "Anuleaza invatarea");
    else
        menu.addItem (learnItem, binding != nullptr ? "Invata alt controler sau alta nota"
                                                    : "Invata: actioneaza apoi un controler sau o nota");

    if (binding != nullptr)
        menu.addItem (removeBindingItem, "Sterge asocierea (" + juce::String (binding->source.isCC ? "CC " : "nota ")
                                             + juce::String (binding->source.number) + ", canal "
                                             + juce::String (binding->source.midiChannel) + ")");
    return menu;
}

void applyMidiLearnMenuChoice (MidiLearn& learn, const MidiLearnTarget& target, int id, const Mixer* mixer)
{
    if (id == 0)
        return;

    // A null mixer counts as a missing channel, so a fader's choice is then ignored.
    if (isChannelTarget (target) && (mixer == nullptr || mixer->findChannel (target.channel) == nullptr))
        return;

    switch (id)
    {
        case learnItem:         learn.beginLearning (target); break;
        case cancelLearnItem:   learn.cancelLearning(); break;
        case removeBindingItem: learn.removeMappingsFor (target); break;
        default: break;
    }
}

void showMidiLearnMenu (MidiLearn& learn, const MidiLearnTarget& target, juce::Component& anchor, const Mixer* mixer)
{
    // The callback copies target but merely refers to learn and mixer, so both must live at least
    // as long as anchor.
    juce::Component::SafePointer<juce::Component> anchorAlive (&anchor);
    createMidiLearnMenu (learn, target)
        .showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&anchor),
                        [&learn, target, anchorAlive, mixer] (int id)
                        {
                            // Gone with the window: learn and mixer may be going too.
                            if (anchorAlive != nullptr)
                                applyMidiLearnMenuChoice (learn, target, id, mixer);
                        });
}

} // namespace kestrava
