#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace kestrava
{

/** JUCE's device manager with JACK ahead of ALSA. With no saved device state JUCE opens the
    first device type that lists devices; ALSA lists its plug-in devices (pulse, jack, default)
    even where the user runs a JACK server, and a running JACK server is the user's choice of
    audio system. Without a reachable server JACK lists nothing and ALSA is used as before.
*/
class EngineDeviceManager final : public juce::AudioDeviceManager
{
public:
    EngineDeviceManager() = default;

    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;

private:
    JUCE_DECLARE_NON_COPYABLE (EngineDeviceManager)
};

} // namespace kestrava
