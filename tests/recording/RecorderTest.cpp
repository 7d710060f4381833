#include "recording/Recorder.h"

#include "engine/AudioEngine.h"
#include "fixtures/AllocationGuard.h"
#include "fixtures/ChildProcessRunner.h"
#include "fixtures/PrivateNetwork.h"
#include "fixtures/SineDevice.h"
#include "fixtures/TestFolders.h"
#include "mixer/Mixer.h"
#include "recording/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace kestrava
{

namespace
{
    /** Set in a child that one of the disk-fault tests runs: the recordings root to use. */
    constexpr const char* childRootVariable = "KESTRAVA_RECORDER_CHILD_ROOT";

    /** Pumps the message loop for about n recorder ticks, for checks that nothing happens. */
    void pumpTicks (int n)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (n * 33);
    }

    /** An engine on the sine device, a mixer and a recorder with its own root and clock. */
    struct RecorderRig
    {
        explicit RecorderRig (double speed = 1.0, juce::File rootToUse = {})
        {
            controls->speed.store (speed);
            test::SineDeviceType::install (engine.deviceManager, controls);
            startupError = engine.initialiseAudioDevice();
            if (rootToUse == juce::File())
                rootToUse = home.getFolder().getChildFile ("Takes");
            root = rootToUse;
            recorder = std::make_unique<Recorder> (engine, mixer, root, [this] { return now; });
            recorder->onStatus = [this] (const juce::String& text, bool isError) { messages.push_back ({ text, isError }); };
        }

        bool deviceRuns()
        {
            return startupError.isEmpty() && test::pumpUntil ([this] { return engine.isDeviceRunning(); });
        }

        /** An input channel on the first device input (mono), armed. */
        ChannelId addArmedChannel (const std::string& name, float gainDb = 0.0f)
        {
            const auto id = mixer.addChannel (ChannelKind::input, name);
            mixer.setInput (id, { InputType::hardware, 0, false });
            mixer.setGainDb (id, gainDb);
            arm (id, true);
            return id;
        }

        void arm (ChannelId id, bool on) { mixer.findChannel (id)->rt->recordArm.store (on); }
        void setRecord (bool on) { engine.transport.recordArmed.store (on); }
        void setPlay (bool on) { engine.transport.playRequested.store (on); }

        bool waitForState (int state)
        {
            return test::pumpUntil ([this, state] { return recorder->getState() == state; });
        }

        bool waitForMessages (size_t count, int timeoutMs = 10000)
        {
            return test::pumpUntil ([this, count] { return messages.size() >= count; }, timeoutMs);
        }

        /** Plays until the take holds seconds, then stops the transport and waits for the
            summary. False when any step did not happen. */
        bool playTake (double seconds)
        {
            const auto before = messages.size();
            setPlay (true);
            if (! waitForState (2)
                || ! test::pumpUntil ([&] { return recorder->getRecordedSeconds() >= seconds; }, 20000))
                return false;
            setPlay (false);
            return waitForMessages (before + 1, 20000);
        }

        struct Message
        {
            juce::String text;
            bool isError;
        };

        test::TemporaryHome home;
        std::shared_ptr<test::SineDeviceControls> controls = std::make_shared<test::SineDeviceControls>();
        AudioEngine engine;
        Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); } };
        juce::String startupError;
        juce::File root;
        juce::Time now { 2024, 4, 1, 14, 3, 22, 0, true };
        std::vector<Message> messages;
        std::unique_ptr<Recorder> recorder;
    };

    struct RecorderTest : ::testing::Test
    {
        void SetUp() override { ASSERT_TRUE (rig.deviceRuns()) << rig.startupError; }

        RecorderRig rig;
    };

    /** Holds a writer thread in one time slice until released, so that nothing drains. */
    struct BlockingClient final : juce::TimeSliceClient
    {
        int useTimeSlice() override
        {
            entered.store (true);
            while (! released.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            return -1; // done: the thread drops this client
        }

        std::atomic<bool> entered { false }, released { false };
    };
}

