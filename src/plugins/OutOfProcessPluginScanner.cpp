#include "plugins/OutOfProcessPluginScanner.h"

#include "plugins/PluginScanWorker.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrava
{

namespace
{
    std::string scanSwitchMarker()
    {
        return std::string ("--") + PluginScanWorker::processSwitch + ":";
    }

    std::string readCommandLine (const std::string& pid)
    {
        std::ifstream cmdlineFile ("/proc/" + pid + "/cmdline", std::ios::binary);
        return std::string ((std::istreambuf_iterator<char> (cmdlineFile)), std::istreambuf_iterator<char>());
    }

    /** This process's running children that are scan children (found through /proc: JUCE's
        ChildProcess keeps the pid to itself, and reaps nothing on Linux), and with
        includeEnded its children that have ended and not been reaped: their command line is
        gone, and this program starts no other children. */
    std::set<pid_t> findScanChildren (bool includeEnded = false)
    {
        std::set<pid_t> children;
        const auto self = getpid();
        const auto marker = scanSwitchMarker();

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

            if ((includeEnded && state == 'Z') || readCommandLine (name).find (marker) != std::string::npos)
                children.insert ((pid_t) std::stol (name));
        }

        closedir (dir);
        return children;
    }

    /** The pipe the host writes to and the child pid reads, named as JUCE names it from the
        pipe name on the child's command line; empty when there is none. */
    std::string childInputPipePath (pid_t pid)
    {
        const auto cmdline = readCommandLine (std::to_string (pid));
        const auto marker = scanSwitchMarker();
        const auto switchStart = cmdline.find (marker);
        if (switchStart == std::string::npos)
            return {};

        const auto nameStart = switchStart + marker.size();
        const auto nameEnd = cmdline.find_first_of (std::string (" \0", 2), nameStart);
        const auto name = juce::String (cmdline.substr (nameStart, nameEnd == std::string::npos ? std::string::npos
                                                                                                : nameEnd - nameStart)).trim();
        if (name.isEmpty())
            return {};

        return ("/tmp/" + juce::File::createLegalFileName (name) + "_out").toStdString();
    }

    /** The pipes of the JUCE connections this process has open, from their "_in" ends, which
        the host opens before it starts writing: "/tmp/<name>". */
    std::set<std::string> findOwnPipes()
    {
        std::set<std::string> pipes;
        auto* dir = opendir ("/proc/self/fd");
        if (dir == nullptr)
            return pipes;

        const std::string folder ("/tmp/"), suffix ("_in");
        while (auto* entry = readdir (dir))
        {
            char target[4096];
            const auto link = std::string ("/proc/self/fd/") + entry->d_name;
            const auto length = readlink (link.c_str(), target, sizeof (target));
            if (length <= 0 || (size_t) length >= sizeof (target))
                continue;

            const std::string path (target, (size_t) length);
            if (path.size() > folder.size() + suffix.size() && path.compare (0, folder.size(), folder) == 0
                && path.compare (path.size() - suffix.size(), suffix.size(), suffix) == 0)
                pipes.insert (path.substr (0, path.size() - suffix.size()));
        }

        closedir (dir);
        return pipes;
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

void OutOfProcessPluginScanner::setCancelled (bool shouldCancel)
{
    cancelled.store (shouldCancel);
    if (! shouldCancel)
        return;

    // JUCE's pipe write waits for the child to open its end, 8 s per message; a child that is
    // slow to start holds the scan thread in the launch (its start message) that long. Our own
    // reader lets the writes through. A child launched a moment ago may not show its command
    // line yet, nor its pipe exist.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (500);
    for (;;)
    {
        bool held = false;
        for (auto pid : findScanChildren())
            held = holdPipeOpen (childInputPipePath (pid)) || held;

        if (! held && launching.load())
        {
            // A child that died before connecting has no command line left; the launch's pipe
            // is the one this process opened since the launch began.
            std::set<std::string> before;
            {
                const std::lock_guard<std::mutex> lock (readersMutex);
                before = pipesBeforeLaunch;
            }

            for (const auto& pipe : findOwnPipes())
                if (before.count (pipe) == 0)
                    held = holdPipeOpen (pipe + "_out") || held;
        }

        if (held || ! launching.load() || std::chrono::steady_clock::now() >= deadline)
            return;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

bool OutOfProcessPluginScanner::holdPipeOpen (const std::string& path)
{
    if (path.empty())
        return false;

    const std::lock_guard<std::mutex> lock (readersMutex);
    for (const auto& reader : pipeReaders)
        if (reader.first == path)
            return true;

    // Never read: a FIFO's data goes to whichever reader reads, and that is the child alone.
    // Read-write, so the open does not wait for a writer.
    const auto fd = ::open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;

    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISFIFO (info.st_mode))
    {
        ::close (fd);
        return false;
    }

    pipeReaders.emplace_back (path, fd);
    return true;
}

void OutOfProcessPluginScanner::closePipeReaders()
{
    const std::lock_guard<std::mutex> lock (readersMutex);
    for (const auto& reader : pipeReaders)
        ::close (reader.second);
    pipeReaders.clear();
}

bool OutOfProcessPluginScanner::launchChild()
{
    juce::File executable;
    {
        const std::lock_guard<std::mutex> lock (settingsMutex);
        executable = workerExecutable;
    }

    // Paired with setCancelled: either it sees the launch, or the launch sees the cancel.
    launching.store (true);
    if (isCancelled())
    {
        launching.store (false);
        return false;
    }

    const auto before = findScanChildren (true);
    {
        const std::lock_guard<std::mutex> lock (readersMutex);
        pipesBeforeLaunch = findOwnPipes();
    }
    coordinator = std::make_unique<Coordinator>();

    // No stream flags: the child's output goes to /dev/null. A pipe that nobody reads blocks
    // a chatty plug-in once it fills, and a working plug-in would then time out.
    if (! coordinator->launchWorkerProcess (executable, PluginScanWorker::processSwitch, 0, 0))
    {
        coordinator.reset();
        for (auto pid : findScanChildren (true))
            if (before.count (pid) == 0)
                waitpid (pid, nullptr, WNOHANG);
        closePipeReaders();
        launching.store (false);
        return false;
    }

    childrenLaunched.fetch_add (1, std::memory_order_relaxed);
    childPid = -1;
    for (auto pid : findScanChildren (true))
        if (before.count (pid) == 0)
            childPid = pid;

    // Every later write (requests, pings, the end and kill messages) then goes through at
    // once, even when the child never opens its end or has died.
    if (childPid > 0)
        holdPipeOpen (childInputPipePath (childPid));

    launching.store (false);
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

        // Its kill message is written while our reader still holds the pipe open.
        coordinator.reset();
    }

    if (childPid <= 0)
    {
        closePipeReaders();
        return;
    }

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
    closePipeReaders();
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

        // Writes to a child that died still succeed (our reader takes them), so ask the system.
        if (childPid > 0 && reapIfEnded (childPid))
        {
            childPid = -1;
            return Outcome::failed;
        }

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
        if (isCancelled())
            return true;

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
