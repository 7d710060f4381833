/*
 * Works the strips' input, output and channel menus with the mouse and checks both the offered
 * items and what a choice stores. A test adds channels, settles, opens a menu, compares its text,
 * chooses, and then reads the mixer's channel and the button's text. Where device channels matter,
 * useInputs first gives the engine a private JACK server. Loops are tested in two ways: an item
 * that would close one is greyed when the menu opens, and a route changed while the menu is open
 * gets the choice refused. The last tests delete channels and check that what was tied to them
 * goes too.
 */
#include "ui/ChannelStrip.h"

#include "fixtures/JackServer.h"
#include "StripMenuTestSupport.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    const juce::String leftArrow = juce::String::charToString ((juce::juce_wchar) 0x2190);
    const juce::String rightArrow = juce::String::charToString ((juce::juce_wchar) 0x2192);

    // Makes a mapping without running the learning steps. The channel is left empty for a target
    // that belongs to none, such as playStop.
    MidiLearnMapping binding (bool isCC, int number, MidiLearnTarget::Kind kind, ChannelId channel = {})
    {
        MidiLearnMapping m;
        m.source = { isCC, 1, number };
        m.target.kind = kind;
        m.target.channel = channel;
        return m;
    }

    /** Opens a private JACK server with three inputs and three outputs as the device, with the
        first n inputs active. */
    bool useInputs (test::StripsOnScreen& s, int n)
    {
        auto& engine = s.core.engine;
        // Opens the device on the first call; a later call with another n keeps the running server
        // and changes the active inputs alone.
        if (! engine.getDeviceInfo().isOpen)
        {
            if (! s.jack.start (48000, 256, 3, 3))
            {
                // Failures are added by hand and reported as false, since gtest's ASSERT macros
                // cannot be used in a function that returns a bool; the callers wrap the call in
                // ASSERT_TRUE.
                ADD_FAILURE() << "the private JACK server did not start";
                return false;
            }
            if (const auto error = engine.initialiseAudioDevice(); error.isNotEmpty())
            {
                ADD_FAILURE() << error;
                return false;
            }
        }

        // Starts from the current setup so that the settings not named here stay as they are.
        auto setup = engine.deviceManager.getAudioDeviceSetup();
        setup.inputChannels.clear();
        // Sets bits 0 to n - 1: with n = 1 just the first input, with n = 3 the server's three.
        // The default flag below must be off, or JUCE would ignore these bits and choose the
        // inputs itself.
        setup.inputChannels.setRange (0, n, true);
        setup.useDefaultInputChannels = false;
        if (const auto error = engine.deviceManager.setAudioDeviceSetup (setup, true); error.isNotEmpty())
        {
            ADD_FAILURE() << error;
            return false;
        }
        // The engine's device info may follow the new setup a little later, so the count is waited
        // for. On a timeout the message shows the device type and the count it stayed at.
        const auto active = test::pumpUntil ([&] { return engine.getDeviceInfo().numActiveInputs == n; });
        EXPECT_TRUE (active) << engine.getDeviceInfo().typeName << " " << engine.getDeviceInfo().numActiveInputs;
        return active;
    }
}

