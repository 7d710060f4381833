/*
 * Exercises the plug-in scan worker first by direct calls and then as a real child process. A
 * request is a format name, a line feed and a file path; the reply is XML whose root holds one
 * element for each plug-in found. The last test launches the application through a shell script,
 * takes its parent away and watches /proc until the child has ended.
 */
#include "plugins/PluginScanWorker.h"

#include "TestPlugins.h"

#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>

namespace kestrava
{

TEST (PluginScanWorker, answersEveryRequestWithAKestravaScanDocument)
{
    PluginScanWorker worker;
    const auto bundle = test::testPluginBundle ("KestravaTest").getFullPathName();

    struct Case { const char* name; juce::String request; int descriptions; };
    const Case cases[] = {
        { "a plug-in file", "VST3\n" + bundle, 1 },
        { "a format the child does not know", "LADSPA\n" + bundle, 0 },
        { "format names compare exactly", "vst3\n" + bundle, 0 },
        { "no line feed", "VST3", 0 },
        { "a file that is not there", "VST3\n/nonexistent/Nothing.vst3", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = worker.examine (c.request);
        EXPECT_TRUE (reply.startsWith ("<?xml"));
        const auto xml = juce::parseXML (reply);
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getTagName(), "KESTRAVA_SCAN");
        // Stops the test on a wrong count, because the block below takes child 0 without checking
        // it.
        ASSERT_EQ (xml->getNumChildElements(), c.descriptions);

        if (c.descriptions > 0)
        {
            juce::PluginDescription description;
            ASSERT_TRUE (description.loadFromXml (*xml->getChildElement (0)));
            EXPECT_EQ (description.name, "Kestrava Test");
            EXPECT_EQ (description.fileOrIdentifier, bundle);
            EXPECT_EQ (description.pluginFormatName, "VST3");
        }
    }
}

TEST (PluginScanWorker, recognisesTheSwitchTheCoordinatorPasses)
{
    EXPECT_TRUE (PluginScanWorker::isScanCommandLine ("--kestravapluginscan:p12ab"));
    EXPECT_TRUE (PluginScanWorker::isScanCommandLine ("/x/Kestrava --kestravapluginscan:p1"));
    // The switch is found at the start or behind a program path, but the bare word without dashes
    // and colon does not count.
    EXPECT_FALSE (PluginScanWorker::isScanCommandLine ("kestravapluginscan"));
    EXPECT_FALSE (PluginScanWorker::isScanCommandLine ("/home/me/Set.kestrava"));
}

TEST (PluginScanWorker, aChildWhoseHostProcessIsGoneEndsItself)
{
    // A wrapper script starts the scan child in the background and exits once the child has
    // connected, so the child loses its parent while its connection still stands. The script
    // waits for the child's ready message rather than for a fixed time: a child slow to start
    // on a loaded machine would otherwise be adopted before it read its parent.
    const auto folder = juce::File::createTempFile ("scan-orphan");
    ASSERT_TRUE (folder.createDirectory());
    const auto script = folder.getChildFile ("orphan.sh");
    const auto pidFile = folder.getChildFile ("child.pid");
    const auto goFile = folder.getChildFile ("go");
    // "$@" hands the coordinator's arguments on to the application, and $! is the background
    // child's id, not the shell's. The last argument asks for plain line feeds, since a carriage
    // return would spoil the #! line.
    ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\n\"" KESTRAVA_APP_PATH "\" \"$@\" &\necho $! > \""
                                         + pidFile.getFullPathName() + "\"\nwhile [ ! -e \""
                                         + goFile.getFullPathName() + "\" ]; do sleep 0.05; done\n",
                                         false, false, "\n"));
    ASSERT_TRUE (script.setExecutePermission (true));

    struct Coordinator final : juce::ChildProcessCoordinator
    {
        void handleMessageFromWorker (const juce::MemoryBlock& message) override
        {
            // matches compares the length as well as the bytes, so a longer message that merely
            // starts the same way is ignored.
            if (message.matches (PluginScanWorker::readyMessage, std::strlen (PluginScanWorker::readyMessage)))
                ready = true;
        }

        bool ready = false;
    };

    Coordinator coordinator;
    ASSERT_TRUE (coordinator.launchWorkerProcess (script, PluginScanWorker::processSwitch, 0, 0));
    // The shell creates the file before echo fills it, so wait for a positive number; an empty
    // file reads as 0.
    ASSERT_TRUE (test::pumpUntil ([&] { return pidFile.loadFileAsString().trim().getIntValue() > 0; }, 10000));
    const auto pid = pidFile.loadFileAsString().trim().getIntValue();
    // Kept for later instead of asserted here: the go file has to be created either way, or the
    // script would loop on.
    const bool connected = test::pumpUntil ([&] { return coordinator.ready; }, 30000);
    ASSERT_TRUE (goFile.create());

    // The line reads like "412 (Kestrava) Z 1 ...". The name may itself hold spaces or brackets,
    // so the state is taken two characters after the last ')'. No line means the process is gone;
    // a zombie has ended too and only waits to be reaped.
    const auto ended = [pid]
    {
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string line;
        std::getline (stat, line);
        const auto close = line.rfind (')');
        return line.empty() || close == std::string::npos || line[close + 2] == 'Z';
    };
    EXPECT_TRUE (connected);
    EXPECT_TRUE (test::pumpUntil (ended, 5000));
    // Leaves no stray process behind when the expectation above has failed.
    if (! ended())
        ::kill (pid, SIGKILL);

    coordinator.killWorkerProcess();
    folder.deleteRecursively();
}

} // namespace kestrava
