// Start-up recovery with the real program: a session whose plug-in takes the process down
// while it is restored, or in its first blocks of audio, must not lock the user out; and
// changes that were never saved come back at the next start, whether the program was closed
// or killed.

#include "session/DocumentFile.h"
#include "session/DocumentValues.h"
#include "session/JsonFormat.h"
#include "session/Session.h"
#include "ui/Palette.h"
#include "fixtures/ChildProcessRunner.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"
#include "fixtures/VirtualDisplay.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>

namespace kestrava
{

namespace
{
    /** The host's saved state of a test plug-in whose own state is replaced by text (of the
        same length as the default "KestravaTest state"), without giving it to any plug-in. */
    juce::MemoryBlock hostStateSaying (juce::AudioPluginFormatManager& formats, const juce::String& text)
    {
        juce::PluginDescription description;
        juce::String error;
        auto instance = test::createPluginInstance (formats, test::testPluginBundle ("KestravaTest"), 48000.0, 256,
                                                    description, error);
        EXPECT_NE (instance, nullptr) << error;
        juce::MemoryBlock saved;
        instance->getStateInformation (saved);
        auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        EXPECT_NE (xml, nullptr);

        const juce::String original = "KestravaTest state";
        jassert (original.length() == text.length());
        for (auto* element : xml->getChildIterator())
        {
            juce::MemoryBlock data;
            if (! data.fromBase64Encoding (element->getAllSubText().trim()))
                continue;
            auto* bytes = static_cast<char*> (data.getData());
            for (size_t i = 0; i + (size_t) original.length() <= data.getSize(); ++i)
                if (std::memcmp (bytes + i, original.toRawUTF8(), (size_t) original.length()) == 0)
                    std::memcpy (bytes + i, text.toRawUTF8(), (size_t) text.length());
            element->deleteAllTextElements();
            element->addTextElement (data.toBase64Encoding());
        }

        juce::MemoryBlock edited;
        juce::AudioProcessor::copyXmlToBinary (*xml, edited);
        return edited;
    }

    /** The installed plug-ins, so that a program started with this catalogue has nothing left
        for its background scan to examine. */
    void addInstalledPlugins (juce::AudioPluginFormatManager& formats, juce::KnownPluginList& catalogue)
    {
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/usr/lib/vst3"), false, "*.vst3", juce::File::findDirectories))
        {
            juce::PluginDescription description;
            if (test::describePlugin (formats, entry.getFile(), description))
                catalogue.addType (description);
        }
    }

    /** The id of the top-level window named Kestrava that the process with this pid made; empty
        until it exists. A process that has just died can still have its window listed until the
        X server has seen its connection close, so the name alone can find the wrong one. */
    std::string findWindow (const test::VirtualDisplay& display, int pid)
    {
        std::string tree;
        test::runCommand ({ "xwininfo", "-display", display.getDisplay(), "-root", "-tree" }, tree, 5000);
        for (auto at = tree.find ("\"Kestrava\": (\"Kestrava\""); at != std::string::npos;
             at = tree.find ("\"Kestrava\": (\"Kestrava\"", at + 1))
        {
            const auto lineStart = tree.rfind ('\n', at) + 1;
            const auto line = tree.substr (lineStart, at - lineStart);
            const auto idStart = line.find ("0x");
            if (idStart == std::string::npos)
                continue;
            const auto id = line.substr (idStart, line.find (' ', idStart) - idStart);
            std::string owner;
            test::runCommand ({ "xprop", "-display", display.getDisplay(), "-id", id, "_NET_WM_PID" }, owner, 5000);
            const auto value = owner.find ("= ");
            if (value != std::string::npos && std::atoi (owner.c_str() + value + 2) == pid)
                return id;
        }
        return {};
    }
    /** Whether the window manager has framed and shown the window: it is listed from its
        creation on, and input or a screenshot before this finds nothing to act on. */
    bool isShown (const test::VirtualDisplay& display, const std::string& window, std::string& output)
    {
        test::runCommand ({ "xprop", "-display", display.getDisplay(), "-id", window, "WM_STATE", "_NET_FRAME_EXTENTS" }, output, 5000);
        return output.find ("Normal") != std::string::npos && output.find ("_NET_FRAME_EXTENTS(CARDINAL) =") != std::string::npos;
    }