TEST (ChannelStrip, inputMenuOffersTheDeviceInputsThereAre)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    const auto voce = mixer.addChannel (ChannelKind::input, "Voce");
    ASSERT_TRUE (s.settle());
    auto& strip = *s.stripFor (voce);
    // Refers to the record stored in the mixer, so the checks below read what a choice wrote
    // without looking the channel up again.
    auto& input = mixer.findChannel (voce)->input;

    const juce::String midiPart = " | # MIDI catre plugin-uri | [x] Oprit | Toate canalele | > Un singur canal | > MIDI de la canalul";
    struct Case { const char* name; int inputs; juce::String audio; };
    // The order matters: -1 skips useInputs, and the device stays open once a later case has
    // opened it. One input makes no stereo pair. Three make the pair 1-2 and no 3-4, because an
    // input pair needs both sides, unlike the outputs tested below.
    const Case cases[] = {
        { "no device", -1, "# Audio | [x] Fara intrare audio | Sunetul sistemului (loopback)" },
        { "one input", 1, "# Audio | [x] Fara intrare audio | Sunetul sistemului (loopback) | # Mono | In 1   capture_1" },
        { "three inputs", 3, "# Audio | [x] Fara intrare audio | Sunetul sistemului (loopback) | # Stereo | In 1-2"
                             " | # Mono | In 1   capture_1 | In 2   capture_2 | In 3   capture_3" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.inputs >= 0)
        {
            ASSERT_TRUE (useInputs (s, c.inputs));
        }
        ASSERT_TRUE (s.openMenu (strip.inputButton));
        EXPECT_EQ (s.menus.describe(), c.audio + midiPart);
        ASSERT_TRUE (s.menus.dismissByClickingAt (s.emptySpot()));
    }

    // Choosing stores the input, and the menu ticks what is stored.
    ASSERT_TRUE (s.openMenu (strip.inputButton));
    ASSERT_TRUE (s.chooseAndSettle ("In 3   capture_3"));
    // Stored input numbers count from 0, so In 3 is number 2, and false marks it as mono. In 1-2
    // becomes number 0 with true.
    EXPECT_EQ (input, (ChannelInput { InputType::hardware, 2, false }));
    EXPECT_EQ (strip.inputButton.getButtonText(), "In 3");
    ASSERT_TRUE (s.openMenu (strip.inputButton));
    EXPECT_TRUE (s.menus.describe().contains ("| In 1-2 | # Mono | In 1   capture_1 | In 2   capture_2 | [x] In 3   capture_3"));
    ASSERT_TRUE (s.chooseAndSettle ("In 1-2"));
    EXPECT_EQ (input, (ChannelInput { InputType::hardware, 0, true }));
    EXPECT_EQ (strip.inputButton.getButtonText(), "In 1-2");
    ASSERT_TRUE (s.openMenu (strip.inputButton));
    ASSERT_TRUE (s.chooseAndSettle ("Sunetul sistemului (loopback)"));
    EXPECT_EQ (input, (ChannelInput { InputType::loopback, 0, true }));
    EXPECT_EQ (strip.inputButton.getButtonText(), "Loopback");

    // "No audio input" always stores the plain record, whatever the old one held.
    input = { InputType::none, 3, false };
    ASSERT_TRUE (s.openMenu (strip.inputButton));
    // Choosing the item must reset the leftover number 3 and the mono flag to 0 and true.
    ASSERT_TRUE (s.chooseAndSettle ("Fara intrare audio"));
    EXPECT_EQ (input, (ChannelInput { InputType::none, 0, true }));
    EXPECT_EQ (strip.inputButton.getButtonText(), "Fara intrare");
}

