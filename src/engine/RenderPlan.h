#pragma once

#include <atomic>

namespace kestrava
{

struct BlockMidiBuffer;
struct TransportBlock;

/** What the engine hands the current plan for one block. Belongs to the audio thread. */
struct ProcessContext
{
    const float* const* inputs = nullptr;
    int numInputs = 0;
    /** Captured system sound, numSamples long each; both null when there is none this block. */
    const float* loopbackLeft = nullptr;
    const float* loopbackRight = nullptr;
    /** The plan adds one for each stretch of samples in which a channel reads system sound. */
    std::atomic<int>* loopbackUseCount = nullptr;
    /** Already cleared to silence; a pointer may be null. */
    float* const* outputs = nullptr;
    int numOutputs = 0;
    int numSamples = 0;
    double sampleRate = 0.0;
    const TransportBlock* transport = nullptr;
    BlockMidiBuffer* midiIn = nullptr;
    BlockMidiBuffer* midiOut = nullptr;
};

/** An immutable render snapshot: built on the message thread, run only by the audio thread,
    deleted only on the message thread.
*/
class RenderPlan
{
public:
    virtual ~RenderPlan() = default;

    /** Audio thread, once per block. */
    virtual void render (const ProcessContext& context) = 0;
};

/** What the render plan hands an insert with each call. */
struct InsertContext
{
    /** Never null when process is called. */
    const TransportBlock* transport = nullptr;
    /** Two channel pointers of numSamples each, or null when the insert has no sidechain. */
    float* const* sidechain = nullptr;
    /** The channel's MIDI for this sub-block, offsets relative to it; the insert may rewrite
        it. Null when the channel has no MIDI buffer. */
    BlockMidiBuffer* midi = nullptr;
};

/** One stage of a channel's insert chain. */
class InsertProcessor
{
public:
    virtual ~InsertProcessor() = default;

    /** Audio thread; processes at most 2048 samples in place. */
    virtual void process (float* const* channels, int numChannels, int numSamples,
                          const InsertContext& context) = 0;

    /** Audio and message thread: the latency the insert adds, in samples (0 or more). */
    virtual int latencySamples() const = 0;

    /** Audio thread: left and right of auxiliary output index for the block just processed,
        or null. */
    virtual float* const* auxOutput (int index) = 0;
};

/** Where a recorded channel's audio goes. An implementation never waits for the disk or
    allocates: a block it cannot take at once is dropped and counted.
*/
class RecordSink
{
public:
    virtual ~RecordSink() = default;

    /** Audio thread, once per rendered sub-block, for samples inside the record window. */
    virtual void write (const float* const* channels, int numChannels, int numSamples) = 0;
};

} // namespace kestrava
