#pragma once

#include "engine/MidiDeviceBackend.h"
#include "engine/MidiEvents.h"
#include "engine/MidiInputHub.h"
#include "engine/SpscFifo.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <vector>

namespace kestrava
{

/** Keeps the MIDI outputs the user switched on and runs the thread "Kestrava MIDI out", which
    sends each event the audio thread queued, when its due time comes, to every enabled
    output in list order. Events leave in the order they were queued.

    Due times are milliseconds of juce::Time::getMillisecondCounterHiRes.
*/
class MidiOutputHub final : private juce::Thread
{
public:
    /** Message thread: starts the thread at once. A null backend means JUCE's devices. While an
        output is open, inputs (when given; it must outlive this hub) keeps its input on the
        same device closed, so that nothing sent comes back in. */
    explicit MidiOutputHub (std::shared_ptr<MidiDeviceBackend> backend = nullptr, MidiInputHub* inputs = nullptr);
    /** Stops the thread (waiting up to 2 s; queued events are discarded), then closes every
        output. */
    ~MidiOutputHub() override;

    /** Message thread: opens or closes the output with that device identifier. True when it
        is now as asked (enabling an enabled one opens nothing); false when it cannot be
        opened. The input on the same device is closed before the output sends anything and
        opened again once the output has closed. */
    bool setOutputEnabled (const juce::String& identifier, bool on);

    /** Any thread. */
    bool isOutputEnabled (const juce::String& identifier) const;
    /** Any thread: the enabled outputs' identifiers in the order they were enabled. */
    juce::StringArray getEnabledOutputIdentifiers() const;
    /** Message thread: the outputs the system offers. */
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() const { return backend->getOutputs(); }

    /** Audio thread: queues one event with its due time; false when the ring is full. */
    bool enqueue (const TimedMidiEvent& event) noexcept { return ring.push (event); }

    /** Any thread: the number of enabled outputs; the audio thread produces MIDI output only
        while it is above 0. */
    int getOpenCount() const noexcept { return openCount.load (std::memory_order_relaxed); }

private:
    struct Output
    {
        juce::String identifier;
        std::unique_ptr<MidiOutputPort> port;
    };

    void run() override;
    void setInputClosed (const juce::String& identifier, bool closed);
    void sendToOutputs (const BlockMidiEvent& event);

    std::shared_ptr<MidiDeviceBackend> backend;
    MidiInputHub* inputs;
    juce::CriticalSection outputsLock;
    std::vector<Output> outputs;
    std::atomic<int> openCount { 0 };
    SpscFifo<TimedMidiEvent> ring { 8192 };

    JUCE_DECLARE_NON_COPYABLE (MidiOutputHub)
};

} // namespace kestrava
