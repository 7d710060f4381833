// The main component's save and preset writers, without a window: what they write, what
// they refuse and what they report.

#include "ui/MainComponent.h"

#include "session/JsonFormat.h"
#include "session/Session.h"
#include "TestPlugins.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrava
{

namespace
{
    // Joins a main component to the test core without putting it in a window. The tests call its
    // writers directly and read the status text they leave behind.
    struct Main
    {
        Main() : main (core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder, core.session, {}, {})
        {
            // Stops the component's own timer, so its callback does not run between a command and
            // the checks on what that command left.
            main.stopTimer();
        }

        // Loads one of the test plug-ins and waits for it, since the host reports the new slot
        // through a callback. The description also joins the known list, because the core's
        // session looks stored plug-ins up there when a preset is loaded. The id stays invalid if
        // the bundle cannot be described or nothing arrives within 30 seconds, so callers check
        // isValid() first.
        SlotId insert (ChannelId channel, const juce::String& variant)
        {
            juce::PluginDescription description;
            if (! test::describePlugin (core.pluginManager.formatManager, test::testPluginBundle (variant), description))
                return {};
            core.pluginManager.knownList.addType (description);
            SlotId slot;
            bool done = false;
            core.pluginHost.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; done = true; });
            test::pumpUntil ([&] { return done; }, 30000);
            return slot;
        }

        // Declared before main, which is built from references to the core's objects: the core has
        // to exist first and go last.
        test::UiCore core;
        MainComponent main;
    };
}

TEST (MainComponent, aSaveIsRefusedWhileALoadRunsAndAFailedOneKeepsTheCurrentFile)
{
    Main m;
    auto& session = m.core.session;
    const auto sets = m.core.home.getFolder().getChildFile ("sets");
    const auto first = sets.getChildFile ("Prima.kestrava");

    m.main.saveSessionToFile (first);
    EXPECT_EQ (m.main.getStatusMessage(), "Sesiune salvata: Prima.kestrava");
    EXPECT_FALSE (m.main.isStatusError());
    EXPECT_EQ (session.currentFile, first);
    EXPECT_EQ (Session::getLastSessionListFile().loadFileAsString(), first.getFullPathName());

    // A channel preset whose plug-in is still being created holds the load slot.
    const auto channel = m.core.mixer.addChannel (ChannelKind::input, "Sintetizator");
    ASSERT_TRUE (m.insert (channel, "KestravaTest").isValid());
    const auto preset = sets.getChildFile ("Sintetizator.kestravachannel");
    m.main.writeChannelPreset (channel, preset);
    ASSERT_EQ (m.main.getStatusMessage(), "Preset de canal salvat: Sintetizator.kestravachannel");
    bool presetDone = false;
    // The test pumps no messages from here until the loop below is over, which leaves the load
    // pending during both attempts to save.
    session.loadChannelPreset (preset, [&] (bool, const juce::StringArray&) { presetDone = true; });
    ASSERT_TRUE (session.loadInProgress);

    const auto during = sets.getChildFile ("In timpul.kestrava");
    // The refusal must not depend on the target: the first pass writes over the current file, the
    // second names a new one, as a save under another name does.
    for (const auto saveAs : { false, true })
    {
        SCOPED_TRACE (saveAs ? "to another file" : "to the current file");
        const auto target = saveAs ? during : first;
        const auto before = first.loadFileAsString();
        m.main.saveSessionToFile (target);
        EXPECT_EQ (m.main.getStatusMessage(), "Sesiunea nu a putut fi salvata in " + target.getFullPathName());
        EXPECT_TRUE (m.main.isStatusError());
        EXPECT_EQ (session.currentFile, first);
        EXPECT_EQ (first.loadFileAsString(), before);
        // Checked in both passes; it also means that the successful save at the end is what
        // creates this file.
        EXPECT_FALSE (during.exists());
    }
    // Once the load is over, the next failure can come only from the path and not from the load.
    ASSERT_TRUE (test::pumpUntil ([&] { return presetDone; }, 30000));

    // A write that fails puts the current file back, and the last session stays.
    const auto nowhere = juce::File ("/proc/Nicaieri.kestrava");
    m.main.saveSessionToFile (nowhere);
    EXPECT_EQ (m.main.getStatusMessage(), "Sesiunea nu a putut fi salvata in /proc/Nicaieri.kestrava");
    EXPECT_EQ (session.currentFile, first);
    EXPECT_EQ (Session::getLastSessionListFile().loadFileAsString(), first.getFullPathName());

    // The same target that was refused above now works. The preset load added a channel beside the
    // one it was written from, so the document holds 2 synths + 1 default channel + 1 master = 4.
    m.main.saveSessionToFile (during);
    EXPECT_EQ (m.main.getStatusMessage(), "Sesiune salvata: In timpul.kestrava");
    EXPECT_EQ (juce::JSON::parse (during)["channels"].size(), 4) << "both synths, the default channel and the master";
}

