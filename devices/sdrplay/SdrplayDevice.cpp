/*
 * Turns stored wishes into receiver settings, gets them to the SDRplay API and hands the converted
 * samples to a sink. A wish is resolved into one complete set of wanted parameters, which is
 * compared with the set last applied, so that only differences are sent while streaming. The
 * device mutex guards wishes, applied settings and the parameter block, while the API's callback
 * threads use atomics and a separate error mutex. Where both are needed, the API mutex is taken
 * before the device mutex. Opening precedes streaming, and the settings thread lives only between
 * a successful Init and the start of the shutdown.
 */
#include "devices/sdrplay/SdrplayDevice.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "devices/sdrplay/internal/SdrplayDeviceImpl.h"

namespace mivo {

namespace {

using sdrplay::MHz;
// The LO must not reach these from below: the tuner's filters switch there, so it goes to the
// other side of the wanted frequency instead.
constexpr std::array<std::uint64_t, 9> kBandEdges = {MHz(2),   MHz(12),  MHz(30),  MHz(50),  MHz(60),
                                                     MHz(120), MHz(250), MHz(420), MHz(1000)};
constexpr std::uint64_t kAmPortBelow = MHz(30);
constexpr std::uint64_t kPortCBelow = MHz(200);
// A call that keeps failing sleeps after each of its 5 tries, so it occupies its caller for at
// least 50 ms; updates run under the device mutex, and setters wait that long too.
constexpr int kTries = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(10);
constexpr auto kSettingsPeriod = std::chrono::milliseconds(20);

// Compares address and length, not the values: two lists are the same only if they view the same
// table.
bool SameList(SdrplayGainList a, SdrplayGainList b) { return a.data() == b.data() && a.size() == b.size(); }

void StreamCallback(short* xi, short* xq, sdrplay_api_StreamCbParamsT*, unsigned int n, unsigned int reset,
                    void* ctx) {
  if (ctx != nullptr) static_cast<SdrplayDeviceImpl*>(ctx)->ProcessSamples(xi, xq, n, reset != 0);
}

void EventCallback(sdrplay_api_EventT id, sdrplay_api_TunerSelectT, sdrplay_api_EventParamsT* params, void* ctx) {
  if (ctx != nullptr) static_cast<SdrplayDeviceImpl*>(ctx)->OnEvent(id, params);
}

}  // namespace

// Port A is accepted without a lookup, so it also works for a model whose port list is empty.
bool SdrplayIsPortValid(std::int32_t model, std::int32_t port) {
  if (port == kSdrplayPortA) return true;
  const auto ports = SdrplayPortsForModel(model);
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::int32_t SdrplayAutoTarget(std::uint64_t hz) {
  if (hz < MHz(2)) return 18;
  if (hz < MHz(30)) return 6;
  if (hz < MHz(60)) return 12;
  return 20;
}

// Uses nothing but its arguments and changes no state, so the result can be compared with what is
// applied before anything is sent. `pinned` keeps the active tuner even if the port asks for the
// other one.
SdrplayWantedParams ComputeSdrplayWantedParams(const SdrplayWishes& w, std::int32_t model, std::int32_t activeTuner,
                                               bool pinned, const SdrplayApplied& applied,
                                               std::int32_t appliedLnaState) {
  SdrplayWantedParams p;
  const std::uint64_t f = w.frequency;
  bool below = false;
  // The check keeps the unsigned subtraction below from wrapping. Example: for 29.8 MHz the upper
  // LO would be 30.376 MHz, across the 30 MHz edge, so the LO goes to 29.224 MHz and the side is
  // -1. At exactly 30 MHz the edge is not above the frequency, and the LO stays on the upper side.
  if (f > kSdrplayLoOffsetHz)
    for (std::uint64_t e : kBandEdges)
      if (f < e && e <= f + kSdrplayLoOffsetHz) below = true;
  p.lo = below ? f - kSdrplayLoOffsetHz : f + kSdrplayLoOffsetHz;
  p.side = below ? -1 : 1;

  const bool hizModel = model == kSdrplayRsp2 || model == kSdrplayRspDuo;
  p.acceptedPort = SdrplayIsPortValid(model, w.port) ? w.port : kSdrplayPortA;
  // The LO decides here, not the tuned frequency. 29.5 MHz still gets the high-impedance port
  // because its LO is moved down to 28.924 MHz; from 30 MHz on the wish falls back to port A.
  if (p.acceptedPort == kSdrplayPortHiZ && hizModel && p.lo < kAmPortBelow) {
    p.amPort = true;
    p.effectivePort = kSdrplayPortHiZ;
  } else {
    p.effectivePort = p.acceptedPort;
    if (p.effectivePort == kSdrplayPortHiZ) p.effectivePort = kSdrplayPortA;
    // Again judged by the LO: 199.5 MHz puts it at 200.076 MHz, so port C is already replaced by A
    // there.
    if (p.effectivePort == kSdrplayPortC && p.lo >= kPortCBelow) p.effectivePort = kSdrplayPortA;
  }

  p.tuner = model == kSdrplayRspDuo && p.effectivePort == kSdrplayPortB ? sdrplay_api_Tuner_B : sdrplay_api_Tuner_A;
  // After a failed swap the port has to follow the tuner that is really active, otherwise the
  // result would describe an input the receiver is not using.
  if (pinned && p.tuner != activeTuner) {
    p.tuner = activeTuner;
    p.effectivePort = activeTuner == sdrplay_api_Tuner_B ? kSdrplayPortB : p.amPort ? kSdrplayPortHiZ : kSdrplayPortA;
  }

  // Relies on the numeric order of the model ids: the models with bias-T and notch must lie
  // between these two.
  const bool rich = model >= kSdrplayRsp1a && model <= kSdrplayRspDxR2;
  p.biasT = w.biasT && rich && !(model == kSdrplayRspDuo && p.tuner == sdrplay_api_Tuner_A);
  // The wish itself is kept, so the notch comes back by itself when tuning returns to the range
  // from 2 MHz up to, but not including, 60 MHz.
  p.notch = w.notch && rich && f >= MHz(2) && f < MHz(60);

  p.list = SdrplayGainReductions(model, p.lo, hizModel && p.amPort);
  p.autoTarget = SdrplayAutoTarget(f);
  if (w.attenuation >= 0) {
    p.lnaState = NearestGainReductionStep(p.list, w.attenuation);
  } else if (SameList(p.list, applied.params.list) && p.autoTarget == applied.params.autoTarget &&
             applied.wishes.attenuation < 0 && applied.wishes.attenuation != -2) {
    // A state the automatic control reached stays while list and target are unchanged.
    p.lnaState = std::min<std::int32_t>(appliedLnaState, static_cast<std::int32_t>(p.list.size()) - 1);
  } else {
    // Reached on the first automatic setting after Open, on leaving a manual attenuation and when
    // list or target changed. At 14 MHz, for example, the control starts from the step nearest to
    // 6 dB.
    p.lnaState = NearestGainReductionStep(p.list, p.autoTarget);
  }
  return p;
}

// ---- implementation ----

void SdrplayDeviceImpl::SetLastError(std::string text) {
  // A mutex of its own lets an event callback leave its reason without waiting for the device
  // mutex, which is held through API calls and retry pauses.
  std::lock_guard<std::mutex> lock(errorMutex);
  lastError = std::move(text);
}

// Falls back to the other channel block if the preferred one is absent, so the result is null only
// without parameters or without either channel.
sdrplay_api_RxChannelParamsT* SdrplayDeviceImpl::ActiveChannel() const {
  if (params == nullptr) return nullptr;
  if (record.tuner == sdrplay_api_Tuner_B && params->rxChannelB != nullptr) return params->rxChannelB;
  return params->rxChannelA != nullptr ? params->rxChannelA : params->rxChannelB;
}

// Call with the device mutex held: wishes, applied settings and the pin are plain fields shared
// with the setters.
SdrplayWantedParams SdrplayDeviceImpl::ComputeWanted() const {
  return ComputeSdrplayWantedParams(wishes, model.load(), record.tuner, tunerPinned, applied, lnaState.load());
}

// Changes the parameter block only; while streaming the caller must follow with the matching
// Update. For the RSPduo only the AM port is written, since its A/B choice is made by selecting
// the tuner. `params` must not be null.
void SdrplayDeviceImpl::WritePorts(sdrplay_api_RxChannelParamsT* ch, const SdrplayWantedParams& p) {
  const std::int32_t m = model.load();
  if (m == kSdrplayRsp2 && ch != nullptr) {
    ch->rsp2TunerParams.antennaSel = p.effectivePort == kSdrplayPortB ? sdrplay_api_Rsp2_ANTENNA_B : sdrplay_api_Rsp2_ANTENNA_A;
    ch->rsp2TunerParams.amPortSel = p.amPort ? sdrplay_api_Rsp2_AMPORT_1 : sdrplay_api_Rsp2_AMPORT_2;
  } else if (m == kSdrplayRspDuo && ch != nullptr) {
    ch->rspDuoTunerParams.tuner1AmPortSel = p.amPort ? sdrplay_api_RspDuo_AMPORT_1 : sdrplay_api_RspDuo_AMPORT_2;
  } else if ((m == kSdrplayRspDx || m == kSdrplayRspDxR2) && params->devParams != nullptr) {
    params->devParams->rspDxParams.antennaSel = p.effectivePort == kSdrplayPortB   ? sdrplay_api_RspDx_ANTENNA_B
                                                : p.effectivePort == kSdrplayPortC ? sdrplay_api_RspDx_ANTENNA_C
                                                                                   : sdrplay_api_RspDx_ANTENNA_A;
  }
}

void SdrplayDeviceImpl::WriteBiasTAndNotch(sdrplay_api_RxChannelParamsT* ch, const SdrplayWantedParams& p) {
  const std::int32_t m = model.load();
  sdrplay_api_DevParamsT* dev = params != nullptr ? params->devParams : nullptr;
  switch (m) {
    case kSdrplayUnknown:
    case kSdrplayRsp1a:
    case kSdrplayRsp1b:
      if (ch != nullptr) ch->rsp1aTunerParams.biasTEnable = p.biasT;
      if (dev != nullptr) {
        dev->rsp1aParams.rfNotchEnable = p.notch;
        dev->rsp1aParams.rfDabNotchEnable = 0;
      }
      break;
    case kSdrplayRsp2:
      if (ch != nullptr) {
        ch->rsp2TunerParams.biasTEnable = p.biasT;
        ch->rsp2TunerParams.rfNotchEnable = p.notch;
      }
      break;
    case kSdrplayRspDuo:
      if (ch != nullptr) {
        // Checked against the tuner really in use, not the wanted one, because the supply exists
        // on tuner B only.
        ch->rspDuoTunerParams.biasTEnable = p.biasT && record.tuner == sdrplay_api_Tuner_B;
        ch->rspDuoTunerParams.rfNotchEnable = p.notch;
        ch->rspDuoTunerParams.tuner1AmNotchEnable = p.notch;
        ch->rspDuoTunerParams.rfDabNotchEnable = 0;
      }
      break;
    case kSdrplayRspDx:
    case kSdrplayRspDxR2:
      if (dev != nullptr) {
        dev->rspDxParams.hdrEnable = 0;
        dev->rspDxParams.biasTEnable = p.biasT;
        dev->rspDxParams.rfNotchEnable = p.notch;
        dev->rspDxParams.rfDabNotchEnable = 0;
      }
      break;
    default:
      break;
  }
}

// Writes the complete channel setup instead of differences, which is needed before Init and after
// a tuner swap, when the other channel's block may hold different values. The IF gain reduction of
// 40 dB is a starting value, as the AGC is switched on as well.
void SdrplayDeviceImpl::WriteChannelParams(sdrplay_api_RxChannelParamsT* ch, const SdrplayWantedParams& p) {
  if (ch != nullptr) {
    ch->tunerParams.bwType = sdrplay_api_BW_1_536;
    ch->tunerParams.ifType = sdrplay_api_IF_Zero;
    ch->tunerParams.loMode = sdrplay_api_LO_Auto;
    ch->tunerParams.gain.gRdB = 40;
    ch->tunerParams.gain.minGr = sdrplay_api_NORMAL_MIN_GR;
    ch->ctrlParams.dcOffset.DCenable = 1;
    ch->ctrlParams.dcOffset.IQenable = 1;
    ch->ctrlParams.decimation.enable = 0;
    ch->ctrlParams.decimation.decimationFactor = 1;
    ch->ctrlParams.decimation.wideBandSignal = 0;
    ch->ctrlParams.agc.enable = sdrplay_api_AGC_5HZ;
    ch->ctrlParams.agc.setPoint_dBfs = -30;
  }
  WritePorts(ch, p);
  WriteBiasTAndNotch(ch, p);
  if (ch != nullptr) {
    ch->tunerParams.rfFreq.rfHz = static_cast<double>(p.lo);
    ch->tunerParams.rfFreq.syncUpdate = 0;
    ch->tunerParams.gain.LNAstate = static_cast<unsigned char>(p.lnaState);
  }
}

// Call after the settings were written or sent. The atomics repeat what is read without the device
// mutex, such as the side for the sample path. An index outside the list is reported as 0 dB.
void SdrplayDeviceImpl::RecordApplied(const SdrplayWantedParams& p) {
  applied.wishes = wishes;
  applied.params = p;
  lnaState.store(p.lnaState);
  lnaGrDb.store(p.lnaState >= 0 && static_cast<std::size_t>(p.lnaState) < p.list.size() ? p.list[static_cast<std::size_t>(p.lnaState)] : 0);
  side.store(p.side);
}

// Fills the block without sending any Update, which suits a device that is not streaming: Init
// takes its settings from there.
void SdrplayDeviceImpl::ApplyInitialParams() {
  if (params == nullptr) return;
  if (params->devParams != nullptr) {
    params->devParams->fsFreq.fsHz = SdrplaySamplePath::kInputRate;
    params->devParams->fsFreq.syncUpdate = 0;
    params->devParams->fsFreq.reCal = 0;
  }
  const SdrplayWantedParams p = ComputeWanted();
  WriteChannelParams(ActiveChannel(), p);
  RecordApplied(p);
}

// `reason` and `ext1` are two separate sets of flags; the RSPdx controls are in the second, so
// those calls pass 0 as the reason. The error text is stored only after the last try fails, and
// `label` tells which setting it was.
bool SdrplayDeviceImpl::Update(int reason, int ext1, const char* label) {
  const SdrplayFunctions& fn = api.Fn();
  if (fn.Update == nullptr) return false;
  const auto tuner = record.tuner == sdrplay_api_Tuner_B ? sdrplay_api_Tuner_B : sdrplay_api_Tuner_A;
  int e = 0;
  for (int t = 0; t < kTries; ++t) {
    e = fn.Update(record.dev, tuner, static_cast<sdrplay_api_ReasonForUpdateT>(reason),
                  static_cast<sdrplay_api_ReasonForUpdateExtension1T>(ext1));
    if (e == sdrplay_api_Success) return true;
    clock.SleepFor(kRetryPause);
  }
  SetLastError(std::string("sdrplay_api_Update(") + label + "): " + api.ErrorText(e));
  return false;
}

// Tells the API to read the bias-T field again, so WriteBiasTAndNotch must have run before.
void SdrplayDeviceImpl::UpdateBiasT() {
  switch (model.load()) {
    case kSdrplayRsp1a:
    case kSdrplayRsp1b: Update(sdrplay_api_Update_Rsp1a_BiasTControl, 0, "Rsp1a bias-T"); break;
    case kSdrplayRsp2: Update(sdrplay_api_Update_Rsp2_BiasTControl, 0, "Rsp2 bias-T"); break;
    case kSdrplayRspDuo:
      if (record.tuner == sdrplay_api_Tuner_B) Update(sdrplay_api_Update_RspDuo_BiasTControl, 0, "RspDuo bias-T");
      break;
    case kSdrplayRspDx:
    case kSdrplayRspDxR2: Update(0, sdrplay_api_Update_RspDx_BiasTControl, "RspDx bias-T"); break;
    default: break;
  }
}

void SdrplayDeviceImpl::UpdateNotch() {
  switch (model.load()) {
    case kSdrplayRsp1a:
    case kSdrplayRsp1b: Update(sdrplay_api_Update_Rsp1a_RfNotchControl, 0, "Rsp1a notch"); break;
    case kSdrplayRsp2: Update(sdrplay_api_Update_Rsp2_RfNotchControl, 0, "Rsp2 notch"); break;
    case kSdrplayRspDuo:
      Update(sdrplay_api_Update_RspDuo_RfNotchControl, 0, "RspDuo notch");
      // The AM notch belongs to tuner 1, which is tuner A, so it is sent only while that one is
      // active.
      if (record.tuner == sdrplay_api_Tuner_A)
        Update(sdrplay_api_Update_RspDuo_Tuner1AmNotchControl, 0, "RspDuo AM notch");
      break;
    case kSdrplayRspDx:
    case kSdrplayRspDxR2: Update(0, sdrplay_api_Update_RspDx_RfNotchControl, "RspDx notch"); break;
    default: break;
  }
}

void SdrplayDeviceImpl::ResetAutoLna() { autoLna.Reset(); }

// For steps of the automatic control. `applied.params.lnaState` keeps its older value and the
// atomic holds the live index, which ComputeWanted passes on so that a later wish starts from the
// state reached. An index outside the applied list is ignored.
void SdrplayDeviceImpl::SetLnaState(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= applied.params.list.size()) return;
  if (auto* ch = ActiveChannel()) ch->tunerParams.gain.LNAstate = static_cast<unsigned char>(index);
  Update(sdrplay_api_Update_Tuner_Gr, 0, "Gr");
  lnaState.store(index);
  lnaGrDb.store(applied.params.list[static_cast<std::size_t>(index)]);
}

void SdrplayDeviceImpl::ApplyPendingSettings() {
  const std::int32_t m = model.load();
  const std::int32_t portTuner = wishes.port == kSdrplayPortB ? sdrplay_api_Tuner_B : sdrplay_api_Tuner_A;
  // Catches a swap that the wish comparison misses. If port B is chosen while open but not
  // streaming, the wish is recorded as applied though tuner A is still selected; the first pass
  // after the start then finds the mismatch here.
  const bool swapDue = m == kSdrplayRspDuo && !tunerPinned && portTuner != record.tuner;
  const SdrplayWishes& was = applied.wishes;
  if (wishes.frequency == was.frequency && (wishes.port == was.port || !SdrplayIsPortValid(m, wishes.port)) &&
      wishes.attenuation == was.attenuation && wishes.biasT == was.biasT && wishes.notch == was.notch && !swapDue)
    return;
  const SdrplayWantedParams p = ComputeWanted();
  // SwapTuner sends the whole setup itself, so nothing is left to do. If it fails it pins the
  // tuner without recording the wishes, and a wish that still differs is applied on the old tuner
  // by the next pass.
  if (p.tuner != record.tuner && !tunerPinned) {
    SwapTuner(p);
    return;
  }
  sdrplay_api_RxChannelParamsT* ch = ActiveChannel();
  // Compares the resolved port, not the wish: an RSP2 on the high-impedance port tuned from 10 to
  // 50 MHz has to switch inputs though the port wish is unchanged.
  if (p.effectivePort != applied.params.effectivePort || p.amPort != applied.params.amPort) {
    WritePorts(ch, p);
    switch (m) {
      case kSdrplayRsp2:
        Update(sdrplay_api_Update_Rsp2_AntennaControl, 0, "Rsp2 antenna");
        Update(sdrplay_api_Update_Rsp2_AmPortSelect, 0, "Rsp2 AM port");
        break;
      case kSdrplayRspDuo: Update(sdrplay_api_Update_RspDuo_AmPortSelect, 0, "RspDuo AM port"); break;
      case kSdrplayRspDx:
      case kSdrplayRspDxR2: Update(0, sdrplay_api_Update_RspDx_AntennaControl, "RspDx antenna"); break;
      default: break;
    }
  }
  if (p.biasT != applied.params.biasT || p.notch != applied.params.notch) {
    WriteBiasTAndNotch(ch, p);
    if (p.biasT != applied.params.biasT) UpdateBiasT();
    if (p.notch != applied.params.notch) UpdateNotch();
  }
  // The stream thread reads the side for each block, so it must follow the LO closely. Going from
  // 29.4 to 29.5 MHz moves the LO from 29.976 down to 28.924 MHz and turns the side from 1 to -1.
  if (p.lo != applied.params.lo && ch != nullptr) {
    ch->tunerParams.rfFreq.rfHz = static_cast<double>(p.lo);
    Update(sdrplay_api_Update_Tuner_Frf, 0, "Frf");
    side.store(p.side);
  }
  // The live state is compared because the automatic control may have moved it since the last
  // record. With another list the same index means another gain reduction, so it is sent again.
  if ((p.lnaState != lnaState.load() || !SameList(p.list, applied.params.list)) && ch != nullptr) {
    ch->tunerParams.gain.LNAstate = static_cast<unsigned char>(p.lnaState);
    Update(sdrplay_api_Update_Tuner_Gr, 0, "Gr");
  }
  // Floor, raised-to state and overload times are indices and history from the old list and
  // signal; kept, they would restrict the control on the new frequency.
  if (!SameList(p.list, applied.params.list) || p.autoTarget != applied.params.autoTarget ||
      wishes.frequency != applied.wishes.frequency)
    ResetAutoLna();
  // A failed update is not retried: the next different wish sends again.
  RecordApplied(p);
}

// Moves a streaming RSPduo to its other tuner. When the swap is unavailable or keeps failing, the
// tuner is pinned, so the settings thread does not try again on every pass; a different port wish
// or a new Open lifts the pin.
void SdrplayDeviceImpl::SwapTuner(const SdrplayWantedParams& p) {
  const SdrplayFunctions& fn = api.Fn();
  if (fn.SwapRspDuoActiveTuner == nullptr) {
    SetLastError("sdrplay_api_SwapRspDuoActiveTuner not in this API");
    tunerPinned = true;
    return;
  }
  // The supply must go off while tuner B is still active, as the update is addressed to the active
  // tuner. Clearing the applied flag lets a later pass that stays on tuner B see a difference and
  // switch it on again.
  if (record.tuner == sdrplay_api_Tuner_B && applied.params.biasT) {
    sdrplay_api_RxChannelParamsT* ch = params->rxChannelB != nullptr ? params->rxChannelB : params->rxChannelA;
    if (ch != nullptr) ch->rspDuoTunerParams.biasTEnable = 0;
    Update(sdrplay_api_Update_RspDuo_BiasTControl, 0, "RspDuo bias-T off");
    applied.params.biasT = false;
  }
  const auto amSel = p.amPort ? sdrplay_api_RspDuo_AMPORT_1 : sdrplay_api_RspDuo_AMPORT_2;
  int e = 0;
  for (int t = 0; t < kTries; ++t) {
    const sdrplay_api_TunerSelectT before = record.tuner;
    e = fn.SwapRspDuoActiveTuner(record.dev, &record.tuner, amSel);
    if (e == sdrplay_api_Success) break;
    // The API gets the address of `record.tuner`, so the old value is put back after a failed try;
    // later updates are addressed by this field.
    record.tuner = before;
    clock.SleepFor(kRetryPause);
  }
  if (e != sdrplay_api_Success) {
    SetLastError("sdrplay_api_SwapRspDuoActiveTuner: " + api.ErrorText(e));
    tunerPinned = true;
    return;
  }
  sdrplay_api_DeviceParamsT* fresh = nullptr;
  // The parameter block is fetched again for the new tuner; if that fails, the previous pointer
  // stays in use.
  if (fn.GetDeviceParams(record.dev, &fresh) == sdrplay_api_Success && fresh != nullptr) params = fresh;
  if (params == nullptr || (params->rxChannelA == nullptr && params->rxChannelB == nullptr)) {
    SetLastError("no parameters for the new tuner");
    lost.store(true);
    return;
  }
  // ActiveChannel now follows the new `record.tuner`. Its block is filled completely before the
  // updates, because each of them makes the API read its fields from there.
  WriteChannelParams(ActiveChannel(), p);
  Update(sdrplay_api_Update_Tuner_Frf, 0, "Frf");
  Update(sdrplay_api_Update_Tuner_Gr, 0, "Gr");
  Update(sdrplay_api_Update_Ctrl_Agc, 0, "Agc");
  if (p.tuner == sdrplay_api_Tuner_A) Update(sdrplay_api_Update_RspDuo_AmPortSelect, 0, "RspDuo AM port");
  UpdateNotch();
  if (p.biasT) UpdateBiasT();
  ResetAutoLna();
  RecordApplied(p);
}

// Holds the device mutex except while waiting, so a pass sees one consistent set of wishes. A
// setter wakes it early; otherwise it runs about every 20 ms. Once the device is lost it sends
// nothing more but still waits for `stop`.
void SdrplayDeviceImpl::SettingsThread() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stop) {
    settingsCv.wait_for(lock, kSettingsPeriod);
    if (stop) break;
    if (params == nullptr || lost.load()) continue;
    ApplyPendingSettings();
    const Clock::TimePoint now = clock.Now();
    // The flag is cleared before sending: an overload change that arrives during the update sets
    // it again and is acknowledged by the next pass.
    if (ackPending.exchange(false)) Update(sdrplay_api_Update_Ctrl_OverloadMsgAck, 0, "OverloadMsgAck");
    if (wishes.attenuation < 0 && !applied.params.list.empty()) {
      const std::int32_t next =
          autoLna.Pass(now, overloadEvent.exchange(false), lnaState.load(), static_cast<std::int32_t>(applied.params.list.size()),
                       ifGrDb.load(), overloaded.load());
      // -1 means no change; 0 is a valid state.
      if (next >= 0) SetLnaState(next);
    }
  }
}

