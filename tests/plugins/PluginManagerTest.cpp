#include "plugins/PluginManager.h"

#include "plugins/OutOfProcessPluginScanner.h"

#include "fixtures/TestFolders.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace juce
{
    // Readable failures for the name lists the tests compare.
    inline void PrintTo (const StringArray& names, std::ostream* os)
    {
        *os << "{ " << names.joinIntoString (", ").toStdString() << " }";
    }
}

namespace kestrava
{

namespace
{
    /** A temporary HOME, a settings folder in it and a plug-in folder with the bundles asked for. */
    class PluginManagerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            plugins = home.getFolder().getChildFile ("plugins");
            ASSERT_TRUE (plugins.createDirectory());
            settings = home.getSettingsFolder();
        }

        void addTestPlugin (const juce::String& variant)
        {
            ASSERT_TRUE (test::copyBundle (test::testPluginBundle (variant), plugins, variant)) << variant;
        }

        void addZam (const juce::String& name)
        {
            ASSERT_TRUE (test::copyBundle (test::zamBundle (name), plugins, name)) << name;
        }

        /** A manager that scans the plug-in folder alone, through the built application. */
        std::unique_ptr<PluginManager> makeManager (int timeoutMs = 5000)
        {
            return makeManager (timeoutMs, plugins.getFullPathName() + "\n\n  " + plugins.getFullPathName() + "  \n");
        }

        /** The same with the folders file given (the scan starts in its last folder). */
        std::unique_ptr<PluginManager> makeManager (int timeoutMs, const juce::String& folders)
        {
            settings.createDirectory();
            settings.getChildFile ("PluginFolders.txt").replaceWithText (folders);
            auto manager = std::make_unique<PluginManager> (settings);
            manager->setDefaultLocationsSearched (false);
            manager->setScanTimeoutMs (timeoutMs);
            manager->setScanWorkerExecutable (juce::File (KESTRAVA_APP_PATH));
            return manager;
        }

        /** Runs a scan to its end; seen, when given, gets each status the message thread read
            while it ran. */
        static bool scanAndWait (PluginManager& manager, bool rescanAll, int timeoutMs = 60000,
                                 std::vector<PluginManager::ScanStatus>* seen = nullptr)
        {
            bool finished = false;
            manager.onScanFinished = [&] { finished = true; };
            if (! manager.startScan (rescanAll))
                return false;
            const auto ok = test::pumpUntil ([&]
            {
                if (seen != nullptr)
                    seen->push_back (manager.getScanStatus());
                return finished;
            }, timeoutMs);
            manager.onScanFinished = nullptr;
            return ok;
        }

        /** A destruction that cancels the scan's wait, well short of the 15 s the scan thread
            is given and of the child's 120 s time-out, with room for a loaded or sanitized run. */
        static constexpr std::chrono::seconds atOnce { 5 };

        /** Starts a scan, waits until its child has started and destroys the manager: elapsed
            is how long the destruction took. By default a child has started once it is seen
            among this process's children; one that may be gone before it can be seen says so
            through childStarted. */
        static void destroyMidScan (std::unique_ptr<PluginManager>& manager, std::chrono::steady_clock::duration& elapsed,
                                    std::function<bool()> childStarted = {})
        {
            if (! childStarted)
                childStarted = [] { return ! test::scanChildrenOfThisProcess().empty(); };

            ASSERT_TRUE (manager->startScan (false));
            ASSERT_TRUE (test::pumpUntil (childStarted, 10000));
            test::pumpUntil ([] { return false; }, 300);

            const auto start = std::chrono::steady_clock::now();
            manager.reset();
            elapsed = std::chrono::steady_clock::now() - start;
        }

        static juce::StringArray knownFileNames (const PluginManager& manager)
        {
            juce::StringArray names;
            for (const auto& type : manager.knownList.getTypes())
                names.add (juce::File (type.fileOrIdentifier).getFileNameWithoutExtension());
            // Sorting makes the result independent of the scan order. Case matters here, with
            // capitals first, so ZaMaximX2 comes before ZamComp.
            names.sort (false);
            return names;
        }

