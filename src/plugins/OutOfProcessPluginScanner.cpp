#include "plugins/OutOfProcessPluginScanner.h"

#include "plugins/PluginScanWorker.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrava
{

namespace
{
    /** The header juce::ChildProcessWorker's connection puts before every message. */
    constexpr juce::uint32 workerConnectionHeader = 0x712baf04;

    /** A read or write that waits this long counts as a lost connection. The child's side
        sends a keep-alive every second and ends itself after about as long without one. */
    constexpr int connectionTimeoutMs = 8000;
    constexpr auto keepAliveInterval = std::chrono::seconds (1);

    juce::MemoryBlock textMessage (const char* text)
    {
        return { text, std::strlen (text) };
    }
}

//==============================================================================
OutOfProcessPluginScanner::Coordinator::Coordinator()
    : juce::InterprocessConnection (false, workerConnectionHeader)
{
}

OutOfProcessPluginScanner::Coordinator::~Coordinator()
{
    // Before this object's members go: the connection thread calls into them until then.
    disconnect (4000, Notify::no);
}

void OutOfProcessPluginScanner::Coordinator::messageReceived (const juce::MemoryBlock& message)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (message.matches (PluginScanWorker::readyMessage, std::strlen (PluginScanWorker::readyMessage)))
        {
            connected = true;
            return;
        }

        // Replies are XML documents; anything else is the child connection's keep-alive.
        if (message.getSize() == 0 || static_cast<const char*> (message.getData())[0] != '<')
            return;

        reply = juce::String::fromUTF8 (static_cast<const char*> (message.getData()), (int) message.getSize());
        gotReply = true;
    }
    condition.notify_all();
}

void OutOfProcessPluginScanner::Coordinator::connectionLost()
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
    if (isCancelled())
        return false;

    std::string executable;
    {
        const std::lock_guard<std::mutex> lock (settingsMutex);
        executable = workerExecutable.getFullPathName().toStdString();
    }

    // The pipes live in a folder only this user can enter: in /tmp itself anyone could open
    // them and read the requests or the replies.
    char folderTemplate[] = "/tmp/kestrava-scan-XXXXXX";
    if (::mkdtemp (folderTemplate) == nullptr)
        return false;

    pipeFolder = folderTemplate;
    const auto pipePath = pipeFolder + "/pipe";

    coordinator = std::make_unique<Coordinator>();
    if (! coordinator->createPipe (pipePath, connectionTimeoutMs, true))
    {
        endChild();
        return false;
    }

    // Held open, never read (a FIFO's data goes to whichever reader reads): every write then
    // goes through at once, even while the child has not opened its end, or has died.
    if (auto* dir = ::opendir (pipeFolder.c_str()))
    {
        while (auto* entry = ::readdir (dir))
        {
            const auto path = pipeFolder + "/" + entry->d_name;
            struct stat info {};
            if (::lstat (path.c_str(), &info) == 0 && S_ISFIFO (info.st_mode))
                if (const auto fd = ::open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                    pipeHolders.push_back (fd);
        }
        ::closedir (dir);
    }

    auto switchArgument = std::string ("--") + PluginScanWorker::processSwitch + ":" + pipePath;
    char* argv[] = { executable.data(), switchArgument.data(), nullptr };

    // Its output goes to /dev/null: a pipe that nobody reads blocks a chatty plug-in once it
    // fills, and a working plug-in would then time out.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);

    pid_t pid = -1;
    const auto result = ::posix_spawn (&pid, executable.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy (&actions);

    if (result != 0)
    {
        endChild();
        return false;
    }

    childPid = pid;
    requestsSentToChild = 0;
    childrenLaunched.fetch_add (1, std::memory_order_relaxed);
    return true;
}

bool OutOfProcessPluginScanner::childHasEnded()
{
    if (childPid <= 0)
        return true;

    int status = 0;
    const auto result = ::waitpid (childPid, &status, WNOHANG);
    if (result == childPid || (result < 0 && errno == ECHILD))
    {
        childPid = -1;
        return true;
    }
    return false;
}

void OutOfProcessPluginScanner::killChild()
{
    if (childHasEnded())
        return;

    ::kill (childPid, SIGKILL);
    while (::waitpid (childPid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    childPid = -1;
    childrenKilled.fetch_add (1, std::memory_order_relaxed);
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

        // One that has not connected has examined nothing, and may never read an end message;
        // one that has ends itself at once on it, even inside a hanging plug-in.
        if (! childConnected)
            killChild();
        else if (! connectionLost && ! childHasEnded())
            coordinator->sendMessage (textMessage (PluginScanWorker::endMessage));

        coordinator.reset();
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    while (! childHasEnded())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            killChild();
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    for (auto fd : pipeHolders)
        ::close (fd);
    pipeHolders.clear();

    if (! pipeFolder.empty())
    {
        juce::File (pipeFolder).deleteRecursively();
        pipeFolder.clear();
    }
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

    if (childHasEnded() || ! coordinator->sendMessage ({ request.toRawUTF8(), request.getNumBytesAsUTF8() }))
        return Outcome::failed;

    ++requestsSentToChild;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds (timeoutMs.load (std::memory_order_relaxed));
    auto nextKeepAlive = start + keepAliveInterval;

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

        // Writes to a child that died still succeed (our holder takes them), so ask the system.
        if (childHasEnded())
            return Outcome::failed;

        if (isCancelled())
            return Outcome::cancelled;

        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Outcome::timedOut;

        if (now >= nextKeepAlive)
        {
            // Without it the child's connection gives up on a host that seems gone, however
            // long the plug-in takes.
            lock.unlock();
            coordinator->sendMessage (textMessage (PluginScanWorker::keepAliveMessage));
            lock.lock();
            nextKeepAlive = now + keepAliveInterval;
            continue;
        }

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

    // One child examines many files, and a thread that one of them left running can kill it
    // while it works on the next. So a file whose child died after examining others is tried
    // once more in a fresh child, and blacklisted only when it fails there alone.
    juce::String replyText;
    for (;;)
    {
        if (coordinator == nullptr && ! launchChild())
        {
            if (isCancelled())
                return true;

            // No child: examine it here; the crash guard protects the next start.
            examineHere (format, result, fileOrIdentifier);
            return true;
        }

        const auto alone = requestsSentToChild == 0;
        const auto outcome = sendAndWait (format.getName() + "\n" + fileOrIdentifier, replyText);
        if (outcome == Outcome::reply)
            break;

        endChild();
        if (outcome == Outcome::cancelled)
            return true;

        // A time-out is the file's own: trying again would only double a long wait.
        if (outcome == Outcome::timedOut || alone)
            return false;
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
