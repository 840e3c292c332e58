/*
 * Describes the binary interface to the vendor's library: the records both sides read and write,
 * the enumerators inside them, and the C function pointer types that SdrplayApi resolves by name.
 * GetDevices fills sdrplay_api_DeviceT records, whose `dev` handle is what the parameter, Init,
 * Uninit and Update calls take. GetDeviceParams hands out a tree of settings, and Update says by
 * bit mask which of them changed. Samples and events come back through the callbacks given to
 * Init. Since the library is compiled separately, reordering, resizing or inserting a field shifts
 * what it reads without any link error.
 */
#pragma once
// The records, enumerators and function types of the SDRplay API 3.15, declared here because the
// vendor's header is not packaged. Names, field order and values are the vendor's; the driver
// reaches fields only by name, so only the real library depends on the layout. The layout is
// checked by tests/devices/sdrplay/SdrplayApiLayoutTest.cpp against offsets written down from the
// vendor's published 3.15 header, not from this file.
//
// Platform assumptions (x86-64 and aarch64 Linux, the LP64 model): enums are 4-byte ints,
// HANDLE is a pointer, double is 8 bytes aligned to 8.
#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque to callers, who only store it and pass it back. The name is global, so another header
// that defines HANDLE as a different type cannot be included alongside this one.
typedef void* HANDLE;

// The nearest float to 3.15, about 3.1500001, so it does not compare equal to the double 3.15.
#define SDRPLAY_API_VERSION (float)(3.15)
// Sizes the array EnumerateDevices passes to GetDevices: 16 records of 96 bytes, 1536 in all.
#define SDRPLAY_MAX_DEVICES 16
#define SDRPLAY_MAX_TUNERS_PER_DEVICE 2
// The size of the whole field; readers must not count on a terminating zero inside it.
#define SDRPLAY_MAX_SER_NO_LEN 64
#define SDRPLAY_MAX_ROOT_NM_LEN 32

// Hardware versions reported in sdrplay_api_DeviceT::hwVer.
#define SDRPLAY_RSP1_ID 1
// The largest value the unsigned char hwVer can hold. The identifiers are not consecutive, so they
// cannot serve as table indexes.
#define SDRPLAY_RSP1A_ID 255
#define SDRPLAY_RSP2_ID 2
// EnumerateDevices compares against this value as a plain 3 to decide when the RSPduo mode
// matters.
#define SDRPLAY_RSPduo_ID 3
#define SDRPLAY_RSPdx_ID 4
#define SDRPLAY_RSP1B_ID 6
#define SDRPLAY_RSPdxR2_ID 7

// Zero is the only success. SdrplayApi.cpp keeps results in an int and casts back just for
// GetErrorString, so a code not listed here still shows its number.
typedef enum {
  sdrplay_api_Success = 0,
  sdrplay_api_Fail = 1,
  sdrplay_api_InvalidParam = 2,
  sdrplay_api_OutOfRange = 3,
  sdrplay_api_GainUpdateError = 4,
  sdrplay_api_RfUpdateError = 5,
  sdrplay_api_FsUpdateError = 6,
  sdrplay_api_HwError = 7,
  sdrplay_api_AliasingError = 8,
  sdrplay_api_AlreadyInitialised = 9,
  sdrplay_api_NotInitialised = 10,
  sdrplay_api_NotEnabled = 11,
  sdrplay_api_HwVerError = 12,
  sdrplay_api_OutOfMemError = 13,
  sdrplay_api_ServiceNotResponding = 14,
  sdrplay_api_StartPending = 15,
  sdrplay_api_StopPending = 16,
  sdrplay_api_InvalidMode = 17,
  sdrplay_api_FailedVerification1 = 18,
  sdrplay_api_FailedVerification2 = 19,
  sdrplay_api_FailedVerification3 = 20,
  sdrplay_api_FailedVerification4 = 21,
  sdrplay_api_FailedVerification5 = 22,
  sdrplay_api_FailedVerification6 = 23,
  sdrplay_api_InvalidServiceVersion = 24,
} sdrplay_api_ErrT;

