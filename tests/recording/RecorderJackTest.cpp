/*
 * Records through a running JACK server and measures the resulting files with sox, soxi and flac.
 * JackRig joins engine and mixer, SineClient supplies a known signal, and the transport's flags
 * start and stop the Recorder while the message loop is pumped. The second test runs its own
 * executable again as a child, kills it while it records, and compares the length in the file's
 * header with the data on disk. An environment variable tells that test body whether it is the
 * parent or the child.
 */
#include "recording/Recorder.h"

#include "engine/AudioEngine.h"
#include "fixtures/ChildProcessRunner.h"
#include "fixtures/JackServer.h"
#include "fixtures/PrivateNetwork.h"
#include "fixtures/TestFolders.h"
#include "mixer/Mixer.h"
#include "recording/RecordingTestSupport.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cmath>
#include <cstdlib>
#include <signal.h>

namespace kestrava
{

namespace
{
    /** Set in the child that the kill test starts: the recordings root to use. */
    constexpr const char* childRootVariable = "KESTRAVA_RECORDER_CHILD_ROOT";

    /** A JACK client of the test with one output port playing a sine. */
    class SineClient final
    {
    public:
        SineClient (double frequencyToPlay, float amplitudeToPlay)
            : frequency (frequencyToPlay), amplitude (amplitudeToPlay)
        {
            jack_status_t status {};
            // JackNoStartServer keeps JACK from launching a server by itself. Without a server
            // client stays null, connectTo returns false and the destructor does nothing.
            client = jack_client_open ("kestrava-test-sine", JackNoStartServer, &status);
            if (client == nullptr)
                return;
            port = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            rate = (double) jack_get_sample_rate (client);
            // Port, rate and callback are in place before jack_activate, because from then on
            // JACK's own thread may call process and read them.
            jack_set_process_callback (client, process, this);
            jack_activate (client);
        }

        ~SineClient()
        {
            if (client != nullptr)
            {
                // Stops the callback first, so that process cannot run on an object that is being
                // destroyed.
                jack_deactivate (client);
                jack_client_close (client);
            }
        }

        bool connectTo (const char* destination)
        {
            // JACK connects only ports of active clients, so this relies on the activation in the
            // constructor.
            return client != nullptr && jack_connect (client, jack_port_name (port), destination) == 0;
        }

        // Constant, so the test can compute its expected values from them while JACK's thread
        // reads them.
        const double frequency;
        const float amplitude;

    private:
        // JACK takes a plain function, so the object travels in arg. This runs on the real-time
        // thread and must not lock, allocate or wait.
        static int process (jack_nframes_t frames, void* arg)
        {
            auto& self = *static_cast<SineClient*> (arg);
            auto* samples = static_cast<float*> (jack_port_get_buffer (self.port, frames));
            // At 1000 Hz and 48000 frames a second this is 2 pi / 48, about 0.131 radians, or 48
            // samples a cycle.
            const auto step = 2.0 * M_PI * self.frequency / self.rate;
            for (jack_nframes_t i = 0; i < frames; ++i)
            {
                samples[i] = self.amplitude * (float) std::sin (self.phase);
                self.phase += step;
            }
            // The phase carries over to the next block so that the wave has no jump at the seam;
            // the remainder keeps it small, and with it the rounding error.
            self.phase = std::fmod (self.phase, 2.0 * M_PI);
            return 0;
        }

        jack_client_t* client = nullptr;
        jack_port_t* port = nullptr;
        double rate = 48000.0;
        double phase = 0.0;
    };

    /** sox's statistics of one side (1 left, 2 right) of a file: the value of one label, such
        as "Rough   frequency". */
    double soxStat (const juce::File& file, int side, const juce::String& label)
    {
        std::string output;
        // remix picks out one side, so stat measures that side alone, and -n means no audio is
        // written. The -1 for a failed command lies outside the tolerance of every value expected
        // below.
        if (test::runCommand ({ "sox", file.getFullPathName().toStdString(), "-n", "remix", std::to_string (side), "stat" }, output) != 0)
            return -1.0;
        return test::numberAfter (juce::String (output), label + ":");
    }

    /** An engine on JACK and a mixer. The server is the test's own, or the parent's in a
        child, and must run before the engine first looks for devices. */
    struct JackRig
    {
        // Without its own server the second half is not evaluated: nothing is started, and
        // serverUp is true because the parent's server is in use.
        explicit JackRig (bool ownServer) : serverUp (! ownServer || server.start (48000, 256, 2, 2)) {}

        bool start()
        {
            if (! serverUp)
            {
                error = "jackd did not start";
                return false;
            }
            error = engine.initialiseAudioDevice();
            // An engine that opened another kind of device may report no error, so the type is
            // checked as well.
            if (error.isEmpty() && engine.getDeviceInfo().typeName != "JACK")
                error = "not on JACK: " + engine.getDeviceInfo().typeName + " " + engine.getDeviceInfo().name;
            // Waits for the device only when there is no error, so a failed start returns at once.
            return error.isEmpty() && test::pumpUntil ([this] { return engine.isDeviceRunning(); });
        }

