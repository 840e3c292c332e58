#include "codec/aac/fft_mixed_radix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace fft_mixed_radix_test {

namespace {

bool FiveSmooth(int n) {
  for (int p : {2, 3, 5}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// Long-double reference: X[k] = sum_j x[j] e^(sign 2 pi i jk/N).
void NaiveDft(const std::vector<double>& re, const std::vector<double>& im, int sign,
              std::vector<double>* out_re, std::vector<double>* out_im) {
  const int n = static_cast<int>(re.size());
  std::vector<long double> c(n);
  std::vector<long double> s(n);
  const long double pi2 = 6.283185307179586476925286766559L;
  for (int t = 0; t < n; ++t) {
    c[t] = std::cos(pi2 * t / n);
    s[t] = sign * std::sin(pi2 * t / n);
  }
  out_re->assign(n, 0.0);
  out_im->assign(n, 0.0);
  for (int k = 0; k < n; ++k) {
    long double sr = 0;
    long double si = 0;
    for (int j = 0; j < n; ++j) {
      const int t = static_cast<int>((static_cast<int64_t>(j) * k) % n);
      sr += re[j] * c[t] - im[j] * s[t];
      si += re[j] * s[t] + im[j] * c[t];
    }
    (*out_re)[k] = static_cast<double>(sr);
    (*out_im)[k] = static_cast<double>(si);
  }
}

// Every accepted length in both directions, interleaved so that the per-thread cache of the
// lengths that do not divide 960 is overwritten and refilled many times over.
TEST(FftMixedRadixTest, EqualsNaiveDftForEveryValidLength) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int checked = 0;
  for (int n = 1; n <= 1024; ++n) {
    if (!FiveSmooth(n)) continue;
    for (int sign : {-1, 1}) {
      SCOPED_TRACE(testing::Message() << "N=" << n << " sign=" << sign);
      std::vector<double> re(n);
      std::vector<double> im(n);
      for (int i = 0; i < n; ++i) {
        re[i] = u(rng);
        im[i] = u(rng);
      }
      std::vector<double> want_re;
      std::vector<double> want_im;
      NaiveDft(re, im, sign, &want_re, &want_im);
      ASSERT_EQ(fft_mixed_radix(re.data(), im.data(), n, sign), DecResult::kOk);
      double err = 0;
      for (int k = 0; k < n; ++k) err = std::max({err, std::abs(re[k] - want_re[k]), std::abs(im[k] - want_im[k])});
      EXPECT_LT(err, 1e-12 * n + 1e-13);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2 * 87);  // the 5-smooth numbers up to 1024, 1 included
}

TEST(FftMixedRadixTest, RefusesOtherLengthsWithoutTouchingData) {
  for (int n : {0, -1, 7, 14, 49, 1025, 2048, 1029, 22, 1000 * 1000}) {
    SCOPED_TRACE(n);
    std::vector<double> re(2048, 1.5);
    std::vector<double> im(2048, -2.5);
    EXPECT_EQ(fft_mixed_radix(re.data(), im.data(), n, -1), DecResult::kTransformLength);
    for (int i = 0; i < 2048; ++i) {
      ASSERT_EQ(re[i], 1.5);
      ASSERT_EQ(im[i], -2.5);
    }
  }
}

TEST(FftMixedRadixTest, ForwardThenInverseGivesNTimesTheInput) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {1, 30, 60, 240, 480, 768, 960, 1024}) {
    SCOPED_TRACE(n);
    std::vector<double> re(n);
    std::vector<double> im(n);
    for (int i = 0; i < n; ++i) {
      re[i] = u(rng);
      im[i] = u(rng);
    }
    std::vector<double> r2 = re;
    std::vector<double> i2 = im;
    ASSERT_EQ(fft_mixed_radix(r2.data(), i2.data(), n, -1), DecResult::kOk);
    ASSERT_EQ(fft_mixed_radix(r2.data(), i2.data(), n, 1), DecResult::kOk);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(r2[i], n * re[i], 1e-11 * n);
      ASSERT_NEAR(i2[i], n * im[i], 1e-11 * n);
    }
  }
}

TEST(FftMixedRadixTest, RecursiveStepReadsStridedInput) {
  // Every third value of a 180-value array is a 60-point signal.
  std::vector<double> re(180);
  std::vector<double> im(180);
  for (int i = 0; i < 180; ++i) {
    re[i] = std::sin(0.1 * i);
    im[i] = std::cos(0.37 * i);
  }
  std::vector<double> sub_re(60);
  std::vector<double> sub_im(60);
  for (int i = 0; i < 60; ++i) {
    sub_re[i] = re[3 * i];
    sub_im[i] = im[3 * i];
  }
  std::vector<double> out_re(60);
  std::vector<double> out_im(60);
  ASSERT_EQ(fft_recursive(re.data(), im.data(), 3, out_re.data(), out_im.data(), 60, -1), DecResult::kOk);
  ASSERT_EQ(fft_mixed_radix(sub_re.data(), sub_im.data(), 60, -1), DecResult::kOk);
  for (int k = 0; k < 60; ++k) {
    EXPECT_EQ(out_re[k], sub_re[k]);
    EXPECT_EQ(out_im[k], sub_im[k]);
  }
  EXPECT_EQ(fft_recursive(re.data(), im.data(), 1, out_re.data(), out_im.data(), 7, -1), DecResult::kTransformLength);
}

