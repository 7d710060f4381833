#include "plugins/OutOfProcessPluginScanner.h"

#include "plugins/PluginScanWorker.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrava
{

namespace
{
    /** This process's running children that are scan children (found through /proc: JUCE's
        ChildProcess keeps the pid to itself, and reaps nothing on Linux). */
    std::set<pid_t> findScanChildren()
    {
        std::set<pid_t> children;
        const auto self = getpid();
        const std::string marker = std::string ("--") + PluginScanWorker::processSwitch + ":";

        auto* dir = opendir ("/proc");
        if (dir == nullptr)
            return children;

        while (auto* entry = readdir (dir))
        {
            const std::string name (entry->d_name);
            if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
                continue;

            std::ifstream statFile ("/proc/" + name + "/stat");
            std::string stat;
            std::getline (statFile, stat);
            const auto close = stat.rfind (')');
            if (close == std::string::npos)
                continue;

            char state = 0;
            long parent = -1;
            if (std::sscanf (stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent != self)
                continue;

            std::ifstream cmdlineFile ("/proc/" + name + "/cmdline", std::ios::binary);
            const std::string cmdline ((std::istreambuf_iterator<char> (cmdlineFile)), std::istreambuf_iterator<char>());
            if (cmdline.find (marker) != std::string::npos)
                children.insert ((pid_t) std::stol (name));
        }

        closedir (dir);
        return children;
    }

    /** Reaps pid once it has ended; true when it has (or is not our child any more). */
    bool reapIfEnded (pid_t pid)
    {
        int status = 0;
        const auto result = waitpid (pid, &status, WNOHANG);
        return result == pid || (result < 0 && errno == ECHILD);
    }
}

//==============================================================================
OutOfProcessPluginScanner::Coordinator::~Coordinator()
{
    // Before this object's members go: the connection thread calls into them until then.
    killWorkerProcess();
}

void OutOfProcessPluginScanner::Coordinator::handleMessageFromWorker (const juce::MemoryBlock& message)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (message.matches (PluginScanWorker::readyMessage, std::strlen (PluginScanWorker::readyMessage)))
        {
            connected = true;
            return;
        }

        reply = juce::String::fromUTF8 (static_cast<const char*> (message.getData()), (int) message.getSize());
        gotReply = true;
    }
    condition.notify_all();
}

void OutOfProcessPluginScanner::Coordinator::handleConnectionLost()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lost = true;
    }
    condition.notify_all();
}

//==============================================================================
OutOfProcessPluginScanner::OutOfProcessPluginScanner()
    : workerExecutable (juce::File::getSpecialLocation (juce::File::currentExecutableFile))
{
}

OutOfProcessPluginScanner::~OutOfProcessPluginScanner()
{
    endChild();
}

void OutOfProcessPluginScanner::setWorkerExecutable (const juce::File& executable)
{
    const std::lock_guard<std::mutex> lock (settingsMutex);
    workerExecutable = executable;
}

void OutOfProcessPluginScanner::scanFinished()
{
    endChild();
}

bool OutOfProcessPluginScanner::launchChild()
{
    juce::File executable;
    {
        const std::lock_guard<std::mutex> lock (settingsMutex);
        executable = workerExecutable;
    }

    const auto before = findScanChildren();
    coordinator = std::make_unique<Coordinator>();

    // No stream flags: the child's output goes to /dev/null. A pipe that nobody reads blocks
    // a chatty plug-in once it fills, and a working plug-in would then time out.
    if (! coordinator->launchWorkerProcess (executable, PluginScanWorker::processSwitch, 0, 0))
    {
        coordinator.reset();
        for (auto pid : findScanChildren())
            if (before.count (pid) == 0)
                waitpid (pid, nullptr, WNOHANG);
        return false;
    }

    childrenLaunched.fetch_add (1, std::memory_order_relaxed);
    childPid = -1;
    for (auto pid : findScanChildren())
        if (before.count (pid) == 0)
            childPid = pid;
    return true;
}

