/*
 * Provides the local terms as ordinary functions by instantiating the shared bodies with index
 * checks on; the checks do not cover null pointers, so log_l must be set.
 */
#include "sandrel/pipeline/finish/local_terms.h"

#include "sandrel/pipeline/finish/local_terms_body.h"

namespace sandrel_pipeline::finish {

LocalColour local_colour(const LocalPlanes& planes, const LocalParams& params, std::size_t i,
                         const Rgb& p, const masks::MaskTerms& lt) {
  return local_colour_body<true>(planes, params, i, p, lt);
}

float local_tone_ev(const LocalPlanes& planes, const LocalParams& params, std::size_t i, float x,
                    float l1, const masks::MaskTerms& lt) {
  return local_tone_ev_body<true>(planes, params, i, x, l1, lt);
}

}  // namespace sandrel_pipeline::finish