// The wide kernels (2 or 4 butterfly columns or leaves at once, the rest handed to narrower
// ones) must give the bits of the one-value-at-a-time kernel: odd and even column counts, every
// leaf prime, the cached lengths, and inputs with signed zeros, infinities and huge values, where
// any change in the order or kind of the operations would show.
TEST(FftMixedRadixTest, WideKernelsEqualTheScalarKernelBitForBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<int> widths = {0};  // 0: what fft_mixed_radix picks
  for (int lanes : {2, 4}) {
    double re = 1.0;
    double im = 0.0;
    if (fft_mixed_radix_lanes(&re, &im, 1, -1, lanes) == DecResult::kOk)
      widths.push_back(lanes);
    else std::printf("kernel of %d lanes not available here: not compared\n", lanes);
  }
  for (int n : {1, 2, 3, 5, 6, 9, 15, 25, 30, 45, 60, 75, 120, 125, 225, 480, 512, 576, 675, 960, 1000, 1024}) {
    for (int sign : {-1, 1}) {
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<double> re(n);
        std::vector<double> im(n);
        for (int i = 0; i < n; ++i) {
          re[i] = kind == 1 ? u(rng) * 1e300 : u(rng);
          im[i] = u(rng);
          if (kind == 2 && i % 3 == 0) re[i] = (i % 2 != 0) ? -0.0 : 0.0;
          if (kind == 2 && i % 5 == 1) im[i] = -0.0;
          if (kind == 2 && i == n / 2 && n > 4) re[i] = -INFINITY;
        }
        std::vector<double> want_re = re;
        std::vector<double> want_im = im;
        ASSERT_EQ(fft_mixed_radix_lanes(want_re.data(), want_im.data(), n, sign, 1), DecResult::kOk);
        for (int lanes : widths) {
          SCOPED_TRACE(testing::Message() << "N=" << n << " sign=" << sign << " kind=" << kind << " lanes=" << lanes);
          std::vector<double> got_re = re;
          std::vector<double> got_im = im;
          if (lanes == 0) {
            ASSERT_EQ(fft_mixed_radix(got_re.data(), got_im.data(), n, sign), DecResult::kOk);
          } else {
            ASSERT_EQ(fft_mixed_radix_lanes(got_re.data(), got_im.data(), n, sign, lanes), DecResult::kOk);
          }
          ASSERT_EQ(std::memcmp(got_re.data(), want_re.data(), sizeof(double) * n), 0);
          ASSERT_EQ(std::memcmp(got_im.data(), want_im.data(), sizeof(double) * n), 0);
        }
      }
    }
  }
  for (int lanes : {-1, 3, 8}) {
    std::vector<double> re(60, 1.5);
    EXPECT_EQ(fft_mixed_radix_lanes(re.data(), re.data(), 60, -1, lanes), DecResult::kTransformLength);
    EXPECT_EQ(re[0], 1.5);
  }
}

// Lengths that do not divide 960 take their twiddles from 12 per-thread slots, replaced round
// robin (not by use). Runs on a fresh thread for an empty cache.
TEST(FftMixedRadixTest, TwiddleCacheFillsAndReplacesRoundRobin) {
  std::thread([] {
    int32_t n[12];
    int32_t s[12];
    std::vector<double> re(1024, 0.5);
    std::vector<double> im(1024, 0.0);
    ASSERT_EQ(fft_mixed_radix(re.data(), im.data(), 480, -1), DecResult::kOk);  // divides 960: no slot
    EXPECT_EQ(fft_thread_cache_slots(n, s), 0);
    ASSERT_EQ(fft_mixed_radix(re.data(), im.data(), 1024, -1), DecResult::kOk);
    ASSERT_EQ(fft_thread_cache_slots(n, s), 4);
    std::vector<int32_t> filled(n, n + 4);
    std::sort(filled.begin(), filled.end());
    EXPECT_EQ(filled, (std::vector<int32_t>{128, 256, 512, 1024}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s[i], -1);
    // The same lengths inverse: four more pairs. Then 576 = 2^6 * 9 brings seven pairs
    // (576, 288, 144, 72, 36, 18, 9; sub-lengths first), wrapping round onto slots 0..2.
    ASSERT_EQ(fft_mixed_radix(re.data(), im.data(), 1024, 1), DecResult::kOk);
    EXPECT_EQ(fft_thread_cache_slots(n, s), 8);
    ASSERT_EQ(fft_mixed_radix(re.data(), im.data(), 576, -1), DecResult::kOk);
    EXPECT_EQ(fft_thread_cache_slots(n, s), 3);
    EXPECT_EQ(std::vector<int32_t>(n, n + 12),
              (std::vector<int32_t>{144, 288, 576, 1024, 128, 256, 512, 1024, 9, 18, 36, 72}));
    // Forward 1024 sits in slot 3, next in turn: its own sub-lengths push it out before it is
    // looked up again, so it is refilled as well.
    ASSERT_EQ(fft_mixed_radix(re.data(), im.data(), 1024, -1), DecResult::kOk);
    EXPECT_EQ(fft_thread_cache_slots(n, s), 7);
    EXPECT_EQ(std::vector<int32_t>(n, n + 12),
              (std::vector<int32_t>{144, 288, 576, 128, 256, 512, 1024, 1024, 9, 18, 36, 72}));
    EXPECT_EQ(s[6], -1);
    EXPECT_EQ(s[7], 1);
    // And still correct after the refill.
    std::vector<double> a(1024);
    std::vector<double> b(1024, 0.0);
    for (int i = 0; i < 1024; ++i) a[i] = std::sin(0.01 * i * i);
    std::vector<double> a2 = a;
    std::vector<double> b2 = b;
    ASSERT_EQ(fft_mixed_radix(a.data(), b.data(), 1024, -1), DecResult::kOk);
    ASSERT_EQ(fft_mixed_radix(a.data(), b.data(), 1024, 1), DecResult::kOk);
    for (int i = 0; i < 1024; ++i) ASSERT_NEAR(a[i], 1024 * a2[i], 1e-8);
  }).join();
}

}  // namespace

}  // namespace fft_mixed_radix_test