//==============================================================================
TEST (Recorder, theDefaultRootIsUnderTheDocumentsFolderThatXdgNames)
{
    test::TemporaryHome home;
    EXPECT_EQ (Recorder::defaultRecordingsRoot(), home.getFolder().getChildFile ("Documents/Kestrava/Recordings"));

    const auto documents = home.getFolder().getChildFile ("Dokumente");
    ASSERT_TRUE (documents.createDirectory());
    ASSERT_TRUE (home.getFolder().getChildFile (".config/user-dirs.dirs").create());
    ASSERT_TRUE (home.getFolder().getChildFile (".config/user-dirs.dirs").replaceWithText ("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"));
    EXPECT_EQ (Recorder::defaultRecordingsRoot(), documents.getChildFile ("Kestrava/Recordings"));
}

TEST_F (RecorderTest, aMissingArmIsReportedOncePerRecordRequestAndOnlyWhilePlaying)
{
    const auto id = rig.mixer.addChannel (ChannelKind::input, "Vox");
    rig.setRecord (true);
    pumpTicks (6);
    EXPECT_TRUE (rig.messages.empty()) << "stopped: no message yet";

    rig.setPlay (true);
    ASSERT_TRUE (rig.waitForMessages (1));
    pumpTicks (6);
    ASSERT_EQ (rig.messages.size(), 1u);
    EXPECT_EQ (rig.messages[0].text, "Inregistrarea este armata, dar niciun canal nu are butonul R apasat.");
    EXPECT_TRUE (rig.messages[0].isError);
    EXPECT_FALSE (rig.root.exists()) << "the root is made only when a take needs it";

    // Arming a channel starts the take at the next tick; play is on, so it rolls.
    rig.mixer.setInput (id, { InputType::hardware, 0, false });
    rig.arm (id, true);
    ASSERT_TRUE (rig.waitForState (2));
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.recorder->getRecordedSeconds() >= 0.2; }));
    rig.setRecord (false);
    ASSERT_TRUE (rig.waitForMessages (2));
    EXPECT_TRUE (rig.messages[1].text.startsWith ("Inregistrat 1 fisier, ")) << rig.messages[1].text;
    EXPECT_FALSE (rig.messages[1].isError);

    // A new record request with nothing armed warns again.
    rig.arm (id, false);
    pumpTicks (3);
    rig.setRecord (true);
    ASSERT_TRUE (rig.waitForMessages (3));
    EXPECT_EQ (rig.messages[2].text, rig.messages[0].text);
}

TEST_F (RecorderTest, theSummaryNamesTheFilesTheLongestTimeAndTheFolder)
{
    rig.addArmedChannel ("Vox");
    rig.addArmedChannel ("Bas", -6.0f);
    rig.setRecord (true);
    ASSERT_TRUE (rig.waitForState (1));
    const auto folder = rig.recorder->takeFolder;
    EXPECT_EQ (folder, rig.root.getChildFile ("Take 2024-05-01 14-03-22"));
    EXPECT_EQ (test::fileNamesIn (folder), "Bas.wav, Vox.wav");

    ASSERT_TRUE (rig.playTake (0.5));
    const auto& summary = rig.messages.back();
    EXPECT_FALSE (summary.isError);
    const auto seconds = test::numberAfter (summary.text, "Inregistrat 2 fisiere, ");
    EXPECT_EQ (summary.text, "Inregistrat 2 fisiere, " + juce::String (seconds, 1) + " s, in " + folder.getFullPathName());
    EXPECT_EQ (rig.recorder->lastTakeFolder, folder);

    for (const auto* name : { "Vox.wav", "Bas.wav" })
    {
        SCOPED_TRACE (name);
        const auto file = folder.getChildFile (name);
        EXPECT_EQ (test::soxi (file, "-c"), "2");
        EXPECT_EQ (test::soxi (file, "-b"), "24");
        EXPECT_EQ (test::soxi (file, "-r"), "48000");
        EXPECT_NEAR (test::soxi (file, "-D").getDoubleValue(), seconds, 0.051);
    }
}

