// The strips' preset commands and adding a channel from a preset, through JUCE's own file
// chooser driven with real input, with real plug-ins and real files under the test's home.

#include "ui/MainComponent.h"

#include "session/DocumentValues.h"
#include "ChooserInput.h"
#include "MainWindowFixture.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    /** Describes a plug-in, puts it in the catalogue and inserts it into channel. */
    SlotId insert (test::MainOnScreen& s, ChannelId channel, const juce::File& bundle)
    {
        // A bundle that cannot be described gives back a default SlotId, so callers check
        // isValid() before they use the slot.
        juce::PluginDescription description;
        if (! test::describePlugin (s.core.pluginManager.formatManager, bundle, description))
            return {};
        s.core.pluginManager.knownList.addType (description);
        SlotId slot;
        // The callback sets done whatever id it brings. An insertion that reports an invalid slot
        // therefore ends the wait at once instead of using up the 30 seconds.
        bool done = false;
        s.core.pluginHost.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; done = true; });
        test::pumpUntil ([&] { return done; }, 30000);
        return slot;
    }

    // Asks the live instance for its state, so two results can be compared byte for byte. The slot
    // must hold a plug-in, since what findInsert returns is used unchecked.
    juce::MemoryBlock stateOf (test::MainOnScreen& s, SlotId slot)
    {
        juce::MemoryBlock state;
        s.core.pluginHost.findInsert (slot)->getInstance().getStateInformation (state);
        return state;
    }

    /** Runs a command that opens a chooser, types text into it and waits for the status line. */
    juce::String chooseAndReport (test::MainOnScreen& s, const std::function<void()>& command, const juce::String& title,
                                  const juce::String& text)
    {
        // The old message has to go first: the wait below ends on any text that is not empty, and
        // a line left by the previous command would satisfy it at once.
        s.main->setStatus ({}, false);
        command();
        auto* chooser = test::waitForChooser();
        if (chooser == nullptr)
        {
            // The ASSERT macros return without a value and do not compile in a function that
            // returns a string, so the failure is recorded by hand and an empty message goes back
            // to the caller's comparison.
            ADD_FAILURE() << "no chooser for " << title;
            return {};
        }
        EXPECT_EQ (chooser->getName(), title);
        test::typeIntoChooser (s.input, *chooser, text);
        EXPECT_TRUE (test::pumpUntil ([&] { return s.main->getStatusMessage().isNotEmpty(); }, 30000)) << title;
        // A status message does not prove that the chooser has closed. Waiting for that too lets
        // the next command start without a modal window in its way.
        EXPECT_TRUE (test::waitUntilNoModal (*s.main));
        return s.main->getStatusMessage();
    }
}

// One saved preset serves four situations in turn: loading it into another instance of the same
// plug-in, loading it into a different plug-in, declining to overwrite it, and loading it into a
// slot that has gone. The later steps need the file that the first one writes.
TEST (PresetCommandsGui, pluginPresetsGoThroughTheChooserToTheSamePluginOnly)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    const auto a = s.addChannelAndWait (ChannelKind::input, "A");
    const auto b = s.addChannelAndWait (ChannelKind::input, "B");
    const auto latencyA = insert (s, a, test::testPluginBundle ("KestravaTestLatency"));
    const auto compA = insert (s, a, test::zamBundle ("ZamComp"));
    const auto latencyB = insert (s, b, test::testPluginBundle ("KestravaTestLatency"));
    ASSERT_TRUE (latencyA.isValid() && compA.isValid() && latencyB.isValid());
    // Moves A's plug-in away from the 512 samples it starts with. B's instance comes from the same
    // bundle, so a load that did nothing would leave it at 512 and fail the checks for 2048 below.
    ASSERT_TRUE (test::replaceInPluginState (s.core.pluginHost.findInsert (latencyA)->getInstance(), "latency=00512", "latency=02048"));
    const auto saved = stateOf (s, latencyA);
    auto& stripA = *s.stripFor (a);
    auto& stripB = *s.stripFor (b);
    const auto folder = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Kestrava");

    // The name is typed without an extension, and the status line shows that the command added it.
    EXPECT_EQ (chooseAndReport (s, [&] { stripA.onSavePluginPreset (latencyA); }, "Salveaza presetul plugin-ului", "Latenta"),
               "Preset de plugin salvat: Latenta.kestravapreset");
    EXPECT_FALSE (s.main->isStatusError());
    const auto file = folder.getChildFile ("Latenta.kestravapreset");
    ASSERT_TRUE (file.existsAsFile());

    EXPECT_EQ (chooseAndReport (s, [&] { stripB.onLoadPluginPreset (latencyB); }, "Incarca un preset de plugin",
                                "Latenta.kestravapreset"),
               "Preset incarcat: Latenta.kestravapreset");
    EXPECT_FALSE (s.main->isStatusError());
    EXPECT_TRUE (stateOf (s, latencyB) == saved);
    // The restored state and the latency in the host's listing are separate results, so the
    // listing is polled. Entry 0 is latencyB, the one insert of channel B.
    EXPECT_TRUE (test::pumpUntil ([&] { return s.core.pluginHost.listInserts (b)[0].latency == 2048; }));

    // Taken just before the refused load, so that the comparison afterwards shows the compressor
    // was left as it was and not partly overwritten.
    const auto compState = stateOf (s, compA);
    EXPECT_EQ (chooseAndReport (s, [&] { stripA.onLoadPluginPreset (compA); }, "Incarca un preset de plugin",
                                "Latenta.kestravapreset"),
               "Presetul este pentru alt plugin (" + s.core.pluginHost.findInsert (latencyA)->getDescription().name + ").");
    EXPECT_TRUE (s.main->isStatusError());
    EXPECT_TRUE (stateOf (s, compA) == compState);

    // Saving the compressor as "Latenta" would replace the other preset: the question comes,
    // and no keeps it.
    const auto before = file.loadFileAsString();
    // chooseAndReport cannot be used here: it waits for a message, while a declined overwrite is
    // expected to leave the status line empty.
    s.main->setStatus ({}, false);
    stripA.onSavePluginPreset (compA);
    auto* chooser = test::waitForChooser();
    ASSERT_NE (chooser, nullptr);
    test::typeIntoChooser (s.input, *chooser, "Latenta");
    auto* question = test::waitForQuestion();
    ASSERT_NE (question, nullptr);
    EXPECT_EQ (question->getName(), "Fisierul exista deja");
    s.input.key ("Escape");
    ASSERT_TRUE (test::waitUntilNoModal (*s.main));
    // Lets callbacks still queued after the modal windows closed run first. Otherwise a late write
    // or status message would come after the two checks and go unnoticed.
    test::drainMessages();
    EXPECT_EQ (file.loadFileAsString(), before);
    EXPECT_EQ (s.main->getStatusMessage(), "");

    // The slot went while its chooser was open.
    s.main->setStatus ({}, false);
    stripB.onLoadPluginPreset (latencyB);
    chooser = test::waitForChooser();
    ASSERT_NE (chooser, nullptr);
    // The removal falls between opening the chooser and answering it. The command thus starts with
    // a valid slot and finds it gone when the file name arrives.
    s.core.pluginHost.removePlugin (latencyB);
    test::typeIntoChooser (s.input, *chooser, "Latenta.kestravapreset");
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->getStatusMessage().isNotEmpty(); }));
    EXPECT_EQ (s.main->getStatusMessage(), "Plugin-ul nu mai exista.");
}

