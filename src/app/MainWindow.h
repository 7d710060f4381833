#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrava
{

/** The application's one window; closing it quits at once. */
class MainWindow final : public juce::DocumentWindow
{
public:
    /** Message thread. Takes ownership of content, sizes itself to it and shows itself. */
    MainWindow (const juce::String& title, std::unique_ptr<juce::Component> content);

    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};

} // namespace kestrava
