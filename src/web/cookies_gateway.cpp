/*
 * Adapts the shared cookies store to the interface the web routes use, passing calls straight
 * through and caching nothing. Saving is the one call that translates failures for the page.
 */
#include "web/cookies_gateway.h"

#include <utility>

#include "media/cookies_store.h"
#include "media/errors.h"
#include "web/web_app.h"

namespace velmora::web {

namespace {

class StoreCookiesGateway final : public CookiesGateway {
public:
    explicit StoreCookiesGateway(std::shared_ptr<media::GlobalCookiesStore> store) : store_(std::move(store)) {}

    bool has() override { return store_->has_cookies(); }
    std::string info() override { return store_->info_text(); }
    std::string save(const std::string& content) override {
        try {
            // Only a MediaError becomes a 400; other exceptions reach the caller unchanged.
            store_->save_content(content);
        } catch (const media::MediaError& error) {
            throw HttpError(400, error.what());
        }
        // Read back after the save, so the answer describes the store's new state.
        return store_->info_text();
    }
    void remove() override { store_->clear(); }

private:
    std::shared_ptr<media::GlobalCookiesStore> store_;
};

}  // namespace

std::shared_ptr<CookiesGateway> cookies_gateway(std::shared_ptr<media::GlobalCookiesStore> store) {
    return std::make_shared<StoreCookiesGateway>(std::move(store));
}

}  // namespace velmora::web
