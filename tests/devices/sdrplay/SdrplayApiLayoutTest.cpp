// The driver hands the real SDRplay library records it declares itself. The expected numbers
// below were worked out by hand from the vendor's published API 3.15 header (field order and
// types, C layout on LP64 Linux), not read back from our declarations: a field that is missing,
// extra, reordered or of the wrong width moves an offset or a size here and fails.
#include "devices/sdrplay/SdrplayApiTypes.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Compares the offsets, sizes and enumerator values of the driver's SDRplay declarations with
// numbers written into the tables. MIVO_AT and MIVO_SIZE turn a declaration into an Expected row,
// and CheckTable reports every row that differs by record and field. Enumerators go through a
// similar table of their own in the last test. The actual values are compile-time constants, so no
// library call or device is involved, and a field or enumerator that is not declared at all stops
// the build instead of failing a test.
struct Expected {
  const char* record;
  const char* field;
  std::size_t actual;
  std::size_t expected;
};

// The # operator keeps the names as written, so a failure reads like "sdrplay_api_AgcT.decay_ms".
// offsetof counts bytes from the start of the record, padding included.
#define MIVO_AT(rec, field, expected) Expected{#rec, #field, offsetof(rec, field), expected}
// Uses the word "sizeof" in place of a field name, so size rows share the struct and the check
// with offset rows.
#define MIVO_SIZE(rec, expected) Expected{#rec, "sizeof", sizeof(rec), expected}

void CheckTable(std::initializer_list<Expected> rows) {
  for (const Expected& r : rows) {
    // EXPECT rather than ASSERT, so one run lists every mismatch. A single wrong field often
    // shifts all that follow it, and the first failing row of a record is then the place to look.
    EXPECT_EQ(r.actual, r.expected) << r.record << "." << r.field;
  }
}

}  // namespace

