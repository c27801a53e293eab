#pragma once
/// The pipeline's side of the link through which the shared application state reads the few
/// things it needs of the pipeline (uploads idle, jobs pending, the daily quota, the account
/// limit of the current policy) without depending on the pipeline's headers.

#include <memory>

#include "pipeline/context.hpp"
#include "pipeline/worker.hpp"
#include "state/pipeline_link.hpp"

namespace tarvix_uploader_lib::pipeline {

[[nodiscard]] std::shared_ptr<const state::PipelineLink> make_pipeline_link(std::shared_ptr<PipelineContext> ctx,
                                                                          std::shared_ptr<UploadWorkerHandle> worker);

}  // namespace tarvix_uploader_lib::pipeline
