#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kestrava
{

/** The scan child process's side of the connection to the host: examines one plug-in file
    per request on the message thread and answers with a "KESTRAVA_SCAN" XML document. Ends
    the process at once when the host goes away, even while a plug-in holds the message thread.
*/
class PluginScanWorker final : public juce::ChildProcessWorker,
                               private juce::AsyncUpdater
{
public:
    /** The command-line switch that makes a process a scan child. */
    static constexpr const char* processSwitch = "kestravapluginscan";

    /** The host's last message to a child it is done with. JUCE's own quit message is handled
        on the child's message thread, which a hanging plug-in may hold, and JUCE does not see
        the pipe close on Linux; this one is acted on where it arrives. */
    static constexpr const char* endMessage = "KESTRAVA_SCAN_END";

    /** The child's first message, once it has connected: until then the host knows the child
        has examined nothing and may kill it at once. */
    static constexpr const char* readyMessage = "KESTRAVA_READY";

    /** Sent by the host while it waits for a reply, so that a plug-in that takes long to
        examine does not look like a host that has gone away. Ignored here. */
    static constexpr const char* keepAliveMessage = "KESTRAVA_SCAN_ALIVE";

    PluginScanWorker();
    ~PluginScanWorker() override;

    /** True when the command line carries the scan switch, whether or not it can connect. */
    static bool isScanCommandLine (const juce::String& commandLine);

    /** Connects to the host named on the command line and sends readyMessage; on success the
        process's own output is sent to /dev/null (plug-ins print, and nobody reads it).
        Message thread. */
    bool connectFromCommandLine (const juce::String& commandLine);

    /** The reply to one request: the format name, a line feed, the file or identifier. */
    juce::String examine (const juce::String& request);

    /** Connection thread. */
    void handleMessageFromCoordinator (const juce::MemoryBlock& message) override;
    /** Connection thread, or the message thread for a ping that went unanswered. */
    void handleConnectionLost() override;

private:
    class ParentWatch;

    void handleAsyncUpdate() override;

    juce::AudioPluginFormatManager formatManager;
    std::unique_ptr<ParentWatch> parentWatch;
    std::mutex queueMutex;
    std::vector<juce::String> queue;

    JUCE_DECLARE_NON_COPYABLE (PluginScanWorker)
};

} // namespace kestrava
