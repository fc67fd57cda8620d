/*
 * Routes a raw file to one decoder. decode_raw asks detect_raw_format for the format, and a single
 * switch then calls the matching decoder, directly or through a thin local wrapper, passing the
 * buffer, the metadata flag and the limits along untouched. X3f and OtherTiff are recognised but
 * refused, so a caller can tell a known but unsupported file from one that is not recognised.
 * Nothing is remembered between calls, so detection runs again each time.
 */
#include "tovira/raw/decode.h"

#include "tovira/raw/arw_decode.h"
#include "tovira/raw/cfatiff.h"
#include "tovira/raw/cr2_decode.h"
#include "tovira/raw/crw_decode.h"
#include "tovira/raw/cr3_decode.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/dng.h"
#include "tovira/raw/erf.h"
#include "tovira/raw/kodak.h"
#include "tovira/raw/mef.h"
#include "tovira/raw/mrw.h"
#include "tovira/raw/nef.h"
#include "tovira/raw/orf_raw.h"
#include "tovira/raw/pef.h"
#include "tovira/raw/raf_decode.h"
#include "tovira/raw/rw2_decode.h"
#include "tovira/raw/srw.h"

namespace tovira_raw {

// The message begins with the format's own name, so a caller can show it without adding context.
RawError not_in_this_build(RawFormat format) {
  return RawError::unsupported(std::string(format_name(format)) + " files are not decoded by this build");
}

namespace {

// Maker formats whose decoders are not part of this build: each has its own branch so that the
// decoder replaces exactly one function when it arrives.
RawResult<RawImage> decode_cr2(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits) {
  // This wrapper and those after it down to decode_srw add no checks of their own; the limits and
  // the metadata flag take effect only inside the decoder that is called.
  return cr2::decode(file, metadata_only, limits);
}
RawResult<RawImage> decode_cr3(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits) {
  return cr3::decode(file, metadata_only, limits);
}
RawResult<RawImage> decode_crw(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits) {
  return crw::decode(file, metadata_only, limits);
}
// NEF and NRW files share the Nikon decoder, whose records say Nef for both.
RawResult<RawImage> decode_nef(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits, RawFormat) {
  return nef::decode_nef(file, metadata_only, limits);
}
RawResult<RawImage> decode_arw(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits) {
  return arw::decode(file, metadata_only, limits);
}
RawResult<RawImage> decode_raf(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits) {
  return raf::decode(file, metadata_only, limits);
}
RawResult<RawImage> decode_orf(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits) {
  return orf::decode(file, metadata_only, limits);
}
RawResult<RawImage> decode_rw2(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits) {
  return rw2::decode(file, metadata_only, limits);
}
RawResult<RawImage> decode_pef(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits) {
  return pef::decode(file, metadata_only, limits);
}
RawResult<RawImage> decode_srw(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits) {
  return srw::decode(file, metadata_only, limits);
}

}  // namespace

RawResult<RawImage> decode_raw(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits) {
  const auto format = detect_raw_format(file);
  if (!format) return std::unexpected(RawError::not_recognised());
  // There is no default case, so a compiler that warns about unhandled enumerators will point here
  // when RawFormat grows. The order of the cases has no effect, because precedence between formats
  // is settled during detection.
  switch (*format) {
    case RawFormat::Dng: return decode_dng(file, metadata_only, RawFormat::Dng, limits);
    case RawFormat::Cr2: return decode_cr2(file, metadata_only, limits);
    case RawFormat::Cr3: return decode_cr3(file, metadata_only, limits);
    // Both values lead to the same decoder, so a mix-up between them in detection does not change
    // how the file is decoded.
    case RawFormat::Nef:
    case RawFormat::Nrw: return decode_nef(file, metadata_only, limits, *format);
    case RawFormat::Arw: return decode_arw(file, metadata_only, limits);
    case RawFormat::Raf: return decode_raf(file, metadata_only, limits);
    case RawFormat::Orf: return decode_orf(file, metadata_only, limits);
    case RawFormat::Rw2: return decode_rw2(file, metadata_only, limits);
    case RawFormat::Pef: return decode_pef(file, metadata_only, limits);
    case RawFormat::Srw: return decode_srw(file, metadata_only, limits);
    case RawFormat::Crw: return decode_crw(file, metadata_only, limits);
    case RawFormat::Mrw: return mrw::decode(file, metadata_only, limits);
    // A metadata_only call fails here too, since this branch never looks at the file.
    case RawFormat::X3f: return std::unexpected(not_in_this_build(RawFormat::X3f));
    case RawFormat::CfaTiff: return dng::decode_cfa_tiff(file, metadata_only, limits);
    case RawFormat::KodakDcs: return kodak::decode(file, metadata_only, limits);
    case RawFormat::Erf: return erf::decode(file, metadata_only, limits);
    case RawFormat::Mef: return mef::decode(file, metadata_only, limits);
    // Detection gives OtherTiff to raw-looking TIFF files that no specific rule claimed. refuse
    // takes just the bytes, because its result is an error whatever the caller asked for.
    case RawFormat::OtherTiff: return std::unexpected(generic_tiff::refuse(file));
  }
  // Reached only if the format holds a value with no case above; without this line control would
  // run off the end of a function that must return a value.
  return std::unexpected(RawError::not_recognised());
}

}  // namespace tovira_raw
