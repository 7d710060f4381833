/*
 * Runs AudioEngine against a real JACK server that is started once for the suite and shared by its
 * tests. One test opens the device, watches the callback count rise and looks for the ports from
 * outside with jack_lsp. The other reduces the inputs to one, waits for the setup to be written to
 * disk and checks that a second engine starts with it. Each test has a temporary home of its own.
 */
#include "engine/AudioEngine.h"

#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    struct AudioEngineJackTest : ::testing::Test
    {
        static void SetUpTestSuite()
        {
            server = std::make_unique<test::JackServer>();
            if (! server->start (48000, 256))
                server.reset();
        }

        static void TearDownTestSuite() { server.reset(); }

        void SetUp() override
        {
            // A fatal failure in SetUp makes Google Test skip the test body, so the tests can use
            // server without checking it.
            if (server == nullptr)
                FAIL() << "the private JACK server did not start";
        }

        static std::unique_ptr<test::JackServer> server;
        test::TemporaryHome home;
    };

    std::unique_ptr<test::JackServer> AudioEngineJackTest::server;
}

TEST_F (AudioEngineJackTest, opensTheDummyDeviceAndRunsTheCallback)
{
    AudioEngine engine;
    const auto error = engine.initialiseAudioDevice();
    ASSERT_TRUE (error.isEmpty()) << error;

    const auto info = engine.getDeviceInfo();
    EXPECT_TRUE (info.isOpen);
    EXPECT_EQ (info.typeName, juce::String ("JACK"));
    EXPECT_EQ (info.sampleRate, 48000.0);
    EXPECT_EQ (info.bufferSize, 256);
    EXPECT_EQ (info.numActiveInputs, 2);
    EXPECT_EQ (info.numActiveOutputs, 2);
    EXPECT_EQ (engine.getActiveInputChannelNames().size(), 2);

    const auto before = engine.getCallbackCount();
    // More than 20 further blocks of 256 samples take about 0.11 s at 48 kHz.
    EXPECT_TRUE (test::pumpUntil ([&] { return engine.getCallbackCount() > before + 20; }));
    EXPECT_TRUE (engine.isDeviceRunning());
    EXPECT_EQ (engine.getSampleRate(), 48000.0);

    std::string ports;
    ASSERT_EQ (server->runClient ({ "jack_lsp" }, ports), 0);
    EXPECT_NE (ports.find ("Kestrava:in_1"), std::string::npos) << ports;
    EXPECT_NE (ports.find ("Kestrava:out_2"), std::string::npos) << ports;
}

TEST_F (AudioEngineJackTest, aChangedDeviceSetupIsSavedAndReadBackAtTheNextStart)
{
    const auto stateFile = home.getSettingsFolder().getChildFile ("AudioDevice.xml");
    {
        // This scope destroys the first engine before the second one is made.
        AudioEngine engine;
        ASSERT_TRUE (engine.initialiseAudioDevice().isEmpty());

        auto setup = engine.deviceManager.getAudioDeviceSetup();
        setup.inputChannels.clear();
        setup.inputChannels.setBit (0);
        // While this flag is set, the device manager replaces the channel mask with its defaults.
        setup.useDefaultInputChannels = false;
        // Passing true marks the setup as explicitly chosen; the device manager provides state to
        // save only for such setups.
        ASSERT_TRUE (engine.deviceManager.setAudioDeviceSetup (setup, true).isEmpty());

        ASSERT_TRUE (test::pumpUntil ([&] { return stateFile.existsAsFile(); }));
        EXPECT_TRUE (test::pumpUntil ([&] { return engine.getDeviceInfo().numActiveInputs == 1; }));
    }

    const auto xml = juce::parseXML (stateFile);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("DEVICESETUP"));

    AudioEngine engine;
    ASSERT_TRUE (engine.initialiseAudioDevice().isEmpty());
    EXPECT_EQ (engine.getDeviceInfo().numActiveInputs, 1) << "the saved setup is used at the next start";
}

} // namespace kestrava
