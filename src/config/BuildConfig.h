//
// BuildConfig.h: the values this build of the driver is made for.
//
// Tables of device ids with their per-device settings, the display name written for every
// device, the family-A identification signature, the DSD subformat and the default feature
// records. The simulated devices of the test harness are built from the same tables, so a value
// changed here changes both sides.
//
#pragma once

#include <ntdef.h>

#include "model/EngineInfo.h"

namespace BuildConfig {

//
// The maker's vendor id and the product ids the tables below name.
//
constexpr USHORT MakerVendorId = 0x2F4C;

// Products, by what they exercise.
constexpr USHORT ProductNoStringA = 0x0101;        // identified by id, no identification string
constexpr USHORT ProductNoStringB = 0x0102;
constexpr USHORT ProductChipEReplace = 0x0201;     // "FMLE" mask replaced
constexpr USHORT ProductChipEClear12Low = 0x0210;  // "FMLE" bit 12 cleared (range 0x0210-0x021F)
constexpr USHORT ProductChipEClear12High = 0x021F;
constexpr USHORT ProductChipESet2 = 0x0220;        // "FMLE" bit 12 cleared, bit 2 set
constexpr USHORT ProductUac1FeatureSet = 0x0301;   // class 1.0 feature set with microphone bit
constexpr USHORT ProductRequiredTerminals = 0x0302;
constexpr USHORT ProductUac2FixedA = 0x0401;       // class 2.0 fixed records
constexpr USHORT ProductUac2FixedB = 0x0402;
constexpr USHORT ProductUac2NoCaptureAsio = 0x0403;
constexpr USHORT ProductFamilyCListed = 0x0501;
constexpr USHORT ProductFamilyDFirst = 0x0601;     // 21 products 0x0601-0x0615
constexpr USHORT ProductFamilyASwitch = 0x0701;
constexpr USHORT ProductFamilyARegister = 0x0702;
constexpr USHORT ProductFamilyAHeadset = 0x0703;
constexpr USHORT ProductFamilyAPlain8 = 0x0704;
constexpr USHORT ProductAsioFirst = 0x0801;        // 5 products 0x0801-0x0805

//
// Fixed display name written as "FriendlyName" of each hardware-id key when the device reports
// a product string.
//
constexpr WCHAR FixedDisplayName[] = TEXT("Tolvex USB Audio");

//
// Family-A identification: the first three UTF-16 units of string 0x50 (or 0x32), binary.
//
constexpr WCHAR FamilyASignature[3] = {0xF0A1, 0x5A17, 0x0C03};

//
// DSD subformat: KSDATAFORMAT subtype {DsdSubformatData1-0000-0010-8000-00AA00389B71}.
//
constexpr ULONG DsdSubformatData1 = 0x0000D5D0;

//
// Feature records (the three words of an EngineInfo the tables set).
//
struct FeatureDefaults {
    ULONG FeatureMask;
    ULONG SecondFeatureWord;
    ULONG Flags;               // ENGINE_INFO_FLAG_*, and other bits carried with the record
};

// Class 2.0 function: default record set at device start.
constexpr FeatureDefaults Uac2DefaultEngineInfo = {0x003FE0FF, 0, ENGINE_INFO_FLAG_ASIO};

//
// Class 1.0 function: devices identified by id when both identification strings fail.
//
struct IdentifiedByIdRow {
    USHORT VendorId;
    USHORT ProductId;
    ULONG FeatureMask;
    ULONG SecondFeatureWord;   // applies only when HasSecondWord
    BOOLEAN HasSecondWord;
};
constexpr IdentifiedByIdRow IdentifiedById[2] = {
    {MakerVendorId, ProductNoStringA, 0x003E10A0, 0, FALSE},
    {MakerVendorId, ProductNoStringB, 0x003E0087, 8, TRUE},
};

//
// Class 1.0 function, chip "FMLE": adjustments of the mask 0x3E10A0.
//
enum ChipEAdjustment { ChipEReplaceMask, ChipEClearBit12, ChipEClearBit12SetBit2 };
struct ChipEAdjustRow {
    USHORT VendorId;
    USHORT ProductIdLow;       // product id range, both ends included
    USHORT ProductIdHigh;
    ChipEAdjustment Adjustment;
};
constexpr ULONG ChipEReplacementMask = 0x003E00A5;
constexpr ChipEAdjustRow ChipEAdjustments[3] = {
    {MakerVendorId, ProductChipEReplace, ProductChipEReplace, ChipEReplaceMask},
    {MakerVendorId, ProductChipEClear12Low, ProductChipEClear12High, ChipEClearBit12},
    {MakerVendorId, ProductChipESet2, ProductChipESet2, ChipEClearBit12SetBit2},
};

//
// Class 1.0 function: the one device whose capture microphone engines get feature bit 23.
//
struct DeviceId {
    USHORT VendorId;
    USHORT ProductId;
};
constexpr DeviceId Uac1FeatureSetDevice = {MakerVendorId, ProductUac1FeatureSet};

//
// Class 1.0 AudioControl parse: output terminal type rewrite for one vendor's devices, and one
// device whose two listed units must be output terminals.
//
struct TerminalTypeQuirk {
    USHORT VendorId;
    UCHAR TerminalId;
    USHORT FromType;
    USHORT ToType;
};
constexpr TerminalTypeQuirk Uac1OutputTerminalQuirk = {MakerVendorId, 3, 0x0301, 0x0302};

struct RequiredOutputTerminals {
    USHORT VendorId;
    USHORT ProductId;
    UCHAR TerminalId1;
    UCHAR TerminalId2;
};
constexpr RequiredOutputTerminals Uac1RequiredOutputTerminals = {
    MakerVendorId, ProductRequiredTerminals, 3, 13};

//
// Class 2.0 function: feature sets of three devices.
//
enum Uac2FeatureAction { Uac2FixedRecords, Uac2ClearCaptureAsio };
struct Uac2FeatureRow {
    USHORT VendorId;
    USHORT ProductId;
    Uac2FeatureAction Action;
    FeatureDefaults Render;    // fixed records (Uac2FixedRecords)
    FeatureDefaults Capture;
};
constexpr Uac2FeatureRow Uac2FeatureDevices[3] = {
    {MakerVendorId, ProductUac2FixedA, Uac2FixedRecords, {0x003FE00F, 0, ENGINE_INFO_FLAG_ASIO},
     {0x00028000, 0, 0x12}},
    {MakerVendorId, ProductUac2FixedB, Uac2FixedRecords, {0x0000000F, 0, 0}, {0, 0, 0}},
    {MakerVendorId, ProductUac2NoCaptureAsio, Uac2ClearCaptureAsio, {0, 0, 0}, {0, 0, 0}},
};

//
// Family B: one default record for every device.
//
constexpr FeatureDefaults FamilyBDefaultEngineInfo = {0x003FE02F, 12, 0};

//
// Family C: the listed device gets feature mask 0x24, every other one 0xF; its output terminal
// type quirk.
//
constexpr DeviceId FamilyCListedDevice = {MakerVendorId, ProductFamilyCListed};
constexpr FeatureDefaults FamilyCListedEngineInfo = {0x00000024, 0, 0};
constexpr FeatureDefaults FamilyCDefaultEngineInfo = {0x0000000F, 0, 0};
constexpr TerminalTypeQuirk FamilyCOutputTerminalQuirk = {MakerVendorId, 3, 0x0302, 0x0301};

//
// Family D, variant 5: one record for every device. Variant 6 devices the table below does not
// list get FamilyDUnlistedEngineInfo.
//
constexpr FeatureDefaults FamilyDVariant5EngineInfo = {0x00020006, 8, 0};
constexpr FeatureDefaults FamilyDUnlistedEngineInfo = {0x003E1084, 0, 0};

//
// Family D, variant 6: devices with their own record (index into FamilyDRecords).
//
constexpr FeatureDefaults FamilyDRecords[4] = {
    {0x003E0084, 0, 0x41},
    {0x003E0084, 0, 0x00},
    {0x003E0084, 0, 0x40},
    {0x003E1080, 0, 0x00},
};
struct FamilyDRow {
    USHORT VendorId;
    USHORT ProductId;
    UCHAR Record;
};
constexpr FamilyDRow FamilyDDevices[21] = {
    {MakerVendorId, 0x0601, 0}, {MakerVendorId, 0x0602, 0}, {MakerVendorId, 0x0603, 0},
    {MakerVendorId, 0x0604, 0}, {MakerVendorId, 0x0605, 0}, {MakerVendorId, 0x0606, 1},
    {MakerVendorId, 0x0607, 1}, {MakerVendorId, 0x0608, 1}, {MakerVendorId, 0x0609, 1},
    {MakerVendorId, 0x060A, 1}, {MakerVendorId, 0x060B, 2}, {MakerVendorId, 0x060C, 2},
    {MakerVendorId, 0x060D, 2}, {MakerVendorId, 0x060E, 2}, {MakerVendorId, 0x060F, 2},
    {MakerVendorId, 0x0610, 3}, {MakerVendorId, 0x0611, 3}, {MakerVendorId, 0x0612, 3},
    {MakerVendorId, 0x0613, 3}, {MakerVendorId, 0x0614, 3}, {MakerVendorId, 0x0615, 3},
};

//
// Family A.
//
// The fourteen switches, in the order of their registry values.
enum FamilyASwitch {
    DisableMicInTerminal,
    DisableLineInTerminal,
    DisableSpdifInTerminal,
    DisableMicInAAUnit,
    DisableLineInAAUnit,
    DisableMicInRecUnit,
    DisableLineInRecUnit,
    DisableStereoMixRecUnit,
    SupportHPOut,
    SupportSpdifOut,
    Disable2ChOutSupported,
    Disable4ChOutSupported,
    Disable6ChOutSupported,
    Disable8ChOutSupported,
    FamilyASwitchCount
};
constexpr CHAR SwitchKeep = -1;

struct FamilyADeviceRow {
    USHORT VendorId;
    USHORT ProductId;
    BOOLEAN MatchChipIdentity;          // register 9 = 0x9F and register 8 & 0x63 = 3
    CHAR Switches[FamilyASwitchCount];  // SwitchKeep or the new value
    BOOLEAN HasFeatureMask;
    ULONG FeatureMask;
    BOOLEAN HidPoll;
    BOOLEAN HasRegister1;
    USHORT Register1;
};
#define FA_KEEP_ALL {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}
constexpr FamilyADeviceRow FamilyADeviceTable[8] = {
    {MakerVendorId, ProductFamilyASwitch, FALSE,
     {1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1, 1}, FALSE, 0, FALSE, FALSE, 0},
    {MakerVendorId, ProductFamilyARegister, FALSE, FA_KEEP_ALL, TRUE, 0x003FE00F, FALSE, TRUE,
     0x3022},
    // The headset keeps 6-channel output, and its line input with the monitoring unit whose
    // mute its HID poll thread overrides.
    {MakerVendorId, ProductFamilyAHeadset, FALSE,
     {-1, 0, 1, -1, 0, -1, 1, -1, 1, 0, -1, 1, 0, 1}, FALSE, 0, TRUE, FALSE, 0},
    {MakerVendorId, ProductFamilyAPlain8, TRUE, FA_KEEP_ALL, FALSE, 0, FALSE, FALSE, 0},
    {MakerVendorId, 0x0705, FALSE, {-1, -1, 1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1},
     FALSE, 0, FALSE, FALSE, 0},
    {MakerVendorId, 0x0706, FALSE, FA_KEEP_ALL, TRUE, 0x0020000F, FALSE, FALSE, 0},
    {MakerVendorId, 0x0707, TRUE, {-1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, -1},
     FALSE, 0, FALSE, FALSE, 0},
    {MakerVendorId, 0x0708, FALSE, FA_KEEP_ALL, FALSE, 0, FALSE, TRUE, 0x3012},
};
#undef FA_KEEP_ALL

// The switch device, the register device and the headset device of the family-A parsers.
constexpr DeviceId FamilyAParserDevices[3] = {
    {MakerVendorId, ProductFamilyASwitch},
    {MakerVendorId, ProductFamilyARegister},
    {MakerVendorId, ProductFamilyAHeadset},
};

//
// ASIO.
//
// Devices that get the vendor start and stop request.
constexpr DeviceId AsioVendorStartDevices[5] = {
    {MakerVendorId, 0x0801}, {MakerVendorId, 0x0802}, {MakerVendorId, 0x0803},
    {MakerVendorId, 0x0804}, {MakerVendorId, 0x0805},
};

// Sample type of listed devices when "ASIOMLDataBitDepth" is absent.
struct AsioSampleTypeRow {
    USHORT VendorId;
    USHORT ProductId;
    ULONG SampleType;          // 17 ASIOSTInt24LSB, 27 ASIOSTInt32LSB24
};
constexpr AsioSampleTypeRow AsioSampleTypes[5] = {
    {MakerVendorId, 0x0801, 17}, {MakerVendorId, 0x0802, 27}, {MakerVendorId, 0x0803, 27},
    {MakerVendorId, 0x0804, 27}, {MakerVendorId, 0x0805, 27},
};

} // namespace BuildConfig