TEST_F (RecorderTest, everyArmedChannelGetsAFileNamedAfterIt)
{
    juce::String longName;
    for (int i = 0; i < 128; ++i)
        longName << juce::String::charToString ((juce::juce_wchar) 0x044f); // 256 bytes of UTF-8
    const auto cut = longName.substring (0, 120); // what 240 bytes hold

    struct Case
    {
        juce::String channelName, fileName;
    };
    const Case cases[] { { "Vox", "Vox.wav" },           { "Vox", "Vox2.wav" },
                         { "<>:?*|", "Canal.wav" },      { "", "Canal2.wav" },
                         { "Bas/Chitara", "BasChitara.wav" }, { longName, cut + ".wav" } };
    for (const auto& c : cases)
        rig.addArmedChannel (c.channelName.toStdString());
    rig.mixer.findChannel (rig.mixer.channels[3].id)->name.clear(); // addChannel names an empty one itself

    rig.setRecord (true);
    ASSERT_TRUE (rig.waitForState (1));
    EXPECT_TRUE (rig.messages.empty()) << rig.messages.front().text;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.channelName);
        EXPECT_TRUE (rig.recorder->takeFolder.getChildFile (c.fileName).existsAsFile());
    }
    EXPECT_EQ (rig.recorder->getNumTracks(), (int) std::size (cases));
}

TEST_F (RecorderTest, changingTheArmedSetBeforePlayOpensANewTakeButNotWhileRolling)
{
    rig.addArmedChannel ("A");
    rig.setRecord (true);
    ASSERT_TRUE (rig.waitForState (1));
    const auto first = rig.recorder->takeFolder;
    ASSERT_TRUE (first.getChildFile ("A.wav").existsAsFile());

    // The new set closes the empty take without a word and opens one with both channels.
    rig.now = rig.now + juce::RelativeTime::seconds (1.0);
    const auto b = rig.addArmedChannel ("B");
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.recorder->getNumTracks() == 2; }));
    const auto second = rig.recorder->takeFolder;
    EXPECT_NE (second, first);
    EXPECT_FALSE (first.exists());
    EXPECT_EQ (test::fileNamesIn (second), "A.wav, B.wav");
    EXPECT_TRUE (rig.messages.empty());

    // Released while rolling, B stays in the take and goes on recording.
    rig.setPlay (true);
    ASSERT_TRUE (rig.waitForState (2));
    rig.arm (b, false);
    pumpTicks (6);
    EXPECT_EQ (rig.recorder->getState(), 2);
    EXPECT_EQ (rig.recorder->takeFolder, second);
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.recorder->getRecordedSeconds() >= 0.4; }));
    rig.setPlay (false);
    ASSERT_TRUE (rig.waitForMessages (1));
    EXPECT_TRUE (rig.messages[0].text.startsWith ("Inregistrat 2 fisiere, ")) << rig.messages[0].text;
    EXPECT_NEAR (test::soxi (second.getChildFile ("B.wav"), "-D").getDoubleValue(),
                 test::soxi (second.getChildFile ("A.wav"), "-D").getDoubleValue(), 0.011);
}

TEST_F (RecorderTest, takesInTheSameSecondKeepTheirOwnFolders)
{
    rig.addArmedChannel ("Vox");
    rig.setRecord (true);

    // The clock stands still: every take below starts in the same second.
    ASSERT_TRUE (rig.waitForState (1));
    ASSERT_TRUE (rig.playTake (0.3));
    const auto first = rig.recorder->lastTakeFolder;

    // Record stays on: the next take opens at once, in a folder of its own.
    ASSERT_TRUE (rig.waitForState (1));
    const auto second = rig.recorder->takeFolder;
    EXPECT_EQ (second.getFileName(), first.getFileName() + " (2)");
    ASSERT_TRUE (rig.playTake (0.3));
    EXPECT_EQ (rig.recorder->lastTakeFolder, second);

    // A third take that ends before play keeps nothing and removes only its own folder.
    ASSERT_TRUE (rig.waitForState (1));
    const auto third = rig.recorder->takeFolder;
    EXPECT_EQ (third.getFileName(), first.getFileName() + " (3)");
    rig.setRecord (false);
    ASSERT_TRUE (rig.waitForState (0));
    EXPECT_FALSE (third.exists());
    EXPECT_EQ (rig.messages.size(), 2u);

    for (const auto& folder : { first, second })
    {
        SCOPED_TRACE (folder.getFileName());
        EXPECT_EQ (test::fileNamesIn (folder), "Vox.wav");
        EXPECT_GE (test::soxi (folder.getChildFile ("Vox.wav"), "-D").getDoubleValue(), 0.3);
    }
}