// Runs on the API's stream thread without the device mutex, so it relies on atomics and on the
// sink staying unchanged while `streaming` is set. The path is reset before the block that reports
// a gap, so old filter contents do not mix with it. Going from 2304000 to 192000 Hz takes 12 input
// samples for one output sample, so a short block may yield nothing.
void SdrplayDeviceImpl::ProcessSamples(const short* xi, const short* xq, unsigned n, bool reset) {
  if (!streaming.load() || !sink || n == 0 || xi == nullptr || xq == nullptr) return;
  if (reset) path.Reset();
  const auto out = path.Process(xi, xq, n, side.load());
  if (out.empty()) return;
  sink(out.data(), out.size(), 0);
}

// Runs on an API thread and only leaves notes for the settings thread, which makes the API calls.
void SdrplayDeviceImpl::OnEvent(int id, const sdrplay_api_EventParamsT* p) {
  // The API must not call after Uninit; should it, nothing is recorded for a stopped stream.
  if (!streaming.load()) return;
  switch (id) {
    case sdrplay_api_GainChange:
      // The cap keeps a huge unsigned value from turning negative, where it could pass for the -1
      // that means no report.
      if (p != nullptr) ifGrDb.store(static_cast<std::int32_t>(std::min<unsigned>(p->gainParams.gRdB, 1000)));
      break;
    case sdrplay_api_PowerOverloadChange:
      if (p != nullptr && p->powerOverloadParams.powerOverloadChangeType == sdrplay_api_Overload_Detected) {
        overloaded.store(true);
        // `overloaded` is the present condition and `overloadEvent` a latch: an overload that
        // starts and ends between two passes still causes a step.
        overloadEvent.store(true);
      } else {
        overloaded.store(false);
      }
      ackPending.store(true);
      break;
    case sdrplay_api_DeviceRemoved:
      // The reason first: whoever sees the flag reads why.
      SetLastError("SDRplay receiver removed; plug it in again");
      lost.store(true);
      break;
    case sdrplay_api_DeviceFailure:
      SetLastError(
          "SDRplay receiver failed (the SDRplay service reported a device failure); unplug it and plug it in "
          "again, or restart the SDRplay service");
      lost.store(true);
      break;
    default:
      break;
  }
}

