#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

namespace kestrava
{

class OutOfProcessPluginScanner;

/** The plug-in catalogue: the format manager every instance is created through, the known
    plug-ins with their blacklist ("PluginList.xml"), the user's extra folders
    ("PluginFolders.txt") and the background scan, which examines each file in a child process.

    Message thread, except where a member says otherwise.
*/
class PluginManager final
{
public:
    /** The scan's snapshot for the status line. */
    struct ScanStatus
    {
        bool scanning = false;
        /** The directory scanner's progress for the format being scanned; 1 after a scan. */
        float progress = 0.0f;
        juce::String formatName;
        /** The next file that will be examined. */
        juce::String pluginName;
        int numPlugins = 0;
        int numBlacklisted = 0;
    };

    /** Loads the list, the user folders and the crash guard's leftovers from dataFolder
        (created when missing). Starts no scan. */
    explicit PluginManager (const juce::File& dataFolder);

    /** Cancels a running scan (waiting for it at most 15 s) and saves the list. */
    ~PluginManager();

    /** Writes "PluginList.xml"; false when the list gives no XML or the write fails. */
    bool saveList();

    /** Starts the background scan of the files not yet known (all of them when rescanAll;
        the blacklist stays). True when a scan runs afterwards; a running scan is left alone. */
    bool startScan (bool rescanAll);

    ScanStatus getScanStatus() const;

    /** The folders scanned for format: its default locations (unless switched off), then the
        user folders, each once, existing folders only. */
    juce::FileSearchPath getSearchPaths (juce::AudioPluginFormat& format) const;

    const juce::StringArray& getUserFolders() const noexcept { return userFolders; }

    /** Scan settings, for a scan started afterwards. The default locations, the child's time-out
        per file (120 s) and the executable started as the child (this program). */
    void setDefaultLocationsSearched (bool shouldSearch) noexcept { searchDefaultLocations.store (shouldSearch, std::memory_order_relaxed); }
    void setScanTimeoutMs (int timeoutMs);
    void setScanWorkerExecutable (const juce::File& executable);

    /** Any thread: the child processes started and the ones that had to be killed. */
    int getNumScanChildrenLaunched() const;
    int getNumScanChildrenKilled() const;

    const juce::File& getListFile() const noexcept { return listFile; }
    const juce::File& getFoldersFile() const noexcept { return foldersFile; }
    const juce::File& getCrashGuardFile() const noexcept { return crashGuardFile; }

    /** Runs on the message thread after a scan ended and the list was saved. */
    std::function<void()> onScanFinished;

    juce::AudioPluginFormatManager formatManager;
    /** Shared with the scan thread under JUCE's own list lock. */
    juce::KnownPluginList knownList;

private:
    class ScanThread;

    void runScan (bool rescanAll, juce::Thread& thread);
    void setStatus (bool scanning, float progress, const juce::String& formatName, const juce::String& pluginName);
    void publishBlacklistCount();

    const juce::File listFile, foldersFile, crashGuardFile;
    OutOfProcessPluginScanner* scanner = nullptr;
    juce::StringArray userFolders;
    std::atomic<bool> searchDefaultLocations { true };
    std::unique_ptr<ScanThread> scanThread;

    /** Guards the scan status. While a scan runs, its numBlacklisted is the count the scan
        thread last published: JUCE's list appends to its blacklist under no lock of its own. */
    juce::CriticalSection progressLock;
    ScanStatus status;

    std::shared_ptr<bool> alive;

    JUCE_DECLARE_NON_COPYABLE (PluginManager)
};

} // namespace kestrava
