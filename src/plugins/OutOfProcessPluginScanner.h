#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kestrava
{

/** Examines each plug-in file in a child process started from the application's own
    executable, so that a plug-in that crashes or hangs while being examined costs only its
    own entry: the file is reported as failed and JUCE blacklists it.

    findPluginTypesFor and scanFinished run on the scan thread; the settings and cancel may
    be set from the message thread.
*/
class OutOfProcessPluginScanner final : public juce::KnownPluginList::CustomScanner
{
public:
    /** How long the child may take over one file before it is abandoned. */
    static constexpr int defaultTimeoutMs = 120000;

    OutOfProcessPluginScanner();
    ~OutOfProcessPluginScanner() override;

    bool findPluginTypesFor (juce::AudioPluginFormat& format,
                             juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** Ends the child process, if any. */
    void scanFinished() override;

    /** Any thread (the message thread when cancelling): makes the current wait end within
        50 ms, a launch waiting for its child return at once, and every further file a no-op. */
    void setCancelled (bool shouldCancel);
    bool isCancelled() const noexcept { return cancelled.load(); }

    /** Any thread; applies to the next request. */
    void setTimeoutMs (int ms) noexcept { timeoutMs.store (std::max (1, ms), std::memory_order_relaxed); }

    /** Message thread, while no scan runs: the executable started as the child (the running
        program by default). */
    void setWorkerExecutable (const juce::File& executable);

    /** Any thread: children that had to be killed, because they had not connected yet or did
        not end on their own after their connection was closed. */
    int getNumChildrenKilled() const noexcept { return childrenKilled.load (std::memory_order_relaxed); }

    /** Any thread: children started so far. */
    int getNumChildrenLaunched() const noexcept { return childrenLaunched.load (std::memory_order_relaxed); }

    /** The host's side of the connection to one child. Callbacks arrive on JUCE's connection
        thread (or, for a failed ping, on the message thread). */
    class Coordinator final : public juce::ChildProcessCoordinator
    {
    public:
        Coordinator() = default;
        ~Coordinator() override;

        void handleMessageFromWorker (const juce::MemoryBlock& message) override;
        void handleConnectionLost() override;

        std::mutex mutex;
        std::condition_variable condition;
        juce::String reply;
        bool gotReply = false;
        bool lost = false;
        /** The child has said it is connected (PluginScanWorker::readyMessage). */
        bool connected = false;

    private:
        JUCE_DECLARE_NON_COPYABLE (Coordinator)
    };

private:
    enum class Outcome { reply, failed, cancelled };

    bool launchChild();
    void endChild();
    bool holdPipeOpen (const std::string& path);
    void closePipeReaders();
    Outcome sendAndWait (const juce::String& request, juce::String& replyText);
    static void examineHere (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier);

    std::unique_ptr<Coordinator> coordinator;
    pid_t childPid = -1;
    std::atomic<bool> cancelled { false };
    std::atomic<bool> launching { false };
    /** Our own readers of the children's input pipes, by path, and the pipes this process had
        open before the current launch: see setCancelled. */
    std::mutex readersMutex;
    std::vector<std::pair<std::string, int>> pipeReaders;
    std::set<std::string> pipesBeforeLaunch;
    std::atomic<int> timeoutMs { defaultTimeoutMs };
    std::atomic<int> childrenKilled { 0 };
    std::atomic<int> childrenLaunched { 0 };
    std::mutex settingsMutex;
    juce::File workerExecutable;

    JUCE_DECLARE_NON_COPYABLE (OutOfProcessPluginScanner)
};

} // namespace kestrava
