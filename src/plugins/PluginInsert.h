#pragma once

#include "engine/RenderPlan.h"
#include "engine/TransportBlock.h"
#include "mixer/DelayLine.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrava
{

/** The insert that runs one VST3 plug-in instance in a channel's chain. It adapts the plan's
    stereo signal to the plug-in's buses (main, sidechain, up to 16 auxiliary output pairs),
    passes MIDI in and out, answers the plug-in's play-head queries from the block's transport
    record, keeps its latency while bypassed and reports latency changes.

    Created, prepared and destroyed on the message thread; processed on the audio thread.
*/
class PluginInsert final : public InsertProcessor,
                           private juce::AudioProcessorListener,
                           private juce::AudioPlayHead
{
public:
    static constexpr int maxAuxOutputs = 16;
    static constexpr int maxBypassDelay = 32768;

    /** Takes the instance over and prepares it at sampleRate for blocks of up to maxBlock
        samples (raised to at least 16). Message thread. */
    PluginInsert (std::unique_ptr<juce::AudioPluginInstance> instance,
                  const juce::PluginDescription& description, double sampleRate, int maxBlock);

    /** Message thread: deletes the plug-in. */
    ~PluginInsert() override;

    /** Message thread; safe while a plan processes this insert, which outputs silence until
        the plug-in is reconfigured. Applies the sidechain and auxiliary-output switches. */
    void prepare (double sampleRate);

    //==============================================================================
    /** Audio thread. A block the plug-in does not process (while it is prepared, here or by
        JUCE's host on its own) comes out silent, with no auxiliary output and MIDI as it was. */
    void process (float* const* channels, int numChannels, int numSamples,
                  const InsertContext& context) override;

    /** Audio and message thread. */
    int latencySamples() const override { return latency.load (std::memory_order_relaxed); }

    /** Audio thread: valid until the next process call. */
    float* const* auxOutput (int index) override;

    //==============================================================================
    /** Message thread: the bypass switch; the audio thread follows at its next block. Each
        switch-on starts from silence, never from what an earlier bypass left in its delay. */
    void setBypassed (bool shouldBeBypassed) noexcept;
    bool isBypassed() const noexcept { return (bypassSwitches.load (std::memory_order_relaxed) & 1u) != 0; }

    /** Message thread: bus switches, applied by the next prepare. */
    void setSidechainBusEnabled (bool enabled) noexcept { sidechainBusEnabled = enabled; }
    bool isSidechainBusEnabled() const noexcept { return sidechainBusEnabled; }
    void setAuxOutputsEnabled (bool enabled) noexcept { auxOutputsEnabled = enabled; }
    bool areAuxOutputsEnabled() const noexcept { return auxOutputsEnabled; }

    /** Message thread: auxiliary outputs switched on by the last prepare. */
    int getNumAuxOutputsInUse() const noexcept { return numAuxInUse; }

    /** Message thread: whether the last prepare left the plug-in a sidechain bus with
        channels, or auxiliary output index (0-based) one. A plug-in may refuse the switch. */
    bool hasSidechainBus() const noexcept { return sidechainIn.count > 0; }
    bool hasAuxOutput (int index) const noexcept
    {
        return index >= 0 && index < numAuxInUse && auxBuses[(size_t) index].count > 0;
    }

    /** Message thread: the rate of the last prepare (48000 before it). */
    double getSampleRate() const noexcept { return sampleRate; }
    int getMaxBlock() const noexcept { return maxBlock; }

    /** Message thread: the plug-in's state, as every save and preset takes it. JUCE's VST3 host
        gives the processor what its controller was told (an editor's edits) only inside a
        process call; unless the audio thread is about to make one (audioThreadRuns and not
        bypassed), one silent block of a single sample hands those edits over first. False,
        with the state empty, when the plug-in throws. Costs one such block and the read. */
    bool readState (juce::MemoryBlock& state, bool audioThreadRuns);

    juce::AudioPluginInstance& getInstance() const noexcept { return *instance; }
    const juce::PluginDescription& getDescription() const noexcept { return description; }

    /** Message thread: runs after the plug-in's latency changed. */
    std::function<void()> onLatencyChanged;

private:
    struct BusSpan
    {
        int first = 0;
        int count = 0;
    };

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override {}
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override {}

    juce::Optional<PositionInfo> getPosition() const override;
    bool canControlTransport() override { return false; }

    void handEditsToProcessor();
    void applyBusLayout();
    void readBusMap();
    static void copyIn (const float* const* source, float* const* buffer, int numBufferChannels,
                        BusSpan bus, int numSamples) noexcept;
    static bool copyOut (const float* const* buffer, int numBufferChannels, BusSpan bus,
                         float* left, float* right, int numSamples) noexcept;

    std::unique_ptr<juce::AudioPluginInstance> instance;
    const juce::PluginDescription description;
    const int maxBlock;
    double sampleRate = 48000.0;
    bool sidechainBusEnabled = false;
    bool auxOutputsEnabled = false;

    juce::AudioBuffer<float> processBuffer;
    int processChannels = 0;
    juce::MidiBuffer midiBuffer;

    BusSpan mainIn, mainOut, sidechainIn;
    std::array<BusSpan, maxAuxOutputs> auxBuses {};
    int numAuxInUse = 0;

    bool prepared = false;
    bool acceptsMidi = false;
    bool producesMidi = false;

    juce::AudioBuffer<float> auxBuffer;
    std::array<std::array<float*, 2>, maxAuxOutputs> auxPointers {};
    int auxCountOfBlock = 0;

    /** Keeps the plug-in's latency while bypassed. */
    DelayLine bypassDelay { maxBypassDelay };
    /** Odd while bypassed. Written by the message thread alone; every switch adds one, so the
        audio thread sees each new bypass period, even one that began between two blocks. */
    std::atomic<std::uint32_t> bypassSwitches { 0 };
    /** Audio thread: the bypass period the delay is being fed in, and how many samples it has
        been fed in it (up to maxBypassDelay). */
    std::uint32_t bypassPeriod = 0;
    int bypassFed = 0;
    std::atomic<int> latency { 0 };

    std::shared_ptr<bool> alive;

    JUCE_DECLARE_NON_COPYABLE (PluginInsert)
};

} // namespace kestrava