TEST_F (RecorderTest, aDeviceRateChangeEndsTheTakeAndTheNextTakeUsesTheNewRate)
{
    rig.addArmedChannel ("Vox");
    rig.setRecord (true);
    ASSERT_TRUE (rig.waitForState (1));
    const auto first = rig.recorder->takeFolder;

    const auto framesBeforePlay = rig.controls->frames.load();
    rig.setPlay (true);
    ASSERT_TRUE (rig.waitForState (2));
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.recorder->getRecordedSeconds() >= 0.5; }));

    // As the settings dialog does it. The message loop then stands still while the device
    // plays 20 blocks at the new rate, all before the recorder's next tick.
    auto setup = rig.engine.deviceManager.getAudioDeviceSetup();
    setup.sampleRate = 44100.0;
    ASSERT_EQ (rig.engine.deviceManager.setAudioDeviceSetup (setup, true), "");
    ASSERT_TRUE (test::waitUntil ([&] { return rig.controls->rate.load() == 44100.0 && rig.controls->frames.load() >= 20 * 256; }));
    const auto framesAt48k = rig.controls->previousRunFrames.load();

    ASSERT_TRUE (rig.waitForMessages (1));
    EXPECT_EQ (rig.recorder->lastTakeFolder, first);
    const auto firstFile = first.getChildFile ("Vox.wav");
    EXPECT_EQ (test::soxi (firstFile, "-r"), "48000");

    // The summary says that the take ended at the rate change, and what the blocks that came
    // at the new rate before it ended cost.
    const auto& summary = rig.messages[0];
    EXPECT_TRUE (summary.isError) << summary.text;
    const juce::String note ("  (ATENTIE: inregistrarea s-a oprit la schimbarea frecventei dispozitivului la 44100 Hz; ");
    ASSERT_TRUE (summary.text.contains (note)) << summary.text;
    EXPECT_TRUE (summary.text.startsWith ("Inregistrat 1 fisier, ")) << summary.text;
    const auto lostBlocks = test::numberAfter (summary.text, note);
    EXPECT_GE (lostBlocks, 20.0) << summary.text;
    EXPECT_LE (lostBlocks * 256, (double) rig.controls->frames.load()) << summary.text;
    EXPECT_TRUE (summary.text.endsWith (juce::String ((int) lostBlocks) + " blocuri pierdute, "
                                        + juce::String (lostBlocks * 256 / 44100.0, 1) + " s)"))
        << summary.text;

    // Every rolled frame at 48 kHz and nothing of the 44.1 kHz blocks.
    const auto recorded = test::soxi (firstFile, "-s").getLargeIntValue();
    const auto rolledAt48k = framesAt48k - framesBeforePlay;
    EXPECT_LE (recorded, rolledAt48k);
    EXPECT_GE (recorded, rolledAt48k - 4800);

    // Record and play are still on: the next take runs at the new rate.
    ASSERT_TRUE (rig.waitForState (2));
    const auto second = rig.recorder->takeFolder;
    EXPECT_NE (second, first);
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.recorder->getRecordedSeconds() >= 0.3; }));
    rig.setPlay (false);
    ASSERT_TRUE (rig.waitForMessages (2));
    EXPECT_EQ (test::soxi (second.getChildFile ("Vox.wav"), "-r"), "44100");
}

TEST_F (RecorderTest, aTakeEndedWhileTheAudioThreadStallsIsFreedOnlyOnceCallbacksResume)
{
    const auto id = rig.addArmedChannel ("Vox");
    rig.setRecord (true);
    ASSERT_TRUE (rig.waitForState (1));
    const auto folder = rig.recorder->takeFolder;
    rig.setPlay (true);
    ASSERT_TRUE (rig.waitForState (2));
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.recorder->getRecordedSeconds() >= 0.3; }));

    rig.controls->hold.store (true);
    ASSERT_TRUE (test::waitUntil ([&] { return rig.controls->holding.load(); }));

    // The wait for the audio thread gives up after 500 ms; the take must stay open.
    rig.setRecord (false);
    rig.setPlay (false);
    ASSERT_TRUE (rig.waitForState (0));
    EXPECT_EQ (rig.mixer.findChannel (id)->rt->recordSink.load(), nullptr);
    pumpTicks (20);
    EXPECT_TRUE (rig.messages.empty()) << rig.messages.front().text;
    EXPECT_TRUE (folder.getChildFile ("Vox.wav").existsAsFile());

    rig.controls->hold.store (false);
    ASSERT_TRUE (rig.waitForMessages (1));
    EXPECT_FALSE (rig.messages[0].isError);
    const auto seconds = test::numberAfter (rig.messages[0].text, "Inregistrat 1 fisier, ");
    EXPECT_GE (seconds, 0.3);
    EXPECT_NEAR (test::soxi (folder.getChildFile ("Vox.wav"), "-D").getDoubleValue(), seconds, 0.051);
}

