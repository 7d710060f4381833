#pragma once

#include "engine/RenderPlan.h"
#include "mixer/ChannelRtState.h"
#include "mixer/StrongId.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kestrava
{

class AudioEngine;
class Mixer;

/** Records every record-armed channel of a take to a 24-bit stereo WAV or FLAC file of its
    own, one folder per take.

    Follows the transport's record and play requests on a 33 ms timer: a record request opens
    a take (files open, a Track hung into each armed channel's recordSink), play makes it roll,
    and the end of either closes the files and reports a summary through onStatus. Message
    thread throughout, except Track::write.
*/
class Recorder final : private juce::Timer
{
public:
    /** What the writer thread found out about one file. Written on the writer thread while
        the take runs, read on the message thread once the writer is closed. */
    struct FileStatus
    {
        /** A write, seek or flush of the file failed; it stays failed. */
        std::atomic<bool> failed { false };
        /** Frames the format accepted before the first failure. */
        std::atomic<std::int64_t> framesWritten { 0 };
        /** The end of the furthest write that the stream accepted, in bytes. */
        std::atomic<std::int64_t> streamEnd { 0 };
    };

    /** The sink that feeds one channel's file writer. */
    class Track final : public RecordSink
    {
    public:
        /** engine, when given, is the device whose rate the file was opened at. */
        Track (ChannelId channelId, std::shared_ptr<ChannelRtState> state, juce::String filePath,
               double rate, const AudioEngine* engine);

        /** Writes out what is still buffered and closes the file. Message thread. */
        ~Track() override;

        /** Audio thread: hands the block to the writer's FIFO, or drops it whole and counts it
            when the FIFO has no room, or when the device now runs at another rate than the
            file's. Never waits and never allocates; the writer thread's wake-up signal is the
            one lock it meets (JUCE's). */
        void write (const float* const* channels, int numChannels, int numSamples) override;

        /** Message thread, once the writer is closed: the seconds the file really holds. */
        double secondsOnDisk() const;

        const ChannelId channel;
        /** Kept so that recordSink can be cleared even after the channel was deleted. */
        const std::shared_ptr<ChannelRtState> rt;
        const juce::String path;
        const double sampleRate;
        FileStatus fileStatus;
        std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> writer;
        /** Samples per channel the FIFO accepted. */
        std::atomic<std::int64_t> samplesWritten { 0 };
        /** Blocks the FIFO could not take. */
        std::atomic<std::int32_t> droppedBlocks { 0 };
        /** Blocks, and their samples per channel, that came at another device rate than the
            file's, before the recorder ended the take. */
        std::atomic<std::int32_t> rateChangeBlocks { 0 };
        std::atomic<std::int64_t> rateChangeSamples { 0 };

    private:
        const AudioEngine* device;

        JUCE_DECLARE_NON_COPYABLE (Track)
    };

    /** Gives the local time a take folder is named after. */
    using Clock = std::function<juce::Time()>;

    /** The user's Documents folder (XDG), child "Kestrava", child "Recordings". */
    static juce::File defaultRecordingsRoot();

    /** Starts the writer thread and the 33 ms timer. An empty root means the default one; an
        empty clock the system's. */
    Recorder (AudioEngine& engine, Mixer& mixer, juce::File recordingsRoot = {}, Clock clock = {});

    /** Finishes a running take (reported when onStatus is still set) and stops the writer. */
    ~Recorder() override;

    /** Opens one file for a track: the format's writer on a buffered stream, a threaded writer
        on thread with a FIFO of 131072 samples per channel that flushes about once a second.
        Null with the error text for the status line when the file or the writer cannot be
        made (nothing is left behind then). */
    static std::unique_ptr<Track> openTrack (ChannelId channel, std::shared_ptr<ChannelRtState> state,
                                             const juce::File& file, int format, double rate,
                                             juce::TimeSliceThread& thread, const AudioEngine* engine,
                                             juce::String& error);

    /** Ids of the record-armed channels, in the mixer's order. */
    std::vector<ChannelId> getArmedChannels() const;

    /** The longest track's recorded time; 0 without tracks. */
    double getRecordedSeconds() const;

    /** Blocks the current tracks could not hand to their writers. */
    int getDroppedBlocks() const;

    /** 0 idle, 1 armed (files open, waiting for play), 2 rolling. */
    int getState() const noexcept { return state; }

    int getNumTracks() const noexcept { return (int) tracks.size(); }
    /** The format the current take writes: the one format had when it started. */
    int getTakeFormat() const noexcept { return takeFormat; }

    const juce::File& getRecordingsRoot() const noexcept { return recordingsRoot; }

    /** The file extension of a format: ".flac" for 1, else ".wav". */
    static juce::String extensionFor (int format);

    /** The file name a channel records to (without extension): legal, short enough for the
        file system, "Canal" when nothing is left. */
    static juce::String fileNameFor (const juce::String& channelName);

    //==============================================================================
    /** The status line: a text and whether it is an error. */
    std::function<void (const juce::String& text, bool isError)> onStatus;
    /** 0 WAV, 1 FLAC; read at the start of each take. */
    int format = 0;
    /** The current take's folder. */
    juce::File takeFolder;
    /** The last take that kept a file; empty until then. */
    juce::File lastTakeFolder;

private:
    /** Why a take ended: as the transport asked, or because the device's rate changed. */
    enum class TakeEnd
    {
        requested,
        rateChanged
    };

    /** A take whose sinks are detached, waiting until no audio callback can still use them. */
    struct EndedTake
    {
        std::vector<std::unique_ptr<Track>> tracks;
        juce::File folder;
        double sampleRate = 0.0;
        /** The device's rate when the take ended. */
        double deviceRate = 0.0;
        TakeEnd end = TakeEnd::requested;
        int callbackMark = 0;
    };

    void timerCallback() override;
    void start();
    void stop (TakeEnd end = TakeEnd::requested);
    void finishEndedTakes (bool force);
    void finish (EndedTake& take);
    void report (const juce::String& text, bool isError);

    AudioEngine& engine;
    Mixer& mixer;
    juce::File recordingsRoot;
    Clock clock;
    juce::TimeSliceThread writerThread { "Kestrava recorder" };
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<ChannelId> armedIds;
    std::vector<EndedTake> endedTakes;
    double sampleRate = 48000.0;
    int state = 0;
    int takeFormat = 0;
    bool warned = false;

    JUCE_DECLARE_NON_COPYABLE (Recorder)
};

} // namespace kestrava
