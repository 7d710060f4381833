/*
 * Drives the AudioEngine's device callback by hand, or from a fake driver's thread, and checks
 * what reaches the output buffers, the reported device state and the loopback capture. Plans go in
 * through the engine's plan mailbox, and the next block takes up the one published. The loopback
 * tests call the engine's timer callback themselves, so idle times and retries are counted in
 * ticks and not on a clock. There the test thread and the driver's thread share the plan's atomics
 * and the fake capture's controls, and the driver has to be stopped before the engine goes.
 */
#include "engine/AudioEngine.h"

#include "fixtures/AllocationGuard.h"
#include "fixtures/FakeDriver.h"
#include "fixtures/ChildProcessRunner.h"
#include "fixtures/FakeLoopbackSource.h"
#include "fixtures/PrivateNetwork.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unistd.h>

#if JUCE_INTEL
 #include <xmmintrin.h>
#endif

namespace kestrava
{

namespace
{
    /** Set in the process that runs a test on a machine made to have no audio devices. */
    constexpr const char* noAudioDevicesVariable = "KESTRAVA_NO_AUDIO_DEVICES";

    /** Writes fixed values into the first output and counts its renders. */
    struct ScriptedPlan final : RenderPlan
    {
        explicit ScriptedPlan (std::vector<float> valuesToWrite = {}, std::atomic<int>* renderCounter = nullptr)
            : values (std::move (valuesToWrite)), renders (renderCounter) {}

        // Overwrites just the leading samples: seven values in a block of 64 leave samples 7 to 63
        // as the engine passed them. While usesLoopback is set, each block adds one to the
        // engine's use count, which is what makes the timer start a capture.
        void render (const ProcessContext& context) override
        {
            if (renders != nullptr)
                renders->fetch_add (1);
            for (int channel = 0; channel < context.numOutputs; ++channel)
                if (auto* out = context.outputs[channel])
                    for (size_t i = 0; i < values.size() && (int) i < context.numSamples; ++i)
                        out[i] = values[i];
            if (usesLoopback.load() && context.loopbackUseCount != nullptr)
                context.loopbackUseCount->fetch_add (1);
            // Set anew in every block, so it tells about the latest block and falls back to false
            // once the buffers are gone.
            sawLoopbackBuffers = context.loopbackLeft != nullptr;
            if (context.loopbackLeft != nullptr && context.numSamples > 0)
                lastLoopbackSample = context.loopbackLeft[context.numSamples - 1];
        }

        // Not atomic: fill it before the plan is published. The atomics below may change while a
        // driver's thread renders.
        std::vector<float> values;
        std::atomic<int>* renders;
        std::atomic<bool> usesLoopback { false };
        std::atomic<bool> sawLoopbackBuffers { false };
        std::atomic<float> lastLoopbackSample { 0.0f };
    };

    // Runs the callback on the test's own thread, so a block is finished when runBlock returns and
    // plain reads of the buffers are enough.
    struct AudioEngineTest : ::testing::Test
    {
        // Declared before the engine, whose initialiser already uses it.
        std::shared_ptr<test::FakeLoopbackSource::Controls> loopbackControls = std::make_shared<test::FakeLoopbackSource::Controls>();
        AudioEngine engine { std::make_unique<test::FakeLoopbackSource> (loopbackControls) };

        // 9.0 lies beyond the engine's limit of 4.0, so a sample left untouched cannot pass for
        // output. The parentheses matter: braces would make a vector of the two values 64 and 9.
        std::vector<float> left = std::vector<float> (64, 9.0f), right = std::vector<float> (64, 9.0f);

