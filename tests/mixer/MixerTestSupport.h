#pragma once

#include "engine/MidiEvents.h"
#include "engine/RenderPlan.h"
#include "engine/TransportBlock.h"
#include "mixer/DelayLine.h"
#include "mixer/Mixer.h"
#include "mixer/MixerPlan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace kestrava::test
{

//==============================================================================
/** Delays its input by a fixed latency, which it reports; the latency can change later.
    Reports beyond 65536 samples are only reported (the signal is delayed by 65536). */
class LatencyInsert final : public InsertProcessor
{
public:
    explicit LatencyInsert (int latencyToUse) : latency (latencyToUse), line (std::clamp (latencyToUse, 0, 65536)) {}

    void process (float* const* channels, int numChannels, int numSamples, const InsertContext&) override
    {
        line.process (channels[0], numChannels > 1 ? channels[1] : nullptr, numSamples);
    }

    int latencySamples() const override
    {
        reads.fetch_add (1, std::memory_order_relaxed);
        return latency.load (std::memory_order_relaxed);
    }

    float* const* auxOutput (int) override { return nullptr; }

    std::atomic<int> latency;
    mutable std::atomic<int> reads { 0 };

private:
    DelayLine line;
};

/** Passes its input through with a latency and copies it, times auxGain, to aux output 0. */
class AuxInsert final : public InsertProcessor
{
public:
    explicit AuxInsert (int latencyToUse, float auxGainToUse = 1.0f)
        : latency (latencyToUse), auxGain (auxGainToUse), line (latencyToUse),
          storage (2 * 2048, 0.0f)
    {
        aux[0] = storage.data();
        aux[1] = storage.data() + 2048;
    }

    void process (float* const* channels, int, int numSamples, const InsertContext&) override
    {
        line.process (channels[0], channels[1], numSamples);
        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < numSamples; ++i)
                aux[side][i] = channels[side][i] * auxGain;
        active = true;
    }

    int latencySamples() const override { return latency; }
    float* const* auxOutput (int index) override { return index == 0 && active ? aux : nullptr; }

    int latency;
    float auxGain;
    /** When false the aux output reports null. */
    bool active = false;

private:
    DelayLine line;
    std::vector<float> storage;
    float* aux[2] {};
};

/** Records, per absolute sample, what its main input and its sidechain carried (left side),
    and every call's length and transport. Preallocated: recording never allocates. */
class ProbeInsert final : public InsertProcessor
{
public:
    explicit ProbeInsert (int capacity = 1 << 16, int latencyToUse = 0)
        : latency (latencyToUse), main ((size_t) capacity, 0.0f), sidechain ((size_t) capacity, 0.0f) {}

    void process (float* const* channels, int, int numSamples, const InsertContext& context) override
    {
        if (calls < (int) callLengths.size())
        {
            callLengths[(size_t) calls] = numSamples;
            transports[(size_t) calls] = *context.transport;
            sawSidechain[(size_t) calls] = context.sidechain != nullptr;
            sawMidi[(size_t) calls] = context.midi != nullptr;
        }
        ++calls;

        for (int i = 0; i < numSamples && position + i < (int) main.size(); ++i)
        {
            main[(size_t) (position + i)] = channels[0][i];
            if (context.sidechain != nullptr)
                sidechain[(size_t) (position + i)] = context.sidechain[0][i];
        }
        position += numSamples;
    }

    int latencySamples() const override { return latency; }
    float* const* auxOutput (int) override { return nullptr; }

    int latency;
    int position = 0;
    int calls = 0;
    std::vector<float> main, sidechain;
    std::array<int, 64> callLengths {};
    std::array<TransportBlock, 64> transports {};
    std::array<bool, 64> sawSidechain {};
    std::array<bool, 64> sawMidi {};
};

/** Keeps the MIDI it is handed (first call only) and replaces it with its own output. */
class MidiInsert final : public InsertProcessor
{
public:
    void process (float* const*, int, int, const InsertContext& context) override
    {
        ++calls;
        if (context.midi == nullptr)
            return;

        if (calls == 1)
            received = *context.midi;

        if (replace)
        {
            context.midi->clear();
            for (const auto& event : output)
                context.midi->add (event);
        }
    }

    int latencySamples() const override { return 0; }
    float* const* auxOutput (int) override { return nullptr; }

    bool replace = false;
    BlockMidiBuffer output;
    BlockMidiBuffer received;
    int calls = 0;
};