// Usable as a bit mask: Both (3) is A (1) or-ed with B (2).
typedef enum {
  sdrplay_api_Tuner_Neither = 0,
  sdrplay_api_Tuner_A = 1,
  sdrplay_api_Tuner_B = 2,
  sdrplay_api_Tuner_Both = 3,
} sdrplay_api_TunerSelectT;

// One bit for each mode, so a record can offer several at once: 5 means single tuner and master.
// Test with &, not ==.
typedef enum {
  sdrplay_api_RspDuoMode_Unknown = 0,
  sdrplay_api_RspDuoMode_Single_Tuner = 1,
  sdrplay_api_RspDuoMode_Dual_Tuner = 2,
  sdrplay_api_RspDuoMode_Master = 4,
  sdrplay_api_RspDuoMode_Slave = 8,
} sdrplay_api_RspDuoModeT;

// hwVer sits at byte 64, and three bytes of padding put tuner at 68. rspDuoMode is at 72, valid at
// 76, the sample rate at 80 and the handle at 88, which makes 96 bytes. GetDevices fills an array
// of these, so a wrong size would misplace each record after the first.
typedef struct {
  char SerNo[SDRPLAY_MAX_SER_NO_LEN];
  unsigned char hwVer;
  sdrplay_api_TunerSelectT tuner;
  sdrplay_api_RspDuoModeT rspDuoMode;
  unsigned char valid;
  double rspDuoSampleFreq;
  HANDLE dev;
} sdrplay_api_DeviceT;

// ---- device-wide parameters ----
typedef struct {
  double fsHz;
  unsigned char syncUpdate;
  unsigned char reCal;
} sdrplay_api_FsFreqT;

// Here syncUpdate is a record of two counts, whereas the field of the same name in the rate, gain
// and frequency records is a one-byte flag.
typedef struct {
  unsigned int sampleNum;
  unsigned int period;
} sdrplay_api_SyncUpdateT;

typedef struct {
  unsigned char resetGainUpdate;
  unsigned char resetRfUpdate;
  unsigned char resetFsUpdate;
} sdrplay_api_ResetFlagsT;

typedef enum { sdrplay_api_ISOCH = 0, sdrplay_api_BULK = 1 } sdrplay_api_TransferModeT;

typedef struct {
  unsigned char rfNotchEnable;
  unsigned char rfDabNotchEnable;
} sdrplay_api_Rsp1aParamsT;

typedef struct {
  unsigned char extRefOutputEn;
} sdrplay_api_Rsp2ParamsT;

// An int, unlike the one-byte field of the same name for the RSP2; making them alike would change
// the layout.
typedef struct {
  int extRefOutputEn;
} sdrplay_api_RspDuoParamsT;

typedef enum {
  sdrplay_api_RspDx_ANTENNA_A = 0,
  sdrplay_api_RspDx_ANTENNA_B = 1,
  sdrplay_api_RspDx_ANTENNA_C = 2,
} sdrplay_api_RspDx_AntennaSelectT;

// Two bytes of padding after biasTEnable align antennaSel at byte 4; two more at the end bring the
// size to 12.
typedef struct {
  unsigned char hdrEnable;
  unsigned char biasTEnable;
  sdrplay_api_RspDx_AntennaSelectT antennaSel;
  unsigned char rfNotchEnable;
  unsigned char rfDabNotchEnable;
} sdrplay_api_RspDxParamsT;

// The sections for the different models lie side by side rather than in a union, so the layout is
// the same whichever device is open. The three reset flags end at byte 35, and one byte of padding
// puts mode at 36. The model sections start at 44, 46, 48 and 52, for a total of 64 bytes.
typedef struct {
  double ppm;
  sdrplay_api_FsFreqT fsFreq;
  sdrplay_api_SyncUpdateT syncUpdate;
  sdrplay_api_ResetFlagsT resetFlags;
  sdrplay_api_TransferModeT mode;
  unsigned int samplesPerPkt;
  sdrplay_api_Rsp1aParamsT rsp1aParams;
  sdrplay_api_Rsp2ParamsT rsp2Params;
  sdrplay_api_RspDuoParamsT rspDuoParams;
  sdrplay_api_RspDxParamsT rspDxParams;
} sdrplay_api_DevParamsT;

