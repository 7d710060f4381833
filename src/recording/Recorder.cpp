#include "recording/Recorder.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"

#include <algorithm>

namespace kestrava
{

namespace
{
    constexpr int fifoSamples = 131072;
    constexpr int streamBufferBytes = 16384;

    /** Passes everything to the file and notes in the track's FileStatus what did not reach
        it: JUCE's writers and its threaded writer drop the results of their writes. */
    class CheckedStream final : public juce::OutputStream
    {
    public:
        CheckedStream (std::unique_ptr<juce::FileOutputStream> fileToUse, Recorder::FileStatus& statusToUse)
            : file (std::move (fileToUse)), status (statusToUse)
        {
        }

        void flush() override
        {
            file->flush();
            check (true);
        }

        bool setPosition (juce::int64 position) override
        {
            return check (file->setPosition (position));
        }

        juce::int64 getPosition() override { return file->getPosition(); }

        bool write (const void* data, size_t numBytes) override
        {
            if (! check (file->write (data, numBytes)))
                return false;

            const auto end = file->getPosition();
            if (end > status.streamEnd.load (std::memory_order_relaxed))
                status.streamEnd.store (end, std::memory_order_relaxed);
            return true;
        }

    private:
        /** Also catches a buffer flush inside the file stream that failed unreported. */
        bool check (bool ok)
        {
            if (! ok || file->getStatus().failed())
            {
                status.failed.store (true, std::memory_order_relaxed);
                return false;
            }
            return true;
        }

        std::unique_ptr<juce::FileOutputStream> file;
        Recorder::FileStatus& status;
    };

    /** The format's writer, with the first failure and the frames written before it kept in
        the track's FileStatus. */
    class CheckedWriter final : public juce::AudioFormatWriter
    {
    public:
        CheckedWriter (std::unique_ptr<juce::AudioFormatWriter> writerToUse, Recorder::FileStatus& statusToUse)
            : juce::AudioFormatWriter (nullptr, writerToUse->getFormatName(), writerToUse->getSampleRate(),
                                       (unsigned int) writerToUse->getNumChannels(),
                                       (unsigned int) writerToUse->getBitsPerSample()),
              writer (std::move (writerToUse)),
              status (statusToUse)
        {
            usesFloatingPointData = writer->isFloatingPoint();
        }

        bool write (const int** samples, int numSamples) override
        {
            if (status.failed.load (std::memory_order_relaxed))
                return false;

            if (! writer->write (samples, numSamples) || status.failed.load (std::memory_order_relaxed))
            {
                status.failed.store (true, std::memory_order_relaxed);
                return false;
            }

            status.framesWritten.fetch_add (numSamples, std::memory_order_relaxed);
            return true;
        }

        bool flush() override { return writer->flush(); }

    private:
        std::unique_ptr<juce::AudioFormatWriter> writer;
        Recorder::FileStatus& status;
    };

    /** "Take (time)", with " (2)", " (3)" ... when a take of the same second exists. */
    juce::File freeTakeFolder (const juce::File& root, const juce::String& name)
    {
        auto folder = root.getChildFile (name);
        for (int number = 2; folder.exists(); ++number)
            folder = root.getChildFile (name + " (" + juce::String (number) + ")");
        return folder;
    }
}

//==============================================================================
Recorder::Track::Track (ChannelId channelId, std::shared_ptr<ChannelRtState> state, juce::String filePath,
                        double rate, const AudioEngine* engine)
    : channel (channelId), rt (std::move (state)), path (std::move (filePath)), sampleRate (rate), device (engine)
{
}

Recorder::Track::~Track()
{
    writer.reset();
}

void Recorder::Track::write (const float* const* channels, int numChannels, int numSamples)
{
    if (numSamples <= 0)
        return;

    if (writer == nullptr)
    {
        droppedBlocks.fetch_add (1, std::memory_order_relaxed);
        return;
    }

    // The device restarted at another rate: these blocks would play at the wrong speed in this
    // file. The recorder ends the take at its next tick and says what was lost meanwhile.
    if (device != nullptr && device->getSampleRate() != sampleRate)
    {
        rateChangeBlocks.fetch_add (1, std::memory_order_relaxed);
        rateChangeSamples.fetch_add (numSamples, std::memory_order_relaxed);
        return;
    }

    jassert (numChannels >= 1);
    const float* pair[2] { channels[0], numChannels > 1 ? channels[1] : channels[0] };

    if (writer->write (pair, numSamples))
        samplesWritten.fetch_add (numSamples, std::memory_order_relaxed);
    else
        droppedBlocks.fetch_add (1, std::memory_order_relaxed);
}

double Recorder::Track::secondsOnDisk() const
{
    if (! (sampleRate > 0.0))
        return 0.0;

    auto frames = (double) fileStatus.framesWritten.load (std::memory_order_relaxed);

    // What the stream still held when a write failed is lost: count only what the file holds.
    const auto end = fileStatus.streamEnd.load (std::memory_order_relaxed);
    const auto size = juce::File (path).getSize();
    if (end > 0 && size < end)
        frames *= (double) size / (double) end;

    return frames / sampleRate;
}

//==============================================================================
juce::File Recorder::defaultRecordingsRoot()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
        .getChildFile ("Kestrava")
        .getChildFile ("Recordings");
}