// Offsets catch what a size can hide: two fields of the same width that change places leave the
// size alone but swap their offsets. For many records the first member has no row, since in a
// standard-layout struct it is at 0 anyway. When a record gains or loses a field, the rows after
// it, and those of any record that embeds it, need working out again.
TEST(SdrplayApiLayoutTest, OffsetsMatchTheVendorHeader) {
  // Each offset is the end of the field before, rounded up to the alignment of the next. In
  // sdrplay_api_TunerParamsT, gain starts at 12 and takes 24 bytes, ending at 36; rfFreq holds a
  // double and so moves up to 40, and its 16 bytes put dcOffsetTuner at 56. In
  // sdrplay_api_RxChannelParamsT, the 72 bytes of tunerParams put ctrlParams at 72, its 32 bytes
  // put rsp1aTunerParams at 104, and that single byte is padded so that rsp2TunerParams starts at
  // 108.
  CheckTable({
      MIVO_AT(sdrplay_api_DeviceT, SerNo, 0),
      MIVO_AT(sdrplay_api_DeviceT, hwVer, 64),
      MIVO_AT(sdrplay_api_DeviceT, tuner, 68),
      MIVO_AT(sdrplay_api_DeviceT, rspDuoMode, 72),
      MIVO_AT(sdrplay_api_DeviceT, valid, 76),
      MIVO_AT(sdrplay_api_DeviceT, rspDuoSampleFreq, 80),
      MIVO_AT(sdrplay_api_DeviceT, dev, 88),
      MIVO_AT(sdrplay_api_DeviceParamsT, devParams, 0),
      MIVO_AT(sdrplay_api_DeviceParamsT, rxChannelA, 8),
      MIVO_AT(sdrplay_api_DeviceParamsT, rxChannelB, 16),
      MIVO_AT(sdrplay_api_ErrorInfoT, function, 256),
      MIVO_AT(sdrplay_api_ErrorInfoT, line, 512),
      MIVO_AT(sdrplay_api_ErrorInfoT, message, 516),
      // device-wide parameters
      MIVO_AT(sdrplay_api_FsFreqT, syncUpdate, 8),
      MIVO_AT(sdrplay_api_FsFreqT, reCal, 9),
      MIVO_AT(sdrplay_api_SyncUpdateT, period, 4),
      MIVO_AT(sdrplay_api_ResetFlagsT, resetFsUpdate, 2),
      MIVO_AT(sdrplay_api_RspDxParamsT, biasTEnable, 1),
      MIVO_AT(sdrplay_api_RspDxParamsT, antennaSel, 4),
      MIVO_AT(sdrplay_api_RspDxParamsT, rfNotchEnable, 8),
      MIVO_AT(sdrplay_api_RspDxParamsT, rfDabNotchEnable, 9),
      MIVO_AT(sdrplay_api_DevParamsT, ppm, 0),
      MIVO_AT(sdrplay_api_DevParamsT, fsFreq, 8),
      MIVO_AT(sdrplay_api_DevParamsT, syncUpdate, 24),
      MIVO_AT(sdrplay_api_DevParamsT, resetFlags, 32),
      MIVO_AT(sdrplay_api_DevParamsT, mode, 36),
      MIVO_AT(sdrplay_api_DevParamsT, samplesPerPkt, 40),
      MIVO_AT(sdrplay_api_DevParamsT, rsp1aParams, 44),
      MIVO_AT(sdrplay_api_DevParamsT, rsp2Params, 46),
      MIVO_AT(sdrplay_api_DevParamsT, rspDuoParams, 48),
      MIVO_AT(sdrplay_api_DevParamsT, rspDxParams, 52),
      // tuner
      MIVO_AT(sdrplay_api_GainValuesT, max, 4),
      MIVO_AT(sdrplay_api_GainValuesT, min, 8),
      MIVO_AT(sdrplay_api_GainT, LNAstate, 4),
      MIVO_AT(sdrplay_api_GainT, syncUpdate, 5),
      MIVO_AT(sdrplay_api_GainT, minGr, 8),
      MIVO_AT(sdrplay_api_GainT, gainVals, 12),
      MIVO_AT(sdrplay_api_RfFreqT, syncUpdate, 8),
      MIVO_AT(sdrplay_api_DcOffsetTunerT, speedUp, 1),
      MIVO_AT(sdrplay_api_DcOffsetTunerT, trackTime, 4),
      MIVO_AT(sdrplay_api_DcOffsetTunerT, refreshRateTime, 8),
      MIVO_AT(sdrplay_api_TunerParamsT, ifType, 4),
      MIVO_AT(sdrplay_api_TunerParamsT, loMode, 8),
      MIVO_AT(sdrplay_api_TunerParamsT, gain, 12),
      MIVO_AT(sdrplay_api_TunerParamsT, rfFreq, 40),
      MIVO_AT(sdrplay_api_TunerParamsT, dcOffsetTuner, 56),
      // control
      MIVO_AT(sdrplay_api_DecimationT, decimationFactor, 1),
      MIVO_AT(sdrplay_api_DecimationT, wideBandSignal, 2),
      MIVO_AT(sdrplay_api_AgcT, setPoint_dBfs, 4),
      MIVO_AT(sdrplay_api_AgcT, attack_ms, 8),
      MIVO_AT(sdrplay_api_AgcT, decay_ms, 10),
      MIVO_AT(sdrplay_api_AgcT, decay_delay_ms, 12),
      MIVO_AT(sdrplay_api_AgcT, decay_threshold_dB, 14),
      MIVO_AT(sdrplay_api_AgcT, syncUpdate, 16),
      MIVO_AT(sdrplay_api_ControlParamsT, decimation, 2),
      MIVO_AT(sdrplay_api_ControlParamsT, agc, 8),
      MIVO_AT(sdrplay_api_ControlParamsT, adsbMode, 28),
      // per-model tuner records and the channel that holds them
      MIVO_AT(sdrplay_api_Rsp2TunerParamsT, amPortSel, 4),
      MIVO_AT(sdrplay_api_Rsp2TunerParamsT, antennaSel, 8),
      MIVO_AT(sdrplay_api_Rsp2TunerParamsT, rfNotchEnable, 12),
      MIVO_AT(sdrplay_api_RspDuoTunerParamsT, tuner1AmPortSel, 4),
      MIVO_AT(sdrplay_api_RspDuoTunerParamsT, tuner1AmNotchEnable, 8),
      MIVO_AT(sdrplay_api_RspDuoTunerParamsT, rfNotchEnable, 9),
      MIVO_AT(sdrplay_api_RspDuoTunerParamsT, rfDabNotchEnable, 10),
      MIVO_AT(sdrplay_api_RspDuoTunerParamsT, resetSlaveFlags, 11),
      MIVO_AT(sdrplay_api_RspDuo_ResetSlaveFlagsT, resetRfUpdate, 1),
      MIVO_AT(sdrplay_api_RxChannelParamsT, tunerParams, 0),
      MIVO_AT(sdrplay_api_RxChannelParamsT, ctrlParams, 72),
      MIVO_AT(sdrplay_api_RxChannelParamsT, rsp1aTunerParams, 104),
      MIVO_AT(sdrplay_api_RxChannelParamsT, rsp2TunerParams, 108),
      MIVO_AT(sdrplay_api_RxChannelParamsT, rspDuoTunerParams, 124),
      MIVO_AT(sdrplay_api_RxChannelParamsT, rspDxTunerParams, 140),
      // callbacks
      MIVO_AT(sdrplay_api_StreamCbParamsT, grChanged, 4),
      MIVO_AT(sdrplay_api_StreamCbParamsT, rfChanged, 8),
      MIVO_AT(sdrplay_api_StreamCbParamsT, fsChanged, 12),
      MIVO_AT(sdrplay_api_StreamCbParamsT, numSamples, 16),
      MIVO_AT(sdrplay_api_GainCbParamT, lnaGRdB, 4),
      MIVO_AT(sdrplay_api_GainCbParamT, currGain, 8),
      MIVO_AT(sdrplay_api_CallbackFnsT, StreamBCbFn, 8),
      MIVO_AT(sdrplay_api_CallbackFnsT, EventCbFn, 16),
  });
}

