// Stand-in for the built-in Sony tone document's reader: the curve's 32 knots as the document
// stores them, with chroma 1.0 x 8.
#include "rawload/camera_preview/dro.h"

namespace rawload::camera_preview {

const std::optional<CameraTone>& sony_dro_off_tone() {
  static const std::optional<CameraTone> curve = CameraTone::from_knots({{
      {0.01655f, 0.01799f}, {0.01970f, 0.02376f}, {0.02212f, 0.03008f}, {0.02469f, 0.03634f},
      {0.02737f, 0.04320f}, {0.03049f, 0.05044f}, {0.03425f, 0.05812f}, {0.03824f, 0.06667f},
      {0.04232f, 0.07817f}, {0.04658f, 0.09059f}, {0.05095f, 0.10268f}, {0.05550f, 0.11731f},
      {0.05962f, 0.13173f}, {0.06409f, 0.14529f}, {0.06843f, 0.15939f}, {0.07314f, 0.17363f},
      {0.07800f, 0.18897f}, {0.08298f, 0.20502f}, {0.08909f, 0.22159f}, {0.09693f, 0.23964f},
      {0.10540f, 0.26082f}, {0.11579f, 0.28882f}, {0.12763f, 0.31986f}, {0.14079f, 0.35198f},
      {0.15786f, 0.39293f}, {0.17949f, 0.44101f}, {0.20330f, 0.49407f}, {0.23466f, 0.54244f},
      {0.27207f, 0.60078f}, {0.31673f, 0.66533f}, {0.38682f, 0.74143f}, {0.52622f, 0.80307f},
  }});
  return curve;
}

}  // namespace rawload::camera_preview
