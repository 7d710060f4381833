#include "session/SessionRecovery.h"

#include "session/DocumentFile.h"
#include "session/JsonFormat.h"

#include <deque>

namespace kestrava
{

/** The recovery document's own thread: compares documents and writes them in the order the
    message thread handed them over. What it compares with lives on this thread alone. */
class SessionRecovery::Writer final : private juce::Thread
{
public:
    enum class Kind
    {
        /** The session as it is now: written when it has changes. */
        current,
        /** Saved, opened or new: the recovery document goes. */
        unchanged,
        /** The same, but an earlier run's recovery document stays. */
        unchangedKeepingEarlier,
        /** Restored from the recovery document. */
        restored,
        /** Nothing but a point to wait for. */
        mark
    };

    explicit Writer (const juce::File& fileToWrite) : juce::Thread ("Kestrava recovery"), file (fileToWrite)
    {
        startThread();
    }

    ~Writer() override
    {
        // Whatever was handed over is done first: run leaves only with its queue empty.
        signalThreadShouldExit();
        notify();
        waitForThreadToExit (-1);
    }

    /** Message thread. */
    void handOver (Kind kind, const juce::var& document, std::shared_ptr<juce::WaitableEvent> done = {})
    {
        {
            const juce::ScopedLock lock (queueLock);
            queue.push_back ({ kind, document, std::move (done) });
        }
        notify();
    }

private:
    struct Task
    {
        Kind kind;
        juce::var document;
        std::shared_ptr<juce::WaitableEvent> done;
    };

    void run() override
    {
        for (;;)
        {
            std::deque<Task> tasks;
            {
                const juce::ScopedLock lock (queueLock);
                tasks.swap (queue);
            }

            if (tasks.empty())
            {
                if (threadShouldExit())
                    return;
                wait (-1);
                continue;
            }

            for (auto& task : tasks)
            {
                perform (task.kind, task.document);
                if (task.done != nullptr)
                    task.done->signal();
            }
        }
    }

    void perform (Kind kind, const juce::var& document)
    {
        switch (kind)
        {
            case Kind::unchanged:
            case Kind::unchangedKeepingEarlier:
                compared = Compared::withSaved;
                savedText = formatJson (document);
                // An earlier run's document was never written by this one: it stays until this
                // run has changes of its own.
                if (kind == Kind::unchanged || writtenText.isNotEmpty())
                    file.deleteFile();
                writtenText = {};
                break;

            case Kind::restored:
                compared = Compared::withWritten;
                savedText = {};
                writtenText = formatJson (document);
                break;

            case Kind::current:
                writeIfChanged (document);
                break;

            case Kind::mark:
                break;
        }
    }

    void writeIfChanged (const juce::var& document)
    {
        if (compared == Compared::nothing)
            return;

        const auto text = formatJson (document);
        if (compared == Compared::withSaved && text == savedText)
        {
            // Back where it was saved: nothing is unsaved any more.
            if (writtenText.isNotEmpty())
                file.deleteFile();
            writtenText = {};
            return;
        }

        if (text == writtenText)
            return;

        // The same writer as a save: checked, synced and renamed into place, so the file holds
        // the complete old or the complete new document whatever happens meanwhile. A failed
        // write leaves the old one, which writtenText still describes.
        if (writeJsonFile (file, document))
            writtenText = text;
    }

    enum class Compared
    {
        nothing,
        /** With the document last saved or opened. */
        withSaved,
        /** Restored from the recovery document: only with what it holds. */
        withWritten
    };

    const juce::File file;
    juce::CriticalSection queueLock;
    std::deque<Task> queue;

    Compared compared = Compared::nothing;
    juce::String savedText, writtenText;
};

//==============================================================================
SessionRecovery::SessionRecovery (const juce::File& fileToKeep, DocumentSource documentSource, int intervalMs)
    : file (fileToKeep),
      source (std::move (documentSource)),
      writer (std::make_unique<Writer> (fileToKeep))
{
    startTimer (intervalMs);
}

SessionRecovery::~SessionRecovery()
{
    stopTimer();
    writer.reset();
}

void SessionRecovery::sessionUnchanged (const juce::var& document, bool removeRecoveryDocument)
{
    comparing = true;
    writer->handOver (removeRecoveryDocument ? Writer::Kind::unchanged : Writer::Kind::unchangedKeepingEarlier, document);
}

void SessionRecovery::sessionRestored (const juce::var& document)
{
    comparing = true;
    writer->handOver (Writer::Kind::restored, document);
}

void SessionRecovery::writeNow()
{
    handOverCurrentDocument();
    waitUntilWritten();
}

void SessionRecovery::waitUntilWritten()
{
    auto done = std::make_shared<juce::WaitableEvent>();
    writer->handOver (Writer::Kind::mark, {}, done);
    done->wait (-1);
}

void SessionRecovery::timerCallback()
{
    handOverCurrentDocument();
}

void SessionRecovery::handOverCurrentDocument()
{
    // Building the document reads every plug-in's state: only once there is something to
    // compare it with.
    if (! comparing)
        return;

    const auto document = source();
    if (! document.isVoid())
        writer->handOver (Writer::Kind::current, document);
}

} // namespace kestrava