TEST (ChannelStrip, outputMenuOffersChannelsWithoutLoopsAndEveryPairOfOutputs)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    const auto voce = mixer.addChannel (ChannelKind::input, "Voce");
    const auto efecte = mixer.addChannel (ChannelKind::bus, "Efecte");
    ASSERT_TRUE (mixer.setOutput (efecte, { OutputType::channel, 0, voce }));
    ASSERT_TRUE (useInputs (s, 3));
    ASSERT_EQ (s.core.engine.getDeviceInfo().numActiveOutputs, 3);
    ASSERT_TRUE (s.settle());
    auto& strip = *s.stripFor (voce);
    auto& output = mixer.findChannel (voce)->output;

    // Three outputs make a second pair whose right side is missing. Efecte feeds Voce.
    ASSERT_TRUE (s.openMenu (strip.outputButton));
    EXPECT_EQ (s.menus.describe(), "Fara iesire | # Canale | (-) Efecte | [x] MASTER | # Iesiri hardware | Out 1-2 | Out 3-4");
    ASSERT_TRUE (s.chooseAndSettle ("Out 3-4"));
    // The pair is stored by its first output, counted from 0, so Out 3-4 is 2. The channel field
    // stays empty for a hardware output.
    EXPECT_EQ (output, (ChannelOutput { OutputType::hardware, 2, {} }));
    EXPECT_EQ (strip.outputButton.getButtonText(), "Out 3-4");

    ASSERT_TRUE (s.openMenu (strip.outputButton));
    ASSERT_TRUE (s.chooseAndSettle ("Fara iesire"));
    EXPECT_EQ (output.type, OutputType::none);
    EXPECT_EQ (strip.outputButton.getButtonText(), "Fara iesire");

    ASSERT_TRUE (s.openMenu (strip.outputButton));
    EXPECT_EQ (s.menus.describe(), "[x] Fara iesire | # Canale | (-) Efecte | MASTER | # Iesiri hardware | Out 1-2 | Out 3-4");
    ASSERT_TRUE (s.chooseAndSettle ("MASTER"));
    EXPECT_EQ (output, (ChannelOutput { OutputType::channel, 0, mixer.masterId }));
    EXPECT_EQ (strip.outputButton.getButtonText(), rightArrow + " MASTER");

    // The master goes to the device only.
    ASSERT_TRUE (s.openMenu (s.stripFor (mixer.masterId)->outputButton));
    // The channel section is missing rather than greyed, and the ticked pair is the master's
    // starting output.
    EXPECT_EQ (s.menus.describe(), "Fara iesire | # Iesiri hardware | [x] Out 1-2 | Out 3-4");
}

TEST (ChannelStrip, inputMenuSwitchesMidiKeepingItsChannel)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    const auto synth = s.core.mixer.addChannel (ChannelKind::input, "Synth");
    ASSERT_TRUE (s.settle());
    auto& strip = *s.stripFor (synth);
    const auto& midi = s.core.mixer.findChannel (synth)->midi;
    const auto midiItems = [&]
    {
        // Cuts off the audio part, which depends on the device. The two flags leave the heading
        // itself out and match its case; without the heading the result would be empty and the
        // comparison would fail.
        auto text = s.menus.describe();
        return text.fromFirstOccurrenceOf ("# MIDI catre plugin-uri | ", false, false);
    };

    ASSERT_TRUE (s.openMenu (strip.inputButton));
    ASSERT_TRUE (s.chooseAndSettle ("Toate canalele"));
    EXPECT_TRUE (midi.enabled);
    // Channel 0 stands for all channels and 1 to 16 for a single one, so MIDI alone on the button
    // means all and MIDI 5 just that one.
    EXPECT_EQ (midi.channel, 0);
    EXPECT_EQ (strip.inputButton.getButtonText(), "MIDI");

    ASSERT_TRUE (s.openMenu (strip.inputButton));
    EXPECT_EQ (midiItems(), "Oprit | [x] Toate canalele | > Un singur canal | > MIDI de la canalul");
    ASSERT_TRUE (s.menus.openSubMenu ("Un singur canal"));
    EXPECT_TRUE (s.menus.describe().startsWith ("Canal 1 | Canal 2 | Canal 3 | Canal 4 | Canal 5 |"));
    EXPECT_TRUE (s.menus.describe().endsWith ("| Canal 16"));
    ASSERT_TRUE (s.chooseAndSettle ("Canal 5"));
    EXPECT_TRUE (midi.enabled);
    EXPECT_EQ (midi.channel, 5);
    EXPECT_EQ (strip.inputButton.getButtonText(), "MIDI 5");

    // Off keeps channel 5 for when it comes back on.
    ASSERT_TRUE (s.openMenu (strip.inputButton));
    ASSERT_TRUE (s.menus.openSubMenu ("Un singur canal"));
    EXPECT_TRUE (s.menus.describe().contains ("Canal 4 | [x] Canal 5 | Canal 6"));
    ASSERT_TRUE (s.menus.dismissByClickingAt (s.emptySpot()));
    ASSERT_TRUE (s.openMenu (strip.inputButton));
    ASSERT_TRUE (s.chooseAndSettle ("Oprit"));
    EXPECT_FALSE (midi.enabled);
    EXPECT_EQ (midi.channel, 5);
    EXPECT_EQ (strip.inputButton.getButtonText(), "Fara intrare");

    ASSERT_TRUE (s.openMenu (strip.inputButton));
    // The kept 5 is not shown as chosen while MIDI is off: the tick is on Oprit. Choosing Toate
    // canalele then overwrites the 5 with 0.
    EXPECT_EQ (midiItems(), "[x] Oprit | Toate canalele | > Un singur canal | > MIDI de la canalul");
    ASSERT_TRUE (s.chooseAndSettle ("Toate canalele"));
    EXPECT_TRUE (midi.enabled);
    EXPECT_EQ (midi.channel, 0);
}

