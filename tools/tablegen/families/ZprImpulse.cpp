//
// ZprImpulse.cpp: the impulse-response tables of the ZPR headphone engine (src/common/ZPR).
//
// 27 head tables (internal rooms 1 to 3 x angle codes 24, 25, 29, 30, 31, 34, 35, 39, 40), each
// 10 filters of 1024 taps in the order speaker left (left ear, right ear), right, centre,
// surround 4, surround 5; and 9 tail tables (rooms x code groups), the left ear's taps then the
// right ear's. Made by rule from the measured set, at its own rate of 44.1 kHz, and seeded noise:
// - Taps 0 to 511: the measured responses of the speaker's direction, with the interaural delay
//   kept in the taps, equalised to the diffuse field of the horizontal plane (boost at most
//   +12 dB, flat below 150 Hz), faded out towards tap 511. The speaker pair sits at +-theta
//   (theta 25, 30, 35, 40 for the codes 24/25, 29/30, 34/35, 39/40; 30 for code 31), the centre
//   at 0, surround 4 at +110 (left), surround 5 at -110. The right speaker mirrors the left one
//   and surround 5 mirrors surround 4, so the image is symmetric.
// - Taps 512 to 1023: early reflections, measured responses of other directions, seeded,
//   delayed and attenuated; internal room 1, the smallest, has none. Variant 1 of an angle (the
//   codes 25, 30, 35, 40) and code 31 have patterns of their own.
// - Tails: two decorrelated seeded noise sequences decaying exponentially to -60 dB at their
//   end, with a short fade.
// - Level: with uncorrelated noise on the five speakers, the engine's output (which doubles its
//   convolution) after the ZPR node's make-up gain of 2 has the level of a plain stereo fold
//   (L + 0.707 C + surround), so switching the effect on does not change the loudness.
//
#include "TableGen.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tablegen {

