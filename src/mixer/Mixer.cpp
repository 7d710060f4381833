/*
 * Edits the channel list and turns the result into render plans. An edit checks its arguments,
 * tests a new connection for a loop, changes the stored channel, then calls updateSolo if
 * connections changed and rebuildPlan last, so that both work from the finished edit. Gain and
 * solo changes skip the rebuild, because they go through atomics in state objects that the
 * channels and sends share. An open batch defers rebuildPlan but not updateSolo. Lookups return
 * pointers into vectors, so a pointer must not be kept across a call that adds or removes
 * elements.
 */
#include "mixer/Mixer.h"

#include "mixer/MixerPlan.h"
#include "mixer/PlanEntries.h"
#include "mixer/RoutingGraph.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

namespace kestrava
{

namespace
{
    constexpr int planMaxBlock = 2048;

    /** The fader law shared by channel and send gains; nothing for a value that is not finite. */
    bool gainForDb (float dB, float& gain) noexcept
    {
        // NaN and the infinities stop here, leaving gain untouched, so the callers store only
        // finite gains.
        if (! std::isfinite (dB))
            return false;

        dB = std::min (dB, 6.0f);
        // The factor 0.05 is 1/20, for amplitude decibels: -6 dB gives 10^-0.3, about 0.501, and
        // the +6 dB ceiling gives about 1.995. At -100 dB and below the result is exactly 0, not a
        // tiny remainder.
        gain = dB <= -100.0f ? 0.0f : std::pow (10.0f, dB * 0.05f);
        return true;
    }
}

//==============================================================================
Mixer::ScopedBatch::ScopedBatch (Mixer& mixerToBatch)
    : mixer (&mixerToBatch)
{
    // A depth rather than a flag, so batches can nest: an inner batch that ends takes the depth
    // from 2 to 1 and rebuilds nothing.
    ++mixer->batchDepth;
}

Mixer::ScopedBatch::~ScopedBatch()
{
    // The depth drops before the test, so rebuildPlan sees 0 here and does the work instead of
    // deferring again. A batch in which nobody asked for a rebuild ends without one.
    if (--mixer->batchDepth == 0 && mixer->rebuildPending)
        mixer->rebuildPlan();
}

//==============================================================================
Mixer::Mixer (PlanSink sink)
    : planSink (std::move (sink))
{
    Channel master;
    // The counter starts at 1, so the master takes id 1 and the value 0 stays free to mean "none".
    master.id = ChannelId (nextChannelId.fetch_add (1, std::memory_order_relaxed));
    master.kind = ChannelKind::master;
    master.name = "MASTER";
    master.output.type = OutputType::hardware;
    master.output.first = 0;
    master.rt = std::make_shared<ChannelRtState>();
    masterId = master.id;
    channels.push_back (std::move (master));

    // onChanged is still empty at this point, so its owner hears nothing of this first rebuild;
    // the sink, if there is one, is already in place.
    rebuildPlan();
}

Mixer::~Mixer() = default;

// A linear search that returns a pointer into channels. addChannel and removeChannel shift or
// reallocate that vector, so look the channel up again after either.
Channel* Mixer::findChannel (ChannelId id)
{
    if (! id.isValid())
        return nullptr;
    const auto found = std::find_if (channels.begin(), channels.end(), [id] (const Channel& c) { return c.id == id; });
    return found == channels.end() ? nullptr : &*found;
}

const Channel* Mixer::findChannel (ChannelId id) const
{
    // The other overload only searches, so casting const away changes nothing; the result is const
    // again for the caller.
    return const_cast<Mixer*> (this)->findChannel (id);
}

Send* Mixer::findSend (ChannelId id, int sendId)
{
    if (auto* channel = findChannel (id))
        for (auto& send : channel->sends)
            if (send.id == sendId)
                return &send;
    return nullptr;
}

InsertSlot* Mixer::findSlot (ChannelId id, SlotId slot)
{
    if (auto* channel = findChannel (id))
        for (auto& insert : channel->inserts)
            if (insert.id == slot)
                return &insert;
    return nullptr;
}

// The counter moves on with each attempt and is not turned back, so the number of a removed
// channel is not handed out again. With the counter at 0 and a channel already named "CHAN 1", the
// loop tries 1, finds it taken, and returns "CHAN 2" with the counter at 2.
std::string Mixer::defaultChannelName (ChannelKind kind)
{
    int* counter = nullptr;
    const char* prefix = nullptr;

    switch (kind)
    {
        case ChannelKind::input: counter = &channelNameCounter; prefix = "CHAN "; break;
        case ChannelKind::bus:   counter = &busNameCounter;     prefix = "BUS ";  break;
        case ChannelKind::group: counter = &groupNameCounter;   prefix = "GROUP "; break;
        case ChannelKind::master:
        default:
            return "MASTER";
    }

    for (;;)
    {
        auto name = prefix + std::to_string (++*counter);
        const auto taken = std::any_of (channels.begin(), channels.end(), [&name] (const Channel& c) { return c.name == name; });
        if (! taken)
            return name;
    }
}

ChannelId Mixer::addChannel (ChannelKind kind, std::string name)
{
    // The session reader restores no more: a session holding more would not open whole.
    if (kind == ChannelKind::master || isFull())
        return {};

    Channel channel;
    channel.id = ChannelId (nextChannelId.fetch_add (1, std::memory_order_relaxed));
    channel.kind = kind;
    // defaultChannelName runs only for an empty name, so a named channel uses up no number.
    channel.name = name.empty() ? defaultChannelName (kind) : std::move (name);
    channel.output.type = OutputType::channel;
    channel.output.channel = masterId;
    channel.rt = std::make_shared<ChannelRtState>();

    // Copied out first, because channel is moved from on the next line.
    const auto id = channel.id;
    // Inserting before the last element keeps the master at the end of the list.
    channels.insert (channels.end() - 1, std::move (channel));

    // A new channel may have to start muted: while another channel is soloed, this one feeds only
    // the master and so is not connected to the soloed one.
    updateSolo();
    rebuildPlan();
    return id;
}

bool Mixer::removeChannel (ChannelId id)
{
    const auto found = std::find_if (channels.begin(), channels.end(), [id] (const Channel& c) { return c.id == id; });
    if (found == channels.end() || id == masterId)
        return false;

    // The channel leaves the list before the others are repaired. Until the loop ends they may
    // still name the missing id, so the solo and plan steps must wait until after it.
    channels.erase (found);

    // The master feeds no channel, so sending an orphaned output there closes no loop.
    for (auto& channel : channels)
    {
        if (channel.output.type == OutputType::channel && channel.output.channel == id)
            channel.output = { OutputType::channel, 0, masterId };

        auto& sends = channel.sends;
        sends.erase (std::remove_if (sends.begin(), sends.end(), [id] (const Send& s) { return s.target == id; }),
                     sends.end());

        if (channel.midi.source == id)
            channel.midi.source = {};

        for (auto& slot : channel.inserts)
        {
            if (slot.sidechainSource == id)
                slot.sidechainSource = {};
            auto& routes = slot.auxRoutes;
            routes.erase (std::remove_if (routes.begin(), routes.end(), [id] (const AuxRoute& r) { return r.target == id; }),
                          routes.end());
        }
    }

    updateSolo();
    rebuildPlan();
    return true;
}

//==============================================================================
std::vector<int> Mixer::downstreamOf (ChannelId id) const
{
    // Direct edges only, one step away. Outputs, sends and auxiliary routes are stored at the
    // feeding channel, while sidechains and MIDI sources are stored at the receiving one, hence
    // the second pass over the whole list. Duplicates stay: a channel whose output and one send
    // share a target lists it twice.
    std::vector<int> result;
    const auto* channel = findChannel (id);
    if (channel == nullptr)
        return result;

    if (channel->output.type == OutputType::channel)
        result.push_back (channel->output.channel.value);
    for (const auto& send : channel->sends)
        result.push_back (send.target.value);
    for (const auto& slot : channel->inserts)
        for (const auto& route : slot.auxRoutes)
            result.push_back (route.target.value);

    for (const auto& consumer : channels)
    {
        for (const auto& slot : consumer.inserts)
            if (slot.sidechainSource == id)
                result.push_back (consumer.id.value);
        if (consumer.midi.source == id)
            result.push_back (consumer.id.value);
    }

    return result;
}

bool Mixer::isReachable (ChannelId from, ChannelId to) const
{
    // Answered before the ids are looked up, so equal ids count as reachable even if no such
    // channel exists.
    if (from == to)
        return true;

    // The graph is built afresh from the current channels on each call, so it reflects edits made
    // a moment ago, even inside a batch.
    const RoutingGraph graph (channels);
    const auto start = graph.positionOf (from);
    const auto end = graph.positionOf (to);
    if (start < 0 || end < 0)
        return false;

    return graph.reachableFrom (start)[(size_t) end];
}

bool Mixer::canRoute (ChannelId src, ChannelId dst) const
{
    if (src == dst || src == masterId || findChannel (src) == nullptr || findChannel (dst) == nullptr)
        return false;
    // The arguments are swapped on purpose: an edge from src to dst closes a loop exactly when dst
    // already leads back to src. If A outputs to B, canRoute (B, A) asks whether A reaches B,
    // finds that it does, and refuses.
    return ! isReachable (dst, src);
}

//==============================================================================
bool Mixer::setInput (ChannelId id, const ChannelInput& input)
{
    auto* channel = findChannel (id);
    if (channel == nullptr || channel->kind != ChannelKind::input)
        return false;
    if (input.type == InputType::hardware && input.first < 0)
        return false;

    // A device input is no edge between channels, so the solo mutes stay valid and only the plan
    // is rebuilt. An unchanged input costs nothing and still counts as success.
    if (channel->input != input)
    {
        channel->input = input;
        rebuildPlan();
    }
    return true;
}

bool Mixer::setMidi (ChannelId id, ChannelMidi& midi)
{
    auto* channel = findChannel (id);
    if (channel == nullptr)
        return false;

    // The caller's struct is corrected before the source is tested, so it holds the clamped number
    // even when the call then returns false. A value of 20 comes back as 16.
    midi.channel = std::clamp (midi.channel, 0, 16);
    auto& stored = channel->midi;
    if (stored.enabled == midi.enabled && stored.channel == midi.channel && stored.source == midi.source)
        return true;

    // Only a new, non-zero source is tested. Clearing the source or changing the other settings
    // cannot create a loop.
    if (midi.source.isValid() && midi.source != stored.source && ! canRoute (midi.source, id))
        return false;

    stored = midi;
    updateSolo();
    rebuildPlan();
    return true;
}

bool Mixer::setMidiToDevices (ChannelId id, bool enabled)
{
    auto* channel = findChannel (id);
    if (channel == nullptr)
        return false;

    if (channel->midiToDevices != enabled)
    {
        channel->midiToDevices = enabled;
        rebuildPlan();
    }
    return true;
}

bool Mixer::setOutput (ChannelId id, const ChannelOutput& output)
{
    auto* channel = findChannel (id);
    if (channel == nullptr)
        return false;

    if (output.type == OutputType::channel)
    {
        // The old output need not be taken out for this test. It is an edge leaving id, and a path
        // from the new target that arrives at id has no need to go on through it. The master is
        // refused any channel target here, which keeps it the end of the signal flow.
        if (output.channel == id || id == masterId || findChannel (output.channel) == nullptr
            || isReachable (output.channel, id))
            return false;
    }
    else if (output.type == OutputType::hardware && output.first < 0)
    {
        return false;
    }

    // Compared after the checks, so a repeated valid output returns true without a rebuild.
    if (channel->output == output)
        return true;

    channel->output = output;
    updateSolo();
    rebuildPlan();
    return true;
}

void Mixer::setGainDb (ChannelId id, float dB)
{
    float gain = 0.0f;
    if (auto* channel = findChannel (id))
        if (gainForDb (dB, gain))
            channel->rt->gain.store (gain, std::memory_order_relaxed);
}

float Mixer::getGainDb (ChannelId id) const
{
    const auto* channel = findChannel (id);
    if (channel == nullptr)
        return -100.0f;

    const auto gain = channel->rt->gain.load (std::memory_order_relaxed);
    // 0.00001 is the linear value of -100 dB. Written as a negated comparison, the test also sends
    // NaN to the silent result, and the logarithm never sees zero.
    if (! (gain > 0.00001f))
        return -100.0f;
    return std::max (-100.0f, 20.0f * std::log10 (gain));
}

void Mixer::setSolo (ChannelId id, bool solo)
{
    auto* channel = findChannel (id);
    if (channel == nullptr || id == masterId)
        return;

    // Stored before updateSolo, which reads the flag back from each channel's state.
    channel->rt->solo.store (solo, std::memory_order_relaxed);
    updateSolo();
}

// Marks what lies downstream and upstream of each soloed channel, then mutes the rest. Say A and B
// both output to a bus. Soloing A keeps the bus audible but mutes B, which neither feeds A nor is
// fed by it; soloing the bus keeps both, as both feed it. Graph positions serve as indices into
// channels, so the list must not change in between.
void Mixer::updateSolo()
{
    const RoutingGraph graph (channels);
    std::vector<bool> audible (channels.size(), false);
    bool anySolo = false;

    for (size_t i = 0; i < channels.size(); ++i)
    {
        if (channels[i].id == masterId || ! channels[i].rt->solo.load (std::memory_order_relaxed))
            continue;

        anySolo = true;
        const auto downstream = graph.reachableFrom ((int) i);
        const auto upstream = graph.reaching ((int) i);
        for (size_t j = 0; j < channels.size(); ++j)
            if (downstream[j] || upstream[j])
                audible[j] = true;
    }

    for (size_t i = 0; i < channels.size(); ++i)
    {
        // The flag is written for each channel, not just for muted ones, so that mutes from an
        // earlier solo are lifted. With nothing soloed, anySolo is false and all flags become
        // false.
        const auto muted = anySolo && channels[i].id != masterId && ! audible[i];
        channels[i].rt->soloMuted.store (muted, std::memory_order_relaxed);
    }
}

//==============================================================================
SlotId Mixer::addInsert (ChannelId id, std::shared_ptr<InsertProcessor> processor, int index)
{
    auto* channel = findChannel (id);
    if (channel == nullptr || processor == nullptr)
        return {};

    InsertSlot slot;
    slot.id = SlotId (nextSlotId.fetch_add (1, std::memory_order_relaxed));
    slot.processor = std::move (processor);
    const auto slotId = slot.id;

    auto& inserts = channel->inserts;
    // An index equal to the size also lands at the end, so only positions inside the chain push
    // later inserts back.
    const auto position = index < 0 || index > (int) inserts.size() ? inserts.end() : inserts.begin() + index;
    inserts.insert (position, std::move (slot));

    // A new slot has no sidechain and no auxiliary routes, so it adds no edge and the solo mutes
    // need no update.
    rebuildPlan();
    return slotId;
}

bool Mixer::removeInsert (ChannelId id, SlotId slot)
{
    auto* channel = findChannel (id);
    if (channel == nullptr)
        return false;

    auto& inserts = channel->inserts;
    const auto before = inserts.size();
    inserts.erase (std::remove_if (inserts.begin(), inserts.end(), [slot] (const InsertSlot& s) { return s.id == slot; }),
                   inserts.end());
    if (inserts.size() == before)
        return false;

    // The slot's sidechain and auxiliary routes were edges: the solo mutes may change.
    updateSolo();
    rebuildPlan();
    return true;
}

bool Mixer::moveInsert (ChannelId id, SlotId slot, int newIndex)
{
    auto* channel = findChannel (id);
    if (channel == nullptr)
        return false;

    auto& inserts = channel->inserts;
    const auto found = std::find_if (inserts.begin(), inserts.end(), [slot] (const InsertSlot& s) { return s.id == slot; });
    if (found == inserts.end())
        return false;

    // Taken out whole before it is put back, so the slot keeps its id, processor, sidechain and
    // routes.
    auto moved = std::move (*found);
    inserts.erase (found);
    // newIndex counts positions in the chain without the moved slot. In A B C, moving A to 1 gives
    // B A C, and moving it to 2 or to 9 gives B C A.
    const auto position = std::clamp (newIndex, 0, (int) inserts.size());
    inserts.insert (inserts.begin() + position, std::move (moved));

    // The slot stays in the same channel, so no edge between channels changes and updateSolo is
    // not needed.
    rebuildPlan();
    return true;
}

bool Mixer::setInsertSidechain (ChannelId id, SlotId slot, ChannelId source)
{
    auto* insert = findSlot (id, slot);
    if (insert == nullptr)
        return false;
    if (insert->sidechainSource == source)
        return true;
    // The sidechain edge runs from source into this channel, so source is the first argument; the
    // auxiliary route below runs the other way and passes id first.
    if (source.isValid() && ! canRoute (source, id))
        return false;

    insert->sidechainSource = source;
    updateSolo();
    rebuildPlan();
    return true;
}

bool Mixer::setInsertAuxRoute (ChannelId id, SlotId slot, int auxIndex, ChannelId target)
{
    auto* insert = findSlot (id, slot);
    if (insert == nullptr || auxIndex < 0)
        return false;

    auto& routes = insert->auxRoutes;
    const auto existing = std::find_if (routes.begin(), routes.end(), [auxIndex] (const AuxRoute& r) { return r.auxIndex == auxIndex; });

    if (! target.isValid())
    {
        if (existing == routes.end())
            return true;
        routes.erase (existing);
    }
    else
    {
        if (existing != routes.end() && existing->target == target)
            return true;

        std::optional<AuxRoute> old;
        if (existing != routes.end())
        {
            // Copied before the erase, which invalidates the iterator and removes the only record
            // of the old target.
            old = *existing;
            routes.erase (existing);
        }

        if (! canRoute (id, target))
        {
            // Puts the old route back after a refusal, at the end of the list. Routes are looked
            // up by auxIndex, not by position, and the erase left room, so this push allocates
            // nothing.
            if (old.has_value())
                routes.push_back (*old);
            return false;
        }

        routes.push_back ({ auxIndex, target });
    }

    updateSolo();
    rebuildPlan();
    return true;
}

int Mixer::addSend (ChannelId src, ChannelId target)
{
    auto* channel = findChannel (src);
    if (channel == nullptr || src == target || src == masterId || findChannel (target) == nullptr
        || isReachable (target, src))
        return 0;

    // Nothing prevents a second send to the same target; each gets its own id and its own gain
    // state. Ids start at 1, so 0 can stand for a refusal.
    Send send;
    send.id = nextSendId.fetch_add (1, std::memory_order_relaxed);
    send.target = target;
    send.rt = std::make_shared<SendRtState>();
    const auto sendId = send.id;
    channel->sends.push_back (std::move (send));

    updateSolo();
    rebuildPlan();
    return sendId;
}

bool Mixer::removeSend (ChannelId id, int sendId)
{
    auto* channel = findChannel (id);
    if (channel == nullptr)
        return false;

    auto& sends = channel->sends;
    const auto before = sends.size();
    sends.erase (std::remove_if (sends.begin(), sends.end(), [sendId] (const Send& s) { return s.id == sendId; }),
                 sends.end());
    // remove_if gives no sign of whether it matched, so the size tells: an unknown sendId returns
    // false and triggers no rebuild.
    if (sends.size() == before)
        return false;

    updateSolo();
    rebuildPlan();
    return true;
}

bool Mixer::setSendGainDb (ChannelId id, int sendId, float dB)
{
    auto* send = findSend (id, sendId);
    if (send == nullptr)
        return false;

    float gain = 0.0f;
    if (gainForDb (dB, gain))
        send->rt->gain.store (gain, std::memory_order_relaxed);
    // True means that the send exists. A dB value that is not finite leaves the old gain in place
    // and still returns true.
    return true;
}

//==============================================================================
void Mixer::rebuildPlan()
{
    if (batchDepth > 0)
    {
        rebuildPending = true;
        return;
    }

    // Cleared before the attempt, so a failed rebuild does not stay pending; planError records the
    // failure instead, and rebuildPlanIfLatencyChanged retries because of it.
    rebuildPending = false;

    // The running plan stays when a rebuild fails; the status line says why the change is
    // not heard.
    const auto outOfMemory = "Planul audio nu a putut fi construit: memorie insuficienta. Ramane planul anterior.";

    try
    {
        auto entries = buildPlanEntries (channels);
        // Without a sink no plan is built, but the latency figures are still brought up to date
        // for those who read them.
        if (! planSink)
        {
            planLatency = entries.planLatency;
            compensatedLatencies = std::move (entries.insertLatencies);
            planError.clear();
        }
        else if (delayMemoryOf (entries.channels) > maxPlanDelayBytes)
        {
            planError = "Planul audio nu a putut fi construit: compensarea latentei ar cere prea multa memorie. "
                        "Ramane planul anterior.";
        }
        else
        {
            // The plan and its list of lines are made before any member changes. If memory runs
            // out in either step, planLatency, compensatedLatencies and lastDelayLines still
            // describe the previous plan.
            auto plan = std::make_unique<MixerPlan> (std::move (entries.channels), planMaxBlock, &lastDelayLines);
            // Fetched now because the sink takes ownership of the plan below, after which it may
            // already be gone.
            auto lines = plan->getDelayLines();
            planLatency = entries.planLatency;
            compensatedLatencies = std::move (entries.insertLatencies);
            lastDelayLines = std::move (lines);
            planError.clear();
            planSink (std::move (plan));
        }
    }
    catch (const std::bad_alloc&)
    {
        planError = outOfMemory;
    }
    catch (const std::length_error&)
    {
        // Standard containers throw length_error when asked for more elements than they can ever
        // hold, so it is reported like exhausted memory.
        planError = outOfMemory;
    }

    // Runs after a failure too, so a listener can show planError, but not for a rebuild that a
    // batch has deferred.
    if (onChanged)
        onChanged();
}

void Mixer::rebuildPlanIfLatencyChanged()
{
    // Walks the inserts in channel and slot order alongside the recorded pairs of processor and
    // latency. If the record holds 64 for a processor that now yields 128, the pair differs and
    // the answer is false. An added, moved or replaced insert breaks the match as well.
    const auto stillCompensated = [this]
    {
        auto compensated = compensatedLatencies.cbegin();
        for (const auto& channel : channels)
        {
            for (const auto& slot : channel.inserts)
            {
                // The end test comes first, since the record may be shorter than the current
                // chains. The recorded pointer is only compared, never followed, so it may outlive
                // its processor.
                if (compensated == compensatedLatencies.cend() || compensated->first != slot.processor.get()
                    || compensated->second != compensatedLatency (slot.processor.get()))
                    return false;
                ++compensated;
            }
        }
        // Records left over mean that an insert has gone since they were made.
        return compensated == compensatedLatencies.cend();
    };

    if (! planError.empty() || ! stillCompensated())
        rebuildPlan();
}

} // namespace kestrava