        static juce::StringArray blacklistedNames (const PluginManager& manager)
        {
            juce::StringArray names;
            for (const auto& file : manager.knownList.getBlacklistedFiles())
                names.add (juce::File (file).getFileNameWithoutExtension());
            names.sort (false);
            return names;
        }

        /** The permission bits of the folders holding the scan pipes this process has open. */
        static std::vector<int> scanPipeFolderModes()
        {
            std::set<std::string> folders;
            if (auto* dir = opendir ("/proc/self/fd"))
            {
                while (auto* entry = readdir (dir))
                {
                    char target[512] = {};
                    const auto link = std::string ("/proc/self/fd/") + entry->d_name;
                    if (readlink (link.c_str(), target, sizeof (target) - 1) > 0 && std::string (target).rfind ("/tmp/kestrava-scan-", 0) == 0)
                        folders.insert (juce::File (target).getParentDirectory().getFullPathName().toStdString());
                }
                closedir (dir);
            }

            std::vector<int> modes;
            for (const auto& folder : folders)
            {
                struct stat info {};
                modes.push_back (::stat (folder.c_str(), &info) == 0 ? (int) (info.st_mode & 07777) : -1);
            }
            return modes;
        }

        /** This process's descriptors of the scan children's pipes, unlinked or not. */
        static int namedPipeDescriptors()
        {
            int count = 0;
            auto* dir = opendir ("/proc/self/fd");
            if (dir == nullptr)
                return -1;

            while (auto* entry = readdir (dir))
            {
                char target[512] = {};
                const auto link = std::string ("/proc/self/fd/") + entry->d_name;
                if (readlink (link.c_str(), target, sizeof (target) - 1) > 0 && std::string (target).rfind ("/tmp/kestrava-scan-", 0) == 0)
                    ++count;
            }

            closedir (dir);
            return count;
        }

        test::TemporaryHome home;
        juce::File plugins, settings;
    };
}

TEST_F (PluginManagerTest, aScanListsGoodPluginsAndBlacklistsOnesThatCrashOrHang)
{
    addTestPlugin ("KestravaTest");
    addTestPlugin ("KestravaTestSidechain");
    addTestPlugin ("KestravaTestChatty");
    addTestPlugin ("KestravaTestCrashOnScan");
    addTestPlugin ("KestravaTestHangOnScan");
    addZam ("ZamComp");
    addZam ("ZaMaximX2");

    auto manager = makeManager (3000);
    std::vector<PluginManager::ScanStatus> seen;
    ASSERT_TRUE (scanAndWait (*manager, false, 60000, &seen));

    // The status line's blacklist count rises while the scan runs, one file at a time.
    int lastCount = 0;
    bool sawRunningCount = false;
    for (const auto& s : seen)
    {
        EXPECT_GE (s.numBlacklisted, lastCount);
        EXPECT_LE (s.numBlacklisted, 2);
        sawRunningCount = sawRunningCount || (s.scanning && s.numBlacklisted > 0);
        lastCount = s.numBlacklisted;
    }
    EXPECT_TRUE (sawRunningCount);

    EXPECT_EQ (knownFileNames (*manager),
               juce::StringArray ({ "KestravaTest", "KestravaTestChatty", "KestravaTestSidechain", "ZaMaximX2", "ZamComp" }));
    EXPECT_EQ (blacklistedNames (*manager), juce::StringArray ({ "KestravaTestCrashOnScan", "KestravaTestHangOnScan" }));

    const auto status = manager->getScanStatus();
    EXPECT_FALSE (status.scanning);
    EXPECT_FLOAT_EQ (status.progress, 1.0f);
    EXPECT_EQ (status.numPlugins, 5);
    EXPECT_EQ (status.numBlacklisted, 2);

    // A crash and a time-out each cost the child; the scan goes on with a new one. Every
    // child ended by itself once its connection was closed.
    EXPECT_GE (manager->getNumScanChildrenLaunched(), 3);
    EXPECT_EQ (manager->getNumScanChildrenKilled(), 0);
    EXPECT_TRUE (test::scanChildrenOfThisProcess().empty());

    const auto xml = juce::parseXML (settings.getChildFile ("PluginList.xml"));
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("KNOWNPLUGINS"));
    EXPECT_FALSE (settings.getChildFile ("PluginScanCrashGuard.txt").existsAsFile()
                  && settings.getChildFile ("PluginScanCrashGuard.txt").loadFileAsString().trim().isNotEmpty());
}