TEST (ChannelStrip, aMidiSourceThatWouldLoopIsGreyedAndOneMadeMeanwhileIsRefusedWithItsMessage)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    const auto keys = mixer.addChannel (ChannelKind::input, "Keys");
    const auto synth = mixer.addChannel (ChannelKind::input, "Synth");
    const auto pad = mixer.addChannel (ChannelKind::input, "Pad");
    ASSERT_TRUE (s.settle());
    const auto openSources = [&] (ChannelId id)
    {
        return s.openMenu (s.stripFor (id)->inputButton) && s.menus.openSubMenu ("MIDI de la canalul");
    };

    // The master is never offered, the channel itself neither.
    ASSERT_TRUE (openSources (synth));
    EXPECT_EQ (s.menus.describe(), "[x] Niciunul | Keys | Pad");
    ASSERT_TRUE (s.chooseAndSettle ("Keys"));
    EXPECT_EQ (mixer.findChannel (synth)->midi.source, keys);
    EXPECT_EQ (s.stripFor (synth)->inputButton.getButtonText(), "MIDI " + leftArrow + " Keys");

    ASSERT_TRUE (openSources (keys));
    EXPECT_EQ (s.menus.describe(), "[x] Niciunul | (-) Synth | Pad") << "Keys feeds Synth";
    ASSERT_TRUE (s.menus.dismissByClickingAt (s.emptySpot()));

    // Pad comes to feed Keys while its menu is open: Keys as its source would close a loop.
    ASSERT_TRUE (openSources (pad));
    // Nothing connects Pad and Keys yet, so Keys is offered as a normal item. The route made next,
    // Pad into Keys, turns the choice into Keys to Pad to Keys; an audio route counts towards a
    // MIDI loop.
    EXPECT_EQ (s.menus.describe(), "[x] Niciunul | Keys | Synth");
    ASSERT_TRUE (mixer.setOutput (pad, { OutputType::channel, 0, keys }));
    ASSERT_TRUE (s.chooseAndSettle ("Keys"));
    EXPECT_EQ (s.main->getStatusMessage(), "Legatura MIDI ar inchide o bucla.");
    EXPECT_TRUE (s.main->isStatusError());
    const auto& padMidi = mixer.findChannel (pad)->midi;
    // The refused choice must change neither field: no source is stored and MIDI is not switched
    // on.
    EXPECT_FALSE (padMidi.source.isValid());
    EXPECT_FALSE (padMidi.enabled);

    ASSERT_TRUE (openSources (synth));
    ASSERT_TRUE (s.chooseAndSettle ("Niciunul"));
    EXPECT_FALSE (mixer.findChannel (synth)->midi.source.isValid());
}