// ---- the device ----

SdrplayDevice::SdrplayDevice(SdrplayApi& api, Clock& clock) : impl_(std::make_unique<SdrplayDeviceImpl>(api, clock)) {}

SdrplayDevice::~SdrplayDevice() { Close(); }

// Takes the first device that matches the serial, or the first usable one if none is given. Wishes
// stored earlier are written into the block before it returns. On failure the device stays closed.
bool SdrplayDevice::Open(const std::string& wanted) {
  Close();
  SdrplayDeviceImpl& d = *impl_;
  SdrplayApi& api = d.api;
  std::lock_guard<std::mutex> apiLock(api.ApiMutex());
  const SdrplayDeviceList list = api.EnumerateDevices();
  if (list.status != SdrplayListStatus::kValid) {
    d.SetLastError(list.text.empty() ? "SDRplay API not available" : list.text);
    return false;
  }
  const SdrplayFunctions& fn = api.Fn();
  int e = fn.LockDeviceApi();
  if (e != sdrplay_api_Success) {
    d.SetLastError("sdrplay_api_LockDeviceApi: " + api.ErrorText(e));
    return false;
  }
  sdrplay_api_DeviceT devs[kSdrplayMaxDevices];
  std::memset(devs, 0, sizeof devs);
  unsigned int count = 0;
  e = fn.GetDevices(devs, &count, kSdrplayMaxDevices);
  if (e != sdrplay_api_Success) {
    fn.UnlockDeviceApi();
    d.SetLastError("sdrplay_api_GetDevices: " + api.ErrorText(e));
    return false;
  }
  for (unsigned i = 0; i < std::min(count, kSdrplayMaxDevices); ++i) {
    // The length is bounded by the field, so a serial that fills it without a terminator is read
    // correctly.
    const std::string serial(devs[i].SerNo, ::strnlen(devs[i].SerNo, sizeof devs[i].SerNo));
    if (!wanted.empty() && wanted != serial) continue;
    // An RSPduo that does not offer single-tuner mode at the moment is passed over, since that is
    // the only mode selected below.
    if (devs[i].hwVer == 3 && (devs[i].rspDuoMode & sdrplay_api_RspDuoMode_Single_Tuner) == 0) continue;
    sdrplay_api_DeviceT copy = devs[i];
    if (copy.hwVer == 3) {
      std::int32_t portWish;
      {
        std::lock_guard<std::mutex> lock(d.mutex);
        portWish = d.wishes.port;
      }
      copy.tuner = portWish == kSdrplayPortB ? sdrplay_api_Tuner_B : sdrplay_api_Tuner_A;
      copy.rspDuoMode = sdrplay_api_RspDuoMode_Single_Tuner;
    }
    e = fn.SelectDevice(&copy);
    // The API lock is released whatever the selection returned; from here on the error paths must
    // not unlock again.
    fn.UnlockDeviceApi();
    if (e != sdrplay_api_Success) {
      d.SetLastError("sdrplay_api_SelectDevice: " + api.ErrorText(e) + " (in use by another program?)");
      return false;
    }
    sdrplay_api_DeviceParamsT* params = nullptr;
    e = fn.GetDeviceParams(copy.dev, &params);
    if (e != sdrplay_api_Success || params == nullptr || (params->rxChannelA == nullptr && params->rxChannelB == nullptr)) {
      fn.ReleaseDevice(&copy);
      d.SetLastError("sdrplay_api_GetDeviceParams: " + api.ErrorText(e));
      return false;
    }
    // Counted only now that nothing can fail any more; Close makes the matching DeviceClosed call.
    api.DeviceOpened();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.record = copy;
    d.params = params;
    d.model.store(SdrplayModelFromHwVer(copy.hwVer));
    d.serial = serial;
    d.open.store(true);
    // Makes the applied settings match no possible wish, so an LNA state from an earlier session
    // is not carried over: -2 is never stored by SetAttenuation.
    d.applied.params.list = {};
    d.applied.params.autoTarget = -1;
    d.applied.wishes.attenuation = -2;
    d.tunerPinned = false;
    d.ApplyInitialParams();
    return true;
  }
  fn.UnlockDeviceApi();
  d.SetLastError("SDRplay device not found or in use by another program");
  return false;
}

