#include "plugins/PluginScanWorker.h"

namespace kestrava
{

bool PluginScanWorker::isScanCommandLine (const juce::String& commandLine)
{
    return commandLine.contains ("--" + juce::String (processSwitch) + ":");
}

void PluginScanWorker::handleMessageFromCoordinator (const juce::MemoryBlock&)
{
}

void PluginScanWorker::handleConnectionLost()
{
    juce::JUCEApplicationBase::quit();
}

} // namespace kestrava
