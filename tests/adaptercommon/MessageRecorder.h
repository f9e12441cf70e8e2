//
// MessageRecorder: the control-change messages posted on an audio function's callback object.
//
#pragma once

#include "model/AudioFunction.h"
#include "model/ControlChangeMessage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

// The messages posted on an audio function's callback object, in order.
class MessageRecorder {
public:
    // Unregisters on destruction so the callback cannot run against a destroyed recorder.
    ~MessageRecorder() { Detach(); }

    void Attach(PAUDIOFUNCTION function)
    {
        m_function = function;
        // If registration fails, the assertion returns from Attach with m_registration still null,
        // so Detach does nothing.
        ASSERT_EQ(function->RegisterCallback(Record, this, &m_registration), STATUS_SUCCESS);
    }
    void Detach()
    {
        // A second Detach, or one with no registration, does nothing.
        if (m_registration) {
            m_function->UnregisterCallback(m_registration);
            m_registration = nullptr;
        }
    }
    std::vector<ULONG> Take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Hands back the ids recorded so far and leaves the list empty, so each Take returns only
        // messages posted since the previous one.
        return std::exchange(m_ids, {});
    }

private:
    // Checks each message's fields and the IRQL before recording its entity id.
    static VOID Record(PVOID context, PVOID argument1, PVOID argument2)
    {
        auto *self = static_cast<MessageRecorder *>(context);
        auto *message = static_cast<ControlChangeMessage *>(argument1);
        EXPECT_EQ(argument2, nullptr);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(message->Type, ULONG(CONTROL_CHANGE_MESSAGE_TYPE));
        EXPECT_EQ(message->Event, ULONG(CONTROL_CHANGE_EVENT_VALUE));
        EXPECT_EQ(message->Zero, 0u);
        // The same lock as Take, so an id is never pushed while the list is swapped out.
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_ids.push_back(message->EntityId);
    }

    PAUDIOFUNCTION m_function = nullptr;
    PVOID m_registration = nullptr;
    std::mutex m_lock;
    std::vector<ULONG> m_ids;
};