// ---- per-tuner parameters ----
typedef enum {
  sdrplay_api_BW_Undefined = 0,
  sdrplay_api_BW_0_200 = 200,
  sdrplay_api_BW_0_300 = 300,
  sdrplay_api_BW_0_600 = 600,
  sdrplay_api_BW_1_536 = 1536,
  sdrplay_api_BW_5_000 = 5000,
  sdrplay_api_BW_6_000 = 6000,
  sdrplay_api_BW_7_000 = 7000,
  sdrplay_api_BW_8_000 = 8000,
} sdrplay_api_Bw_MHzT;

// Also in kHz, with names in MHz: IF_1_620 is 1620. Undefined has to be -1 because 0 is a real
// choice, zero IF.
typedef enum {
  sdrplay_api_IF_Undefined = -1,
  sdrplay_api_IF_Zero = 0,
  sdrplay_api_IF_0_450 = 450,
  sdrplay_api_IF_1_620 = 1620,
  sdrplay_api_IF_2_048 = 2048,
} sdrplay_api_If_kHzT;

// Unlike the bandwidths and IFs, these are plain selectors: the 120 MHz choice has the value 2, so
// a frequency cannot be cast to this type.
typedef enum {
  sdrplay_api_LO_Undefined = 0,
  sdrplay_api_LO_Auto = 1,
  sdrplay_api_LO_120MHz = 2,
  sdrplay_api_LO_144MHz = 3,
  sdrplay_api_LO_168MHz = 4,
} sdrplay_api_LoModeT;

typedef enum { sdrplay_api_EXTENDED_MIN_GR = 0, sdrplay_api_NORMAL_MIN_GR = 20 } sdrplay_api_MinGainReductionT;

typedef struct {
  float curr;
  float max;
  float min;
} sdrplay_api_GainValuesT;

// The two byte fields at 4 and 5 are followed by two bytes of padding; minGr is at 8 and the three
// floats of gainVals run from 12 to 23.
typedef struct {
  int gRdB;
  unsigned char LNAstate;
  unsigned char syncUpdate;
  sdrplay_api_MinGainReductionT minGr;
  sdrplay_api_GainValuesT gainVals;
} sdrplay_api_GainT;

typedef struct {
  double rfHz;
  unsigned char syncUpdate;
} sdrplay_api_RfFreqT;

typedef struct {
  unsigned char dcCal;
  unsigned char speedUp;
  int trackTime;
  int refreshRateTime;
} sdrplay_api_DcOffsetTunerT;

// The gain record ends at byte 36, but rfFreq begins with a double and so starts at 40.
// dcOffsetTuner follows at 56 and ends at 68, and the whole is rounded up to 72 for the double's
// alignment.
typedef struct {
  sdrplay_api_Bw_MHzT bwType;
  sdrplay_api_If_kHzT ifType;
  sdrplay_api_LoModeT loMode;
  sdrplay_api_GainT gain;
  sdrplay_api_RfFreqT rfFreq;
  sdrplay_api_DcOffsetTunerT dcOffsetTuner;
} sdrplay_api_TunerParamsT;

typedef struct {
  unsigned char DCenable;
  unsigned char IQenable;
} sdrplay_api_DcOffsetT;

typedef struct {
  unsigned char enable;
  unsigned char decimationFactor;
  unsigned char wideBandSignal;
} sdrplay_api_DecimationT;

typedef enum {
  sdrplay_api_AGC_DISABLE = 0,
  sdrplay_api_AGC_100HZ = 1,
  sdrplay_api_AGC_50HZ = 2,
  sdrplay_api_AGC_5HZ = 3,
  sdrplay_api_AGC_CTRL_EN = 4,
} sdrplay_api_AgcControlT;

// The four unsigned shorts hold 0 to 65535, so a larger or negative time would wrap silently on
// assignment. Here syncUpdate is a full int at byte 16, not a byte as in the gain record.
typedef struct {
  sdrplay_api_AgcControlT enable;
  int setPoint_dBfs;
  unsigned short attack_ms;
  unsigned short decay_ms;
  unsigned short decay_delay_ms;
  unsigned short decay_threshold_dB;
  int syncUpdate;
} sdrplay_api_AgcT;

