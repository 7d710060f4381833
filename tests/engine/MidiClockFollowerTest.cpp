/*
 * Sends MIDI clock and transport bytes through the follower block by block and checks what it
 * writes to the transport: the tempo, and the requests to play and to locate. Time exists only as
 * block lengths and event offsets at 48 kHz, so the tests set a tempo by the distance between
 * ticks. MIDI clock has 24 ticks per quarter note, so ticks n samples apart mean 48000 * 60 / (24
 * * n) BPM, which is 120 for n = 1000. The follower measures whether enabled or not, but changes
 * the transport only while enabled.
 */
#include "engine/MidiClockFollower.h"

#include "engine/MidiEvents.h"
#include "engine/TransportState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kestrava
{
namespace
{

struct FollowRig
{
    // The transport and the follower keep their state between runs, so intervals reach across
    // block borders.
    TransportState transport;
    MidiClockFollower follower;
    BlockMidiBuffer in;

    /** One block of numSamples with one-byte messages at the given offsets. */
    void run (int numSamples, const std::vector<std::pair<int, std::uint8_t>>& messages = {})
    {
        in.clear();
        for (const auto& [offset, status] : messages)
        {
            BlockMidiEvent event;
            event.sampleOffset = offset;
            event.size = 1;
            event.bytes[0] = status;
            in.add (event);
        }
        follower.process (in, numSamples, 48000.0, transport);
    }

    /** Ticks every interval samples, one per block of that length. */
    void ticks (int count, int interval)
    {
        // The tick sits at the start of its block, so the next one follows exactly interval
        // samples later.
        for (int i = 0; i < count; ++i)
            run (interval, { { 0, 0xf8 } });
    }
};

TEST (MidiClockFollower, appliesTheMeasuredTempoFromTheSeventhTick)
{
    FollowRig rig;
    rig.follower.enabled = true;
    // Unlike the 120 the ticks give, so it shows when the measured tempo is applied.
    rig.transport.setTempo (90.0);

    rig.ticks (6, 1000);
    EXPECT_DOUBLE_EQ (rig.follower.getMeasuredBpm(), 120.0) << "measured from the second tick";
    EXPECT_EQ (rig.transport.getTempo(), 90.0) << "five intervals are not enough";

    rig.ticks (1, 1000);
    EXPECT_DOUBLE_EQ (rig.transport.getTempo(), 120.0);

    // Rounded to one decimal; the mean runs over the last 24 intervals.
    rig.ticks (30, 1001);
    // The first of the 30 ticks still closes an interval of 1000, but the other 29 push it out of
    // the 24. 2880000 / 24024 is 119.88, applied as 119.9.
    EXPECT_NEAR (rig.follower.getMeasuredBpm(), 48000.0 * 60.0 / (1001.0 * 24.0), 1e-9);
    EXPECT_NEAR (rig.transport.getTempo(), 119.9, 1e-9);
}

TEST (MidiClockFollower, implausibleTempoIsShownButNotApplied)
{
    for (const auto interval : { 10, 20000 })
    {
        SCOPED_TRACE (interval);
        FollowRig rig;
        rig.follower.enabled = true;
        // 10 samples make 12000 BPM and 20000 make 6; the transport keeps the 120 it starts with.
        rig.ticks (10, interval);
        EXPECT_NEAR (rig.follower.getMeasuredBpm(), 48000.0 * 60.0 / (interval * 24.0), 1e-9);
        EXPECT_EQ (rig.transport.getTempo(), 120.0);
    }
}

TEST (MidiClockFollower, measuresWithoutFollowingAndForgetsAfterTwoSeconds)
{
    FollowRig rig;
    rig.ticks (10, 1000);
    EXPECT_DOUBLE_EQ (rig.follower.getMeasuredBpm(), 120.0);
    EXPECT_EQ (rig.transport.getTempo(), 120.0);

    // Ticks inside one block count by their offsets.
    rig.follower.enabled = true;
    // The tick at offset 0 closes the tenth interval of 1000, and the next two close 1600 each:
    // 13200 / 12 = 1100 samples, or about 109.1 BPM.
    rig.run (4800, { { 0, 0xf8 }, { 1600, 0xf8 }, { 3200, 0xf8 } });
    EXPECT_NEAR (rig.follower.getMeasuredBpm(), 48000.0 * 60.0 / (24.0 * (1000.0 * 10 + 1600.0 * 2) / 12.0), 1e-9);

    // The last tick lies 1600 samples before the end of its block, so this brings the silence to
    // exactly 96000 samples.
    rig.run (96000 - 1600);
    EXPECT_GT (rig.follower.getMeasuredBpm(), 0.0) << "exactly two seconds is not yet silence";
    rig.run (1);
    EXPECT_EQ (rig.follower.getMeasuredBpm(), 0.0);
    EXPECT_EQ (rig.follower.intervalCount, 0);

    // After the reset the first tick measures nothing.
    rig.ticks (1, 1000);
    EXPECT_EQ (rig.follower.getMeasuredBpm(), 0.0);
}

TEST (MidiClockFollower, startContinueAndStopOnlyWhileFollowing)
{
    struct Case
    {
        const char* name;
        bool following;
        std::vector<std::uint8_t> message;
        bool playingBefore;
        bool playing;
        bool located;
    };

    const Case cases[] {
        { "start locates to 0 and plays", true, { 0xfa }, false, true, true },
        { "continue plays where it is", true, { 0xfb }, false, true, false },
        { "stop stops", true, { 0xfc }, true, false, false },
        { "start is ignored while not following", false, { 0xfa }, false, false, false },
        { "song position neither locates nor starts", true, { 0xf2, 0x10, 0x02 }, false, false, false },
        { "song position neither locates nor stops", true, { 0xf2, 0x00, 0x00 }, true, true, false },
        { "undefined real-time byte 0xf9 is ignored", true, { 0xf9 }, false, false, false },
        { "undefined real-time byte 0xfd is ignored", true, { 0xfd }, true, true, false },
        { "reset 0xff is ignored", true, { 0xff }, true, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FollowRig rig;
        rig.follower.enabled = c.following;
        // Set beforehand, so that a message to be ignored can show that it neither starts nor
        // stops playing.
        rig.transport.playRequested = c.playingBefore;

        BlockMidiEvent event;
        event.sampleOffset = 10;
        event.size = (std::uint8_t) c.message.size();
        std::copy (c.message.begin(), c.message.end(), event.bytes.begin());
        rig.in.clear();
        rig.in.add (event);
        rig.follower.process (rig.in, 256, 48000.0, rig.transport);

        EXPECT_EQ (rig.transport.playRequested.load(), c.playing);
        EXPECT_EQ (rig.transport.locateRequested.load(), c.located);
    }
}

TEST (MidiClockFollower, aSongPositionBetweenTicksLeavesTheMeasuredTempoAlone)
{
    FollowRig rig;
    rig.follower.enabled = true;
    rig.ticks (10, 1000);
    ASSERT_DOUBLE_EQ (rig.follower.getMeasuredBpm(), 120.0);

    BlockMidiEvent position;
    // Taken for a tick, it would add an interval of 500 to the ten of 1000 and raise the result to
    // about 125.7 BPM.
    position.sampleOffset = 500;
    position.size = 3;
    position.bytes = { 0xf2, 0x7f, 0x7f };
    BlockMidiEvent tick;
    tick.size = 1;
    tick.bytes = { 0xf8, 0, 0 };
    rig.in.clear();
    rig.in.add (tick);
    rig.in.add (position);
    rig.follower.process (rig.in, 1000, 48000.0, rig.transport);

    EXPECT_DOUBLE_EQ (rig.follower.getMeasuredBpm(), 120.0);
    EXPECT_DOUBLE_EQ (rig.transport.getTempo(), 120.0);
    EXPECT_FALSE (rig.transport.locateRequested.load());
}

} // namespace
} // namespace kestrava
