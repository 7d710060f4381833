// The real program where DISPLAY names no X server: the application says so and leaves the
// session's files alone; a scan child, which needs no display, still answers its host.

#include "plugins/PluginManager.h"

#include "fixtures/ChildProcessRunner.h"
#include "fixtures/TestFolders.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrava
{

namespace
{
    /** A display number with no X server: neither its socket nor its lock file exists. */
    juce::String unusedDisplay()
    {
        for (int n = 900; n < 1000; ++n)
            if (! juce::File ("/tmp/.X11-unix/X" + juce::String (n)).exists()
                && ! juce::File ("/tmp/.X" + juce::String (n) + "-lock").exists())
                return ":" + juce::String (n);
        return {};
    }

    /** Every file under folder with its bytes and modification time. */
    juce::StringArray describeFiles (const juce::File& folder)
    {
        juce::StringArray entries;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
        {
            const auto file = entry.getFile();
            entries.add (file.getRelativePathFrom (folder) + " " + juce::String (file.getLastModificationTime().toMilliseconds())
                         + " " + (file.isDirectory() ? juce::String ("/") : file.loadFileAsString()));
        }
        entries.sort (false);
        return entries;
    }
}

TEST (KestravaApplicationNoDisplay, saysWhichDisplayItTriedExitsWithOneAndLeavesTheSessionFilesAlone)
{
    const auto display = unusedDisplay();
    ASSERT_TRUE (display.isNotEmpty());
    test::TemporaryHome home;

    // What a start-up restore that a plug-in took down leaves behind: the next real start must
    // still find it, and the last session with it.
    const auto settings = home.getSettingsFolder();
    ASSERT_TRUE (settings.createDirectory());
    ASSERT_TRUE (settings.getChildFile ("StartupLoadInProgress.txt").replaceWithText ("startup"));
    ASSERT_TRUE (settings.getChildFile ("LastSession.txt").replaceWithText (home.getFolder().getChildFile ("Set.kestrava").getFullPathName()));
    const auto before = describeFiles (home.getFolder());

    const auto log = home.getFolder().getSiblingFile (home.getFolder().getFileName() + ".log");
    test::ChildProcessRunner app;
    ASSERT_TRUE (app.start ({ KESTRAVA_APP_PATH },
                            { "HOME=" + home.getFolder().getFullPathName().toStdString(), "DISPLAY=" + display.toStdString(),
                              "JACK_NO_START_SERVER=1", "JACK_DEFAULT_SERVER=kestrava-no-such-server" },
                            log.getFullPathName().toStdString()));
    int status = -1;
    ASSERT_TRUE (app.waitForExit (30000, status));
    const auto output = log.loadFileAsString();
    log.deleteFile();

    EXPECT_EQ (status, 1) << output;
    juce::StringArray lines;
    lines.addLines (output.trimEnd());
    ASSERT_EQ (lines.size(), 1) << output;
    EXPECT_TRUE (lines[0].contains ("\"" + display + "\"")) << output;
    EXPECT_EQ (describeFiles (home.getFolder()), before) << "nothing in HOME is made, changed or removed";
}

TEST (KestravaApplicationNoDisplay, aScanChildScansWithoutADisplay)
{
    const auto display = unusedDisplay();
    ASSERT_TRUE (display.isNotEmpty());
    test::TemporaryHome home;
    const auto plugins = home.getFolder().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    ASSERT_TRUE (test::copyBundle (test::testPluginBundle ("KestravaTest"), plugins, "KestravaTest"));
    const auto settings = home.getSettingsFolder();
    ASSERT_TRUE (settings.createDirectory());
    ASSERT_TRUE (settings.getChildFile ("PluginFolders.txt").replaceWithText (plugins.getFullPathName() + "\n"));

    // The children the scan starts inherit this environment.
    const juce::String previousDisplay (std::getenv ("DISPLAY"));
    setenv ("DISPLAY", display.toRawUTF8(), 1);

    PluginManager manager (settings);
    manager.setDefaultLocationsSearched (false);
    manager.setScanWorkerExecutable (juce::File (KESTRAVA_APP_PATH));
    bool finished = false;
    manager.onScanFinished = [&] { finished = true; };
    ASSERT_TRUE (manager.startScan (true));
    EXPECT_TRUE (test::pumpUntil ([&] { return finished; }, 60000));
    manager.onScanFinished = nullptr;

    if (previousDisplay.isNotEmpty())
        setenv ("DISPLAY", previousDisplay.toRawUTF8(), 1);
    else
        unsetenv ("DISPLAY");

    ASSERT_EQ (manager.knownList.getNumTypes(), 1) << "the child examined the plug-in";
    EXPECT_EQ (juce::File (manager.knownList.getTypes()[0].fileOrIdentifier).getFileName(), "KestravaTest.vst3");
    EXPECT_TRUE (manager.knownList.getBlacklistedFiles().isEmpty());
}

} // namespace kestrava
