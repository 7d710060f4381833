/*
 * Turns a list of channel entries into fixed records and renders them block by block in one
 * forward pass. The constructor sizes the buffers, drops connections that do not point forward,
 * and takes over delay lines from the previous plan so their audio continues. Rendering cuts a
 * device block into pieces of at most maxBlock samples, and each channel then runs input, MIDI,
 * inserts, gain, limiter, meters, recording and outgoing connections in that order. Because
 * targets come later in the list, a channel's mix is complete when its turn comes. One scratch
 * buffer serves all delayed paths, so its contents last only until the next use.
 */
#include "mixer/MixerPlan.h"

#include "mixer/PlanEntries.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#if JUCE_USE_SSE_INTRINSICS
 #include <emmintrin.h>
#endif

namespace kestrava
{

namespace
{
    using FVO = juce::FloatVectorOperations;

    // Accepts status bytes 0x80 to 0xef, the messages that carry a channel number. An empty event
    // is rejected before its first byte is read.
    bool isChannelVoice (const BlockMidiEvent& event) noexcept
    {
        return event.size > 0 && event.bytes[0] >= 0x80 && event.bytes[0] <= 0xef;
    }

    // Gives 1 to 16 from the low four bits, so status 0x93 is channel 4. The result means
    // something only for an event that passes isChannelVoice.
    int midiChannelOf (const BlockMidiEvent& event) noexcept
    {
        return (event.bytes[0] & 0x0f) + 1;
    }

    // The delay is clamped before it enters the key, and delayLineFor builds the line from that
    // clamped value. A changed delay therefore makes a different key and gets a new line instead
    // of one of the wrong length.
    DelayLineKey keyFor (DelayLineKey::Path path, ChannelId source, int connection, std::int64_t detail,
                         ChannelId target, int delay) noexcept
    {
        return { path, source.value, connection, detail, target.value, std::clamp (delay, 0, maxPathLatency) };
    }

    // Packs the input choice into one number, so that picking another input does not continue the
    // old input's delayed audio. With first 2, a type whose value is 1, and stereo on, the result
    // is (2 * 3 + 1) * 2 + 1 = 15. Distinct results rely on type values staying within 0 to 2.
    std::int64_t inputDetail (const ChannelInput& input) noexcept
    {
        return ((std::int64_t) input.first * 3 + (int) input.type) * 2 + (input.stereo ? 1 : 0);
    }

    /** dest[k] += source[k] * (from + (k + 1) * (to - from) / n), ending exactly on to. */
    void addRamped (float* dest, const float* source, float from, float to, int numSamples) noexcept
    {
        const auto step = (to - from) / (float) numSamples;
        for (int k = 0; k < numSamples - 1; ++k)
            dest[k] += source[k] * (from + (float) (k + 1) * step);
        // The last sample uses the target itself rather than the summed steps, so rounding cannot
        // leave a small jump before the next sub-block, which starts from that value.
        dest[numSamples - 1] += source[numSamples - 1] * to;
    }

    // In-place counterpart of addRamped. From 0 to 1 over 4 samples the factors are 0.25, 0.5,
    // 0.75 and 1. It needs at least one sample, because it divides by the count and always writes
    // the last element.
    void multiplyRamped (float* samples, float from, float to, int numSamples) noexcept
    {
        const auto step = (to - from) / (float) numSamples;
        for (int k = 0; k < numSamples - 1; ++k)
            samples[k] *= from + (float) (k + 1) * step;
        samples[numSamples - 1] *= to;
    }

    // Takes the larger of the negated minimum and the maximum, so a range of -0.8 to 0.5 gives
    // 0.8.
    float largestMagnitude (const float* samples, int numSamples) noexcept
    {
        const auto range = FVO::findMinAndMax (samples, numSamples);
        return std::max (-range.getStart(), range.getEnd());
    }