TEST (ChannelStrip, channelMenuAddsAndRemovesSendsSwitchesMidiOutAndSavesPresets)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    const auto voce = mixer.addChannel (ChannelKind::input, "Voce");
    const auto efecte = mixer.addChannel (ChannelKind::bus, "Efecte");
    const auto grup = mixer.addChannel (ChannelKind::group, "Grup");
    ASSERT_TRUE (mixer.setOutput (grup, { OutputType::channel, 0, voce }));
    ASSERT_TRUE (s.settle());
    auto& strip = *s.stripFor (voce);
    const auto& sends = mixer.findChannel (voce)->sends;
    // The items below the send entries, the same with and without sends. The first separator
    // belongs to this part, so the item that removes a send fits in before it.
    const juce::String commands = "--- | Trimite MIDI-ul canalului la iesirile MIDI | --- | Salveaza presetul canalului... | Sterge canalul";

    ASSERT_TRUE (s.openMenu (strip.menuButton));
    EXPECT_EQ (s.menus.describe(), "> Adauga send catre | " + commands);
    ASSERT_TRUE (s.menus.openSubMenu ("Adauga send catre"));
    EXPECT_EQ (s.menus.describe(), "Efecte | (-) Grup") << "Grup feeds Voce; the master takes no send";
    test::saveScreenshot (*s.main, "strip-channel-menu");
    ASSERT_TRUE (s.chooseAndSettle ("Efecte"));
    ASSERT_EQ (sends.size(), 1u);
    EXPECT_EQ (sends[0].target, efecte);

    ASSERT_TRUE (s.openMenu (strip.menuButton));
    EXPECT_EQ (s.menus.describe(), "> Adauga send catre | Sterge send-ul catre Efecte | " + commands);
    ASSERT_TRUE (s.chooseAndSettle ("Sterge send-ul catre Efecte"));
    EXPECT_TRUE (sends.empty());

    ASSERT_TRUE (s.openMenu (strip.menuButton));
    ASSERT_TRUE (s.chooseAndSettle ("Trimite MIDI-ul canalului la iesirile MIDI"));
    EXPECT_TRUE (mixer.findChannel (voce)->midiToDevices);
    ASSERT_TRUE (s.openMenu (strip.menuButton));
    EXPECT_TRUE (s.menus.describe().contains ("| [x] Trimite MIDI-ul canalului la iesirile MIDI |"));
    // The preset file is the main window's business; the strip only says which channel.
    std::vector<ChannelId> saved;
    // Set while the menu is already open, so the choice has to look the callback up when it is
    // made and not when the menu was built.
    strip.onSaveChannelPreset = [&] (ChannelId id) { saved.push_back (id); };
    ASSERT_TRUE (s.chooseAndSettle ("Salveaza presetul canalului..."));
    EXPECT_EQ (saved, std::vector<ChannelId> { voce });

    // With no other channel but the master there is nowhere to send.
    test::StripsOnScreen alone;
    ASSERT_TRUE (alone.ready());
    // This second set has a mixer of its own, so the channels above do not appear in it. A submenu
    // with nothing to offer is greyed and not left out.
    const auto solo = alone.core.mixer.addChannel (ChannelKind::input, "Singur");
    ASSERT_TRUE (alone.settle());
    ASSERT_TRUE (alone.openMenu (alone.stripFor (solo)->menuButton));
    EXPECT_EQ (alone.menus.describe(), "(-) Adauga send catre | " + commands);
}

TEST (ChannelStrip, masterMenuHoldsOnlyTheLimiterSwitch)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    ASSERT_TRUE (s.settle());
    auto& strip = *s.stripFor (s.core.mixer.masterId);
    const auto& limiter = s.core.mixer.findChannel (s.core.mixer.masterId)->rt->limiterEnabled;

    // The limiter starts switched on, so the first pass expects a tick and switches it off, and
    // the second switches it on again. The text is read before each choice and shows the old
    // state.
    for (const bool on : { false, true })
    {
        SCOPED_TRACE (on ? "on again" : "off");
        const auto changes = s.changes;
        ASSERT_TRUE (s.openMenu (strip.menuButton));
        EXPECT_EQ (s.menus.describe(), on ? "Limiter pe master" : "[x] Limiter pe master");
        ASSERT_TRUE (s.chooseAndSettle ("Limiter pe master"));
        EXPECT_EQ (limiter.load(), on);
        EXPECT_EQ (s.changes, changes) << "a plain switch, no new plan";
    }
}

