#pragma once

#include <memory>

#include "web/profile_web_server.h"

namespace velmora::media {
class GlobalCookiesStore;
}

namespace velmora::web {

// The page's cookies over the program's shared cookies store. A text the store refuses (blank, say)
// answers 400 with the store's own sentence.
std::shared_ptr<CookiesGateway> cookies_gateway(std::shared_ptr<media::GlobalCookiesStore> store);

}  // namespace velmora::web
