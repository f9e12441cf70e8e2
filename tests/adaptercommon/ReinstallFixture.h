//
// ReinstallFixture: a started audio function whose engines the test adds and installs on the
// PortCls stand-in with the tests' own topology and wave miniports, as the device start installs
// them, for the tests of the re-installation after an output-type change. The wave subdevices
// and the topology are removed again at the end.
//
#pragma once

#include "UsbFunctionTest.h"
#include "TestMiniports.h"

#include <host/PortCls.h>

#include <algorithm>

template <class Base>
class ReinstallFixture : public Base {
protected:
    // After the fixture's start: the topology subdevice every engine refers to.
    void InstallTopology()
    {
        ASSERT_EQ(testminiports::InstallTopology(Fdo(), &m_topologyPort, &m_topologyMiniport), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (this->m_session && m_topologyPort) {
            PAUDIOFUNCTION function = static_cast<IAudioFunction *>(&this->Function());
            for (ULONG index = 0; index < function->GetEngineCount(); index++) {
                PSTREAMENGINE engine;
                ASSERT_EQ(function->GetEngine(index, &engine), STATUS_SUCCESS);
                EXPECT_EQ(engine->RemoveMiniport(Fdo(), nullptr, function), STATUS_SUCCESS);
            }
            PUNREGISTERSUBDEVICE unregister;
            ASSERT_EQ(m_topologyPort->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister), STATUS_SUCCESS);
            EXPECT_EQ(unregister->UnregisterSubdevice(Fdo(), m_topologyPort), STATUS_SUCCESS);
            unregister->Release();
        }
        if (m_topologyPort) {
            m_topologyPort->Release();
        }
        if (m_topologyMiniport) {
            m_topologyMiniport->Release();
        }
        Base::TearDown();
    }

    PDEVICE_OBJECT Fdo() { return testdriver::Current().functionalDevice; }

    // An engine named and installed as the device start does it.
    CStreamEngine *Installed(bool capture, ULONG category, const std::u16string &name, COutputTypeEntity **outputType)
    {
        CStreamEngine *engine = UsbFunctionTest::AddEngine(this->Function(), capture, category, outputType);
        Install(engine, name);
        return engine;
    }

    // An engine of the function, the test's or the parse's, named and installed as the device
    // start does it.
    void Install(IStreamEngine *engine, const std::u16string &name)
    {
        EXPECT_EQ(engine->SetName(PCWSTR(name.c_str())), STATUS_SUCCESS);
        EXPECT_EQ(engine->SetMiniportCreate(testminiports::CreateWave, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        EXPECT_EQ(engine->SetTopology(m_topologyPort, m_topologyMiniport), STATUS_SUCCESS);
        EXPECT_EQ(engine->Install(Fdo(), nullptr, static_cast<IAudioFunction *>(&this->Function())), STATUS_SUCCESS);
    }

    static std::u16string Name(IStreamEngine *engine)
    {
        WCHAR name[64];
        EXPECT_EQ(engine->GetName(name, RTL_NUMBER_OF(name)), STATUS_SUCCESS);
        return std::u16string(name);
    }

    std::vector<std::u16string> Subdevices()
    {
        std::vector<std::u16string> names = host::portcls::Subdevices(Fdo());
        std::sort(names.begin(), names.end());
        return names;
    }

    PUNKNOWN m_topologyPort = nullptr;
    PUNKNOWN m_topologyMiniport = nullptr;
};