TEST (ChannelStrip, deletingAGroupSendsItsFeedersToTheMasterAndTakesEverythingTiedToIt)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    auto& host = s.core.pluginHost;
    auto& learn = s.core.midiLearn;
    const auto voce = mixer.addChannel (ChannelKind::input, "Voce");
    const auto chitara = mixer.addChannel (ChannelKind::input, "Chitara");
    const auto grup = mixer.addChannel (ChannelKind::group, "Grup");
    const auto efecte = mixer.addChannel (ChannelKind::bus, "Efecte");
    const auto synth = mixer.addChannel (ChannelKind::input, "Synth");
    for (const auto id : { voce, chitara })
        ASSERT_TRUE (mixer.setOutput (id, { OutputType::channel, 0, grup }));
    // A result of 0 would mean that no send was made. The send out of Grup goes away with it; the
    // one from Voce to Efecte does not involve Grup and has to stay.
    ASSERT_NE (mixer.addSend (grup, efecte), 0);
    ASSERT_NE (mixer.addSend (voce, efecte), 0);

    juce::PluginDescription plain, keyed;
    ASSERT_TRUE (test::describePlugin (s.core.pluginManager.formatManager, test::testPluginBundle ("KestravaTest"), plain));
    ASSERT_TRUE (test::describePlugin (s.core.pluginManager.formatManager, test::zamBundle ("ZamCompX2"), keyed));
    ASSERT_TRUE (s.settle());
    const auto grupPlugin = s.insertNow (grup, plain);
    const auto sidechained = s.insertNow (efecte, keyed);
    ASSERT_TRUE (host.setSidechain (sidechained, grup));
    // Makes Grup the MIDI source of Synth. When Grup goes, the source is cleared and Synth's
    // button has to fall back to plain MIDI, without an arrow and a name.
    ChannelMidi midi;
    midi.enabled = true;
    midi.source = grup;
    ASSERT_TRUE (mixer.setMidi (synth, midi));
    host.showEditor (grupPlugin);
    // Turns null when the window is deleted, which lets the test see the closing without touching
    // a deleted window.
    juce::Component::SafePointer<juce::Component> editor (host.findWindow (grupPlugin));

    const auto play = binding (false, 36, MidiLearnTarget::Kind::playStop);
    const auto voceFader = binding (true, 8, MidiLearnTarget::Kind::fader, voce);
    // Grup's two mappings, 7 and 9, are mixed in with the two that must stay. After the deletion
    // 36 and 8 are left in that order, at indexes 0 and 1.
    learn.setMappings ({ binding (true, 7, MidiLearnTarget::Kind::fader, grup), play,
                         binding (true, 9, MidiLearnTarget::Kind::solo, grup), voceFader });
    // Learning is left waiting for Grup's mute, a target that will no longer exist after the
    // deletion.
    MidiLearnTarget grupMute;
    grupMute.kind = MidiLearnTarget::Kind::mute;
    grupMute.channel = grup;
    learn.beginLearning (grupMute);

    // Taken after the setup, which changes the mixer too. Deleting touches routes, sends, inserts
    // and MIDI sources, and the whole must still count as one change.
    const auto changes = s.changes;
    ASSERT_TRUE (s.openMenu (s.stripFor (grup)->menuButton));
    ASSERT_TRUE (s.chooseAndSettle ("Sterge canalul"));
    EXPECT_EQ (s.changes, changes + 1) << "one batch, one plan";

    EXPECT_EQ (mixer.findChannel (grup), nullptr);
    EXPECT_EQ (s.stripFor (grup), nullptr);
    for (const auto id : { voce, chitara })
    {
        EXPECT_EQ (mixer.findChannel (id)->output, (ChannelOutput { OutputType::channel, 0, mixer.masterId }));
        EXPECT_EQ (s.stripFor (id)->outputButton.getButtonText(), rightArrow + " MASTER");
    }
    EXPECT_EQ (mixer.findChannel (voce)->sends.size(), 1u) << "a send to another channel stays";

    EXPECT_EQ (host.findInsert (grupPlugin), nullptr);
    EXPECT_TRUE (test::pumpUntil ([&] { return editor == nullptr; })) << "its plug-in's window closed";
    EXPECT_FALSE (host.listInserts (efecte)[0].sidechainSource.isValid());
    EXPECT_FALSE (host.findInsert (sidechained)->isSidechainBusEnabled()) << "the plug-in's sidechain bus switched back";
    EXPECT_FALSE (mixer.findChannel (synth)->midi.source.isValid());
    EXPECT_EQ (s.stripFor (synth)->inputButton.getButtonText(), "MIDI");

    ASSERT_EQ (learn.getMappings().size(), 2u);
    EXPECT_EQ (learn.getMappings()[0].target, play.target) << "the transport's binding stays";
    EXPECT_EQ (learn.getMappings()[1].target, voceFader.target);
    EXPECT_FALSE (learn.isLearning()) << "it waited for a control of the deleted group";
}

