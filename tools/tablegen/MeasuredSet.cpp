//
// MeasuredSet.cpp: the measured head-related set, read through libmysofa.
//
#include "TableGen.h"

#include <mysofa.h>

#include <cmath>

namespace tablegen {

// Closes the handle whenever Open left one, including a handle returned together with a failing
// status.
MeasuredSet::~MeasuredSet()
{
    if (m_Set) {
        mysofa_close(m_Set);
    }
}

bool MeasuredSet::Open(const std::string &path, double rate, std::string *error)
{
    int length = 0;
    int status = MYSOFA_OK;
    // The no-normalisation open keeps the measured levels as stored, resamples the set to rate,
    // and reports the taps per response in length.
    m_Set = mysofa_open_no_norm(path.c_str(), static_cast<float>(rate), &length, &status);
    if (!m_Set || status != MYSOFA_OK) {
        *error = "cannot read the measured set " + path + " (libmysofa error " +
                 std::to_string(status) + ")";
        return false;
    }
    // Rate and length are set only on success, and Horizontal sizes and shifts its output by them.
    m_Rate = rate;
    m_Length = length;
    return true;
}

void MeasuredSet::Horizontal(double azimuthDegrees, std::vector<double> *left,
                             std::vector<double> *right) const
{
    // Turns the azimuth into a horizontal unit direction: 30 degrees gives x about 0.866, y 0.5, z
    // 0.
    const double radians = azimuthDegrees * M_PI / 180.0;
    std::vector<float> l(m_Length), r(m_Length);
    float delayLeft = 0, delayRight = 0;
    mysofa_getfilter_float_nointerp(m_Set, static_cast<float>(cos(radians)),
                                    static_cast<float>(sin(radians)), 0.0f, l.data(), r.data(),
                                    &delayLeft, &delayRight);
    // Sets that store a separate onset delay (in seconds) get it put back into the taps.
    const int shiftLeft = static_cast<int>(lround(delayLeft * m_Rate));
    // A delay of 0.0005 s at 24000 Hz rounds to a shift of 12 samples.
    const int shiftRight = static_cast<int>(lround(delayRight * m_Rate));
    left->assign(m_Length, 0.0);
    right->assign(m_Length, 0.0);
    for (int i = 0; i < m_Length; i++) {
        // Taps pushed past the end are dropped, so each output stays Length long with zeros before
        // the shifted onset.
        if (i + shiftLeft < m_Length) {
            (*left)[i + shiftLeft] = l[i];
        }
        if (i + shiftRight < m_Length) {
            (*right)[i + shiftRight] = r[i];
        }
    }
}

} // namespace tablegen
