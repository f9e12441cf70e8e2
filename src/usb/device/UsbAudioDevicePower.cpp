//
// UsbAudioDevicePower.cpp
//
// CUsbAudioDevice as the adapter's IAdapterPowerManagement: each device power change checks the
// port, goes on to the audio function, stops or restarts the ASIO streaming and holds or releases
// the 1 ms system timer resolution. Everything here runs at PASSIVE_LEVEL.
//
#include "usb/device/UsbAudioDevice.h"

// ExSetTimerResolution takes 100 ns units.
#define TIMER_RESOLUTION_1MS    10000

//
// The resolution is requested at creation and at every return to D0, and given back at every
// other change and at destruction. Two power-downs in a row (D2, then D3) or a power-down followed
// by removal would give it back twice: the device holds it once at most.
//
void CUsbAudioDevice::HoldTimerResolution()
{
    PAGED_CODE();

    if (!m_TimerResolutionHeld)
    {
        ExSetTimerResolution(TIMER_RESOLUTION_1MS, TRUE);
        m_TimerResolutionHeld = TRUE;
    }
}

void CUsbAudioDevice::ReleaseTimerResolution()
{
    PAGED_CODE();

    if (m_TimerResolutionHeld)
    {
        ExSetTimerResolution(0, FALSE);
        m_TimerResolutionHeld = FALSE;
    }
}

STDMETHODIMP_(void) CUsbAudioDevice::PowerChangeState(_In_ POWER_STATE NewState)
{
    PAGED_CODE();

    ULONG state = ULONG(NewState.DeviceState);
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3)
    {
        return;
    }

    // Serialised with every ASIO request and with itself.
    m_AsioLock.Lock();

    if (state == PowerDeviceD0)
    {
        if (m_FunctionPower)
        {
            m_FunctionPower->PowerChangeState(NewState);
        }
        HoldTimerResolution();
        AsioPowerUp();
    }
    else
    {
        // A device found gone is not asked to change; its ASIO streaming stops all the same.
        if (!CheckPortAndReset() && m_FunctionPower)
        {
            m_FunctionPower->PowerChangeState(NewState);
        }
        AsioPowerDown();
        ReleaseTimerResolution();
    }

    m_PowerState = state;
    m_AsioLock.Unlock();

    // A Stop that waited for D0 runs now, outside the lock.
    if (state == PowerDeviceD0)
    {
        AsioRunParkedStop();
    }
}