    /** The status strip's text as the main window draws a message there: a 1070 x 26 px box at
        x 168 in the bottom 26 px of a 1280 x 800 window, font height 12. */
    juce::Image statusMessageImage (const juce::String& text, juce::Colour colour)
    {
        juce::Image image (juce::Image::RGB, 1070, 26, true);
        juce::Graphics g (image);
        g.fillAll (Palette::panelDark);
        g.setColour (colour);
        g.setFont (juce::Font (12.0f));
        g.drawText (text, image.getBounds(), juce::Justification::centredLeft, true);
        return image;
    }

    /** The share of the pixels of expected that the screenshot's status text box shows
        otherwise; 1 when the screenshot cannot be read. */
    double statusMismatch (const juce::File& screenshot, const juce::Image& expected)
    {
        const auto shot = juce::ImageFileFormat::loadFrom (screenshot);
        if (shot.getWidth() != 1280 || shot.getHeight() != 800)
            return 1.0;

        int differing = 0;
        for (int y = 0; y < expected.getHeight(); ++y)
            for (int x = 0; x < expected.getWidth(); ++x)
            {
                const auto a = expected.getPixelAt (x, y);
                const auto b = shot.getPixelAt (168 + x, 774 + y);
                if (std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue()) > 24)
                    ++differing;
            }
        return (double) differing / (expected.getWidth() * expected.getHeight());
    }

    /** The real program on a private display and JACK server, in a home of its own. */
    struct Program
    {
        Program (const test::VirtualDisplay& displayToUse, const std::vector<std::string>& environmentToUse, const juce::File& logFile)
            : display (displayToUse), environment (environmentToUse), log (logFile)
        {
        }

        /** Starts it and waits until its window is shown. */
        bool start()
        {
            if (! app.start ({ KESTRAVA_APP_PATH }, environment, log.getFullPathName().toStdString()))
                return false;
            std::string output;
            return test::waitUntil ([&] { window = findWindow (display, app.getPid()); return ! window.empty() || ! app.isRunning(); }, 60000)
                   && ! window.empty() && test::waitUntil ([&] { return isShown (display, window, output); }, 30000);
        }

        std::string output (int characters = 3000) const { return log.loadFileAsString().getLastCharacters (characters).toStdString(); }

        /** Real input through XTest, at a point of the window or as keys to the focused one. */
        int xdotool (std::vector<std::string> arguments)
        {
            arguments.insert (arguments.begin(), "xdotool");
            std::string ignored;
            return test::runCommand (arguments, ignored, 5000, { "DISPLAY=" + display.getDisplay() });
        }

        bool menuOpen()
        {
            std::string tree;
            test::runCommand ({ "xwininfo", "-display", display.getDisplay(), "-root", "-tree" }, tree, 5000);
            return tree.find ("\"menu\":") != std::string::npos;
        }

        /** The add button after one strip, and the first item of its menu: an input channel. A
            menu that never came is asked for again, twice at most. */
        bool addInputChannel()
        {
            for (int attempt = 0; attempt < 3; ++attempt)
            {
                // The pointer comes to rest on the button, a little elsewhere on each try.
                const auto x = std::to_string (180 + 2 * attempt);
                xdotool ({ "mousemove", "--window", window, x, "96", "sleep", "0.3", "mousemove", "--window", window, x, "98",
                           "sleep", "0.3", "click", "1" });
                if (test::waitUntil ([&] { return menuOpen(); }, 5000))
                    return xdotool ({ "key", "Down", "Return" }) == 0 && test::waitUntil ([&] { return ! menuOpen(); }, 10000);
            }
            return false;
        }

        /** Closes the window as its close button does; the exit status, -1 if it did not quit. */
        int close()
        {
            std::string ignored;
            test::runCommand ({ "wmctrl", "-i", "-c", window }, ignored, 5000, { "DISPLAY=" + display.getDisplay() });
            int status = -1;
            return app.waitForExit (30000, status) ? status : -1;
        }

        /** Screenshots of the window until one shows text in its status line as the program
            draws it, for at most timeoutMs; the last one stays in shotFile for a person. */
        bool showsStatusMessage (const juce::String& text, juce::Colour colour, const juce::File& shotFile, int timeoutMs)
        {
            const auto expected = statusMessageImage (text, colour);
            std::string ignored;
            return test::waitUntil ([&] {
                shotFile.deleteFile(); // an earlier picture must not pass for this one
                test::runCommand ({ "import", "-display", display.getDisplay(), "-window", window, shotFile.getFullPathName().toStdString() }, ignored);
                // The same drawing gives the same pixels; a text one letter off differs in 0.1 %.
                return statusMismatch (shotFile, expected) < 0.0002;
            }, timeoutMs);
        }

