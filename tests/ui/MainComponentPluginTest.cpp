/*
 * Destroys the main component while its start-up session is still loading a plug-in, and checks
 * that the load finishes without it. The core owns the session, mixer and plug-in host and the
 * components borrow them, so one core serves three starts in turn. Progress comes from pumping the
 * message loop until a flag or a state changes.
 */
#include "ui/MainComponent.h"

#include "TestPlugins.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (MainComponent, aStartUpLoadThatEndsAfterTheWindowWentDoesNothing)
{
    test::UiCore core;
    juce::PluginDescription description;
    ASSERT_TRUE (test::describePlugin (core.pluginManager.formatManager, test::testPluginBundle ("KestravaTest"), description));
    core.pluginManager.knownList.addType (description);

    // A session whose plug-in loads asynchronously, after the start-up has returned.
    core.session.clear();
    const auto channel = core.mixer.addChannel (ChannelKind::input, "Sintetizator");
    bool inserted = false;
    // The callback writes to a local by reference, so the pump below has to see it run before the
    // test goes on to save.
    core.pluginHost.insertPlugin (channel, description, -1, [&] (SlotId, const juce::String&) { inserted = true; });
    ASSERT_TRUE (test::pumpUntil ([&] { return inserted; }));
    const auto file = core.home.getFolder().getChildFile ("Cu plugin.kestrava");
    ASSERT_TRUE (core.saveSessionAs (file));
    core.session.clear();

    for (const bool named : { true, false })
    {
        SCOPED_TRACE (named ? "named on the command line" : "the last session");
        Session::getStartupMarkerFile().deleteFile();
        Session::rememberLastSession (file);
        auto main = std::make_unique<MainComponent> (core.engine, core.mixer, core.pluginManager, core.pluginHost,
                                                     core.midiLearn, core.recorder, core.session, juce::String(),
                                                     named ? file : juce::File());
        // Guards the case itself: had the load already ended, destroying the component next would
        // prove nothing.
        ASSERT_TRUE (core.session.loadInProgress) << "the plug-in is still loading";
        main.reset();

        ASSERT_TRUE (test::pumpUntil ([&] { return ! core.session.loadInProgress; }));
        ASSERT_EQ (core.pluginHost.listInserts (core.mixer.channels.front().id).size(), 1u) << "the session itself loaded";
        // Runs what the load left queued, so that a late callback to the destroyed component would
        // show up in this iteration.
        test::drainMessages();
    }

    // With the window still there, the same load reports.
    Session::getStartupMarkerFile().deleteFile();
    MainComponent main (core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder,
                        core.session, juce::String(), file);
    ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage().isNotEmpty(); }));
    EXPECT_EQ (main.getStatusMessage(), "Sesiune incarcata: Cu plugin.kestrava");
    ASSERT_EQ (main.strips.size(), 1u);
    // Waited for separately, because the status text can be up before the strip has its insert
    // buttons.
    ASSERT_TRUE (test::pumpUntil ([&] { return main.strips.front()->insertButtons.size() == 1; }));
    EXPECT_EQ (main.strips.front()->insertButtons.front()->getButtonText(), description.name);
}

} // namespace kestrava
