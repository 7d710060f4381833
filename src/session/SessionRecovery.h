#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace kestrava
{

/** Keeps the recovery document: the session as a save would write it, kept beside the settings
    while the session differs from what was last saved or opened, so that a quit loses nothing
    and a crash at most one interval's work.

    On the message thread a timer asks for the document every interval, and at quit the
    application asks once more; a thread of its own compares each document with the last one
    saved or opened and with the one it last wrote, and writes it through the documents' writer
    only when it differs from both. A session back where it was saved loses its recovery
    document again.

    Message thread, but for the comparing and writing on its own thread.
*/
class SessionRecovery final : private juce::Timer
{
public:
    /** The document a save would write now; void while the session is not in a state to be
        written (a load is running). */
    using DocumentSource = std::function<juce::var()>;

    static constexpr int defaultIntervalMs = 30000;

    /** Starts the writer thread and the timer. Nothing is written before the first
        sessionUnchanged or sessionRestored. */
    SessionRecovery (const juce::File& file, DocumentSource source, int intervalMs = defaultIntervalMs);

    /** Finishes what the writer thread was given; writes nothing of its own. */
    ~SessionRecovery() override;

    /** The session is now document: just saved, opened or made new. The recovery document goes,
        unless it is an earlier run's that is still to be tried at the next start; none is
        written until the session differs from document. */
    void sessionUnchanged (const juce::var& document, bool removeRecoveryDocument = true);

    /** The session was just restored from the recovery document, as document: it differs from
        its own file until it is saved, so the recovery document stays and follows every change. */
    void sessionRestored (const juce::var& document);

    /** Writes the document now when the session has changes, and returns once it is on disk (or
        the write failed): at quit. */
    void writeNow();

    /** Returns once the writer thread has done everything it was given. */
    void waitUntilWritten();

    const juce::File& getFile() const noexcept { return file; }

private:
    class Writer;

    void timerCallback() override;
    void handOverCurrentDocument();

    juce::File file;
    DocumentSource source;
    /** Set once the writer knows what the session is to be compared with. */
    bool comparing = false;
    std::unique_ptr<Writer> writer;

    JUCE_DECLARE_NON_COPYABLE (SessionRecovery)
};

} // namespace kestrava
