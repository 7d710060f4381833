#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <memory>

namespace kestrava
{

/** An opened MIDI input; closing happens on destruction. */
class MidiInputPort
{
public:
    virtual ~MidiInputPort() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

/** An opened MIDI output; closing happens on destruction. */
class MidiOutputPort
{
public:
    virtual ~MidiOutputPort() = default;
    /** MIDI output thread: sends one short message now. */
    virtual void send (const std::uint8_t* data, int size) = 0;
};

/** The seam between the MIDI hubs and the system's MIDI devices: list them, open an input
    that calls back, open an output. JuceMidiDeviceBackend reaches the real devices; tests
    use a fake. Message thread, except where said otherwise.
*/
class MidiDeviceBackend
{
public:
    virtual ~MidiDeviceBackend() = default;

    virtual juce::Array<juce::MidiDeviceInfo> getInputs() = 0;
    virtual juce::Array<juce::MidiDeviceInfo> getOutputs() = 0;

    /** Null when the device cannot be opened. The callback runs on the backend's own thread
        until the port is stopped or destroyed. */
    virtual std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback& callback) = 0;

    /** Null when the device cannot be opened. */
    virtual std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) = 0;
};

/** JUCE's MIDI devices (ALSA sequencer ports on Linux). */
class JuceMidiDeviceBackend final : public MidiDeviceBackend
{
public:
    JuceMidiDeviceBackend() = default;

    juce::Array<juce::MidiDeviceInfo> getInputs() override;
    juce::Array<juce::MidiDeviceInfo> getOutputs() override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback& callback) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;

private:
    JUCE_DECLARE_NON_COPYABLE (JuceMidiDeviceBackend)
};

} // namespace kestrava
