#pragma once

#include "engine/MidiEvents.h"
#include "engine/RenderPlan.h"
#include "engine/TransportBlock.h"
#include "mixer/DelayLine.h"
#include "mixer/PlanChannel.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kestrava
{

/** Names one compensated connection across plans: a line under the same key in two plans
    carries the same signal through the same delay, so the newer plan takes the line over,
    with the samples it holds, instead of starting it silent (which would drop a delay's worth
    of audio on every compensated path at every routing edit). */
struct DelayLineKey
{
    enum class Path : int { input, auxRoute, send, sidechainFeed, output };

    Path path = Path::input;
    /** Id of the channel whose signal enters the line. */
    int source = 0;
    /** Id of the send, or of the insert slot the line leaves or feeds; 0 otherwise. */
    int connection = 0;
    /** The input's settings, the auxiliary output, or the device output pair. */
    std::int64_t detail = 0;
    /** Id of the channel the line feeds; 0 for the device. */
    int target = 0;
    int delay = 0;

    bool operator< (const DelayLineKey& other) const noexcept;
};

/** Every delay line of a plan by its connection. Lines are shared only between plans, which
    never run at the same time, and freed with the last plan (or mixer) holding them, on the
    message thread. */
using DelayLines = std::map<DelayLineKey, std::shared_ptr<DelayLine>>;

/** The render plan the mixer builds: every participating channel in a fixed order, with its
    input, inserts, gain, meters, sends, sidechain feeds and output, each connection through
    its latency-compensation delay.

    Built and destroyed on the message thread; rendered by the audio thread only. Its routing
    never changes; its buffers and delay lines are the audio thread's working state, while
    ramps, limiter gain and meters live in the shared channel and send states and so carry
    over from one plan to the next. A delay line whose connection and delay the previous plan
    had too is that plan's line, so compensation runs on through a rebuild.
*/
class MixerPlan final : public RenderPlan
{
public:
    /** Message thread: takes the entries over and allocates every buffer and delay line,
        but takes over from previous (the lines of the plan it replaces) each line whose key
        it finds there. maxBlock (raised to at least 16) is the longest sub-block the plan
        processes at once. References that point nowhere valid are dropped. May throw
        std::bad_alloc. */
    MixerPlan (std::vector<PlanChannel> entries, int maxBlock, const DelayLines* previous = nullptr);

    /** Message thread. */
    ~MixerPlan() override;

    /** Audio thread, once per device block of any length: allocates nothing, frees nothing,
        takes no lock. */
    void render (const ProcessContext& context) override;

    int getMaxBlock() const noexcept { return maxBlock; }
    int getNumChannels() const noexcept { return (int) channels.size(); }

    /** The channel id at a plan index, for tests and diagnostics. */
    ChannelId getChannelId (int planIndex) const noexcept;

    /** Message thread: the plan's delay lines, for the plan that replaces it. */
    const DelayLines& getDelayLines() const noexcept { return delayLines; }

private:
    struct Stereo
    {
        float* channels[2] { nullptr, nullptr };
        float* left() const noexcept { return channels[0]; }
        float* right() const noexcept { return channels[1]; }
    };

    struct AuxRouteRecord
    {
        int auxIndex = 0;
        int target = -1;
        std::shared_ptr<DelayLine> delay;
    };

    struct InsertRecord
    {
        std::shared_ptr<InsertProcessor> processor;
        std::vector<float> sidechainStorage;
        Stereo sidechain;
        bool hasSidechain = false;
        std::vector<AuxRouteRecord> auxRoutes;
    };

    struct SendRecord
    {
        int target = -1;
        std::shared_ptr<SendRtState> rt;
        std::shared_ptr<DelayLine> delay;
    };

    struct FeedRecord
    {
        int consumer = -1;
        int insertIndex = 0;
        std::shared_ptr<DelayLine> delay;
    };

    struct ChannelRecord
    {
        ChannelId id;
        ChannelKind kind = ChannelKind::input;
        std::shared_ptr<ChannelRtState> rt;
        ChannelInput input;
        std::shared_ptr<DelayLine> inputDelay;
        bool midiEnabled = false;
        int midiChannel = 0;
        int midiSource = -1;
        bool midiToDevices = false;
        std::unique_ptr<BlockMidiBuffer> midi;
        std::vector<InsertRecord> inserts;
        std::vector<SendRecord> sends;
        std::vector<FeedRecord> feeds;
        int outputChannel = -1;
        int outputHardware = -1;
        std::shared_ptr<DelayLine> outputDelay;
        std::vector<float> workStorage;
        Stereo work;
        /** Something was written into work this sub-block: the first writer copies, the
            others add, so that no buffer is cleared only to be overwritten. */
        bool written = false;
    };

    void renderSubBlock (const ProcessContext& context, int offset, int numSamples) noexcept;
    const TransportBlock* transportFor (const ProcessContext& context, int offset, int numSamples) noexcept;

    void pickUpInput (ChannelRecord&, const ProcessContext&, int offset, int numSamples) noexcept;
    void gatherMidi (ChannelRecord&, const ProcessContext&, int offset, int numSamples) noexcept;
    void runInserts (ChannelRecord&, const TransportBlock&, int numSamples) noexcept;
    /** Gain and ramp; the peaks of the result when wanted (and non-null). */
    void applyGain (ChannelRecord&, int numSamples, float* peaks) noexcept;
    void applyLimiter (ChannelRecord&, double sampleRate, int numSamples, float* peaks) noexcept;
    void accumulate (ChannelRecord& target, const float* left, const float* right, int numSamples) noexcept;
    void updateMeters (ChannelRecord&, float fall, float peakLeft, float peakRight) noexcept;
    void record (ChannelRecord&, const TransportBlock&, int numSamples) noexcept;
    void feedSends (ChannelRecord&, int numSamples) noexcept;
    void feedSidechains (ChannelRecord&, int numSamples) noexcept;
    void writeOutput (ChannelRecord&, const ProcessContext&, int offset, int numSamples) noexcept;

    /** The work buffer, or the scratch holding it delayed when there is a line. */
    const Stereo& delayedCopy (const ChannelRecord&, DelayLine*, int numSamples) noexcept;

    /** Makes (or takes over) the line of one connection; null for no delay. */
    std::shared_ptr<DelayLine> delayLineFor (const DelayLineKey& key, const DelayLines* previous);

    std::vector<ChannelRecord> channels;
    DelayLines delayLines;
    int maxBlock = 2048;
    std::vector<float> scratchStorage;
    Stereo scratch;
    /** The transport of a sub-block when the device block is cut into several. */
    TransportBlock subTransport;

    JUCE_DECLARE_NON_COPYABLE (MixerPlan)
};

} // namespace kestrava
