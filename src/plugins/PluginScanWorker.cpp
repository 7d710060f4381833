#include "plugins/PluginScanWorker.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrava
{

namespace
{
    // Read before main: a host killed while this child is still starting up leaves it adopted
    // by then, and a parent read later would be the adopter.
    const pid_t parentAtStart = ::getppid();
}

/** Ends the child when its host process is gone (it is then adopted by another process):
    a host that crashed sends no end message, and the message thread may be stuck. */
class PluginScanWorker::ParentWatch final : private juce::Thread
{
public:
    // Linux keeps at most 15 characters of a thread's name and drops a longer one.
    ParentWatch() : juce::Thread ("Scan host watch"), parent (parentAtStart)
    {
        startThread (juce::Thread::Priority::low);
    }

    ~ParentWatch() override { stopThread (1000); }

private:
    void run() override
    {
        while (! threadShouldExit())
        {
            if (::getppid() != parent)
                ::_exit (0);
            wait (100);
        }
    }

    const pid_t parent;
};

PluginScanWorker::PluginScanWorker()
{
    formatManager.addDefaultFormats();
}

PluginScanWorker::~PluginScanWorker()
{
    cancelPendingUpdate();
    parentWatch.reset();
}

bool PluginScanWorker::isScanCommandLine (const juce::String& commandLine)
{
    return commandLine.contains ("--" + juce::String (processSwitch) + ":");
}

bool PluginScanWorker::connectFromCommandLine (const juce::String& commandLine)
{
    if (! initialiseFromCommandLine (commandLine, processSwitch))
        return false;

    if (const auto devNull = ::open ("/dev/null", O_WRONLY); devNull >= 0)
    {
        ::dup2 (devNull, STDOUT_FILENO);
        ::dup2 (devNull, STDERR_FILENO);
        ::close (devNull);
    }

    // The kernel ends this child with its host; the watch covers a host gone before this line.
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    parentWatch = std::make_unique<ParentWatch>();

    // After the watch: with its host gone this write waits for a reader that never comes.
    sendMessageToCoordinator ({ readyMessage, std::strlen (readyMessage) });
    return true;
}

void PluginScanWorker::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    if (message.matches (endMessage, std::strlen (endMessage)))
        ::_exit (0);

    if (message.matches (keepAliveMessage, std::strlen (keepAliveMessage)))
        return;

    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        queue.push_back (juce::String::fromUTF8 (static_cast<const char*> (message.getData()), (int) message.getSize()));
    }
    triggerAsyncUpdate();
}

void PluginScanWorker::handleConnectionLost()
{
    // The message thread may be stuck inside a hanging plug-in, so a quit message would never
    // be handled; and nobody on Linux kills a child left behind. A scan child has nothing to
    // save: end here.
    ::_exit (0);
}

void PluginScanWorker::handleAsyncUpdate()
{
    for (;;)
    {
        juce::String request;
        {
            const std::lock_guard<std::mutex> lock (queueMutex);
            if (queue.empty())
                return;
            request = queue.front();
            queue.erase (queue.begin());
        }

        const auto reply = examine (request);
        sendMessageToCoordinator (juce::MemoryBlock (reply.toRawUTF8(), reply.getNumBytesAsUTF8()));
    }
}

juce::String PluginScanWorker::examine (const juce::String& request)
{
    const auto lineFeed = request.indexOfChar ('\n');
    const auto formatName = lineFeed < 0 ? request : request.substring (0, lineFeed);
    const auto fileOrIdentifier = lineFeed < 0 ? juce::String() : request.substring (lineFeed + 1);

    juce::XmlElement root ("KESTRAVA_SCAN");
    for (auto* format : formatManager.getFormats())
    {
        if (format->getName() != formatName)
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, fileOrIdentifier);
        for (const auto* description : found)
            root.addChildElement (description->createXml().release());
        break;
    }

    return root.toString();
}

} // namespace kestrava