TEST_F (PluginManagerTest, aFileWhoseChildDiedOfAnEarlierOneIsScannedAgainAloneAndKept)
{
    // Scanned in this order, one folder each: a plug-in that leaves its child armed to die
    // (the next plug-in library loaded there aborts it), a good plug-in, which therefore dies
    // once, and one that crashes wherever it is examined.
    juce::StringArray folders;
    for (const auto* variant : { "KestravaTestCrashOnScan", "KestravaTest", "KestravaTestCrashLater" })
    {
        const auto folder = home.getFolder().getChildFile (juce::String ("folder-") + variant);
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (test::copyBundle (test::testPluginBundle (variant), folder, variant)) << variant;
        folders.add (folder.getFullPathName());
    }

    auto manager = makeManager (5000, folders.joinIntoString ("\n"));
    ASSERT_TRUE (scanAndWait (*manager, false));

    EXPECT_EQ (knownFileNames (*manager), juce::StringArray ({ "KestravaTest", "KestravaTestCrashLater" }));
    EXPECT_EQ (blacklistedNames (*manager), juce::StringArray ({ "KestravaTestCrashOnScan" }))
        << "it crashed again on its own";

    // The first child died with the good file, which a second child examined alone before it
    // died with the crashing one; a third examined that one alone.
    EXPECT_EQ (manager->getNumScanChildrenLaunched(), 3);
    EXPECT_TRUE (test::scanChildrenOfThisProcess().empty());
}

TEST_F (PluginManagerTest, clearingTheBlacklistIsRefusedDuringAScanThenEmptiesTheSavedListAndTheCrashGuard)
{
    // The crashing file first (the scan starts in the last folder), then one that holds the
    // scan until its time-out.
    const auto hanging = home.getFolder().getChildFile ("hanging"), crashing = home.getFolder().getChildFile ("crashing");
    ASSERT_TRUE (hanging.createDirectory() && crashing.createDirectory());
    ASSERT_TRUE (test::copyBundle (test::testPluginBundle ("KestravaTestHangOnScan"), hanging, "KestravaTestHangOnScan"));
    ASSERT_TRUE (test::copyBundle (test::testPluginBundle ("KestravaTestCrashOnScan"), crashing, "KestravaTestCrashOnScan"));
    auto manager = makeManager (4000, hanging.getFullPathName() + "\n" + crashing.getFullPathName());

    bool finished = false;
    manager->onScanFinished = [&] { finished = true; };
    ASSERT_TRUE (manager->startScan (false));
    ASSERT_TRUE (test::pumpUntil ([&] { return manager->getScanStatus().numBlacklisted == 1; }, 60000));
    // The scan thread may still append to the list: clearing now is refused and changes nothing.
    EXPECT_FALSE (manager->clearBlacklist());
    ASSERT_TRUE (test::pumpUntil ([&] { return finished; }, 60000));
    manager->onScanFinished = nullptr;
    EXPECT_EQ (blacklistedNames (*manager), juce::StringArray ({ "KestravaTestCrashOnScan", "KestravaTestHangOnScan" }));

    manager->getCrashGuardFile().replaceWithText (crashing.getChildFile ("KestravaTestCrashOnScan.vst3").getFullPathName() + "\n");
    EXPECT_TRUE (manager->clearBlacklist());
    EXPECT_TRUE (manager->knownList.getBlacklistedFiles().isEmpty());
    EXPECT_EQ (manager->getScanStatus().numBlacklisted, 0);
    EXPECT_FALSE (manager->getCrashGuardFile().exists());

    // Nothing comes back at the next start.
    manager.reset();
    manager = makeManager (4000, hanging.getFullPathName() + "\n" + crashing.getFullPathName());
    EXPECT_TRUE (manager->knownList.getBlacklistedFiles().isEmpty());
}

