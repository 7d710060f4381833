/*
 * Lets a real transport fill one block after another, hands each to the clock sender and checks
 * the MIDI bytes it puts in the output buffer. The sender remembers between blocks whether it is
 * running and which tick comes next, so a test's earlier blocks decide what a later one may send.
 * At 120 BPM and 48 kHz a beat is 24000 samples and a tick, a 24th of it, is 1000.
 */
#include "engine/MidiClockSender.h"

#include "engine/MidiEvents.h"
#include "engine/TransportState.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrava
{
namespace
{

struct Sent
{
    int offset;
    std::vector<int> bytes;
    bool operator== (const Sent& other) const { return offset == other.offset && bytes == other.bytes; }
};

// GoogleTest prints values with this when a comparison fails. Going back to std::dec after each
// byte keeps the next offset decimal.
std::ostream& operator<< (std::ostream& stream, const Sent& sent)
{
    stream << "{" << sent.offset << ":";
    for (auto b : sent.bytes)
        stream << " " << std::hex << b << std::dec;
    return stream << "}";
}

/** A transport at 120 BPM and 48 kHz feeding the sender, one output open. */
struct ClockRig
{
    TransportState transport;
    TransportBlock block;
    BlockMidiBuffer out;
    MidiClockSender sender;

    // advance must come first, as the sender reads the block it fills. Clock ticks are left out of
    // the result unless asked for, but they stay in out until the next run, where tickOffsets
    // finds them.
    std::vector<Sent> run (int numSamples, bool enabled = true, int outputs = 1, bool ticks = false)
    {
        transport.advance (block, numSamples, 48000.0);
        out.clear();
        sender.process (block, out, enabled, outputs);
        std::vector<Sent> result;
        for (const auto& e : out)
            if (ticks || e.bytes[0] != 0xf8)
                result.push_back ({ e.sampleOffset, std::vector<int> (e.bytes.begin(), e.bytes.begin() + e.size) });
        return result;
    }

    std::vector<int> tickOffsets() const
    {
        std::vector<int> result;
        for (const auto& e : out)
            if (e.bytes[0] == 0xf8)
                result.push_back (e.sampleOffset);
        return result;
    }
};

TEST (MidiClockSender, startsOrContinuesByPosition)
{
    struct Case
    {
        const char* name;
        double from;
        std::vector<Sent> messages;
        int firstTick;
    };

    // The pointer counts sixteenths in two 7-bit halves, low first: beat 200 is 800, sent as 32
    // and 6 (6 * 128 + 32). Beat 8.1 is 32.4 sixteenths, so 33 is sent and the ticks wait 0.15 *
    // 24000 = 3600 samples. Beat 5000 would need 20000, above the limit of 16383.
    const Case cases[] {
        { "at beat 0: start", 0.0, { { 0, { 0xfa } } }, 0 },
        { "at beat 8: position pointer at 32 sixteenths, then continue", 8.0, { { 0, { 0xf2, 32, 0 } }, { 0, { 0xfb } } }, 0 },
        // Receivers resume on the pointer's sixteenth, so the ticks restart there (beat 8.25).
        { "between sixteenths: the next sixteenth", 8.1, { { 0, { 0xf2, 33, 0 } }, { 0, { 0xfb } } }, 3600 },
        { "far: the pointer's 14 bits carry 200 beats", 200.0, { { 0, { 0xf2, 800 & 0x7f, 800 >> 7 } }, { 0, { 0xfb } } }, 0 },
        { "beyond the pointer's range: continue alone", 5000.0, { { 0, { 0xfb } } }, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ClockRig rig;
        rig.transport.locate (c.from);
        rig.transport.playRequested = true;
        EXPECT_EQ (rig.run (4800), c.messages);
        const auto ticks = rig.tickOffsets();
        ASSERT_FALSE (ticks.empty());
        EXPECT_EQ (ticks.front(), c.firstTick);
        for (size_t i = 1; i < ticks.size(); ++i)
            EXPECT_EQ (ticks[i] - ticks[i - 1], 1000) << "one tick every 1000 samples at 120 BPM";
    }
}

TEST (MidiClockSender, nothingDuringTheCountInThenStartAtItsEnd)
{
    ClockRig rig;
    rig.transport.recordArmed = true;
    rig.transport.countInBars = 1;
    rig.transport.playRequested = true;

    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE (rig.run (10000, true, 1, true).empty()) << "block " << i;

    // 96000 samples of count-in: it ends 6000 samples into the tenth block.
    const auto sent = rig.run (10000, true, 1, true);
    ASSERT_GE (sent.size(), 2u);
    EXPECT_EQ (sent[0], (Sent { 6000, { 0xfa } }));
    EXPECT_EQ (sent[1], (Sent { 6000, { 0xf8 } }));
    // One start, then ticks at 6000, 7000, 8000 and 9000.
    EXPECT_EQ (sent.size(), 1u + 4u);
}

TEST (MidiClockSender, stopsAndContinuesAfterALocate)
{
    ClockRig rig;
    rig.transport.playRequested = true;
    EXPECT_EQ (rig.run (2400), (std::vector<Sent> { { 0, { 0xfa } } }));

    rig.transport.locate (4.0);
    EXPECT_EQ (rig.run (2400), (std::vector<Sent> { { 0, { 0xfc } }, { 0, { 0xf2, 16, 0 } }, { 0, { 0xfb } } }));
    // The first block ended 400 samples after its last tick, so a count that ran on would tick at
    // 600; the locate restarts it at 0.
    EXPECT_EQ (rig.tickOffsets(), (std::vector<int> { 0, 1000, 2000 }));

    rig.transport.playRequested = false;
    EXPECT_EQ (rig.run (2400, true, 1, true), (std::vector<Sent> { { 0, { 0xfc } } }));
    EXPECT_FALSE (rig.sender.running);

    // Played again where it stopped (beat 4.1): continue from the next sixteenth.
    rig.transport.playRequested = true;
    const auto again = rig.run (2400);
    // 4.1 beats are 16.4 sixteenths, hence 17. The messages go out at once, although that
    // sixteenth lies 3600 samples ahead, beyond this block.
    EXPECT_EQ (again, (std::vector<Sent> { { 0, { 0xf2, 17, 0 } }, { 0, { 0xfb } } }));
}

TEST (MidiClockSender, silentWithoutOutputsOrWhenDisabled)
{
    for (const auto disabled : { true, false })
    {
        SCOPED_TRACE (disabled ? "disabled" : "no outputs");
        ClockRig rig;
        rig.transport.playRequested = true;
        rig.run (2400);
        EXPECT_TRUE (rig.sender.running);
        // The silenced block carries no stop message either, yet the sender counts as not running
        // afterwards. That makes the next enabled block announce itself again, at beat 0.2 with a
        // continue and not a start.
        EXPECT_TRUE (rig.run (2400, ! disabled, disabled ? 1 : 0, true).empty());
        EXPECT_FALSE (rig.sender.running);

        // Enabled again while rolling: it says where the transport is.
        const auto sent = rig.run (2400);
        ASSERT_EQ (sent.size(), 2u);
        EXPECT_EQ (sent[1], (Sent { 0, { 0xfb } }));
    }
}

TEST (MidiClockSender, aFullBufferDelaysTicksButLosesNone)
{
    ClockRig rig;
    rig.transport.playRequested = true;
    BlockMidiEvent filler;
    filler.size = 1;
    filler.bytes[0] = 0xfe;

    // The block is driven by hand because run would clear the filler events. Two places are free,
    // for the start and the tick at 0; the ticks due at 1000 to 4000 have to wait.
    rig.transport.advance (rig.block, 4800, 48000.0);
    rig.out.clear();
    for (int i = 0; i < BlockMidiBuffer::maxEvents - 2; ++i)
        rig.out.add (filler);
    rig.sender.process (rig.block, rig.out, true, 1);
    EXPECT_EQ (rig.out.count, BlockMidiBuffer::maxEvents);
    EXPECT_EQ (rig.tickOffsets().size(), 1u) << "start and one tick fit";

    rig.run (4800, true, 1, true);
    const auto ticks = rig.tickOffsets();
    // Four late ticks plus the five of this block, due 5000 to 9000 samples from the start. Ticks
    // 0 to 9 are then sent, so the next is number 10.
    ASSERT_EQ (ticks.size(), 4u + 5u);
    EXPECT_EQ (ticks[0], 0) << "the ticks that did not fit go out first";
    EXPECT_EQ (rig.sender.nextTick, 10);
}

} // namespace
} // namespace kestrava
