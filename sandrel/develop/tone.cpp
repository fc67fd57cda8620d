/*
 * Tests the HDR block against literal copies of its defaults, which must change together with the
 * initialisers.
 */
#include "sandrel/develop/tone.h"

namespace sandrel_develop {

bool Hdr::is_default(const Hdr& h) {
  return !h.enabled && h.max_ev == 3.0 && h.sdr_brightness == 0.0 && h.sdr_contrast == 0.0 &&
         h.sdr_highlights == 0.0 && h.sdr_shadows == 0.0 && h.sdr_whites == 0.0 &&
         h.sdr_clarity == 0.0;
}

}  // namespace sandrel_develop