TEST (ChannelStrip, aMenuWhoseChannelsWentWhileItWasOpenDoesNothing)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::StripsOnScreen s;
    ASSERT_TRUE (s.ready());
    auto& mixer = s.core.mixer;
    const auto voce = mixer.addChannel (ChannelKind::input, "Voce");
    const auto efecte = mixer.addChannel (ChannelKind::bus, "Efecte");
    const auto tobe = mixer.addChannel (ChannelKind::input, "Tobe");
    ASSERT_NE (mixer.addSend (voce, efecte), 0);
    ASSERT_TRUE (s.settle());

    // A listed channel deleted while the menu is open: the send to it is refused, silently,
    // and the older one went with the channel.
    ASSERT_TRUE (s.openMenu (s.stripFor (voce)->menuButton));
    ASSERT_TRUE (s.menus.openSubMenu ("Adauga send catre"));
    // Deletes Efecte behind the open menu, whose list was made earlier and still names it. The
    // deletion also removes the old send, so an empty list afterwards shows that the choice added
    // none.
    s.core.deleteChannel (efecte);
    ASSERT_TRUE (s.chooseAndSettle ("Efecte"));
    EXPECT_TRUE (mixer.findChannel (voce)->sends.empty());

    // The strip's own channel deleted while its menu is open: the rebuild drops the strip. The
    // menu, tied to the strip's button, notices at the next move of the mouse and closes, or
    // takes the click without effect.
    const auto before = mixer.findChannel (voce)->output;
    ASSERT_TRUE (s.openMenu (s.stripFor (tobe)->outputButton));
    s.core.deleteChannel (tobe);
    s.settle();
    ASSERT_EQ (s.stripFor (tobe), nullptr);
    // Counted after the deletion has settled, so that its own changes are not taken for an effect
    // of the click.
    const auto changes = s.changes;
    // The return value is not checked, because the menu may have closed before the click reaches
    // it.
    s.menus.clickOn ("Fara iesire");
    EXPECT_TRUE (s.menus.waitForMenus (0));
    s.settle();
    EXPECT_EQ (s.changes, changes);
    EXPECT_EQ (mixer.findChannel (voce)->output, before);
    // Three added channels and the master make four; less the two deleted, Voce and the master are
    // left.
    EXPECT_EQ (mixer.channels.size(), 2u);
    EXPECT_TRUE (s.main->getStatusMessage().isEmpty());
}

} // namespace kestrava
