#pragma once

#include "ui/PillButton.h"
#include "ui/RoutingModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace kestrava
{

class AudioEngine;
class Mixer;
class PluginHost;

/** The panel that shows every connection of the mixer at once and edits them: a header with
    the column captions and a legend of the link kinds, the scrolling canvas of boxes and
    wires, and a bottom bar describing the selected link, with a level slider and switch for
    a selected send and a button that removes the link. Everything shown is read afresh from
    the routing model on each refresh. Message thread only.
*/
class RoutingView final : public juce::Component
{
public:
    class Canvas;

    /** Refreshes once; the owner sets the size. */
    RoutingView (AudioEngine& engine, Mixer& mixer, PluginHost& pluginHost);
    ~RoutingView() override;

    /** Rebuilds the boxes and wires from the model, keeping the selected link when an
        identical one still exists; ends a drag in progress. */
    void refresh();

    /** Sizes the canvas to the viewport and the number of boxes, then lays the boxes out. */
    void layoutCanvas();

    /** Brings the bottom bar in line with the canvas's selected link. */
    void updateSelectionInfo();

    /** Removes the selected link, if any, and refreshes; a refusal goes to onStatus. */
    void deleteSelectedLink();

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Every refusal, as a text for the status line (always an error). May be empty. */
    std::function<void (const juce::String&)> onStatus;

    Canvas& getCanvas() const noexcept { return *canvas; }
    const RoutingModel& getModel() const noexcept { return model; }
    juce::Viewport& getViewport() noexcept { return viewport; }
    juce::Label& getInfoLabel() noexcept { return infoLabel; }
    juce::Slider& getLevelSlider() noexcept { return levelSlider; }
    PillButton& getActiveButton() noexcept { return activeButton; }
    PillButton& getDeleteButton() noexcept { return deleteButton; }

private:
    void reportStatus (const juce::String& text) const;
    void levelChanged();
    void activeClicked();

    Mixer& mixer;
    PluginHost& pluginHost;
    RoutingModel model;
    juce::Viewport viewport;
    std::unique_ptr<Canvas> canvas;
    juce::Label infoLabel;
    juce::Slider levelSlider { juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight };
    PillButton activeButton { "Activ" };
    PillButton deleteButton { "Sterge" };

    JUCE_DECLARE_NON_COPYABLE (RoutingView)
};

} // namespace kestrava
