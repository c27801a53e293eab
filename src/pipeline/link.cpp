/*
 * Adapts the pipeline context and the upload worker to the read-only interface of the application
 * state. Each call reads the live value and nothing is cached here, so two calls in a row may
 * disagree. The link shares ownership of both objects and keeps them alive as long as it exists.
 */
#include "pipeline/link.hpp"

#include "pipeline/daily_quota.hpp"
#include "pipeline/outcome.hpp"
#include "pipeline/policy_cache.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace {

class Link final : public state::PipelineLink {
public:
    Link(std::shared_ptr<PipelineContext> ctx, std::shared_ptr<UploadWorkerHandle> worker)
        : ctx_(std::move(ctx)), worker_(std::move(worker)) {}

    // The qualification is needed: inside the class the plain name finds this member, which takes
    // no argument.
    [[nodiscard]] bool uploads_idle() const override { return pipeline::uploads_idle(*ctx_); }
    // A link made without a worker reports zero pending jobs.
    [[nodiscard]] std::uint64_t queued_jobs() const override { return worker_ ? worker_->pending() : 0; }
    [[nodiscard]] std::optional<state::DailyQuotaNotice> daily_quota_active(std::uint64_t now_ms) const override {
        auto quota = pipeline::daily_quota_active(*ctx_, now_ms);
        if (!quota) return std::nullopt;
        // The rescan flag stays behind; the notice carries only message and reset time.
        return state::DailyQuotaNotice{std::move(quota->message), quota->reset_at_ms};
    }
    [[nodiscard]] std::optional<std::uint32_t> policy_max_claimed_toons() const override {
        return ctx_->policy_cache->current_policy().maxClaimedToons;
    }
    [[nodiscard]] std::optional<std::string> ledger_write_error() const override {
        return pipeline::ledger_write_error(*ctx_);
    }

private:
    std::shared_ptr<PipelineContext> ctx_;
    std::shared_ptr<UploadWorkerHandle> worker_;
};

}  // namespace

std::shared_ptr<const state::PipelineLink> make_pipeline_link(std::shared_ptr<PipelineContext> ctx,
                                                            std::shared_ptr<UploadWorkerHandle> worker) {
    return std::make_shared<Link>(std::move(ctx), std::move(worker));
}

}  // namespace tarvix_uploader_lib::pipeline
