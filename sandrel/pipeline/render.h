// The CPU render of one photo: plan, sample, wb/spots/nr, prepare, finish and histogram (and the
// views), each stage's pixel work spread over the shared pool. Under SANDREL_PROFILE every stage
// prints its time on standard error.
#pragma once

#include <memory>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/cache.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/pipeline/source.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline {

// Renders the linear Rec.2020 photo under the settings as the request asks. Never returns an
// error: a fault inside a stage throws.
RenderOutput render(const sandrel_raster::Rgb32f& image, const SourceMeta& source,
                    const sandrel_develop::DevelopSettings& settings, const RenderRequest& request);
// The same, taking the photo over: where the sample stage would copy it unchanged, its buffer
// becomes the render's working image, and otherwise it is released once sampled, so that the
// photo is not held beside the render's own image.
RenderOutput render(sandrel_raster::Rgb32f&& image, const SourceMeta& source,
                    const sandrel_develop::DevelopSettings& settings, const RenderRequest& request);
// The same for a photo held by a shared handle: with a cache, the stages whose keys did not
// change since the last render of this handle are taken from it.
RenderOutput render(const std::shared_ptr<const sandrel_raster::Rgb32f>& image, const SourceMeta& source,
                    const sandrel_develop::DevelopSettings& settings, const RenderRequest& request,
                    RenderCache* cache);

}  // namespace sandrel_pipeline
