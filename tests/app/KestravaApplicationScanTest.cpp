#include "fixtures/ChildProcessRunner.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"
#include "fixtures/VirtualDisplay.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace kestrava
{

namespace
{

    /** Whether the process runs a thread named so (names are cut to 15 characters). */
    bool hasThreadNamed (const juce::File& processFolder, const std::string& name)
    {
        for (const auto& task : juce::RangedDirectoryIterator (processFolder.getChildFile ("task"), false, "*", juce::File::findDirectories))
        {
            std::ifstream commFile (task.getFile().getChildFile ("comm").getFullPathName().toStdString());
            std::string comm;
            std::getline (commFile, comm);
            if (comm == name.substr (0, 15))
                return true;
        }
        return false;
    }

    /** Running scan children that were started under this HOME; with connectedOnly, only
        those that have connected to their host (their parent watch runs). */
    int scanChildrenWithHome (const juce::String& home, bool connectedOnly = false)
    {
        int count = 0;
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            const auto folder = entry.getFile();
            if (! folder.getFileName().containsOnly ("0123456789"))
                continue;

            std::ifstream cmdlineFile (folder.getChildFile ("cmdline").getFullPathName().toStdString(), std::ios::binary);
            const std::string cmdline ((std::istreambuf_iterator<char> (cmdlineFile)), std::istreambuf_iterator<char>());
            std::ifstream environFile (folder.getChildFile ("environ").getFullPathName().toStdString(), std::ios::binary);
            const std::string environ ((std::istreambuf_iterator<char> (environFile)), std::istreambuf_iterator<char>());
            if (cmdline.find ("--kestravapluginscan:") != std::string::npos
                && environ.find ("HOME=" + home.toStdString()) != std::string::npos
                && (! connectedOnly || hasThreadNamed (folder, "Scan host watch")))
                ++count;
        }
        return count;
    }
}

TEST (KestravaApplicationScan, scansPluginsInTheBackgroundAtStartUpAndLeavesNoChildBehind)
{
    test::VirtualDisplay display;
    ASSERT_TRUE (display.start()) << "Xvfb with openbox did not start";
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256));
    test::TemporaryHome home;

    const auto plugins = home.getFolder().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    ASSERT_TRUE (test::copyBundle (test::testPluginBundle ("KestravaTest"), plugins, "KestravaTest"));
    ASSERT_TRUE (test::copyBundle (test::testPluginBundle ("KestravaTestHangOnScan"), plugins, "KestravaTestHangOnScan"));
    ASSERT_TRUE (home.getSettingsFolder().createDirectory());
    ASSERT_TRUE (home.getSettingsFolder().getChildFile ("PluginFolders.txt").replaceWithText (plugins.getFullPathName() + "\n"));

    test::ChildProcessRunner app;
    const auto log = home.getFolder().getChildFile ("app.log").getFullPathName().toStdString();
    ASSERT_TRUE (app.start ({ KESTRAVA_APP_PATH },
                            { "HOME=" + home.getFolder().getFullPathName().toStdString(),
                              "DISPLAY=" + display.getDisplay(),
                              "JACK_DEFAULT_SERVER=" + jack.getName(), "JACK_NO_START_SERVER=1" },
                            log));

    // The scan started at start-up examines files in a child under this HOME; the hanging
    // plug-in keeps it busy for the whole time-out.
    const auto homePath = home.getFolder().getFullPathName();
    EXPECT_TRUE (test::waitUntil ([&] { return scanChildrenWithHome (homePath, true) > 0; }, 30000))
        << juce::File (log).loadFileAsString().getLastCharacters (2000);

    // Killed mid-scan, as in a crash: its child has no host left and must end by itself.
    app.stop (0);
    EXPECT_TRUE (test::waitUntil ([&] { return scanChildrenWithHome (homePath) == 0; }, 5000));
}

} // namespace kestrava
