#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrava
{

/** Examines each plug-in file in a child process started from the application's own
    executable, so that a plug-in that crashes or hangs while being examined costs only its
    own entry: the file is reported as failed and JUCE blacklists it. A child that dies after
    examining other files may have died of one of them: the file is then examined once more
    in a fresh child, and fails only when it fails there alone.

    The scanner starts each child itself and knows it by the pid that launch returned: it
    signals and reaps that process and no other child of the host.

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
        50 ms and every further file a no-op. */
    void setCancelled (bool shouldCancel) { cancelled.store (shouldCancel); }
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

    /** The host's side of the connection to one child, framed as juce::ChildProcessWorker
        (the child's side) expects. Callbacks arrive on the connection's own thread. */
    class Coordinator final : public juce::InterprocessConnection
    {
    public:
        Coordinator();
        ~Coordinator() override;

        std::mutex mutex;
        std::condition_variable condition;
        juce::String reply;
        bool gotReply = false;
        bool lost = false;
        /** The child has said it is connected (PluginScanWorker::readyMessage). */
        bool connected = false;

    private:
        void connectionMade() override {}
        void connectionLost() override;
        void messageReceived (const juce::MemoryBlock& message) override;

        JUCE_DECLARE_NON_COPYABLE (Coordinator)
    };

private:
    /** failed: the child died, or its connection did. */
    enum class Outcome { reply, failed, timedOut, cancelled };

    bool launchChild();
    void endChild();
    bool childHasEnded();
    void killChild();
    Outcome sendAndWait (const juce::String& request, juce::String& replyText);
    static void examineHere (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier);

    std::unique_ptr<Coordinator> coordinator;
    /** The child our launch started, until it has been reaped; -1 when none. */
    pid_t childPid = -1;
    /** The private folder holding the current child's pipes, and our own descriptors of them:
        with those open, writes never wait for the child to open its end. */
    std::string pipeFolder;
    std::vector<int> pipeHolders;
    /** Requests the current child has been sent. */
    int requestsSentToChild = 0;
    std::atomic<bool> cancelled { false };
    std::atomic<int> timeoutMs { defaultTimeoutMs };
    std::atomic<int> childrenKilled { 0 };
    std::atomic<int> childrenLaunched { 0 };
    std::mutex settingsMutex;
    juce::File workerExecutable;

    JUCE_DECLARE_NON_COPYABLE (OutOfProcessPluginScanner)
};

} // namespace kestrava