    /** samples *= gain, returning the largest magnitude of the result: one pass instead of
        two, since gain and meter follow each other on every channel but the master. A NaN
        sample does not raise the result. */
    float multiplyAndFindPeak (float* samples, float gain, int numSamples) noexcept
    {
        int i = 0;
        float peak = 0.0f;
       #if JUCE_USE_SSE_INTRINSICS
        const auto g = _mm_set1_ps (gain);
        // Clears only the sign bit of each float, which is its absolute value without a branch.
        const auto absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        auto peaks0 = _mm_setzero_ps();
        auto peaks1 = _mm_setzero_ps();
        // Handles eight samples per turn with a separate running peak for each half. The unaligned
        // loads and stores are needed because the sample pointers carry no alignment guarantee.
        for (; i + 8 <= numSamples; i += 8)
        {
            const auto a = _mm_mul_ps (_mm_loadu_ps (samples + i), g);
            const auto b = _mm_mul_ps (_mm_loadu_ps (samples + i + 4), g);
            _mm_storeu_ps (samples + i, a);
            _mm_storeu_ps (samples + i + 4, b);
            // Operand order matters: _mm_max_ps returns its second operand when either one is NaN,
            // so the running peak has to stand second to survive a NaN sample.
            peaks0 = _mm_max_ps (_mm_and_ps (a, absMask), peaks0);
            peaks1 = _mm_max_ps (_mm_and_ps (b, absMask), peaks1);
        }
        alignas (16) float lanes[4];
        _mm_store_ps (lanes, _mm_max_ps (peaks0, peaks1));
        peak = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
       #endif
        // Finishes what the vector loop left, for example the last 4 of 20 samples, or does the
        // whole buffer when SSE is not available.
        for (; i < numSamples; ++i)
        {
            samples[i] *= gain;
            const auto magnitude = std::abs (samples[i]);
            // A comparison with NaN is false, so the old peak is kept here too, matching the
            // vector loop.
            peak = magnitude > peak ? magnitude : peak;
        }
        return peak;
    }
}

bool DelayLineKey::operator< (const DelayLineKey& other) const noexcept
{
    // Compares all six fields in turn, so two keys are equivalent only when every field matches,
    // the delay included. A field left out would let two different connections find the same line.
    return std::tie (path, source, connection, detail, target, delay)
         < std::tie (other.path, other.source, other.connection, other.detail, other.target, other.delay);
}

//==============================================================================
std::shared_ptr<DelayLine> MixerPlan::delayLineFor (const DelayLineKey& key, const DelayLines* previous)
{
    // No delay means no line. Callers take the null pointer as a direct connection and skip the
    // copy through scratch.
    if (key.delay <= 0)
        return {};

    // A second connection under one key (only hand-made entries have them) gets a line of its
    // own that no later plan takes over.
    if (delayLines.count (key) != 0)
        return std::make_shared<DelayLine> (key.delay);

    // A line found in the previous plan is shared, not copied, so the samples still inside it come
    // out under the new plan. Both plans then hold the same mutable object, so they must not
    // render at the same time.
    std::shared_ptr<DelayLine> line;
    if (previous != nullptr)
        if (const auto found = previous->find (key); found != previous->end())
            line = found->second;

    if (line == nullptr)
        line = std::make_shared<DelayLine> (key.delay);

    // Registering the line here is what lets the next plan find it, and what makes a repeated key
    // in this plan detectable.
    delayLines.emplace (key, line);
    return line;
}

// Builds the plan in two passes: the first fills each channel's own record, the second resolves
// links that depend on other finished records. The entries are taken by value because their
// processors and runtime states are moved out along the way. The block size is at least 16,
// whatever was requested.
MixerPlan::MixerPlan (std::vector<PlanChannel> entries, int requestedMaxBlock, const DelayLines* previous)
    : maxBlock (std::max (16, requestedMaxBlock))
{
    using Path = DelayLineKey::Path;

    const auto count = (int) entries.size();
    const auto blockFloats = (size_t) maxBlock;

    // Left and right are the two halves of one allocation. The stereo pointers point into the
    // vector, so the storage must not be resized afterwards.
    auto makeStereo = [blockFloats] (std::vector<float>& storage, Stereo& stereo)
    {
        storage.assign (2 * blockFloats, 0.0f);
        stereo.channels[0] = storage.data();
        stereo.channels[1] = storage.data() + blockFloats;
    };

    // A connection always runs forward in the plan; anything else in hand-made entries is dropped.
    auto laterTarget = [count] (int from, int target) { return target > from && target < count ? target : -1; };

    makeStereo (scratchStorage, scratch);
    // Sized once before any record is filled, so references and buffer pointers taken below stay
    // valid.
    channels.resize ((size_t) count);

    for (int i = 0; i < count; ++i)
    {
        auto& entry = entries[(size_t) i];
        auto& record = channels[(size_t) i];

        record.id = entry.id;
        record.kind = entry.kind;
        // A missing runtime state is replaced with a fresh one, which lets the render code
        // dereference rt without checking it.
        record.rt = entry.rt != nullptr ? std::move (entry.rt) : std::make_shared<ChannelRtState>();
        record.input = entry.input;
        // Only an input channel that picks something up reads its input.
        if (entry.kind == ChannelKind::input && entry.input.type != InputType::none)
            record.inputDelay = delayLineFor (keyFor (Path::input, record.id, 0, inputDetail (entry.input), {}, entry.inputDelay),
                                              previous);

        record.midiEnabled = entry.midiEnabled;
        record.midiChannel = std::clamp (entry.midiChannel, 0, 16);
        // Unlike audio targets, a MIDI source must come earlier in the plan, because its buffer
        // has to be filled before this channel reads it. Anything else becomes -1, no source.
        record.midiSource = entry.midiSource >= 0 && entry.midiSource < i ? entry.midiSource : -1;
        record.midiToDevices = entry.midiToDevices;
        if (entry.needsMidi)
            record.midi = std::make_unique<BlockMidiBuffer>();

        // Inserts keep their positions even when a processor is null, since sidechain feeds
        // address them by index.
        record.inserts.resize (entry.inserts.size());
        for (size_t k = 0; k < entry.inserts.size(); ++k)
        {
            auto& source = entry.inserts[k];
            auto& insert = record.inserts[k];
            insert.processor = std::move (source.processor);
            insert.hasSidechain = source.sidechainEnabled;
            if (insert.hasSidechain)
                makeStereo (insert.sidechainStorage, insert.sidechain);

            for (const auto& route : source.auxRoutes)
            {
                const auto target = laterTarget (i, route.target);
                // The target check comes first, so the entries lookup for the key never uses -1 as
                // an index.
                if (target >= 0 && route.auxIndex >= 0)
                    insert.auxRoutes.push_back ({ route.auxIndex, target,
                                                  delayLineFor (keyFor (Path::auxRoute, record.id, source.slot.value, route.auxIndex,
                                                                        entries[(size_t) target].id, route.delay),
                                                                previous) });
            }
        }

        for (auto& send : entry.sends)
        {
            const auto target = laterTarget (i, send.target);
            // A send without a runtime state is dropped, because feedSends dereferences it for
            // every send it finds.
            if (target >= 0 && send.rt != nullptr)
            {
                auto line = delayLineFor (keyFor (Path::send, record.id, send.id, 0, entries[(size_t) target].id, send.delay),
                                          previous);
                record.sends.push_back ({ target, std::move (send.rt), std::move (line) });
            }
        }

        record.outputChannel = laterTarget (i, entry.outputChannel);
        // A valid channel output wins over a hardware output. The hardware pair is used only when
        // the channel target is absent or was rejected.
        record.outputHardware = record.outputChannel < 0 && entry.outputHardware >= 0 ? entry.outputHardware : -1;
        // The detail value is -1 for a channel output and the pair index, 0 or more, for a
        // hardware one, so the two kinds never share a key.
        if (record.outputChannel >= 0)
            record.outputDelay = delayLineFor (keyFor (Path::output, record.id, 0, -1, entries[(size_t) record.outputChannel].id,
                                                       entry.outputDelay),
                                               previous);
        else if (record.outputHardware >= 0)
            record.outputDelay = delayLineFor (keyFor (Path::output, record.id, 0, record.outputHardware, {}, entry.outputDelay),
                                               previous);

        makeStereo (record.workStorage, record.work);
    }

    // Second pass: these need the records they point at.
    for (int i = 0; i < count; ++i)
    {
        auto& record = channels[(size_t) i];
        // A source without a MIDI buffer is unlinked here, since gatherMidi dereferences the
        // source's buffer unchecked. This waits for the second pass, when every record has been
        // built.
        if (record.midiSource >= 0 && channels[(size_t) record.midiSource].midi == nullptr)
            record.midiSource = -1;

        for (const auto& feed : entries[(size_t) i].sidechainFeeds)
        {
            const auto consumer = laterTarget (i, feed.consumer);
            if (consumer < 0)
                continue;

            const auto& consumerRecord = channels[(size_t) consumer];
            const auto& inserts = consumerRecord.inserts;
            // Feeds are kept only for an insert that exists and has its sidechain enabled, as
            // other inserts have no sidechain buffer to add into.
            if (feed.insertIndex >= 0 && feed.insertIndex < (int) inserts.size()
                && inserts[(size_t) feed.insertIndex].hasSidechain)
                record.feeds.push_back ({ consumer, feed.insertIndex,
                                          delayLineFor (keyFor (Path::sidechainFeed, record.id,
                                                                entries[(size_t) consumer].inserts[(size_t) feed.insertIndex].slot.value, 0,
                                                                consumerRecord.id, feed.delay),
                                                        previous) });
        }
    }
}

MixerPlan::~MixerPlan() = default;

// An index outside the plan gives a default ChannelId instead of reading past the records.
ChannelId MixerPlan::getChannelId (int planIndex) const noexcept
{
    return planIndex >= 0 && planIndex < (int) channels.size() ? channels[(size_t) planIndex].id : ChannelId();
}

//==============================================================================
void MixerPlan::render (const ProcessContext& context)
{
    const auto total = std::max (0, context.numSamples);
    for (int offset = 0; offset < total;)
    {
        // Work, scratch and sidechain buffers hold maxBlock samples, so no piece may be longer.
        // With maxBlock 512, a block of 1000 becomes pieces of 512 and 488. An empty block renders
        // nothing.
        const auto length = std::min (total - offset, maxBlock);
        renderSubBlock (context, offset, length);
        offset += length;
    }
}

// Returns the caller's transport when the piece is the whole block, and otherwise a rewritten copy
// held in subTransport. That copy is overwritten for the next piece, so the pointer is good only
// during the current sub-block.
const TransportBlock* MixerPlan::transportFor (const ProcessContext& context, int offset, int n) noexcept
{
    const auto* block = context.transport;
    if (block == nullptr || (offset == 0 && n == context.numSamples))
        return block;

    // Each piece of a long device block gets its own position, so that tempo-synced inserts
    // move on from one piece to the next instead of hearing the block start again.
    const auto& b = *block;
    auto& t = subTransport;
    t = b;
    t.numSamples = n;

    // Splits the piece into count-in and moving parts. With 1000 samples, a count-in of 600 and a
    // piece at offset 512 of length 488, 512 count-in samples lie before it, 88 fall inside it,
    // and the remaining 400 move the song position.
    const auto countIn = std::clamp (b.countInSamples, 0, context.numSamples);
    const auto countInBefore = std::min (offset, countIn);
    const auto countInHere = std::clamp (countIn - offset, 0, n);
    const auto movingBefore = offset - countInBefore;
    const auto movingHere = n - countInHere;

    t.countInSamples = countInHere;
    if (countInHere > 0)
    {
        t.countInStartBeat = b.countInStartBeat + countInBefore * b.beatsPerSample;
        // The piece that reaches the end of the count-in takes the given end beat, so the rounding
        // of the multiplication does not show there. The last piece of the block treats endBeat
        // the same way.
        t.countInEndBeat = offset + n >= countIn ? b.countInEndBeat
                                                 : t.countInStartBeat + countInHere * b.beatsPerSample;
    }
    else
    {
        t.countInStartBeat = 0.0;
        t.countInEndBeat = 0.0;
    }

    if (b.rolling)
    {
        // Only moving samples advance the song position; count-in samples before this piece leave
        // it where the block started.
        t.startSample = b.startSample + movingBefore;
        t.startBeat = b.startBeat + movingBefore * b.beatsPerSample;
        t.endBeat = offset + n >= context.numSamples ? b.endBeat : t.startBeat + movingHere * b.beatsPerSample;
    }

    // Edges belong to the block's start.
    if (offset > 0)
    {
        t.started = false;
        t.stopped = false;
        t.discontinuity = false;
    }

    // Shifts the record range into the piece's own samples. A range of 500 to 900 seen from offset
    // 512 with length 488 becomes 0 to 388. A range that misses the piece ends up as 0 to 0.
    const auto recordStart = std::clamp (b.recordStart - offset, 0, n);
    const auto recordEnd = std::clamp (b.recordEnd - offset, 0, n);
    t.recordStart = recordEnd > recordStart ? recordStart : 0;
    t.recordEnd = recordEnd > recordStart ? recordEnd : 0;
    return &t;
}

void MixerPlan::renderSubBlock (const ProcessContext& context, int offset, int n) noexcept
{
    // This reset has to finish for all channels before the first one runs, because earlier
    // channels add into the work and sidechain buffers of later ones.
    for (auto& channel : channels)
    {
        channel.written = false;
        for (auto& insert : channel.inserts)
        {
            if (insert.hasSidechain)
            {
                FVO::clear (insert.sidechain.left(), n);
                FVO::clear (insert.sidechain.right(), n);
            }
        }
    }

    const auto* transport = transportFor (context, offset, n);
    const auto timed = n > 0 && context.sampleRate > 0.0;
    // The meter falls by 26 dB per second, 1.3 decades of amplitude. Being exponential in n, the
    // fall over a device block is the same however it is cut into pieces.
    const auto fall = timed ? (float) std::pow (10.0, -1.3 * n / context.sampleRate) : 1.0f;

    for (auto& channel : channels)
    {
        if (channel.kind == ChannelKind::input)
            pickUpInput (channel, context, offset, n);

        // Nothing arrived, so the buffer still holds the previous sub-block's audio and must be
        // silenced before the inserts read it.
        if (! channel.written)
        {
            FVO::clear (channel.work.left(), n);
            FVO::clear (channel.work.right(), n);
            channel.written = true;
        }

        if (channel.midi != nullptr)
            gatherMidi (channel, context, offset, n);

        // Without a transport the inserts and recording are skipped, while gain, meters and
        // routing still run.
        if (transport != nullptr)
            runInserts (channel, *transport, n);

        if (channel.midiToDevices && channel.midi != nullptr && context.midiOut != nullptr)
        {
            for (auto event : *channel.midi)
            {
                // The event is a copy, so moving its offset back to device block time leaves the
                // channel's buffer in sub-block time for later channels that read it.
                event.sampleOffset += offset;
                context.midiOut->add (event); // a full buffer drops it
            }
        }

        float peaks[2] { 0.0f, 0.0f };
        const auto master = channel.kind == ChannelKind::master;
        // The master passes no peaks because its meter has to read the signal after the limiter,
        // which supplies them instead.
        applyGain (channel, n, timed && ! master ? peaks : nullptr);

        if (master && timed)
            applyLimiter (channel, context.sampleRate, n, peaks);

        if (timed)
            updateMeters (channel, fall, peaks[0], peaks[1]);

        // Recording, sends, sidechain feeds and the output all come after gain and limiter, so
        // they carry the channel as its fader leaves it.
        if (transport != nullptr)
            record (channel, *transport, n);

        feedSends (channel, n);
        feedSidechains (channel, n);
        writeOutput (channel, context, offset, n);
    }
}

// Delays a copy, leaving channel.work intact for the channel's other connections, each of which
// may have its own delay. The result may refer to scratch, so it must be used up before the next
// call.
const MixerPlan::Stereo& MixerPlan::delayedCopy (const ChannelRecord& channel, DelayLine* line, int n) noexcept
{
    if (line == nullptr)
        return channel.work;

    FVO::copy (scratch.left(), channel.work.left(), n);
    FVO::copy (scratch.right(), channel.work.right(), n);
    line->process (scratch.left(), scratch.right(), n);
    return scratch;
}

// The first writer of a sub-block copies over stale samples and later ones add. This spares
// clearing every work buffer up front, but anything that writes to work directly has to keep the
// written flag true to this.
void MixerPlan::accumulate (ChannelRecord& target, const float* left, const float* right, int n) noexcept
{
    if (target.written)
    {
        FVO::add (target.work.left(), left, n);
        FVO::add (target.work.right(), right, n);
    }
    else
    {
        FVO::copy (target.work.left(), left, n);
        FVO::copy (target.work.right(), right, n);
        target.written = true;
    }
}

void MixerPlan::pickUpInput (ChannelRecord& channel, const ProcessContext& context, int offset, int n) noexcept
{
    const float* left = nullptr;
    const float* right = nullptr;

    switch (channel.input.type)
    {
        case InputType::hardware:
        {
            const auto first = channel.input.first;
            if (context.inputs != nullptr && first >= 0 && first < context.numInputs)
            {
                left = context.inputs[first];
                // Falls back to mono when the second channel is beyond the device's inputs or has
                // a null pointer, as well as when stereo is off.
                right = channel.input.stereo && first + 1 < context.numInputs ? context.inputs[first + 1] : nullptr;
                if (right == nullptr)
                    right = left; // a mono input is heard on both sides
            }
            break;
        }

        case InputType::loopback:
            // Counts once per sub-block for each channel set to loopback, even if the loopback
            // pointers turn out to be null.
            if (context.loopbackUseCount != nullptr)
                context.loopbackUseCount->fetch_add (1, std::memory_order_relaxed);
            left = context.loopbackLeft;
            right = context.loopbackRight;
            break;

        case InputType::none:
        default:
            return;
    }

    // One missing side counts as no input at all, so the code below needs to test only the left
    // pointer.
    if (left == nullptr || right == nullptr)
        left = right = nullptr;

    if (channel.inputDelay == nullptr)
    {
        if (left != nullptr)
            accumulate (channel, left + offset, right + offset, n);
        return;
    }

    // Through the line even when the input is missing, so that it keeps running on silence.
    if (left != nullptr)
    {
        // Input pointers cover the whole device block, hence the offset; scratch starts at the
        // sub-block.
        FVO::copy (scratch.left(), left + offset, n);
        FVO::copy (scratch.right(), right + offset, n);
    }
    else
    {
        FVO::clear (scratch.left(), n);
        FVO::clear (scratch.right(), n);
    }

    channel.inputDelay->process (scratch.left(), scratch.right(), n);
    accumulate (channel, scratch.left(), scratch.right(), n);
}

// Rebuilds the channel's buffer for this sub-block from device input, then from another channel.
// Channel 0 lets every MIDI channel through.
void MixerPlan::gatherMidi (ChannelRecord& channel, const ProcessContext& context, int offset, int n) noexcept
{
    auto& buffer = *channel.midi;
    buffer.clear();

    if (channel.midiEnabled && context.midiIn != nullptr)
    {
        for (const auto& event : *context.midiIn)
        {
            // Each event lands in exactly the piece that covers its offset. With offset 512 and n
            // 488, an event at 600 is taken and stored as 88.
            if (event.sampleOffset < offset || event.sampleOffset >= offset + n || ! isChannelVoice (event))
                continue;
            if (channel.midiChannel != 0 && midiChannelOf (event) != channel.midiChannel)
                continue;

            auto local = event;
            local.sampleOffset -= offset;
            buffer.add (local); // a full buffer drops it
        }
    }

    if (channel.midiSource >= 0)
    {
        // The source ran earlier in this sub-block: its buffer holds its inserts' MIDI output.
        for (const auto& event : *channels[(size_t) channel.midiSource].midi)
            if (channel.midiChannel == 0 || ! isChannelVoice (event) || midiChannelOf (event) == channel.midiChannel)
                buffer.add (event);
    }
}

void MixerPlan::runInserts (ChannelRecord& channel, const TransportBlock& transport, int n) noexcept
{
    InsertContext insertContext;
    insertContext.transport = &transport;
    insertContext.midi = channel.midi.get();

    for (auto& insert : channel.inserts)
    {
        // An empty slot passes the audio on unchanged, and its aux routes are skipped with it.
        if (insert.processor == nullptr)
            continue;

        insertContext.sidechain = insert.hasSidechain ? insert.sidechain.channels : nullptr;
        // Works in place, so each insert hears the result of the one before it. Aux outputs are
        // read only after this call.
        insert.processor->process (channel.work.channels, 2, n, insertContext);

        for (auto& route : insert.auxRoutes)
        {
            const auto* aux = insert.processor->auxOutput (route.auxIndex);
            const float* left = aux != nullptr ? aux[0] : nullptr;
            // An aux output with only a first channel is heard on both sides.
            const float* right = aux != nullptr && aux[1] != nullptr ? aux[1] : left;
            auto& target = channels[(size_t) route.target];

            if (route.delay == nullptr)
            {
                if (left != nullptr)
                    accumulate (target, left, right, n);
                continue;
            }

            // A silent aux output still runs the line, so the delayed tail arrives.
            if (left != nullptr)
            {
                FVO::copy (scratch.left(), left, n);
                FVO::copy (scratch.right(), right, n);
            }
            else
            {
                FVO::clear (scratch.left(), n);
                FVO::clear (scratch.right(), n);
            }
            route.delay->process (scratch.left(), scratch.right(), n);
            accumulate (target, scratch.left(), scratch.right(), n);
        }
    }
}

void MixerPlan::applyGain (ChannelRecord& channel, int n, float* peaks) noexcept
{
    // The ramp helpers divide by n and write element n - 1, so they cannot take an empty piece.
    if (n <= 0)
        return;

    auto& rt = *channel.rt;
    const auto silenced = rt.mute.load (std::memory_order_relaxed) || rt.soloMuted.load (std::memory_order_relaxed);
    const auto target = silenced ? 0.0f : rt.gain.load (std::memory_order_relaxed);
    // rampGain holds the gain the last sub-block ended on. Starting there and gliding to the
    // target spreads a fader move, mute or solo change over the piece, so it does not click.
    const auto current = rt.rampGain.load (std::memory_order_relaxed);
    rt.rampTarget.store (target, std::memory_order_relaxed);
    auto* left = channel.work.left();
    auto* right = channel.work.right();

    if (current != target)
    {
        multiplyRamped (left, current, target, n);
        multiplyRamped (right, current, target, n);
        rt.rampGain.store (target, std::memory_order_relaxed);
    }
    else if (current != 1.0f)
    {
        // A steady gain other than 1 is the one case where gain and peak share a pass. After a
        // ramp, or at unity gain, the peaks are measured separately below.
        if (peaks != nullptr)
        {
            peaks[0] = multiplyAndFindPeak (left, current, n);
            peaks[1] = multiplyAndFindPeak (right, current, n);
            return;
        }

        FVO::multiply (left, current, n);
        FVO::multiply (right, current, n);
    }

    if (peaks != nullptr)
    {
        peaks[0] = largestMagnitude (left, n);
        peaks[1] = largestMagnitude (right, n);
    }
}

void MixerPlan::applyLimiter (ChannelRecord& channel, double sampleRate, int n, float* peaks) noexcept
{
    auto& rt = *channel.rt;
    if (! rt.limiterEnabled.load (std::memory_order_relaxed))
    {
        // Returning the stored gain to 1 means that switching the limiter on again does not start
        // from an old reduction.
        rt.limiterGain.store (1.0f, std::memory_order_relaxed);
        peaks[0] = largestMagnitude (channel.work.left(), n);
        peaks[1] = largestMagnitude (channel.work.right(), n);
        return;
    }

    // Per-sample coefficient of an exponential recovery: after limiterRelease seconds, about 37%
    // of the gain reduction is left, at any sample rate.
    const auto release = (float) (1.0 - std::exp (-1.0 / (ChannelRtState::limiterRelease * sampleRate)));
    const auto threshold = ChannelRtState::limiterThreshold;
    auto gain = rt.limiterGain.load (std::memory_order_relaxed);
    auto* left = channel.work.left();
    auto* right = channel.work.right();
    float peakLeft = 0.0f, peakRight = 0.0f;

    // The meters of the master read the limited signal, gathered in the same pass.
    for (int i = 0; i < n; ++i)
    {
        // Both sides share one gain, taken from the louder one, so limiting does not shift the
        // stereo balance.
        const auto peak = std::max (std::abs (left[i]), std::abs (right[i]));
        const auto limit = peak > threshold ? threshold / peak : 1.0f;
        // Recovery is gradual but reduction is immediate: a sample at twice the threshold has a
        // limit of 0.5, applied to that same sample. The gain never exceeds the current limit.
        gain = std::min (gain + (1.0f - gain) * release, limit);
        left[i] *= gain;
        right[i] *= gain;
        peakLeft = std::max (peakLeft, std::abs (left[i]));
        peakRight = std::max (peakRight, std::abs (right[i]));
    }

    rt.limiterGain.store (gain, std::memory_order_relaxed);
    peaks[0] = peakLeft;
    peaks[1] = peakRight;
}

void MixerPlan::updateMeters (ChannelRecord& channel, float fall, float peakLeft, float peakRight) noexcept
{
    auto& rt = *channel.rt;
    const float magnitudes[2] { peakLeft, peakRight };

    for (int side = 0; side < 2; ++side)
    {
        // The meter jumps up to a new peak at once and otherwise falls from its previous value.
        // Levels below 0.000001 become zero, so the decay comes to an end.
        auto level = std::max (fall * rt.peak[side].load (std::memory_order_relaxed), magnitudes[side]);
        if (! (level >= 0.000001f))
            level = 0.0f; // also catches a NaN, which must not stick in the meter
        rt.peak[side].store (level, std::memory_order_relaxed);
        rt.meter[side].store (level, std::memory_order_relaxed);
    }

    // The clip flag is only ever set here, so it stays on through later quiet blocks until
    // something else clears it.
    if (peakLeft >= 1.0f || peakRight >= 1.0f)
        rt.clip.store (true, std::memory_order_relaxed);
}

void MixerPlan::record (ChannelRecord& channel, const TransportBlock& transport, int n) noexcept
{
    // acquire: pairs with the recorder's release, so the sink is ready before it is called
    auto* sink = channel.rt->recordSink.load (std::memory_order_acquire);
    if (sink == nullptr)
        return;

    // The record range may cover part of the piece, with the end exclusive. The sink receives just
    // those samples, so a 0 to 388 range writes 388.
    const auto start = std::clamp (transport.recordStart, 0, n);
    const auto end = std::clamp (transport.recordEnd, 0, n);
    if (start >= end)
        return;

    const float* samples[2] { channel.work.left() + start, channel.work.right() + start };
    sink->write (samples, 2, end - start);
}

void MixerPlan::feedSends (ChannelRecord& channel, int n) noexcept
{
    for (auto& send : channel.sends)
    {
        // The line is fed before the send's gain is looked at, so a disabled send keeps its delay
        // current and has the right audio ready when it is enabled.
        const auto& source = delayedCopy (channel, send.delay.get(), n);
        auto& rt = *send.rt;
        const auto target = rt.enabled.load (std::memory_order_relaxed) ? rt.gain.load (std::memory_order_relaxed) : 0.0f;
        const auto current = rt.rampGain.load (std::memory_order_relaxed);
        rt.rampTarget.store (target, std::memory_order_relaxed);
        auto& targetChannel = channels[(size_t) send.target];
        auto& dest = targetChannel.work;

        if (current != target)
        {
            // addRamped can only add, so a target nobody has written to yet must be silenced
            // first.
            if (! targetChannel.written)
            {
                FVO::clear (dest.left(), n);
                FVO::clear (dest.right(), n);
                targetChannel.written = true;
            }
            addRamped (dest.left(), source.left(), current, target, n);
            addRamped (dest.right(), source.right(), current, target, n);
            rt.rampGain.store (target, std::memory_order_relaxed);
        }
        else if (current != 0.0f)
        {
            if (targetChannel.written)
            {
                FVO::addWithMultiply (dest.left(), source.left(), current, n);
                FVO::addWithMultiply (dest.right(), source.right(), current, n);
            }
            else
            {
                FVO::copyWithMultiply (dest.left(), source.left(), current, n);
                FVO::copyWithMultiply (dest.right(), source.right(), current, n);
                targetChannel.written = true;
            }
        }
    }
}

void MixerPlan::feedSidechains (ChannelRecord& channel, int n) noexcept
{
    for (auto& feed : channel.feeds)
    {
        const auto& source = delayedCopy (channel, feed.delay.get(), n);
        auto& dest = channels[(size_t) feed.consumer].inserts[(size_t) feed.insertIndex].sidechain;
        // Plain adding works because every sidechain buffer was cleared at the start of the
        // sub-block, so several feeds sum. The consumer runs later and hears them within the same
        // sub-block.
        FVO::add (dest.left(), source.left(), n);
        FVO::add (dest.right(), source.right(), n);
    }
}

void MixerPlan::writeOutput (ChannelRecord& channel, const ProcessContext& context, int offset, int n) noexcept
{
    // A channel target takes the signal and ends the routing; the hardware outputs are reached
    // only without one.
    if (channel.outputChannel >= 0)
    {
        const auto& source = delayedCopy (channel, channel.outputDelay.get(), n);
        accumulate (channels[(size_t) channel.outputChannel], source.left(), source.right(), n);
        return;
    }

    const auto pair = channel.outputHardware;
    if (pair < 0)
        return;

    // The line runs whether or not the device has this pair, so it stays continuous.
    const auto& source = delayedCopy (channel, channel.outputDelay.get(), n);
    if (context.outputs == nullptr || pair >= context.numOutputs)
        return;

    auto* left = context.outputs[pair];
    auto* right = pair + 1 < context.numOutputs ? context.outputs[pair + 1] : nullptr;

    if (left != nullptr && right != nullptr)
    {
        // Adds to the device buffers so that several channels can share a pair. Rendering does not
        // clear these buffers itself.
        FVO::add (left + offset, source.left(), n);
        FVO::add (right + offset, source.right(), n);
    }
    else if (auto* only = left != nullptr ? left : right)
    {
        // With one usable side, both channels go there at half level: 0.8 on the left and 0.4 on
        // the right give 0.6.
        FVO::addWithMultiply (only + offset, source.left(), 0.5f, n);
        FVO::addWithMultiply (only + offset, source.right(), 0.5f, n);
    }
}

} // namespace kestrava
