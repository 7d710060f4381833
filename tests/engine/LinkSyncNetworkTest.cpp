// Real Ableton Link, only inside a private network namespace that the test makes for itself:
// each test runs again in a child under `unshare -rn` with nothing but lo, so Link finds its
// peers over loopback and reaches no network.

#include "engine/LinkSync.h"

#include "engine/TransportState.h"
#include "fixtures/AllocationGuard.h"
#include "fixtures/ChildProcessRunner.h"
#include "fixtures/JackServer.h"
#include "fixtures/PrivateNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrava
{
namespace
{

/** Outside the namespace: runs the current test again inside one and reports its result. */
void rerunInPrivateNetwork()
{
    if (! test::canMakePrivateNetwork())
        GTEST_SKIP() << "no private network namespace can be made here (unshare -rn)";

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string output;
    const auto status = test::runInPrivateNetwork ({ test::currentExecutable(),
                                                     std::string ("--gtest_filter=") + info->test_suite_name() + "." + info->name() },
                                                   output, 90000);
    // Inside the namespace nothing is missing: a skip there fails here.
    EXPECT_EQ (status, 0) << output;
    EXPECT_NE (output.find ("[  PASSED  ] 1 test"), std::string::npos) << output;
}

#define KESTRAVA_ONLY_IN_PRIVATE_NETWORK()                                   \
    if (std::getenv (test::privateNetworkVariable) == nullptr)              \
    {                                                                        \
        rerunInPrivateNetwork();                                             \
        return;                                                              \
    }                                                                        \
    {                                                                        \
        std::string whyNot;                                                  \
        ASSERT_TRUE (test::mayEnableLink (whyNot)) << "refusing Link: " << whyNot; \
    }

/** Our transport and Link sync run block by block at the pace of a 48 kHz device with
    256-sample blocks, as the engine's callback would run them. */
struct PacedTransport
{
    static constexpr int blockSize = 256;
    static constexpr double rate = 48000.0;

    TransportState transport;
    LinkSync link; // a real Ableton Link session
    TransportBlock block;
    std::chrono::steady_clock::time_point nextBlock = std::chrono::steady_clock::now();

    void runBlock()
    {
        std::this_thread::sleep_until (nextBlock);
        nextBlock += std::chrono::microseconds ((int) (blockSize * 1.0e6 / rate));
        link.process (transport, rate, 0);
        transport.advance (block, blockSize, rate);
    }

    /** Runs blocks until condition holds or timeoutMs of blocks have passed. */
    bool runUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto blocks = (int) (timeoutMs * rate / 1000.0 / blockSize);
        for (int i = 0; i < blocks; ++i)
        {
            runBlock();
            if (condition())
                return true;
        }
        return condition();
    }
};

/** LinkHut, Link's own test peer, reading its keys from a pipe we write to. */
class LinkHut final
{
public:
    ~LinkHut()
    {
        if (input >= 0)
        {
            press ('q');
            int status = 0;
            process.waitForExit (3000, status);
            close (input);
        }
        process.stop();
        unlink (fifo.c_str());
        unlink (log.c_str());
    }

    bool start()
    {
        const auto stem = "/tmp/kestrava-linkhut-" + std::to_string (getpid());
        fifo = stem + ".keys";
        log = stem + ".log";
        unlink (fifo.c_str());
        unlink (log.c_str());
        if (mkfifo (fifo.c_str(), 0600) != 0)
            return false;
        if (! process.start ({ "sh", "-c", "exec LinkHut < \"$0\"", fifo }, {}, log))
            return false;
        // Read-write, so that opening does not wait for the reader.
        input = open (fifo.c_str(), O_RDWR);
        return input >= 0;
    }

    void press (char key) { [[maybe_unused]] const auto written = write (input, &key, 1); }

    struct Status
    {
        bool valid = false, enabled = false, playing = false;
        int peers = 0;
        double tempo = 0.0;
    };

    /** The last status line LinkHut printed. */
    Status status() const
    {
        std::ifstream file (log);
        std::stringstream text;
        text << file.rdbuf();
        auto all = text.str();
        std::replace (all.begin(), all.end(), '\r', '\n');

        Status result;
        std::istringstream lines (all);
        for (std::string line; std::getline (lines, line);)
        {
            std::vector<std::string> fields;
            std::istringstream cells (line);
            for (std::string cell; std::getline (cells, cell, '|');)
                fields.push_back (cell);
            if (fields.size() != 7 || fields[0].find ("enabled") != std::string::npos)
                continue;
            try
            {
                result.enabled = fields[0].find ("yes") != std::string::npos;
                result.peers = std::stoi (fields[1]);
                result.playing = fields[3].find ("[playing]") != std::string::npos;
                result.tempo = std::stod (fields[4]);
                result.valid = true;
            }
            catch (...)
            {
                // a line cut off mid-write
            }
        }
        return result;
    }

    /** Waits (without blocking anything else for long) until LinkHut shows the condition. */
    bool waitFor (const std::function<bool (const Status&)>& condition, PacedTransport* ours, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (condition (status()))
                return true;
            if (ours != nullptr)
                for (int i = 0; i < 10; ++i)
                    ours->runBlock();
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return condition (status());
    }

private:
    test::ChildProcessRunner process;
    std::string fifo, log;
    int input = -1;
};

TEST (LinkSyncNetwork, followsAndDrivesLinkHut)
{
    KESTRAVA_ONLY_IN_PRIVATE_NETWORK();

    test::JackServer jack;
    ASSERT_TRUE (jack.start()) << "no JACK server for LinkHut";

    LinkHut hut;
    ASSERT_TRUE (hut.start());
    ASSERT_TRUE (hut.waitFor ([] (const auto& s) { return s.valid; }, nullptr, 10000)) << "LinkHut did not start";
    // LinkHut reads one key's change before the next: press and wait, key by key.
    for (const auto tempo : { 119.0, 118.0, 117.0 })
    {
        hut.press ('w');
        ASSERT_TRUE (hut.waitFor ([tempo] (const auto& s) { return std::abs (s.tempo - tempo) < 1e-3; }, nullptr, 10000));
    }
    hut.press ('s'); // start/stop sync
    ASSERT_TRUE (hut.waitFor ([] (const auto& s) { return s.valid; }, nullptr, 10000));
    hut.press ('a'); // enable Link
    ASSERT_TRUE (hut.waitFor ([] (const auto& s) { return s.enabled; }, nullptr, 10000));

    // Its session is the older one, so it normally wins and we take its 117; on a loaded
    // machine Link can misjudge the ages and keep our 128 instead. Either way both sides must
    // come to one tempo.
    PacedTransport ours;
    ours.transport.setTempo (128.0);
    ours.runUntil ([] { return false; }, 700);

    ours.link.setStartStopSync (true);
    ours.link.setEnabled (true);
    double agreed = 0.0;
    ASSERT_TRUE (ours.runUntil ([&]
    {
        const auto shown = hut.status().tempo;
        agreed = (std::abs (shown - 117.0) < 1e-2 || std::abs (shown - 128.0) < 1e-2) ? std::round (shown) : 0.0;
        return ours.link.getNumPeers() > 0 && agreed > 0.0 && std::abs (ours.transport.getTempo() - agreed) < 1e-3;
    }, 30000))
        << "peers " << ours.link.getNumPeers() << ", tempo " << ours.transport.getTempo() << ", LinkHut shows " << hut.status().tempo;

    // Its tempo change reaches us.
    hut.press ('w');
    EXPECT_TRUE (ours.runUntil ([&] { return std::abs (ours.transport.getTempo() - (agreed - 1.0)) < 1e-3; }, 10000))
        << "tempo " << ours.transport.getTempo() << ", LinkHut shows " << hut.status().tempo;

    // Our tempo change reaches the peer (tempo travels as whole microseconds per beat).
    ours.transport.setTempo (133.0);
    EXPECT_TRUE (hut.waitFor ([] (const auto& s) { return std::abs (s.tempo - 133.0) < 1e-2; }, &ours, 10000))
        << "LinkHut shows " << hut.status().tempo;
    EXPECT_NEAR (ours.transport.getTempo(), 133.0, 1e-3);

    // Its start reaches us; our stop reaches it.
    hut.press (' ');
    EXPECT_TRUE (ours.runUntil ([&] { return ours.transport.playRequested.load() && ours.block.rolling; }, 10000));
    ours.transport.playRequested = false;
    EXPECT_TRUE (hut.waitFor ([] (const auto& s) { return ! s.playing; }, &ours, 10000));
    // The peer may show the stop before our next block has run with it.
    EXPECT_TRUE (ours.runUntil ([&] { return ! ours.block.rolling; }, 5000));
    EXPECT_FALSE (ours.transport.playRequested.load());
}

TEST (LinkSyncNetwork, beatPhaseStaysWithAnInProcessPeer)
{
    KESTRAVA_ONLY_IN_PRIVATE_NETWORK();

    auto peer = makeAbletonLinkSession (100.0);
    peer->enable (true);

    PacedTransport ours;
    ours.transport.setTempo (128.0);
    ours.transport.playRequested = true;
    ours.runUntil ([] { return false; }, 700); // the peer's session is the older one

    ours.link.setEnabled (true);
    ASSERT_TRUE (ours.runUntil ([&] { return ours.link.getNumPeers() > 0 && std::abs (ours.transport.getTempo() - 100.0) < 1e-3; }, 15000))
        << "peers " << ours.link.getNumPeers() << ", tempo " << ours.transport.getTempo();
    ours.runUntil ([] { return false; }, 300); // settle
    EXPECT_EQ (peer->numPeers(), 1);

    const auto wrap = [] (double diff)
    {
        diff = std::fmod (diff, 4.0);
        return diff > 2.0 ? diff - 4.0 : (diff < -2.0 ? diff + 4.0 : diff);
    };

    std::vector<double> drift;
    double worst = 0.0;
    test::AllocationCounts counts;
    for (int i = 0; i < 300; ++i)
    {
        std::this_thread::sleep_until (ours.nextBlock);
        ours.nextBlock += std::chrono::microseconds ((int) (PacedTransport::blockSize * 1.0e6 / PacedTransport::rate));

        peer->captureAudioState();
        const auto before = ours.link.getSession().clockMicros();
        drift.push_back (std::abs (wrap (peer->phaseAtTime (before, 4.0) - ours.transport.positionBeats)));
        {
            const test::AllocationGuard guard;
            ours.link.process (ours.transport, PacedTransport::rate, 0);
            ours.transport.advance (ours.block, PacedTransport::blockSize, PacedTransport::rate);
            counts += guard.counts();
        }
        const auto after = ours.link.getSession().clockMicros();
        worst = std::max (worst, std::abs (wrap (peer->phaseAtTime (after, 4.0) - ours.block.startBeat)));
    }

    EXPECT_LE (worst, TransportState::phaseTolerance + 1e-3) << "after each block's alignment";
    std::nth_element (drift.begin(), drift.begin() + (long) drift.size() / 2, drift.end());
    EXPECT_LT (drift[drift.size() / 2], 0.005) << "between blocks the transport runs in phase by itself";
    EXPECT_EQ (counts, test::AllocationCounts {}) << "Link's audio-thread calls allocate, free and lock nothing";
}

TEST (LinkSyncNetwork, pressingPlayLandsOnAnInProcessPeersBeatAtAnyPhase)
{
    KESTRAVA_ONLY_IN_PRIVATE_NETWORK();

    auto peer = makeAbletonLinkSession (100.0);
    peer->enable (true);

    PacedTransport ours;
    ours.runUntil ([] { return false; }, 700); // the peer's session is the older one
    ours.link.setEnabled (true);
    ASSERT_TRUE (ours.runUntil ([&] { return ours.link.getNumPeers() > 0 && std::abs (ours.transport.getTempo() - 100.0) < 1e-3; }, 15000))
        << "peers " << ours.link.getNumPeers() << ", tempo " << ours.transport.getTempo();

    const auto peerPhase = [&]
    {
        peer->captureAudioState();
        return peer->phaseAtTime (ours.link.getSession().clockMicros(), 4.0);
    };
    const auto wrap = [] (double diff)
    {
        diff = std::fmod (diff, 4.0);
        return diff > 2.0 ? diff - 4.0 : (diff < -2.0 ? diff + 4.0 : diff);
    };

    // Past half a bar the correction from beat 0 goes backwards: those starts go forward.
    for (const auto target : { 0.5, 2.5, 3.5 })
    {
        SCOPED_TRACE (target);
        ours.transport.playRequested = false;
        ours.transport.locate (0.0);
        ASSERT_TRUE (ours.runUntil ([&] { return std::abs (wrap (peerPhase() - target)) < 0.1; }, 5000));

        ours.transport.playRequested = true;
        ours.runBlock();
        ASSERT_TRUE (ours.block.started);
        EXPECT_LE (std::abs (wrap (peerPhase() - ours.block.startBeat)), TransportState::phaseTolerance + 0.01)
            << "the first block starts on the peer's phase";
        EXPECT_GT (ours.block.startBeat, target - 0.2) << "forward from beat 0, never pinned at it";

        for (int i = 0; i < 100; ++i)
        {
            const auto end = ours.block.endBeat;
            ours.runBlock();
            ASSERT_GT (ours.block.startBeat, end - TransportState::phaseTolerance - 0.01) << "block " << i;
            ASSERT_GT (ours.block.endBeat, ours.block.startBeat) << "block " << i;
        }
    }
}

} // namespace
} // namespace kestrava
