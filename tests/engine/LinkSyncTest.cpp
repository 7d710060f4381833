/*
 * Checks LinkSync against a fake session, one block at a time, with no network and no waiting.
 * LinkRig holds both sides: a test plays the peer by writing the fake session's fields between
 * blocks, then reads the outcome from the transport, the finished block and the fake's counters.
 * Each run lets LinkSync exchange state with the session first and advances the transport second,
 * so what a peer changed shows in that same block. The cases cover tempo, start/stop, bar phase,
 * count-in, output latency, the peer count and allocations on the audio path.
 */
#include "engine/LinkSync.h"

#include "engine/MetronomeState.h"
#include "engine/TransportState.h"
#include "fixtures/AllocationGuard.h"
#include "fixtures/FakeLinkSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kestrava
{
namespace
{

using test::FakeLinkSession;

/** LinkSync on a fake session, with the transport step after it as in the engine. */
struct LinkRig
{
    // Not owned: it points into the fake that link holds, so it is valid only as long as link
    // keeps that session.
    FakeLinkSession* session = nullptr;
    std::unique_ptr<LinkSync> link;
    TransportState transport;
    TransportBlock block;

    explicit LinkRig (int peers = 1)
    {
        auto fake = std::make_unique<FakeLinkSession>();
        // The raw pointer has to be taken before the move below, which leaves fake null.
        session = fake.get();
        session->peers = peers;
        link = std::make_unique<LinkSync> (std::move (fake));
    }

    // The default 480 samples are 10 ms at 48 kHz, which is 0.02 beats at 120 BPM.
    void run (int numSamples = 480)
    {
        // Must come before advance: tempo, play state and position taken from the session are then
        // used by this block instead of the next one.
        link->process (transport, 48000.0, 0);
        transport.advance (block, numSamples, 48000.0);
    }

    /** Rolling, with the first synchronisation done and the phase already at the position. */
    void startRolling (double position = 1.0)
    {
        link->setEnabled (true);
        transport.locate (position);
        transport.playRequested = true;
        session->session.phaseOffset = position;
        // A block of no samples starts the transport and uses up the first synchronisation without
        // moving the position, so a case begins at exactly the beat it names.
        run (0);
        session->session.phaseOffset = transport.positionBeats;
    }
};

TEST (LinkSync, firstSynchronisationJoinsAPeerOrAnnouncesOurs)
{
    {
        SCOPED_TRACE ("alone at 128: the session takes 128");
        LinkRig rig (0);
        rig.transport.setTempo (128.0);
        rig.link->setEnabled (true);
        EXPECT_TRUE (rig.session->enabled);
        rig.run();
        EXPECT_EQ (rig.session->session.tempo, 128.0);
        EXPECT_EQ (rig.session->commits, 1);
        EXPECT_EQ (rig.transport.getTempo(), 128.0);
    }
    {
        SCOPED_TRACE ("a peer at 100: the transport takes 100");
        // The session's tempo is set before Link is enabled, so the very first block finds a peer.
        // It has to adopt 100 without a commit, or joining would change the tempo for the others.
        LinkRig rig (2);
        rig.session->session.tempo = 100.0;
        rig.link->setEnabled (true);
        rig.run();
        EXPECT_EQ (rig.transport.getTempo(), 100.0);
        EXPECT_EQ (rig.block.tempo, 100.0) << "the transport step right after takes it up";
        EXPECT_EQ (rig.session->commits, 0);
        EXPECT_EQ (rig.link->getNumPeers(), 2);
    }
}

TEST (LinkSync, tempoFlowsBothWaysAndNothingIsCommittedWithoutChange)
{
    LinkRig rig;
    rig.link->setEnabled (true);
    rig.run();
    const auto commits = rig.session->commits;

    for (int i = 0; i < 10; ++i)
        rig.run();
    EXPECT_EQ (rig.session->commits, commits) << "nothing changed, nothing committed";
    // One capture from the first block and ten from the loop: the session is read once per block
    // even when nothing changes.
    EXPECT_EQ (rig.session->captures, 11);

    rig.transport.setTempo (140.0);
    rig.run();
    EXPECT_EQ (rig.session->session.tempo, 140.0);
    EXPECT_EQ (rig.session->commits, commits + 1);

    rig.session->session.tempo = 90.5;
    rig.run();
    EXPECT_EQ (rig.transport.getTempo(), 90.5);
    // A second block is needed here: a tempo just taken from the session, if mistaken for a local
    // change, would be committed by the block after.
    rig.run();
    EXPECT_EQ (rig.session->commits, commits + 1) << "taking the session's tempo pushes nothing back";

    // Out of range is clamped when taken; not finite is ignored.
    rig.session->session.tempo = 5000.0;
    rig.run();
    EXPECT_EQ (rig.transport.getTempo(), 999.0);
    rig.session->session.tempo = std::numeric_limits<double>::quiet_NaN();
    rig.run();
    EXPECT_EQ (rig.transport.getTempo(), 999.0);
    // Still only the commit for 140. The transport's 999 now differs from the session's value, yet
    // the clamped tempo is not sent back to the peers.
    EXPECT_EQ (rig.session->commits, commits + 1);
}

TEST (LinkSync, startStopCrossesBothWaysOnlyWithSync)
{
    for (const auto sync : { true, false })
    {
        SCOPED_TRACE (sync ? "with start/stop sync" : "without");
        LinkRig rig;
        rig.link->setEnabled (true);
        rig.link->setStartStopSync (sync);
        EXPECT_EQ (rig.session->startStopSync, sync);
        rig.run();

        rig.transport.playRequested = true;
        rig.run();
        EXPECT_EQ (rig.session->session.playing, sync) << "pressing play reaches the session";

        // Without sync our play never reached the session, so it is set by hand. Both passes then
        // see the same change from playing to stopped.
        rig.session->session.playing = true;
        rig.run();
        rig.session->session.playing = false;
        rig.run();
        EXPECT_EQ (rig.transport.playRequested.load(), ! sync) << "a peer's stop stops us only with sync";
        // The stop arrives in process and advance reports it in the same block.
        EXPECT_EQ (rig.block.stopped, sync);
    }

    // Turning sync on later does not replay what peers did before.
    LinkRig rig;
    rig.link->setEnabled (true);
    rig.run();
    rig.session->session.playing = true;
    rig.run();
    // The session was already playing before sync came on. That state must not count as a new
    // start, so the transport stays stopped.
    rig.link->setStartStopSync (true);
    rig.run();
    EXPECT_FALSE (rig.transport.playRequested.load());
}

TEST (LinkSync, phaseIsAlignedToTheBar)
{
    // One correction: the transport rolls at position, the session reports sessionPhase, and the
    // next block must start at expectedPosition. All three are in quarter-note beats, and
    // discontinuity tells whether the move counts as a jump.
    struct Case
    {
        const char* name;
        int numerator, denominator;
        double position;
        double sessionPhase;
        double expectedPosition;
        bool discontinuity;
    };

    // The difference is wrapped to the nearest way round the bar. In 7/8, position 4.0 has phase
    // 0.5, so a session at 0.1 gives -0.4 and the block starts at 3.6. In the last case 3.5 - 0.1
    // = 3.4 wraps to -0.6, which would land at -0.5, so one bar of 4 is added and it starts at
    // 3.5.
    const Case cases[] {
        { "0.01 beat off is left alone", 4, 4, 1.0, 1.01, 1.0, false },
        { "0.1 beat moves without a jump", 4, 4, 1.0, 1.1, 1.1, false },
        { "0.5 beat moves and marks a jump", 4, 4, 1.0, 1.5, 1.5, true },
        { "3.9 ahead in 4/4 is 0.1 behind", 4, 4, 1.0, 0.9 + 4.0, 0.9, false },
        { "6/8 has a quantum of 3", 6, 8, 5.0, 2.5, 5.5, true },
        { "7/8 has a quantum of 3.5", 7, 8, 4.0, 0.1, 3.6, true },
        { "back past beat 0 goes forward to the same phase", 4, 4, 0.1, 3.5, 3.5, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LinkRig rig;
        rig.transport.numerator = c.numerator;
        rig.transport.denominator = c.denominator;
        rig.startRolling (c.position);
        const auto samplesBefore = rig.transport.positionSamples;
        rig.session->session.phaseOffset = c.sessionPhase;

        rig.run (480);
        EXPECT_NEAR (rig.block.startBeat, c.expectedPosition, 1e-9);
        // At 48 kHz and 120 BPM a beat is 24000 samples, so samples must move along with beats:
        // +0.5 beat is +12000 samples, -0.4 is -9600.
        EXPECT_EQ (rig.block.startSample, samplesBefore + std::llround ((c.expectedPosition - c.position) * 24000.0));
        // The correction shifts the start of the block and does not stretch it: 480 samples remain
        // 0.02 beats.
        EXPECT_NEAR (rig.block.endBeat, c.expectedPosition + 0.02, 1e-9);
        EXPECT_DOUBLE_EQ (rig.session->lastQuantum, c.numerator * 4.0 / c.denominator);
        EXPECT_EQ (rig.block.discontinuity, c.discontinuity);
    }
}

// The phases include 1.99 and 2.01, either side of half a bar, where the shortest correction from
// beat 0 turns from forward to backward. Backward would fall below beat 0, so 2.7 is reached as
// -1.3 + 4.
TEST (LinkSync, pressingPlayStartsOnTheSessionsBeatWhateverItsPhase)
{
    // 480-sample blocks at 48 kHz and 120 BPM: 10 ms and 0.02 beats each.
    for (const auto phase : { 0.0, 0.7, 1.99, 2.01, 2.7, 3.5, 3.97 })
    {
        SCOPED_TRACE (phase);
        LinkRig rig;
        rig.session->phaseMoves = true;
        rig.link->setEnabled (true);
        MetronomeState metronome;
        metronome.enabled = true;
        std::vector<float> left (480), right (480);
        float* outputs[] { left.data(), right.data() };

        const auto runBlock = [&]
        {
            rig.run (480);
            metronome.processBlock (rig.block, outputs, 2);
            // 480 samples at 48 kHz are 10000 microseconds. Moving the clock by exactly one block
            // keeps session and transport at the same pace, so any later correction is an error.
            rig.session->clock += 10000;
        };

        for (int i = 0; i < 10; ++i)
            runBlock();

        // The session stands at phase when the block that starts leaves the device.
        rig.session->phaseOrigin = rig.session->clock;
        rig.session->session.phaseOffset = phase;
        rig.transport.playRequested = true;

        // Each click as its sample position since play was pressed, and whether it was accented.
        std::vector<std::pair<std::int64_t, bool>> clicks;
        std::int64_t played = 0;
        double lastEnd = 0.0;
        // 300 blocks are 144000 samples, or six beats, so the bar line is crossed at least once
        // from every phase.
        for (int i = 0; i < 300; ++i)
        {
            runBlock();
            if (i == 0)
            {
                EXPECT_TRUE (rig.block.started);
                EXPECT_NEAR (rig.block.startBeat, phase, 1e-9) << "the first block is aligned";
            }
            else
            {
                ASSERT_NEAR (rig.block.startBeat, lastEnd, 1e-9) << "no correction after the start, block " << i;
            }
            ASSERT_NEAR (rig.block.endBeat - rig.block.startBeat, 0.02, 1e-9) << "block " << i;
            lastEnd = rig.block.endBeat;

            for (int k = 0; k < metronome.clickCount; ++k)
                clicks.emplace_back (played + metronome.clicks[(size_t) k].sampleOffset, metronome.clicks[(size_t) k].accent);
            played += 480;
        }

        // One click per session beat, on its sample, the accent on the bar's first: no buzz.
        auto beat = (int) std::ceil (phase - 1e-9);
        // Counting starts at the first whole beat not before phase. From 0.7 that is beat 1,
        // expected 0.3 * 24000 = 7200 samples after the start.
        std::size_t heard = 0;
        for (; beat < phase + (double) played / 24000.0; ++beat, ++heard)
        {
            ASSERT_LT (heard, clicks.size()) << "no click for beat " << beat;
            EXPECT_NEAR ((double) clicks[heard].first, (beat - phase) * 24000.0, 1.0) << "beat " << beat;
            EXPECT_EQ (clicks[heard].second, beat % 4 == 0) << "beat " << beat;
        }
        // The loop finds missing clicks; this finds surplus ones, such as a beat clicked twice
        // after a correction.
        EXPECT_EQ (clicks.size(), heard);

        // Back to the start while rolling: the located block lands on the session's phase too.
        rig.transport.locate (0.0);
        runBlock();
        // played does not include the located block, so this compares its start with the session's
        // phase at that moment. From 1.99 the session is at 7.99, only 0.01 before a bar line,
        // which is why the check allows phaseTolerance.
        auto off = std::fmod (rig.block.startBeat - (phase + (double) played / 24000.0), 4.0);
        off = off > 2.0 ? off - 4.0 : (off < -2.0 ? off + 4.0 : off);
        EXPECT_LE (std::abs (off), TransportState::phaseTolerance + 1e-9);
        EXPECT_TRUE (rig.block.discontinuity);
    }
}

TEST (LinkSync, phaseStaysWhileStoppedAloneOffOrCountingIn)
{
    struct Case
    {
        const char* name;
        int peers;
        bool play;
        bool enabled;
        int countInBars;
    };

    const Case cases[] {
        { "stopped", 1, false, true, 0 },
        { "without peers", 0, true, true, 0 },
        { "Link off", 1, true, false, 0 },
        { "during a count-in", 1, true, true, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LinkRig rig (c.peers);
        rig.link->setEnabled (c.enabled);
        rig.transport.recordArmed = true;
        rig.transport.countInBars = c.countInBars;
        rig.transport.playRequested = c.play;
        rig.session->session.phaseOffset = 1.7;
        // 100 blocks are 48000 samples. A one-bar count-in at 120 BPM lasts 96000, so that case is
        // still counting in at the end.
        for (int i = 0; i < 100; ++i)
            rig.run (480);
        const auto moving = c.play && c.countInBars == 0 ? 100 * 480 : 0;
        EXPECT_EQ (rig.transport.positionSamples, moving);
        EXPECT_NEAR (rig.transport.positionBeats, moving / 24000.0, 1e-9);
    }

    // After a count-in the position is aligned, and the count-in itself kept its length.
    LinkRig rig;
    rig.link->setEnabled (true);
    rig.transport.recordArmed = true;
    rig.transport.countInBars = 1;
    rig.transport.playRequested = true;
    rig.session->session.phaseOffset = 2.7;
    std::int64_t countIn = 0;
    // The count-in fills 200 blocks exactly; block 201 is the first that rolls, and the one that
    // gets aligned.
    for (int i = 0; i < 201; ++i)
    {
        rig.run (480);
        countIn += rig.block.countInSamples;
    }
    EXPECT_EQ (countIn, 96000);
    EXPECT_NEAR (rig.block.startBeat, 2.7, 1e-9) << "forward from beat 0 to the session's phase";
    EXPECT_NEAR (rig.transport.positionBeats, 2.7 + 480 / 24000.0, 1e-9);
}

TEST (LinkSync, hostTimeCarriesTheOutputLatencyAndSwitchingOffStartsAfresh)
{
    LinkRig rig (0);
    rig.link->setEnabled (true);
    rig.transport.setTempo (128.0);
    rig.link->process (rig.transport, 48000.0, 480);
    // A latency of 480 samples at 48 kHz is 10000 microseconds: the tempo is set for the time the
    // block is heard, not the time it is computed.
    EXPECT_EQ (rig.session->lastSetTime, rig.session->clock + 10000);

    rig.link->setEnabled (false);
    EXPECT_FALSE (rig.session->enabled);
    rig.link->process (rig.transport, 48000.0, 0);
    EXPECT_EQ (rig.link->getNumPeers(), 0);

    // Back on, with a peer now: the first-synchronisation rule again.
    rig.session->peers = 1;
    // The transport still holds 128. Taking 77 shows that the earlier synchronisation was
    // forgotten, since otherwise the first-block rule would not apply.
    rig.session->session.tempo = 77.0;
    rig.link->setEnabled (true);
    rig.link->process (rig.transport, 48000.0, 0);
    EXPECT_EQ (rig.transport.getTempo(), 77.0);

    // A block without a rate does nothing and forgets the synchronisation.
    const auto captures = rig.session->captures;
    rig.link->process (rig.transport, 0.0, 0);
    EXPECT_EQ (rig.session->captures, captures);
}

TEST (LinkSync, thePeerCountIsZeroOnceOffEvenAfterABlockInFlight)
{
    LinkRig rig (3);
    rig.link->setEnabled (true);
    rig.run();
    ASSERT_EQ (rig.link->getNumPeers(), 3);

    // Switched off while a block has read the peers but not yet stored them.
    rig.session->onNumPeers = [&] { rig.link->setEnabled (false); };
    rig.run();
    rig.session->onNumPeers = nullptr;
    ASSERT_FALSE (rig.link->isEnabled());
    ASSERT_EQ (rig.link->getNumPeers(), 3) << "the late block stored its count after the switch's 0";

    rig.run();
    EXPECT_EQ (rig.link->getNumPeers(), 0) << "the next block, with Link off, clears what the late one stored";
}

TEST (LinkSync, processAllocatesFreesAndLocksNothing)
{
    LinkRig rig;
    rig.startRolling (1.0);
    // Off by 1.2 beats, so that the guarded blocks include a phase correction.
    rig.session->session.phaseOffset = 2.2;
    test::AllocationGuard guard;
    for (int i = 0; i < 100; ++i)
    {
        // A new tempo for every block makes each one commit, which covers the writing path as well
        // as the reading one.
        rig.transport.setTempo (100.0 + i);
        rig.run();
    }
    EXPECT_EQ (guard.counts(), test::AllocationCounts {});
}

} // namespace
} // namespace kestrava
