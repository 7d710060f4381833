#pragma once

#include "engine/LoopbackCapture.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrava
{

/** Mixes the sound of several players, each captured by a record stream of its own, into the
    capture ring. The streams deliver at their own moments but all run on the clock of the one
    sink they play to, so the mix is paced by that sink (mix is called with the frames the sink
    played). Each stream keeps a short buffer of its own, which absorbs the different moments
    of delivery: a stream that ends or stalls leaves a gap in itself only, never in the rest.

    One thread only (the capture's); only adding and removing streams allocates or frees.
*/
class LoopbackStreamMixer final
{
public:
    /** rate: the frames per second of every stream and of the ring; lateness: how late
        (in seconds) a stream may deliver against the sink and still play without a gap, at
        first (a stream seen later than that raises it for the rest). */
    LoopbackStreamMixer (double rate, double lateness);
    ~LoopbackStreamMixer();

    /** A new stream, buffered but unheard until trust is called for it. Returns its id. */
    int add();

    /** Appends frames of stream id (silence when interleaved is null); when its buffer is full
        the oldest frames go. Unknown ids are ignored. */
    void write (int id, const float* interleaved, int frames) noexcept;

    /** Stream id is what it claims to be: from now on it is heard. */
    void trust (int id) noexcept;

    /** Stream id gets no more frames; what it holds is still heard, then it goes. */
    void end (int id) noexcept;

    /** Stream id goes at once with whatever it holds, unheard. */
    void discard (int id);

    /** Appends frames of the mix of every trusted stream to the ring: the sink played frames. */
    void mix (LoopbackCapture::State& state, int frames);

    int getNumStreams() const noexcept { return (int) streams.size(); }

    /** What a stream holds before it is heard, and at most: a stream that has run dry waits to
        hold targetFrames again; one holding more than maxFrames (which no stream on the sink's
        clock does) skips its oldest frames back to targetFrames. Both grow with the largest
        delivery seen, so that a stream on time never runs dry whichever comes first of its
        delivery and the sink's, and with the longest a stream has been seen to run late. */
    int getTargetFrames() const noexcept;
    int getMaxFrames() const noexcept;

private:
    struct Stream;

    Stream* find (int id) const noexcept;

    const int baseTargetFrames;
    const int baseMaxFrames;
    const int quickReturnFrames;
    const int capacityFrames;
    int largestDelivery = 0;
    int learnedTargetFrames = 0;

    int nextId = 1;
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<float> mixBuffer;

    JUCE_DECLARE_NON_COPYABLE (LoopbackStreamMixer)
};

} // namespace kestrava