// Zero is a working mode, not "off": a zeroed record selects decimation.
typedef enum {
  sdrplay_api_ADSB_DECIMATION = 0,
  sdrplay_api_ADSB_NO_DECIMATION_LOWPASS = 1,
  sdrplay_api_ADSB_NO_DECIMATION_BANDPASS_2MHZ = 2,
  sdrplay_api_ADSB_NO_DECIMATION_BANDPASS_3MHZ = 3,
} sdrplay_api_AdsbModeT;

// dcOffset and decimation take five bytes, and padding puts agc at 8; adsbMode at 28 closes the 32
// bytes.
typedef struct {
  sdrplay_api_DcOffsetT dcOffset;
  sdrplay_api_DecimationT decimation;
  sdrplay_api_AgcT agc;
  sdrplay_api_AdsbModeT adsbMode;
} sdrplay_api_ControlParamsT;

typedef struct {
  unsigned char biasTEnable;
} sdrplay_api_Rsp1aTunerParamsT;

// The values start at 5, so a zeroed record names neither antenna and the field must be set
// explicitly. The RSPdx enumeration starts at 0 instead.
typedef enum { sdrplay_api_Rsp2_ANTENNA_A = 5, sdrplay_api_Rsp2_ANTENNA_B = 6 } sdrplay_api_Rsp2_AntennaSelectT;
// The numbers run against the names: port 1 is 1 but port 2 is 0. Use the enumerators and never
// cast a port number.
typedef enum { sdrplay_api_Rsp2_AMPORT_2 = 0, sdrplay_api_Rsp2_AMPORT_1 = 1 } sdrplay_api_Rsp2_AmPortSelectT;

typedef struct {
  unsigned char biasTEnable;
  sdrplay_api_Rsp2_AmPortSelectT amPortSel;
  sdrplay_api_Rsp2_AntennaSelectT antennaSel;
  unsigned char rfNotchEnable;
} sdrplay_api_Rsp2TunerParamsT;

// Numbered like the RSP2 ports, with port 2 as 0, yet a separate type, so C++ does not convert one
// into the other implicitly.
typedef enum { sdrplay_api_RspDuo_AMPORT_2 = 0, sdrplay_api_RspDuo_AMPORT_1 = 1 } sdrplay_api_RspDuo_AmPortSelectT;

// Written by a master to make the slave's next gain or frequency change take effect
// (sdrplay_api_Update_RspDuo_ResetSlaveFlags); present since API 3.08.
typedef struct {
  unsigned char resetGainUpdate;
  unsigned char resetRfUpdate;
} sdrplay_api_RspDuo_ResetSlaveFlagsT;

// The three notch bytes sit at 8 to 10 and the two slave flags at 11 and 12, with no gap between
// them; three bytes of padding complete 16.
typedef struct {
  unsigned char biasTEnable;
  sdrplay_api_RspDuo_AmPortSelectT tuner1AmPortSel;
  unsigned char tuner1AmNotchEnable;
  unsigned char rfNotchEnable;
  unsigned char rfDabNotchEnable;
  sdrplay_api_RspDuo_ResetSlaveFlagsT resetSlaveFlags;
} sdrplay_api_RspDuoTunerParamsT;

typedef enum {
  sdrplay_api_RspDx_HDRMODE_BW_0_200 = 0,
  sdrplay_api_RspDx_HDRMODE_BW_0_500 = 1,
  sdrplay_api_RspDx_HDRMODE_BW_1_200 = 2,
  sdrplay_api_RspDx_HDRMODE_BW_1_700 = 3,
} sdrplay_api_RspDx_HdrModeBwT;

typedef struct {
  sdrplay_api_RspDx_HdrModeBwT hdrBw;
} sdrplay_api_RspDxTunerParamsT;

// One tuner's settings, again with each model's section present. tunerParams fills bytes 0 to 71
// and ctrlParams 72 to 103; the model sections start at 104, 108, 124 and 140, for 144 bytes in
// all.
typedef struct {
  sdrplay_api_TunerParamsT tunerParams;
  sdrplay_api_ControlParamsT ctrlParams;
  sdrplay_api_Rsp1aTunerParamsT rsp1aTunerParams;
  sdrplay_api_Rsp2TunerParamsT rsp2TunerParams;
  sdrplay_api_RspDuoTunerParamsT rspDuoTunerParams;
  sdrplay_api_RspDxTunerParamsT rspDxTunerParams;
} sdrplay_api_RxChannelParamsT;

