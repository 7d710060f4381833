// Measures the mixer's render plan against two hand-written floors and juce::AudioProcessorGraph
// wired the same way, and the message-thread cost of a plan rebuild. Every contender first
// renders one block that must match the plan's; one that does not is not timed, and the run
// ends with a failure. Prints one line per case; never fails on time. --smoke makes every
// measurement short, for CI.

#include "engine/RenderPlan.h"
#include "engine/TransportBlock.h"
#include "mixer/Mixer.h"
#include "mixer/MixerPlan.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#if JUCE_USE_SSE_INTRINSICS
 #include <xmmintrin.h>
 #include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace
{
using namespace kestrava;
using FVO = juce::FloatVectorOperations;

// Renders one mix along several routes, compares the results and times them. main walks the
// channel counts, insert kinds and block sizes and passes each combination to renderCase, which
// sets up a Device with repeatable random input, a mixer whose callback delivers the plan, and the
// hand-written Floor and Fused. A Graph is built once per channel count and insert kind and lent
// to three block sizes, so its limiter state outlives a case and has to be reset. The floors add
// into the Device's outputs, which must therefore be cleared before a block, while Graph leaves
// its result in its own buffer. rebuildCase stands apart, with a mixer of its own.
constexpr double sampleRate = 48000.0;
// Shared by all contenders, so a change reaches them together: the mixer is given it in decibels,
// while the floors and the graph's gain nodes multiply by it directly.
constexpr float channelGain = 0.8f;

//==============================================================================
enum class InsertKind { none, idle, touching };

const char* insertKindName (InsertKind kind)
{
    switch (kind)
    {
        case InsertKind::none:     return "no inserts";
        case InsertKind::idle:     return "idle inserts";
        case InsertKind::touching: return "touching inserts";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a compiler
    // can still warn when a new kind has no case.
    return "";
}

/** The same two kinds of insert for all three contenders. */
void touchEverySample (float* const* channels, int numChannels, int numSamples) noexcept
{
    // Works in place. Two inserts in a row scale the signal by 0.999 * 0.999 = 0.998001, and since
    // each render starts again from the device inputs, repeated timing calls do not shrink it
    // further.
    for (int c = 0; c < numChannels; ++c)
        FVO::multiply (channels[c], 0.999f, numSamples);
}

class BenchInsert final : public InsertProcessor
{
public:
    explicit BenchInsert (bool touchToUse) : touch (touchToUse) {}

    void process (float* const* channels, int numChannels, int numSamples, const InsertContext&) override
    {
        // An idle insert returns at once, so the idle cases show the cost of making the calls and
        // the touching cases add the cost of the sample work.
        if (touch)
            touchEverySample (channels, numChannels, numSamples);
    }

    int latencySamples() const override { return 0; }
    float* const* auxOutput (int) override { return nullptr; }

private:
    bool touch;
};

//==============================================================================
double nowNs()
{
    // steady_clock does not jump when the wall clock is set, so differences are usable as
    // durations. Only differences mean anything, as its epoch is arbitrary. A double holds whole
    // nanoseconds exactly up to 2^53, about 104 days.
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds> (
                        std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** The median of several batches, in nanoseconds per call. */
double measure (const std::function<void()>& call, double batchMs, int batches)
{
    // Untimed calls first, so that cold caches and first-use work do not count towards the choice
    // of batch size.
    for (int i = 0; i < 3; ++i)
        call();

    // Doubles the calls per batch until one batch lasts at least batchMs, so that reading the
    // clock is small beside the work. With batchMs = 1 and a call of 10 us, 64 calls take 0.64 ms
    // and are too few; 128 take 1.28 ms and end the search.
    int callsPerBatch = 1;
    for (;;)
    {
        const auto start = nowNs();
        for (int i = 0; i < callsPerBatch; ++i)
            call();
        const auto elapsed = nowNs() - start;
        // batchMs is in milliseconds and elapsed in nanoseconds, hence the factor of a million.
        // The cap of 2^20 calls ends the loop even when the call takes next to no time.
        if (elapsed >= batchMs * 1.0e6 || callsPerBatch >= (1 << 20))
            break;
        callsPerBatch *= 2;
    }

    std::vector<double> results;
    for (int b = 0; b < batches; ++b)
    {
        const auto start = nowNs();
        for (int i = 0; i < callsPerBatch; ++i)
            call();
        results.push_back ((nowNs() - start) / callsPerBatch);
    }
    std::sort (results.begin(), results.end());
    // The middle result is little affected by a batch that was interrupted. batches must be at
    // least 1, or there is no element to read; an even count would give the upper of the two
    // middle values.
    return results[results.size() / 2];
}

//==============================================================================
/** N mono device inputs (channel k reads input k on both sides), two outputs. */
struct Device
{
    // The context holds raw pointers into this object's own vectors and transport. A copy would
    // still point into the original, so a Device is built in place and passed by reference.
    Device (int numChannels, int blockSize)
        : inputStorage ((size_t) numChannels, std::vector<float> ((size_t) blockSize)),
          outputStorage (2, std::vector<float> ((size_t) blockSize))
    {
        // Seeded with the channel count, so a case gets the same samples on each run and a
        // mismatch can be reproduced.
        juce::Random random (numChannels);
        for (auto& input : inputStorage)
        {
            // Samples lie within +-0.05, so a channel peaks at no more than 0.04 after the gain.
            // Eight channels sum to at most 0.32, well below the limiter's threshold, while larger
            // counts can come near it or pass it.
            for (auto& s : input)
                s = (random.nextFloat() * 2.0f - 1.0f) * 0.05f;
            inputs.push_back (input.data());
        }
        for (auto& output : outputStorage)
            outputs.push_back (output.data());

        // All channels share one silent buffer, which works because inputs are read through const
        // pointers. Its length of 4096 is therefore the largest block size a Device can serve.
        silentInputs.assign ((size_t) numChannels, silence.data());

        transport.sampleRate = sampleRate;
        transport.numSamples = blockSize;
        context.inputs = inputs.data();
        context.numInputs = numChannels;
        context.outputs = outputs.data();
        context.numOutputs = 2;
        context.numSamples = blockSize;
        context.sampleRate = sampleRate;
        context.transport = &transport;
    }

    void clearOutputs()
    {
        // Needed before each block from a contender that adds into the outputs; without it the
        // blocks would pile up on one another.
        for (auto* output : outputs)
            FVO::clear (output, context.numSamples);
    }

    /** Silent inputs for a warm-up block, or the random ones back. */
    void useSilence (bool silent) { context.inputs = silent ? silentInputs.data() : inputs.data(); }

    // The pointer lists below refer to the inner vectors' memory, so neither these vectors nor
    // their elements may be resized after construction.
    std::vector<std::vector<float>> inputStorage, outputStorage;
    std::vector<float> silence = std::vector<float> (4096, 0.0f);
    std::vector<const float*> inputs, silentInputs;
    std::vector<float*> outputs;
    TransportBlock transport;
    ProcessContext context;
};

std::vector<std::shared_ptr<InsertProcessor>> makeInserts (InsertKind kind)
{
    std::vector<std::shared_ptr<InsertProcessor>> inserts;
    // Each call makes new insert objects, so no two channels or contenders share one. The kind
    // none gives an empty list, which Fused uses to choose its shorter path.
    if (kind != InsertKind::none)
        for (int i = 0; i < 2; ++i)
            inserts.push_back (std::make_shared<BenchInsert> (kind == InsertKind::touching));
    return inserts;
}

/** The mixer of every case: N input channels into the master, each with its inserts. */
std::unique_ptr<Mixer> makeMixer (int numChannels, InsertKind kind, std::unique_ptr<RenderPlan>& planOut)
{
    // The callback keeps a reference to planOut for the mixer's whole life, so the caller's
    // pointer must outlive the mixer. renderCase ensures this by declaring the plan before the
    // mixer.
    auto mixer = std::make_unique<Mixer> ([&planOut] (std::unique_ptr<RenderPlan> plan) { planOut = std::move (plan); });
    // Held across all the edits below, so that they form one batch. It refers to the mixer object
    // itself, which stays where it is on the heap when the unique_ptr is returned, so the batch
    // may end after the return value has been formed.
    const Mixer::ScopedBatch batch (*mixer);
    for (int k = 0; k < numChannels; ++k)
    {
        const auto id = mixer->addChannel (ChannelKind::input);
        mixer->setInput (id, { InputType::hardware, k, false });
        // The mixer takes decibels: 20 * log10(0.8) is about -1.94 dB. The trip through the
        // logarithm may round differently from a plain 0.8f, which is one reason the outputs are
        // compared with a tolerance.
        mixer->setGainDb (id, 20.0f * std::log10 (channelGain));
        for (auto& insert : makeInserts (kind))
            mixer->addInsert (id, insert);
    }
    return mixer;
}

//==============================================================================
/** The floor: the same arithmetic written out by hand, with no plan around it. */
class Floor
{
public:
    // maxBlock must be at least the length of the largest piece render cuts, which is 2048 for
    // long blocks; work and master have room for no more. peaks holds a left and right pair per
    // channel and then one for the master: with 8 channels it has 18 entries and the master uses
    // 16 and 17.
    Floor (int numChannelsToUse, int maxBlock, InsertKind kind)
        : numChannels (numChannelsToUse),
          work (2 * (size_t) maxBlock), master (2 * (size_t) maxBlock),
          peaks (2 * (size_t) numChannelsToUse + 2, 0.0f)
    {
        for (int k = 0; k < numChannels; ++k)
            inserts.push_back (makeInserts (kind));
        // Each buffer is one allocation with the left side in the first half and the right side in
        // the second. The pointers stay valid because the vectors are not resized.
        workChannels[0] = work.data();
        workChannels[1] = work.data() + maxBlock;
        masterChannels[0] = master.data();
        masterChannels[1] = master.data() + maxBlock;
    }

    void render (const ProcessContext& context)
    {
        // Long blocks are cut so that they fit the work buffers: 4096 samples become two pieces of
        // 2048, and 64 samples one piece of 64. Limiter gain and peaks carry over from piece to
        // piece.
        for (int offset = 0; offset < context.numSamples; offset += 2048)
            renderPiece (context, offset, std::min (2048, context.numSamples - offset));
    }

private:
    void renderPiece (const ProcessContext& context, int offset, int n)
    {
        // The meter's decay for a piece of n samples. The exponent grows with n, so cutting a
        // block into pieces gives the same total decay: a second multiplies a peak by 10^-1.3,
        // about 0.05, and 256 samples multiply it by about 0.984.
        const auto fall = (float) std::pow (10.0, -1.3 * n / sampleRate);
        FVO::clear (masterChannels[0], n);
        FVO::clear (masterChannels[1], n);
        InsertContext insertContext;
        insertContext.transport = context.transport;

        for (int k = 0; k < numChannels; ++k)
        {
            const auto* input = context.inputs[k] + offset;
            // The mono input is written to both sides with the gain already applied, so here the
            // gain comes before the inserts. Fused and the graph apply it after them; because the
            // inserts only scale, the order changes the result by rounding alone.
            for (int side = 0; side < 2; ++side)
                FVO::copyWithMultiply (workChannels[side], input, channelGain, n);
            for (auto& insert : inserts[(size_t) k])
                insert->process (workChannels, 2, n, insertContext);
            for (int side = 0; side < 2; ++side)
            {
                const auto range = FVO::findMinAndMax (workChannels[side], n);
                auto& peak = peaks[2 * (size_t) k + (size_t) side];
                // The largest magnitude is the greater of the negated minimum and the maximum: a
                // range of -0.03 to 0.02 gives 0.03. The old peak falls first and is replaced only
                // if the new one is higher.
                peak = std::max (peak * fall, std::max (-range.getStart(), range.getEnd()));
                FVO::add (masterChannels[side], workChannels[side], n);
            }
        }

        // The master's limiter, meters and output.
        const auto release = (float) (1.0 - std::exp (-1.0 / (0.1 * sampleRate)));
        for (int i = 0; i < n; ++i)
        {
            // Both sides share one gain taken from the louder side, so limiting does not shift the
            // stereo balance.
            const auto p = std::max (std::abs (masterChannels[0][i]), std::abs (masterChannels[1][i]));
            // Below the threshold the limit is 1, which also keeps silence from dividing by zero.
            // A peak of 2.0 gives 0.98855 / 2 = 0.494, which brings that sample exactly to the
            // threshold.
            const auto limit = p > 0.98855f ? 0.98855f / p : 1.0f;
            // The gain creeps back towards 1 with a time constant of 0.1 s, but min cuts it at
            // once when the limit is lower. There is no look-ahead, so the drop lands on the very
            // sample that needs it. Starting at 1 and capped by a limit of at most 1, the gain
            // never exceeds 1.
            limiterGain = std::min (limiterGain + (1.0f - limiterGain) * release, limit);
            masterChannels[0][i] *= limiterGain;
            masterChannels[1][i] *= limiterGain;
        }
        for (int side = 0; side < 2; ++side)
        {
            // Measured after the limiter, so the master's meter shows what is sent out. The
            // channel meters above are taken before the sum.
            const auto range = FVO::findMinAndMax (masterChannels[side], n);
            auto& peak = peaks[2 * (size_t) numChannels + (size_t) side];
            peak = std::max (peak * fall, std::max (-range.getStart(), range.getEnd()));
            FVO::add (context.outputs[side] + offset, masterChannels[side], n);
        }
    }

    int numChannels;
    std::vector<std::vector<std::shared_ptr<InsertProcessor>>> inserts;
    std::vector<float> work, master, peaks;
    float* workChannels[2] {};
    float* masterChannels[2] {};
    // Carried between pieces and blocks. Silence leaves it at 1, so the warm-up block in
    // renderCase does not change it.
    float limiterGain = 1.0f;
};

//==============================================================================
/** The second floor: each channel's pick-up, gain, peak and sum into the master in one pass
    over its samples, eight samples at a time in vector registers. A channel with inserts picks
    up into a work buffer first, since inserts work in place; its gain, peak and sum are still
    one pass. The master's limiter, meter and output are one pass too. */
class Fused
{
public:
    // Same buffer layout and size rule as Floor: maxBlock must cover a piece of up to 2048
    // samples, and the master's two peaks follow those of the channels.
    Fused (int numChannelsToUse, int maxBlock, InsertKind kind)
        : numChannels (numChannelsToUse),
          work (2 * (size_t) maxBlock), master (2 * (size_t) maxBlock),
          peaks (2 * (size_t) numChannelsToUse + 2, 0.0f)
    {
        for (int k = 0; k < numChannels; ++k)
            inserts.push_back (makeInserts (kind));
        workChannels[0] = work.data();
        workChannels[1] = work.data() + maxBlock;
        masterChannels[0] = master.data();
        masterChannels[1] = master.data() + maxBlock;
    }

    void render (const ProcessContext& context)
    {
        for (int offset = 0; offset < context.numSamples; offset += 2048)
            renderPiece (context, offset, std::min (2048, context.numSamples - offset));
    }

private:
   #if JUCE_USE_SSE_INTRINSICS
    static float largest (__m128 a, __m128 b) noexcept
    {
        // _mm_store_ps needs a 16-byte aligned address, which a plain float array on the stack
        // need not have.
        alignas (16) float lanes[4];
        _mm_store_ps (lanes, _mm_max_ps (a, b));
        // First the two registers are merged lane by lane, then the four lanes left are reduced to
        // one value.
        return std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
    }
   #endif

    /** A mono pick-up heard on both sides: one multiply, one peak and two sums per sample. */
    static float pickUpGainPeakAndSum (const float* input, float* left, float* right, int n) noexcept
    {
        int i = 0;
        float peak = 0.0f;
       #if JUCE_USE_SSE_INTRINSICS
        const auto g = _mm_set1_ps (channelGain);
        // Clears the sign bit of each float, which gives its absolute value without a branch.
        const auto absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        auto peaks0 = _mm_setzero_ps(), peaks1 = _mm_setzero_ps();
        // Handles whole groups of eight and leaves i at the first sample not yet done. With n = 20
        // it covers 0 to 15 and the scalar loop takes the last four. The loads and stores are the
        // unaligned kind, since the pointers need not be 16-byte aligned.
        for (; i + 8 <= n; i += 8)
        {
            const auto a = _mm_mul_ps (_mm_loadu_ps (input + i), g);
            const auto b = _mm_mul_ps (_mm_loadu_ps (input + i + 4), g);
            _mm_storeu_ps (left + i, _mm_add_ps (_mm_loadu_ps (left + i), a));
            _mm_storeu_ps (left + i + 4, _mm_add_ps (_mm_loadu_ps (left + i + 4), b));
            _mm_storeu_ps (right + i, _mm_add_ps (_mm_loadu_ps (right + i), a));
            _mm_storeu_ps (right + i + 4, _mm_add_ps (_mm_loadu_ps (right + i + 4), b));
            // Two separate accumulators let the two halves of a step proceed without waiting for
            // each other. _mm_max_ps returns its second operand when either is NaN, so the running
            // peak goes second and survives a NaN sample, as it does with std::max in the scalar
            // loop.
            peaks0 = _mm_max_ps (_mm_and_ps (a, absMask), peaks0);
            peaks1 = _mm_max_ps (_mm_and_ps (b, absMask), peaks1);
        }
        peak = largest (peaks0, peaks1);
       #endif
        // Finishes the samples left over from the groups of eight, or does the whole block where
        // SSE is not available. It continues from the i and peak reached above.
        for (; i < n; ++i)
        {
            const auto s = input[i] * channelGain;
            left[i] += s;
            right[i] += s;
            peak = std::max (peak, std::abs (s));
        }
        return peak;
    }

    /** After the inserts: gain, both peaks and both sums in one pass. */
    static void gainPeakAndSum (const float* inLeft, const float* inRight, float* left, float* right, int n,
                                float& peakLeft, float& peakRight) noexcept
    {
        // As in pickUpGainPeakAndSum, but with two sources and two peaks, because an insert may
        // have made the sides differ. The inputs are only read; the gained samples go straight
        // into the sums and are not written back.
        int i = 0;
        peakLeft = peakRight = 0.0f;
       #if JUCE_USE_SSE_INTRINSICS
        const auto g = _mm_set1_ps (channelGain);
        const auto absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        auto peaksLeft0 = _mm_setzero_ps(), peaksLeft1 = _mm_setzero_ps();
        auto peaksRight0 = _mm_setzero_ps(), peaksRight1 = _mm_setzero_ps();
        for (; i + 8 <= n; i += 8)
        {
            const auto l0 = _mm_mul_ps (_mm_loadu_ps (inLeft + i), g);
            const auto l1 = _mm_mul_ps (_mm_loadu_ps (inLeft + i + 4), g);
            const auto r0 = _mm_mul_ps (_mm_loadu_ps (inRight + i), g);
            const auto r1 = _mm_mul_ps (_mm_loadu_ps (inRight + i + 4), g);
            _mm_storeu_ps (left + i, _mm_add_ps (_mm_loadu_ps (left + i), l0));
            _mm_storeu_ps (left + i + 4, _mm_add_ps (_mm_loadu_ps (left + i + 4), l1));
            _mm_storeu_ps (right + i, _mm_add_ps (_mm_loadu_ps (right + i), r0));
            _mm_storeu_ps (right + i + 4, _mm_add_ps (_mm_loadu_ps (right + i + 4), r1));
            peaksLeft0 = _mm_max_ps (_mm_and_ps (l0, absMask), peaksLeft0);
            peaksLeft1 = _mm_max_ps (_mm_and_ps (l1, absMask), peaksLeft1);
            peaksRight0 = _mm_max_ps (_mm_and_ps (r0, absMask), peaksRight0);
            peaksRight1 = _mm_max_ps (_mm_and_ps (r1, absMask), peaksRight1);
        }
        peakLeft = largest (peaksLeft0, peaksLeft1);
        peakRight = largest (peaksRight0, peaksRight1);
       #endif
        for (; i < n; ++i)
        {
            const auto l = inLeft[i] * channelGain;
            const auto r = inRight[i] * channelGain;
            left[i] += l;
            right[i] += r;
            peakLeft = std::max (peakLeft, std::abs (l));
            peakRight = std::max (peakRight, std::abs (r));
        }
    }

    void renderPiece (const ProcessContext& context, int offset, int n)
    {
        const auto fall = (float) std::pow (10.0, -1.3 * n / sampleRate);
        auto* masterLeft = masterChannels[0];
        auto* masterRight = masterChannels[1];
        // Both sides start from zero because the channels are added on top. Only n samples are
        // cleared, as nothing beyond them is read in this piece.
        std::fill (masterLeft, masterLeft + n, 0.0f);
        std::fill (masterRight, masterRight + n, 0.0f);
        InsertContext insertContext;
        insertContext.transport = context.transport;

        for (int k = 0; k < numChannels; ++k)
        {
            const auto* input = context.inputs[k] + offset;
            float peakLeft = 0.0f, peakRight = 0.0f;
            // Without inserts the work buffers are skipped altogether and the input is read
            // directly. The inserts write in place, so for them the input has to be copied first,
            // or they would alter the device's samples for the next contender.
            if (inserts[(size_t) k].empty())
            {
                peakLeft = peakRight = pickUpGainPeakAndSum (input, masterLeft, masterRight, n);
            }
            else
            {
                std::copy (input, input + n, workChannels[0]);
                std::copy (input, input + n, workChannels[1]);
                for (auto& insert : inserts[(size_t) k])
                    insert->process (workChannels, 2, n, insertContext);
                gainPeakAndSum (workChannels[0], workChannels[1], masterLeft, masterRight, n, peakLeft, peakRight);
            }
            auto* peak = &peaks[2 * (size_t) k];
            // The passes above return the raw peak of this piece; decay and hold are applied here,
            // once per piece, in the same way as Floor does it.
            peak[0] = std::max (peak[0] * fall, peakLeft);
            peak[1] = std::max (peak[1] * fall, peakRight);
        }

        // The limiter's gain runs from sample to sample: this loop cannot be vectorised.
        const auto release = (float) (1.0 - std::exp (-1.0 / (0.1 * sampleRate)));
        // The offset places this piece within the device's block; the master buffers start from
        // zero again for each piece.
        auto* outLeft = context.outputs[0] + offset;
        auto* outRight = context.outputs[1] + offset;
        float peakLeft = 0.0f, peakRight = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const auto p = std::max (std::abs (masterLeft[i]), std::abs (masterRight[i]));
            const auto limit = p > 0.98855f ? 0.98855f / p : 1.0f;
            // Same recursion as in Floor. The gain for one sample depends on the gain of the
            // sample before it, so the order of the samples matters.
            limiterGain = std::min (limiterGain + (1.0f - limiterGain) * release, limit);
            const auto l = masterLeft[i] * limiterGain;
            const auto r = masterRight[i] * limiterGain;
            peakLeft = std::max (peakLeft, std::abs (l));
            peakRight = std::max (peakRight, std::abs (r));
            outLeft[i] += l;
            outRight[i] += r;
        }
        auto* peak = &peaks[2 * (size_t) numChannels];
        peak[0] = std::max (peak[0] * fall, peakLeft);
        peak[1] = std::max (peak[1] * fall, peakRight);
    }

    int numChannels;
    std::vector<std::vector<std::shared_ptr<InsertProcessor>>> inserts;
    std::vector<float> work, master, peaks;
    float* workChannels[2] {};
    float* masterChannels[2] {};
    float limiterGain = 1.0f;
};

//==============================================================================
/** The peer: a JUCE graph with one node per insert, a gain-and-meter node per channel and a
    limiter node for the master. */
class BenchProcessor : public juce::AudioProcessor
{
public:
    // Stereo in and out, so that the node classes below can use channels 0 and 1 without checking,
    // and Graph can connect both sides of each node.
    BenchProcessor()
        : juce::AudioProcessor (BusesProperties().withInput ("in", juce::AudioChannelSet::stereo())
                                                 .withOutput ("out", juce::AudioChannelSet::stereo())) {}

    const juce::String getName() const override { return "bench"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

class InsertNode final : public BenchProcessor
{
public:
    explicit InsertNode (bool touchToUse) : touch (touchToUse) {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (touch)
            touchEverySample (buffer.getArrayOfWritePointers(), 2, buffer.getNumSamples());
    }

private:
    bool touch;
};

class GainMeterNode final : public BenchProcessor
{
public:
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const auto n = buffer.getNumSamples();
        // Same decay as in the floors, but worked out once per node and block, so this cost grows
        // with the channel count.
        const auto fall = (float) std::pow (10.0, -1.3 * n / sampleRate);
        for (int side = 0; side < 2; ++side)
        {
            auto* samples = buffer.getWritePointer (side);
            FVO::multiply (samples, channelGain, n);
            const auto range = FVO::findMinAndMax (samples, n);
            peak[side] = std::max (peak[side] * fall, std::max (-range.getStart(), range.getEnd()));
        }
    }

private:
    float peak[2] {};
};

class MasterNode final : public BenchProcessor
{
public:
    // Graph::resetState calls this between cases. Without it, a gain still recovering from the
    // previous case would make the next comparison fail, since the other contenders start at 1.
    void reset() override
    {
        gain = 1.0f;
        peak[0] = peak[1] = 0.0f;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const auto n = buffer.getNumSamples();
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getWritePointer (1);
        const auto release = (float) (1.0 - std::exp (-1.0 / (0.1 * sampleRate)));
        for (int i = 0; i < n; ++i)
        {
            // The floors' limiter, applied to the node's buffer in place. The meter further down
            // reads the samples after limiting.
            const auto p = std::max (std::abs (left[i]), std::abs (right[i]));
            const auto limit = p > 0.98855f ? 0.98855f / p : 1.0f;
            gain = std::min (gain + (1.0f - gain) * release, limit);
            left[i] *= gain;
            right[i] *= gain;
        }
        const auto fall = (float) std::pow (10.0, -1.3 * n / sampleRate);
        for (int side = 0; side < 2; ++side)
        {
            const auto range = FVO::findMinAndMax (buffer.getReadPointer (side), n);
            peak[side] = std::max (peak[side] * fall, std::max (-range.getStart(), range.getEnd()));
        }
    }

private:
    float gain = 1.0f;
    float peak[2] {};
};

class Graph
{
public:
    /** Prepared for the largest block: it then renders any shorter one, as hosts use it. */
    Graph (int numChannelsToUse, int maxBlockSize, InsertKind kind)
        : numChannels (numChannelsToUse), buffer (std::max (2, numChannelsToUse), maxBlockSize)
    {
        const auto started = nowNs();
        using Node = juce::AudioProcessorGraph::NodeID;
        using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
        constexpr auto async = juce::AudioProcessorGraph::UpdateKind::async;

        // Set before the I/O nodes are added, because they take their channel counts from the
        // graph: one input per mixer channel and two outputs.
        graph.setPlayConfigDetails (numChannels, 2, sampleRate, maxBlockSize);
        const auto input = graph.addNode (std::make_unique<IO> (IO::audioInputNode), {}, async)->nodeID;
        const auto output = graph.addNode (std::make_unique<IO> (IO::audioOutputNode), {}, async)->nodeID;
        auto masterNode = std::make_unique<MasterNode>();
        // The node moves into the graph, which owns it from then on. This raw pointer is kept for
        // resetState and stays valid as long as the graph keeps the node.
        masterProcessor = masterNode.get();
        const auto master = graph.addNode (std::move (masterNode), {}, async)->nodeID;

        auto connect = [this] (Node from, int fromChannel, Node to, int toChannel)
        {
            // The async update kind avoids a synchronous rebuild after each change. With 256
            // channels and two inserts there are 771 nodes and 2050 connections, so rebuilding at
            // each one would swamp the build time.
            graph.addConnection ({ { from, fromChannel }, { to, toChannel } }, async);
        };

        for (int k = 0; k < numChannels; ++k)
        {
            std::vector<Node> chain;
            // For the kind none the condition fails at once and the chain holds only the gain
            // node, so its front and back are the same node.
            for (int i = 0; kind != InsertKind::none && i < 2; ++i)
                chain.push_back (graph.addNode (std::make_unique<InsertNode> (kind == InsertKind::touching), {}, async)->nodeID);
            chain.push_back (graph.addNode (std::make_unique<GainMeterNode>(), {}, async)->nodeID);

            connect (input, k, chain.front(), 0); // a mono input on both sides
            connect (input, k, chain.front(), 1);
            for (size_t i = 0; i + 1 < chain.size(); ++i)
                for (int side = 0; side < 2; ++side)
                    connect (chain[i], side, chain[i + 1], side);
            // All channels connect to the same two master inputs, and the graph sums connections
            // that meet at one input. This takes the place of the floors' explicit adding.
            for (int side = 0; side < 2; ++side)
                connect (chain.back(), side, master, side);
        }
        for (int side = 0; side < 2; ++side)
            connect (master, side, output, side);

        graph.prepareToPlay (sampleRate, maxBlockSize);
        buildMs = (nowNs() - started) / 1.0e6;
    }

    ~Graph() { graph.releaseResources(); }

    /** As a JUCE host's processor player does: the device inputs go into the buffer first. */
    void render (const Device& device)
    {
        const auto n = device.context.numSamples;
        // The last argument lets the buffer shrink without giving up its memory, so blocks up to
        // maxBlockSize cause no allocation while being timed.
        buffer.setSize (buffer.getNumChannels(), n, false, false, true);
        // Has to be done for each block, since processBlock overwrites the buffer with its output.
        // The copy is part of the graph's measured time.
        for (int k = 0; k < numChannels; ++k)
            FVO::copy (buffer.getWritePointer (k), device.context.inputs[k], n);
        graph.processBlock (buffer, midi);
    }

    /** The last block's output, left or right. */
    const float* output (int side) const { return buffer.getReadPointer (side); }

    /** The limiter back to its start, as a new plan's master would find it. */
    void resetState() { masterProcessor->reset(); }

    double buildMs = 0.0;

private:
    int numChannels;
    MasterNode* masterProcessor = nullptr;
    juce::AudioProcessorGraph graph;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

//==============================================================================
struct Summary
{
    int numChannels = 0, blockSize = 0;
    InsertKind kind = InsertKind::none;
    double planToFloor = 0.0, planToFused = 0.0, planToGraph = 0.0;
    bool outputsMatch = true;
};

/** One block's output, left then right. */
using Rendered = std::vector<float>;

Rendered takeOutputs (const Device& device)
{
    Rendered result;
    for (const auto* output : device.outputs)
        result.insert (result.end(), output, output + device.context.numSamples);
    return result;
}

/** The largest difference from the plan's output, or a negative value when it is within the
    float tolerance of a sum over numChannels. */
float mismatch (const Rendered& plan, const Rendered& other, int numChannels)
{
    // Grows with the number of terms in the sum, as rounding error does: 1.6e-6 for 8 channels and
    // 2.64e-5 for 256. The added 8 leaves some room when there are few channels.
    const auto tolerance = 1.0e-7f * (float) (numChannels + 8);
    float worst = 0.0f;
    for (size_t i = 0; i < plan.size(); ++i)
        worst = std::max (worst, std::abs (plan[i] - other[i]));
    // The negative value marks a match, so the caller tests for worst >= 0. Both vectors must have
    // the same length, as only the plan's size is checked by the loop.
    return worst <= tolerance ? -1.0f : worst;
}

Summary renderCase (int numChannels, InsertKind kind, int blockSize, Graph* graph, double batchMs, int batches)
{
    Device device (numChannels, blockSize);

    std::unique_ptr<RenderPlan> plan;
    auto mixer = makeMixer (numChannels, kind, plan);
    Floor floor (numChannels, 2048, kind);
    Fused fused (numChannels, 2048, kind);

    // One silent block first (the plan's gain ramps settle, as in a running mixer; nobody's
    // limiter moves), then one block of the real input that every contender must render alike.
    std::function<void()> render[] {
        [&] { plan->render (device.context); },
        [&] { floor.render (device.context); },
        [&] { fused.render (device.context); },
        [&] { graph->render (device); },
    };
    const char* names[] { "plan", "floor", "fused", "graph" };
    const auto numContenders = graph != nullptr ? 4 : 3;
    if (graph != nullptr)
        graph->resetState();

    Rendered outputs[4];
    for (int c = 0; c < numContenders; ++c)
    {
        // Silence comes first and the real input last. This order also leaves the context on the
        // random input, which the timing below relies on.
        for (const auto silent : { true, false })
        {
            device.useSilence (silent);
            device.clearOutputs();
            render[c]();
        }
        // The graph's result is in its own buffer, so it is copied into the device outputs for
        // takeOutputs to read like the others.
        if (c == 3)
        {
            for (int side = 0; side < 2; ++side)
                FVO::copy (device.outputs[(size_t) side], graph->output (side), blockSize);
        }
        outputs[c] = takeOutputs (device);
    }

    Summary summary { numChannels, blockSize, kind };
    bool timed[4] { true, true, true, true };
    const auto planPeak = std::accumulate (outputs[0].begin(), outputs[0].end(), 0.0f,
                                           [] (float m, float v) { return std::max (m, std::abs (v)); });
    // Guards the comparison itself: if the plan rendered silence and another contender did too,
    // they would agree without having proved anything.
    if (planPeak < 0.01f)
    {
        std::printf ("render N=%-3d %s block=%d: the plan renders silence; nothing timed\n", numChannels,
                     insertKindName (kind), blockSize);
        summary.outputsMatch = false;
        return summary;
    }
    for (int c = 1; c < numContenders; ++c)
    {
        const auto worst = mismatch (outputs[0], outputs[c], numChannels);
        if (worst >= 0.0f)
        {
            std::printf ("render N=%-3d %s block=%d: %s differs from the plan by up to %g; not timed\n",
                         numChannels, insertKindName (kind), blockSize, names[c], (double) worst);
            timed[c] = false;
            summary.outputsMatch = false;
        }
    }

    double ns[4] {};
    for (int c = 0; c < numContenders; ++c)
    {
        if (! timed[c])
            continue;
        // The graph does not write to the device outputs, so it is timed without clearing them.
        // The others add into them, and the clearing counts towards their time.
        if (c == 3)
            ns[c] = measure ([&] { graph->render (device); }, batchMs, batches);
        else
            ns[c] = measure ([&] { device.clearOutputs(); render[c](); }, batchMs, batches);
    }

    // Above 1 the plan is slower: 30000 ns against 20000 ns gives 1.50. A contender that was not
    // timed gives 0.0 rather than a division by zero.
    const auto ratio = [&] (int c) { return timed[c] && ns[c] > 0.0 ? ns[0] / ns[c] : 0.0; };
    summary.planToFloor = ratio (1);
    summary.planToFused = ratio (2);
    summary.planToGraph = graph != nullptr ? ratio (3) : 0.0;

    const auto column = [&] (int c, const char* label, double value)
    {
        char text[64];
        // The first test is needed as well, because timed[3] stays true when there is no graph.
        // The dashes have the same widths as the numbers, so the columns stay aligned.
        if (c < numContenders && timed[c])
            std::snprintf (text, sizeof (text), "%10.0f  plan/%s %5.2f", ns[c], label, value);
        else
            std::snprintf (text, sizeof (text), "%10s  plan/%s %5s", "-", label, "-");
        return std::string (text);
    };
    std::printf ("render N=%-3d M=%d %-16s block=%-4d  plan %10.0f ns/block %7.1f ns/ch  floor %s  fused %s  graph %s\n",
                 numChannels, kind == InsertKind::none ? 0 : 2, insertKindName (kind), blockSize,
                 ns[0], ns[0] / numChannels, column (1, "floor", summary.planToFloor).c_str(),
                 column (2, "fused", summary.planToFused).c_str(), column (3, "graph", summary.planToGraph).c_str());
    std::fflush (stdout);
    return summary;
}

double rebuildCase (int numChannels, double batchMs, int batches)
{
    // Each channel with two inserts and a send into a bus, the bus to the master.
    std::unique_ptr<RenderPlan> kept;
    // As in makeMixer, the callback refers to a local, so kept is declared first and destroyed
    // after the mixer.
    Mixer mixer ([&kept] (std::unique_ptr<RenderPlan> plan) { kept = std::move (plan); });
    {
        const Mixer::ScopedBatch batch (mixer);
        const auto bus = mixer.addChannel (ChannelKind::bus);
        // Starts at 1 because the bus already counts as one of numChannels. With 255 there are 254
        // inputs and one bus, and the master brings the printed total to 256.
        for (int k = 1; k < numChannels; ++k)
        {
            const auto id = mixer.addChannel (ChannelKind::input);
            mixer.setInput (id, { InputType::hardware, k % 8, true });
            for (auto& insert : makeInserts (InsertKind::idle))
                mixer.addInsert (id, insert);
            mixer.addSend (id, bus);
        }
    }

    // Each rebuild timed alone; the previous plan is freed outside the timing, as in the
    // program, where the engine retires it and its timer frees it later.
    std::vector<double> results;
    const auto deadline = nowNs() + batchMs * batches * 1.0e6;
    // Takes at least five samples however slow a rebuild is, then goes on until the time is used
    // up or there are 1000. With 50 ms and 7 batches the budget is 350 ms, so rebuilds of 0.1 ms
    // stop at the count first.
    while (results.size() < 5 || (nowNs() < deadline && results.size() < 1000))
    {
        // Frees the last plan before the clock starts; otherwise the callback's assignment would
        // free it inside the timed call.
        kept.reset();
        const auto start = nowNs();
        mixer.rebuildPlan();
        results.push_back (nowNs() - start);
    }
    std::sort (results.begin(), results.end());
    const auto ns = results[results.size() / 2];

    std::printf ("rebuild %-3d channels  %8.3f ms\n", numChannels + 1, ns / 1.0e6);
    std::fflush (stdout);
    return ns / 1.0e6;
}
} // namespace

int main (int argc, char** argv)
{
    bool smoke = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--smoke") == 0)
        {
            smoke = true;
        }
        else
        {
            // An unknown argument stops the run with code 2 before anything is measured, so a
            // mistyped --smoke cannot start the long run. Code 1 is kept for outputs that do not
            // match.
            std::fprintf (stderr, "usage: %s [--smoke]\n", argv[0]);
            return 2;
        }
    }

    // Must outlive the graphs and mixers created below, since JUCE's message manager has to exist
    // while they are in use.
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto batchMs = smoke ? 1.0 : 40.0;
    const auto batches = smoke ? 3 : 7;

    std::printf ("Kestrava mixer benchmark%s: plan = MixerPlan, floor = the same arithmetic by hand, "
                 "fused = one pass per channel by hand, graph = juce::AudioProcessorGraph\n", smoke ? " (smoke run)" : "");

    Summary target {};
    bool allMatch = true;
    for (const auto numChannels : { 8, 64, 256 })
    {
        for (const auto kind : { InsertKind::none, InsertKind::idle, InsertKind::touching })
        {
            // JUCE's graph takes many seconds to build at 256 channels: left out of smoke runs.
            std::unique_ptr<Graph> graph;
            if (! smoke || numChannels < 256)
            {
                // Building is slow, so one graph made for the largest block serves all three block
                // sizes of this kind.
                graph = std::make_unique<Graph> (numChannels, 4096, kind);
                std::printf ("graph N=%-3d M=%d %-16s built in %.1f ms\n", numChannels,
                             kind == InsertKind::none ? 0 : 2, insertKindName (kind), graph->buildMs);
            }

            for (const auto blockSize : { 64, 256, 4096 })
            {
                const auto summary = renderCase (numChannels, kind, blockSize, graph.get(), batchMs, batches);
                allMatch = allMatch && summary.outputsMatch;
                // Keeps the one case that the closing line of targets reports. If a contender was
                // not timed there, its ratio shows as 0.00.
                if (numChannels == 64 && kind == InsertKind::touching && blockSize == 256)
                    target = summary;
            }
        }
    }

    double rebuild256 = 0.0;
    for (const auto numChannels : { 15, 31, 63, 127, 255, 511 })
    {
        const auto ms = rebuildCase (numChannels, smoke ? 2.0 : 50.0, batches);
        // 255 is the count that gives 256 channels once the master is added, which is what the
        // printed goal refers to.
        if (numChannels == 255)
            rebuild256 = ms;
    }

    // Informational only: timings on a shared machine say nothing about correctness.
    std::printf ("targets: plan/floor %.2f (goal <= 1.5), plan/fused %.2f, plan/graph %.2f (goal < 1.0) for N=64 M=2 "
                 "block=256; rebuild of 256 channels %.3f ms (goal < 5)\n",
                 target.planToFloor, target.planToFused, target.planToGraph, rebuild256);

    // A contender that renders something else would only look fast: that is a failure.
    if (! allMatch)
    {
        std::printf ("outputs differ: see the lines above\n");
        return 1;
    }
    return 0;
}
