#include "engine/RenderPlanMailbox.h"

namespace kestrava
{

RenderPlanMailbox::RenderPlanMailbox() = default;

RenderPlanMailbox::~RenderPlanMailbox()
{
    delete pending.exchange (nullptr, std::memory_order_seq_cst);
    delete current;
    current = nullptr;
    collectRetired();
}

void RenderPlanMailbox::publish (std::unique_ptr<RenderPlan> plan)
{
    if (plan == nullptr)
        return;

    collectRetired();

    // seq_cst on both sides: a plan is either taken by the audio thread or replaced here,
    // never both.
    delete pending.exchange (plan.release(), std::memory_order_seq_cst);
}

RenderPlan* RenderPlanMailbox::takePending() noexcept
{
    if (auto* taken = pending.exchange (nullptr, std::memory_order_seq_cst))
    {
        if (current != nullptr && ! retired.push (current))
            retireOverflows.fetch_add (1, std::memory_order_relaxed);

        current = taken;
    }

    return current;
}

void RenderPlanMailbox::collectRetired()
{
    RenderPlan* plan = nullptr;
    while (retired.pop (plan))
        delete plan;
}

} // namespace kestrava