Recorder::Recorder (AudioEngine& engineToUse, Mixer& mixerToUse, juce::File root, Clock clockToUse)
    : engine (engineToUse),
      mixer (mixerToUse),
      recordingsRoot (root == juce::File() ? defaultRecordingsRoot() : std::move (root)),
      clock (clockToUse != nullptr ? std::move (clockToUse) : Clock ([] { return juce::Time::getCurrentTime(); }))
{
    writerThread.startThread();
    startTimer (33);
}

Recorder::~Recorder()
{
    stopTimer();
    stop();

    finishEndedTakes (false);
    if (! endedTakes.empty())
        finishEndedTakes (engine.waitForAudioCallbacks (2000));

    // A take that a hung audio thread may still be writing into is never freed.
    for (auto& take : endedTakes)
        for (auto& track : take.tracks)
            (void) track.release();
    endedTakes.clear();

    writerThread.stopThread (5000);
}

std::unique_ptr<Recorder::Track> Recorder::openTrack (ChannelId channel, std::shared_ptr<ChannelRtState> state,
                                                      const juce::File& file, int format, double rate,
                                                      juce::TimeSliceThread& thread, const AudioEngine* engine,
                                                      juce::String& error)
{
    auto track = std::make_unique<Track> (channel, std::move (state), file.getFullPathName(), rate, engine);

    auto fileStream = std::make_unique<juce::FileOutputStream> (file, (size_t) streamBufferBytes);
    if (! fileStream->openedOk())
    {
        error = "Nu pot crea fisierul: " + file.getFullPathName();
        return nullptr;
    }

    auto stream = std::make_unique<CheckedStream> (std::move (fileStream), track->fileStatus);

    std::unique_ptr<juce::AudioFormat> audioFormat;
    if (format == 1)
        audioFormat = std::make_unique<juce::FlacAudioFormat>();
    else
        audioFormat = std::make_unique<juce::WavAudioFormat>();

    std::unique_ptr<juce::AudioFormatWriter> writer (audioFormat->createWriterFor (stream.get(), rate, 2, 24, {}, 0));
    if (writer == nullptr)
    {
        error = "Formatul de inregistrare nu a putut fi initializat pentru " + file.getFileName();
        stream.reset();
        file.deleteFile();
        return nullptr;
    }
    stream.release(); // the format's writer owns it now

    track->writer = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (
        new CheckedWriter (std::move (writer), track->fileStatus), thread, fifoSamples);

    // A header rewritten about once a second keeps a killed take playable up to then.
    track->writer->setFlushInterval (std::max (1, juce::roundToInt (rate)));
    return track;
}

std::vector<ChannelId> Recorder::getArmedChannels() const
{
    std::vector<ChannelId> armed;
    for (const auto& channel : mixer.channels)
        if (channel.rt->recordArm.load (std::memory_order_relaxed))
            armed.push_back (channel.id);
    return armed;
}

