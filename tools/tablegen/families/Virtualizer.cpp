//
// Virtualizer.cpp: the surround virtualizer's five coefficient records.
//
// The mixing design (section inputs, direct signals, FIR inputs, mixes, smoothing, feedback
// matrix) is the same at every rate; the 48 kHz record fixes the high-pass section, the echo
// delays, the FIR lengths and the output filters. What differs per rate is made here by rule:
//   echo delays    48 and 96 kHz as designed; 44.1 and 32 kHz scale the 48 kHz delays, 88.2 kHz
//                  the 96 kHz ones, rounded; where the line length would otherwise not come out,
//                  the delay with the largest rounding error moves one sample toward its exact value
//   echo weights   n equal weights per line whose sum gives every line the same reverberation
//                  time: sum = 10^(-3 (d + (n + 1) / 2) / (T60 fs))
//   section        the 48 kHz high-pass carried to the rate through its analogue prototype and
//                  the bilinear transform
//   FIR lengths    scaled pairs, the centre filter taking the rest so that N comes out exactly
//   FIR taps       the measured head-related responses at half the rate (the taps sit at even
//                  delays): mid and side of the ipsilateral and contralateral responses of each
//                  speaker pair, the centre alone, the common onset removed, windowed to L taps
//   output filters the 48 kHz ones at every rate
//
#include "TableGen.h"

#include <cmath>
#include <string>

