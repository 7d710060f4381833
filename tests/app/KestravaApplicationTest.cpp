/*
 * Checks two things the application does with its command line: choosing a session file and
 * running as a plug-in scan child. The first test calls findSessionFileArgument directly with a
 * table of argument lists built from real files. The second launches the application with a scan
 * argument naming a pipe that does not exist, then looks at its exit status and its home folder.
 */
#include "app/KestravaApplication.h"

#include "fixtures/ChildProcessRunner.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (KestravaApplication, findSessionFileArgumentTakesTheFirstAbsoluteExistingSessionFile)
{
    // createTempFile only picks an unused name; nothing exists there until createDirectory.
    const auto folder = juce::File::createTempFile ("sets");
    ASSERT_TRUE (folder.createDirectory());
    const auto demo = folder.getChildFile ("Demo.KESTRAVA");
    const auto second = folder.getChildFile ("Second.kestrava");
    const auto folderNamedLikeASession = folder.getChildFile ("Folder.kestrava");
    const auto otherExtension = folder.getChildFile ("Notes.txt");
    ASSERT_TRUE (demo.replaceWithText ("{}"));
    ASSERT_TRUE (second.replaceWithText ("{}"));
    ASSERT_TRUE (otherExtension.replaceWithText ("x"));
    // It exists and has the right extension, so only a check that it is a file can reject it.
    ASSERT_TRUE (folderNamedLikeASession.createDirectory());

    const auto path = [] (const juce::File& f) { return f.getFullPathName(); };
    // An empty expected file means that no argument qualifies.
    struct Case { const char* name; juce::StringArray arguments; juce::File expected; };
    const Case cases[] = {
        { "absolute, extension in capitals", { path (demo) }, demo },
        { "in double quotes", { "\"" + path (demo) + "\"" }, demo },
        { "in single quotes", { "'" + path (second) + "'" }, second },
        { "only the first valid one", { path (second), path (demo) }, second },
        { "relative path ignored", { "Demo.KESTRAVA" }, {} },
        { "missing file ignored, next taken", { path (folder.getChildFile ("Gone.kestrava")), path (demo) }, demo },
        { "a folder is not a session", { path (folderNamedLikeASession) }, {} },
        { "another extension", { path (otherExtension) }, {} },
        { "Windows drive letter is not absolute here", { "C:\\Sets\\Demo.kestrava" }, {} },
        { "nothing", {}, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (findSessionFileArgument (c.arguments), c.expected);
    }

    folder.deleteRecursively();
}

TEST (KestravaApplication, aScanChildThatCannotReachItsHostExitsWithAnErrorAndTouchesNothing)
{
    test::TemporaryHome home;
    test::ChildProcessRunner child;
    // The process id keeps the pipe name distinct between test runs going on at the same time.
    ASSERT_TRUE (child.start ({ KESTRAVA_APP_PATH, "--kestravapluginscan:kestrava-no-such-pipe-" + std::to_string (getpid()) },
                              { "HOME=" + home.getFolder().getFullPathName().toStdString(),
                                "JACK_NO_START_SERVER=1", "JACK_DEFAULT_SERVER=kestrava-absent-server" }));
    int status = -1;
    ASSERT_TRUE (child.waitForExit (20000, status)) << "the child must quit on its own";
    EXPECT_NE (status, 0);
    // Even an empty settings folder would fail this.
    EXPECT_FALSE (home.getSettingsFolder().exists()) << "a scan child never writes the host's settings";
}

} // namespace kestrava