void OutOfProcessPluginScanner::endChild()
{
    if (coordinator != nullptr)
    {
        bool connectionLost = false, childConnected = false;
        {
            const std::lock_guard<std::mutex> lock (coordinator->mutex);
            connectionLost = coordinator->lost;
            childConnected = coordinator->connected;
        }

        if (! childConnected && childPid > 0)
        {
            // It has examined nothing, and may never read an end message.
            if (! reapIfEnded (childPid))
            {
                ::kill (childPid, SIGKILL);
                waitpid (childPid, nullptr, 0);
                childrenKilled.fetch_add (1, std::memory_order_relaxed);
            }
            childPid = -1;
        }
        else if (! connectionLost)
        {
            // The child ends itself at once on this message, even inside a hanging plug-in.
            coordinator->sendMessageToWorker ({ PluginScanWorker::endMessage, std::strlen (PluginScanWorker::endMessage) });
        }

        coordinator.reset();
    }

    if (childPid <= 0)
        return;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    while (! reapIfEnded (childPid))
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill (childPid, SIGKILL);
            waitpid (childPid, nullptr, 0);
            childrenKilled.fetch_add (1, std::memory_order_relaxed);
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    childPid = -1;
}

OutOfProcessPluginScanner::Outcome OutOfProcessPluginScanner::sendAndWait (const juce::String& request,
                                                                         juce::String& replyText)
{
    {
        const std::lock_guard<std::mutex> lock (coordinator->mutex);
        coordinator->gotReply = false;
        coordinator->reply.clear();
        if (coordinator->lost)
            return Outcome::failed;
    }

    const juce::MemoryBlock message (request.toRawUTF8(), request.getNumBytesAsUTF8());
    if (! coordinator->sendMessageToWorker (message))
        return Outcome::failed;

    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::milliseconds (timeoutMs.load (std::memory_order_relaxed));

    std::unique_lock<std::mutex> lock (coordinator->mutex);
    for (;;)
    {
        if (coordinator->gotReply)
        {
            replyText = coordinator->reply;
            return Outcome::reply;
        }

        if (coordinator->lost)
            return Outcome::failed;

        if (isCancelled())
            return Outcome::cancelled;

        if (std::chrono::steady_clock::now() >= deadline)
            return Outcome::failed;

        coordinator->condition.wait_for (lock, std::chrono::milliseconds (50));
    }
}

void OutOfProcessPluginScanner::examineHere (juce::AudioPluginFormat& format,
                                             juce::OwnedArray<juce::PluginDescription>& result,
                                             const juce::String& fileOrIdentifier)
{
    format.findAllTypesForFile (result, fileOrIdentifier);
}

bool OutOfProcessPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                    juce::OwnedArray<juce::PluginDescription>& result,
                                                    const juce::String& fileOrIdentifier)
{
    if (isCancelled())
        return true;

    if (format.isTrivialToScan())
    {
        examineHere (format, result, fileOrIdentifier);
        return true;
    }

    if (coordinator == nullptr && ! launchChild())
    {
        // No child: examine it here; the crash guard protects the next start.
        examineHere (format, result, fileOrIdentifier);
        return true;
    }

    juce::String replyText;
    switch (sendAndWait (format.getName() + "\n" + fileOrIdentifier, replyText))
    {
        case Outcome::failed:
            endChild();
            return false;

        case Outcome::cancelled:
            endChild();
            return true;

        case Outcome::reply:
            break;
    }

    if (const auto xml = juce::parseXML (replyText); xml != nullptr && xml->getTagName().equalsIgnoreCase ("KESTRAVA_SCAN"))
    {
        for (const auto* element : xml->getChildIterator())
        {
            juce::PluginDescription description;
            if (description.loadFromXml (*element))
                result.add (new juce::PluginDescription (description));
        }
    }

    return true;
}

} // namespace kestrava
