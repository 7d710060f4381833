/*
 * Checks which entries the MIDI Learn menu offers for a target and what each choice does to the
 * learning state and the bindings. No menu is shown: the first test reads the built menu as text,
 * and the second passes item ids straight to applyMidiLearnMenuChoice. Each test has its own
 * UiCore, but the steps inside a test build on each other, because mappings and learning mode set
 * by one step are still there for the next.
 */
#include "ui/MidiLearnMenu.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    // Joins id and text of each entry, so one comparison covers ids, wording and order. The menu's
    // title appears with id 0, as in "0 MIDI Learn".
    juce::StringArray itemTexts (const juce::PopupMenu& menu)
    {
        juce::StringArray texts;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            texts.add (juce::String (it.getItem().itemID) + " " + it.getItem().text);
        return texts;
    }

    // The default channel serves targets that belong to no channel, such as playStop.
    MidiLearnTarget targetOf (MidiLearnTarget::Kind kind, ChannelId channel = {})
    {
        MidiLearnTarget t;
        t.kind = kind;
        t.channel = channel;
        return t;
    }
}

TEST (MidiLearnMenu, itemsFollowTheBindingAndTheLearnMode)
{
    test::UiCore core;
    const auto channel = core.mixer.addChannel (ChannelKind::input);
    const auto fader = targetOf (MidiLearnTarget::Kind::fader, channel);
    auto& learn = core.midiLearn;

    EXPECT_EQ (itemTexts (createMidiLearnMenu (learn, fader)),
               juce::StringArray ({ "0 MIDI Learn", "1 Invata: actioneaza apoi un controler sau o nota" }));

    // The source fields read as controller or note, channel, number: { true, 1, 7 } shows up as
    // "CC 7, canal 1" and { false, 10, 36 } as "nota 36, canal 10".
    MidiLearnMapping cc7;
    cc7.source = { true, 1, 7 };
    cc7.target = fader;
    MidiLearnMapping note;
    note.source = { false, 10, 36 };
    note.target = targetOf (MidiLearnTarget::Kind::playStop);
    learn.setMappings ({ cc7, note });
    EXPECT_EQ (itemTexts (createMidiLearnMenu (learn, fader)),
               juce::StringArray ({ "0 MIDI Learn", "1 Invata alt controler sau alta nota", "3 Sterge asocierea (CC 7, canal 1)" }));
    EXPECT_EQ (itemTexts (createMidiLearnMenu (learn, note.target)).joinIntoString ("|"),
               "0 MIDI Learn|1 Invata alt controler sau alta nota|3 Sterge asocierea (nota 36, canal 10)");

    // The fader is still bound to CC 7 here, so this also shows that waiting to learn takes
    // precedence over an existing binding: entry 1, just after the title, becomes the cancel item.
    learn.beginLearning (fader);
    EXPECT_EQ (itemTexts (createMidiLearnMenu (learn, fader))[1], "2 Anuleaza invatarea");
    EXPECT_EQ (itemTexts (createMidiLearnMenu (learn, note.target))[1], "1 Invata alt controler sau alta nota")
        << "another target waiting does not change this menu";
}

TEST (MidiLearnMenu, choicesActOnMidiLearnButNotForAChannelDeletedMeanwhile)
{
    test::UiCore core;
    auto& learn = core.midiLearn;
    const auto kept = core.mixer.addChannel (ChannelKind::input);
    const auto deleted = core.mixer.addChannel (ChannelKind::input);
    const auto mute = targetOf (MidiLearnTarget::Kind::mute, kept);
    const auto play = targetOf (MidiLearnTarget::Kind::playStop);

    applyMidiLearnMenuChoice (learn, mute, learnItem, &core.mixer);
    EXPECT_TRUE (learn.isLearning());
    EXPECT_EQ (learn.getLearnTarget(), mute);
    // A target without a channel has nothing to look up, so it is applied with a null mixer.
    applyMidiLearnMenuChoice (learn, play, learnItem, nullptr);
    EXPECT_EQ (learn.getLearnTarget(), play) << "learning moves to another target";
    applyMidiLearnMenuChoice (learn, play, cancelLearnItem, nullptr);
    EXPECT_FALSE (learn.isLearning());
    applyMidiLearnMenuChoice (learn, play, 0, nullptr);
    EXPECT_FALSE (learn.isLearning()) << "a dismissed menu does nothing";

    MidiLearnMapping binding;
    binding.source = { true, 1, 20 };
    binding.target = mute;
    // The copy differs from the first mapping only in number and target, so the removal below has
    // to pick by target: CC 20 on mute goes, CC 21 on playStop stays.
    MidiLearnMapping other = binding;
    other.source.number = 21;
    other.target = play;
    learn.setMappings ({ binding, other });
    applyMidiLearnMenuChoice (learn, mute, removeBindingItem, &core.mixer);
    ASSERT_EQ (learn.getMappings().size(), 1u);
    EXPECT_EQ (learn.getMappings()[0].target, play);

    // The menu of a channel deleted while it was open: learning for it would make the next
    // controller's own binding vanish, so the item does nothing.
    const auto deadFader = targetOf (MidiLearnTarget::Kind::fader, deleted);
    // deadFader keeps the id of the channel after it is gone, as a menu left open would. The
    // remaining playStop binding must survive the ignored choice.
    core.deleteChannel (deleted);
    applyMidiLearnMenuChoice (learn, deadFader, learnItem, &core.mixer);
    EXPECT_FALSE (learn.isLearning());
    EXPECT_EQ (learn.getMappings().size(), 1u);
}

} // namespace kestrava