// Holds pointers, not copies. Update takes no parameter record, so a caller changes settings by
// writing through these pointers and then calling Update with the matching bits.
typedef struct {
  sdrplay_api_DevParamsT* devParams;
  sdrplay_api_RxChannelParamsT* rxChannelA;
  sdrplay_api_RxChannelParamsT* rxChannelB;
} sdrplay_api_DeviceParamsT;

// ---- updates ----
// The top bit does not fit an int, so this enumeration's underlying type is unsigned int (4 bytes
// all the same); the values are bit masks passed as they are.
typedef enum {
  sdrplay_api_Update_None = 0x00000000,
  // master only
  sdrplay_api_Update_Dev_Fs = 0x00000001,
  sdrplay_api_Update_Dev_Ppm = 0x00000002,
  sdrplay_api_Update_Dev_SyncUpdate = 0x00000004,
  sdrplay_api_Update_Dev_ResetFlags = 0x00000008,
  sdrplay_api_Update_Rsp1a_BiasTControl = 0x00000010,
  sdrplay_api_Update_Rsp1a_RfNotchControl = 0x00000020,
  sdrplay_api_Update_Rsp1a_RfDabNotchControl = 0x00000040,
  sdrplay_api_Update_Rsp2_BiasTControl = 0x00000080,
  sdrplay_api_Update_Rsp2_AmPortSelect = 0x00000100,
  sdrplay_api_Update_Rsp2_AntennaControl = 0x00000200,
  sdrplay_api_Update_Rsp2_RfNotchControl = 0x00000400,
  sdrplay_api_Update_Rsp2_ExtRefControl = 0x00000800,
  sdrplay_api_Update_RspDuo_ExtRefControl = 0x00001000,
  sdrplay_api_Update_Master_Spare_1 = 0x00002000,
  sdrplay_api_Update_Master_Spare_2 = 0x00004000,
  // master and slave
  sdrplay_api_Update_Tuner_Gr = 0x00008000,
  sdrplay_api_Update_Tuner_GrLimits = 0x00010000,
  sdrplay_api_Update_Tuner_Frf = 0x00020000,
  sdrplay_api_Update_Tuner_BwType = 0x00040000,
  sdrplay_api_Update_Tuner_IfType = 0x00080000,
  sdrplay_api_Update_Tuner_DcOffset = 0x00100000,
  sdrplay_api_Update_Tuner_LoMode = 0x00200000,
  sdrplay_api_Update_Ctrl_DCoffsetIQimbalance = 0x00400000,
  sdrplay_api_Update_Ctrl_Decimation = 0x00800000,
  sdrplay_api_Update_Ctrl_Agc = 0x01000000,
  sdrplay_api_Update_Ctrl_AdsbMode = 0x02000000,
  sdrplay_api_Update_Ctrl_OverloadMsgAck = 0x04000000,
  sdrplay_api_Update_RspDuo_BiasTControl = 0x08000000,
  sdrplay_api_Update_RspDuo_AmPortSelect = 0x10000000,
  sdrplay_api_Update_RspDuo_Tuner1AmNotchControl = 0x20000000,
  sdrplay_api_Update_RspDuo_RfNotchControl = 0x40000000,
  sdrplay_api_Update_RspDuo_RfDabNotchControl = 0x80000000u,
} sdrplay_api_ReasonForUpdateT;

// A second mask with its own argument in Update. Its bits reuse the numbers of the first: 0x20 is
// HdrBw here but the RSP1A notch there, so the two must never be or-ed together.
typedef enum {
  sdrplay_api_Update_Ext1_None = 0x00000000,
  // master only
  sdrplay_api_Update_RspDx_HdrEnable = 0x00000001,
  sdrplay_api_Update_RspDx_BiasTControl = 0x00000002,
  sdrplay_api_Update_RspDx_AntennaControl = 0x00000004,
  sdrplay_api_Update_RspDx_RfNotchControl = 0x00000008,
  sdrplay_api_Update_RspDx_RfDabNotchControl = 0x00000010,
  sdrplay_api_Update_RspDx_HdrBw = 0x00000020,
  sdrplay_api_Update_RspDuo_ResetSlaveFlags = 0x00000040,
} sdrplay_api_ReasonForUpdateExtension1T;