        const test::VirtualDisplay& display;
        const std::vector<std::string> environment;
        const juce::File log;
        test::ChildProcessRunner app;
        std::string window;
    };
}

TEST (SessionStartup, aPluginThatTakesTheStartDownIsSkippedOnceThenTriedAgain)
{
    test::VirtualDisplay display;
    ASSERT_TRUE (display.start()) << "Xvfb with openbox did not start";
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256));
    test::TemporaryHome home;

    const auto settings = home.getSettingsFolder();
    ASSERT_TRUE (settings.createDirectory());
    const auto marker = settings.getChildFile ("StartupLoadInProgress.txt");
    const auto lastSession = settings.getChildFile ("LastSession.txt");

    // The catalogue the program starts with: the crashing variants and the installed plug-ins,
    // so that its background scan has nothing left to examine.
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::KnownPluginList catalogue;
    std::map<juce::String, juce::PluginDescription> variants;
    for (const auto* name : { "KestravaTestCrashOnState", "KestravaTestCrashOnProcess" })
    {
        juce::PluginDescription description;
        ASSERT_TRUE (test::describePlugin (formats, test::testPluginBundle (name), description));
        catalogue.addType (description);
        variants[name] = description;
    }
    addInstalledPlugins (formats, catalogue);
    ASSERT_TRUE (catalogue.createXml()->writeTo (settings.getChildFile ("PluginList.xml")));

    const auto crashState = DocumentValues::encodeState (hostStateSaying (formats, "crash! plugin dies"));

    struct Case
    {
        const char* variant;
        const char* when;
    };
    const Case cases[] = {
        { "KestravaTestCrashOnState", "while its state is restored" },
        { "KestravaTestCrashOnProcess", "in its first blocks of audio" },
    };

    const std::vector<std::string> environment { "HOME=" + home.getFolder().getFullPathName().toStdString(),
                                                 "DISPLAY=" + display.getDisplay(),
                                                 "JACK_DEFAULT_SERVER=" + jack.getName(), "JACK_NO_START_SERVER=1" };
    const auto log = home.getFolder().getChildFile ("app.log");
    const auto start = [&] (test::ChildProcessRunner& app)
    {
        // No core files: the crashes are the point.
        return app.start ({ "prlimit", "--core=0", KESTRAVA_APP_PATH }, environment, log.getFullPathName().toStdString());
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.variant) + " crashes " + c.when);
        marker.deleteFile();

        juce::var insert (new juce::DynamicObject());
        setVarProperty (insert, "name", "Plugin care cade");
        setVarProperty (insert, "description", variants[c.variant].createXml()->toString());
        setVarProperty (insert, "state", crashState);
        setVarProperty (insert, "bypassed", false);
        juce::var channel (new juce::DynamicObject());
        setVarProperty (channel, "id", 1);
        setVarProperty (channel, "kind", "input");
        setVarProperty (channel, "name", "Voce");
        juce::Array<juce::var> inserts;
        inserts.add (insert);
        setVarProperty (channel, "inserts", inserts);
        juce::var document (new juce::DynamicObject());
        setVarProperty (document, "app", "Kestrava");
        setVarProperty (document, "type", "session");
        juce::Array<juce::var> channels;
        channels.add (channel);
        setVarProperty (document, "channels", channels);

        const auto sessionFile = home.getFolder().getChildFile ("sets").getChildFile (juce::String (c.variant) + ".kestrava");
        ASSERT_TRUE (writeJsonFile (sessionFile, document));
        const auto sessionBytes = sessionFile.loadFileAsString();
        ASSERT_TRUE (lastSession.replaceWithText (sessionFile.getFullPathName()));

        // First start: the plug-in takes the process down, the marker stays.
        {
            test::ChildProcessRunner app;
            ASSERT_TRUE (start (app));
            int status = 0;
            ASSERT_TRUE (app.waitForExit (60000, status)) << "the plug-in must take the first start down";
            EXPECT_EQ (status, 128 + SIGABRT) << log.loadFileAsString().getLastCharacters (2000);
            EXPECT_TRUE (marker.existsAsFile());
        }

        // Second start: a new session, the marker gone, the file and the last-session entry kept.
        {
            test::ChildProcessRunner app;
            ASSERT_TRUE (start (app));
            std::string window;
            ASSERT_TRUE (test::waitUntil ([&] { window = findWindow (display, app.getPid()); return ! window.empty() || ! app.isRunning(); }, 60000));
            ASSERT_FALSE (window.empty()) << "the second start must come up: " << log.loadFileAsString().getLastCharacters (2000);

            // Its audio runs (the new session's plan included), and it stays up.
            std::string ports;
            EXPECT_TRUE (test::waitUntil ([&] {
                jack.runClient ({ "jack_lsp" }, ports);
                return ports.find ("Kestrava:out_1") != std::string::npos;
            }));
            EXPECT_TRUE (test::waitUntil ([&] { return ! marker.exists(); }));
            EXPECT_TRUE (app.isRunning());
            EXPECT_EQ (lastSession.loadFileAsString().trim(), sessionFile.getFullPathName());
            EXPECT_EQ (sessionFile.loadFileAsString(), sessionBytes) << "the file is untouched";

            // Framed and shown by the window manager first: the window is listed from its
            // creation on, and a screenshot of a window not yet shown has nothing to read.
            std::string output;
            const bool shown = test::waitUntil ([&] { return isShown (display, window, output); }, 30000);
            if (! shown)
            {
                std::string threads;
                test::runCommand ({ "gdb", "-p", std::to_string (app.getPid()), "-batch", "-ex", "thread apply all bt 14" }, threads, 30000);
                ADD_FAILURE() << "the window was never shown: " << output << "\nthe program's threads:\n" << threads;
            }

            // For a person to look at: the window once it has painted, with the message in its
            // status line.
            const auto shots = juce::File (KESTRAVA_APP_PATH).getParentDirectory().getParentDirectory().getChildFile ("screenshots");
            shots.createDirectory();
            const auto shotFile = shots.getChildFile (juce::String ("startup-recovery-") + c.variant + ".png");
            const auto shot = shotFile.getFullPathName().toStdString();
            EXPECT_TRUE (test::waitUntil ([&] {
                shotFile.deleteFile(); // an earlier run's picture must not pass for this one
                test::runCommand ({ "import", "-display", display.getDisplay(), "-window", window, shot }, output);
                test::runCommand ({ "convert", shot, "-format", "%[fx:mean]", "info:" }, output);
                return juce::String (output).getDoubleValue() > 0.05;
            })) << "the window never painted";
            ASSERT_EQ (test::runCommand ({ "wmctrl", "-i", "-c", window }, output, 5000, { "DISPLAY=" + display.getDisplay() }), 0);
            int status = -1;
            ASSERT_TRUE (app.waitForExit (30000, status));
            EXPECT_EQ (status, 0);
            EXPECT_FALSE (marker.exists());
        }

        // Third start: the session is tried again.
        {
            test::ChildProcessRunner app;
            ASSERT_TRUE (start (app));
            int status = 0;
            ASSERT_TRUE (app.waitForExit (60000, status)) << "the third start restores the session again";
            EXPECT_EQ (status, 128 + SIGABRT);
            EXPECT_TRUE (marker.existsAsFile());
        }
    }
}

