/*
 * Lets the base class fill the list of device types, then moves JACK to the front; the others keep
 * their order.
 */
#include "engine/EngineDeviceManager.h"

namespace kestrava
{

void EngineDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes (types);

    for (int index = 0; index < types.size(); ++index)
    {
        if (types[index]->getTypeName() == "JACK")
        {
            types.move (index, 0);
            break;
        }
    }
}

} // namespace kestrava