// Sizes cover what offsets cannot see: a field added after the last one listed, and the padding at
// the end. sdrplay_api_TunerParamsT has its last member at 56 with 12 bytes, ending at 68, but is
// 72 long because its double asks for a multiple of 8.
TEST(SdrplayApiLayoutTest, SizesMatchTheVendorHeader) {
  // The sizes of the small records feed the offsets of those that embed them.
  // sdrplay_api_ControlParamsT starts with 2 bytes of sdrplay_api_DcOffsetT, then 3 of
  // sdrplay_api_DecimationT, ending at 5; agc is aligned to 8, its 20 bytes reach 28, and adsbMode
  // brings the total to 32. sdrplay_api_EventParamsT is a union, so it is 16 like its largest
  // member, not the sum of its members.
  CheckTable({
      MIVO_SIZE(sdrplay_api_DeviceT, 96),
      MIVO_SIZE(sdrplay_api_DeviceParamsT, 24),
      MIVO_SIZE(sdrplay_api_ErrorInfoT, 1540),
      MIVO_SIZE(sdrplay_api_FsFreqT, 16),
      MIVO_SIZE(sdrplay_api_SyncUpdateT, 8),
      MIVO_SIZE(sdrplay_api_ResetFlagsT, 3),
      MIVO_SIZE(sdrplay_api_Rsp1aParamsT, 2),
      MIVO_SIZE(sdrplay_api_Rsp2ParamsT, 1),
      MIVO_SIZE(sdrplay_api_RspDuoParamsT, 4),
      MIVO_SIZE(sdrplay_api_RspDxParamsT, 12),
      MIVO_SIZE(sdrplay_api_DevParamsT, 64),
      MIVO_SIZE(sdrplay_api_GainValuesT, 12),
      MIVO_SIZE(sdrplay_api_GainT, 24),
      MIVO_SIZE(sdrplay_api_RfFreqT, 16),
      MIVO_SIZE(sdrplay_api_DcOffsetTunerT, 12),
      MIVO_SIZE(sdrplay_api_TunerParamsT, 72),
      MIVO_SIZE(sdrplay_api_DcOffsetT, 2),
      MIVO_SIZE(sdrplay_api_DecimationT, 3),
      MIVO_SIZE(sdrplay_api_AgcT, 20),
      MIVO_SIZE(sdrplay_api_ControlParamsT, 32),
      MIVO_SIZE(sdrplay_api_Rsp1aTunerParamsT, 1),
      MIVO_SIZE(sdrplay_api_Rsp2TunerParamsT, 16),
      MIVO_SIZE(sdrplay_api_RspDuo_ResetSlaveFlagsT, 2),
      MIVO_SIZE(sdrplay_api_RspDuoTunerParamsT, 16),
      MIVO_SIZE(sdrplay_api_RspDxTunerParamsT, 4),
      MIVO_SIZE(sdrplay_api_RxChannelParamsT, 144),
      MIVO_SIZE(sdrplay_api_StreamCbParamsT, 20),
      MIVO_SIZE(sdrplay_api_GainCbParamT, 16),
      MIVO_SIZE(sdrplay_api_PowerOverloadCbParamT, 4),
      MIVO_SIZE(sdrplay_api_RspDuoModeCbParamT, 4),
      MIVO_SIZE(sdrplay_api_EventParamsT, 16),
      MIVO_SIZE(sdrplay_api_CallbackFnsT, 24),
  });
}

