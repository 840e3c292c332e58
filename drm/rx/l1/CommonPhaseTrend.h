#pragma once
// The trend of the symbols' common phase (the phase the receiver took out of each symbol): its
// phase and its step a symbol, following the frequency offset's turn but not the fading's swings
// of the phase. What the time interpolation puts back on the pilots is the common phase less this
// trend.
namespace drm::rx {

class CommonPhaseTrend {
 public:
  void reset();
  // The trend starts again from the next symbol's phase (its carrier stepped and was followed).
  void restart() { trendValid_ = false; }
  // A symbol's common phase in; the part of it to put back (0 until the trend has settled).
  double follow(double commonPhase);
  // A Doppler read: the spectrum's `width` (Hz, in the classical model's terms) at `rs` symbols
  // a second; `allowed` false where the read is not to move the trend (the pilots upset).
  void read(double width, bool allowed, double rs);
  bool follows() const { return trendFollows_; }
  // The Doppler width (classical terms) from which the trend stands aside, at `rs` symbols a second.
  static double offWidthHz(double rs);
  void setFollows(bool on) { trendFollows_ = on; }

 private:
  double trendPhase_ = 0.0, trendStep_ = 0.0, lastCommonPhase_ = 0.0;
  bool trendValid_ = false;
  // The trend follows the common phase only while the Doppler is low. A loop fast enough for a
  // carrier step's remainder (some ten symbols) follows the fading's own turn of the mean phase
  // too once the paths fade at a hertz or more, and what it takes out of the pilots the time
  // filter no longer sees: the pilots' correlation two periods apart read +0.3 where the channel's
  // is -0.4 (mode B, two paths at 4 Hz), and the estimate fell apart. Above that Doppler the trend
  // stands: what it held out until then stays out, the rest of the common phase is put back (a
  // remainder of the carrier then turns the pilots as a shift of the Doppler spectrum would).
  bool trendFollows_ = true;
  int trendReads_ = 0;  // Doppler reads since the estimate restarted
  int trendAge_ = 0;    // symbols since the trend started
};

}  // namespace drm::rx
