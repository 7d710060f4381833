/*
 * Carries stereo frames from the capture thread to the audio callback through a ring with one
 * writer and one reader. A start resets the ring and hands the shared State to the source, which
 * fills it through writeFrames; readBlock stays silent until a cushion has built up, then plays,
 * and goes back to waiting when the ring runs dry. Both indices are running frame counts, masked
 * only to find a slot, so their difference is the number of buffered frames.
 */
#include "engine/LoopbackCapture.h"

#include "engine/PulseLoopbackSource.h"

#include <algorithm>

namespace kestrava
{

#if ! JUCE_LINUX
namespace
{
    /** No system-sound capture on this platform: every start fails with a clear text. */
    class UnavailableLoopbackSource final : public LoopbackSource
    {
    public:
        bool isAvailable() const noexcept override { return false; }

        bool start (LoopbackCapture::State& state, double) override
        {
            state.setError ("Captura de loopback nu este disponibila.");
            return false;
        }

        void stop (LoopbackCapture::State&) override {}
    };
}
#endif

std::unique_ptr<LoopbackSource> createPlatformLoopbackSource()
{
   #if JUCE_LINUX
    return std::make_unique<PulseLoopbackSource>();
   #else
    return std::make_unique<UnavailableLoopbackSource>();
   #endif
}

//==============================================================================
LoopbackCapture::State::State()
    : ring ((size_t) ringFrames * 2, 0.0f)
{
}

void LoopbackCapture::State::writeFrames (const float* interleaved, int frames) noexcept
{
    const auto write = writeIndex.load (std::memory_order_relaxed);
    // acquire: the reader has finished with the frames it consumed
    const auto read = readIndex.load (std::memory_order_acquire);
    // With write at 131100 and read at 131000, 100 frames are buffered and 130972 are free.
    const auto freeSpace = (std::uint64_t) ringFrames - (write - read);
    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    const auto n = std::min<std::uint64_t> (freeSpace, (std::uint64_t) std::max (frames, 0));

    for (std::uint64_t i = 0; i < n; ++i)
    {
        // The mask acts as a modulo because ringFrames is a power of two; frame 131073 becomes
        // frame 1, whose left sample is at index 2.
        const auto slot = ((write + i) & mask) * 2;
        ring[slot] = interleaved != nullptr ? interleaved[i * 2] : 0.0f;
        ring[slot + 1] = interleaved != nullptr ? interleaved[i * 2 + 1] : 0.0f;
    }

    // release: the frames are in the ring before the reader can see them
    writeIndex.store (write + n, std::memory_order_release);
}

void LoopbackCapture::State::setError (const juce::String& text)
{
    std::lock_guard<std::mutex> lock (errorLock);
    errorText = text;
}

juce::String LoopbackCapture::State::getError() const
{
    std::lock_guard<std::mutex> lock (errorLock);
    return errorText;
}

//==============================================================================
LoopbackCapture::LoopbackCapture (std::unique_ptr<LoopbackSource> sourceToUse)
    : state (std::make_unique<State>()),
      source (sourceToUse != nullptr ? std::move (sourceToUse) : createPlatformLoopbackSource())
{
}

LoopbackCapture::~LoopbackCapture()
{
    // Ends the capture while state still exists, since the source writes into it.
    stop();
}

bool LoopbackCapture::start (double rate)
{
    stop();

    // An unusable rate, 0 included, is refused before the ring is reset, but the previous capture
    // has already been stopped by then.
    if (rate < 8000.0)
    {
        state->setError ("Rata de esantionare a motorului audio nu este cunoscuta.");
        return false;
    }

    state->writeIndex.store (0, std::memory_order_relaxed);
    state->readIndex.store (0, std::memory_order_relaxed);
    state->primed = false;
    // At 48000 Hz the cushion is 960 frames (20 ms) and maxFill is 7200 (150 ms); maxFill never
    // falls below the cushion.
    state->targetFill = juce::jlimit (0, State::ringFrames / 2, (int) (rate * 0.02));
    state->maxFill = std::min (State::ringFrames - 1, std::max ((int) (rate * 0.15), state->targetFill));
    state->stopRequested.store (false, std::memory_order_relaxed);
    state->rate = rate;

    if (! source->start (*state, rate))
    {
        if (state->getError().isEmpty())
            state->setError ("Captura de loopback nu este disponibila.");
        return false;
    }

    // Clears the reason left by an earlier failed start.
    state->setError ({});
    return true;
}

bool LoopbackCapture::isAvailable() const noexcept
{
    return source->isAvailable();
}

void LoopbackCapture::stop()
{
    // Set before the source is called, because LoopbackSource::stop counts on the flag being up
    // already.
    state->stopRequested.store (true, std::memory_order_relaxed);
    source->stop (*state);
    state->running.store (false, std::memory_order_release);
}

void LoopbackCapture::readBlock (float* left, float* right, int numSamples) noexcept
{
    const auto n = (std::uint64_t) std::max (numSamples, 0);
    const auto read = state->readIndex.load (std::memory_order_relaxed);
    // acquire: pairs with the capture thread's release of the frames it wrote
    const auto write = state->writeIndex.load (std::memory_order_acquire);
    auto buffered = write - read;

    const auto silence = [&] (std::uint64_t from)
    {
        for (auto i = from; i < n; ++i)
            left[i] = right[i] = 0.0f;
    };

    if (! state->primed)
    {
        // A 512-frame block with a cushion of 960 waits for 1472 frames, so 960 remain after it.
        // Nothing is consumed while waiting, which lets the ring fill.
        if (buffered < n + (std::uint64_t) state->targetFill)
        {
            silence (0);
            return;
        }
        state->primed = true;
    }

    auto start = read;
    // Too much has piled up, which would be heard as delay: at 48000 Hz and 512 frames, more than
    // 7712 buffered frames are cut to the newest 1472. The skip is made here because only the
    // reader moves readIndex.
    if (buffered > n + (std::uint64_t) state->maxFill)
    {
        const auto keep = n + (std::uint64_t) state->targetFill;
        start = write - keep;
        buffered = keep;
    }

    const auto m = std::min (buffered, n);
    for (std::uint64_t i = 0; i < m; ++i)
    {
        const auto slot = ((start + i) & state->mask) * 2;
        left[i] = state->ring[slot];
        right[i] = state->ring[slot + 1];
    }

    // Underrun: what is left is played, then the whole cushion must build up again, giving one
    // longer gap rather than a short one in block after block.
    if (m < n)
    {
        silence (m);
        state->primed = false;
    }

    // release: the copy is done before the writer may reuse these frames
    state->readIndex.store (start + m, std::memory_order_release);
}

} // namespace kestrava