        ChannelId addArmedChannel (const std::string& name, float gainDb)
        {
            const auto id = mixer.addChannel (ChannelKind::input, name);
            // Index 0 is the first hardware input, the one the sine reaches as in_1.
            mixer.setInput (id, { InputType::hardware, 0, false });
            mixer.setGainDb (id, gainDb);
            mixer.findChannel (id)->rt->recordArm.store (true);
            return id;
        }

        // The order of these members matters. The server is started before the engine is
        // constructed and outlives it, and the mixer comes after the engine whose mailbox its
        // callback publishes to.
        test::TemporaryHome home;
        test::JackServer server;
        bool serverUp;
        AudioEngine engine;
        Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); } };
        juce::String error;
    };

    /** In the child: records one channel until the parent kills the process. */
    void recordUntilKilled (const juce::File& root)
    {
        JackRig rig (false);
        ASSERT_TRUE (rig.start()) << rig.error;
        // The signal does not matter here, since the parent only compares amounts of audio.
        rig.addArmedChannel ("Vox", 0.0f);

        Recorder recorder (rig.engine, rig.mixer, root);
        rig.engine.transport.recordArmed.store (true);
        rig.engine.transport.playRequested.store (true);
        // The condition is never true, so this just keeps the message loop running for up to a
        // minute. Getting past it means that the kill never came.
        test::pumpUntil ([] { return false; }, 60000);
        FAIL() << "the parent did not kill the recorder";
    }

    /** Where a WAV file's sample data starts, from its chunk list; 0 when there is no data chunk. */
    juce::int64 wavDataStart (const juce::File& file)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk() || in.readInt() != (int) juce::ByteOrder::littleEndianInt ("RIFF"))
            return 0;
        // The chunks start after 12 bytes: "RIFF", a size of 4 bytes and "WAVE".
        in.setPosition (12);
        while (! in.isExhausted())
        {
            const auto id = in.readInt();
            // Going through the unsigned type keeps a size of 2 GiB or more from turning negative
            // and moving the position backwards.
            const auto size = (juce::int64) (juce::uint32) in.readInt();
            // Returns the position just behind the size field. The size itself is not used,
            // because in a file cut short it can lag behind the data.
            if (id == (int) juce::ByteOrder::littleEndianInt ("data"))
                return in.getPosition();
            // RIFF pads chunks to an even length, so one of 27 bytes takes up 28. Without the
            // extra byte every later id would be read out of step.
            in.setPosition (in.getPosition() + size + (size & 1));
        }
        return 0;
    }
}

TEST (RecorderJack, everyArmedChannelRecordsTheSineItCarriesToA24BitStereoFile)
{
    JackRig rig (true);
    ASSERT_TRUE (rig.start()) << rig.error;

    SineClient sine (1000.0, 0.25f);
    ASSERT_TRUE (sine.connectTo ("Kestrava:in_1"));

    struct ArmedChannel
    {
        const char* name;
        float gainDb;
        const char* fileName;
    };
    // The second "Vox" must not overwrite the first and gets a number. A name made up entirely of
    // characters unfit for a file name falls back to "Canal".
    const ArmedChannel channels[] { { "Vox", 0.0f, "Vox" }, { "Vox", -6.0f, "Vox2" }, { "<>:?*|", -12.0f, "Canal" } };
    for (const auto& channel : channels)
        rig.addArmedChannel (channel.name, channel.gainDb);

    Recorder recorder (rig.engine, rig.mixer, rig.home.getFolder().getChildFile ("Takes"));
    std::vector<std::pair<juce::String, bool>> messages;
    recorder.onStatus = [&] (const juce::String& text, bool isError) { messages.emplace_back (text, isError); };
    auto& transport = rig.engine.transport;

    struct Case
    {
        const char* name;
        int format;
        const char* extension;
    };
    for (const auto& c : { Case { "WAV", 0, ".wav" }, Case { "FLAC", 1, ".flac" } })
    {
        SCOPED_TRACE (c.name);
        recorder.format = c.format;
        transport.recordArmed.store (true);
        // The recorder has to be ready before the transport rolls; otherwise the first frames
        // could be missing and the length check below would fail.
        ASSERT_TRUE (test::pumpUntil ([&] { return recorder.getState() == 1; }));

        // The transport need not stand at zero in the second pass, so the length is taken as a
        // difference.
        const auto secondsBefore = transport.publishedSeconds.load();
        const auto count = messages.size();
        transport.playRequested.store (true);
        ASSERT_TRUE (test::pumpUntil ([&] { return recorder.getRecordedSeconds() >= 2.0; }));
        transport.playRequested.store (false);
        transport.recordArmed.store (false);
        // One status message ends each take, and the files are examined only after it. Its flag
        // tells whether it reports an error.
        ASSERT_TRUE (test::pumpUntil ([&] { return messages.size() == count + 1; }));
        EXPECT_FALSE (messages.back().second) << messages.back().first;

        const auto rolledFrames = (transport.publishedSeconds.load() - secondsBefore) * 48000.0;
        const auto folder = recorder.lastTakeFolder;
        // Comparing the whole list also shows that the take left no other file behind.
        EXPECT_EQ (test::fileNamesIn (folder), juce::String ("Canal") + c.extension + ", Vox" + c.extension + ", Vox2" + c.extension);

        for (const auto& channel : channels)
        {
            SCOPED_TRACE (channel.fileName);
            const auto file = folder.getChildFile (juce::String (channel.fileName) + c.extension);
            EXPECT_EQ (test::soxi (file, "-c"), "2");
            EXPECT_EQ (test::soxi (file, "-b"), "24");
            EXPECT_EQ (test::soxi (file, "-r"), "48000");
            // Allows for one JACK block of 256 frames, so a roll of 2 s may give 96000 frames, 256
            // more or fewer.
            EXPECT_NEAR (test::soxi (file, "-s").getDoubleValue(), rolledFrames, 256.0);

            if (c.format == 1)
            {
                std::string output;
                // Decodes the whole file and checks it against its stored checksums, which soxi
                // does not do as it reads the header.
                EXPECT_EQ (test::runCommand ({ "flac", "-t", "-s", file.getFullPathName().toStdString() }, output), 0) << output;
            }

            // The mono input is heard on both sides.
            const auto peak = sine.amplitude * std::pow (10.0f, channel.gainDb / 20.0f);
            // The gain scales the peak: -6 dB gives 0.25 * 10^(-0.3), about 0.125. The RMS of a
            // sine is its peak divided by the root of 2, here about 0.089.
            for (const auto side : { 1, 2 })
            {
                SCOPED_TRACE (side);
                EXPECT_NEAR (soxStat (file, side, "Rough   frequency"), sine.frequency, 5.0);
                EXPECT_NEAR (soxStat (file, side, "Maximum amplitude"), peak, peak * 0.01);
                EXPECT_NEAR (soxStat (file, side, "RMS     amplitude"), peak / std::sqrt (2.0), peak * 0.02);
            }
        }
    }
}