namespace tablegen {

namespace {

const char kFamily[] = "Virtualizer";

// Reverberation time of every echo line (to -60 dB), in seconds.
const double kReverbSeconds = 0.316;

// Speaker directions, counter-clockwise from the front in degrees (the right speaker of a pair
// mirrors the left one).
const double kFrontAzimuth = 30.0;      // dl, dr
const double kSideAzimuth = 110.0;      // sl, sr (channels 4 and 5)
const double kRearAzimuth = 150.0;      // r6, r7 (channels 6 and 7)

// Section inputs, direct signals and FIR inputs; C8..C12 (the section) are made per rate.
const double kSectionInputs[8] = {-0.5517032, 0.6189465, 0.5517032, 0.6189465,
                                  0.5651518, 0.3296462, 0.5651518, 0.3296462};
const double kSection48000[5] = {0.4906616, -0.9812622, 0.4906616, 0.9810181, -0.4815979};
const double kDirect[11] = {1, 1, 0.8406633, 1, 0.8406633, 0.8200073,
                            0.8200073, 0.9099731, 1, 0.9099731, 1};
const double kFirInputs[12] = {0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, -0.5};

const double kMixes[14] = {1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1};
const double kSmoothing[3] = {0.5, 1, 0.5};
const double kOutputFilters48000[12] = {0.2784, 0.00827, -0.1473, 0.4125, -0.01904, -0.1278,
                                        0.5019, -0.005554, -0.05023, 0.4282, -0.04993, -0.02606};
const double kFeedback[4][4] = {
    {-0.1524658, -0.1003418, 0.2980957, 0.9368896},
    {-0.9057617, 0.2110596, -0.3674316, -0.007873535},
    {0.01629639, 0.8822021, 0.4677124, -0.05169678},
    {-0.3950806, -0.4087524, 0.746582, -0.3456421},
};

struct RateSet {
    const char *name;           // the array's name
    int rate;
    int lineLength;             // N
    int taps;                   // n, weights per echo line
    int reference;              // rate whose delays and FIR lengths are scaled (0: designed)
    int delays[4];              // designed delays (reference sets only)
    int firLengths[7];          // designed FIR lengths (reference sets only)
};

const RateSet kRateSets[] = {
    {"g_SurroundRecord48000", 48000, 3588, 2, 0, {599, 871, 778, 1032}, {16, 16, 16, 20, 20, 18, 18}},
    {"g_SurroundRecord44100", 44100, 3307, 2, 48000, {}, {}},
    {"g_SurroundRecord32000", 32000, 2408, 3, 48000, {}, {}},
    {"g_SurroundRecord96000", 96000, 7155, 4, 0, {1199, 1743, 1557, 2064}, {34, 34, 34, 42, 42, 38, 38}},
    {"g_SurroundRecord88200", 88200, 6595, 4, 96000, {}, {}},
};

const RateSet &Find(int rate)
{
    for (const RateSet &set : kRateSets) {
        if (set.rate == rate) {
            return set;
        }
    }
    return kRateSets[0];
}

// Echo delays and FIR lengths of one rate set such that
//   N = sum (d_k + n) + 24 + sum (2 L_j + 1) + 21.
bool Layout(const RateSet &set, int delays[4], int lengths[7])
{
    if (!set.reference) {
        for (int k = 0; k < 4; k++) {
            delays[k] = set.delays[k];
        }
        for (int j = 0; j < 7; j++) {
            lengths[j] = set.firLengths[j];
        }
    } else {
        const RateSet &reference = Find(set.reference);
        const double ratio = double(set.rate) / reference.rate;
        double exact[4];
        for (int k = 0; k < 4; k++) {
            exact[k] = reference.delays[k] * ratio;
            delays[k] = static_cast<int>(lround(exact[k]));
        }
        int delaySum = delays[0] + delays[1] + delays[2] + delays[3];
        // The seven FIR lines take an odd number of floats.
        if ((set.lineLength - delaySum - 4 * set.taps - 45) % 2 == 0) {
            // The first of the delays whose rounding error is largest (equal within 1e-9).
            int worst = 0;
            for (int k = 1; k < 4; k++) {
                if (fabs(exact[k] - delays[k]) > fabs(exact[worst] - delays[worst]) + 1e-9) {
                    worst = k;
                }
            }
            delays[worst] += exact[worst] >= delays[worst] ? 1 : -1;
            delaySum = delays[0] + delays[1] + delays[2] + delays[3];
        }
        const int firFloats = set.lineLength - delaySum - 4 * set.taps - 45;
        const int tapSum = (firFloats - 7) / 2;
        int referenceSum = 0;
        for (int j = 0; j < 7; j++) {
            referenceSum += reference.firLengths[j];
        }
        // Mid and side of a pair stay equally long; the centre filter takes what is left.
        int pairs = 0;
        for (int j = 1; j < 7; j++) {
            lengths[j] = static_cast<int>(lround(reference.firLengths[j] * double(tapSum) / referenceSum));
            pairs += lengths[j];
        }
        lengths[0] = tapSum - pairs;
    }

    int total = 24 + 21;
    for (int k = 0; k < 4; k++) {
        total += delays[k] + set.taps;
    }
    for (int j = 0; j < 7; j++) {
        total += 2 * lengths[j] + 1;
    }
    if (total != set.lineLength || lengths[0] < 1) {
        Fail(kFamily, "the layout of the " + std::to_string(set.rate) + " Hz record does not come to N");
        return false;
    }
    return true;
}

// C8..C12 at a rate: the 48 kHz section (with its factor 2) taken back to the analogue
// prototype through the bilinear transform and forward again at the new rate.
void Section(int rate, double out[5])
{
    if (rate == 48000) {
        for (int i = 0; i < 5; i++) {
            out[i] = kSection48000[i];
        }
        return;
    }
    // H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2)
    const double b0 = 2 * kSection48000[0], b1 = 2 * kSection48000[1], b2 = 2 * kSection48000[2];
    const double a1 = -2 * kSection48000[3], a2 = -2 * kSection48000[4];
    // s = K (z - 1) / (z + 1), K = 2 fs: H(s) = (n2 s^2 + n1 s + n0) / (d2 s^2 + d1 s + d0)
    const double k = 2.0 * 48000;
    const double n2 = b0 - b1 + b2, n1 = 2 * k * (b0 - b2), n0 = k * k * (b0 + b1 + b2);
    const double d2 = 1 - a1 + a2, d1 = 2 * k * (1 - a2), d0 = k * k * (1 + a1 + a2);
    const double q = 2.0 * rate;
    const double e0 = d2 * q * q + d1 * q + d0;
    const double e1 = 2 * (d0 - d2 * q * q);
    const double e2 = d2 * q * q - d1 * q + d0;
    const double c0 = n2 * q * q + n1 * q + n0;
    const double c1 = 2 * (n0 - n2 * q * q);
    const double c2 = n2 * q * q - n1 * q + n0;
    // Stored before the factor 2, feedback terms with the sign they are added with.
    out[0] = c0 / e0 / 2;
    out[1] = c1 / e0 / 2;
    out[2] = c2 / e0 / 2;
    out[3] = -e1 / e0 / 2;
    out[4] = -e2 / e0 / 2;
}

// The first sample at which either response reaches a tenth of the pair's peak.
int Onset(const std::vector<double> &a, const std::vector<double> &b)
{
    double peak = 0;
    for (size_t i = 0; i < a.size(); i++) {
        peak = std::max(peak, std::max(fabs(a[i]), fabs(b[i])));
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (fabs(a[i]) >= 0.1 * peak || fabs(b[i]) >= 0.1 * peak) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

// L taps from one sample before the onset, the last quarter faded out with half a Hann window.
std::vector<double> Window(const std::vector<double> &response, int onset, int length)
{
    const int start = onset > 0 ? onset - 1 : 0;
    const int fade = std::max(1, length / 4);
    std::vector<double> taps(length, 0.0);
    for (int i = 0; i < length; i++) {
        const size_t at = static_cast<size_t>(start + i);
        double v = at < response.size() ? response[at] : 0.0;
        const int fromEnd = length - i;   // 1 .. length
        if (fromEnd <= fade) {
            const double x = double(fromEnd) / (fade + 1);
            v *= sin(0.5 * M_PI * x) * sin(0.5 * M_PI * x);
        }
        taps[i] = v;
    }
    return taps;
}

// Mid and side filters of the speaker pair at azimuth (the left one at +azimuth).
void PairFilters(const MeasuredSet &set, double azimuth, int length, std::vector<double> *mid,
                 std::vector<double> *side)
{
    std::vector<double> ipsi, contra;
    set.Horizontal(azimuth, &ipsi, &contra);
    const int onset = Onset(ipsi, contra);
    std::vector<double> sum(ipsi.size()), difference(ipsi.size());
    for (size_t i = 0; i < ipsi.size(); i++) {
        sum[i] = 0.5 * (ipsi[i] + contra[i]);
        difference[i] = 0.5 * (ipsi[i] - contra[i]);
    }
    *mid = Window(sum, onset, length);
    *side = Window(difference, onset, length);
}

bool Record(const TableContext &context, const RateSet &rateSet, TableWriter &out)
{
    int delays[4], lengths[7];
    if (!Layout(rateSet, delays, lengths)) {
        return false;
    }

    MeasuredSet set;
    std::string error;
    if (!set.Open(context.sofaPath, rateSet.rate / 2.0, &error)) {
        Fail(kFamily, error);
        return false;
    }
    std::vector<double> firs[7];
    std::vector<double> left, right;
    set.Horizontal(0.0, &left, &right);
    std::vector<double> centre(left.size());
    for (size_t i = 0; i < left.size(); i++) {
        centre[i] = 0.5 * (left[i] + right[i]);
    }
    firs[0] = Window(centre, Onset(left, right), lengths[0]);
    PairFilters(set, kFrontAzimuth, lengths[1], &firs[1], &firs[2]);
    PairFilters(set, kRearAzimuth, lengths[3], &firs[3], &firs[4]);
    PairFilters(set, kSideAzimuth, lengths[5], &firs[5], &firs[6]);

    std::vector<double> record;
    const int n = rateSet.taps;
    for (int k = 0; k < 4; k++) {
        record.push_back(delays[k]);
        const double total = pow(10.0, -3.0 * (delays[k] + (n + 1) / 2.0) / (kReverbSeconds * rateSet.rate));
        for (int i = 0; i < n; i++) {
            record.push_back(total / n);
        }
    }

    double section[5];
    Section(rateSet.rate, section);
    record.insert(record.end(), kSectionInputs, kSectionInputs + 8);
    record.insert(record.end(), section, section + 5);
    record.insert(record.end(), kDirect, kDirect + 11);
    record.insert(record.end(), kFirInputs, kFirInputs + 12);

    for (int j = 0; j < 7; j++) {
        record.push_back(lengths[j]);
        record.insert(record.end(), firs[j].begin(), firs[j].end());
    }

    record.insert(record.end(), kMixes, kMixes + 14);
    for (int side = 0; side < 2; side++) {
        record.insert(record.end(), kSmoothing, kSmoothing + 3);
        record.insert(record.end(), kOutputFilters48000, kOutputFilters48000 + 12);
    }
    for (int row = 0; row < 4; row++) {
        record.insert(record.end(), kFeedback[row], kFeedback[row] + 4);
        if (row < 3) {
            record.push_back(delays[row] + n);
        }
    }

    char comment[160];
    snprintf(comment, sizeof(comment),
             "%d Hz: N = %d, %d taps per echo line, FIR taps from the set resampled to %g Hz",
             rateSet.rate, rateSet.lineLength, n, rateSet.rate / 2.0);
    out.Comment(comment);
    out.FloatArray(rateSet.name, record);
    return true;
}

} // namespace

bool GenerateVirtualizer(const TableContext &context, TableWriter &out)
{
    out.Include("dsp/SurroundVirtualizerTables.h");
    for (const RateSet &set : kRateSets) {
        if (!Record(context, set, out)) {
            return false;
        }
    }
    return true;
}

} // namespace tablegen
