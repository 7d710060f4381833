/*
 * A top-level window that owns its content and passes a close request on to the application
 * object.
 */
#include "app/MainWindow.h"

#include "ui/Palette.h"

namespace kestrava
{

MainWindow::MainWindow (const juce::String& title, std::unique_ptr<juce::Component> content)
    : juce::DocumentWindow (title, Palette::well, juce::DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar (true);
    setContentOwned (content.release(), true);
    setResizable (true, false);
    setResizeLimits (640, 520, 16384, 16384);
    // The content set above has already given the window its size, so this changes only the
    // position.
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

} // namespace kestrava
