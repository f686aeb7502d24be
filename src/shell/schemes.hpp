#pragma once
#include <webkit2/webkit2.h>

#include <memory>

#include "app/asset_scope.hpp"
#include "app/assets.hpp"
#include "app/build_configuration.hpp"
#include "bridge/dispatcher.hpp"
#include "shell/page_outlet.hpp"

namespace shell {

// The program's three schemes on one web context, all secure and CORS-enabled:
//   quillomer://localhost/<file>   the embedded front end (index.html with its policy);
//   ipc://localhost/<command>      POST, JSON arguments in, JSON value (200) or error text out;
//   asset://localhost/<path>       files inside the asset scope, with byte ranges.
struct SchemeServices {
  const app::BuildConfiguration* config = nullptr;
  const app::AssetTable* assets = nullptr;
  const app::AssetScope* scope = nullptr;
  std::shared_ptr<const bridge::Dispatcher> dispatcher;
  std::shared_ptr<PageOutlet> outlet;
};

void register_schemes(WebKitWebContext* context, std::shared_ptr<SchemeServices> services);

}  // namespace shell
