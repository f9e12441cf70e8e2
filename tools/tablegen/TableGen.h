//
// TableGen.h: the host program that makes the driver's constant signal-processing tables.
//
// dsptables runs at build time. Each table family (one source file in families/, named after
// the family) computes its tables by rule, mostly from the measured head-related set that
// libmysofa installs, and writes them as one C++ source file of constant data that is compiled
// into the driver library. The driver itself never sees libmysofa: it includes a header of its
// own (src/dsp/...) that declares the arrays, and the generated file defines them.
//
// Adding a family Foo:
//   1. families/Foo.cpp defines  bool GenerateFoo(const TableContext &context, TableWriter &out)
//   2. add { "Foo", GenerateFoo } to the family list in main.cpp
//   3. the driver header that declares Foo's arrays, e.g. src/dsp/FooTables.h; the family writes
//      out.Include("dsp/FooTables.h") first.
// The build finds families/*.cpp by itself and compiles the output FooTables.cpp into the driver.
//
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct MYSOFA_EASY;

namespace tablegen {

// A measured head-related set, resampled to one rate, with the measured responses as they are:
// no loudness normalisation and no interpolation between directions.
class MeasuredSet
{
public:
    MeasuredSet() = default;
    MeasuredSet(const MeasuredSet &) = delete;
    MeasuredSet &operator=(const MeasuredSet &) = delete;
    ~MeasuredSet();

    bool Open(const std::string &path, double rate, std::string *error);

    double Rate() const { return m_Rate; }
    int Length() const { return m_Length; }

    // Both ears' responses for a source on the horizontal plane. The azimuth runs counter-clockwise
    // from the front in degrees (30 is to the left) and must be a measured direction; receiver 0
    // (left) goes to Left.
    void Horizontal(double azimuthDegrees, std::vector<double> *left,
                    std::vector<double> *right) const;

private:
    MYSOFA_EASY *m_Set = nullptr;
    double m_Rate = 0;
    int m_Length = 0;
};

// Writes one generated C++ source file of constant float arrays.
class TableWriter
{
public:
    TableWriter() = default;
    TableWriter(const TableWriter &) = delete;
    TableWriter &operator=(const TableWriter &) = delete;
    ~TableWriter();

    bool Open(const std::string &path, const std::string &family, const std::string &source);
    bool Close();

    void Include(const char *header);
    void Comment(const std::string &text);
    // const FLOAT name[count] = { ... };  values are written so that they read back exactly.
    void FloatArray(const char *name, const std::vector<double> &values);
    void Line(const std::string &text);

private:
    FILE *m_File = nullptr;
};

// What every family is given.
struct TableContext
{
    std::string sofaPath;   // the measured head-related set
};

typedef bool (*GenerateTables)(const TableContext &context, TableWriter &out);

struct TableFamily
{
    const char *name;
    GenerateTables generate;
};

// A message for the build log; the family then returns false and the build stops.
void Fail(const char *family, const std::string &message);

} // namespace tablegen