TEST (PresetCommandsGui, aChannelPresetIsSavedFromItsStripAndComesBackAsANewChannel)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& mixer = s.core.mixer;
    const auto voice = s.addChannelAndWait (ChannelKind::input, "Voce");
    // This gain and the bypass switch set below are the settings looked for again on the channel
    // made from the preset.
    mixer.setGainDb (voice, -9.0f);
    const auto latency = insert (s, voice, test::testPluginBundle ("KestravaTestLatency"));
    ASSERT_TRUE (latency.isValid());
    s.core.pluginHost.setBypassed (latency, true);
    const auto folder = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Kestrava");

    EXPECT_EQ (chooseAndReport (s, [&] { s.stripFor (voice)->onSaveChannelPreset (voice); }, "Salveaza presetul canalului", "Voce"),
               "Preset de canal salvat: Voce.kestravachannel");
    EXPECT_FALSE (s.main->isStatusError());
    const auto preset = folder.getChildFile ("Voce.kestravachannel");
    EXPECT_EQ (juce::JSON::parse (preset)["channel"]["name"].toString(), "Voce");

    // The master's command still opens a chooser. The refusal comes after a name is given, and no
    // file may be left behind by it.
    EXPECT_EQ (chooseAndReport (s, [&] { s.main->masterStrip->onSaveChannelPreset (mixer.masterId); },
                                "Salveaza presetul canalului", "Master"),
               "Presetul de canal nu a putut fi salvat.");
    EXPECT_TRUE (s.main->isStatusError());
    EXPECT_FALSE (folder.getChildFile ("Master.kestravachannel").exists());

    EXPECT_EQ (chooseAndReport (s, [&] { s.main->addChannelFromPreset(); }, "Adauga canal dintr-un preset", "Voce.kestravachannel"),
               "Canal adaugat din presetul Voce.kestravachannel");
    EXPECT_FALSE (s.main->isStatusError());
    // The two strips are the original's and the new one's; the master's is kept apart in
    // masterStrip. The new strip is the last.
    ASSERT_TRUE (test::pumpUntil ([&] { return s.main->strips.size() == 2; }));
    auto& added = *s.main->strips.back();
    // Both channels are called Voce, so only the id shows that this is a new channel and not the
    // old strip.
    EXPECT_NE (added.getChannelId(), voice);
    EXPECT_EQ (added.nameLabel.getText(), "Voce");
    // The plug-in's button may come later than the strip itself, so it is waited for before entry
    // 0 of the channel's inserts is read.
    ASSERT_TRUE (test::pumpUntil ([&] { return added.insertButtons.size() == 1; }));
    EXPECT_TRUE (s.core.pluginHost.listInserts (added.getChannelId())[0].bypassed);
    EXPECT_NEAR (mixer.getGainDb (added.getChannelId()), -9.0f, 1e-4f);
    test::saveScreenshot (*s.main, "channel-from-preset");

    // This text is well-formed JSON and names the application, so it is refused for what it holds
    // and not for broken syntax.
    ASSERT_TRUE (folder.getChildFile ("Rau.kestravachannel").replaceWithText ("{\"app\": \"Kestrava\", \"type\": \"plugin\"}"));
    EXPECT_EQ (chooseAndReport (s, [&] { s.main->addChannelFromPreset(); }, "Adauga canal dintr-un preset", "Rau.kestravachannel"),
               "Fisierul nu este un preset de canal Kestrava valid: Rau.kestravachannel");
    EXPECT_TRUE (s.main->isStatusError());
    // Three channels are the master, the original and the one added from the good preset; the
    // refused file added none.
    EXPECT_EQ (mixer.channels.size(), 3u);
}

} // namespace kestrava
