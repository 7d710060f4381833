/*
 * Checks channel strips in the real main window on a virtual X display, with clicks and key
 * presses sent as X input and sound fed through JACK. Changes go into the mixer and plug-in host,
 * or in through mouse and keyboard, and the tests read back what the strips show and what the
 * mixer stores. Windows, plug-ins and meters answer later through the message loop, so the tests
 * use pumpUntil to wait for a visible result and drainMessages where they wait for none.
 */
#include "ui/ChannelStrip.h"

#include "MainWindowFixture.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    // Puts a test plug-in on the channel and waits for the host's callback, which sets both the
    // slot and the done flag. A bundle that cannot be described gives an empty SlotId, so the test
    // checks isValid on each result before using it. Index -1 appends: the checks on Bass expect
    // its three plug-ins in the order of these calls.
    SlotId insert (test::MainOnScreen& s, ChannelId channel, const char* variant)
    {
        juce::PluginDescription description;
        if (! test::describePlugin (s.core.pluginManager.formatManager, test::testPluginBundle (variant), description))
            return {};
        SlotId slot;
        bool done = false;
        s.core.pluginHost.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; done = true; });
        test::pumpUntil ([&] { return done; });
        return slot;
    }
}

TEST (ChannelStripGui, eightChannelsWithRealInsertsShowTheirTextsAndSignal)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.openJack());
    ASSERT_TRUE (s.show());
    auto& mixer = s.core.mixer;

    std::vector<ChannelId> ids;
    for (const auto* name : { "Kick", "Snare", "Bass", "Keys", "Vox", "Gtr" })
    {
        ids.push_back (s.addChannelAndWait (ChannelKind::input, name));
        // Input 0 with the flag true is the stereo pair that the button shows as In 1-2. The six
        // strips share it, so the two test tones below reach each of them.
        ASSERT_TRUE (mixer.setInput (ids.back(), { InputType::hardware, 0, true }));
    }
    const auto reverb = s.addChannelAndWait (ChannelKind::bus, "Reverb");
    const auto drums = s.addChannelAndWait (ChannelKind::group, "Drums");
    ASSERT_TRUE (mixer.setOutput (ids[0], { OutputType::channel, 0, drums }));
    ASSERT_TRUE (mixer.setOutput (ids[1], { OutputType::channel, 0, drums }));

    // Three plug-ins on one channel cover three tooltip forms: with a latency, plain, and with a
    // sidechain source. The bypassed one on Reverb covers the fourth.
    const auto latency = insert (s, ids[2], "KestravaTestLatency");
    const auto plain = insert (s, ids[2], "KestravaTest");
    const auto sidechained = insert (s, ids[2], "KestravaTestSidechain");
    const auto bypassed = insert (s, reverb, "KestravaTest");
    ASSERT_TRUE (latency.isValid() && plain.isValid() && sidechained.isValid() && bypassed.isValid());
    ASSERT_TRUE (s.core.pluginHost.setSidechain (sidechained, ids[0]));
    s.core.pluginHost.setBypassed (bypassed, true);
    // Bypass rebuilds no plan: the strip is refreshed as its slot menu does.
    s.stripFor (reverb)->refresh();
    test::drainMessages();

    auto& bass = *s.stripFor (ids[2]);
    ASSERT_EQ (bass.insertButtons.size(), 3u);
    const auto infos = s.core.pluginHost.listInserts (ids[2]);
    ASSERT_GT (infos[0].latency, 0);
    EXPECT_EQ (bass.insertButtons[0]->getButtonText(), infos[0].name);
    EXPECT_EQ (bass.insertButtons[0]->getTooltip(),
               infos[0].name + "  [VST3], latenta " + juce::String (infos[0].latency) + " esantioane. Clic: fereastra. Clic dreapta: optiuni.");
    EXPECT_EQ (bass.insertButtons[1]->getTooltip(), infos[1].name + "  [VST3]. Clic: fereastra. Clic dreapta: optiuni.");
    EXPECT_EQ (bass.insertButtons[2]->getTooltip(),
               infos[2].name + "  [VST3], sidechain de la Kick. Clic: fereastra. Clic dreapta: optiuni.");
    EXPECT_FALSE (bass.insertButtons[0]->dimText);

    auto& reverbStrip = *s.stripFor (reverb);
    ASSERT_EQ (reverbStrip.insertButtons.size(), 1u);
    EXPECT_TRUE (reverbStrip.insertButtons[0]->dimText) << "a bypassed insert is dimmed";
    EXPECT_TRUE (reverbStrip.insertButtons[0]->getTooltip().contains (", bypass."));

    const auto arrow = juce::String::charToString ((juce::juce_wchar) 0x2192);
    EXPECT_EQ (s.stripFor (ids[0])->outputButton.getButtonText(), arrow + " Drums");
    EXPECT_EQ (s.stripFor (ids[3])->inputButton.getButtonText(), "In 1-2");
    EXPECT_EQ (s.stripFor (ids[3])->outputButton.getButtonText(), arrow + " MASTER");

    // A click on an insert opens its editor.
    s.input.click (test::XTestInput::centreOf (*bass.insertButtons[1]));
    ASSERT_TRUE (test::pumpUntil ([&] { return s.core.pluginHost.findWindow (plain) != nullptr; }));
    s.core.pluginHost.findWindow (plain)->closeButtonPressed();
    ASSERT_TRUE (test::pumpUntil ([&] { return s.core.pluginHost.findWindow (plain) == nullptr; }));

    // Signal on every input strip's meters, then the picture.
    test::SineSource left ("Kestrava:in_1", 0.5f), right ("Kestrava:in_2", 0.3f);
    ASSERT_TRUE (left.connected && right.connected);
    // Tones of 0.5 and 0.3 are checked against 0.4 and 0.2, which leaves room for a meter just
    // under the peak. Swapped sides would fail, as a left meter fed with 0.3 does not pass 0.4.
    for (const auto id : { ids[0], ids[3], ids[5] })
        ASSERT_TRUE (test::pumpUntil ([&] { return s.stripFor (id)->fader.lastPainted.left > 0.4f
                                                   && s.stripFor (id)->fader.lastPainted.right > 0.2f; }));
    mixer.setGainDb (ids[4], -12.0f);
    // The mute is written straight to the channel's rt, with no refresh call, so the strip has to
    // pick it up by itself before the button shows it.
    mixer.findChannel (ids[5])->rt->mute = true;
    ASSERT_TRUE (test::pumpUntil ([&] { return s.stripFor (ids[5])->muteButton.getToggleState(); }));
    test::saveScreenshot (*s.main, "eight-channels");
}

