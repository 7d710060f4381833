/*
 * Checks the ring buffer between a capture source and the audio thread's reader. The tests start
 * the capture on a fake source, then write interleaved stereo frames straight into its state and
 * read blocks back, so the fill level depends only on frame counts and not on time. Ramp samples
 * carry their own frame index, which shows exactly which frames were delivered, skipped or
 * replaced by silence. Each read through the fixture is also checked for allocations when the test
 * ends.
 */
#include "engine/LoopbackCapture.h"

#include "fixtures/AllocationGuard.h"
#include "fixtures/FakeLoopbackSource.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrava
{

namespace
{
    struct LoopbackCaptureTest : ::testing::Test
    {
        // Shared with the fake source, so a test can still steer and inspect it after capture has
        // taken ownership. Must be declared before capture, whose initialiser uses it.
        std::shared_ptr<test::FakeLoopbackSource::Controls> controls = std::make_shared<test::FakeLoopbackSource::Controls>();
        LoopbackCapture capture { std::make_unique<test::FakeLoopbackSource> (controls) };
        std::vector<float> left = std::vector<float> (512), right = std::vector<float> (512);

        /** Frames whose left value is their index from first, right the negative. */
        void writeRamp (int first, int frames)
        {
            std::vector<float> interleaved;
            for (int i = 0; i < frames; ++i)
            {
                interleaved.push_back ((float) (first + i));
                interleaved.push_back ((float) -(first + i));
            }
            capture.getState().writeFrames (interleaved.data(), frames);
        }

        /** Every read of every case runs under the allocation guard. */
        void read (int n)
        {
            // The guard spans readBlock alone; the vectors that writeRamp builds stay out of the
            // count.
            const test::AllocationGuard guard;
            capture.readBlock (left.data(), right.data(), n);
            readerCounts += guard.counts();
        }

        void TearDown() override
        {
            EXPECT_EQ (readerCounts, test::AllocationCounts {}) << "the audio thread's read";
        }

        test::AllocationCounts readerCounts;
    };
}

TEST_F (LoopbackCaptureTest, startSetsTheFillTargetsFromTheRate)
{
    ASSERT_TRUE (capture.start (48000.0));
    // 960 frames are 20 ms at 48 kHz, and the 7200 below are 150 ms.
    EXPECT_EQ (capture.getState().targetFill, 960);
    EXPECT_EQ (capture.getState().maxFill, 7200);
    EXPECT_TRUE (capture.isRunning());
    EXPECT_TRUE (capture.getErrorText().isEmpty());
}

TEST_F (LoopbackCaptureTest, startFailuresLeaveAReason)
{
    EXPECT_FALSE (capture.start (4000.0));
    EXPECT_EQ (capture.getErrorText(), juce::String ("Rata de esantionare a motorului audio nu este cunoscuta."));
    // The rate is refused before the source is touched, so there is nothing to stop afterwards.
    EXPECT_EQ (controls->starts.load(), 0);

    controls->succeed = false;
    EXPECT_FALSE (capture.start (48000.0));
    EXPECT_EQ (capture.getErrorText(), controls->failureText);
    EXPECT_FALSE (capture.isRunning());
}

TEST_F (LoopbackCaptureTest, readerPrimesThenFollowsAboutTwentyMillisecondsBehind)
{
    ASSERT_TRUE (capture.start (48000.0)); // target 960 frames
    writeRamp (0, 1000);
    read (256);
    EXPECT_EQ (left[0], 0.0f) << "1000 < 256 + 960: still priming";
    EXPECT_EQ (left[255], 0.0f);

    // Now 1300 frames are buffered, enough for 256 + 960 = 1216. The silent read before consumed
    // nothing, so the sound begins at frame 0.
    writeRamp (1000, 300);
    read (256);
    EXPECT_EQ (left[0], 0.0f);
    EXPECT_EQ (left[255], 255.0f);
    EXPECT_EQ (right[255], -255.0f);

    read (256);
    EXPECT_EQ (left[0], 256.0f) << "frames follow on without a gap";
}

TEST_F (LoopbackCaptureTest, tooMuchBufferedSkipsTheOldestFrames)
{
    ASSERT_TRUE (capture.start (48000.0)); // target 960, max 7200
    writeRamp (0, 10000);
    // 10000 is over maxFill, so the reader drops back to the target fill and not merely to the
    // maximum, which would leave it far behind.
    read (256);
    // keeps exactly 256 + 960 frames: starts at 10000 - 1216
    EXPECT_EQ (left[0], 8784.0f);
    EXPECT_EQ (left[255], 9039.0f);
}

TEST_F (LoopbackCaptureTest, underrunPadsWithSilenceAndPrimesAgain)
{
    ASSERT_TRUE (capture.start (48000.0));
    // Exactly 256 + 960 frames, the least that ends priming, so the first read already delivers
    // sound.
    writeRamp (0, 1216);
    read (256);
    read (256);
    read (256);
    read (256);
    read (256); // 1280 wanted, only 1216 written: 192 real frames, then silence
    EXPECT_EQ (left[191], 1215.0f);
    EXPECT_EQ (left[192], 0.0f);

    writeRamp (1216, 500);
    read (256);
    EXPECT_EQ (left[0], 0.0f) << "priming again: 500 < 256 + 960";
}

TEST_F (LoopbackCaptureTest, aFullRingDropsWhatDoesNotFit)
{
    ASSERT_TRUE (capture.start (48000.0));
    writeRamp (0, LoopbackCapture::State::ringFrames);
    writeRamp (0, 100);
    // The frames that do not fit are lost and the unread ones stay. The index counts frames
    // written and does not wrap to 0 at the ring's end.
    EXPECT_EQ (capture.getState().writeIndex.load(), (std::uint64_t) LoopbackCapture::State::ringFrames);
}

TEST_F (LoopbackCaptureTest, aHoleInTheCaptureIsSilenceOfItsLength)
{
    ASSERT_TRUE (capture.start (48000.0));
    writeRamp (0, 1000);
    // A null pointer stands for 300 frames of silence. They still take up room in the ring, so
    // frame 1300 follows at its proper place.
    capture.getState().writeFrames (nullptr, 300);
    writeRamp (1300, 1000);

    std::vector<float> heard;
    for (int i = 0; i < 4; ++i)
    {
        read (256);
        heard.insert (heard.end(), left.begin(), left.begin() + 256);
    }
    // primed at once (2300 >= 256 + 960), so the first 1024 frames come out as they went in
    EXPECT_EQ (heard[999], 999.0f);
    EXPECT_EQ (heard[1000], 0.0f);
    EXPECT_EQ (heard[1023], 0.0f);

    read (256);
    EXPECT_EQ (left[255], 0.0f);
    read (256); // frames 1280 on
    // This block starts at frame 1280, so index 19 is frame 1299, the last of the hole.
    EXPECT_EQ (left[19], 0.0f);
    EXPECT_EQ (left[20], 1300.0f) << "the sound after the hole keeps its place";
}

TEST_F (LoopbackCaptureTest, writingAndReadingAllocateNothing)
{
    ASSERT_TRUE (capture.start (48000.0));
    std::vector<float> packet (2 * 480, 0.5f);

    test::AllocationGuard guard;
    // priming, steady reading, a hole written as silence, skipping ahead and an underrun
    for (int i = 0; i < 40; ++i)
    {
        // Each round adds 480 frames and takes 256 once primed, so the fill grows by 224 a round
        // until it passes maxFill and the reader skips.
        capture.getState().writeFrames (i % 7 == 3 ? nullptr : packet.data(), 480);
        read (256);
    }
    capture.getState().writeFrames (packet.data(), 480);
    for (int i = 0; i < 20; ++i)
        capture.getState().writeFrames (packet.data(), 480);
    // After the skip and this read 960 frames remain, so the second of the ten reads below finds
    // only 448 and runs dry.
    read (512);
    for (int i = 0; i < 10; ++i)
        read (512);
    EXPECT_EQ (guard.allocations(), 0u);
    EXPECT_EQ (guard.deallocations(), 0u);
}

TEST (LoopbackCapturePlatform, linuxHasACaptureBackend)
{
    // Built without a source, so this asks for the platform's own backend; nothing is started.
    LoopbackCapture capture;
    EXPECT_TRUE (capture.isAvailable());
}

} // namespace kestrava