// May be called repeatedly, as the release depends on the open flag. Streaming ends first because
// Uninit needs the device still selected.
void SdrplayDevice::Close() {
  SdrplayDeviceImpl& d = *impl_;
  StopStreaming();
  if (d.open.load()) {
    std::lock_guard<std::mutex> apiLock(d.api.ApiMutex());
    d.api.Fn().ReleaseDevice(&d.record);
    d.open.store(false);
    d.api.DeviceClosed();
  }
  std::lock_guard<std::mutex> lock(d.mutex);
  d.params = nullptr;
}

bool SdrplayDevice::IsOpen() const { return impl_->open.load(); }

bool SdrplayDevice::StartStreaming(IqSink sink) {
  SdrplayDeviceImpl& d = *impl_;
  if (!d.open.load() || d.streaming.load()) return false;
  // Sink, path and flags are prepared before `streaming` is set, since the callbacks use them from
  // that moment on.
  d.sink = std::move(sink);
  d.path.Reset();
  d.lost.store(false);
  d.ackPending.store(false);
  d.overloadEvent.store(false);
  d.overloaded.store(false);
  d.ifGrDb.store(-1);
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.autoLna.Reset();
  }
  sdrplay_api_CallbackFnsT cbs{};
  cbs.StreamACbFn = StreamCallback;
  cbs.StreamBCbFn = StreamCallback;
  cbs.EventCbFn = EventCallback;
  // Set before Init: samples may arrive while it runs.
  d.streaming.store(true);
  int e;
  {
    std::lock_guard<std::mutex> apiLock(d.api.ApiMutex());
    std::lock_guard<std::mutex> lock(d.mutex);
    // The device pointer becomes the callbacks' context, so the implementation object must outlive
    // the stream.
    e = d.api.Fn().Init(d.record.dev, &cbs, &d);
  }
  if (e != sdrplay_api_Success) {
    d.streaming.store(false);
    d.sink = nullptr;
    d.SetLastError("sdrplay_api_Init: " + d.api.ErrorText(e));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.stop = false;
  }
  // Started only after Init succeeded, because updates need an initialised stream.
  d.settingsThread = std::thread(&SdrplayDeviceImpl::SettingsThread, &d);
  return true;
}