// The files are first written with a plug-in that gives its state. Then one that throws joins the
// same channel, so the session and the channel preset both contain it.
TEST (MainComponent, aPluginThatThrowsWhileItsStateIsReadFailsTheSaveWithItsNameAndTheOldFileStays)
{
    Main m;
    const auto folder = m.core.home.getFolder().getChildFile ("sets");
    const auto voice = m.core.mixer.addChannel (ChannelKind::input, "Voce");
    const auto good = m.insert (voice, "KestravaTest");
    ASSERT_TRUE (good.isValid());

    // What was saved while every plug-in gave its state.
    const auto sessionFile = folder.getChildFile ("Voce.kestrava");
    const auto channelFile = folder.getChildFile ("Voce.kestravachannel");
    const auto pluginFile = folder.getChildFile ("Voce.kestravapreset");
    m.main.saveSessionToFile (sessionFile);
    m.main.writeChannelPreset (voice, channelFile);
    m.main.writePluginPreset (good, pluginFile);
    ASSERT_FALSE (m.main.isStatusError()) << m.main.getStatusMessage();

    const auto thrower = m.insert (voice, "KestravaTestThrowOnSave");
    ASSERT_TRUE (thrower.isValid());
    // Starts with a space because it follows a finished sentence. The session's message ends in a
    // path, so its row below adds the full stop itself.
    const auto reason = " Starea plugin-ului " + m.core.pluginHost.findInsert (thrower)->getDescription().name
                        + " nu a putut fi citita.";

    struct Case { const char* name; std::function<void()> save; juce::File file; juce::String status; };
    // The plug-in row writes the throwing plug-in over the preset of the good one, so a file
    // replaced by mistake would differ.
    const Case cases[] = {
        { "session", [&] { m.main.saveSessionToFile (sessionFile); }, sessionFile,
          "Sesiunea nu a putut fi salvata in " + sessionFile.getFullPathName() + "." + reason },
        { "channel preset", [&] { m.main.writeChannelPreset (voice, channelFile); }, channelFile,
          "Presetul de canal nu a putut fi salvat." + reason },
        { "plug-in preset", [&] { m.main.writePluginPreset (thrower, pluginFile); }, pluginFile,
          "Presetul de plugin nu a putut fi salvat." + reason },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Raw bytes rather than text, so that a change of encoding or line ends would count as
        // well.
        juce::MemoryBlock before;
        ASSERT_TRUE (c.file.loadFileAsData (before));
        c.save();
        EXPECT_EQ (m.main.getStatusMessage(), c.status);
        EXPECT_TRUE (m.main.isStatusError());
        juce::MemoryBlock after;
        ASSERT_TRUE (c.file.loadFileAsData (after));
        EXPECT_TRUE (after == before) << "the old file, byte for byte";
        // The three are the session, the channel preset and the plug-in preset; a temporary file
        // left by a failed write would make four.
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*"), 3) << "nothing left beside it";
    }
    EXPECT_EQ (m.core.session.currentFile, sessionFile);

    // Every document that holds the plug-in is refused, so no other writer can save one
    // without its state.
    EXPECT_TRUE (m.core.session.createDocument().isVoid());
    EXPECT_TRUE (m.core.session.createChannelPreset (voice).isVoid());
}

TEST (MainComponent, aChannelPresetIsWrittenForAnyChannelButTheMaster)
{
    Main m;
    auto& mixer = m.core.mixer;
    const auto folder = m.core.home.getFolder().getChildFile ("presets");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Reverb");
    ASSERT_TRUE (m.insert (bus, "KestravaTestLatency").isValid());

    struct Case
    {
        const char* name;
        ChannelId channel;
        juce::File file;
        juce::String status;
        // Also decides whether the file may exist afterwards: a refused preset must leave none
        // behind.
        bool error;
    };
    // The bus appears twice, with a good path and with one that cannot be written, so only the
    // path can make the last row fail.
    const Case cases[] = {
        { "a bus with a plug-in", bus, folder.getChildFile ("Reverb.kestravachannel"), "Preset de canal salvat: Reverb.kestravachannel", false },
        { "the master", mixer.masterId, folder.getChildFile ("Master.kestravachannel"), "Presetul de canal nu a putut fi salvat.", true },
        { "a channel that is gone", ChannelId (999), folder.getChildFile ("Gone.kestravachannel"),
          "Presetul de canal nu a putut fi salvat.", true },
        { "a folder nobody may write", bus, juce::File ("/proc/Reverb.kestravachannel"), "Presetul de canal nu a putut fi salvat.", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        m.main.writeChannelPreset (c.channel, c.file);
        EXPECT_EQ (m.main.getStatusMessage(), c.status);
        EXPECT_EQ (m.main.isStatusError(), c.error);
        EXPECT_EQ (c.file.existsAsFile(), ! c.error);
    }

    // Both sides go through the same formatter, so the comparison is about content and not layout.
    // The bus has not changed since it was written, so a fresh document must match the file.
    const auto written = juce::JSON::parse (folder.getChildFile ("Reverb.kestravachannel"));
    EXPECT_EQ (formatJson (written), formatJson (m.core.session.createChannelPreset (bus)));
}

} // namespace kestrava