namespace {

const char kFamily[] = "ZprImpulse";
const double kRate = 44100.0;
const int kHeadTaps = 1024;
const int kDirectTaps = 512;
const int kFilters = 10;
const int kCodes[9] = {24, 25, 29, 30, 31, 34, 35, 39, 40};
// Tail taps per ear, by internal room 1..3 and code group (24.., 25.., 31).
const int kTailLength[3][3] = {{3072, 3072, 6144}, {3072, 5120, 6144}, {7168, 7168, 6144}};
// Share of the energy in the tail, by internal room.
const double kTailShare[3] = {0.10, 0.18, 0.28};
// Early reflections per speaker, by internal room.
const int kReflections[3] = {0, 5, 9};
// Convolution gain 2 x make-up gain 2, squared: the filters' energy per ear for the fold level of
// three unit-power channels (L + 0.707 C + surround).
const double kTargetEnergy = (1.0 + 0.5 + 1.0) / 16.0;

typedef std::vector<double> Taps;

// A small deterministic generator (64-bit LCG), so the tables are the same on every build.
class Random
{
public:
    explicit Random(uint64_t seed) : m_State(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    double Uniform()   // [0, 1)
    {
        m_State = m_State * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(m_State >> 11) / 9007199254740992.0;
    }
    double Symmetric() { return 2.0 * Uniform() - 1.0; }

private:
    uint64_t m_State;
};

double Energy(const Taps &taps)
{
    double e = 0;
    for (double t : taps) {
        e += t * t;
    }
    return e;
}

// Power spectrum of x on bins 0..n/2 of an n-point DFT.
std::vector<double> Power(const Taps &x, int n)
{
    std::vector<double> power(n / 2 + 1);
    for (int k = 0; k <= n / 2; k++) {
        double re = 0, im = 0;
        for (size_t t = 0; t < x.size() && t < size_t(n); t++) {
            const double w = 2 * M_PI * k * double(t) / n;
            re += x[t] * cos(w);
            im -= x[t] * sin(w);
        }
        power[k] = re * re + im * im;
    }
    return power;
}

//
// The diffuse-field equaliser as a zero-phase FIR of 2 x half + 1 taps: the inverse of the mean
// power response over the horizontal plane, smoothed over a third of an octave, flat below
// 150 Hz and boosting at most +12 dB above its level there.
//
Taps DiffuseFieldEqualiser(const MeasuredSet &set, int half)
{
    const int n = set.Length();
    std::vector<double> mean(n / 2 + 1, 0.0);
    int count = 0;
    for (int azimuth = 0; azimuth < 360; azimuth += 5) {
        Taps left, right;
        set.Horizontal(azimuth, &left, &right);
        for (const Taps *ear : {&left, &right}) {
            const std::vector<double> p = Power(*ear, n);
            for (size_t k = 0; k < p.size(); k++) {
                mean[k] += p[k];
            }
            count++;
        }
    }
    const double binHz = kRate / n;
    std::vector<double> gain(mean.size());
    for (size_t k = 0; k < mean.size(); k++) {
        const double f = std::max(double(k) * binHz, 150.0);
        double sum = 0;
        int bins = 0;
        for (size_t j = 0; j < mean.size(); j++) {
            const double fj = double(j) * binHz;
            if (fj >= f / 1.122 && fj <= f * 1.122) {
                sum += mean[j] / count;
                bins++;
            }
        }
        if (bins == 0) {
            const size_t j = std::min(mean.size() - 1, size_t(lround(f / binHz)));
            sum = mean[j] / count;
            bins = 1;
        }
        gain[k] = 1.0 / sqrt(std::max(sum / bins, 1e-12));
    }
    const double reference = gain[size_t(ceil(150.0 / binHz))];
    for (double &g : gain) {
        g = std::min(g / reference, 4.0);
    }
    Taps fir(2 * half + 1);
    for (int t = -half; t <= half; t++) {
        double v = gain[0];
        for (int k = 1; k < n / 2; k++) {
            v += 2 * gain[k] * cos(2 * M_PI * k * t / n);
        }
        v += gain[n / 2] * cos(M_PI * t);
        const double window = 0.5 + 0.5 * cos(M_PI * t / (half + 1));
        fir[t + half] = v / n * window;
    }
    return fir;
}

// x filtered by the zero-phase fir, cut to length taps and faded out over the last fade taps.
Taps Equalise(const Taps &x, const Taps &fir, int length, int fade)
{
    const int half = static_cast<int>(fir.size() / 2);
    Taps y(length, 0.0);
    for (int n = 0; n < length; n++) {
        double acc = 0;
        for (int k = -half; k <= half; k++) {
            const int i = n - k;
            if (i >= 0 && i < static_cast<int>(x.size())) {
                acc += fir[k + half] * x[i];
            }
        }
        y[n] = acc;
    }
    for (int i = 0; i < fade; i++) {
        y[length - 1 - i] *= 0.5 - 0.5 * cos(M_PI * i / fade);
    }
    return y;
}

struct Speakers {
    Taps ear[5][2];   // direct responses: speaker, ear
};

// The direct parts of the five speakers for a pair at +-theta.
Speakers DirectParts(const MeasuredSet &set, const Taps &eq, double theta)
{
    Speakers s;
    Taps l, r;
    set.Horizontal(theta, &l, &r);
    s.ear[0][0] = Equalise(l, eq, kDirectTaps, 64);
    s.ear[0][1] = Equalise(r, eq, kDirectTaps, 64);
    s.ear[1][0] = s.ear[0][1];
    s.ear[1][1] = s.ear[0][0];
    set.Horizontal(0, &l, &r);
    s.ear[2][0] = Equalise(l, eq, kDirectTaps, 64);
    s.ear[2][1] = Equalise(r, eq, kDirectTaps, 64);
    set.Horizontal(110, &l, &r);
    s.ear[3][0] = Equalise(l, eq, kDirectTaps, 64);
    s.ear[3][1] = Equalise(r, eq, kDirectTaps, 64);
    s.ear[4][0] = s.ear[3][1];
    s.ear[4][1] = s.ear[3][0];
    return s;
}

//
// One head table: the direct parts, then the early reflections of the room in taps 512 to 1023,
// scaled so that the five speakers give (1 - tail share) of the target energy per ear.
//
Taps HeadTable(const MeasuredSet &set, const Speakers &direct, int room, int code)
{
    Taps table(kFilters * kHeadTaps, 0.0);
    for (int s = 0; s < 5; s++) {
        for (int e = 0; e < 2; e++) {
            for (int t = 0; t < kDirectTaps; t++) {
                table[(s * 2 + e) * kHeadTaps + t] = direct.ear[s][e][t];
            }
        }
    }
    Random random(uint64_t(room) * 1000 + uint64_t(code));
    for (int s = 0; s < 5; s++) {
        for (int r = 0; r < kReflections[room - 1]; r++) {
            const int azimuth = 5 * static_cast<int>(random.Uniform() * 72);
            const int delay = kDirectTaps + static_cast<int>(random.Uniform() * 320);
            const double gain = (0.35 + 0.25 * random.Uniform()) * 512.0 / delay * (random.Uniform() < 0.5 ? -1 : 1);
            Taps l, rr;
            set.Horizontal(azimuth, &l, &rr);
            const Taps *ears[2] = {&l, &rr};
            for (int e = 0; e < 2; e++) {
                const int length = std::min<int>(kHeadTaps - delay, 192);
                for (int t = 0; t < length; t++) {
                    const double fade = t < length - 32 ? 1.0 : 0.5 + 0.5 * cos(M_PI * (t - (length - 32)) / 32);
                    table[(s * 2 + e) * kHeadTaps + delay + t] += gain * (*ears[e])[t] * fade;
                }
            }
        }
    }
    // Level: the mean over both ears of the five speakers' energy.
    double energy = 0;
    for (int f = 0; f < kFilters; f++) {
        energy += Energy(Taps(table.begin() + f * kHeadTaps, table.begin() + (f + 1) * kHeadTaps));
    }
    energy /= 2;
    const double scale = sqrt(kTargetEnergy * (1.0 - kTailShare[room - 1]) / energy);
    for (double &t : table) {
        t *= scale;
    }
    return table;
}

//
// One tail: decorrelated noise per ear decaying to -60 dB at its end, with a 64-tap fade, scaled
// so that the sum of the five speakers through it gives the room's tail share of the energy.
//
Taps TailTable(int room, int group)
{
    const int length = kTailLength[room - 1][group];
    Taps table(2 * length);
    for (int e = 0; e < 2; e++) {
        Random random(uint64_t(7000 + room * 10 + group * 2 + e));
        Taps ear(length);
        for (int t = 0; t < length; t++) {
            const double decay = pow(10.0, -3.0 * t / length);
            const double fade = t < length - 64 ? 1.0 : 0.5 + 0.5 * cos(M_PI * (t - (length - 64)) / 64);
            ear[t] = random.Symmetric() * decay * fade;
        }
        // Five uncorrelated speakers feed the tail together.
        const double scale = sqrt(kTargetEnergy * kTailShare[room - 1] / (5.0 * Energy(ear)));
        for (int t = 0; t < length; t++) {
            table[e * length + t] = ear[t] * scale;
        }
    }
    return table;
}

double Theta(int code)
{
    switch (code) {
    case 24:
    case 25:
        return 25;
    case 34:
    case 35:
        return 35;
    case 39:
    case 40:
        return 40;
    default:
        return 30;
    }
}

} // namespace

bool GenerateZprImpulse(const TableContext &context, TableWriter &out)
{
    MeasuredSet set;
    std::string error;
    if (!set.Open(context.sofaPath, kRate, &error)) {
        Fail(kFamily, error);
        return false;
    }
    if (set.Length() < kDirectTaps) {
        Fail(kFamily, "the measured responses are shorter than 512 taps");
        return false;
    }
    const Taps eq = DiffuseFieldEqualiser(set, 63);

    out.Include("common/ZPR/ZprTables.h");
    std::string heads, tails, headFloats, tailFloats;
    for (int room = 1; room <= 3; room++) {
        for (int code : kCodes) {
            const Speakers direct = DirectParts(set, eq, Theta(code));
            const std::string name = "g_ZprHeadRoom" + std::to_string(room) + "Code" + std::to_string(code);
            out.Comment("Head table: internal room " + std::to_string(room) + ", angle code " + std::to_string(code));
            out.FloatArray(name.c_str(), HeadTable(set, direct, room, code));
            heads += "        " + name + ",\n";
            headFloats += std::to_string(kFilters * kHeadTaps) + ", ";
        }
    }
    for (int room = 1; room <= 3; room++) {
        for (int group = 0; group < 3; group++) {
            const std::string name = "g_ZprTailRoom" + std::to_string(room) + "Group" + std::to_string(group);
            out.Comment("Tail table: internal room " + std::to_string(room) + ", code group " + std::to_string(group));
            out.FloatArray(name.c_str(), TailTable(room, group));
            tails += "        " + name + ",\n";
            tailFloats += std::to_string(2 * kTailLength[room - 1][group]) + ", ";
        }
    }
    out.Line("\nconst ZPR_IMPULSE_TABLES g_ZprImpulseTables = {\n    {\n" + heads + "    },\n    {\n" + tails +
             "    },\n    {" + headFloats + "},\n    {" + tailFloats + "},\n};");
    return true;
}

} // namespace tablegen