TEST (SessionStartup, unsavedChangesComeBackAtTheNextStartWhetherTheProgramWasClosedOrKilled)
{
    test::VirtualDisplay display;
    ASSERT_TRUE (display.start()) << "Xvfb with openbox did not start";
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256));

    struct Case
    {
        const char* name;
        bool change;
        /** Killed once the recovery document is there: what the timer wrote is all there is. */
        bool killed;
    };
    const Case cases[] = {
        { "a change, then the window closed", true, false },
        { "a change, then killed after the timed write", true, true },
        { "no change, then the window closed", false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        test::TemporaryHome home;
        const auto settings = home.getSettingsFolder();
        ASSERT_TRUE (settings.createDirectory());
        const auto recovery = settings.getChildFile ("Recovery.kestrava");
        const auto lastSession = settings.getChildFile ("LastSession.txt");

        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();
        juce::KnownPluginList catalogue;
        addInstalledPlugins (formats, catalogue);
        ASSERT_TRUE (catalogue.createXml()->writeTo (settings.getChildFile ("PluginList.xml")));

        // The session the program opens at start, saved: one channel with a real plug-in, whose
        // state is read for every document too and must not pass for a change.
        juce::PluginDescription zamComp;
        for (const auto& type : catalogue.getTypes())
            if (type.name == "ZamComp")
                zamComp = type;
        ASSERT_EQ (zamComp.name, "ZamComp");
        juce::var insert (new juce::DynamicObject());
        setVarProperty (insert, "name", zamComp.name);
        setVarProperty (insert, "description", zamComp.createXml()->toString());
        juce::var channel (new juce::DynamicObject());
        setVarProperty (channel, "id", 1);
        setVarProperty (channel, "name", "Voce");
        juce::var output (new juce::DynamicObject());
        setVarProperty (output, "type", "hardware");
        setVarProperty (channel, "output", output);
        setVarProperty (channel, "inserts", juce::Array<juce::var> { insert });
        juce::var document (new juce::DynamicObject());
        setVarProperty (document, "app", "Kestrava");
        setVarProperty (document, "type", "session");
        setVarProperty (document, "channels", juce::Array<juce::var> { channel });
        const auto sessionFile = home.getFolder().getChildFile ("sets").getChildFile ("Concert.kestrava");
        ASSERT_TRUE (writeJsonFile (sessionFile, document));
        const auto savedBytes = sessionFile.loadFileAsString();
        ASSERT_TRUE (lastSession.replaceWithText (sessionFile.getFullPathName()));

        const std::vector<std::string> environment { "HOME=" + home.getFolder().getFullPathName().toStdString(),
                                                     "DISPLAY=" + display.getDisplay(),
                                                     "JACK_DEFAULT_SERVER=" + jack.getName(), "JACK_NO_START_SERVER=1" };
        const auto log = home.getFolder().getChildFile ("app.log");

        {
            Program program (display, environment, log);
            ASSERT_TRUE (program.start()) << program.output();
            if (c.change)
            {
                ASSERT_TRUE (program.addInputChannel()) << "the add button's menu never came";
            }

            if (c.killed)
            {
                // The program's own 30 s: the test waits for it rather than shortening it.
                ASSERT_TRUE (test::waitUntil ([&] { return recovery.existsAsFile(); }, 60000)) << program.output();
                ASSERT_EQ (::kill (program.app.getPid(), SIGKILL), 0);
                int status = 0;
                ASSERT_TRUE (program.app.waitForExit (10000, status));
                EXPECT_EQ (status, 128 + SIGKILL);
            }
            else
            {
                EXPECT_EQ (program.close(), 0) << program.output();
            }
        }

        EXPECT_EQ (sessionFile.loadFileAsString(), savedBytes) << "the session's own file is never written behind the user's back";
        if (! c.change)
        {
            EXPECT_FALSE (recovery.exists()) << "nothing unsaved, nothing kept";
            continue;
        }

        juce::var kept;
        ASSERT_TRUE (readJsonFile (recovery, kept)) << "the changes are kept";
        EXPECT_EQ (kept["file"].toString(), sessionFile.getFullPathName());
        ASSERT_EQ (kept["channels"].size(), 3);
        EXPECT_EQ (kept["channels"][0]["inserts"].size(), 1);
        EXPECT_EQ (kept["channels"][1]["name"].toString(), "CHAN 1");

        // The next start: the changes are back, the status line says whose they are, and a save
        // goes to the session's own file.
        Program program (display, environment, log);
        ASSERT_TRUE (program.start()) << program.output();
        const auto shots = juce::File (KESTRAVA_BINARY_DIR).getChildFile ("screenshots");
        shots.createDirectory();
        const auto shot = shots.getChildFile (juce::String ("unsaved-changes-back-") + (c.killed ? "after-a-kill" : "after-closing") + ".png");
        // A message stays 8 s, counted from the restore before the window showed.
        EXPECT_TRUE (program.showsStatusMessage ("Sesiune recuperata: contine modificarile nesalvate ale Concert.kestrava", Palette::accent,
                                                 shot, 8000))
            << "the status line does not say so: see " << shot.getFullPathName();

        EXPECT_EQ (program.xdotool ({ "key", "ctrl+s" }), 0);
        EXPECT_TRUE (test::waitUntil ([&] { return sessionFile.loadFileAsString().contains ("\"CHAN 1\""); }))
            << "Ctrl+S saves the changes to the session's own file";
        EXPECT_TRUE (test::waitUntil ([&] { return ! recovery.exists(); })) << "saved, nothing is unsaved";
        EXPECT_EQ (lastSession.loadFileAsString().trim(), sessionFile.getFullPathName());
        EXPECT_EQ (program.close(), 0) << program.output();
        EXPECT_FALSE (recovery.exists());
    }
}

} // namespace kestrava
