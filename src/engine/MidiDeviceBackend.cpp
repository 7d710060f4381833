/*
 * Adapts JUCE's MIDI devices to the port interfaces that the hubs work with. Listing goes straight
 * to JUCE, while opening wraps the device in a port that owns it, or gives null when JUCE cannot
 * open it. An input port delivers nothing until start() is called on it; an output port can send
 * as soon as it exists.
 */
#include "engine/MidiDeviceBackend.h"

namespace kestrava
{

namespace
{
    class JuceMidiInputPort final : public MidiInputPort
    {
    public:
        explicit JuceMidiInputPort (std::unique_ptr<juce::MidiInput> inputToUse) : input (std::move (inputToUse)) {}
        // Stops the callbacks while the port is still whole; the device itself closes when the
        // member is destroyed.
        ~JuceMidiInputPort() override { input->stop(); }

        void start() override { input->start(); }
        void stop() override { input->stop(); }

    private:
        std::unique_ptr<juce::MidiInput> input;
    };

    class JuceMidiOutputPort final : public MidiOutputPort
    {
    public:
        explicit JuceMidiOutputPort (std::unique_ptr<juce::MidiOutput> outputToUse) : output (std::move (outputToUse)) {}

        void send (const std::uint8_t* data, int size) override
        {
            // Short messages live inside juce::MidiMessage itself: nothing is allocated.
            output->sendMessageNow (juce::MidiMessage (data, size));
        }

    private:
        std::unique_ptr<juce::MidiOutput> output;
    };
}

juce::Array<juce::MidiDeviceInfo> JuceMidiDeviceBackend::getInputs()
{
    return juce::MidiInput::getAvailableDevices();
}

juce::Array<juce::MidiDeviceInfo> JuceMidiDeviceBackend::getOutputs()
{
    return juce::MidiOutput::getAvailableDevices();
}

std::unique_ptr<MidiInputPort> JuceMidiDeviceBackend::openInput (const juce::String& identifier, juce::MidiInputCallback& callback)
{
    // JUCE keeps only the callback's address, so the callback must outlive the returned port.
    auto input = juce::MidiInput::openDevice (identifier, &callback);
    if (input == nullptr)
        return nullptr;
    return std::make_unique<JuceMidiInputPort> (std::move (input));
}

std::unique_ptr<MidiOutputPort> JuceMidiDeviceBackend::openOutput (const juce::String& identifier)
{
    auto output = juce::MidiOutput::openDevice (identifier);
    // Checked before wrapping, because the port uses its device without a null test.
    if (output == nullptr)
        return nullptr;
    return std::make_unique<JuceMidiOutputPort> (std::move (output));
}

} // namespace kestrava
