//
// Every fixture given the family-A identification by the simulation, started through the driver:
// a class 1.0 device that is not the chip is refused at the function's initialisation by the
// descriptor rewrite, in plain words and with nothing left behind; a device the configuration
// parse refuses keeps that refusal; a class 2.0 device is chosen by its protocol as before.
//
#include <support/KernelTest.h>

#include "tools/Report.h"
#include "tools/Session.h"

#include "sim/usb/Fixtures.h"

#include <host/Verifier.h>

namespace fx = usbsim::fixtures;
using namespace usbaudio_sim;

namespace {

struct ForcedRun {
    Observation observation;
    std::string report;
    std::string failedAt;       // the step the start failed at; empty when it started
};

ForcedRun StartAndObserve(const usbsim::Fixture &fixture)
{
    ForcedRun run;
    {
        Session session(fixture);
        session.Run();
        run.observation = session.Observe();
    }
    run.report = FormatReport("test", fixture.name, run.observation, host::verifier::Findings());
    FailurePoint failure = LocateFailure(run.observation.steps);
    if (!NT_SUCCESS(run.observation.start) && failure.step < run.observation.steps.size()) {
        run.failedAt = run.observation.steps[failure.step].label;
    }
    return run;
}

class FamilyAForcedStartTest : public KernelTest {
protected:
    void Check(const std::vector<usbsim::Fixture> &fixtures)
    {
        for (const usbsim::Fixture &fixture : fixtures) {
            SCOPED_TRACE(fixture.name);
            ForcedRun forced = StartAndObserve(fx::FamilyAIdentifiedTwin(fixture));
            const FunctionChoiceView &choice = forced.observation.function;
            if (choice.created && choice.functionClass == AudioFunctionFamilyA) {
                EXPECT_EQ(forced.observation.start, STATUS_UNSUCCESSFUL);
                EXPECT_EQ(forced.failedAt, "audio function initialised");
                EXPECT_NE(forced.report.find("\"audio function initialised\"; the configuration descriptor is not "
                                             "the family-A chip's layout: "),
                          std::string::npos)
                    << forced.report;
                EXPECT_NE(forced.report.find("(family-A twin: the family-A identification string was added by "
                                             "the simulation)\n"),
                          std::string::npos);
                forcedRefusals++;
            } else {
                // Refused before any string was read, or a class 2.0 function: as without the
                // family-A identification.
                RestartSystem();
                ForcedRun plain = StartAndObserve(fixture);
                EXPECT_EQ(forced.observation.start, plain.observation.start);
                EXPECT_EQ(forced.failedAt, plain.failedAt);
                EXPECT_EQ(choice.functionClass, plain.observation.function.functionClass);
                EXPECT_FALSE(choice.controlInterfaceFound && choice.protocol == 0 && NT_SUCCESS(choice.choiceStatus))
                    << "a class 1.0 device is not taken by the family-A function";
            }
            RestartSystem();
        }
    }

    unsigned forcedRefusals = 0;
};

TEST_F(FamilyAForcedStartTest, HandMadeFixturesAndMalformedTwins)
{
    std::vector<usbsim::Fixture> fixtures = {
        fx::Uac1Headset(), fx::Uac1MixSel71(), fx::Uac1Minimal(), fx::Uac1Continuous20Bit(), fx::Uac2Dac(),
        fx::Uac2Units(),   fx::FamilyB(),      fx::FamilyC(),     fx::FamilyD(),             fx::ChipE(0x1F),
        fx::ChipQ0(std::nullopt), fx::NoIdString(false), fx::AsioListed(0),
    };
    for (usbsim::Fixture &f : fx::Malformed()) {
        fixtures.push_back(std::move(f));
    }
    Check(fixtures);
    EXPECT_GT(forcedRefusals, 0u);
}

TEST_F(FamilyAForcedStartTest, RealFixtures)
{
    std::vector<usbsim::Fixture> fixtures;
    for (const std::string &name : fx::RealFixtureNames()) {
        usbsim::Fixture real = fx::Real(name);
        for (unsigned configuration = 1; configuration <= real.descriptors.configurations.size(); configuration++) {
            fixtures.push_back(fx::Real(name, configuration));
            fixtures.back().name += " configuration " + std::to_string(configuration);
        }
    }
    Check(fixtures);
    EXPECT_GT(forcedRefusals, 0u);
}

} // namespace
