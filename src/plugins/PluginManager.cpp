/*
 * Keeps a persistent catalogue of plug-ins and fills it on a background thread, one file at a
 * time. Construction restores the list, then the user folders, then the blacklistings left by an
 * interrupted scan. startScan launches the thread that runs runScan, which walks the formats,
 * feeds the shared list and publishes its progress under progressLock for getScanStatus to copy.
 * When the walk ends, saving and the finished callback are posted to the message thread, where a
 * shared flag tells whether the manager still exists.
 */
#include "plugins/PluginManager.h"

#include "plugins/OutOfProcessPluginScanner.h"

namespace kestrava
{

class PluginManager::ScanThread final : public juce::Thread
{
public:
    ScanThread (PluginManager& managerToUse, bool rescan)
        : juce::Thread ("Kestrava plugin scan"), manager (managerToUse), rescanAll (rescan)
    {
    }

    // Stops the thread before the members that run() uses go away; a juce::Thread must not be
    // destroyed while running.
    ~ScanThread() override { stopThread (15000); }

    void run() override { manager.runScan (rescanAll, *this); }

private:
    PluginManager& manager;
    const bool rescanAll;

    JUCE_DECLARE_NON_COPYABLE (ScanThread)
};

//==============================================================================
PluginManager::PluginManager (const juce::File& dataFolder)
    : listFile (dataFolder.getChildFile ("PluginList.xml")),
      foldersFile (dataFolder.getChildFile ("PluginFolders.txt")),
      crashGuardFile (dataFolder.getChildFile ("PluginScanCrashGuard.txt")),
      alive (std::make_shared<bool> (true))
{
    if (! dataFolder.isDirectory())
        dataFolder.createDirectory();

    formatManager.addDefaultFormats();

    auto ownedScanner = std::make_unique<OutOfProcessPluginScanner>();
    // The list takes ownership below, so this plain pointer stays usable only as long as knownList
    // keeps the scanner.
    scanner = ownedScanner.get();
    knownList.setCustomScanner (std::move (ownedScanner));

    if (listFile.existsAsFile())
        if (const auto xml = juce::parseXML (listFile))
            knownList.recreateFromXml (*xml);

    userFolders.clear();
    if (foldersFile.existsAsFile())
    {
        juce::StringArray lines;
        foldersFile.readLines (lines);
        for (auto line : lines)
        {
            // Blank lines and exact repeats are dropped. A relative path is kept here, but
            // getSearchPaths passes over it.
            line = line.trim();
            if (line.isNotEmpty())
                userFolders.addIfNotAlreadyThere (line);
        }
    }

    // Must follow recreateFromXml, which replaces the list's contents and would discard
    // blacklistings added earlier.
    juce::PluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal (knownList, crashGuardFile);
}

PluginManager::~PluginManager()
{
    *alive = false;

    if (scanThread != nullptr)
    {
        // The scan loop looks at the exit signal only between files, so the scanner is told as
        // well, before the wait begins.
        scanner->setCancelled (true);
        scanThread->signalThreadShouldExit();
        scanThread->stopThread (15000);
        scanThread.reset();

        const juce::ScopedLock sl (progressLock);
        status.scanning = false;
    }

    // Also keeps what a cancelled scan had found so far, since the posted save no longer runs once
    // alive is false.
    saveList();
}

bool PluginManager::saveList()
{
    const auto xml = knownList.createXml();
    if (xml == nullptr)
        return false;

    // Through a temporary file, so a failed write leaves the old list in place.
    return xml->writeTo (listFile);
}

void PluginManager::setScanTimeoutMs (int timeoutMs)
{
    scanner->setTimeoutMs (timeoutMs);
}

void PluginManager::setScanWorkerExecutable (const juce::File& executable)
{
    scanner->setWorkerExecutable (executable);
}

int PluginManager::getNumScanChildrenLaunched() const
{
    return scanner->getNumChildrenLaunched();
}

int PluginManager::getNumScanChildrenKilled() const
{
    return scanner->getNumChildrenKilled();
}

//==============================================================================
juce::FileSearchPath PluginManager::getSearchPaths (juce::AudioPluginFormat& format) const
{
    juce::FileSearchPath path;
    if (searchDefaultLocations.load (std::memory_order_relaxed))
        path = format.getDefaultLocationsToSearch();

    // Linux names are case-sensitive: juce::File compares them exactly.
    for (const auto& folder : userFolders)
        if (juce::File::isAbsolutePath (folder))
            path.addIfNotAlreadyThere (juce::File (folder));

    // Runs backwards because a removal shifts the later entries down: with three paths and the
    // middle one missing, it visits 2, removes 1, then still checks 0.
    for (int i = path.getNumPaths(); --i >= 0;)
        if (! path[i].isDirectory())
            path.remove (i);

    return path;
}

bool PluginManager::startScan (bool rescanAll)
{
    // A request during a scan changes nothing: asking for a full rescan while a partial one runs
    // returns true, but the list is not cleared.
    if (scanThread != nullptr && scanThread->isThreadRunning())
        return true;

    scanThread.reset();
    scanner->setCancelled (false);

    setStatus (false, 0.0f, {}, {});
    // Reads the blacklist while no scan thread exists that could be appending to it.
    publishBlacklistCount();
    setStatus (true, 0.0f, {}, {});

    scanThread = std::make_unique<ScanThread> (*this, rescanAll);
    if (scanThread->startThread())
        return true;

    scanThread.reset();
    setStatus (false, 0.0f, {}, {});
    return false;
}

PluginManager::ScanStatus PluginManager::getScanStatus() const
{
    ScanStatus result;
    {
        const juce::ScopedLock sl (progressLock);
        result = status;
    }
    result.numPlugins = knownList.getNumTypes();

    // No scan: nothing but this thread changes the blacklist (a scan's last change came
    // before it said it had finished, under the lock just taken).
    if (! result.scanning)
        result.numBlacklisted = knownList.getBlacklistedFiles().size();
    return result;
}

void PluginManager::publishBlacklistCount()
{
    // On the thread that may change the blacklist: the scan thread while a scan runs, the
    // message thread before one starts.
    const auto count = knownList.getBlacklistedFiles().size();
    const juce::ScopedLock sl (progressLock);
    status.numBlacklisted = count;
}

// Leaves numBlacklisted untouched, so the last published count survives each progress update.
void PluginManager::setStatus (bool scanning, float progress, const juce::String& formatName,
                               const juce::String& pluginName)
{
    const juce::ScopedLock sl (progressLock);
    status.scanning = scanning;
    status.progress = progress;
    status.formatName = formatName;
    status.pluginName = pluginName;
}

void PluginManager::runScan (bool rescanAll, juce::Thread& thread)
{
    if (rescanAll)
        knownList.clear();

    for (auto* format : formatManager.getFormats())
    {
        if (thread.threadShouldExit())
            break;

        if (! format->canScanForPlugins())
            continue;

        juce::PluginDirectoryScanner directoryScanner (knownList, *format, getSearchPaths (*format),
                                                       true, crashGuardFile, true);

        while (! thread.threadShouldExit())
        {
            setStatus (true, directoryScanner.getProgress(), format->getName(),
                       directoryScanner.getNextPluginFileThatWillBeScanned());

            juce::String name;
            // The first argument tells JUCE to skip files already listed and up to date; a full
            // rescan passes false.
            const auto more = directoryScanner.scanNextFile (! rescanAll, name);
            publishBlacklistCount();
            if (! more)
                break;
        }
        // The directory scanner's destruction ends the child (scanFinished).
    }

    // Comes before the post, so onScanFinished finds scanning already false. Progress becomes 1
    // even when the scan was cut short.
    setStatus (false, 1.0f, {}, {});

    juce::MessageManager::callAsync ([this, token = alive]
    {
        // The token is captured by value and outlives the manager, so it can be tested before this
        // is touched. The destructor clears it on this same thread, hence a plain bool is enough.
        if (! *token)
            return;

        saveList();
        if (onScanFinished)
            onScanFinished();
    });
}

} // namespace kestrava
