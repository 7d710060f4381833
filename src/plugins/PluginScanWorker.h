#pragma once

#include <juce_events/juce_events.h>

namespace kestrava
{

/** The scan child process's side of the connection to the host. */
class PluginScanWorker final : public juce::ChildProcessWorker
{
public:
    /** The command-line switch that makes a process a scan child. */
    static constexpr const char* processSwitch = "kestravapluginscan";

    PluginScanWorker() = default;

    /** True when the command line carries the scan switch, whether or not it can connect. */
    static bool isScanCommandLine (const juce::String& commandLine);

    void handleMessageFromCoordinator (const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;

private:
    JUCE_DECLARE_NON_COPYABLE (PluginScanWorker)
};

} // namespace kestrava
