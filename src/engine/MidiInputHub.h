#pragma once

#include "engine/MidiDeviceBackend.h"
#include "engine/MidiEvents.h"
#include "engine/SpscFifo.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrava
{

/** Opens every MIDI input the system offers, but one whose device is an open output of ours,
    holds the on-screen keyboard's note state and queues every short message from either
    source, time-stamped on arrival, for the audio thread, which collects them once per block
    at sample offsets from their arrival times.

    All inputs merge into one stream. The device list is polled every two seconds (each
    enumeration costs an ALSA sequencer client, so never faster).
*/
class MidiInputHub final : public juce::MidiInputCallback,
                           public juce::MidiKeyboardState::Listener,
                           private juce::Timer
{
public:
    /** Message thread: opens every input at once. A null backend means JUCE's devices. */
    explicit MidiInputHub (std::shared_ptr<MidiDeviceBackend> backend = nullptr);
    ~MidiInputHub() override;

    /** Message thread: closes inputs that have gone and opens the ones not open yet (one
        that cannot be opened is left out silently and tried again at the next refresh), but
        those closed for an output. */
    void refreshDevices();

    /** Message thread: while closed is set, the input with this identifier is closed and not
        opened again; once it is cleared, the input opens at once. The output hub sets it while
        its output on the same device is open: a port that hands back what it is sent (the
        through port, a bridge) would feed the engine its own notes and clock. */
    void setClosedForOutput (const juce::String& identifier, bool closed);

    /** Message thread: the names of the open inputs, in the order they were opened. */
    juce::StringArray getOpenDeviceNames() const;

    /** Any thread: queues one message of 1 to 3 bytes; longer ones (system exclusive) and
        active sensing are ignored. A full ring drops it and counts it. */
    void pushMessage (const std::uint8_t* data, int size);

    /** Audio thread, once per block: moves every queued event into block. An event lands at
        the offset at which it arrived within the previous block's period (0 without a valid
        time base or sample rate, the last sample when it arrived later than a period).
        now is the steady clock in seconds. A block of zero samples leaves the queue alone. */
    void collectBlock (BlockMidiBuffer& block, int numSamples, double sampleRate, double now) noexcept;

    /** Device thread (device start, before the first block): the next block places every
        queued event at offset 0. */
    void invalidateTimeBase() noexcept { timeBaseValid.store (false, std::memory_order_relaxed); }

    /** Any thread: messages put into the ring (the UI shows MIDI activity as it changes). */
    int getAcceptedCount() const noexcept { return acceptedCount.load (std::memory_order_relaxed); }
    /** Any thread: messages lost to a full ring or a full block. */
    int getDroppedCount() const noexcept { return droppedCount.load (std::memory_order_relaxed); }

    /** The steady clock in seconds, the time base of arrivals and of collectBlock. */
    static double steadyClockSeconds() noexcept;

    //==============================================================================
    /** MIDI input threads. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;
    /** Message thread (on-screen keyboard). */
    void handleNoteOn (juce::MidiKeyboardState* source, int midiChannel, int midiNoteNumber, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState* source, int midiChannel, int midiNoteNumber, float velocity) override;

    juce::MidiKeyboardState keyboardState;

    static constexpr int devicePollIntervalMs = 2000;

private:
    struct OpenInput
    {
        juce::String identifier;
        juce::String name;
        std::unique_ptr<MidiInputPort> port;
    };

    void timerCallback() override;
    /** The inputs the system lists, but those closed for an output. */
    juce::Array<juce::MidiDeviceInfo> wantedInputs();
    bool isOpen (const juce::String& identifier) const;

    std::shared_ptr<MidiDeviceBackend> backend;
    SpscFifo<TimedMidiEvent> ring { 4096 };
    /** Serialises the ring's writers; the audio thread never takes it. */
    std::mutex producerMutex;
    std::atomic<int> acceptedCount { 0 };
    std::atomic<int> droppedCount { 0 };

    // Audio thread, but a device start clears the flag before the first block.
    double lastBlockTime = 0.0;
    std::atomic<bool> timeBaseValid { false };

    // Message thread. Declared last: the inputs stop calling back before the ring goes.
    juce::StringArray closedForOutputs;
    std::vector<OpenInput> inputs;

    JUCE_DECLARE_NON_COPYABLE (MidiInputHub)
};

} // namespace kestrava
