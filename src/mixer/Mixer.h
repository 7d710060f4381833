#pragma once

#include "engine/RenderPlan.h"
#include "mixer/Channel.h"
#include "mixer/MixerPlan.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrava
{

/** Receives every new render plan; a plan it does not take over is deleted when it returns. */
using PlanSink = std::function<void (std::unique_ptr<RenderPlan>)>;

/** The message-thread model of every channel, its routing rules and the plan rebuild.

    The channel list and the real-time states are plain public data: others read them and a
    few edit them directly, then call updateSolo (where connections changed) and rebuildPlan.
    The master is always the last channel. Message thread throughout, unless said otherwise;
    the audio thread never touches the Mixer, only the plans it builds.

    One cycle rule covers outputs to channels, sends, auxiliary routes, sidechains and MIDI
    links: a new edge is refused when its target already reaches its source.
*/
class Mixer final
{
public:
    /** Creates the master and hands the first plan to sink during construction. */
    explicit Mixer (PlanSink sink);
    ~Mixer();

    /** Defers every rebuild until the last open batch ends, which then rebuilds once. */
    class ScopedBatch final
    {
    public:
        explicit ScopedBatch (Mixer& mixerToBatch);
        ~ScopedBatch();

    private:
        Mixer* mixer;
        JUCE_DECLARE_NON_COPYABLE (ScopedBatch)
    };

    /** Null when no channel has that id. */
    Channel* findChannel (ChannelId id);
    const Channel* findChannel (ChannelId id) const;

    /** "MASTER", or the kind's prefix and the next number no channel's name already uses. */
    std::string defaultChannelName (ChannelKind kind);

    /** Channels a mixer holds besides the master. A session document holds no more either,
        so every session that can be saved opens whole. */
    static constexpr int maxChannels = 1024;

    /** A new channel before the master, output to the master; an empty name takes the default
        one. Kind master, and any channel beyond maxChannels, is refused with id 0. */
    ChannelId addChannel (ChannelKind kind, std::string name = {});

    /** True when addChannel refuses every kind: maxChannels channels besides the master. */
    bool isFull() const noexcept { return channels.size() > (size_t) maxChannels; }

    /** The ids the channel feeds: output target, sends, auxiliary routes, then every channel
        taking it as a sidechain (once per insert) or MIDI source, in list order. */
    std::vector<int> downstreamOf (ChannelId id) const;

    /** True when from is to, or a chain of edges leads from one to the other. */
    bool isReachable (ChannelId from, ChannelId to) const;

    /** The one cycle rule: src and dst exist and differ, src is not the master, and dst does
        not already reach src. */
    bool canRoute (ChannelId src, ChannelId dst) const;

    /** Deletes a channel other than the master and repairs the others: an output to it goes
        to the master, sends and auxiliary routes to it are removed, MIDI and sidechain sources
        naming it are cleared. The plug-in host must have removed the channel's plug-ins first.
        False for the master or an absent id. */
    bool removeChannel (ChannelId id);

    /** Input channels only; a hardware input needs first >= 0. */
    bool setInput (ChannelId id, const ChannelInput& input);

    /** Clamps midi.channel to 0..16 and writes it back; a new source must pass canRoute. */
    bool setMidi (ChannelId id, ChannelMidi& midi);

    bool setMidiToDevices (ChannelId id, bool enabled);

    /** A channel output must pass the cycle rule; a hardware output needs first >= 0. */
    bool setOutput (ChannelId id, const ChannelOutput& output);

    /** Above +6 dB counts as +6, at or below -100 dB as silence; a value that is not finite
        is ignored. No rebuild: the plan ramps to the new gain at its next block. */
    void setGainDb (ChannelId id, float dB);

    /** -100 for silence or an absent channel. */
    float getGainDb (ChannelId id) const;

    /** Not for the master. Recomputes the solo mutes; no rebuild. */
    void setSolo (ChannelId id, bool solo);

    /** Silences (soloMuted) every channel but the master that neither feeds nor is fed by a
        soloed channel, along any kind of edge; with nothing soloed, nothing is silenced. */
    void updateSolo();

    /** Inserts processor into the chain at index (negative or past the end: appended) with a
        new slot id, as the plug-in host does, and rebuilds. Id 0 for an absent channel or a
        null processor. */
    SlotId addInsert (ChannelId id, std::shared_ptr<InsertProcessor> processor, int index = -1);

    /** Removes every slot with that id, with its sidechain and auxiliary routes. */
    bool removeInsert (ChannelId id, SlotId slot);

    /** newIndex is clamped into the chain; always rebuilds. */
    bool moveInsert (ChannelId id, SlotId slot, int newIndex);

    /** Source 0 clears; another must pass canRoute (source, id). */
    bool setInsertSidechain (ChannelId id, SlotId slot, ChannelId source);

    /** At most one route per auxiliary output; target 0 removes it. A refused target keeps
        the old route. */
    bool setInsertAuxRoute (ChannelId id, SlotId slot, int auxIndex, ChannelId target);

    /** The new send's id, 0 when refused by the cycle rule. */
    int addSend (ChannelId src, ChannelId target);

    bool removeSend (ChannelId id, int sendId);

    /** The law of setGainDb, into the send's gain; no rebuild. */
    bool setSendGainDb (ChannelId id, int sendId, float dB);

    /** Orders the channels, compensates latency, builds a plan and hands it to the sink, then
        calls onChanged. Inside a batch it only marks the rebuild as pending. A plan whose
        delay lines would take more than maxPlanDelayBytes is not built: the previous plan
        keeps running and planError says why. Each delay line whose connection and delay stay
        is handed on from the previous plan with what it holds, so an edit leaves no gap on the
        paths it does not change. */
    void rebuildPlan();

    /** Rebuilds only when some insert now reports another latency than the last plan was
        compensated for, or when the last rebuild failed: a plug-in's report of a latency that
        its insertion or a re-prepare already took in costs no rebuild. */
    void rebuildPlanIfLatencyChanged();

    //==============================================================================
    /** Called at the end of every rebuild. */
    std::function<void()> onChanged;
    PlanSink planSink;
    /** The master is always the last element. */
    std::vector<Channel> channels;
    ChannelId masterId;
    /** Id counters: fetch-and-add 1, the previous value is the new id. Any thread. */
    std::atomic<int> nextChannelId { 1 };
    std::atomic<int> nextSlotId { 1 };
    std::atomic<int> nextSendId { 1 };
    int channelNameCounter = 0;
    int busNameCounter = 0;
    int groupNameCounter = 0;
    int batchDepth = 0;
    bool rebuildPending = false;
    /** The latency, in samples, of the plan the last successful rebuild made. */
    int planLatency = 0;
    /** Empty when the last rebuild succeeded; otherwise why the previous plan still runs. */
    std::string planError;

private:
    Send* findSend (ChannelId id, int sendId);
    InsertSlot* findSlot (ChannelId id, SlotId slot);

    /** Of the last plan built: its delay lines, handed on to the next, and the insert
        latencies it compensates. */
    DelayLines lastDelayLines;
    std::vector<std::pair<const InsertProcessor*, int>> compensatedLatencies;

    JUCE_DECLARE_NON_COPYABLE (Mixer)
};

} // namespace kestrava
