// The recorder's writer thread against many armed channels: N tracks at 48 kHz get 256-sample
// blocks as fast as the writer thread makes room in their FIFOs, through the same Track::write
// the render plan calls. Prints the real-time factor (audio time over wall time, closing the
// files included) and the blocks dropped, for WAV and FLAC, after checking that every file
// holds exactly what was sent.

#include "recording/Recorder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace kestrava;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
// This figure is not passed to openTrack; the pacing in run relies on a track's FIFO being at
// least this large.
constexpr int fifoSamples = 131072;

/** Follows how far the writer thread has taken one track's FIFO. */
struct Progress final : juce::AudioFormatWriter::ThreadedWriter::IncomingDataReceiver
{
    // Leaves the count alone: it starts at 0 and a Progress serves one file only.
    void reset (int, double, juce::int64) override {}
    void addBlock (juce::int64 sampleNumber, const juce::AudioBuffer<float>&, int, int numSamples) override
    {
        // Stores the end of the slice, not its length: a slice of 4096 samples at 32768 gives
        // 36864. The release pairs with the acquire load in run's waiting loop.
        written.store (sampleNumber + numSamples, std::memory_order_release);
    }

    std::atomic<juce::int64> written { 0 };
};

/** One second of a sine per channel, each channel at its own frequency. */
struct Source
{
    // Each frequency is a whole number of hertz, 110 for channel 0 and 124 for channel 2, so one
    // second holds whole cycles and can be repeated without a jump. The left table is stored as a
    // copy before the samples are negated for the right one.
    explicit Source (int channels)
    {
        for (int c = 0; c < channels; ++c)
        {
            std::vector<float> samples ((size_t) rate);
            const auto frequency = 110.0 + 7.0 * c;
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) i / rate);
            left.push_back (samples);
            for (auto& s : samples)
                s = -s;
            right.push_back (std::move (samples));
        }
    }

    // Wraps at one second, so frame 48100 reads entry 100.
    float sample (int channel, int side, juce::int64 frame) const
    {
        const auto& table = side == 0 ? left : right;
        return table[(size_t) channel][(size_t) (frame % (juce::int64) rate)];
    }

    std::vector<std::vector<float>> left, right;
};

struct Result
{
    // An empty error means the run went through; dropped blocks are counted apart and do not set
    // it.
    double realTimeFactor = 0.0;
    int dropped = 0;
    juce::String error;
};

/** Every file holds exactly the frames sent; three channels are compared sample by sample
    with what 24 bits keep of the source. */
juce::String check (const juce::File& folder, const juce::String& extension, int channels, juce::int64 frames, const Source& source)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    for (int c = 0; c < channels; ++c)
    {
        const auto file = folder.getChildFile ("Canal " + juce::String (c + 1) + extension);
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr)
            return "cannot read " + file.getFileName();
        if (reader->lengthInSamples != frames || reader->numChannels != 2 || reader->bitsPerSample != 24 || reader->sampleRate != rate)
            return file.getFileName() + " holds " + juce::String (reader->lengthInSamples) + " frames, not " + juce::String (frames);

        // The length and format of each file are checked above, but reading back samples is
        // limited to the first, middle and last channel: 0, 4 and 7 out of 8.
        if (c != 0 && c != channels / 2 && c != channels - 1)
            continue;

        juce::AudioBuffer<float> buffer (2, 65536);
        for (juce::int64 start = 0; start < frames; start += buffer.getNumSamples())
        {
            // The last piece is usually shorter: 960000 frames take 14 full pieces of 65536 and
            // one of 42496.
            const auto n = (int) std::min<juce::int64> (buffer.getNumSamples(), frames - start);
            reader->read (&buffer, 0, n, start, true, true);
            // The tolerance is two steps of a 24-bit sample, which leaves room for rounding on the
            // way to the file and back.
            for (int side = 0; side < 2; ++side)
                for (int i = 0; i < n; ++i)
                    if (std::abs (buffer.getSample (side, i) - source.sample (c, side, start + i)) > 2.0f / 8388608.0f)
                        return file.getFileName() + " differs from what was sent at frame " + juce::String (start + i);
        }
    }
    return {};
}

