#include "app/MainWindow.h"

#include "fixtures/ChildProcessRunner.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"
#include "fixtures/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace kestrava
{

namespace
{
    /** The real program on a private display and JACK server, with a home of its own. */
    struct RunningApp
    {
        bool start()
        {
            if (! display.start() || ! jack.start (48000, 256))
                return false;
            log = home.getFolder().getChildFile ("app.log").getFullPathName().toStdString();
            return app.start ({ KESTRAVA_APP_PATH },
                              { "HOME=" + home.getFolder().getFullPathName().toStdString(),
                                "DISPLAY=" + display.getDisplay(),
                                "JACK_DEFAULT_SERVER=" + jack.getName(), "JACK_NO_START_SERVER=1" },
                              log);
        }

        /** The xwininfo line of the window named Kestrava; empty when there is none. JUCE names
            its windows with a UTF-8 WM_NAME, which xwininfo -name does not match. */
        std::string windowLine()
        {
            std::string output;
            test::runCommand ({ "xwininfo", "-display", display.getDisplay(), "-root", "-tree" }, output, 5000);
            const auto at = output.find ("\"Kestrava\": (\"Kestrava\"");
            if (at == std::string::npos)
                return {};
            const auto lineStart = output.rfind ('\n', at) + 1;
            return output.substr (lineStart, output.find ('\n', at) - lineStart);
        }

        bool waitForWindowOfSize (const std::string& size)
        {
            return test::waitUntil ([&] { lastLine = windowLine(); return lastLine.find (size) != std::string::npos; });
        }

        std::string windowId() const
        {
            const auto at = lastLine.find ("0x");
            return lastLine.substr (at, lastLine.find (' ', at) - at);
        }

        /** A request before the window manager has taken the window over can be lost. */
        bool waitUntilManaged()
        {
            std::string output;
            return test::waitUntil ([&] {
                test::runCommand ({ "xprop", "-display", display.getDisplay(), "-id", windowId(), "WM_STATE", "_NET_FRAME_EXTENTS" }, output, 5000);
                return output.find ("Normal") != std::string::npos && output.find ("_NET_FRAME_EXTENTS(CARDINAL) =") != std::string::npos;
            });
        }

        /** Real key presses through XTest, to whichever window has the focus. */
        int key (const std::string& keys)
        {
            std::string output;
            return test::runCommand ({ "xdotool", "key", keys }, output, 5000, { "DISPLAY=" + display.getDisplay() });
        }

        bool treeHas (const std::string& title)
        {
            std::string tree;
            test::runCommand ({ "xwininfo", "-display", display.getDisplay(), "-root", "-tree" }, tree, 5000);
            return tree.find ("\"" + title + "\":") != std::string::npos;
        }

        /** Opens the application menu with a real click on the top bar's menu button, then
            types keys into it; true once keysDone holds. A menu that closed by itself before
            the keys came is opened again, twice at most. */
        bool chooseFromMenu (const std::vector<std::string>& keys, const std::function<bool()>& keysDone)
        {
            // The menu button in the 1280 px window: the top bar's last 40 px square, inside
            // its 12 px margin and 8 px from the top.
            std::string output;
            for (int attempt = 0; attempt < 3; ++attempt)
            {
                // The pointer comes to rest on the button before the press, and a little
                // elsewhere on each try: a press that arrives with the pointer's first motion over
                // a fresh window can be taken for one outside the button.
                test::runCommand ({ "xdotool", "mousemove", "--window", windowId(), std::to_string (1244 + 2 * attempt), "26",
                                    "sleep", "0.3", "mousemove", "--window", windowId(), std::to_string (1248 + attempt), "28",
                                    "sleep", "0.3", "click", "1" },
                                  output, 5000, { "DISPLAY=" + display.getDisplay() });
                if (! test::waitUntil ([&] { return treeHas ("menu"); }, 5000))
                {
                    std::printf ("chooseFromMenu: no menu after click %d\n", attempt + 1);
                    continue;
                }
                bool typed = true;
                for (const auto& k : keys)
                    typed = typed && key (k) == 0;
                if (typed && test::waitUntil (keysDone, 10000))
                    return true;
            }
            return false;
        }

        /** For a person to look at: the window once it has painted. */
        std::string screenshot (const std::string& name)
        {
            std::string output;
            const auto shot = juce::File (KESTRAVA_BINARY_DIR).getChildFile ("screenshots").getChildFile (name);
            shot.getParentDirectory().createDirectory();
            const auto path = shot.getFullPathName().toStdString();
            EXPECT_TRUE (test::waitUntil ([&] {
                test::runCommand ({ "import", "-display", display.getDisplay(), "-window", windowId(), path }, output);
                test::runCommand ({ "convert", path, "-format", "%[fx:mean]", "info:" }, output);
                return juce::String (output).getDoubleValue() > 0.05;
            })) << "the window never painted";
            return path;
        }

        /** Closes the window as its close button does and waits for a clean exit. */
        void closeAndExpectCleanExit()
        {
            std::string output;
            ASSERT_EQ (test::runCommand ({ "wmctrl", "-i", "-c", windowId() }, output, 5000, { "DISPLAY=" + display.getDisplay() }), 0);
            int status = -1;
            if (! app.waitForExit (20000, status))
            {
                // Where it is stuck says more than that it is.
                std::string threads;
                test::runCommand ({ "gdb", "-p", std::to_string (app.getPid()), "-batch", "-ex", "thread apply all bt 12" }, threads, 30000);
                FAIL() << "closing the window must quit the application; its output:\n"
                       << juce::File (log).loadFileAsString().getLastCharacters (4000) << "\nits threads:\n" << threads;
            }
            EXPECT_EQ (status, 0);
        }

        test::VirtualDisplay display;
        test::JackServer jack;
        test::TemporaryHome home;
        test::ChildProcessRunner app;
        std::string log, lastLine;
    };
}

TEST (KestravaApplicationGui, startsOnJackShowsItsWindowAndQuitsCleanlyFromTheCloseButton)
{
    RunningApp a;
    ASSERT_TRUE (a.start()) << "Xvfb with openbox, jackd or the program did not start";
    ASSERT_TRUE (a.waitForWindowOfSize ("1280x800")) << "no 1280x800 window named Kestrava: " << a.lastLine;

    std::string output;
    EXPECT_TRUE (test::waitUntil ([&] {
        a.jack.runClient ({ "jack_lsp" }, output);
        return output.find ("Kestrava:in_1") != std::string::npos && output.find ("Kestrava:out_1") != std::string::npos;
    })) << output;

    const auto shot = a.screenshot ("app-start.png");
    if (const char* keep = std::getenv ("KESTRAVA_SCREENSHOT_DIR"))
        juce::File (shot).copyFileTo (juce::File (keep).getChildFile ("main-window.png"));

    ASSERT_TRUE (a.waitUntilManaged()) << output;
    a.closeAndExpectCleanExit();
}

TEST (KestravaApplicationGui, f11RightAfterStartFillsTheDisplayAndRestoresTheWindowWithoutAClickFirst)
{
    RunningApp a;
    ASSERT_TRUE (a.start()) << "Xvfb with openbox, jackd or the program did not start";
    ASSERT_TRUE (a.waitForWindowOfSize ("1280x800")) << a.lastLine;
    ASSERT_TRUE (a.waitUntilManaged());

    // The display is 1600 x 1000. Modified F11 does nothing: had one of them switched, the
    // plain F11 after it would go the wrong way.
    ASSERT_EQ (a.key ("F11"), 0);
    ASSERT_TRUE (a.waitForWindowOfSize ("1600x1000+0+0")) << "F11 must fill the display: " << a.lastLine;
    a.screenshot ("app-full-screen.png");
    for (const auto* modified : { "shift+F11", "ctrl+F11", "alt+F11" })
        ASSERT_EQ (a.key (modified), 0);
    ASSERT_EQ (a.key ("F11"), 0);
    ASSERT_TRUE (a.waitForWindowOfSize ("1280x800")) << "F11 again restores the window: " << a.lastLine;

    a.closeAndExpectCleanExit();
}

TEST (KestravaApplicationGui, closingTheWindowWithAFileChooserOpenQuitsCleanly)
{
    struct Case
    {
        const char* keys;
        const char* chooserTitle;
    };
    for (const auto& c : { Case { "ctrl+o", "Deschide o sesiune" }, Case { "ctrl+shift+s", "Salveaza sesiunea" } })
    {
        SCOPED_TRACE (c.keys);
        RunningApp a;
        ASSERT_TRUE (a.start()) << "Xvfb with openbox, jackd or the program did not start";
        ASSERT_TRUE (a.waitForWindowOfSize ("1280x800")) << a.lastLine;
        ASSERT_TRUE (a.waitUntilManaged());

        // JUCE's own chooser: a window of this program, not a zenity or kdialog child.
        ASSERT_EQ (a.key (c.keys), 0);
        std::string tree;
        const auto title = "\"" + std::string (c.chooserTitle) + "\"";
        EXPECT_TRUE (test::waitUntil ([&] {
            test::runCommand ({ "xwininfo", "-display", a.display.getDisplay(), "-root", "-tree" }, tree, 5000);
            return tree.find (title) != std::string::npos;
        })) << "no chooser window came:\n" << tree;
        a.screenshot (std::string ("app-chooser-") + (c.keys[5] == 'o' ? "open" : "save") + ".png");

        a.closeAndExpectCleanExit();
    }
}

TEST (KestravaApplicationGui, quitFromTheApplicationMenuExitsWithStatusZero)
{
    RunningApp a;
    ASSERT_TRUE (a.start()) << "Xvfb with openbox, jackd or the program did not start";
    ASSERT_TRUE (a.waitForWindowOfSize ("1280x800")) << a.lastLine;
    ASSERT_TRUE (a.waitUntilManaged());

    // Up from the top goes round to the last entry, "Iesire".
    ASSERT_TRUE (a.chooseFromMenu ({ "Up", "Return" }, [&] { return ! a.treeHas ("Kestrava"); })) << "the window is still there";
    int status = -1;
    ASSERT_TRUE (a.app.waitForExit (20000, status));
    EXPECT_EQ (status, 0) << juce::File (a.log).loadFileAsString().getLastCharacters (4000);
}

TEST (KestravaApplicationGui, closingTheWindowWithTheAudioSettingsOpenQuitsCleanly)
{
    RunningApp a;
    ASSERT_TRUE (a.start()) << "Xvfb with openbox, jackd or the program did not start";
    ASSERT_TRUE (a.waitForWindowOfSize ("1280x800")) << a.lastLine;
    ASSERT_TRUE (a.waitUntilManaged());

    // The second entry, below the session's submenu.
    ASSERT_TRUE (a.chooseFromMenu ({ "Down", "Down", "Return" }, [&] { return a.treeHas ("Setari audio"); }))
        << "no audio settings window came";
    a.closeAndExpectCleanExit();
}

TEST (MainWindow, fitsItsContentAndCannotBeMadeSmallerThanItsLimits)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);

    auto content = std::make_unique<juce::Component>();
    content->setSize (1280, 800);
    MainWindow window ("Kestrava", std::move (content));
    EXPECT_TRUE (window.isVisible());
    EXPECT_EQ (window.getContentComponent()->getWidth(), 1280);
    EXPECT_EQ (window.getContentComponent()->getHeight(), 800);

    window.setBoundsConstrained ({ 0, 0, 100, 100 }); // what dragging the frame does
    // The requested 100x100 is raised to the minimum in both directions.
    EXPECT_EQ (window.getWidth(), 640);
    EXPECT_EQ (window.getHeight(), 520);
}

} // namespace kestrava
