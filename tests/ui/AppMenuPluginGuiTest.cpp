// The application menu's scan items against a real scan of the test plug-ins, in child
// processes of the built application, with real input on the test's display.

#include "ui/MainComponent.h"

#include "plugins/TestPlugins.h"
#include "AppMenuInput.h"
#include "MainWindowFixture.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (AppMenuPluginGui, scanItemsWaitForTheScanAndClearingEmptiesTheSavedBlacklist)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    // The scan starts in the last folder: the crashing file is done before the hanging one.
    const auto pluginsFolder = juce::File::createTempFile ("kestrava-menu-plugins");
    struct Removal
    {
        ~Removal() { folder.deleteRecursively(); }
        juce::File folder;
    } removal { pluginsFolder };
    const auto crashing = pluginsFolder.getChildFile ("crashing"), hanging = pluginsFolder.getChildFile ("hanging");
    ASSERT_TRUE (crashing.createDirectory() && hanging.createDirectory());
    for (const auto* variant : { "KestravaTest", "KestravaTestCrashOnScan" })
        ASSERT_TRUE (test::copyBundle (test::testPluginBundle (variant), crashing, variant)) << variant;
    ASSERT_TRUE (test::copyBundle (test::testPluginBundle ("KestravaTestHangOnScan"), hanging, "KestravaTestHangOnScan"));

    test::MainOnScreen s ({}, { hanging.getFullPathName(), crashing.getFullPathName() });
    ASSERT_TRUE (s.core.pluginFoldersWritten);
    auto& manager = s.core.pluginManager;
    manager.setDefaultLocationsSearched (false);
    manager.setScanWorkerExecutable (juce::File (KESTRAVA_APP_PATH));
    // Long enough for the menu to be read while the hanging file holds the scan, even on a
    // loaded machine; the test waits for it once.
    manager.setScanTimeoutMs (8000);
    ASSERT_TRUE (s.show());
    auto& main = *s.main;

    bool finished = false;
    manager.onScanFinished = [&] { finished = true; };
    ASSERT_TRUE (test::chooseFromAppMenu (s.input, main, {}, "Cauta plugin-uri noi"));
    ASSERT_TRUE (manager.isScanRunning());

    // The crashing file is on the blacklist while the hanging one is examined: the blacklist
    // is not empty, yet nothing about it can be chosen while the scan may still append to it.
    ASSERT_TRUE (test::pumpUntil ([&] { return manager.getScanStatus().numBlacklisted == 1; }, 60000));
    EXPECT_TRUE (test::pumpUntil ([&] {
        const auto info = main.getInfoText();
        return (info.contains ("scanare VST3 ") && info.contains (" %  ") && info.endsWith ("   (1 pe lista neagra)"))
            || ! manager.isScanRunning();
    })) << main.getInfoText();
    EXPECT_TRUE (manager.isScanRunning()) << "the information line was not read during the scan";
    auto* menu = test::openAppMenu (s.input, main);
    ASSERT_NE (menu, nullptr);
    const auto stillScanning = manager.isScanRunning();
    for (const auto* item : { "Cauta plugin-uri noi", "Rescaneaza toate plugin-urile", "Goleste lista neagra" })
        EXPECT_FALSE (test::shownItem (*menu, item).enabled) << item;
    EXPECT_TRUE (test::shownItem (*menu, "Setari audio...").enabled);
    EXPECT_TRUE (test::shownItem (*menu, "Sesiune").enabled);
    ASSERT_TRUE (stillScanning) << "the scan ended before the menu was read; give the hanging file longer";
    ASSERT_TRUE (test::closeMenus (s.input));

    ASSERT_TRUE (test::pumpUntil ([&] { return finished; }, 60000));
    manager.onScanFinished = nullptr;
    ASSERT_EQ (manager.knownList.getBlacklistedFiles().size(), 2);
    EXPECT_EQ (manager.knownList.getNumTypes(), 1);
    EXPECT_TRUE (test::pumpUntil ([&] { return main.getInfoText().endsWith ("1 plugin-uri   (2 pe lista neagra)"); }))
        << main.getInfoText();

    // A leftover from a scan that crashed this process would bring its names back at the
    // next start: clearing deletes it too.
    manager.getCrashGuardFile().replaceWithText (crashing.getChildFile ("KestravaTestCrashOnScan.vst3").getFullPathName());
    menu = test::openAppMenu (s.input, main);
    ASSERT_NE (menu, nullptr);
    EXPECT_TRUE (test::shownItem (*menu, "Goleste lista neagra").enabled);
    EXPECT_TRUE (test::shownItem (*menu, "Cauta plugin-uri noi").enabled);
    ASSERT_TRUE (test::clickMenuItem (s.input, *menu, "Goleste lista neagra"));

    EXPECT_TRUE (manager.knownList.getBlacklistedFiles().isEmpty());
    EXPECT_FALSE (manager.getCrashGuardFile().exists());
    EXPECT_EQ (manager.getScanStatus().numBlacklisted, 0);
    const auto saved = juce::parseXML (manager.getListFile());
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getChildByName ("BLACKLISTED"), nullptr) << "the saved list has no blacklist left";
    EXPECT_NE (saved->getChildByName ("PLUGIN"), nullptr) << "the known plug-in stays";
    EXPECT_TRUE (test::pumpUntil ([&] { return main.getInfoText().endsWith ("1 plugin-uri"); })) << main.getInfoText();

    menu = test::openAppMenu (s.input, main);
    ASSERT_NE (menu, nullptr);
    EXPECT_FALSE (test::shownItem (*menu, "Goleste lista neagra").enabled);
    ASSERT_TRUE (test::closeMenus (s.input));
}

} // namespace kestrava
