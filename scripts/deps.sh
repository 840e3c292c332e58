#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Runs as root without questions;
# does nothing when everything is already installed.
set -euo pipefail
PKGS=(cmake ninja-build g++ clang pkg-config ccache python3
      libgtest-dev libgmock-dev libbenchmark-dev
      libfftw3-dev libsamplerate0-dev nlohmann-json3-dev zlib1g-dev
      libfaad2 sox tshark
      libliquid-dev)
missing=()
# Front-end drivers: librtlsdr's header (the library itself is loaded at run time) and Debian's
# copy for the binding test, libairspyhf; scipy is the filter-design oracle of the tests.
PKGS+=(librtlsdr-dev librtlsdr0 libairspyhf-dev python3-scipy)
# The maker's tuner: libusb for its IQ endpoint; crcmod is the CRC-8 oracle of its tests.
PKGS+=(libusb-1.0-0-dev python3-crcmod python3-pil)
# The sound card: PortAudio (ALSA, OSS and JACK host APIs); libsamplerate converts for devices
# that refuse a service's rate. PulseAudio (with parec) and the ALSA plugins give the whole-program
# audio test a private sound server with a null sink to record what the program plays.
PKGS+=(portaudio19-dev libasound2-dev libjack-jackd2-dev libsamplerate0-dev pulseaudio pulseaudio-utils libasound2-plugins)
# GB18030 texts of the emergency-broadcast application go through ICU's converter.
PKGS+=(libicu-dev)
# Usage report and update check: libcurl (HTTPS), libsodium (Ed25519), expat (the feed); the
# tests make their CA and sign feeds with the openssl tool.
PKGS+=(libcurl4-openssl-dev libsodium-dev libexpat1-dev openssl)
# QSL cards: qrcodegen for the QR code; the tests read codes back with zbarimg, check PNGs with
# pngcheck and read pixels with cairo.
PKGS+=(libqrcodegencpp-dev zbar-tools pngcheck libcairo2-dev libgtk-3-dev)
# The program's window and page host (GTK 3, WebKitGTK 4.1) with its web process's sandbox
# (bubblewrap, and the bus relay into it); its tests run on a virtual X server.
PKGS+=(libwebkit2gtk-4.1-dev bubblewrap xdg-dbus-proxy xvfb xauth)
# The page's 14 languages need typefaces for their scripts on the system: Chinese, Japanese and
# Korean (fonts-noto-cjk); Devanagari (Hindi), Bengali, Arabic and Urdu, Cyrillic and Latin
# (fonts-noto-core). Without them those texts are drawn as empty boxes.
PKGS+=(fonts-noto-cjk fonts-noto-core)
# Remaking the page's and the QSL cards' fonts by hand (tools/fonts): fontTools with WOFF2.
PKGS+=(python3-fonttools python3-brotli)
# The sanitizer builds: clang's sanitizer and libFuzzer run times, and LLVM's linker.
PKGS+=(libclang-rt-14-dev lld)
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "[deps] installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
