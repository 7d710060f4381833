#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrava
{

class LoopbackSource;

/** Captures the system's own playback sound into a stereo ring that the audio callback reads
    one block at a time. The platform's capture lives behind a LoopbackSource.
*/
class LoopbackCapture final
{
public:
    /** The ring and the flags that the capture thread, the audio thread and the message
        thread share. */
    struct State
    {
        State();

        static constexpr int ringFrames = 131072;

        /** Capture thread: appends frames (silence when interleaved is null); what does not
            fit is dropped. */
        void writeFrames (const float* interleaved, int frames) noexcept;

        /** Any thread but the audio thread. */
        void setError (const juce::String& text);
        juce::String getError() const;

        std::vector<float> ring;
        const std::uint64_t mask = (std::uint64_t) ringFrames - 1;
        int targetFill = 0;
        int maxFill = 0;
        std::atomic<std::uint64_t> writeIndex { 0 };
        std::atomic<std::uint64_t> readIndex { 0 };
        bool primed = false;
        std::atomic<bool> stopRequested { false };
        std::atomic<bool> running { false };
        std::atomic<bool> processLoopback { false };
        double rate = 0.0;

    private:
        mutable std::mutex errorLock;
        juce::String errorText;
    };

    /** Message thread. A null source means the platform's own. */
    explicit LoopbackCapture (std::unique_ptr<LoopbackSource> source = nullptr);
    ~LoopbackCapture();

    /** Message thread: stops any running capture, resets the ring and starts capturing at
        rate. False with the reason in getErrorText on failure. */
    bool start (double rate);

    /** Message thread; safe when nothing runs. */
    void stop();

    /** Audio thread: the next numSamples frames, or silence while priming or underrun. */
    void readBlock (float* left, float* right, int numSamples) noexcept;

    /** Whether this platform can capture system sound at all. */
    bool isAvailable() const noexcept;
    bool isRunning() const noexcept { return state->running.load (std::memory_order_acquire); }
    bool excludesOwnProcess() const noexcept { return state->processLoopback.load (std::memory_order_relaxed); }
    double getRate() const noexcept { return state->rate; }
    juce::String getErrorText() const { return state->getError(); }

    State& getState() noexcept { return *state; }

private:
    std::unique_ptr<State> state;
    std::unique_ptr<LoopbackSource> source;

    JUCE_DECLARE_NON_COPYABLE (LoopbackCapture)
};

/** The platform's capture: fills a LoopbackCapture::State from its own thread. */
class LoopbackSource
{
public:
    virtual ~LoopbackSource() = default;

    /** False only for a platform without any capture backend. */
    virtual bool isAvailable() const noexcept { return true; }

    /** Message thread: starts capturing into state at rate (state.stopRequested is false).
        On success sets state.running and state.processLoopback and returns true; on failure
        puts the reason into state.setError and returns false. */
    virtual bool start (LoopbackCapture::State& state, double rate) = 0;

    /** Message thread: state.stopRequested is set; ends the capture thread and waits for it,
        never without limit. */
    virtual void stop (LoopbackCapture::State& state) = 0;
};

/** The platform's loopback source. */
std::unique_ptr<LoopbackSource> createPlatformLoopbackSource();

} // namespace kestrava