typedef enum {
  sdrplay_api_DbgLvl_Disable = 0,
  sdrplay_api_DbgLvl_Verbose = 1,
  sdrplay_api_DbgLvl_Warning = 2,
  sdrplay_api_DbgLvl_Error = 3,
  sdrplay_api_DbgLvl_Message = 4,
} sdrplay_api_DbgLvl_t;

// Filled by the library for sdrplay_api_GetLastError.
typedef struct {
  char file[256];
  char function[256];
  int line;
  char message[1024];
} sdrplay_api_ErrorInfoT;

// ---- callbacks ----
typedef struct {
  unsigned int firstSampleNum;
  int grChanged;
  int rfChanged;
  int fsChanged;
  unsigned int numSamples;
} sdrplay_api_StreamCbParamsT;

// The event also decides which member of sdrplay_api_EventParamsT is meant: gain, overload and
// RSPduo mode changes each have one, while removal and failure have none.
typedef enum {
  sdrplay_api_GainChange = 0,
  sdrplay_api_PowerOverloadChange = 1,
  sdrplay_api_DeviceRemoved = 2,
  sdrplay_api_RspDuoModeChange = 3,
  sdrplay_api_DeviceFailure = 4,
} sdrplay_api_EventT;

typedef enum {
  sdrplay_api_Overload_Detected = 0,
  sdrplay_api_Overload_Corrected = 1,
} sdrplay_api_PowerOverloadCbEventIdT;

typedef struct {
  unsigned int gRdB;
  unsigned int lnaGRdB;
  double currGain;
} sdrplay_api_GainCbParamT;

typedef struct {
  sdrplay_api_PowerOverloadCbEventIdT powerOverloadChangeType;
} sdrplay_api_PowerOverloadCbParamT;

typedef enum {
  sdrplay_api_MasterInitialised = 0,
  sdrplay_api_SlaveAttached = 1,
  sdrplay_api_SlaveDetached = 2,
  sdrplay_api_SlaveInitialised = 3,
  sdrplay_api_SlaveUninitialised = 4,
  sdrplay_api_MasterDllDisappeared = 5,
  sdrplay_api_SlaveDllDisappeared = 6,
} sdrplay_api_RspDuoModeCbEventIdT;

typedef struct {
  sdrplay_api_RspDuoModeCbEventIdT modeChangeType;
} sdrplay_api_RspDuoModeCbParamT;

// The members share the same storage, so check the event id before reading one. The double in
// gainParams sets the size to 16 bytes and the alignment to 8.
typedef union {
  sdrplay_api_GainCbParamT gainParams;
  sdrplay_api_PowerOverloadCbParamT powerOverloadParams;
  sdrplay_api_RspDuoModeCbParamT rspDuoModeParams;
} sdrplay_api_EventParamsT;

typedef void (*sdrplay_api_StreamCallback_t)(short* xi, short* xq, sdrplay_api_StreamCbParamsT* params,
                                             unsigned int numSamples, unsigned int reset, void* cbContext);
typedef void (*sdrplay_api_EventCallback_t)(sdrplay_api_EventT eventId, sdrplay_api_TunerSelectT tuner,
                                            sdrplay_api_EventParamsT* params, void* cbContext);

// One stream callback for each tuner and a single event callback for both, which tells them apart
// by its tuner argument.
typedef struct {
  sdrplay_api_StreamCallback_t StreamACbFn;
  sdrplay_api_StreamCallback_t StreamBCbFn;
  sdrplay_api_EventCallback_t EventCbFn;
} sdrplay_api_CallbackFnsT;

// ---- function types (the driver resolves the first 14; the rest are declared for completeness) ----
typedef sdrplay_api_ErrT (*sdrplay_api_Open_t)(void);
typedef sdrplay_api_ErrT (*sdrplay_api_Close_t)(void);
typedef sdrplay_api_ErrT (*sdrplay_api_ApiVersion_t)(float* apiVer);
typedef sdrplay_api_ErrT (*sdrplay_api_LockDeviceApi_t)(void);
typedef sdrplay_api_ErrT (*sdrplay_api_UnlockDeviceApi_t)(void);
// maxDevs is the capacity of the array and numDevs receives the count. EnumerateDevices still
// limits its loop to the capacity.
typedef sdrplay_api_ErrT (*sdrplay_api_GetDevices_t)(sdrplay_api_DeviceT* devices, unsigned int* numDevs,
                                                     unsigned int maxDevs);
