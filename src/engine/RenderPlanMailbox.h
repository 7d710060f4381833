#pragma once

#include "engine/RenderPlan.h"
#include "engine/SpscFifo.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace kestrava
{

/** Hands newly built plans to the audio thread and used ones back to the message thread.

    Owns every plan it holds: the pending one, the current one and the retired ones. The audio
    thread never deletes a plan; a plan the retired ring cannot take is counted and leaked.
*/
class RenderPlanMailbox final
{
public:
    RenderPlanMailbox();

    /** Only after the audio callback has been removed and the device closed. */
    ~RenderPlanMailbox();

    /** Message thread: collects retired plans, then makes plan the pending one. A pending plan
        that the audio thread never took is deleted here. A null plan changes nothing. */
    void publish (std::unique_ptr<RenderPlan> plan);

    /** Audio thread, once per block: takes the newest pending plan, retiring the current one,
        and returns the plan to render (null when none was ever published). */
    RenderPlan* takePending() noexcept;

    /** Message thread: deletes every retired plan. */
    void collectRetired();

    /** Any thread: plans that did not fit into the retired ring. */
    int getRetireOverflows() const noexcept { return retireOverflows.load (std::memory_order_relaxed); }

private:
    // publish empties the retired ring before each new plan, so only a test can fill it.
    friend struct RenderPlanMailboxTestAccess;

    std::atomic<RenderPlan*> pending { nullptr };
    RenderPlan* current = nullptr;
    SpscFifo<RenderPlan*> retired { 16 };
    std::atomic<int> retireOverflows { 0 };

    JUCE_DECLARE_NON_COPYABLE (RenderPlanMailbox)
};

} // namespace kestrava