TEST_F (RecorderTest, destroyingTheRecorderMidTakeFinishesTheTakeAndReportsIt)
{
    rig.addArmedChannel ("Vox");
    rig.setRecord (true);
    rig.setPlay (true);
    ASSERT_TRUE (rig.waitForState (2));
    const auto folder = rig.recorder->takeFolder;
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.recorder->getRecordedSeconds() >= 0.3; }));

    rig.recorder.reset();
    EXPECT_EQ (rig.mixer.findChannel (rig.mixer.channels.front().id)->rt->recordSink.load(), nullptr);
    ASSERT_EQ (rig.messages.size(), 1u);
    const auto seconds = test::numberAfter (rig.messages[0].text, "Inregistrat 1 fisier, ");
    EXPECT_GE (seconds, 0.3);
    EXPECT_NEAR (test::soxi (folder.getChildFile ("Vox.wav"), "-D").getDoubleValue(), seconds, 0.051);
}

//==============================================================================
TEST (RecorderTrack, writeAllocatesNothingAndDropsWhatTheFifoCannotTake)
{
    test::TemporaryHome home;
    const auto file = home.getFolder().getChildFile ("Track.wav");

    // The writer thread is held, so the FIFO of 131072 samples fills and nothing drains.
    juce::TimeSliceThread thread ("test writer");
    thread.startThread();
    BlockingClient blocker;
    std::unique_ptr<Recorder::Track> track;
    struct Release
    {
        BlockingClient& client;
        ~Release() { client.released.store (true); }
    } release { blocker }; // before the track closes, whatever fails below
    thread.addTimeSliceClient (&blocker);
    ASSERT_TRUE (test::waitUntil ([&] { return blocker.entered.load(); }));

    juce::String error;
    track = Recorder::openTrack (ChannelId (1), std::make_shared<ChannelRtState>(), file, 0, 48000.0,
                                 thread, nullptr, error);
    ASSERT_NE (track, nullptr) << error;

    std::vector<float> left (256), right (256);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = (float) i / 512.0f;
        right[i] = -left[i];
    }
    const float* channels[] { left.data(), right.data() };

    test::AllocationCounts counts;
    {
        test::AllocationGuard guard;
        for (int block = 0; block < 520; ++block)
            track->write (channels, 2, 256);
        counts = guard.counts();
    }

    // 511 whole blocks fit in a FIFO that holds 131071 samples; the rest is dropped whole.
    // The one lock is JUCE's wake-up of the writer thread, once for each block it took.
    EXPECT_EQ (track->samplesWritten.load(), 511 * 256);
    EXPECT_EQ (track->droppedBlocks.load(), 9);
    EXPECT_EQ (counts, (test::AllocationCounts { 0, 0, 511 }));

    blocker.released.store (true);
    track.reset();
    EXPECT_EQ (test::soxi (file, "-s"), juce::String (511 * 256));

    // A track whose writer is gone counts every block it is handed.
    Recorder::Track bare (ChannelId (2), std::make_shared<ChannelRtState>(), {}, 48000.0, nullptr);
    {
        test::AllocationGuard guard;
        bare.write (channels, 2, 256);
        bare.write (channels, 2, 256);
        EXPECT_EQ (guard.counts(), test::AllocationCounts {});
    }
    EXPECT_EQ (bare.droppedBlocks.load(), 2);
    EXPECT_EQ (bare.samplesWritten.load(), 0);

    // A track whose device now runs at another rate than its file refuses every block, and
    // counts it and its samples, without allocating.
    AudioEngine engine;
    ASSERT_NE (engine.getSampleRate(), 48000.0);
    auto stale = Recorder::openTrack (ChannelId (3), std::make_shared<ChannelRtState>(),
                                      home.getFolder().getChildFile ("Stale.wav"), 0, 48000.0, thread, &engine, error);
    ASSERT_NE (stale, nullptr) << error;
    {
        test::AllocationGuard guard;
        stale->write (channels, 2, 256);
        stale->write (channels, 1, 128);
        EXPECT_EQ (guard.counts(), test::AllocationCounts {});
    }
    EXPECT_EQ (stale->rateChangeBlocks.load(), 2);
    EXPECT_EQ (stale->rateChangeSamples.load(), 384);
    EXPECT_EQ (stale->samplesWritten.load(), 0);
    EXPECT_EQ (stale->droppedBlocks.load(), 0) << "the disk kept up";
}

