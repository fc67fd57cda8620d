/*
 * Tells whether the mixer changes nothing: -0.0 counts as zero, NaN does not.
 */
#include "tovira/develop/settings.h"

namespace tovira_develop {

bool Mixer::is_zero() const {
  for (const Hsl* b : bands()) {
    if (b->hue != 0.0 || b->sat != 0.0 || b->lum != 0.0) return false;
  }
  return true;
}

}  // namespace tovira_develop