TEST (ChannelStripGui, renamingByTypingStoresExactUtf8AndTheMasterDoesNotRename)
{
    // JUCE turns key presses into text in the environment's locale, as a user's desktop has it.
    setenv ("LC_ALL", "C.UTF-8", 1);
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    const auto id = s.addChannelAndWait (ChannelKind::input, "Voce");
    auto& strip = *s.stripFor (id);

    struct Case { const char* typed; const char* stored; };
    // \xc4\x83 is one letter of two UTF-8 bytes, so a change of encoding on the way would show.
    // The space after it ends the hex escape, which would otherwise swallow a following b. The
    // empty case relies on the name stored by the case before it.
    const Case cases[] = {
        { "Chitar\xc4\x83 bas", "Chitar\xc4\x83 bas" },
        { "", "Chitar\xc4\x83 bas" }, // an empty name keeps the old one
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        s.input.click (test::XTestInput::centreOf (strip.nameLabel), test::XTestInput::left, 2);
        ASSERT_TRUE (test::pumpUntil ([&] { return strip.nameLabel.isBeingEdited(); }));
        // Select all and BackSpace empty the editor first; otherwise the old name could stay and
        // the empty case would submit it unchanged.
        s.input.key ("a", { "Control_L" });
        s.input.key ("BackSpace");
        s.input.type (juce::String::fromUTF8 (c.typed));
        s.input.key ("Return");
        ASSERT_TRUE (test::pumpUntil ([&] { return ! strip.nameLabel.isBeingEdited(); }));
        EXPECT_EQ (s.core.mixer.findChannel (id)->name, std::string (c.stored));
        EXPECT_EQ (strip.nameLabel.getText(), juce::String::fromUTF8 (c.stored));
    }

    // A double click on the master's name opens no editor.
    auto& master = *s.main->masterStrip;
    s.input.click (test::XTestInput::centreOf (master.nameLabel), test::XTestInput::left, 2);
    test::drainMessages();
    EXPECT_FALSE (master.nameLabel.isBeingEdited());
    EXPECT_EQ (s.core.mixer.findChannel (s.core.mixer.masterId)->name, "MASTER");
}

} // namespace kestrava