TEST_F (PluginManagerTest, aPluginSlowerToExamineThanTheChildsConnectionTimeOutIsListed)
{
    // Ten seconds in the plug-in: longer than the child's connection waits for word from a
    // host, well within the time-out for one file.
    addTestPlugin ("KestravaTestSlowOnScan");
    auto manager = makeManager (60000);
    ASSERT_TRUE (scanAndWait (*manager, false));

    EXPECT_EQ (knownFileNames (*manager), juce::StringArray ({ "KestravaTestSlowOnScan" }));
    EXPECT_TRUE (manager->knownList.getBlacklistedFiles().isEmpty());
    EXPECT_EQ (manager->getNumScanChildrenLaunched(), 1);
}

TEST_F (PluginManagerTest, theCatalogueFoldersAndBlacklistPersistAcrossARestart)
{
    addTestPlugin ("KestravaTest");
    addTestPlugin ("KestravaTestCrashOnScan");

    {
        // The inner scope destroys the first manager before the second is made, so the second can
        // only know what is on disk.
        auto manager = makeManager();
        ASSERT_TRUE (scanAndWait (*manager, false));
        ASSERT_EQ (manager->getScanStatus().numPlugins, 1);
    }

    auto manager = makeManager();
    EXPECT_EQ (knownFileNames (*manager), juce::StringArray ({ "KestravaTest" }));
    EXPECT_EQ (blacklistedNames (*manager), juce::StringArray ({ "KestravaTestCrashOnScan" }));
    EXPECT_EQ (manager->getUserFolders(), juce::StringArray ({ plugins.getFullPathName() }))
        << "lines trimmed, empty lines and duplicates dropped";

    // Known and blacklisted files are not examined again; a full rescan empties the list of
    // types first but keeps the blacklist.
    ASSERT_TRUE (scanAndWait (*manager, false));
    // The count starts at 0 for this new manager, so it shows that the scan found nothing that
    // needed a child.
    EXPECT_EQ (manager->getNumScanChildrenLaunched(), 0);
    ASSERT_TRUE (scanAndWait (*manager, true));
    // One child is enough for the one good plug-in. Had the blacklisted one been tried again, its
    // crash would have cost another.
    EXPECT_EQ (manager->getNumScanChildrenLaunched(), 1);
    EXPECT_EQ (knownFileNames (*manager), juce::StringArray ({ "KestravaTest" }));
    EXPECT_EQ (blacklistedNames (*manager), juce::StringArray ({ "KestravaTestCrashOnScan" }));
}

TEST_F (PluginManagerTest, aSecondStartWhileScanningStartsNothing)
{
    addTestPlugin ("KestravaTest");
    addTestPlugin ("KestravaTestSidechain");
    auto manager = makeManager();

    int finished = 0;
    manager->onScanFinished = [&] { ++finished; };
    ASSERT_TRUE (manager->startScan (false));
    EXPECT_TRUE (manager->getScanStatus().scanning);
    // The second call still returns true, since a scan is running, but its request for a full
    // rescan has no effect.
    EXPECT_TRUE (manager->startScan (true));
    ASSERT_TRUE (test::pumpUntil ([&] { return finished > 0; }, 60000));
    // The loop runs a little longer after the first finish, so that a second scan's callback would
    // have time to show up in the count.
    test::pumpUntil ([] { return false; }, 200);

    EXPECT_EQ (finished, 1);
    EXPECT_EQ (manager->getNumScanChildrenLaunched(), 1) << "one scan, one child for both files";
}