double Recorder::getRecordedSeconds() const
{
    if (tracks.empty() || ! (sampleRate > 0.0))
        return 0.0;

    std::int64_t longest = 0;
    for (const auto& track : tracks)
        longest = std::max (longest, track->samplesWritten.load (std::memory_order_relaxed));
    return (double) longest / sampleRate;
}

int Recorder::getDroppedBlocks() const
{
    int dropped = 0;
    for (const auto& track : tracks)
        dropped += track->droppedBlocks.load (std::memory_order_relaxed);
    return dropped;
}

juce::String Recorder::extensionFor (int format)
{
    return format == 1 ? ".flac" : ".wav";
}

juce::String Recorder::fileNameFor (const juce::String& channelName)
{
    auto name = juce::File::createLegalFileName (channelName);

    // A file name holds at most 255 bytes here, and 128 characters can be more: leave room for
    // a number and the extension.
    while (name.getNumBytesAsUTF8() > 240)
        name = name.dropLastCharacters (1);

    return name.isEmpty() ? juce::String ("Canal") : name;
}

//==============================================================================
void Recorder::timerCallback()
{
    finishEndedTakes (false);

    const auto recordRequested = engine.transport.recordArmed.load (std::memory_order_relaxed);
    const auto playRequested = engine.transport.playRequested.load (std::memory_order_relaxed);

    // A file has one rate: a device restarted at another ends the take, and with the record
    // request still on the next tick opens a new one at the new rate.
    if (state != 0 && engine.isDeviceRunning() && engine.getSampleRate() != sampleRate)
    {
        stop (TakeEnd::rateChanged);
        return;
    }

    switch (state)
    {
        case 0:
            if (recordRequested)
                start();
            else
                warned = false;
            break;

        case 1:
            if (! recordRequested)
                stop();
            else if (playRequested)
                state = 2;
            else if (getArmedChannels() != armedIds)
                stop(); // the next tick opens a take with the new set
            break;

        default:
            if (! recordRequested || ! playRequested)
                stop();
            break;
    }
}

void Recorder::start()
{
    const auto armed = getArmedChannels();
    if (armed.empty())
    {
        if (! warned && engine.transport.playRequested.load (std::memory_order_relaxed))
        {
            report ("Inregistrarea este armata, dar niciun canal nu are butonul R apasat.", true);
            warned = true;
        }
        return;
    }

    // Only a running device says at which rate its blocks come.
    const auto info = engine.getDeviceInfo();
    const auto rate = engine.getSampleRate();
    if (! info.isOpen || ! engine.isDeviceRunning() || ! (rate > 0.0))
        return;

    sampleRate = rate;

    // Every take its own folder: a later take of the same second must not share, and then
    // clean up, an earlier one's.
    takeFolder = freeTakeFolder (recordingsRoot, "Take " + clock().formatted ("%Y-%m-%d %H-%M-%S"));
    if (takeFolder.createDirectory().failed())
    {
        report ("Nu pot crea folderul de inregistrare: " + takeFolder.getFullPathName(), true);
        engine.transport.recordArmed.store (false, std::memory_order_relaxed);
        return;
    }

    takeFormat = format;
    const auto extension = extensionFor (takeFormat);
    for (const auto id : armed)
    {
        auto* channel = mixer.findChannel (id);
        if (channel == nullptr)
            continue;

        const auto file = takeFolder.getNonexistentChildFile (fileNameFor (juce::String::fromUTF8 (channel->name.c_str())),
                                                              extension, false);
        juce::String error;
        auto track = openTrack (id, channel->rt, file, takeFormat, sampleRate, writerThread, &engine, error);
        if (track == nullptr)
        {
            report (error, true);
            continue;
        }

        // release: the track is complete before the audio thread can see it
        channel->rt->recordSink.store (track.get(), std::memory_order_release);
        tracks.push_back (std::move (track));
    }

    if (tracks.empty())
    {
        takeFolder.deleteFile(); // only when empty
        engine.transport.recordArmed.store (false, std::memory_order_relaxed);
        return;
    }

    armedIds = armed;
    state = 1;
}

