/*
 * Tests the main window from two sides. One test starts the application as a child process on a
 * virtual X display with its own JACK server and temporary home, then finds, photographs and
 * closes the window with command-line tools. The other builds a MainWindow inside the test process
 * and checks its size limits. In the first, the window id read from xwininfo is what xprop and
 * wmctrl act on later, so the steps can't be reordered.
 */
#include "app/MainWindow.h"

#include "fixtures/ChildProcessRunner.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"
#include "fixtures/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kestrava
{

TEST (KestravaApplicationGui, startsOnJackShowsItsWindowAndQuitsCleanlyFromTheCloseButton)
{
    // Locals are destroyed in reverse order, so app goes first, while its home, JACK server and
    // display still exist.
    test::VirtualDisplay display;
    ASSERT_TRUE (display.start()) << "Xvfb with openbox did not start";
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256));
    test::TemporaryHome home;

    test::ChildProcessRunner app;
    const auto log = home.getFolder().getChildFile ("app.log").getFullPathName().toStdString();
    ASSERT_TRUE (app.start ({ KESTRAVA_APP_PATH },
                            { "HOME=" + home.getFolder().getFullPathName().toStdString(),
                              "DISPLAY=" + display.getDisplay(),
                              "JACK_DEFAULT_SERVER=" + jack.getName(), "JACK_NO_START_SERVER=1" },
                            log));

    // JUCE names its windows with a UTF-8 WM_NAME, which xwininfo -name does not match.
    std::string output, windowLine;
    ASSERT_TRUE (test::waitUntil ([&] {
        test::runCommand ({ "xwininfo", "-display", display.getDisplay(), "-root", "-tree" }, output, 5000);
        const auto at = output.find ("\"Kestrava\": (\"Kestrava\"");
        if (at == std::string::npos)
            return false;
        // Adding one steps past the newline before the match; if there is none, npos + 1 wraps to
        // 0, the start of the output.
        const auto lineStart = output.rfind ('\n', at) + 1;
        windowLine = output.substr (lineStart, output.find ('\n', at) - lineStart);
        // The title alone is not enough: polling goes on until the same line also shows the
        // expected size.
        return windowLine.find ("1280x800") != std::string::npos;
    })) << "no 1280x800 window named Kestrava: " << windowLine;
    // Takes the text from the first 0x up to the next space. The size 1280x800 contains 0x too,
    // but the id stands earlier in the line.
    const auto windowId = windowLine.substr (windowLine.find ("0x"), windowLine.find (' ', windowLine.find ("0x")) - windowLine.find ("0x"));

    EXPECT_TRUE (test::waitUntil ([&] {
        jack.runClient ({ "jack_lsp" }, output);
        return output.find ("Kestrava:in_1") != std::string::npos && output.find ("Kestrava:out_1") != std::string::npos;
    })) << output;

    const auto shot = home.getFolder().getChildFile ("window.png").getFullPathName().toStdString();
    test::runCommand ({ "import", "-display", display.getDisplay(), "-window", "root", shot }, output);
    if (const char* keep = std::getenv ("KESTRAVA_SCREENSHOT_DIR"))
        juce::File (shot).copyFileTo (juce::File (keep).getChildFile ("main-window.png"));

    // A close request before the window manager has taken the window over can be lost.
    EXPECT_TRUE (test::waitUntil ([&] {
        test::runCommand ({ "xprop", "-display", display.getDisplay(), "-id", windowId, "WM_STATE", "_NET_FRAME_EXTENTS" }, output, 5000);
        return output.find ("Normal") != std::string::npos && output.find ("_NET_FRAME_EXTENTS(CARDINAL) =") != std::string::npos;
    })) << output;

    // With -i wmctrl reads its argument as a window id instead of a title; -c asks the window to
    // close and does not kill the process.
    ASSERT_EQ (test::runCommand ({ "wmctrl", "-i", "-c", windowId }, output, 5000, { "DISPLAY=" + display.getDisplay() }), 0);
    int status = -1;
    if (! app.waitForExit (20000, status))
    {
        // Where it is stuck says more than that it is.
        std::string threads;
        // FAIL returns from the test, so the stacks have to be collected before it, while the
        // process still runs.
        test::runCommand ({ "gdb", "-p", std::to_string (app.getPid()), "-batch", "-ex", "thread apply all bt 12" }, threads, 30000);
        FAIL() << "closing the window must quit the application; its output:\n"
               << juce::File (log).loadFileAsString().getLastCharacters (4000) << "\nits threads:\n" << threads;
    }
    EXPECT_EQ (status, 0);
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