// The enumerators travel to the library as bare numbers; these are the vendor's values for the
// ones whose order is not simply 0, 1, 2, ...
TEST(SdrplayApiLayoutTest, EnumeratorValuesMatchTheVendorHeader) {
  // long long holds both the negative value and 0x80000000, which is too large for a signed 32-bit
  // integer.
  struct Value {
    const char* name;
    long long actual;
    long long expected;
  };
// The cast widens each enumerator with its sign. Were the top flag declared as a signed 32-bit
// value, it would arrive as -2147483648 and fail against 0x80000000LL, which is 2147483648.
#define MIVO_VALUE(e, expected) Value{#e, static_cast<long long>(e), expected}
  // Each Update value is a single bit, so several changes can be joined with OR: 0x8000 and
  // 0x20000 make 0x28000. The value 0x20 appears twice because the RspDx flags and the RspDuo
  // slave reset belong to a second set, which the library takes as a separate argument. A flag
  // passed in the wrong set would therefore mean another change, and no check of the values can
  // show that.
  const Value values[] = {
      MIVO_VALUE(sdrplay_api_InvalidServiceVersion, 24),
      MIVO_VALUE(sdrplay_api_RspDuoMode_Master, 4),
      MIVO_VALUE(sdrplay_api_RspDuoMode_Slave, 8),
      MIVO_VALUE(sdrplay_api_BW_1_536, 1536),
      MIVO_VALUE(sdrplay_api_IF_Undefined, -1),
      MIVO_VALUE(sdrplay_api_IF_2_048, 2048),
      MIVO_VALUE(sdrplay_api_LO_168MHz, 4),
      MIVO_VALUE(sdrplay_api_NORMAL_MIN_GR, 20),
      MIVO_VALUE(sdrplay_api_AGC_CTRL_EN, 4),
      MIVO_VALUE(sdrplay_api_Rsp2_ANTENNA_A, 5),
      MIVO_VALUE(sdrplay_api_Rsp2_ANTENNA_B, 6),
      MIVO_VALUE(sdrplay_api_Rsp2_AMPORT_1, 1),
      MIVO_VALUE(sdrplay_api_RspDuo_AMPORT_2, 0),
      MIVO_VALUE(sdrplay_api_RspDx_ANTENNA_C, 2),
      MIVO_VALUE(sdrplay_api_RspDx_HDRMODE_BW_1_700, 3),
      MIVO_VALUE(sdrplay_api_Update_Rsp1a_BiasTControl, 0x10),
      MIVO_VALUE(sdrplay_api_Update_Rsp1a_RfNotchControl, 0x20),
      MIVO_VALUE(sdrplay_api_Update_Rsp2_BiasTControl, 0x80),
      MIVO_VALUE(sdrplay_api_Update_Rsp2_AmPortSelect, 0x100),
      MIVO_VALUE(sdrplay_api_Update_Rsp2_AntennaControl, 0x200),
      MIVO_VALUE(sdrplay_api_Update_Rsp2_RfNotchControl, 0x400),
      MIVO_VALUE(sdrplay_api_Update_Tuner_Gr, 0x8000),
      MIVO_VALUE(sdrplay_api_Update_Tuner_Frf, 0x20000),
      MIVO_VALUE(sdrplay_api_Update_Ctrl_Agc, 0x1000000),
      MIVO_VALUE(sdrplay_api_Update_Ctrl_OverloadMsgAck, 0x4000000),
      MIVO_VALUE(sdrplay_api_Update_RspDuo_BiasTControl, 0x8000000),
      MIVO_VALUE(sdrplay_api_Update_RspDuo_AmPortSelect, 0x10000000),
      MIVO_VALUE(sdrplay_api_Update_RspDuo_Tuner1AmNotchControl, 0x20000000),
      MIVO_VALUE(sdrplay_api_Update_RspDuo_RfNotchControl, 0x40000000),
      MIVO_VALUE(sdrplay_api_Update_RspDuo_RfDabNotchControl, 0x80000000LL),
      MIVO_VALUE(sdrplay_api_Update_RspDx_BiasTControl, 0x2),
      MIVO_VALUE(sdrplay_api_Update_RspDx_AntennaControl, 0x4),
      MIVO_VALUE(sdrplay_api_Update_RspDx_RfNotchControl, 0x8),
      MIVO_VALUE(sdrplay_api_Update_RspDx_HdrBw, 0x20),
      MIVO_VALUE(sdrplay_api_Update_RspDuo_ResetSlaveFlags, 0x40),
      MIVO_VALUE(sdrplay_api_DeviceRemoved, 2),
      MIVO_VALUE(sdrplay_api_DeviceFailure, 4),
      MIVO_VALUE(sdrplay_api_SlaveDllDisappeared, 6),
      MIVO_VALUE(SDRPLAY_RSP1A_ID, 255),
      MIVO_VALUE(SDRPLAY_RSP1B_ID, 6),
      MIVO_VALUE(SDRPLAY_RSPdxR2_ID, 7),
  };
#undef MIVO_VALUE
  // Failures print the numbers in decimal, so the enumerator's name is added to find the row:
  // 0x8000 shows up as 32768.
  for (const Value& v : values) EXPECT_EQ(v.actual, v.expected) << v.name;
}