TEST (RecorderJack, aKilledRecorderLeavesHeadersThatCoverAllButTheLastSecond)
{
    // The child has to leave here, or it would go on to start a server and a child of its own.
    if (const auto* root = std::getenv (childRootVariable))
    {
        recordUntilKilled (juce::File (root));
        return;
    }

    test::TemporaryHome home;
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2));

    const auto root = home.getFolder().getChildFile ("Takes");
    test::ChildProcessRunner child;
    const auto log = home.getFolder().getChildFile ("child.log").getFullPathName().toStdString();
    // The filter limits the child to this one test, and the variable carries the root that the
    // parent searches. The child's output goes to the log, which is shown if no file grows in
    // time.
    ASSERT_TRUE (child.start ({ test::currentExecutable(),
                                "--gtest_filter=RecorderJack.aKilledRecorderLeavesHeadersThatCoverAllButTheLastSecond" },
                              { std::string (childRootVariable) + "=" + root.getFullPathName().toStdString() }, log));

    // Killed once its file holds 3.5 s of audio.
    constexpr double rate = 48000.0, bytesPerFrame = 6.0;
    juce::File file;
    // A frame is two channels of 3 bytes, so the limit is 3.5 * 48000 * 6 = 1008000 bytes. The
    // folder is searched again each time, because the file appears only once the child is
    // recording.
    ASSERT_TRUE (test::waitUntil ([&] {
        const auto found = root.findChildFiles (juce::File::findFiles, true, "*.wav");
        if (found.isEmpty())
            return false;
        file = found.getFirst();
        return (double) file.getSize() > 3.5 * rate * bytesPerFrame;
    }, 30000)) << juce::File (log).loadFileAsString();
    // SIGKILL cannot be caught, so no destructor or closing step runs and the header stays as the
    // recorder last wrote it.
    ASSERT_EQ (kill (child.getPid(), SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE (child.waitForExit (10000, status));

    const auto dataStart = wavDataStart (file);
    ASSERT_GT (dataStart, 0);
    // Worked out from the bytes on disk and not from the header. The result can be a fraction if
    // the last write stopped inside a frame.
    const auto framesInFile = (double) (file.getSize() - dataStart) / bytesPerFrame;
    const auto framesInHeader = test::soxi (file, "-s").getDoubleValue();
    EXPECT_GE (framesInFile, 3.5 * rate);
    // A header ahead of the data would promise frames that are not in the file.
    EXPECT_LE (framesInHeader, framesInFile);
    // 1.1 s is 52800 frames, so a file of 168000 frames needs a header that covers at least
    // 115200.
    EXPECT_GE (framesInHeader, framesInFile - 1.1 * rate) << "the header must follow the data within about a second";
}

} // namespace kestrava