/** Multiplies every sample (touches all of them, like a real effect). */
class GainInsert final : public InsertProcessor
{
public:
    explicit GainInsert (float gainToUse) : gain (gainToUse) {}

    void process (float* const* channels, int numChannels, int numSamples, const InsertContext&) override
    {
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                channels[c][i] *= gain;
    }

    int latencySamples() const override { return 0; }
    float* const* auxOutput (int) override { return nullptr; }

    float gain;
};

/** Takes recorded audio into preallocated storage; counts calls. */
class FakeRecordSink final : public RecordSink
{
public:
    explicit FakeRecordSink (int capacity = 1 << 16) : left ((size_t) capacity), right ((size_t) capacity) {}

    void write (const float* const* channels, int numChannels, int numSamples) override
    {
        if (writes < (int) writeLengths.size())
            writeLengths[(size_t) writes] = numSamples;
        ++writes;
        for (int i = 0; i < numSamples && frames < (int) left.size(); ++i, ++frames)
        {
            left[(size_t) frames] = channels[0][i];
            right[(size_t) frames] = numChannels > 1 ? channels[1][i] : channels[0][i];
        }
    }

    std::vector<float> left, right;
    int frames = 0;
    int writes = 0;
    std::array<int, 64> writeLengths {};
};

//==============================================================================
/** A device without hardware: input and output channels of a fixed length, the block's MIDI
    and transport, and a context pointing at them. */
struct OfflineDevice
{
    OfflineDevice (int numInputsToUse, int numOutputsToUse, int maxSamples, double rate = 48000.0)
        : inputStorage ((size_t) numInputsToUse, std::vector<float> ((size_t) maxSamples, 0.0f)),
          outputStorage ((size_t) numOutputsToUse, std::vector<float> ((size_t) maxSamples, 0.0f))
    {
        for (auto& channel : inputStorage)
            inputs.push_back (channel.data());
        for (auto& channel : outputStorage)
            outputs.push_back (channel.data());

        transport.sampleRate = rate;
        context.inputs = inputs.data();
        context.numInputs = numInputsToUse;
        context.outputs = outputs.data();
        context.numOutputs = numOutputsToUse;
        context.sampleRate = rate;
        context.transport = &transport;
        context.midiIn = &midiIn;
        context.midiOut = &midiOut;
    }

    /** Renders numSamples of every input channel starting at offset into the outputs at
        offset, as one device block (the outputs cleared first, as the engine does). */
    void renderBlock (RenderPlan& plan, int offset, int numSamples)
    {
        for (size_t c = 0; c < inputStorage.size(); ++c)
            inputs[c] = inputStorage[c].data() + offset;
        for (size_t c = 0; c < outputStorage.size(); ++c)
        {
            outputs[c] = outputStorage[c].data() + offset;
            std::fill (outputs[c], outputs[c] + numSamples, 0.0f);
        }
        context.numSamples = numSamples;
        transport.numSamples = numSamples;
        plan.render (context);
    }

    /** The whole length in blocks of blockSize (the last one shorter). */
    void renderAll (RenderPlan& plan, int total, int blockSize)
    {
        for (int offset = 0; offset < total; offset += blockSize)
            renderBlock (plan, offset, std::min (blockSize, total - offset));
    }

    std::vector<std::vector<float>> inputStorage, outputStorage;
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    TransportBlock transport;
    BlockMidiBuffer midiIn, midiOut;
    std::atomic<int> loopbackUses { 0 };
    ProcessContext context;
};

/** A Mixer whose sink keeps the newest plan and counts them. */
struct CapturingMixer
{
    CapturingMixer()
        : mixer ([this] (std::unique_ptr<RenderPlan> plan)
                 {
                     ++plans;
                     latest = std::move (plan);
                 })
    {
        mixer.onChanged = [this] { ++changes; };
    }

    MixerPlan& plan() { return *static_cast<MixerPlan*> (latest.get()); }

    int plans = 0;
    int changes = 0;
    std::unique_ptr<RenderPlan> latest;
    Mixer mixer;
};

inline BlockMidiEvent midiEvent (int offset, std::uint8_t status, std::uint8_t data1 = 0, std::uint8_t data2 = 0, std::uint8_t size = 3)
{
    BlockMidiEvent event;
    event.sampleOffset = offset;
    event.size = size;
    event.bytes = { status, size > 1 ? data1 : (std::uint8_t) 0, size > 2 ? data2 : (std::uint8_t) 0 };
    return event;
}

} // namespace kestrava::test