        // Inputs and outputs share their memory, so what a block leaves behind is the input of the
        // next. numSamples may be 64 at most, the size of the buffers.
        void runBlock (int numSamples = 64, bool withNullOutput = false)
        {
            const float* inputs[] = { left.data(), right.data() };
            float* outputs[] = { left.data(), withNullOutput ? nullptr : right.data() };
            engine.audioDeviceIOCallbackWithContext (inputs, 2, outputs, 2, numSamples, {});
        }
    };
}

TEST_F (AudioEngineTest, outputsAreCleanedOfNonFiniteValuesAndLimited)
{
    constexpr auto inf = std::numeric_limits<float>::infinity();
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
    engine.planMailbox.publish (std::make_unique<ScriptedPlan> (std::vector<float> { inf, nan, 5.0f, -7.5f, 3.99f, -inf, -4.0f }));

    runBlock (64, true);

    // Infinities and NaN become 0 instead of the limit, 5.0 and -7.5 are held at 4.0 and -4.0, and
    // values within the range, the limit itself included, pass unchanged.
    const float expected[] = { 0.0f, 0.0f, 4.0f, -4.0f, 3.99f, 0.0f, -4.0f };
    for (size_t i = 0; i < std::size (expected); ++i)
        EXPECT_EQ (left[i], expected[i]) << "sample " << i;
    EXPECT_EQ (right[0], 9.0f) << "a null output is skipped, the buffer behind it untouched";
    EXPECT_EQ (engine.getCallbackCount(), 1);
}

TEST_F (AudioEngineTest, withoutAPlanTheOutputsAreSilent)
{
    runBlock();
    for (auto sample : left)
        EXPECT_EQ (sample, 0.0f);
    for (auto sample : right)
        EXPECT_EQ (sample, 0.0f);
}

TEST_F (AudioEngineTest, aPlanPublishedBeforeABlockRendersInThatBlock)
{
    // The plans keep plain pointers to these counters, so no block may run once the test body has
    // ended.
    std::atomic<int> firstRenders { 0 }, secondRenders { 0 };
    engine.planMailbox.publish (std::make_unique<ScriptedPlan> (std::vector<float> { 0.25f }, &firstRenders));
    runBlock();
    EXPECT_EQ (firstRenders.load(), 1);
    EXPECT_EQ (left[0], 0.25f);

    engine.planMailbox.publish (std::make_unique<ScriptedPlan> (std::vector<float> { 0.5f }, &secondRenders));
    runBlock();
    // Still 1: the second block rendered the new plan alone, not both.
    EXPECT_EQ (firstRenders.load(), 1);
    EXPECT_EQ (secondRenders.load(), 1);
    EXPECT_EQ (left[0], 0.5f);
}

TEST_F (AudioEngineTest, theCallbackAllocatesFreesAndLocksNothing)
{
    engine.planMailbox.publish (std::make_unique<ScriptedPlan> (std::vector<float> { 0.1f, 0.2f }));
    runBlock(); // warm-up

    // A new plan taken inside the guarded blocks retires the old one: no allocation either.
    engine.planMailbox.publish (std::make_unique<ScriptedPlan> (std::vector<float> { 0.3f }));

    test::AllocationGuard guard;
    // Two block lengths in turn, so a change of length must not allocate either. The first pass is
    // the one that swaps the plans.
    for (int i = 0; i < 100; ++i)
        runBlock (i % 2 == 0 ? 64 : 17);
    EXPECT_EQ (guard.counts(), test::AllocationCounts {});
}

#if JUCE_INTEL
TEST_F (AudioEngineTest, theRenderRunsWithDenormalsFlushedAndTheCallersModeComesBack)
{
    /** What the floating-point unit does inside the render. */
    struct ModeProbe final : RenderPlan
    {
        void render (const ProcessContext&) override
        {
            mode = _mm_getcsr();
            // volatile keeps the compiler from working the results out beforehand, so the
            // floating-point unit has to do it in the mode under test.
            volatile float smallest = std::numeric_limits<float>::denorm_min();
            volatile float tiny = 1.0e-30f;
            denormalReadAsZero = smallest == 0.0f;
            // 1.0e-30 is a normal float, but the product, 1.0e-40, lies below the smallest normal
            // one, about 1.2e-38.
            denormalResultFlushed = tiny * 1.0e-10f == 0.0f;
        }

        unsigned int mode = 0;
        bool denormalReadAsZero = false, denormalResultFlushed = false;
    };

    auto probe = std::make_unique<ModeProbe>();
    // Taken before the move, which gives the probe to the engine. It stays valid because no later
    // plan replaces the probe.
    const auto& seen = *probe;
    engine.planMailbox.publish (std::move (probe));

    // The caller's mode: no flushing, and rounding toward zero, which the block must keep.
    const auto testMode = _mm_getcsr();
    // 0x7f80 is 0x1f80, all exceptions masked, plus 0x6000, rounding toward zero. The flag bits
    // start at zero, so any flag left behind by the block shows in the last check.
    const auto callerMode = (testMode & ~0xffffu) | 0x7f80u;
    _mm_setcsr (callerMode);
    runBlock();
    const auto after = _mm_getcsr();
    // Put back before the checks, so that Google Test and later tests run in the usual mode.
    _mm_setcsr (testMode);

    constexpr auto exceptionFlags = 0x3fu; // raised by the block's own arithmetic
    // 0x8040 is flush-to-zero, 0x8000, with denormals-are-zero, 0x0040.
    EXPECT_EQ (seen.mode & ~exceptionFlags, callerMode | 0x8040u)
        << "flush-to-zero and denormals-are-zero added to the caller's mode";
    EXPECT_TRUE (seen.denormalReadAsZero);
    EXPECT_TRUE (seen.denormalResultFlushed);
    EXPECT_EQ (after, callerMode) << "the caller's mode, flags included, is back after the callback";
}
#endif

TEST_F (AudioEngineTest, waitForAudioCallbacksSaysWhetherItSawThem)
{
    EXPECT_TRUE (engine.waitForAudioCallbacks (5000)) << "a stopped device has no callback to wait for";

    test::FakeAudioDevice silentDevice (48000.0);
    engine.audioDeviceAboutToStart (&silentDevice); // running, but no callbacks come
    EXPECT_FALSE (engine.waitForAudioCallbacks (0)) << "a time-out of 0 still gives up, and says so";
    engine.audioDeviceStopped();

    test::FakeDriver driver (engine, 48000.0);
    driver.start();
    EXPECT_TRUE (engine.waitForAudioCallbacks (5000));
    driver.stop();
}

TEST_F (AudioEngineTest, deviceStartTakesItsRateAndClearsTheLastError)
{
    engine.audioDeviceError ("Dispozitivul a disparut");
    EXPECT_EQ (engine.getLastDeviceError(), juce::String ("Dispozitivul a disparut"));

    test::FakeAudioDevice device (96000.0, 128);
    engine.audioDeviceAboutToStart (&device);
    EXPECT_TRUE (engine.isDeviceRunning());
    EXPECT_EQ (engine.getSampleRate(), 96000.0);
    EXPECT_TRUE (engine.getLastDeviceError().isEmpty());

    engine.audioDeviceStopped();
    EXPECT_FALSE (engine.isDeviceRunning());
}

TEST (AudioEngineStatics, activeChannelNamesFallBackToNumbers)
{
    juce::BigInteger mask;
    mask.setBit (0);
    mask.setBit (3);
    // Bit 0 finds its name, bit 3 has none and becomes its number counted from one, and the name
    // at the unset bit 1 is left out.
    EXPECT_EQ (AudioEngine::activeChannelNames (mask, { "Intrare 1", "Intrare 2" }),
               juce::StringArray ({ "Intrare 1", "4" }));
    EXPECT_TRUE (AudioEngine::activeChannelNames ({}, { "A" }).isEmpty());
}

TEST (AudioEngineDevice, noDeviceAtAllIsReportedAsAnErrorAndASecondInitialiseDoesNothing)
{
    // Only a process of its own can be given a machine without audio devices, whatever this
    // machine has: JACK (and PipeWire's JACK) pointed at a server that does not exist and may
    // not be started, ALSA given an empty configuration. The test runs itself again there.
    if (std::getenv (noAudioDevicesVariable) == nullptr)
    {
        const auto emptyConfiguration = juce::File::createTempFile (".conf");
        ASSERT_TRUE (emptyConfiguration.create());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string output;
        // The filter picks this one test, and the variable sends the child past this branch;
        // without it the child would start a child of its own.
        const auto status = test::runCommand ({ test::currentExecutable(),
                                                std::string ("--gtest_filter=") + info->test_suite_name() + "." + info->name() },
                                              output, 60000,
                                              { std::string (noAudioDevicesVariable) + "=1",
                                                "JACK_DEFAULT_SERVER=kestrava-absent-" + std::to_string (getpid()),
                                                "JACK_NO_START_SERVER=1",
                                                "PIPEWIRE_REMOTE=kestrava-absent-" + std::to_string (getpid()),
                                                "ALSA_CONFIG_PATH=" + emptyConfiguration.getFullPathName().toStdString() });
        emptyConfiguration.deleteFile();
        EXPECT_EQ (status, 0) << output;
        // The exit status alone would not do: a run whose filter matches no test can end with 0 as
        // well.
        EXPECT_NE (output.find ("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }

    test::TemporaryHome home;
    AudioEngine engine;
    const auto error = engine.initialiseAudioDevice();
    ASSERT_EQ (engine.deviceManager.getCurrentAudioDevice(), nullptr) << "this process was to find no device";
    EXPECT_FALSE (error.isEmpty()) << "no device must never look like success";
    EXPECT_FALSE (engine.getDeviceInfo().isOpen);
    // An empty result here means that nothing was tried again, not that a device is open, as the
    // next check shows.
    EXPECT_TRUE (engine.initialiseAudioDevice().isEmpty());
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDevice(), nullptr);
}

//==============================================================================
namespace
{
    /** The engine's loopback decisions, with a fake capture and a fake driver thread. */
    struct AudioEngineLoopbackTest : AudioEngineTest
    {
        // Publishes before the driver starts, so its first block already renders this plan. The
        // engine owns the plan; the raw pointer holds as long as no test publishes another.
        void SetUp() override
        {
            auto p = std::make_unique<ScriptedPlan>();
            plan = p.get();
            engine.planMailbox.publish (std::move (p));
            driver.start();
        }

        // Some tests have stopped the driver already, so stop has to bear a second call.
        void TearDown() override { driver.stop(); }

        /** Timer ticks are 100 ms apart, so blocks run between any two of them. */
        void tick (int times = 1)
        {
            for (int i = 0; i < times; ++i)
            {
                // With the driver stopped the block count stands still, and waiting for it would
                // never end.
                if (driver.running.load())
                    waitForBlocks (1);
                engine.timerCallback();
            }
        }

        /** Lets the plan report use for a few blocks, then stops reporting. */
        void useLoopbackBriefly()
        {
            plan->usesLoopback = true;
            waitForBlocks();
            plan->usesLoopback = false;
        }

        void useLoopbackFromNowOn()
        {
            plan->usesLoopback = true;
            waitForBlocks();
        }

        // Needs a running driver, as there is no time-out. The first block counted may have been
        // under way at the call; the default of three leaves room for one that began afterwards.
        void waitForBlocks (int count = 3)
        {
            const auto blocks = driver.blocks.load();
            while (driver.blocks.load() < blocks + count)
                std::this_thread::yield();
        }

        bool waitForLoopbackBuffers()
        {
            const auto deadline = juce::Time::getMillisecondCounter() + 5000;
            while (! plan->sawLoopbackBuffers.load())
                if (juce::Time::getMillisecondCounter() > deadline)
                    return false;
            return true;
        }

        // Owned by the engine through its mailbox.
        ScriptedPlan* plan = nullptr;
        test::FakeDriver driver { engine, 48000.0 };
    };
}

TEST_F (AudioEngineLoopbackTest, nothingIsCapturedBeforeTheFirstUse)
{
    tick (40);
    EXPECT_EQ (loopbackControls->starts.load(), 0);
    EXPECT_FALSE (engine.getLoopbackStatus().running);
}

TEST_F (AudioEngineLoopbackTest, captureRunsWhileUsedAndStopsAfterTwentyNineIdleTicks)
{
    useLoopbackBriefly();
    tick();
    EXPECT_EQ (loopbackControls->starts.load(), 1);
    EXPECT_EQ (loopbackControls->lastRate.load(), 48000.0);
    EXPECT_TRUE (engine.getLoopbackStatus().running);
    EXPECT_TRUE (engine.getLoopbackStatus().excludesOwnProcess);
    EXPECT_TRUE (waitForLoopbackBuffers()) << "the callback hands the plan the captured sound";

    // The first tick started the capture; 29 idle ticks keep it and the 30th ends it. The wait
    // above used up none of them, since ticks come from the test alone.
    tick (29);
    EXPECT_TRUE (engine.getLoopbackStatus().running) << "still within about 2.9 s of the last use";
    tick();
    EXPECT_FALSE (engine.getLoopbackStatus().running);
    EXPECT_EQ (loopbackControls->stops.load(), 1);

    useLoopbackBriefly();
    tick();
    EXPECT_TRUE (engine.getLoopbackStatus().running) << "the next use starts it within one tick";
    EXPECT_EQ (loopbackControls->starts.load(), 2);
}

TEST_F (AudioEngineLoopbackTest, readingTheCapturedSoundAllocatesFreesAndLocksNothing)
{
    useLoopbackFromNowOn();
    tick();
    ASSERT_TRUE (engine.getLoopbackStatus().running);
    // No tick may follow, because a tick with the device stopped ends the capture.
    driver.stop(); // the capture stays started; this thread runs the callback from here on

    // Enough captured sound for the reader to prime at once and deliver it.
    const std::vector<float> interleaved (2 * 4096, 0.5f);
    // Stands in for the capture: 4096 stereo frames, more than the 20 blocks of 64, 1280 frames,
    // ask for. As every sample is 0.5, the check does not depend on the reader's position.
    engine.loopback.getState().writeFrames (interleaved.data(), 4096);

    test::AllocationGuard guard;
    for (int i = 0; i < 20; ++i)
        runBlock (64);
    EXPECT_EQ (guard.counts(), test::AllocationCounts {});
    EXPECT_EQ (plan->lastLoopbackSample.load(), 0.5f) << "the plan was handed the captured frames";
}

TEST_F (AudioEngineLoopbackTest, aFailedStartIsShownAndRetriedEveryFiftyTicks)
{
    loopbackControls->succeed = false;
    // Use has to go on, or the engine would stop wanting a capture before the 50 ticks to the next
    // try are over.
    useLoopbackFromNowOn();

    tick();
    EXPECT_EQ (loopbackControls->starts.load(), 1);
    EXPECT_EQ (engine.getLoopbackStatus().errorText, loopbackControls->failureText);
    EXPECT_FALSE (engine.getLoopbackStatus().running);

    // Tries fall on ticks 1, 51 and 101: these 49 ticks bring none and the one after them brings
    // the second.
    tick (49);
    EXPECT_EQ (loopbackControls->starts.load(), 1);
    tick();
    EXPECT_EQ (loopbackControls->starts.load(), 2);

    loopbackControls->succeed = true;
    tick (50);
    EXPECT_EQ (loopbackControls->starts.load(), 3);
    EXPECT_TRUE (engine.getLoopbackStatus().running);
    EXPECT_TRUE (engine.getLoopbackStatus().errorText.isEmpty());
}

TEST_F (AudioEngineLoopbackTest, aNewDeviceRateRestartsTheCaptureAndAStoppedDeviceEndsIt)
{
    useLoopbackFromNowOn();
    tick();
    ASSERT_EQ (loopbackControls->starts.load(), 1);

    driver.stop();
    // Changed while no callback runs. No tick falls between stop and start, so the engine's timer
    // meets the new rate with the old capture still running.
    driver.device.sampleRate = 44100.0;
    driver.start();
    waitForBlocks();
    tick();
    EXPECT_EQ (loopbackControls->starts.load(), 2);
    EXPECT_EQ (loopbackControls->lastRate.load(), 44100.0);

    driver.stop();
    // The plan still has its use flag set and a single tick is enough, so it is the stopped device
    // that ends the capture and not the idle count.
    tick();
    EXPECT_FALSE (engine.getLoopbackStatus().running) << "a stopped device wants no capture";
}

} // namespace kestrava