// The order matters: first the settings thread, then the antenna supply, then the callbacks, then
// Uninit, and the sink last.
void SdrplayDevice::StopStreaming() {
  SdrplayDeviceImpl& d = *impl_;
  if (d.settingsThread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.stop = true;
    }
    d.settingsCv.notify_all();
    // Joined without the mutex, which the thread needs to wake from its wait and see `stop`.
    d.settingsThread.join();
  }
  if (!d.streaming.load()) return;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // The antenna supply goes off before the stream ends.
    if (d.applied.params.biasT && d.params != nullptr && !d.lost.load()) {
      SdrplayWantedParams p = d.ComputeWanted();
      p.biasT = false;
      d.WriteBiasTAndNotch(d.ActiveChannel(), p);
      d.UpdateBiasT();
    }
    d.applied.params.biasT = false;
  }
  // Cleared before Uninit so that callbacks still arriving return early, while the sink is
  // released only after it.
  d.streaming.store(false);
  {
    std::lock_guard<std::mutex> apiLock(d.api.ApiMutex());
    d.api.Fn().Uninit(d.record.dev);
  }
  d.sink = nullptr;
}

// Stores a wish under the device mutex; open and not streaming it goes straight into the
// parameter block, streaming the settings thread sends it at once.
namespace {
template <typename Change>
void ChangeWish(SdrplayDeviceImpl& d, Change change) {
  std::lock_guard<std::mutex> lock(d.mutex);
  change(d);
  if (d.open.load() && !d.streaming.load()) d.ApplyInitialParams();
  d.settingsCv.notify_all();
}
}  // namespace