TEST_F (PluginManagerTest, destroyingTheManagerMidScanEndsAtOnceAndSavesTheList)
{
    addTestPlugin ("KestravaTestHangOnScan");
    auto manager = makeManager (OutOfProcessPluginScanner::defaultTimeoutMs);
    std::chrono::steady_clock::duration elapsed {};
    ASSERT_NO_FATAL_FAILURE (destroyMidScan (manager, elapsed));

    EXPECT_LT (elapsed, atOnce);
    EXPECT_TRUE (settings.getChildFile ("PluginList.xml").existsAsFile());
    EXPECT_TRUE (test::pumpUntil ([] { return test::scanChildrenOfThisProcess().empty(); }, 3000));
}

TEST_F (PluginManagerTest, destroyingTheManagerWhileTheChildHasNotConnectedEndsAtOnceAndLeavesNoChild)
{
    // Children that never open their end of the pipes: one lives on (its command line still
    // carries the switch), one is gone before the host has finished launching it. Each leaves
    // a mark first, since the host may reap the second before a look at /proc could see it.
    struct Case { const char* name; const char* script; };
    const Case cases[] = {
        { "never connects", "#!/bin/bash\ntouch \"$(dirname \"$0\")/started\"\nexec -a \"$0 $*\" sleep 60\n" },
        { "dies first", "#!/bin/bash\ntouch \"$(dirname \"$0\")/started\"\nexit 3\n" },
    };

    addTestPlugin ("KestravaTest");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto script = home.getFolder().getChildFile ("worker.sh");
        ASSERT_TRUE (script.replaceWithText (c.script, false, false, "\n"));
        ASSERT_TRUE (script.setExecutePermission (true));

        const auto pipesBefore = namedPipeDescriptors();
        auto manager = makeManager (OutOfProcessPluginScanner::defaultTimeoutMs);
        manager->setScanWorkerExecutable (script);
        const auto started = home.getFolder().getChildFile ("started");
        started.deleteFile();
        std::chrono::steady_clock::duration elapsed {};
        ASSERT_NO_FATAL_FAILURE (destroyMidScan (manager, elapsed, [&] { return started.existsAsFile(); }));

        EXPECT_LT (elapsed, atOnce) << std::chrono::duration<double> (elapsed).count() << " s";
        EXPECT_TRUE (test::scanChildrenOfThisProcess().empty()) << "ended and reaped before the manager is gone";
        EXPECT_EQ (namedPipeDescriptors(), pipesBefore);
        EXPECT_TRUE (settings.getChildFile ("PluginList.xml").existsAsFile());
    }
}

