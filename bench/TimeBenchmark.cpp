// Prints, for the record: the Link phase error of our transport against an in-process Link
// peer, and the MIDI output thread's lateness against due times for a steady event stream.
// --smoke runs each part for two seconds instead of ten.
//
// Link runs only inside a private network namespace (the benchmark re-runs itself under
// `unshare -rn` with nothing but lo), so it reaches no network.

#include "engine/LinkSync.h"
#include "engine/MidiOutputHub.h"
#include "engine/TransportState.h"
#include "fixtures/PrivateNetwork.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace kestrava;
using Clock = std::chrono::steady_clock;

// Takes the list by value because the selection below reorders it, so the caller's samples keep
// their order. The rank is floor (fraction * n): with 10 values, 0.5 picks index 5, the sixth
// smallest, and 0.99 picks index 9, the largest. There is no interpolation between neighbours.
double percentile (std::vector<double> values, double fraction)
{
    // Guards the clamp below: an empty list would give index -1.
    if (values.empty())
        return 0.0;
    // Without the clamp a fraction of 1.0 would give index n, one past the end.
    const auto index = (size_t) std::min ((double) values.size() - 1, std::floor (fraction * (double) values.size()));
    // A full sort isn't needed: nth_element puts just the value at index into its sorted place.
    std::nth_element (values.begin(), values.begin() + (long) index, values.end());
    return values[index];
}

//==============================================================================
int measureLinkPhase (double seconds)
{
    std::string whyNot;
    // Asked before any Link session is made, so a refusal returns with nothing enabled.
    if (! test::mayEnableLink (whyNot))
    {
        std::printf ("link phase: refused (%s)\n", whyNot.c_str());
        return 1;
    }

    constexpr int blockSize = 256;
    constexpr double rate = 48000.0;
    // The cast truncates: 256 samples at 48 kHz last 5333.33 µs and the period becomes 5333 µs.
    const auto period = std::chrono::microseconds ((int) (blockSize * 1.0e6 / rate));

    // The peer's 100 BPM differs from the 128 BPM set on our transport below, so the join loop can
    // tell by tempo that our side has adopted the peer's session.
    auto peer = makeAbletonLinkSession (100.0);
    peer->enable (true);

    TransportState transport;
    LinkSync link;
    TransportBlock block;
    transport.setTempo (128.0);
    transport.playRequested = true;
    auto next = Clock::now();

    // Stands in for the audio callback. The deadline in next is shared by the calls, so
    // consecutive runs stay on one block grid. The end is tested before the sleep, so a run can
    // finish up to about a block late.
    const auto runBlocks = [&] (double duration, const std::function<void()>& beforeProcess)
    {
        const auto end = Clock::now() + std::chrono::microseconds ((long) (duration * 1.0e6));
        while (Clock::now() < end)
        {
            std::this_thread::sleep_until (next);
            // Adds to the planned time, not to the time of waking, so a late wake-up does not
            // shift later blocks; after a stall the missed blocks run back to back.
            next += period;
            beforeProcess();
            link.process (transport, rate, 0);
            transport.advance (block, blockSize, rate);
        }
    };

    runBlocks (0.7, [] {}); // the peer's session is the older one
    link.setEnabled (true);
    const auto joinStart = Clock::now();
    // Both conditions are needed: a peer may be counted before its tempo has reached our
    // transport.
    while (link.getNumPeers() == 0 || std::abs (transport.getTempo() - 100.0) > 1e-3)
    {
        if (Clock::now() - joinStart > std::chrono::seconds (15))
        {
            std::printf ("link phase: the peer was not found\n");
            return 1;
        }
        // Blocks must go on during the wait, because link.process is called only from runBlocks.
        // The 10 ms step is also roughly the resolution of the join time.
        runBlocks (0.01, [] {});
    }
    const auto joinMs = std::chrono::duration<double, std::milli> (Clock::now() - joinStart).count();
    // Leaves the first moments after the join out of the statistics.
    runBlocks (0.3, [] {});

    std::vector<double> errors;
    int corrections = 0;
    runBlocks (seconds, [&]
    {
        // This runs before link.process, so the sample is the error left by the blocks before, not
        // yet touched by this block's processing.
        peer->captureAudioState();
        // The difference is folded into one 4-beat bar, taking the shorter way round. Peer phase
        // 0.1 against position 7.9 gives -7.8, fmod keeps the sign and leaves -3.8, and adding 4
        // gives 0.2 beats. Without the fold, a small error across the bar line would look like
        // nearly a whole bar.
        auto diff = std::fmod (peer->phaseAtTime (link.getSession().clockMicros(), 4.0) - transport.positionBeats, 4.0);
        diff = diff > 2.0 ? diff - 4.0 : (diff < -2.0 ? diff + 4.0 : diff);
        errors.push_back (std::abs (diff));
        // Counts blocks whose error exceeds the transport's own tolerance; it is worked out here,
        // not reported by the transport.
        corrections += std::abs (diff) > TransportState::phaseTolerance ? 1 : 0;
    });

    const auto msPerBeat = 60000.0 / transport.getTempo();
    const auto median = percentile (errors, 0.5);
    // Needs at least one sample, so seconds must be positive; main passes 2 or 10.
    const auto worst = *std::max_element (errors.begin(), errors.end());
    std::printf ("link phase vs in-process peer over %.0f s (%zu blocks of %d at %.0f Hz, joined in %.0f ms):\n",
                 seconds, errors.size(), blockSize, rate, joinMs);
    std::printf ("  median %.5f beats (%.3f ms), worst %.5f beats (%.3f ms), corrections %d\n",
                 median, median * msPerBeat, worst, worst * msPerBeat, corrections);
    return 0;
}