Result run (int format, int channels, double seconds)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("kestrava-recorder-bench", {}, false);
    folder.createDirectory();
    const auto extension = Recorder::extensionFor (format);
    const Source source (channels);

    Result result;
    // One thread serves the writers of all tracks, so it is the shared resource whose speed is
    // measured.
    juce::TimeSliceThread thread ("Kestrava recorder");
    thread.startThread();

    std::vector<std::unique_ptr<Recorder::Track>> tracks;
    std::vector<std::unique_ptr<Progress>> progress;
    for (int c = 0; c < channels; ++c)
    {
        juce::String error;
        auto track = Recorder::openTrack (ChannelId (c + 1), std::make_shared<ChannelRtState>(),
                                          folder.getChildFile ("Canal " + juce::String (c + 1) + extension),
                                          format, rate, thread, nullptr, error);
        if (track == nullptr)
        {
            result.error = error;
            folder.deleteRecursively();
            return result;
        }
        // Held by pointer so that its address stays the same while the vector grows, since the
        // writer keeps a raw pointer to it. It is attached before the first block is sent, so no
        // slice goes uncounted.
        progress.push_back (std::make_unique<Progress>());
        track->writer->setDataReceiver (progress.back().get());
        tracks.push_back (std::move (track));
    }

    // Rounds down to whole blocks: 0.25 s is 12000 samples, which makes 46 blocks or 11776 frames.
    const auto frames = (juce::int64) (seconds * rate) / blockSize * blockSize;
    const auto started = std::chrono::steady_clock::now();

    for (juce::int64 frame = 0; frame < frames; frame += blockSize)
    {
        const auto offset = (size_t) (frame % (juce::int64) rate);
        // Channels are served in turn, so the one with the fullest FIFO holds back the rest. With
        // 256 samples for the block and 32768 for the margin, the wait starts once 98048 samples
        // of a track are outstanding.
        for (int c = 0; c < channels; ++c)
        {
            // Only when the FIFO has room: the writer thread sets the pace. It reports a
            // slice (a quarter of the FIFO at most) before it frees it, hence the margin.
            while (tracks[(size_t) c]->samplesWritten.load (std::memory_order_relaxed)
                       - progress[(size_t) c]->written.load (std::memory_order_acquire) + blockSize + fifoSamples / 4
                   >= fifoSamples)
                std::this_thread::sleep_for (std::chrono::microseconds (50));

            // A block that lies inside the table is sent straight from it, without a copy that
            // would add to the measured time.
            if (offset + blockSize <= (size_t) rate)
            {
                const float* block[] { source.left[(size_t) c].data() + offset, source.right[(size_t) c].data() + offset };
                tracks[(size_t) c]->write (block, 2, blockSize);
            }
            else
            {
                // 48000 is not a multiple of 256, so a block can straddle the end of the table. At
                // offset 47872 it takes the last 128 samples and then the first 128.
                float left[blockSize], right[blockSize];
                for (int i = 0; i < blockSize; ++i)
                {
                    left[i] = source.sample (c, 0, frame + i);
                    right[i] = source.sample (c, 1, frame + i);
                }
                const float* block[] { left, right };
                tracks[(size_t) c]->write (block, 2, blockSize);
            }
        }
    }

    for (auto& track : tracks)
    {
        result.dropped += track->droppedBlocks.load();
        // Destroying the writer blocks until its FIFO has been written out, so this belongs inside
        // the measured time. The Track itself stays alive for the status check below.
        track->writer.reset(); // the rest of the FIFO, then the file is closed
    }
    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    result.realTimeFactor = (double) frames / rate / elapsed;

    // Looked at only after the writers are closed, because the last writes can fail as well.
    for (auto& track : tracks)
        if (track->fileStatus.failed.load())
            result.error = track->path + " failed to write";
    // The tracks go before the thread that serves them is stopped.
    tracks.clear();
    thread.stopThread (5000);

    // A dropped block leaves a gap, so the files could not match what was sent; such a run reports
    // its drop count instead.
    if (result.error.isEmpty() && result.dropped == 0)
        result.error = check (folder, extension, channels, frames, source);

    folder.deleteRecursively();
    return result;
}
} // namespace

int main (int argc, char** argv)
{
    const auto smoke = argc > 1 && std::strcmp (argv[1], "--smoke") == 0;
    juce::ScopedJuceInitialiser_GUI juce;

    struct Case
    {
        int channels;
        double seconds;
    };
    const Case cases[] { { 8, smoke ? 1.0 : 60.0 }, { 64, smoke ? 0.5 : 20.0 }, { 128, smoke ? 0.25 : 10.0 } };

    bool allChecked = true;
    double wav64 = 0.0;
    // Stays at -1 if the 64-channel WAV case fails, so the goal then reads "not met" rather than
    // passing on a count of zero.
    int wav64Dropped = -1;
    for (const auto format : { 0, 1 })
    {
        for (const auto& c : cases)
        {
            const auto result = run (format, c.channels, c.seconds);
            const auto name = format == 1 ? "FLAC" : "WAV";
            if (result.error.isNotEmpty())
            {
                std::printf ("recorder %s %d channels: FAILED, %s\n", name, c.channels, result.error.toRawUTF8());
                allChecked = false;
                continue;
            }
            std::printf ("recorder %s %d channels: %.1fx real time, %d dropped blocks\n", name, c.channels,
                         result.realTimeFactor, result.dropped);
            std::fflush (stdout);
            if (format == 0 && c.channels == 64)
            {
                wav64 = result.realTimeFactor;
                wav64Dropped = result.dropped;
            }
        }
    }

    std::printf ("goal, 64 channels of WAV at 10x real time or more with no dropped block: %s\n",
                 wav64 >= 10.0 && wav64Dropped == 0 ? "met" : "not met");
    // Only failed runs and failed file checks set the exit code; a slow run or dropped blocks are
    // just printed.
    return allChecked ? 0 : 1;
}