void Recorder::stop (TakeEnd end)
{
    if (tracks.empty())
    {
        state = 0;
        return;
    }

    EndedTake take;
    for (auto& track : tracks)
    {
        // Only our own track: a newer take may already hang in this channel.
        RecordSink* expected = track.get();
        track->rt->recordSink.compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel);
    }

    take.callbackMark = engine.getCallbackCount();
    const auto seen = engine.waitForAudioCallbacks (500);

    take.tracks = std::move (tracks);
    tracks.clear();
    take.folder = takeFolder;
    take.sampleRate = sampleRate;
    take.deviceRate = engine.getSampleRate();
    take.end = end;
    armedIds.clear();
    state = 0;

    // A block still in flight may be writing into these tracks: they wait for a later tick.
    if (seen)
        finish (take);
    else
        endedTakes.push_back (std::move (take));
}

void Recorder::finishEndedTakes (bool force)
{
    for (auto it = endedTakes.begin(); it != endedTakes.end();)
    {
        const auto safe = force || ! engine.isDeviceRunning()
                          || engine.getCallbackCount() - it->callbackMark >= 2;
        if (! safe)
        {
            ++it;
            continue;
        }

        auto take = std::move (*it);
        it = endedTakes.erase (it);
        finish (take);
    }
}

void Recorder::finish (EndedTake& take)
{
    int dropped = 0;
    std::int64_t longest = 0;
    int refused = 0;
    std::int64_t refusedSamples = 0;
    for (const auto& track : take.tracks)
    {
        dropped += track->droppedBlocks.load (std::memory_order_relaxed);
        longest = std::max (longest, track->samplesWritten.load (std::memory_order_relaxed));
        // Every track is handed the same blocks: the one that was handed most says what was lost.
        if (const auto blocks = track->rateChangeBlocks.load (std::memory_order_relaxed); blocks > refused)
        {
            refused = blocks;
            refusedSamples = track->rateChangeSamples.load (std::memory_order_relaxed);
        }
    }
    const auto seconds = take.sampleRate > 0.0 ? (double) longest / take.sampleRate : 0.0;
    const auto endedAtRateChange = take.end == TakeEnd::rateChanged || refused > 0;

    int kept = 0;
    juce::StringArray failures;
    for (auto& track : take.tracks)
    {
        track->writer.reset(); // writes out the FIFO and closes the file

        const juce::File file (track->path);
        if (track->samplesWritten.load (std::memory_order_relaxed) > 0)
        {
            ++kept;

            // A last buffer that did not fit leaves the file shorter than what was written.
            if (file.getSize() < track->fileStatus.streamEnd.load (std::memory_order_relaxed))
                track->fileStatus.failed.store (true, std::memory_order_relaxed);

            if (track->fileStatus.failed.load (std::memory_order_relaxed))
                failures.add (file.getFileName() + " are doar " + juce::String (track->secondsOnDisk(), 1) + " s");
        }
        else if (track->path.isNotEmpty() && file.exists())
        {
            file.deleteFile();
        }
    }
    take.tracks.clear();

    if (kept == 0)
    {
        take.folder.deleteFile(); // only when nothing else is in it
        return;
    }

    lastTakeFolder = take.folder;

    juce::String text ("Inregistrat " + juce::String (kept) + (kept == 1 ? " fisier, " : " fisiere, ")
                       + juce::String (seconds, 1) + " s, in " + take.folder.getFullPathName());
    if (dropped > 0)
        text << "  (ATENTIE: " << dropped << " blocuri pierdute, discul nu a tinut pasul)";
    if (endedAtRateChange)
        text << "  (ATENTIE: inregistrarea s-a oprit la schimbarea frecventei dispozitivului la "
             << juce::roundToInt (take.deviceRate) << " Hz; " << refused << " blocuri pierdute, "
             << juce::String (take.deviceRate > 0.0 ? (double) refusedSamples / take.deviceRate : 0.0, 1) << " s)";
    if (! failures.isEmpty())
        text << "  (EROARE de scriere pe disc: " << failures.joinIntoString (", ") << ")";

    report (text, dropped > 0 || endedAtRateChange || ! failures.isEmpty());
}

void Recorder::report (const juce::String& text, bool isError)
{
    if (onStatus != nullptr)
        onStatus (text, isError);
}

} // namespace kestrava