TEST_F (PluginManagerTest, aScanSignalsAndReapsOnlyTheChildrenItStarted)
{
    // Children of this process that no scan started: one has ended and waits for its owner
    // to reap it, one starts while the scan launches its own child and carries the scan
    // switch on its command line. The scan's child never connects and has to be killed.
    const auto spawn = [] (std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        // Its output away from the test's, which the test runner waits on.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const auto result = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        return result == 0 ? pid : -1;
    };

    const auto ended = spawn ({ "/bin/sh", "-c", "exit 7" });
    ASSERT_GT (ended, 0);
    siginfo_t info {};
    ASSERT_EQ (waitid (P_PID, (id_t) ended, &info, WEXITED | WNOWAIT), 0) << "ended, left unreaped";

    addTestPlugin ("KestravaTest");
    const auto script = home.getFolder().getChildFile ("worker.sh");
    ASSERT_TRUE (script.replaceWithText ("#!/bin/bash\nexec -a \"$0 $*\" sleep 60\n", false, false, "\n"));
    ASSERT_TRUE (script.setExecutePermission (true));
    auto manager = makeManager (OutOfProcessPluginScanner::defaultTimeoutMs);
    manager->setScanWorkerExecutable (script);

    pid_t decoy = -1;
    const auto scanChildren = [&]
    {
        auto children = test::scanChildrenOfThisProcess();
        children.erase (ended);
        children.erase (decoy);
        return children;
    };

    ASSERT_TRUE (manager->startScan (false));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! scanChildren().empty(); }, 10000));
    EXPECT_EQ (scanPipeFolderModes(), std::vector<int> { 0700 }) << "its pipes are no other user's to open";
    decoy = spawn ({ "/bin/bash", "-c", "exec -a 'sleep --kestravapluginscan:decoy' sleep 60" });
    ASSERT_GT (decoy, 0);
    ASSERT_TRUE (test::pumpUntil ([&] { return test::scanChildrenOfThisProcess().count (decoy) > 0; }, 5000))
        << "it looks like a scan child";
    manager.reset();

    int status = 0;
    EXPECT_EQ (waitpid (decoy, &status, WNOHANG), 0) << "still running: neither signalled nor reaped";
    EXPECT_EQ (waitpid (ended, &status, WNOHANG), ended) << "still ours to reap";
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 7);

    ::kill (decoy, SIGKILL);
    waitpid (decoy, nullptr, 0);
    EXPECT_TRUE (test::scanChildrenOfThisProcess().empty()) << "the scan's own child is gone";
}

TEST_F (PluginManagerTest, searchPathsHoldEachExistingFolderOnce)
{
    const auto missing = home.getFolder().getChildFile ("missing");
    settings.createDirectory();
    // Of these five lines two should remain: the missing folder and the relative path are dropped,
    // and the trailing slash makes no new folder, because juce::File strips it.
    settings.getChildFile ("PluginFolders.txt")
        .replaceWithText ("/usr/lib/vst3\n" + plugins.getFullPathName() + "\n" + missing.getFullPathName()
                          + "\n" + plugins.getFullPathName() + "/\nrelative/folder\n");

    // The manager is built directly, as makeManager would overwrite the folder list just written.
    PluginManager manager (settings);
    auto* vst3 = manager.formatManager.getFormat (0);
    ASSERT_NE (vst3, nullptr);
    EXPECT_EQ (vst3->getName(), "VST3");

    const auto paths = manager.getSearchPaths (*vst3);
    int usrLib = 0, ours = 0;
    for (int i = 0; i < paths.getNumPaths(); ++i)
    {
        EXPECT_TRUE (paths[i].isDirectory()) << paths[i].getFullPathName();
        usrLib += paths[i] == juce::File ("/usr/lib/vst3") ? 1 : 0;
        ours += paths[i] == plugins ? 1 : 0;
    }
    // The count has to be exactly one, so the test needs /usr/lib/vst3 to exist on the machine.
    EXPECT_EQ (usrLib, 1) << "a user folder equal to a default one is searched once";
    EXPECT_EQ (ours, 1);

    manager.setDefaultLocationsSearched (false);
    EXPECT_EQ (manager.getSearchPaths (*vst3).getNumPaths(), 2);
}

TEST_F (PluginManagerTest, filesLeftInTheCrashGuardAreBlacklistedAtTheNextStart)
{
    settings.createDirectory();
    const auto crashed = plugins.getChildFile ("Crashed.vst3").getFullPathName();
    // The crashed file itself is never created: its path in the crash guard is enough to have it
    // blacklisted.
    settings.getChildFile ("PluginScanCrashGuard.txt").replaceWithText (crashed + "\n");
    settings.getChildFile ("PluginList.xml").replaceWithText ("this is not XML");

    // No scan is started; the constructor alone reads both files, and the broken list must not
    // keep it from applying the crash guard.
    PluginManager manager (settings);
    EXPECT_EQ (manager.knownList.getNumTypes(), 0) << "a list that does not parse leaves the list empty";
    EXPECT_TRUE (manager.knownList.getBlacklistedFiles().contains (crashed));
}

} // namespace kestrava