bool SdrplayDevice::SetFrequency(std::uint64_t hz) {
  if (!IsFrequencyValid(hz)) return false;
  ChangeWish(*impl_, [&](SdrplayDeviceImpl& d) { d.wishes.frequency = hz; });
  return true;
}

void SdrplayDevice::SetAttenuation(std::int32_t db) {
  // Any negative value becomes -1, and 250 becomes 100.
  ChangeWish(*impl_, [&](SdrplayDeviceImpl& d) { d.wishes.attenuation = db < 0 ? -1 : std::min<std::int32_t>(db, 100); });
}

void SdrplayDevice::SetPort(std::int32_t port) {
  // Ids no model has stay as the wish and serve as port "a".
  ChangeWish(*impl_, [&](SdrplayDeviceImpl& d) {
    // A different port is a new reason to try the tuner swap that failed before.
    if (port != d.wishes.port) d.tunerPinned = false;
    d.wishes.port = port;
  });
}

void SdrplayDevice::SetBiasT(bool on) {
  ChangeWish(*impl_, [&](SdrplayDeviceImpl& d) { d.wishes.biasT = on; });
}

void SdrplayDevice::SetNotch(bool on) {
  ChangeWish(*impl_, [&](SdrplayDeviceImpl& d) { d.wishes.notch = on; });
}

std::int32_t SdrplayDevice::GetModel() const { return impl_->model.load(); }

std::string SdrplayDevice::GetSerial() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->serial;
}

std::string SdrplayDevice::GetLastError() const {
  std::lock_guard<std::mutex> lock(impl_->errorMutex);
  return impl_->lastError;
}

// Gives decibels, not the state index, and reads atomics so that it need not wait for an update in
// progress.
std::int32_t SdrplayDevice::GetLnaState() const { return impl_->open.load() ? impl_->lnaGrDb.load() : -1; }

std::vector<std::int32_t> SdrplayDevice::GetLnaSteps() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->open.load() || impl_->applied.params.list.empty()) return {};
  // Sorts a copy: the applied list has to keep its order because LNA states are indices into it.
  std::vector<std::int32_t> v(impl_->applied.params.list.begin(), impl_->applied.params.list.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool SdrplayDevice::IsNotchActive() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Reports the resolved setting, so it is false at 100 MHz even if the notch is wished for.
  return impl_->open.load() && impl_->applied.params.notch;
}

bool SdrplayDevice::IsLost() const { return impl_->lost.load(); }

std::int32_t SdrplayDevice::GetAttenuation() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->wishes.attenuation;
}

}  // namespace mivo