//==============================================================================
/** Outputs that note when each message left. */
class TimingOutputs final : public MidiDeviceBackend
{
public:
    juce::Array<juce::MidiDeviceInfo> getInputs() override { return {}; }
    juce::Array<juce::MidiDeviceInfo> getOutputs() override
    {
        juce::Array<juce::MidiDeviceInfo> result;
        result.add (juce::MidiDeviceInfo ("bench", "bench"));
        return result;
    }
    std::unique_ptr<MidiInputPort> openInput (const juce::String&, juce::MidiInputCallback&) override { return nullptr; }

    std::unique_ptr<MidiOutputPort> openOutput (const juce::String&) override
    {
        struct Port final : MidiOutputPort
        {
            explicit Port (TimingOutputs& o) : owner (o) {}
            void send (const std::uint8_t*, int) override
            {
                // The time is read before the lock is taken, so waiting for the measuring thread
                // to release it doesn't count as lateness.
                const auto now = juce::Time::getMillisecondCounterHiRes();
                const std::lock_guard<std::mutex> lock (owner.mutex);
                owner.sent.push_back (now);
            }
            // A plain reference: the outputs must outlive the port. measureMidiOutput creates them
            // before the hub, so its own shared pointer is released after the hub is destroyed.
            TimingOutputs& owner;
        };
        return std::make_unique<Port> (*this);
    }

    // Guards sent, which the ports append to while measureMidiOutput polls it.
    std::mutex mutex;
    /** Send times, in queue order (the hub keeps it). */
    std::vector<double> sent;
};

// Pairs the nth send with the nth due time, so it relies on events leaving in the order they were
// queued. Returns 0 only if every queued event was sent in time to be counted.
int measureMidiOutput (double seconds)
{
    auto outputs = std::make_shared<TimingOutputs>();
    MidiOutputHub hub (outputs);
    hub.setOutputEnabled ("bench", true);

    // As the audio callback queues them: 256-sample blocks at 48 kHz, four events a block,
    // due one block of output latency later.
    constexpr int blockSize = 256;
    constexpr double rate = 48000.0;
    const auto period = std::chrono::microseconds ((int) (blockSize * 1.0e6 / rate));
    std::vector<double> due;
    auto next = Clock::now();
    const auto end = next + std::chrono::microseconds ((long) (seconds * 1.0e6));
    while (Clock::now() < end)
    {
        std::this_thread::sleep_until (next);
        next += period;
        // Due times start from the actual wake-up, so jitter in this loop's own sleep is not
        // charged to the output thread.
        const auto now = juce::Time::getMillisecondCounterHiRes();
        for (int offset = 0; offset < blockSize; offset += 64)
        {
            TimedMidiEvent event;
            // With offsets 0, 64, 128 and 192, the events fall due about 5.33, 6.67, 8.00 and 9.33
            // ms after now.
            event.time = now + (blockSize + offset) * 1000.0 / rate;
            event.event.size = 3;
            event.event.bytes = { 0x90, 60, 100 };
            // A refused event gets no due time, which keeps both lists aligned by index. The rest
            // of this block is dropped and the next block tries again.
            if (! hub.enqueue (event))
                break;
            due.push_back (event.time);
        }
    }

    const auto wanted = due.size();
    const auto deadline = Clock::now() + std::chrono::seconds (2);
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (outputs->mutex);
            // Gives up after two seconds, so a lost event ends in a failed result instead of a
            // hang. The lock is released before the sleep, leaving the ports free to append.
            if (outputs->sent.size() >= wanted || Clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    std::vector<double> lateness;
    {
        const std::lock_guard<std::mutex> lock (outputs->mutex);
        // Bounded by both lists, since after a timeout fewer events may have been sent than
        // queued. A negative value means the event left early.
        for (size_t i = 0; i < outputs->sent.size() && i < due.size(); ++i)
            lateness.push_back (outputs->sent[i] - due[i]);
    }

    std::printf ("midi output lateness over %.0f s (%zu of %zu events sent):\n", seconds, lateness.size(), wanted);
    std::printf ("  median %.3f ms, 99th percentile %.3f ms, worst %.3f ms, earliest %.3f ms\n",
                 percentile (lateness, 0.5), percentile (lateness, 0.99),
                 lateness.empty() ? 0.0 : *std::max_element (lateness.begin(), lateness.end()),
                 lateness.empty() ? 0.0 : *std::min_element (lateness.begin(), lateness.end()));
    return lateness.size() == wanted ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    bool smoke = false, linkOnly = false;
    for (int i = 1; i < argc; ++i)
    {
        smoke = smoke || std::strcmp (argv[i], "--smoke") == 0;
        linkOnly = linkOnly || std::strcmp (argv[i], "--link-only") == 0;
    }
    const auto seconds = smoke ? 2.0 : 10.0;

    // This is the branch the re-run copy takes inside the private namespace; it must come before
    // the code that starts such a copy, or the copy would start another.
    if (linkOnly)
        return measureLinkPhase (seconds);

    int result = 0;
    if (test::canMakePrivateNetwork())
    {
        std::vector<std::string> args { test::currentExecutable(), "--link-only" };
        if (smoke)
            args.push_back ("--smoke");
        std::string output;
        const auto status = test::runInPrivateNetwork (args, output, 60000);
        std::fputs (output.c_str(), stdout);
        // Any non-zero status becomes 1, and the MIDI part still runs after a failed Link part. A
        // skipped Link part leaves the result at 0.
        result |= status != 0 ? 1 : 0;
    }
    else
    {
        std::printf ("link phase: skipped (no private network namespace can be made here)\n");
    }

    result |= measureMidiOutput (seconds);
    return result;
}
