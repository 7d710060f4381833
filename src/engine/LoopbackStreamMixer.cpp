/*
 * Buffers each captured stream in a ring of its own and adds the trusted ones together into the
 * capture ring, at the pace of the sink. A stream is created by add, filled by write and, once
 * trusted, sounds in mix as soon as it holds the target; after running dry it waits for the target
 * again. The two sides share what they observe: mix counts how long a stream stays dry, write
 * turns a short dry spell into a higher target, and both record the largest delivery, so the
 * target can only grow.
 */
#include "engine/LoopbackStreamMixer.h"

#include <algorithm>

namespace kestrava
{

namespace
{
    constexpr int mixChunkFrames = 1024;

    // The streams' masks need a power of two; a rate of 48000 gives 65536 frames, a little over a
    // second.
    int powerOfTwoAtLeast (int frames)
    {
        int n = 1024;
        while (n < frames)
            n *= 2;
        return n;
    }
}

struct LoopbackStreamMixer::Stream
{
    Stream (int streamId, int capacity)
        : id (streamId), ring ((size_t) capacity * 2, 0.0f), mask ((std::uint64_t) capacity - 1)
    {
    }

    std::uint64_t fill() const noexcept { return written - read; }

    const int id;
    std::vector<float> ring;
    const std::uint64_t mask;
    // Running frame counts, masked only on access; plain integers are enough because one thread
    // does all the work.
    std::uint64_t written = 0, read = 0;
    bool trusted = false;
    bool primed = false;
    bool ended = false;
    /** Frames the sink has played since the stream ran dry; -1 while it is not dry. */
    int dryFrames = -1;
};

LoopbackStreamMixer::LoopbackStreamMixer (double rate, double lateness)
    : baseTargetFrames (std::max (1, (int) (rate * lateness))),
      baseMaxFrames (std::max (2, (int) (rate * 0.15))),
      quickReturnFrames (std::max (1, (int) (rate * 0.1))),
      capacityFrames (powerOfTwoAtLeast ((int) rate)),
      mixBuffer ((size_t) mixChunkFrames * 2, 0.0f)
{
}

LoopbackStreamMixer::~LoopbackStreamMixer() = default;

int LoopbackStreamMixer::getTargetFrames() const noexcept
{
    // The sink's n frames may come just before a stream's n, right after the stream was
    // primed: it must then still hold n after giving n.
    return std::min (std::max ({ baseTargetFrames, 2 * largestDelivery, learnedTargetFrames }), capacityFrames / 8);
}

int LoopbackStreamMixer::getMaxFrames() const noexcept
{
    // The target is at most an eighth of the capacity, so four times it still fits in half. The
    // maximum therefore stays above the target, and skipping back to the target always moves read
    // forwards.
    return std::min (std::max (baseMaxFrames, 4 * getTargetFrames()), capacityFrames / 2);
}

int LoopbackStreamMixer::add()
{
    streams.push_back (std::make_unique<Stream> (nextId, capacityFrames));
    // Ids count up and are not handed out again, so a late call for a removed stream finds nothing
    // instead of reaching a newer one.
    return nextId++;
}

LoopbackStreamMixer::Stream* LoopbackStreamMixer::find (int id) const noexcept
{
    for (auto& s : streams)
        if (s->id == id)
            return s.get();
    return nullptr;
}

void LoopbackStreamMixer::write (int id, const float* interleaved, int frames) noexcept
{
    auto* s = find (id);
    if (s == nullptr || s->ended || frames <= 0)
        return;

    largestDelivery = std::max (largestDelivery, std::min (frames, capacityFrames));

    // Back soon after running dry: the stream was late, not on hold, and it needed as much
    // more as it stayed dry. Every later priming keeps that much.
    if (s->dryFrames >= 0 && s->dryFrames <= quickReturnFrames)
        learnedTargetFrames = std::max (learnedTargetFrames, getTargetFrames() + s->dryFrames);
    // Cleared only after the check above has used it, so one dry spell is learned from once: a
    // target of 960 and 300 dry frames give 1260.
    s->dryFrames = -1;

    for (int i = 0; i < frames; ++i)
    {
        const auto slot = ((s->written + (std::uint64_t) i) & s->mask) * 2;
        s->ring[slot] = interleaved != nullptr ? interleaved[i * 2] : 0.0f;
        s->ring[slot + 1] = interleaved != nullptr ? interleaved[i * 2 + 1] : 0.0f;
    }
    s->written += (std::uint64_t) frames;
    // Moves read past overwritten frames: with a capacity of 65536, 70000 written and read at 0,
    // it becomes 4464. The inner min keeps the subtraction from going below zero while less than
    // one capacity has been written.
    s->read = std::max (s->read, s->written - std::min<std::uint64_t> (s->written, (std::uint64_t) capacityFrames));
}

void LoopbackStreamMixer::trust (int id) noexcept
{
    if (auto* s = find (id))
        s->trusted = true;
}

void LoopbackStreamMixer::end (int id) noexcept
{
    if (auto* s = find (id))
        s->ended = true;
}

void LoopbackStreamMixer::discard (int id)
{
    streams.erase (std::remove_if (streams.begin(), streams.end(), [id] (const auto& s) { return s->id == id; }),
                   streams.end());
}

void LoopbackStreamMixer::mix (LoopbackCapture::State& state, int frames)
{
    // The sink's step counts as a delivery too, since it draws that many frames from every
    // sounding stream at once.
    largestDelivery = std::max (largestDelivery, std::min (frames, capacityFrames));
    const auto target = (std::uint64_t) getTargetFrames();
    const auto maxFill = (std::uint64_t) getMaxFrames();

    for (int done = 0; done < frames;)
    {
        // Works in pieces that fit mixBuffer, so a large step of the sink needs no allocation.
        const auto n = std::min (frames - done, mixChunkFrames);
        std::fill (mixBuffer.begin(), mixBuffer.begin() + n * 2, 0.0f);

        for (auto& s : streams)
        {
            if (! s->trusted)
            {
                // Trimmed even while unheard, so that a stream trusted late starts near the
                // present and not with an old backlog.
                if (s->fill() > maxFill)
                    s->read = s->written - target;
                continue;
            }

            // A stream that has ended plays out what it holds, however little.
            if (! s->primed && (s->fill() >= target || s->ended))
                s->primed = true;
            if (! s->primed)
            {
                // Stops just past quickReturnFrames, where write takes the pause for a hold and
                // learns nothing. A stream still waiting for its first priming has -1 and is not
                // counted.
                if (s->dryFrames >= 0)
                    s->dryFrames = std::min (s->dryFrames + n, quickReturnFrames + 1);
                continue;
            }

            if (s->fill() > maxFill)
                s->read = s->written - target;

            const auto m = (int) std::min<std::uint64_t> (s->fill(), (std::uint64_t) n);
            for (int i = 0; i < m; ++i)
            {
                const auto slot = ((s->read + (std::uint64_t) i) & s->mask) * 2;
                mixBuffer[(size_t) i * 2] += s->ring[slot];
                mixBuffer[(size_t) i * 2 + 1] += s->ring[slot + 1];
            }
            s->read += (std::uint64_t) m;
            if (m < n)
            {
                s->primed = false; // ran dry: it waits for its target again
                // The dry spell starts inside this piece: 1000 frames for a piece of 1024 leave 24
                // dry already.
                s->dryFrames = n - m;
            }
        }

        state.writeFrames (mixBuffer.data(), n);
        done += n;
    }

    // An ended stream stays until its last frame has been mixed; one that was never trusted goes
    // right away, as nobody would hear it.
    streams.erase (std::remove_if (streams.begin(), streams.end(),
                                   [] (const auto& s) { return s->ended && (s->fill() == 0 || ! s->trusted); }),
                   streams.end());
}

} // namespace kestrava