typedef sdrplay_api_ErrT (*sdrplay_api_SelectDevice_t)(sdrplay_api_DeviceT* device);
typedef sdrplay_api_ErrT (*sdrplay_api_ReleaseDevice_t)(sdrplay_api_DeviceT* device);
// The text belongs to the library, so copy it before the library is unloaded, as ErrorText does.
typedef const char* (*sdrplay_api_GetErrorString_t)(sdrplay_api_ErrT err);
// The double pointer receives the address of a record the library owns; the caller neither
// allocates nor frees it.
typedef sdrplay_api_ErrT (*sdrplay_api_GetDeviceParams_t)(HANDLE dev, sdrplay_api_DeviceParamsT** deviceParams);
typedef sdrplay_api_ErrT (*sdrplay_api_Init_t)(HANDLE dev, sdrplay_api_CallbackFnsT* callbackFns, void* cbContext);
typedef sdrplay_api_ErrT (*sdrplay_api_Uninit_t)(HANDLE dev);
// Both masks are passed each time; the one not needed is given its None value, 0.
typedef sdrplay_api_ErrT (*sdrplay_api_Update_t)(HANDLE dev, sdrplay_api_TunerSelectT tuner,
                                                 sdrplay_api_ReasonForUpdateT reasonForUpdate,
                                                 sdrplay_api_ReasonForUpdateExtension1T reasonForUpdateExt1);
// currentTuner goes in by pointer so the call can write the tuner back. This is the one function
// Load treats as optional, so test the pointer for null first.
typedef sdrplay_api_ErrT (*sdrplay_api_SwapRspDuoActiveTuner_t)(HANDLE dev, sdrplay_api_TunerSelectT* currentTuner,
                                                                sdrplay_api_RspDuo_AmPortSelectT tuner1AmPortSel);
typedef sdrplay_api_ErrorInfoT* (*sdrplay_api_GetLastError_t)(sdrplay_api_DeviceT* device);
typedef sdrplay_api_ErrorInfoT* (*sdrplay_api_GetLastErrorByType_t)(sdrplay_api_DeviceT* device, int type,
                                                                    unsigned long long* time);
typedef sdrplay_api_ErrT (*sdrplay_api_DisableHeartbeat_t)(void);
typedef sdrplay_api_ErrT (*sdrplay_api_DebugEnable_t)(HANDLE dev, sdrplay_api_DbgLvl_t dbgLvl);
// The vendor's own typedef of this one leaves out the device handle that the exported function
// takes first; this follows the exported function, the one a caller meets.
typedef sdrplay_api_ErrT (*sdrplay_api_SwapRspDuoDualTunerModeSampleRate_t)(HANDLE dev, double* currentSampleRate,
                                                                            double newSampleRate);
typedef sdrplay_api_ErrT (*sdrplay_api_SwapRspDuoMode_t)(sdrplay_api_DeviceT* currDevice,
                                                         sdrplay_api_DeviceParamsT** deviceParams,
                                                         sdrplay_api_RspDuoModeT rspDuoMode, double sampleRate,
                                                         sdrplay_api_TunerSelectT tuner, sdrplay_api_Bw_MHzT bwType,
                                                         sdrplay_api_If_kHzT ifType,
                                                         sdrplay_api_RspDuo_AmPortSelectT tuner1AmPortSel);

}  // extern "C"

// The platform this file's layout holds for; the offsets themselves are checked by the layout test.
static_assert(sizeof(int) == 4 && sizeof(void*) == 8 && alignof(double) == 8, "LP64 assumed");
// Fails under a build option such as -fshort-enums, where sdrplay_api_ErrT, whose largest value is
// 24, would shrink to one byte. The update mask is checked as well because its top bit needs all
// 32.
static_assert(sizeof(sdrplay_api_ErrT) == 4 && sizeof(sdrplay_api_ReasonForUpdateT) == 4, "enums are 4 bytes");
