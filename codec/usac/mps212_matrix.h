#pragma once
// Dequantisation of MPEG Surround 2-1-2 parameters and the 2 x 2 upmix matrices built from them
// (ISO/IEC 23003-1 OTT box, ISO/IEC 23003-3 phase coding). Matrices are H11, H12, H21, H22: row 1
// the left output, row 2 the right; column 1 weights the downmix, column 2 the decorrelated (or
// residual) signal.
#include <cstdint>

// CLD in dB of a fine index, clamped to 0..30 (15 = 0 dB; the ends stand for -+150 dB).
double mps212_cld_dequant(int32_t index);

// IPD in radians of an index, clamped to 0..15: index x pi/8.
double mps212_ipd_dequant(int32_t index);

// Real upmix matrix without phase, the OTT upmix of ISO/IEC 23003-1: c = 10^(CLD/10),
// c1 = sqrt(c / (1 + c)), c2 = sqrt(1 / (1 + c)), rho = ICC clamped to [-1, 1],
// alpha = arccos(rho) / 2, beta = arctan(tan(alpha) (c2 - c1) / (c2 + c1));
// H11 = c1 cos(beta + alpha), H12 = c1 sin(beta + alpha), H21 = c2 cos(beta - alpha),
// H22 = c2 sin(beta - alpha).
void mps212_upmix_matrix(double cld_db, double icc, double h[4]);

// Complex upmix matrix with phase: with c = 10^(CLD/10), rho = ICC clamped to [-1, 1],
// g = 1 + c + 2 rho cos(ipd) sqrt(c): when g > 1e-12 (1 + c), L = min(sqrt((1 + c) / g), 1.2) and
// q = 1 / (2 L), H11 = q 2 sqrt(c) (rho cos(ipd) + sqrt(c) + j rho sin(ipd)) / g,
// H21 = q 2 (rho cos(ipd) sqrt(c) + 1 - j rho sqrt(c) sin(ipd)) / g, H12 = m q, H22 = -m q with
// m = 2 sqrt(c max(0, 1 - rho^2)) / g; otherwise q = 1 / 2.4, H11 = H21 = q, m = 0. A residual
// band uses m = 1. H12 and H22 are real.
void mps212_upmix_matrix_ipd(double cld_db, double icc, double ipd, int32_t residual_band, double re[4],
                             double im[4]);
