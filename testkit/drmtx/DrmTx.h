#pragma once
// DRM test transmitter and channel simulator (test support; never linked into the receiver).
// One include for tests: the whole API in namespace drm::testtx.
//
//   Transmitter.h  Transmitter(TxConfig): IQ of whole transmission frames; FrameRecord per frame
//                  with the FAC/SDC/MSC bits and cells that went out (what a test states it sent).
//   Content.h      TxConfig, ServiceConfig, StreamConfig, AudioParams, DataParams; builders of the
//                  FAC block, SDC entities and block, MSC multiplex frame (bits before dispersal).
//   Coding.h       Channel coding stages for cell-level round trips: FacCoding/SdcCoding/
//                  MscCoding, EncodeChannel (dispersal, mother code, puncturing, bit interleaving,
//                  QAM mapping), BlockPermutation, CellInterleaver, PuncturingMasks.
//   FrameMap.h     The transmitted cell map of a superframe (cell types, reference values).
//   ChannelSim.h   AWGN, frequency offset, sample-rate offset, multipath with Rayleigh fading,
//                  dropped/inserted samples, zero gaps, gain steps.
//   IqWriter.h     WAV (2 channels, int16 or float) and raw int16 + ".rate" writers.
//   JsonConfig.h   Signals described in JSON (the drm-tx tool's input).
//
// Checked against the standard's tables and worked values, against the receiver's layout
// (drm/rx/SuperframeLayout.h, built independently from the same constant tables), against FAC
// and SDC blocks of a real broadcast (bit for bit), against a real 64-QAM broadcast's MSC cells,
// and against a recording of an independent transmitter (16-QAM MSC, 4-QAM SDC, FAC): see the
// tests beside this file.
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Coding.h"
#include "testkit/drmtx/Content.h"
#include "testkit/drmtx/FrameMap.h"
#include "testkit/drmtx/IqWriter.h"
#include "testkit/drmtx/JsonConfig.h"
#include "testkit/drmtx/Transmitter.h"
