#pragma once

#include "engine/CpuLoadMeter.h"
#include "engine/EngineDeviceManager.h"
#include "engine/LinkSync.h"
#include "engine/LoopbackCapture.h"
#include "engine/MetronomeState.h"
#include "engine/MidiClockFollower.h"
#include "engine/MidiClockSender.h"
#include "engine/MidiDeviceBackend.h"
#include "engine/MidiEvents.h"
#include "engine/MidiInputHub.h"
#include "engine/MidiOutputHub.h"
#include "engine/RenderPlanMailbox.h"
#include "engine/SpscFifo.h"
#include "engine/TransportBlock.h"
#include "engine/TransportState.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

namespace kestrava
{

/** The per-user settings folder, ~/.config/Kestrava (not created here). */
juce::File getUserDataFolder();

/** Snapshot of the current audio device; not open and all zero without one. */
struct DeviceInfo
{
    bool isOpen = false;
    juce::String name;
    juce::String typeName;
    double sampleRate = 0.0;
    int bufferSize = 0;
    int numActiveInputs = 0;
    int numActiveOutputs = 0;
    int inputLatency = 0;
    int outputLatency = 0;
    /** The device's own count, -1 when it does not count. */
    int xrunCount = 0;
};

/** The engine's report on the system-sound capture. */
struct LoopbackStatus
{
    /** The platform has a capture backend (whether or not a sound server runs now). */
    bool available = false;
    bool running = false;
    bool excludesOwnProcess = false;
    juce::String errorText;
};

/** The real-time core: owns the device manager, runs the per-block callback and hands render
    plans between the message thread and the audio thread.

    Message thread unless said otherwise. Members named public here are read and written
    directly by the rest of the system, as their comments say.
*/
class AudioEngine final : public juce::AudioIODeviceCallback,
                          private juce::ChangeListener,
                          private juce::Timer
{
public:
    /** Opens no audio device; opens every MIDI input and starts the MIDI output thread. Null
        arguments mean the platform's own loopback source, JUCE's MIDI devices and a real
        Ableton Link session (off). */
    explicit AudioEngine (std::unique_ptr<LoopbackSource> loopbackSource = nullptr,
                          std::shared_ptr<MidiDeviceBackend> midiDevices = nullptr,
                          std::unique_ptr<LinkSession> linkSession = nullptr);
    ~AudioEngine() override;

    /** Once: opens the device from the saved "AudioDevice.xml" (or the default one), then
        registers the callback and starts the timer. Returns the error text, empty when a
        device is open; a second call returns an empty text and changes nothing. */
    juce::String initialiseAudioDevice();

    DeviceInfo getDeviceInfo() const;
    juce::StringArray getActiveInputChannelNames() const;
    LoopbackStatus getLoopbackStatus() const;

    /** Any thread. */
    juce::String getLastDeviceError() const;

    /** Waits until two more callbacks have finished, the device stops, or timeoutMs (at least
        1) has passed. True when no callback that started before the call can still be running;
        false on a time-out, in which case callers keep what the audio thread may still use. */
    bool waitForAudioCallbacks (int timeoutMs);

    /** Any thread: finished callbacks. */
    int getCallbackCount() const noexcept { return callbackCount.load (std::memory_order_acquire); }

    /** Any thread: the device runs (between about-to-start and stopped). */
    bool isDeviceRunning() const noexcept { return deviceRunning.load (std::memory_order_acquire); }

    /** Any thread: the sample rate of the running or last device. */
    double getSampleRate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }

    /** One text for every set bit of mask up to the highest: the name at that index, or the
        index + 1 when names has fewer entries. */
    static juce::StringArray activeChannelNames (const juce::BigInteger& mask, const juce::StringArray& names);

    //==============================================================================
    /** Audio thread: one device block. */
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                           float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    /** Device thread. */
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    /** Device thread. */
    void audioDeviceStopped() override;
    /** Device thread. */
    void audioDeviceError (const juce::String& message) override;

    /** Message thread, every 100 ms: frees retired plans and starts or stops the system-sound
        capture as the channels use it. */
    void timerCallback() override;

    //==============================================================================
    EngineDeviceManager deviceManager;
    TransportState transport;
    MetronomeState metronome;
    CpuLoadMeter loadMeter;
    RenderPlanMailbox planMailbox;
    MidiInputHub midiInput;
    MidiOutputHub midiOutput;
    MidiClockFollower clockFollower;
    MidiClockSender clockSender;
    LinkSync link;

    /** Message thread writes, audio thread reads. */
    std::atomic<bool> clockSendEnabled { true };

    /** Note and controller events for MIDI learn; audio thread writes, message thread reads. */
    SpscFifo<BlockMidiEvent> learnQueue { 2048 };

    LoopbackCapture loopback;

    static constexpr int maxLoopbackBlock = 8192;

private:
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void updateLoopback();
    void queueMidiOutput (double rate) noexcept;
    void saveDeviceState();

    std::atomic<int> outputLatency { 0 };

    /** The callback reads the capture ring only while this is set. */
    std::atomic<bool> loopbackStarted { false };
    /** Raised by the render plan while a channel uses system sound. */
    std::atomic<int> loopbackUseCount { 0 };
    int loopbackLastUseCount = 0;
    int loopbackIdleTicks = 1000;
    int loopbackRetryTicks = 0;
    juce::String loopbackError;
    alignas (32) float loopbackLeft[maxLoopbackBlock] {};
    alignas (32) float loopbackRight[maxLoopbackBlock] {};

    BlockMidiBuffer midiInBlock;
    BlockMidiBuffer midiOutBlock;
    TransportBlock transportBlock;

    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<int> callbackCount { 0 };
    std::atomic<bool> deviceRunning { false };
    bool initialised = false;

    juce::CriticalSection errorLock;
    juce::String lastDeviceError;

    JUCE_DECLARE_NON_COPYABLE (AudioEngine)
};

} // namespace kestrava