//==============================================================================
namespace
{
    /** In the child: records one channel onto the small disk at root until the take holds
        far more than fits, then checks that the summary tells. */
    void recordOntoAFullDisk (const juce::File& root)
    {
        std::signal (SIGXFSZ, SIG_IGN); // a file size limit then fails the write instead of killing us

        RecorderRig rig (4.0, root);
        ASSERT_TRUE (rig.deviceRuns()) << rig.startupError;
        rig.addArmedChannel ("Vox");
        rig.setRecord (true);
        ASSERT_TRUE (rig.waitForState (1));
        const auto file = rig.recorder->takeFolder.getChildFile ("Vox.wav");
        ASSERT_TRUE (rig.playTake (6.0));

        // 1 MiB holds about 3.6 s of 24-bit stereo at 48 kHz.
        const auto& summary = rig.messages.back();
        EXPECT_TRUE (summary.isError) << summary.text;
        EXPECT_TRUE (summary.text.startsWith ("Inregistrat 1 fisier, ")) << summary.text;
        const auto onDisk = test::numberAfter (summary.text, "  (EROARE de scriere pe disc: Vox.wav are doar ");
        EXPECT_GT (onDisk, 3.0) << summary.text;
        EXPECT_LT (onDisk, 3.7) << summary.text;
        EXPECT_TRUE (summary.text.endsWith (" s)")) << summary.text;

        // The header was written after the failure: the file plays what it holds.
        EXPECT_NEAR (test::soxi (file, "-D").getDoubleValue(), onDisk, 0.1);
        std::printf ("summary: %s\n", summary.text.toRawUTF8());
    }
}

TEST (RecorderDiskFault, aTakeOnAFullDiskEndsInAnErrorThatNamesTheFileAndWhatItHolds)
{
    if (const auto* root = std::getenv (childRootVariable))
    {
        recordOntoAFullDisk (juce::File (root));
        return;
    }

    const auto self = test::currentExecutable();
    const auto filter = "--gtest_filter=RecorderDiskFault.aTakeOnAFullDiskEndsInAnErrorThatNamesTheFileAndWhatItHolds";
    std::string whyNoMount;
    const auto canMount = test::runCommand ({ "unshare", "-rm", "true" }, whyNoMount, 10000) == 0;
    whyNoMount.erase (whyNoMount.find_last_not_of ('\n') + 1);

    struct Case
    {
        const char* name;
        bool needsNamespace;
        std::function<std::vector<std::string> (const std::string& folder)> command;
    };
    const Case cases[] {
        { "a 1 MiB tmpfs in a private user and mount namespace", true, [&] (const std::string& folder) {
             return std::vector<std::string> { "unshare", "-rm", "sh", "-c",
                                               "mount -t tmpfs -o size=1m tmpfs \"$1\" && shift && exec \"$@\"",
                                               "sh", folder, self, filter };
         } },
        { "a file size limit of 1 MiB", false, [&] (const std::string&) {
             return std::vector<std::string> { "prlimit", "--fsize=1048576", self, filter };
         } },
    };

    std::string output, skipped;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.needsNamespace && ! canMount)
        {
            skipped = std::string (c.name) + ": no user and mount namespace here (" + whyNoMount + ")";
            continue;
        }

        test::TemporaryHome home;
        const auto folder = home.getFolder().getChildFile ("Small disk");
        ASSERT_TRUE (folder.createDirectory());
        const auto status = test::runCommand (c.command (folder.getFullPathName().toStdString()), output, 120000,
                                              { std::string (childRootVariable) + "=" + folder.getFullPathName().toStdString() });
        EXPECT_EQ (status, 0) << output;
        EXPECT_NE (output.find ("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
    // After the cases that could run, so that a missing namespace costs only its own case.
    if (! skipped.empty())
        GTEST_SKIP() << skipped;
}

} // namespace kestrava
